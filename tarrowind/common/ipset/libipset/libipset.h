#pragma once
// The process-wide ipset command object: every change to and reading of the
// kernel IP sets goes through it. Commands run in-process through libipset
// (subsys/libipset's SessionRunner) and are serialised by one mutex;
// multi-step procedures of other subsystems hold the exclusive-access slot
// while they rebuild sets (it excludes only other holders of the slot).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "tarrowind/common/command.h"
#include "tarrowind/common/ipset/libipset/command.h"
#include "tarrowind/subsys/libipset/runner.h"

namespace tarrowind::common::ipset::libipset {

// What one restore batch did. A restore stops at the first failing line
// (the lines before it stay applied). A line naming a set that does not
// exist is left out, with every later line naming that set, and the rest of
// the batch runs; a full hash stops the batch. Both are tolerated but
// reported as incomplete.
struct BatchOutcome {
  bool complete = true;
  int failed_line = 0;  // the first line that failed (1-based), 0 when unknown
  std::string reason;   // ipset's message for that line
  // Steps the builder refused (their values could not be one argument):
  // they were left out, the rest was run, and the batch is incomplete.
  std::optional<base::Error> refused;
  // Sets that did not exist, whose lines were left out.
  std::vector<std::string> missing_sets;
  // A set was full: the lines from the one that failed on were not run.
  bool full = false;

  // "ipset did not apply the batch in full (line N of M): reason", for a
  // batch of `lines` lines.
  std::string Incomplete(size_t lines) const;
};

// The additions and deletions of single entries that AddItem, DeleteItem
// and batch lines make in one set while this lives. A refill keeps one from
// before it reads its source until its swap, which applies them again to
// the contents it swaps in: changes made meanwhile went to the contents the
// swap takes out.
class SetChanges {
 public:
  virtual ~SetChanges() = default;
  // The entries the changes kept so far name, as their lines give them.
  virtual std::vector<std::string> Entries() const = 0;
};

class LibipsetApi {
 public:
  virtual ~LibipsetApi() = default;
  virtual base::Status CreateHashSet(const HashSet& def) = 0;
  virtual base::Status CreateBitmapSet(const BitmapSet& def) = 0;
  virtual base::Result<std::vector<std::string>> ListSets() = 0;
  virtual base::Status FlushSet(const std::string& set) = 0;
  virtual base::Status DestroySet(const std::string& set) = 0;
  // Swaps the contents of a and b (renames a to b when b does not exist).
  // With `changes` kept for b, what they hold is applied to b right after,
  // before any other command runs.
  virtual base::Status SwapSets(const std::string& a, const std::string& b, SetChanges* changes = nullptr) = 0;
  // Starts keeping the single changes of `set`.
  virtual std::unique_ptr<SetChanges> KeepChanges(const std::string& set) = 0;
  virtual base::Status AddItem(const std::string& set, const std::string& entry, int64_t timeout) = 0;
  virtual base::Status DeleteItem(const std::string& set, const std::string& entry) = 0;
  // Whether the set holds exactly this element; a missing set holds nothing.
  // Lets a caller that changes single elements undo only what it changed.
  virtual base::Result<bool> TestItem(const std::string& set, const std::string& entry) = 0;
  // Runs the builder's lines as one restore batch. A missing set (its lines
  // are left out and the others run) or a full hash is logged and tolerated,
  // and so are steps the builder refused (logged at error level): the
  // outcome then says the batch was not applied in full. Taking the
  // builder, not its lines, keeps a refusal from being lost on the way.
  virtual base::Result<BatchOutcome> ExecuteBatch(const BatchBuilderAPI& batch) = 0;
  // Runs an outside command holding the mutex for its whole run.
  virtual common::CommandOutput ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) = 0;
  virtual base::Result<int64_t> GetIpsetCount(const std::string& set) = 0;
  virtual base::Result<std::map<std::string, int64_t>> GetIpsetCounts() = 0;
  // Hands every entry of the set to `each` as the kernel lists it, with the
  // seconds it has left (0 for none); a missing set has no entries.
  virtual base::Status ForEachMember(const std::string& set,
                                     const std::function<void(std::string_view entry, int64_t timeout)>& each) = 0;
  virtual base::Status AcquireExclusive(const base::Context& ctx) = 0;
  virtual void ReleaseExclusive() = 0;
};

// Takes over the exclusive slot that a successful AcquireExclusive of `api`
// took, and gives it back when it goes out of scope, however it is left.
// `Api` is the command object or a wrapper that offers the same slot.
template <class Api = LibipsetApi>
class ExclusiveHold {
 public:
  explicit ExclusiveHold(Api& api) : api_(api) {}
  ~ExclusiveHold() { api_.ReleaseExclusive(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Api& api_;
};
template <class Api>
ExclusiveHold(Api&) -> ExclusiveHold<Api>;

class LibipsetApiImpl : public LibipsetApi {
 public:
  explicit LibipsetApiImpl(std::unique_ptr<subsys::libipset::Runner> runner);

  base::Status CreateHashSet(const HashSet& def) override;
  base::Status CreateBitmapSet(const BitmapSet& def) override;
  base::Result<std::vector<std::string>> ListSets() override;
  base::Status FlushSet(const std::string& set) override;
  base::Status DestroySet(const std::string& set) override;
  base::Status SwapSets(const std::string& a, const std::string& b, SetChanges* changes = nullptr) override;
  std::unique_ptr<SetChanges> KeepChanges(const std::string& set) override;
  base::Status AddItem(const std::string& set, const std::string& entry, int64_t timeout) override;
  base::Status DeleteItem(const std::string& set, const std::string& entry) override;
  base::Result<bool> TestItem(const std::string& set, const std::string& entry) override;
  base::Result<BatchOutcome> ExecuteBatch(const BatchBuilderAPI& batch) override;
  common::CommandOutput ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) override;
  base::Result<int64_t> GetIpsetCount(const std::string& set) override;
  base::Result<std::map<std::string, int64_t>> GetIpsetCounts() override;
  base::Status ForEachMember(const std::string& set,
                             const std::function<void(std::string_view entry, int64_t timeout)>& each) override;
  base::Status AcquireExclusive(const base::Context& ctx) override;
  void ReleaseExclusive() override;

 private:
  class Locked;
  class Changes;
  base::Status Run(const base::Result<std::string>& text);
  // Run of a create, and the set is known to exist again.
  base::Status RunCreate(const base::Result<std::string>& text, std::string_view set);
  // With the mutex held: keeps a change of `set` for those who keep its changes.
  void Keep(std::string_view set, std::string_view line);
  // With the mutex held: keeps the batch's add and del lines before line
  // `end` (1-based; 0 for all) for those who keep their sets' changes.
  void KeepBatch(const BatchBuilderAPI& batch, size_t end);
  base::Status FlushOrDestroy(const std::string& set, bool destroy);
  // With the mutex held: whether the absence of `set` is news, that is not
  // logged since the set was last made. A set that stays away (the gray
  // lists while the web shield is off) is logged once, not at every change.
  bool NewlyMissing(std::string_view set);
  // With the mutex held: `set` was made, so its absence is news again.
  void Made(std::string_view set);
  void MadeByBatch(const BatchBuilderAPI& batch);

  std::unique_ptr<subsys::libipset::Runner> runner_;
  // Taken in turn: a long job of many batches lets a single change through
  // between two of them.
  base::FairMutex ipset_lock_;
  base::Channel<char> exclusive_lock_{1};
  Command cmd_builder_;
  // Under ipset_lock_.
  std::vector<Changes*> kept_;
  std::set<std::string, std::less<>> reportedMissing_;
};

// How long the kernel may keep a set held after the rule that used it went.
inline constexpr base::Duration kUnhookedSetRelease = std::chrono::seconds(5);

// Destroys sets whose rules the caller has just deleted. With iptables-nft
// the kernel lets go of a deleted rule's hold on its sets a moment later, so
// a destroy refused because the set is in use is tried again until
// `patience` has passed; any other refusal is final, and so is a set still
// held then (by a rule that is not the caller's). The sets left, each with
// its last refusal.
std::vector<std::pair<std::string, base::Error>> DestroyUnhookedSets(
    LibipsetApi& api, const std::vector<std::string>& names, base::Duration patience = kUnhookedSetRelease);

// Builds the process-wide object once; later calls do nothing.
void InitApi();
// The same with a runner of the caller's (benchmarks compare runners).
void InitApi(std::unique_ptr<subsys::libipset::Runner> runner);
// The object InitApi built (null before).
LibipsetApi* Api();

}  // namespace tarrowind::common::ipset::libipset

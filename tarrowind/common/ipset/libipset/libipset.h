#pragma once
// The process-wide ipset command object: every change to and reading of the
// kernel IP sets goes through it. Commands run in-process through libipset
// (subsys/libipset's SessionRunner) and are serialised by one mutex;
// multi-step procedures of other subsystems hold the exclusive-access slot
// while they rebuild sets (it excludes only other holders of the slot).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/command.h"
#include "tarrowind/common/ipset/libipset/command.h"
#include "tarrowind/subsys/libipset/runner.h"

namespace tarrowind::common::ipset::libipset {

// What one restore batch did. A restore stops at the first failing line
// (the lines before it stay applied); a batch that failed on a missing set
// or a full hash is tolerated but reported as incomplete.
struct BatchOutcome {
  bool complete = true;
  int failed_line = 0;  // the line ipset named (1-based), 0 when unknown
  std::string reason;   // ipset's message for the failing line
  // Steps the builder refused (their values could not be one argument):
  // they were left out, the rest was run, and the batch is incomplete.
  std::optional<base::Error> refused;
};

class LibipsetApi {
 public:
  virtual ~LibipsetApi() = default;
  virtual base::Status CreateHashSet(const HashSet& def) = 0;
  virtual base::Status CreateBitmapSet(const BitmapSet& def) = 0;
  virtual base::Result<std::vector<std::string>> ListSets() = 0;
  virtual base::Status FlushSet(const std::string& set) = 0;
  virtual base::Status DestroySet(const std::string& set) = 0;
  virtual base::Status SwapSets(const std::string& a, const std::string& b) = 0;
  virtual base::Status AddItem(const std::string& set, const std::string& entry, int64_t timeout) = 0;
  virtual base::Status DeleteItem(const std::string& set, const std::string& entry) = 0;
  // Whether the set holds exactly this element; a missing set holds nothing.
  // Lets a caller that changes single elements undo only what it changed.
  virtual base::Result<bool> TestItem(const std::string& set, const std::string& entry) = 0;
  // Runs the builder's lines as one restore batch. A missing set or a full
  // hash is logged and tolerated, and so are steps the builder refused
  // (logged at error level): the outcome then says the batch was not
  // applied in full. Taking the builder, not its lines, keeps a refusal from
  // being lost on the way.
  virtual base::Result<BatchOutcome> ExecuteBatch(const BatchBuilderAPI& batch) = 0;
  // Runs an outside command holding the mutex for its whole run.
  virtual common::CommandOutput ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) = 0;
  virtual base::Result<int64_t> GetIpsetCount(const std::string& set) = 0;
  virtual base::Result<std::map<std::string, int64_t>> GetIpsetCounts() = 0;
  virtual base::Status AcquireExclusive(const base::Context& ctx) = 0;
  virtual void ReleaseExclusive() = 0;
};

class LibipsetApiImpl : public LibipsetApi {
 public:
  explicit LibipsetApiImpl(std::unique_ptr<subsys::libipset::Runner> runner);

  base::Status CreateHashSet(const HashSet& def) override;
  base::Status CreateBitmapSet(const BitmapSet& def) override;
  base::Result<std::vector<std::string>> ListSets() override;
  base::Status FlushSet(const std::string& set) override;
  base::Status DestroySet(const std::string& set) override;
  base::Status SwapSets(const std::string& a, const std::string& b) override;
  base::Status AddItem(const std::string& set, const std::string& entry, int64_t timeout) override;
  base::Status DeleteItem(const std::string& set, const std::string& entry) override;
  base::Result<bool> TestItem(const std::string& set, const std::string& entry) override;
  base::Result<BatchOutcome> ExecuteBatch(const BatchBuilderAPI& batch) override;
  common::CommandOutput ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) override;
  base::Result<int64_t> GetIpsetCount(const std::string& set) override;
  base::Result<std::map<std::string, int64_t>> GetIpsetCounts() override;
  base::Status AcquireExclusive(const base::Context& ctx) override;
  void ReleaseExclusive() override;

 private:
  class Locked;
  base::Status Run(const base::Result<std::string>& text);
  base::Status FlushOrDestroy(const std::string& set, bool destroy);

  std::unique_ptr<subsys::libipset::Runner> runner_;
  std::mutex ipset_lock_;
  base::Channel<char> exclusive_lock_{1};
  Command cmd_builder_;
};

// Builds the process-wide object once; later calls do nothing.
void InitApi();
// The same with a runner of the caller's (benchmarks compare runners).
void InitApi(std::unique_ptr<subsys::libipset::Runner> runner);
// The object InitApi built (null before).
LibipsetApi* Api();

}  // namespace tarrowind::common::ipset::libipset

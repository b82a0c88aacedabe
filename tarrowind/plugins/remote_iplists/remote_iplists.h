#pragma once
// Plugin "RemoteIpLists": keeps the maker's remote IP lists on the host. One
// task asks the maker's API for the changes since its last sync point,
// writes them into the remote-list tables, and then, holding the ipset
// command object's exclusive slot, brings each list's record sets and their
// membership in the purpose sets in line. The sync point is kept in a file
// across cycles and restarts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/ipset/model/syncsets.h"
#include "tarrowind/plugins/plugin.h"
#include "tarrowind/plugins/remote_iplists/serverapi/serverapi.h"
#include "tarrowind/plugins/remote_iplists/util/util.h"

namespace tarrowind::common::db {
class DB;
}

namespace tarrowind::plugins::remoteiplists {

inline constexpr const char* kName = "RemoteIpLists";
inline constexpr std::chrono::seconds kFirstSyncDelay{10};
// The shortest delay between two requests, whatever the server or the error
// time-out asks for: each cycle takes the exclusive ipset slot and logs.
inline constexpr int64_t kMinDelaySeconds = common::config::kMinRemoteIPListDelaySeconds;
// Networks per incremental kernel command.
inline constexpr size_t kIPsPerCall = 10000;
inline constexpr int kUpdateAttempts = 3;
// Records whose kernel work one hold of the exclusive slot applies: a reply
// of many records never keeps the work of all of them at once.
inline constexpr size_t kRecordsPerSlot = 1000;
// Records of one reply that get a line of their own in the log; the rest
// are summed up in one line.
inline constexpr size_t kRecordLinesPerReply = 200;
// The longest pause a server's delay can ask for.
inline constexpr int64_t kMaxDelaySeconds = 10LL * 365 * 24 * 3600;

// The server's identity credential (any JSON value) and its identifier.
struct Identity {
  nlohmann::ordered_json Credential;
  std::string ID;
};
using IdentityProvider = std::function<base::Result<Identity>()>;

// The purpose-set membership commands.
class PurposeAPI {
 public:
  virtual ~PurposeAPI() = default;
  virtual base::Status AddIDIPListToSync(std::string_view purpose, int64_t id, common::firewall::Protocol p) const = 0;
  virtual base::Status DeleteIDIPListFromSync(std::string_view purpose, int64_t id,
                                              common::firewall::Protocol p) const = 0;
};

// The exclusive slot of the ipset command object.
class IpsetExclusive {
 public:
  virtual ~IpsetExclusive() = default;
  virtual base::Status AcquireExclusive(const base::Context& ctx) = 0;
  virtual void ReleaseExclusive() = 0;
};

struct Options {
  std::shared_ptr<PurposeAPI> purpose;
  std::shared_ptr<IpsetExclusive> ipsetExclusiveMu;
  std::shared_ptr<serverapi::RemoteIPListAPI> server;
  IdentityProvider identity;
  std::shared_ptr<common::db::DB> rw;
  std::shared_ptr<common::db::DB> ro;
  int64_t errorTimeout = 600;  // seconds
  std::string syncPointPath = util::kSyncPointPath;
  base::Duration firstDelay = kFirstSyncDelay;
  // How long one second of a delay lasts (tests shorten it).
  base::Duration second = std::chrono::seconds(1);
  // Records whose kernel work one hold of the slot applies (tests shorten it).
  size_t recordsPerSlot = kRecordsPerSlot;
  // The lists a cut-off cycle left unapplied (empty: not kept).
  std::string unappliedPath = util::kUnappliedListsPath;
};

// The database step of one list record: its kernel work, how many networks
// it removed and added, and whether every part of it succeeded.
struct RecordOutcome {
  util::IPSetDataToUpdate Work;
  int64_t Unblocked = 0;
  int64_t Blocked = 0;
  bool Complete = true;
};

// What one cycle did.
struct CycleResult {
  int64_t Unblocked = 0;
  int64_t Blocked = 0;
  util::SyncPoint Point;
  int64_t Delay = 0;  // seconds
};

// The members of the purpose sets as the kernel lists them, read once per
// set when first asked about and kept up to date with the changes made
// through it. A set that cannot be listed may hold anything.
class PurposeMembers {
 public:
  // Whether `member` may be in `purpose_set`: true unless the listing says
  // it is not.
  bool MayHold(const std::string& purpose_set, const std::string& member);
  // Whether the listing says it is.
  bool Holds(const std::string& purpose_set, const std::string& member);
  void Note(const std::string& purpose_set, const std::string& member);
  void Forget(const std::string& purpose_set, const std::string& member);

 private:
  const std::set<std::string>* Of(const std::string& purpose_set);
  std::map<std::string, std::optional<std::set<std::string>>> sets_;
};

class RemoteIPList : public Plugin {
 public:
  explicit RemoteIPList(Options o);
  ~RemoteIPList() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // One cycle: request, database, kernel.
  CycleResult DoSingleUpdate();
  // The database step of one list record. Once `ctx` ends, the rows not yet
  // committed are rolled back.
  RecordOutcome UpdateDB(const serverapi::AnyResponse& r, const base::Context& ctx = base::Context::Background());
  // The kernel step of each record, attempted up to three times; none is
  // begun or tried again once `ctx` ended, and one under way stops at its
  // next command. Whether every record was applied.
  bool UpdateIPSets(const std::vector<util::IPSetDataToUpdate>& work,
                    const base::Context& ctx = base::Context::Background());
  // `members`, when given, is what the purpose sets held before, kept for
  // the next record.
  base::Status UpdateIPSet(const util::IPSetDataToUpdate& w, const base::Context& ctx = base::Context::Background(),
                           PurposeMembers* members = nullptr);
  // The sets of the lists an earlier run left unapplied get what the rows
  // hold, and the purpose sets the rows name, nothing taken out of either:
  // the sync task does it before its first request. A missing set is made
  // and filled. Stops once `ctx` ends.
  void FillSetsLeftUnapplied(const base::Context& ctx);

 private:
  void DoContinuousUpdate();
  // The lists' rows are about to change: they are unapplied until their
  // kernel step is done, in this run's memory and in the file for the next
  // run, which is written at once.
  void MarkUnapplied(const std::vector<int64_t>& ids);
  // Their kernel step is done (or `all`: a whole reply is). The file follows
  // at the next MarkUnapplied or SaveUnapplied: until then it names lists
  // that are in line, which a next run would only fill with what they hold.
  void MarkApplied(const std::vector<int64_t>& ids, bool all = false);
  // Writes the file when it lags behind.
  void SaveUnapplied();
  base::Status FillFromRows(int64_t id, const base::Context& ctx, PurposeMembers& members);
  // The list's set of the family joins the purpose set, noted in `members`;
  // one that joins the blocking purpose is first cleared of what would cut
  // the host off, when `walk`.
  base::Status JoinPurpose(const common::ipset::model::SyncIPListRecordIPSet& set, const std::string& purpose,
                           common::firewall::Protocol p, bool walk, PurposeMembers& members);

  const Options o_;
  // Lists left unapplied, by an earlier run or by this one; those of an
  // earlier run are held in flight, so that nothing refills their sets
  // from the rows before the sync applies them again.
  std::set<int64_t> unapplied_;
  bool unapplied_saved_ = true;
  // The lists left unapplied by an earlier run whose sets are still to get
  // what their rows hold.
  std::vector<int64_t> to_fill_;
  common::ipset::model::SyncListsInFlight carried_;
  base::WithCancelResult stop_;
  std::thread task_;
};

// The membership commands of the IP-set model's purpose sets over `rw`, and
// the exclusive slot of the process-wide ipset command object.
std::shared_ptr<PurposeAPI> NewModelPurposeAPI(std::shared_ptr<common::db::DB> rw);
std::shared_ptr<IpsetExclusive> NewIpsetExclusive();

// The plugin as the agent's plugin set-up builds it, over the process-wide
// database, ipset command object and the remote-list purpose sets.
std::shared_ptr<RemoteIPList> New(std::string api_url, int64_t error_timeout, IdentityProvider identity);

}  // namespace tarrowind::plugins::remoteiplists

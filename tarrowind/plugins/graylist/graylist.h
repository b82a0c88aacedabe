#pragma once
// Plugin "GrayList": turns alerts into list entries. Each alert puts its
// address on the GRAY list (web traffic goes to the web shield) or, for the
// DoS protector's and CSF's alerts in some settings, on the BLACK list, in
// the database and, through the rules manager, in the kernel sets. A client's
// unblock request takes the address off both lists again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/models/iplist.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::graylist {

inline constexpr const char* kName = "GrayList";
inline constexpr const char* kComment = "Automatically blocked due to distributed attack";
inline constexpr const char* kImportedFrom = "Quorvantel";
// Items waiting for a round beyond which handlers wait for their own, and
// so hold their slots: a gray list that falls behind holds back the sources.
inline constexpr size_t kMaxWaitingItems = 256;
// While alerts follow each other closely (the last round ended within this
// time), a round waits up to this long for more of them, or until
// kRoundGatherItems wait: every round costs a transaction, a list for the
// rules manager, its hand-off and a turn of the kernel sets, whatever its
// size, and alerts that trickle in one by one at a thousand a second would
// otherwise each pay for a round of their own. Alerts further apart than
// this never wait. A block that comes this much later goes unnoticed: the
// attacker's requests that led to the alert took far longer. Once a stop
// has begun, no round waits.
inline constexpr std::chrono::microseconds kRoundGather{20000};
inline constexpr size_t kRoundGatherItems = 64;

// The outcomes of one alert that are not failures of the database.
const base::Error& ErrAlertExpired();        // "alert expired"
const base::Error& ErrInvalidAddress();      // "invalid address"
const base::Error& ErrManuallyAdded();       // "manually added to DB"
const base::Error& ErrAlreadyBlacklisted();  // "IP is already blacklisted"
const base::Error& ErrOwnAddress();          // "address of this host"

// It reads no outside input: its intake's stop is the first word of the
// agent's stop, after which its rounds no longer wait for more alerts, so
// the drain of the bus that follows is not held up by a gathering.
class GrayList : public Plugin, public WithIntake {
 public:
  // Blocks whose rows could not be written are counted in UnrecordedBlocks.
  // `roundGather` is kRoundGather but where a test or benchmark sets the
  // moment itself.
  explicit GrayList(std::shared_ptr<common::config_reader::ConfigReader> reader,
                    common::db::Database& database = common::db::Instance(),
                    std::chrono::microseconds roundGather = kRoundGather);

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  // Both end a round's gathering at once and keep later rounds from
  // waiting; what waits is still handled, in order.
  void StopIntake() override { EndGathering(); }
  void Stop() override { EndGathering(); }
  void Wait() override {}
  std::vector<MessageSubscriber> Subscribers() override;

  // Handlers of several envelopes run at once; their alerts and unblock
  // requests are handled one at a time in the order they arrived, and the
  // blocks of alerts handled together go to the rules manager as one list.
  // Returns once the envelope's own items are handled.
  void Consume(const messages::Envelope& env);
  // The same, but while another handler is at work, the envelope's items
  // join what it takes next and this returns at once: that handler calls
  // `done` once they are handled. Past kMaxWaitingItems waiting, the caller
  // waits as above.
  void Consume(const messages::Envelope& env, messages::HandlingDone done);
  base::Status ProcessAlert(const std::string& plugin_id, const std::string& address, int64_t expiration,
                            int64_t depth, const std::string& txid);
  base::Status ProcessUnblock(const std::string& address, const std::string& txid);

 private:
  // One alert or unblock request of an envelope's content, with the
  // envelope's transaction. The item keeps the content alive: the records
  // are shared read-only, so they are not copied.
  struct Item {
    messages::Content content;
    const messages::MessageSensorAlert* alert = nullptr;
    const messages::MessageClientUnblockRequest* unblock = nullptr;
    std::string txid;
  };
  void HandleItems(std::vector<Item> items);
  // Handles what waits, round after round, until nothing does or another
  // handler took over; `lk` holds pendingMu_.
  void RunRounds(std::unique_lock<std::mutex>& lk);
  // The networks whose row of a list a transaction has taken, every check
  // passed; nobody else writes the table while it is open. A GRAY row is
  // written once, with its last alert's values, when the transaction ends
  // (`pending`, in the order of first appearance): nothing in the
  // transaction reads GRAY rows, and a flood repeats each address many times.
  struct Taken {
    messages::IpListType list;
    common::db::models::IpListModelPtr pending;
  };
  struct Written {
    std::unordered_map<std::string, Taken> taken;
    std::vector<common::db::models::IpListModelPtr> pending;
    void clear() {
      taken.clear();
      pending.clear();
    }
  };
  // The configuration that chooses an alert's list, read at the first alert
  // of a round that asks for it and kept for the others of that round: one
  // look at the file per round, not one per alert.
  struct Settings {
    std::optional<bool> blacklistDos, calvernet;
  };
  // ProcessAlert without the send: the alert's block (and the splash-screen
  // entry it replaces) join `msg`.
  // Inside `tx` when given, noting in `written` what it wrote there.
  base::Status AlertInto(const std::string& plugin_id, const std::string& address, int64_t expiration,
                         int64_t depth, messages::BlockUnblockListMessage& msg, common::db::Tx* tx,
                         Written* written = nullptr, Settings* settings = nullptr);
  bool UseBlacklistForEnhancedDos() const;
  bool IsCalvernetEnabled() const;
  void Send(messages::BlockUnblockListMessage msg, const std::string& txid);
  void CountUnrecorded(const std::string& address, const base::Error& err);
  void EndGathering();

  std::mutex eventsLock_;
  std::mutex dbLock_;
  // Items waiting for a handler to take them; handled up to `done_`, of
  // `queued_` so far. One handler at a time (`handling_`) takes all that
  // wait, so a flood of alerts costs one list for the rules manager per
  // round, not one per alert, and the other handlers do not queue up on
  // the locks.
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  std::vector<Item> pending_;
  // The ends of the handlings whose items wait in `pending_`.
  std::vector<messages::HandlingDone> ends_;
  uint64_t queued_ = 0, done_ = 0;
  bool handling_ = false;
  bool gathering_ = false;  // a round waits for more items
  bool stopping_ = false;   // no round waits any more
  const std::chrono::microseconds roundGather_;
  std::optional<std::chrono::steady_clock::time_point> lastRoundEnd_;
  int waiters_ = 0;  // callers waiting on pendingCv_
  std::shared_ptr<Writer> messageBus_;
  std::shared_ptr<common::config_reader::ConfigReader> cfgReader_;
  common::db::Database& db_;
};

std::shared_ptr<GrayList> New(std::shared_ptr<common::config_reader::ConfigReader> reader,
                              common::db::Database& database = common::db::Instance(),
                              std::chrono::microseconds roundGather = kRoundGather);

// Blocks applied without their row in the database, counted for the
// metrics endpoint.
inline constexpr const char* kUnrecordedBlocksMetric = "tarrowind_graylist_unrecorded_blocks_total";
common::error_stats::LocalCounter& UnrecordedBlocks();

}  // namespace tarrowind::plugins::graylist

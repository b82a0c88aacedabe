#pragma once
// The plugin that owns every change of the agent's kernel sets and firewall
// rules: it applies block and unblock lists, rebuilds or repairs the sets
// and rules when the configuration, the strategy or the list files change,
// keeps the sets consistent on a daily schedule, and at shutdown removes its
// rules (the sets stay, so a restart blocks the same addresses at once).
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/command.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/strategy_type.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::protector {

inline constexpr const char* kFailedIpsetFileFormat = "/var/run/quorvantel/failed_ipset_ipv{}.json";
inline constexpr int kRulesManagerShutdownPriority = 200;
inline constexpr base::Duration kClearAllTimeout = std::chrono::seconds(180);
inline constexpr base::Duration kShutdownCleanupTimeout = std::chrono::seconds(20);
// What a stop keeps for the removal of the rules at Wait, whatever backlog
// the drain before it has. The removal (one batch per family, then the SMTP
// chains) took 1.5 s at a load of 24 with another program's 20,000 rules
// beside the agent's, which every iptables run reads; a removal rule by rule
// took 2-4 s on a loaded host without them. The rest is room for more load.
inline constexpr base::Duration kShutdownCleanupReserve = std::chrono::seconds(6);
// After a removal at the stop that failed, the read of what it left.
inline constexpr base::Duration kLeftReadTimeout = std::chrono::milliseconds(500);
// How long an envelope waits for an earlier one of its kind that the manager
// dispatched but that has not reached this plugin (it may have been dropped).
inline constexpr base::Duration kOrderGapWait = std::chrono::seconds(2);

// The rules-checker script's command: interpreter, script path, deadline.
struct ScriptSettings {
  std::string python;
  std::string script;
  base::Duration timeout{};
};
void SetScriptSettings(ScriptSettings s);
ScriptSettings GetScriptSettings();
common::Command PrepareRulesScriptCmd(const std::vector<std::string>& args);
// "a b c"
std::string CommandLine(const common::Command& cmd);

// Applies envelopes of one kind in the order the plugin manager dispatched
// them, although their handlers run concurrently. The handler that goes in
// may take the lists waiting right behind it along and apply them in the
// same run as its own: under a stream of lists each would otherwise wait
// for a run of its own.
class OrderGate {
 public:
  // What a waiting list offers to the handler that takes it along.
  struct Ride {
    const common::ipset::libipset::BatchBuilder* batch = nullptr;
    const base::Context* ctx = nullptr;  // the list's lifetime
    base::Status outcome;                // set by the handler that took it
    bool leftOut = false;                // its lifetime ended before the run
  };
  struct Taken {
    uint64_t seq = 0;
    Ride* ride = nullptr;
  };
  enum class Pass {
    Go,       // apply it, then Leave
    Refused,  // it must not be applied (see Enter); Leave follows
    Carried,  // another handler applied it: the ride's outcome is set, and it has left
  };

  // True when the caller may go on: every earlier envelope is done, or those
  // missing were waited for too long without arriving. An earlier one that
  // has entered and not left is waited for however long it takes. False when
  // `ctx` ended or the gate stopped while an earlier envelope is still here
  // (entered, or waiting to), or when `ctx` ended while one that is missing
  // is still waited for: going on would overtake it. Leave follows either
  // way; a refused envelope is passed over once every earlier one has left.
  bool Enter(uint64_t seq, const base::Context& ctx) { return Enter(seq, ctx, nullptr) == Pass::Go; }
  // The same; with `ride`, an earlier handler that goes in may take this
  // list along while it waits.
  Pass Enter(uint64_t seq, const base::Context& ctx, Ride* ride);
  // After Enter answered Go for `seq`: the lists waiting right behind it,
  // without a gap, that offer a ride and whose lifetime has not ended, in
  // order. They are inside now, and leave with `seq`.
  std::vector<Taken> TakeFollowers(uint64_t seq);
  void Leave(uint64_t seq) { Leave(seq, {}); }
  // Leaves `seq` and then each of `taken`, whose handlers go on with the
  // outcome set in their rides.
  void Leave(uint64_t seq, const std::vector<Taken>& taken);
  // Ends every wait, now and later.
  void Stop();
  // How many handlers wait: to enter, or for the outcome of a list taken
  // along.
  size_t Waiting();

 private:
  // One waiting handler; woken alone, when it may be its turn.
  struct Waiter {
    std::condition_variable cv;
    Ride* ride = nullptr;
    bool taken = false;     // another handler applies it
    bool finished = false;  // and has left for it
  };
  bool EarlierHere(uint64_t seq) const;
  // Under mu_. Only the earliest waiter can be next in line (every later one
  // waits for it or for what it waits for), so it is the only one woken.
  void WakeEarliest();

  std::mutex mu_;
  uint64_t next_ = 1;
  base::Clock::time_point advanced_{};  // when next_ last moved
  bool stopped_ = false;
  std::map<uint64_t, Waiter*> waiting_;
  std::map<uint64_t, Waiter*> taken_;  // taken along, not yet left
  std::set<uint64_t> inside_;          // entered, not yet left
  std::set<uint64_t> passedOver_;      // refused and left while an earlier one was still to leave
};

class RulesManager : public Plugin,
                     public WithPriority,
                     public WithStopReserve,
                     public std::enable_shared_from_this<RulesManager> {
 public:
  RulesManager(common::ipset::libipset::LibipsetApi* api, bool firewallOn, base::Duration shutdownTimeout,
               std::shared_ptr<common::config_reader::ConfigReader> reader, const common::config::ProtectorConfig& cfg);
  ~RulesManager() override;

  std::string Name() const override { return "RulesManager"; }
  int GetShutdownPriority() const override { return kRulesManagerShutdownPriority; }
  base::Duration StopReserve() const override { return kShutdownCleanupReserve; }
  // The removal of the rules at Wait ends by `end` (without it, within
  // kShutdownCleanupTimeout of its start); what it could not remove is
  // named at error level, with what held it (another program's xtables
  // lock, the step in which the time ran out), and LeftWorkUndone tells.
  void EndWorkBy(base::Clock::time_point end) override;
  bool LeftWorkUndone() const override { return leftRules_.load(); }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  void Wait() override;
  std::vector<MessageSubscriber> Subscribers() override;

  // The handlers, callable directly.
  void BlockUnblockList(const messages::Envelope& env);
  void UpdateRules(const messages::Envelope& env);
  void SyncIpSets(const messages::Envelope& env);
  void UpdateStrategy(const messages::Envelope& env);
  void FilesUpdatedIpsets(const messages::Envelope& env);

  // Refills the sets whose counts differ from what they should hold; whether
  // there were any. The names of those refilled go into `refilled`.
  bool RestoreOutdatedIpsets(common::firewall::Protocol p, std::set<std::string>& refilled);
  // Refills each gray and black set whose entries or their times left differ
  // from its rows, whatever the counts say. The comparison holds no slot;
  // the refills take it within `ctx`. Sets in `refilled` were just filled
  // from those rows and are not compared.
  void RepairListSetsThatDifferFromTheirRows(const base::Context& ctx, const std::set<std::string>& refilled);
  // The refills of a files update; the caller holds the exclusive slot.
  base::Status CountryUpdate();
  base::Status GlobalWhitelistUpdate();
  // Runs the rules-checker script for a handler; its own failure is only
  // logged.
  base::Status CheckRules(const base::Context& ctx, const std::vector<std::string>& args);

  common::StrategyType LastStrategy();
  // How many block/unblock lists wait for their turn or for their outcome.
  size_t ListsWaiting() { return blockOrder_.Waiting(); }

 private:
  void ScheduleSyncIpSets();
  // One list's batch as one ipset run; a full set is a failure too.
  base::Status ApplyBatch(const common::ipset::libipset::BatchBuilder& batch);
  // `own` with the lists taken along, in order, in one run; each gets its
  // own outcome.
  base::Status ApplyTogether(const common::ipset::libipset::BatchBuilder& own,
                             const std::vector<OrderGate::Taken>& taken);

  const bool firewallOn_;
  common::ipset::libipset::LibipsetApi* ipsetapi_;
  std::shared_ptr<common::config_reader::ConfigReader> configReader_;
  std::string globalWhitelistDirPath_;
  std::string countrySubnetFilePaths_;
  base::Duration consistencyCheckInterval_{};
  bool usePython_ = false;

  // The first sync, the one the start asks for, compares the list sets' entries too.
  std::atomic<bool> entriesCompared_{false};
  std::mutex strategyMu_;
  common::StrategyType lastStrategy_;

  // When the stop's removal of the rules must end (rep of a time point; 0:
  // not told), and whether it left any.
  std::atomic<base::Clock::rep> cleanupEnd_{0};
  std::atomic<bool> leftRules_{false};

  base::WithCancelResult done_ = base::WithCancel(base::Context::Background());
  std::thread schedule_;
  OrderGate blockOrder_;
  // The error lines about entries of lists that a peer can send without end
  // (those whose envelopes carry a line limit, as a group push's do): a
  // push of a thousand entries on an unknown list is a few lines and a count.
  logger::LineLimiter peerEntryErrors_{nullptr, "the entries of peers' lists that could not be applied"};
};

std::shared_ptr<RulesManager> NewRulesManager(common::ipset::libipset::LibipsetApi* api, bool firewallOn,
                                              base::Duration shutdownTimeout,
                                              std::shared_ptr<common::config_reader::ConfigReader> reader,
                                              const common::config::ProtectorConfig& cfg);

}  // namespace tarrowind::plugins::protector

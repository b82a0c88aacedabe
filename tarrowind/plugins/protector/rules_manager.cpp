#include "tarrowind/plugins/protector/rules_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/oserror.h"
#include "base/taskgroup.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/builder.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/common/ipset/model/syncsets.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/protector/config.h"
#include "tarrowind/plugins/protector/external_state.h"
#include "tarrowind/plugins/protector/steps.h"
#include "tarrowind/subsys/firewall_cleanup/firewall_cleanup.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

namespace tarrowind::plugins::protector {
namespace model = common::ipset::model;
namespace libipset = common::ipset::libipset;
using common::firewall::IPv4;
using common::firewall::IPv6;
using messages::MessageType;

namespace {

std::mutex g_script_mu;
ScriptSettings g_script;

std::shared_ptr<logger::Logger> Log() { return logger::Named("RulesManager"); }

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out + "]";
}

constexpr const char* kEarlierListStillApplied = "an earlier block/unblock list is still being applied";
constexpr const char* kListApplyBrokeOff = "the apply of the block/unblock list broke off";

bool IsGray(std::string_view t) { return t == messages::kGray || t == messages::kGraySplashscreen; }

// A list of many alerts, and lists applied together, mostly refresh the
// same addresses, and an addition with -exist replaces all that an earlier
// one of the same entry set. The batch with each run of additions of one
// entry to one set (no deletion of it between) made one: at the first one's
// place, so that a set fills up at the same line, with the last one's
// timeout. The others leave empty lines, so that ipset's line numbers and
// the count of lines stay those of the batch. None when nothing repeats, or
// when the batch holds anything but single additions and deletions.
std::optional<libipset::BatchBuilder> OnceEach(const libipset::BatchBuilder& batch) {
  struct Step {
    bool add;
    std::string_view set, entry;
    int64_t timeout;
    bool dropped = false;
  };
  const auto& lines = batch.Commands();
  // The one-entry list of an alert that came alone: nothing can repeat, and
  // looking would cost it allocations of its own.
  if (lines.size() < 2) return std::nullopt;
  std::vector<Step> steps;
  steps.reserve(lines.size());
  // "set entry" of each line, to the step that adds it now.
  std::unordered_map<std::string_view, size_t> adding;
  bool repeats = false;
  for (std::string_view line : lines) {
    std::string_view words[6];
    size_t n = 0;
    for (std::string_view rest = line; !rest.empty() && n < std::size(words);) {
      const size_t sp = rest.find(' ');
      words[n++] = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (n < 4 || words[n - 1] != "-exist") return std::nullopt;
    const std::string_view key = line.substr(4, words[1].size() + 1 + words[2].size());
    if (words[0] == "del" && n == 4) {
      adding.erase(key);
      steps.push_back(Step{false, words[1], words[2], 0});
      continue;
    }
    int64_t timeout = 0;
    if (words[0] != "add" || !(n == 4 || (n == 6 && words[3] == "timeout"))) return std::nullopt;
    if (n == 6) {
      auto [end, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), timeout);
      if (ec != std::errc() || end != words[4].data() + words[4].size()) return std::nullopt;
    }
    auto [it, fresh] = adding.try_emplace(key, steps.size());
    steps.push_back(Step{true, words[1], words[2], timeout});
    if (!fresh) {
      steps[it->second].timeout = timeout;
      steps.back().dropped = true;
      repeats = true;
    }
  }
  if (!repeats) return std::nullopt;
  libipset::BatchBuilder once;
  for (const auto& s : steps) {
    if (s.dropped) {
      once.KeepPlace();
    } else if (s.add) {
      once.AddItem(s.set, s.entry, s.timeout);
    } else {
      once.DeleteItem(s.set, s.entry);
    }
  }
  return once;
}

// Queues the addition of one entry (the removal of an expired one); false
// when nothing was added.
bool IpsetBatchBlock(const messages::ToBlock& b, libipset::BatchBuilder& batch) {
  auto log = Log();
  const std::string member = b.AttakerIP.PackedNetworkString();
  if (member.empty()) {
    log->Errorf("Malformed ip ({}): empty address", b.AttakerIP);
    return false;
  }
  auto set = messages::GetIPSetName(b.ListType, b.FullAccess, b.AttakerIP);
  if (!set) {
    if (logger::AllowPeerLine()) log->Errorf("Malformed ip ({}): {}", b.AttakerIP, set.error());
    return false;
  }
  if (b.ListType == messages::kWhite) {
    // An address stands in at most one of the two allow sets.
    auto other = messages::GetIPSetName(b.ListType, !b.FullAccess, b.AttakerIP);
    if (other) batch.DeleteItem(*other, member);
  }
  int64_t timeout = 0;
  if (b.Expiration != 0) {
    timeout = b.Expiration - static_cast<int64_t>(std::time(nullptr));
    if (timeout <= 0) {
      // Already expired, as is the sender's row of it: an earlier entry of
      // the same address must not stay behind in the set.
      batch.DeleteItem(*set, member);
      return false;
    }
  }
  batch.AddItem(*set, member, timeout);
  return true;
}

}  // namespace

void SetScriptSettings(ScriptSettings s) {
  std::lock_guard lk(g_script_mu);
  g_script = std::move(s);
}

ScriptSettings GetScriptSettings() {
  std::lock_guard lk(g_script_mu);
  return g_script;
}

common::Command PrepareRulesScriptCmd(const std::vector<std::string>& args) {
  auto s = GetScriptSettings();
  std::vector<std::string> all{s.script};
  all.insert(all.end(), args.begin(), args.end());
  common::Command cmd;
  cmd.WithName(s.python).WithArgs(std::move(all)).WithDeadline(s.timeout).WithNewProcessGroup();
  return cmd;
}

std::string CommandLine(const common::Command& cmd) {
  std::string out = cmd.name;
  for (const auto& a : cmd.args) out += " " + a;
  return out;
}

// --- ordering -------------------------------------------------------------------

bool OrderGate::EarlierHere(uint64_t seq) const {
  return (!inside_.empty() && *inside_.begin() < seq) || (!waiting_.empty() && waiting_.begin()->first < seq);
}

void OrderGate::WakeEarliest() {
  if (!waiting_.empty()) waiting_.begin()->second->cv.notify_one();
}

OrderGate::Pass OrderGate::Enter(uint64_t seq, const base::Context& ctx, Ride* ride) {
  if (seq == 0) return Pass::Go;
  Waiter me;
  me.ride = ride;
  // Registered before the lock is taken: a context that is already done runs
  // the callback at once, on this thread. The registration is dropped before
  // `me` goes, and dropping it waits for a callback under way.
  auto reg = ctx.OnDone([this, &me] {
    std::lock_guard g(mu_);
    me.cv.notify_one();
  });
  std::unique_lock lk(mu_);
  const auto arrived = base::Clock::now();
  waiting_.emplace(seq, &me);
  bool go = true;
  for (;;) {
    if (me.taken) {
      // No longer among the waiting: what is left is the outcome, which comes
      // whatever this list's lifetime or the gate do meanwhile.
      me.cv.wait(lk, [&] { return me.finished; });
      lk.unlock();
      reg.reset();
      return Pass::Carried;
    }
    // An earlier envelope that is being applied is no gap, however long it
    // takes (a rules-checker script may hold the ipset slot for minutes).
    const bool earlierInside = !inside_.empty() && *inside_.begin() < seq;
    const bool earliest = waiting_.begin()->first == seq;
    const auto quietSince = std::max(arrived, advanced_);
    if (!earlierInside) {
      if (next_ >= seq) break;
      // The earliest waiter skips a gap that stays quiet: the missing
      // envelope was dropped or never reaches this plugin.
      if (earliest && base::Clock::now() - quietSince >= kOrderGapWait) break;
    }
    if (ctx.Done() || stopped_) {
      // An ended lifetime does not cut short the wait for an earlier list
      // that has not arrived yet: going on would overtake it if it comes.
      go = stopped_ && !EarlierHere(seq);
      break;
    }
    if (earlierInside || !earliest)
      me.cv.wait(lk);
    else
      me.cv.wait_until(lk, quietSince + kOrderGapWait);
  }
  const bool wasEarliest = waiting_.begin()->first == seq;
  waiting_.erase(seq);
  if (go)
    inside_.insert(seq);
  else if (wasEarliest)
    // The next one in line no longer waits behind this one.
    WakeEarliest();
  lk.unlock();
  reg.reset();
  return go ? Pass::Go : Pass::Refused;
}

std::vector<OrderGate::Taken> OrderGate::TakeFollowers(uint64_t seq) {
  std::vector<Taken> out;
  if (seq == 0) return out;
  std::lock_guard lk(mu_);
  for (auto it = waiting_.upper_bound(seq); it != waiting_.end() && it->first == seq + out.size() + 1;) {
    Waiter* w = it->second;
    // A list whose lifetime ended is not applied; nor, in this run, any
    // after it, which would overtake it.
    if (stopped_ || !w->ride || (w->ride->ctx && w->ride->ctx->Done())) break;
    w->taken = true;
    out.push_back({it->first, w->ride});
    inside_.insert(it->first);
    taken_.emplace(it->first, w);
    it = waiting_.erase(it);
  }
  return out;
}

void OrderGate::Leave(uint64_t seq, const std::vector<Taken>& taken) {
  if (seq == 0) return;
  std::lock_guard lk(mu_);
  auto leave = [&](uint64_t s) {
    if (inside_.erase(s) == 0) {
      // Refused: it never went in, so it may not let those behind it past
      // an earlier list that is still to come; it is passed over once every
      // list before it has left.
      if (s >= next_) passedOver_.insert(s);
      return;
    }
    if (s + 1 > next_) {
      next_ = s + 1;
      advanced_ = base::Clock::now();
    }
    while (!passedOver_.empty() && *passedOver_.begin() <= next_) {
      if (*passedOver_.begin() == next_) ++next_;
      passedOver_.erase(passedOver_.begin());
    }
  };
  leave(seq);
  for (const auto& t : taken) {
    leave(t.seq);
    if (auto it = taken_.find(t.seq); it != taken_.end()) {
      it->second->finished = true;
      it->second->cv.notify_one();
      taken_.erase(it);
    }
  }
  WakeEarliest();
}

size_t OrderGate::Waiting() {
  std::lock_guard lk(mu_);
  return waiting_.size() + taken_.size();
}

void OrderGate::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  for (auto& [seq, w] : waiting_) w->cv.notify_one();
}

// --- plugin ---------------------------------------------------------------------

RulesManager::RulesManager(libipset::LibipsetApi* api, bool firewallOn, base::Duration,
                           std::shared_ptr<common::config_reader::ConfigReader> reader,
                           const common::config::ProtectorConfig& cfg)
    : firewallOn_(firewallOn),
      ipsetapi_(api),
      configReader_(std::move(reader)),
      globalWhitelistDirPath_(cfg.GlobalWhitelistDirPath),
      countrySubnetFilePaths_(cfg.CountrySubnetFilePaths),
      consistencyCheckInterval_(cfg.IpsetConsistencyCheckInterval),
      usePython_(cfg.UsePythonBackend),
      lastStrategy_(common::kStrategyUnknown) {
  SetScriptSettings({cfg.PythonBinary, cfg.RulesCheckerScript, cfg.ScriptExecuteTimeout});
}

RulesManager::~RulesManager() {
  done_.cancel();
  if (schedule_.joinable()) schedule_.join();
}

std::shared_ptr<RulesManager> NewRulesManager(libipset::LibipsetApi* api, bool firewallOn,
                                              base::Duration shutdownTimeout,
                                              std::shared_ptr<common::config_reader::ConfigReader> reader,
                                              const common::config::ProtectorConfig& cfg) {
  return std::make_shared<RulesManager>(api, firewallOn, shutdownTimeout, std::move(reader), cfg);
}

common::StrategyType RulesManager::LastStrategy() {
  std::lock_guard lk(strategyMu_);
  return lastStrategy_;
}

base::Status RulesManager::Start(std::shared_ptr<Writer> bus) {
  auto log = Log();
  if (!firewallOn_) {
    log->Debugf("Firewall disabled");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClearAllTimeout);
    if (ipsetapi_) (void)subsys::firewall_cleanup::ClearAll(ctx, *ipsetapi_);
    cancel();
    return {};
  }
  for (int n : {4, 6}) {
    const std::string path = fmt::format(kFailedIpsetFileFormat, n);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log->Errorf("Failed to remove failed ip set file: {}", base::PathError("remove", path, errno));
  }
  // Before anything of this run refills a set: every temporary set there is
  // now was left by a run that ended during a refill.
  if (ipsetapi_ && ipsetapi_->AcquireExclusive(done_.ctx)) {
    libipset::ExclusiveHold hold(*ipsetapi_);
    if (auto st = model::DestroyLeftOverTmpIPSets(); !st)
      log->Errorf("Failed to remove left-over temporary ipsets: {}", st.error());
  }
  // The rules of this run are those of the start's rule set, built from what
  // could be read; the first configuration that reads in full differs from
  // the empty snapshot and rebuilds them. Not starting would leave the host
  // with no rules at all.
  if (auto st = GetConfig().Preload(*configReader_); !st)
    log->Errorf("The rules configuration cannot be read, the rules are rebuilt once it can: {}", st.error());
  if (bus) {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = MessageType::IpsetSync;
    bus->Send(env);
  }
  auto t = base::StartThread([self = shared_from_this()] { self->ScheduleSyncIpSets(); });
  if (!t) return base::Fail(t.error());
  schedule_ = std::move(*t);
  return {};
}

void RulesManager::Stop() {
  done_.cancel();
  blockOrder_.Stop();
  if (schedule_.joinable()) schedule_.join();
}

void RulesManager::EndWorkBy(base::Clock::time_point end) {
  cleanupEnd_.store(end.time_since_epoch().count());
}

void RulesManager::Wait() {
  namespace rs = common::firewall::ruleset;
  auto log = Log();
  log->Debugf("Waiting for RulesManager to finish");
  peerEntryErrors_.Flush();
  if (ipsetapi_) {
    // Every wait of the removal ends by then: for the exclusive access, for
    // a build in progress, for the xtables lock another program holds.
    const auto told = cleanupEnd_.load();
    const auto end = told ? base::Clock::time_point(base::Clock::duration(told))
                          : base::DeadlineAfter(kShutdownCleanupTimeout);
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), end);
    bool failed = false;
    // What held the removal, for the line that names what it left.
    bool lockHeld = false;
    std::string ranOutIn;
    auto stepFailed = [&](std::string_view step, const base::Error* e) {
      failed = true;
      lockHeld = lockHeld || (e && common::firewall::IsXtablesLockError(*e));
      if (ranOutIn.empty() && base::Clock::now() >= end) ranOutIn = step;
    };
    if (!ipsetapi_->AcquireExclusive(ctx)) {
      log->Errorf("Got timeout on clear rules exection, rules won't be cleaned up");
      stepFailed("the wait for the other work on the IP sets", nullptr);
    } else {
      libipset::ExclusiveHold hold(*ipsetapi_);
      // The agent's own chains and hooks go first: a slow or hung reset of
      // the SMTP chains, which comes after them, can use only what they
      // left of the time.
      if (auto current = rs::CurrentRuleSet()) {
        auto b = common::firewall::backend::NewIptablesBackend();
        b.EndBy(end);
        if (auto st = rs::ClearFirewall(*current, b); !st) {
          log->Errorf("Error on clear firewall: {}", st.error());
          stepFailed("the clear of the agent's own chains", &st.error());
        }
      }
      if (auto st = subsys::smtp_blocking::ResetRulesForAllVersions(end); !st) {
        log->Errorf("Error on reset SMTP rules occured: {}", st.error());
        stepFailed("the reset of the SMTP chains", &st.error());
      }
    }
    cancel();
    // What is left is read back (the save tools wait for no lock), a moment
    // past the removal's end, and named; a stop that leaves rules must not
    // read as a clean one.
    if (failed) {
      std::vector<std::string> left;
      auto b = common::firewall::backend::NewIptablesBackend();
      b.EndBy(std::max(end, base::Clock::now()) + kLeftReadTimeout);
      for (auto p : {common::firewall::IPv4, common::firewall::IPv6}) {
        auto l = rs::LeftInPlace(p, b);
        if (!l)
          left.push_back(fmt::format("{}: what is left cannot be read: {}", p.String(), l.error().Message()));
        else if (!l->empty())
          left.push_back(std::move(*l));
      }
      if (!left.empty()) {
        leftRules_.store(true);
        std::vector<std::string> why;
        if (lockHeld) why.push_back("another program held the xtables lock");
        if (!ranOutIn.empty()) why.push_back(fmt::format("the removal's time ran out in {}", ranOutIn));
        log->Errorf("The agent's firewall rules were left in place at the stop: {}{}", fmt::join(left, "; "),
                    why.empty() ? std::string() : fmt::format(" ({})", fmt::join(why, "; ")));
      }
    }
  }
  log->Infof("Plugin RulesChecker Finished");
}

std::vector<MessageSubscriber> RulesManager::Subscribers() {
  std::weak_ptr<RulesManager> weak = weak_from_this();
  auto bind = [weak](void (RulesManager::*fn)(const messages::Envelope&)) {
    return [weak, fn](messages::Envelope env) {
      if (auto self = weak.lock()) ((*self).*fn)(env);
    };
  };
  return {
      {MessageType::BlockUnblockList, bind(&RulesManager::BlockUnblockList)},
      {MessageType::UpdateRules, bind(&RulesManager::UpdateRules)},
      {MessageType::IpsetSync, bind(&RulesManager::SyncIpSets)},
      {MessageType::StrategyChange, bind(&RulesManager::UpdateStrategy)},
      {MessageType::FilesUpdated, bind(&RulesManager::FilesUpdatedIpsets)},
  };
}

// --- block and unblock lists -------------------------------------------------------

void RulesManager::BlockUnblockList(const messages::Envelope& env) {
  auto log = Log();
  base::Status outcome;
  struct Finish {
    const messages::Envelope& env;
    base::Status& outcome;
    std::shared_ptr<logger::Logger> log;
    ~Finish() {
      if (!env.Finalizer) return;
      log->Debugf("BlockUnblockList: calling message finalizer");
      env.Finalizer(outcome);
    }
  } finish{env, outcome, log};

  if (!firewallOn_) {
    log->Warnf("Firewall disabled, ip added to DB but not in ipsets");
    return;
  }
  const auto* msg = env.Content.As<messages::BlockUnblockListMessage>();
  if (!msg) return;
  std::optional<logger::PeerLinesScope> peerLines;
  if (env.LineLimit) peerLines.emplace(peerEntryErrors_);

  libipset::BatchBuilder batch;
  bool hasBlack = false, hasGray = false;
  for (const auto& b : msg->BlockList) hasBlack = hasBlack || b.ListType == messages::kBlack;
  for (const auto& u : msg->UnblockList) hasGray = hasGray || IsGray(u.ListType);
  const bool flipsGrayToBlack = hasBlack && hasGray;

  std::set<std::string> failedMoves;
  if (flipsGrayToBlack)
    for (const auto& b : msg->BlockList)
      if (b.ListType == messages::kBlack && !IpsetBatchBlock(b, batch))
        failedMoves.insert(b.AttakerIP.PackedNetworkString());

  for (const auto& u : msg->UnblockList) {
    const std::string member = u.AttakerIP.PackedNetworkString();
    if (IsGray(u.ListType) && failedMoves.contains(member)) continue;
    if (member.empty()) {
      log->Errorf("Malformed ip ({}): empty address", u.AttakerIP);
      continue;
    }
    std::vector<bool> flags{false};
    if (u.ListType == messages::kWhite) flags.push_back(true);
    for (bool full : flags) {
      auto set = messages::GetIPSetName(u.ListType, full, u.AttakerIP);
      if (!set) {
        if (logger::AllowPeerLine()) log->Errorf("Malformed ip ({}): {}", u.AttakerIP, set.error());
        continue;
      }
      batch.DeleteItem(*set, member);
    }
  }
  for (const auto& b : msg->BlockList) {
    if (flipsGrayToBlack && b.ListType == messages::kBlack) continue;
    IpsetBatchBlock(b, batch);
  }

  // Handlers of several lists run at once; their batches go in the order
  // the lists were sent, so a later block of an address is never undone by
  // an earlier unblock. A list with refused steps runs alone, where the
  // refusal is reported for it.
  const auto ctx = env.Context();
  OrderGate::Ride ride{&batch, &ctx};
  const bool joins = static_cast<bool>(batch.Err());
  const auto pass = blockOrder_.Enter(env.BusSeq, ctx, joins ? &ride : nullptr);
  if (pass == OrderGate::Pass::Carried) {
    outcome = std::move(ride.outcome);
    if (ride.leftOut) log->Warnf("{} not applied: {}", env.String(), outcome.error());
    return;
  }
  // From here the list is in the gate, with those it takes along: they all
  // leave it however the apply ends, or every later list would wait for them
  // and be refused until a restart.
  std::vector<OrderGate::Taken> taken;
  struct LeaveGate {
    OrderGate& gate;
    uint64_t seq;
    const std::vector<OrderGate::Taken>& taken;
    ~LeaveGate() { gate.Leave(seq, taken); }
  } leave{blockOrder_, env.BusSeq, taken};
  if (pass == OrderGate::Pass::Refused) {
    // Applied now, it could be undone by the earlier list still under way;
    // its sets are left to the next sync, like those of a list dropped at
    // shutdown.
    outcome = base::Fail(kEarlierListStillApplied);
    log->Warnf("{} not applied: {}", env.String(), outcome.error());
    return;
  }
  if (joins) taken = blockOrder_.TakeFollowers(env.BusSeq);
  // Until the apply answers, no list counts as applied: one that breaks off
  // reports each of them failed.
  outcome = base::Fail(kListApplyBrokeOff);
  for (const auto& t : taken) t.ride->outcome = outcome;
  if (taken.empty())
    outcome = (batch.Size() != 0 || !batch.Err()) ? ApplyBatch(batch) : base::Status{};
  else
    outcome = ApplyTogether(batch, taken);
}

base::Status RulesManager::ApplyBatch(const libipset::BatchBuilder& batch) {
  const auto once = OnceEach(batch);
  auto r = ipsetapi_->ExecuteBatch(once ? *once : batch);
  // Lines for sets the configuration does not keep (the gray lists while
  // the web shield is off) are left out, and the rest is applied; a full
  // set leaves changes undone, which the sender must learn before it
  // deletes rows on the strength of them.
  if (!r) return base::Fail(r.error());
  if (r->full) return base::Fail(r->Incomplete(batch.Size()));
  return {};
}

base::Status RulesManager::ApplyTogether(const libipset::BatchBuilder& own, const std::vector<OrderGate::Taken>& taken) {
  // A list whose lifetime ended while it waited for the run is left out, as
  // it would be had it waited for a run of its own.
  std::vector<OrderGate::Ride*> rides;
  for (const auto& t : taken) {
    if (t.ride->ctx->Done()) {
      t.ride->outcome = base::Fail(kEarlierListStillApplied);
      t.ride->leftOut = true;
      continue;
    }
    rides.push_back(t.ride);
  }
  libipset::BatchBuilder all = own;
  for (auto* r : rides) all.AppendBatch(*r->batch);
  if (auto st = ApplyBatch(all); st) {
    for (auto* r : rides) r->outcome = {};
    return st;
  }
  // The run stopped at a line of one of them, or a set filled up: each list
  // runs again alone, in order, so that each learns its own outcome. The
  // lines that were applied already apply again to the same effect (every
  // step is -exist, and they run in the same order).
  Log()->Warnf("{} block/unblock lists applied together did not apply in full; applying them one by one",
             rides.size() + 1);
  auto st = ApplyBatch(own);
  for (auto* r : rides) r->outcome = ApplyBatch(*r->batch);
  return st;
}

// --- configuration, sync, strategy, files -----------------------------------------------

void RulesManager::UpdateRules(const messages::Envelope& env) {
  auto log = Log();
  if (!firewallOn_) {
    log->Warnf("Firewall disabled, change applied but not in ipsets");
    return;
  }
  const auto ctx = env.Context();
  auto& cfg = GetConfig();
  base::Status outcome;
  {
    ConfigLock lock(cfg);
    [&] {
      auto changed = cfg.ConfigIsChanged(*configReader_);
      if (!changed) {
        outcome = base::Fail(changed.error());
        return;
      }
      if (*changed) {
        if (usePython_) {
          outcome = CheckRules(ctx, {"force-recreate-rules"});
        } else {
          // The rules are rebuilt in place, not cleared first: while the new
          // ones cannot be built, the live ones stay.
          InvalidateSMTP();
          RefreshRuleset(ctx);
          EnsureAllIPSets();
          outcome = EnsureTablesForEnabledVersions(/*rebuild=*/true);
          log->Infof("Firewall rules recreated due to ConfigUpdate");
        }
        if (cfg.PortBlockingMode() == "DENY" && RefillPortBlockingIpsets(ctx, *ipsetapi_))
          log->Infof("Blocked ports ipsets refilled");
      } else {
        auto refill = cfg.NeedToRefillBlockedPorts(*configReader_);
        if (!refill) {
          outcome = base::Fail(refill.error());
        } else if (*refill && RefillPortBlockingIpsets(ctx, *ipsetapi_)) {
          log->Infof("Blocked ports deny mode updated on ConfigUpdate");
        }
      }
      CheckSMTPState(ctx);
    }();
  }
  if (!outcome)
    log->Warnf("config-update failed with {}", outcome.error());
  else
    log->Infof("config-update finished successfully");
  if (env.Finalizer) {
    log->Debugf("UpdateRules: calling message finalizer");
    env.Finalizer(outcome);
  }
}

bool RulesManager::RestoreOutdatedIpsets(common::firewall::Protocol p, std::set<std::string>& refilled) {
  EnsureIPSets(p);
  auto outdated = model::GetOutdatedIpsets(p);
  auto log = Log();
  // A remote-list sync that has written rows and not yet applied them
  // brings those sets in line itself.
  std::erase_if(outdated, [&](const model::IPSetCount& s) {
    if (!model::IsSyncSetInFlight(s.Name)) return false;
    log->Infof("Leaving {} to the remote list sync that is filling it", s.String());
    return true;
  });
  if (outdated.empty()) return false;
  log->Warnf("{} ipsets are outdated. Recreating them", outdated.String());
  for (const auto& s : outdated) {
    if (auto st = model::Reset(*s.Instance, p); !st) log->Errorf("Can't reset {}: {}", s.Name, st.error());
    else refilled.insert(s.Name);
  }
  return true;
}

void RulesManager::RepairListSetsThatDifferFromTheirRows(const base::Context& ctx,
                                                         const std::set<std::string>& refilled) {
  auto log = Log();
  auto& database = common::db::Instance();
  const std::vector<std::shared_ptr<model::IplistIPSet>> sets = {
      std::make_shared<model::IplistIPSetBlack>(database), std::make_shared<model::IplistIPSetGray>(database),
      std::make_shared<model::IplistIPSetGraySplashscreen>(database)};
  // A walk of a large set and its rows takes many seconds; it holds no slot,
  // so the refills, the custom lists and the remote lists go on meanwhile.
  std::vector<std::pair<std::shared_ptr<model::IplistIPSet>, common::firewall::Protocol>> differ;
  for (const auto& s : sets) {
    auto enabled = s->IsEnabled();
    if (!enabled || !*enabled) continue;
    for (auto p : {IPv4, IPv6}) {
      // Listing a large set and reading every row again would only find
      // what the refill just put there.
      if (refilled.contains(s->GetName(p))) continue;
      auto same = s->MatchesRows(p);
      if (!same) {
        log->Warnf("Cannot compare {} with its rows: {}", s->GetName(p), same.error());
        continue;
      }
      if (!*same) differ.emplace_back(s, p);
    }
  }
  if (differ.empty() || !ipsetapi_->AcquireExclusive(ctx)) return;
  libipset::ExclusiveHold hold(*ipsetapi_);
  for (const auto& [s, p] : differ) {
    log->Warnf("{} does not hold what its rows say. Recreating it", s->GetName(p));
    if (auto st = model::Reset(*s, p); !st) log->Errorf("Can't reset {}: {}", s->GetName(p), st.error());
  }
}

void RulesManager::SyncIpSets(const messages::Envelope& env) {
  auto log = Log();
  if (!firewallOn_) {
    log->Warnf("Firewall disabled, change applied but not in ipsets");
    return;
  }
  const auto ctx = env.Context();
  if (!ipsetapi_->AcquireExclusive(ctx)) return;
  bool restored = false;
  std::set<std::string> refilled;
  {
    libipset::ExclusiveHold hold(*ipsetapi_);
    if (auto st = State().Load(); !st) log->Errorf("Cannot pre-load external state from json: {}", st.error());
    if (usePython_) {
      restored = RestoreOutdatedIpsets(IPv4, refilled);
      restored = RestoreOutdatedIpsets(IPv6, refilled) || restored;
      if (auto st = CheckRules(ctx, {"ipsets-consistent"}); !st) log->Warnf("{}", st.error());
    } else {
      RefreshRuleset(ctx);
      restored = RestoreOutdatedIpsets(IPv4, refilled);
      restored = RestoreOutdatedIpsets(IPv6, refilled) || restored;
      if (auto st = EnsureTablesForEnabledVersions(); !st) log->Warnf("{}", st.error());
      log->Infof("IP sets verification and initialization completed");
    }
  }
  if (!entriesCompared_.exchange(true)) RepairListSetsThatDifferFromTheirRows(ctx, refilled);
  if (State().AnyInOutdatedIpsets() || restored) {
    CheckSMTPState(ctx);
    UpdateRules(env);
  }
}

void RulesManager::ScheduleSyncIpSets() {
  auto log = Log();
  log->Infof("started SyncIpSets scheduler once in 24 hours");
  const auto& done = done_.ctx;
  if (consistencyCheckInterval_ <= base::Duration::zero()) {
    // Without a positive period there is nothing to schedule.
    done.Wait();
  } else {
    auto next = base::Clock::now() + consistencyCheckInterval_;
    while (!done.WaitUntil(next)) {
      SyncIpSets(messages::Envelope{});
      next += consistencyCheckInterval_;
      // Ticks that fell due during a long pass collapse into one.
      if (next < base::Clock::now()) next = base::Clock::now();
    }
  }
  log->Infof("exited from SyncIpSets scheduler");
}

void RulesManager::UpdateStrategy(const messages::Envelope& env) {
  auto log = Log();
  if (!firewallOn_) {
    log->Warnf("Firewall disabled, change applied but not in ip rules");
    return;
  }
  const auto ctx = env.Context();
  const auto* s = env.Content.As<common::StrategyType>();
  const common::StrategyType strategy = s ? *s : common::StrategyType(common::kStrategyUnknown);
  if (usePython_) {
    if (auto st = CheckRules(ctx, {"strategy-change"}); !st) log->Warnf("{}", st.error());
  } else {
    EnsureAllIPSets();
    RefreshRuleset(ctx);
    if (auto st = EnsureTablesForEnabledVersions(); !st) log->Warnf("{}", st.error());
    log->Infof("Firewall rules recreated due to StrategyChange {}", strategy);
  }
  const auto last = LastStrategy();
  if (strategy == common::kStrategyPrimaryIDS &&
      (last == common::kStrategyCSFCoop || last == common::kStrategyUnknown))
    SyncIpSets(env);
  std::lock_guard lk(strategyMu_);
  lastStrategy_ = strategy;
}

void RulesManager::FilesUpdatedIpsets(const messages::Envelope& env) {
  auto log = Log();
  if (!firewallOn_) {
    log->Warnf("Firewall disabled, change applied but not in ip rules");
    return;
  }
  const auto* f = env.Content.As<messages::MessageFilesUpdated>();
  if (!f) return;
  if (f->FilesType != "geo" && f->FilesType != "static-whitelist") return;
  // A refill builds and swaps in a temporary set over several commands; the
  // slot keeps it from overlapping a sync's refill of the same set, or the
  // refill of a files update that came right after this one.
  if (!ipsetapi_->AcquireExclusive(env.Context())) return;
  base::Status st;
  {
    libipset::ExclusiveHold hold(*ipsetapi_);
    st = f->FilesType == "geo" ? CountryUpdate() : GlobalWhitelistUpdate();
  }
  if (!st) log->Warnf("{}", st.error());
}

static bool IPv6Enabled() {
  for (auto p : common::firewall::GetEnabledVersions())
    if (p == IPv6) return true;
  return false;
}

base::Status RulesManager::CountryUpdate() {
  auto log = Log();
  log->Infof("Country update started");
  std::map<std::string, std::string> subnets;
  if (!countrySubnetFilePaths_.empty()) {
    std::vector<std::string> paths;
    size_t start = 0;
    for (;;) {
      auto comma = countrySubnetFilePaths_.find(',', start);
      paths.push_back(countrySubnetFilePaths_.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto m = model::GetSubnetsFromFilePaths(paths);
    if (!m) return base::Fail(m.error());
    subnets = std::move(*m);
  }
  auto country = model::NewIPSetCountry({model::WithCountrySubnets(subnets)});
  if (auto st = country->Reset(IPv4); !st) return base::Fail(base::Errorf("failed to reset IPv4 ipset: {}", st.error()));
  if (IPv6Enabled())
    if (auto st = country->Reset(IPv6); !st)
      return base::Fail(base::Errorf("failed to reset IPv6 ipset: {}", st.error()));
  log->Infof("Country update finished");
  return {};
}

base::Status RulesManager::GlobalWhitelistUpdate() {
  auto log = Log();
  log->Infof("Global whitelist update started");
  std::vector<std::shared_ptr<model::IPSet>> sets;
  if (globalWhitelistDirPath_.empty()) {
    sets = {model::NewIPSetStatic(), model::NewIPSetStaticRemoteProxy()};
  } else {
    sets = {model::NewIPSetStatic({model::WithWhitelistFilesPath(globalWhitelistDirPath_)}),
            model::NewIPSetStaticRemoteProxy({model::WithWhitelistFilesPath(globalWhitelistDirPath_)})};
  }
  for (const auto& s : sets) {
    auto enabled = s->IsEnabled();
    if (!enabled) return base::Fail(enabled.error());
    if (*enabled)
      if (auto st = model::ResetForEnabledVersions(*s); !st) return st;
  }
  log->Infof("Global whitelist update finished");
  return {};
}

// --- the rules-checker script ------------------------------------------------------

base::Status RulesManager::CheckRules(const base::Context& ctx, const std::vector<std::string>& args) {
  auto log = Log();
  auto [derived, cancel] = base::WithCancel(ctx);
  auto cmd = PrepareRulesScriptCmd(args);
  const std::string script = GetScriptSettings().script;
  auto* api = ipsetapi_;
  auto task = base::StartThread([api, cmd, derived = derived, cancel = cancel, script, args, log] {
    // The script builds the chains too.
    auto out = [&] {
      common::firewall::ruleset::RulesBuildLock hold;
      return api->ProtectedScriptExecution(derived, cmd);
    }();
    if (out.error)
      log->Errorf("{} {} failed to update rules: {}\tStdout: {}", base::Quote(script), JoinArgs(args), *out.error,
                  out.output);
    else
      log->Debugf("{} {} finished successfully", base::Quote(script), JoinArgs(args));
    cancel();
  });
  if (!task) {
    cancel();
    return base::Fail(task.error());
  }
  // Whichever comes first: the script's end (or the caller's context), or
  // the plugin's stop.
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto wake = [&] {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  };
  auto r1 = derived.OnDone(wake);
  auto r2 = done_.ctx.OnDone(wake);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return fired; });
  }
  r1.reset();
  r2.reset();
  base::Status result;
  if (!derived.Done() && done_.ctx.Done()) {
    cancel();
    result = base::Fail(fmt::format("{} execution stopped by exit condition", JoinArgs(args)));
  } else if (ctx.Done() && ctx.Err() && ctx.Err()->Is(base::ErrDeadlineExceeded())) {
    result = base::Fail(fmt::format("timout for execute {}", JoinArgs(args)));
  }
  task->join();
  return result;
}

}  // namespace tarrowind::plugins::protector

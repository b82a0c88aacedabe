#include "tarrowind/plugins/remote_iplists/remote_iplists.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/textfmt.h"
#include "base/taskgroup.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/ipset/model/syncsets.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::remoteiplists {
namespace {

namespace db = common::db;
namespace model = common::ipset::model;
using common::firewall::Protocol;
using util::IPVersions;
using util::PurposeVersionPair;

const std::vector<std::string>& RequestPurposes() {
  static const std::vector<std::string> p(serverapi::kRequestPurposes.begin(), serverapi::kRequestPurposes.end());
  return p;
}

IPVersions Minus(const IPVersions& a, const IPVersions& b) { return {a.IPv4 && !b.IPv4, a.IPv6 && !b.IPv6}; }

Protocol ProtocolOf(const std::string& version) {
  return common::firewall::ProtocolFromVersionString(version).value();
}

class ModelPurposes : public PurposeAPI {
 public:
  explicit ModelPurposes(std::shared_ptr<model::IPSetSyncIPListPurpose> p) : p_(std::move(p)) {}
  base::Status AddIDIPListToSync(std::string_view purpose, int64_t id, Protocol p) const override {
    return p_->AddIDIPListToSync(purpose, id, p);
  }
  base::Status DeleteIDIPListFromSync(std::string_view purpose, int64_t id, Protocol p) const override {
    return p_->DeleteIDIPListFromSync(purpose, id, p);
  }

 private:
  std::shared_ptr<model::IPSetSyncIPListPurpose> p_;
};

class ApiExclusive : public IpsetExclusive {
 public:
  base::Status AcquireExclusive(const base::Context& ctx) override { return model::IpsetApi().AcquireExclusive(ctx); }
  void ReleaseExclusive() override { model::IpsetApi().ReleaseExclusive(); }
};

size_t FamilyIndex(Protocol p) { return p == common::firewall::IPv4 ? 0 : 1; }

// Hands the texts of the lists to `f`, kIPsPerCall at a time, in order;
// once `ctx` ended, its error instead. Nothing when no list holds networks
// of a family that has a set in `into`: the walk would change nothing, and a
// full replace of a large list would decode it once more for nothing.
base::Status EachChunk(const std::vector<serverapi::NetList>& lists, const base::Context& ctx,
                       const model::SyncIPListRecordIPSet::Targets& into,
                       const std::function<base::Status(const std::vector<std::string>&)>& f) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  const bool v4 = !into[FamilyIndex(common::firewall::IPv4)].empty();
  const bool v6 = !into[FamilyIndex(common::firewall::IPv6)].empty();
  if (std::none_of(lists.begin(), lists.end(), [&](const auto& l) { return (l.v4 && v4) || (l.v6 && v6); }))
    return {};
  std::vector<std::string> chunk;
  for (const auto& l : lists) {
    serverapi::NetList::Reader reader(l);
    for (;;) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      if (auto st = reader.Next(kIPsPerCall, chunk); !st) return st;
      if (chunk.empty()) break;
      if (auto st = f(chunk); !st) return st;
    }
  }
  return {};
}

// Additions to a list's sets that stop at a full set: it keeps the networks
// that came first, as a refill from the rows keeps the first rows, and the
// rest of the list is left out of it, said once per set.
class FullSets {
 public:
  base::Status Add(const model::SyncIPListRecordIPSet& set, const std::vector<std::string>& chunk,
                   model::SyncIPListRecordIPSet::Targets into, std::string_view live_name = {}) {
    for (auto& name : into)
      if (full_.contains(name)) name.clear();
    if (std::all_of(into.begin(), into.end(), [](const auto& n) { return n.empty(); })) return {};
    auto st = set.AddIPs(chunk, into);
    if (st) return st;
    const auto* full = st.error().As<model::SyncSetFull>();
    if (!full) return st;
    full_.insert(full->set);
    logger::S()->Errorf(
        "iplist {} holds more networks than its set {} takes ({}): the set keeps those it took first, the rest of "
        "the list is not applied",
        set.ID(), live_name.empty() ? full->set : std::string(live_name), model::kSyncRecordMaxElem);
    return {};
  }

 private:
  std::set<std::string> full_;
};

// Work that runs no command.
bool NothingToDo(const util::IPSetDataToUpdate& w) {
  auto none = [](const IPVersions& v) { return !v.IPv4 && !v.IPv6; };
  auto no_pairs = [&](const std::vector<PurposeVersionPair>& pairs) {
    return std::all_of(pairs.begin(), pairs.end(), [&](const auto& p) { return none(p.Version); });
  };
  auto no_nets = [](const std::vector<serverapi::NetList>& lists) {
    return std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.Empty(); });
  };
  return !w.ReplacesAll && none(w.IPListIDToCreate) && none(w.IPListIDToFlush) && none(w.IPListVersionsToDelete) &&
         no_nets(w.IPListIDIPsToAdd) && no_nets(w.IPListIDIPsToDelete) && no_pairs(w.IPSetSyncIPListIDsToDelete) &&
         no_pairs(w.IPSetSyncIPListIDsToAdd);
}

// The new contents of one list's set of a family after a full replace: the
// record's additions of that family, filled into a set of their own that
// the refill then swaps in.
class Replacement : public model::IPSet {
 public:
  Replacement(int64_t id, const std::vector<serverapi::NetList>& adds, const base::Context& ctx)
      : set_(id), adds_(adds), ctx_(ctx) {}
  std::string GetName(Protocol p) const override { return set_.GetName(p); }
  base::Result<bool> IsEnabled() const override { return true; }
  base::Status CreateWithName(const std::string& name, Protocol p) override {
    if (auto st = set_.CreateWithName(name, p); !st) return st;
    model::SyncIPListRecordIPSet::Targets into;
    into[FamilyIndex(p)] = name;
    FullSets full;
    return EachChunk(adds_, ctx_, into, [&](const auto& c) { return full.Add(set_, c, into, set_.GetName(p)); });
  }

 private:
  model::SyncIPListRecordIPSet set_;
  const std::vector<serverapi::NetList>& adds_;
  const base::Context& ctx_;
};

bool SetExists(const std::string& name) {
  auto names = model::IpsetApi().ListSets();
  return !names || std::find(names->begin(), names->end(), name) != names->end();
}

// The members of a list's record set of the family that a blocking list
// must not hold, deleted from it; how many are said in a warning.
base::Status RemoveWhatCutsTheHostOff(const model::SyncIPListRecordIPSet& set, Protocol p) {
  std::vector<std::string> refused;
  const std::string name = set.GetName(p);
  auto st = model::IpsetApi().ForEachMember(name, [&](std::string_view entry, int64_t) {
    auto n = common::ip::NewPackedIPNetwork(entry);
    if (n && db::CutsTheHostOff(*n)) refused.emplace_back(entry);
  });
  if (!st) return st;
  if (refused.empty()) return {};
  model::SyncIPListRecordIPSet::Targets from;
  from[FamilyIndex(p)] = name;
  if (auto del = set.DeleteIPs(refused, from); !del) return del;
  logger::S()->Warnf(
      "Removed {} networks from {} before it blocks: each is wider than /{} (IPv4) or /{} (IPv6), or holds a "
      "loopback, IPv4 link-local or own address of this host",
      refused.size(), name, db::kShortestBlockedPrefix4, db::kShortestBlockedPrefix6);
  return {};
}

// Adds the list's rows of the family to its set, which the first batch
// makes when it is missing; nothing is taken out. Stops once `ctx` ends.
base::Status AddRows(db::DB& ro, const model::SyncIPListRecordIPSet& set, Protocol p, const base::Context& ctx) {
  model::SyncIPListRecordIPSet::Targets into;
  into[FamilyIndex(p)] = set.GetName(p);
  FullSets full;
  std::vector<std::string> chunk;
  std::optional<base::Error> failed;
  auto add = [&]() -> bool {
    if (auto e = ctx.Err()) failed = *e;
    else if (auto st = full.Add(set, chunk, into); !st) failed = st.error();
    chunk.clear();
    return !failed;
  };
  db::SyncListIPsForIPListID(ro, set.ID(), p.Int(), model::kSyncRecordMaxElem)([&](base::Result<std::string> row) {
    if (!row) {
      failed = row.error();
      return false;
    }
    chunk.push_back(std::move(*row));
    return chunk.size() < kIPsPerCall || add();
  });
  if (!failed && !chunk.empty()) add();
  if (failed) return base::Fail(*failed);
  return {};
}

}  // namespace

std::shared_ptr<PurposeAPI> NewModelPurposeAPI(std::shared_ptr<db::DB> rw) {
  return std::make_shared<ModelPurposes>(model::NewIPSetSyncIPListPurpose(std::move(rw)));
}

std::shared_ptr<IpsetExclusive> NewIpsetExclusive() { return std::make_shared<ApiExclusive>(); }

const std::set<std::string>* PurposeMembers::Of(const std::string& purpose_set) {
  auto it = sets_.find(purpose_set);
  if (it == sets_.end()) {
    std::set<std::string> members;
    auto st = model::IpsetApi().ForEachMember(purpose_set,
                                              [&](std::string_view entry, int64_t) { members.emplace(entry); });
    it = sets_.emplace(purpose_set, st ? std::optional(std::move(members)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

bool PurposeMembers::MayHold(const std::string& purpose_set, const std::string& member) {
  const auto* m = Of(purpose_set);
  return !m || m->contains(member);
}

bool PurposeMembers::Holds(const std::string& purpose_set, const std::string& member) {
  const auto* m = Of(purpose_set);
  return m && m->contains(member);
}

void PurposeMembers::Note(const std::string& purpose_set, const std::string& member) {
  if (auto it = sets_.find(purpose_set); it != sets_.end() && it->second) it->second->insert(member);
}

void PurposeMembers::Forget(const std::string& purpose_set, const std::string& member) {
  if (auto it = sets_.find(purpose_set); it != sets_.end() && it->second) it->second->erase(member);
}

RemoteIPList::RemoteIPList(Options o) : o_(std::move(o)), stop_(base::WithCancel(base::Context::Background())) {
  // Built before any plugin starts, so before the rules manager's first
  // check of the sets.
  if (o_.unappliedPath.empty()) return;
  auto loaded = util::LoadUnappliedLists(o_.unappliedPath);
  // A file that names a list the tables do not hold was not written by a
  // run over these tables: it may as well have left out any list.
  if (loaded && o_.ro) {
    for (int64_t id : *loaded) {
      auto held = db::SyncIPListHeld(*o_.ro, id);
      if (held && *held) continue;
      loaded = base::Fail(held ? base::Errorf("{} names list {}, which has neither rows nor purposes",
                                              base::Quote(o_.unappliedPath), id)
                               : held.error());
      break;
    }
  }
  if (loaded) {
    unapplied_ = std::move(*loaded);
    if (unapplied_.empty()) return;
    logger::S()->Warnf(
        "The last sync was cut short before it brought the sets of remote lists {} in line with their rows: they keep "
        "what they hold and get what their rows hold until the sync applies these lists again",
        fmt::join(unapplied_, ", "));
  } else {
    // It may have named any list; it is written anew with the next change.
    unapplied_saved_ = false;
    auto ids = o_.ro ? db::SyncListDistinctIPListIDs(*o_.ro)
                     : base::Result<std::vector<int64_t>>(base::Fail("database is not open"));
    if (!ids) {
      logger::S()->Errorf(
          "The file of remote lists left unapplied cannot be read ({}), nor the remote lists ({}): their sets are "
          "left to the checks",
          loaded.error(), ids.error());
      return;
    }
    unapplied_.insert(ids->begin(), ids->end());
    logger::S()->Warnf(
        "The file of remote lists left unapplied cannot be read ({}): every remote list ({}) counts as left "
        "unapplied, so their sets keep what they hold and get what their rows hold until the sync applies them again",
        loaded.error(), unapplied_.size());
  }
  for (int64_t id : unapplied_) carried_.Add(id);
  to_fill_.assign(unapplied_.begin(), unapplied_.end());
}

void RemoteIPList::MarkUnapplied(const std::vector<int64_t>& ids) {
  if (o_.unappliedPath.empty()) return;
  for (int64_t id : ids)
    if (unapplied_.insert(id).second) unapplied_saved_ = false;
  SaveUnapplied();
}

void RemoteIPList::MarkApplied(const std::vector<int64_t>& ids, bool all) {
  if (o_.unappliedPath.empty()) return;
  const size_t had = unapplied_.size();
  if (all) {
    unapplied_.clear();
    carried_.Clear();
  }
  for (int64_t id : ids) {
    unapplied_.erase(id);
    carried_.Remove(id);
  }
  if (unapplied_.size() != had) unapplied_saved_ = false;
}

void RemoteIPList::SaveUnapplied() {
  if (o_.unappliedPath.empty() || unapplied_saved_) return;
  unapplied_saved_ = static_cast<bool>(util::SaveUnappliedLists(unapplied_, o_.unappliedPath));
}

void RemoteIPList::FillSetsLeftUnapplied(const base::Context& ctx) {
  size_t filled = 0;
  for (int64_t id : std::exchange(to_fill_, {})) {
    if (!unapplied_.contains(id)) continue;
    if (auto st = o_.ipsetExclusiveMu->AcquireExclusive(ctx); !st) return;
    common::ipset::libipset::ExclusiveHold hold(*o_.ipsetExclusiveMu);
    // What the purpose sets hold changes between two holds.
    PurposeMembers members;
    if (auto st = FillFromRows(id, ctx, members); st) ++filled;
    else if (ctx.Done()) return;  // stopped: the next start takes them again
    else logger::S()->Errorf("Failed to add the rows of remote list {} to its sets: {}", id, st.error());
  }
  if (filled > 0) logger::S()->Infof("The sets of {} remote lists left unapplied got what their rows hold", filled);
}

base::Status RemoteIPList::FillFromRows(int64_t id, const base::Context& ctx, PurposeMembers& members) {
  if (!o_.ro) return base::Fail("database is not open");
  auto rows = db::SyncFetchIPListIDsById(*o_.ro, id);
  if (!rows) return base::Fail(rows.error());
  const auto held = util::BuildVersionMaps(*rows);
  const model::SyncIPListRecordIPSet set(id);
  for (const auto& v : held.All.Iterate())
    if (auto st = AddRows(*o_.ro, set, ProtocolOf(v), ctx); !st) return st;
  for (const auto& [purpose, versions] : held.ByPurpose) {
    if (!model::IsSyncPurpose(purpose)) continue;
    for (const auto& v : versions.Iterate()) {
      const Protocol p = ProtocolOf(v);
      const std::string purpose_set = model::SyncPurposeSetName(p, purpose);
      const std::string member = model::SyncRecordSetName(p, id);
      // A purpose set made later takes its members from the rows.
      if (members.Holds(purpose_set, member) || !SetExists(purpose_set)) continue;
      if (auto st = JoinPurpose(set, purpose, p, purpose == db::kBlockingPurpose, members); !st) return st;
    }
  }
  return {};
}

base::Status RemoteIPList::JoinPurpose(const model::SyncIPListRecordIPSet& set, const std::string& purpose,
                                       Protocol p, bool walk, PurposeMembers& members) {
  // A set that joins the blocking purpose may hold what it was filled with
  // for another one: whatever would cut the host off leaves it first.
  if (purpose == db::kBlockingPurpose && walk)
    if (auto st = RemoveWhatCutsTheHostOff(set, p); !st) return st;
  if (auto st = o_.purpose->AddIDIPListToSync(purpose, set.ID(), p); !st) return st;
  members.Note(model::SyncPurposeSetName(p, purpose), model::SyncRecordSetName(p, set.ID()));
  return {};
}

RemoteIPList::~RemoteIPList() {
  Stop();
  Wait();
}

std::shared_ptr<RemoteIPList> New(std::string api_url, int64_t error_timeout, IdentityProvider identity) {
  Options o;
  const auto& rw = db::Instance().RW();
  o.purpose = NewModelPurposeAPI(rw);
  o.ipsetExclusiveMu = NewIpsetExclusive();
  o.server = std::make_shared<serverapi::RemoteIPListAPI>(std::move(api_url));
  o.identity = std::move(identity);
  o.rw = rw;
  o.ro = db::Instance().RO();
  o.errorTimeout = error_timeout;
  return std::make_shared<RemoteIPList>(std::move(o));
}

base::Status RemoteIPList::Start(std::shared_ptr<Writer>) {
  auto t = base::StartThread([this] { DoContinuousUpdate(); });
  if (!t) return base::Fail(base::Errorf("failed to start the sync task: {}", t.error()));
  task_ = std::move(*t);
  return {};
}

void RemoteIPList::Stop() { stop_.cancel(); }

void RemoteIPList::Wait() {
  if (task_.joinable()) task_.join();
}

void RemoteIPList::DoContinuousUpdate() {
  FillSetsLeftUnapplied(stop_.ctx);
  base::Duration pause = o_.firstDelay;
  for (;;) {
    if (stop_.ctx.WaitFor(pause)) {
      logger::S()->Info("Shutdown started, stop iplist sync");
      return;
    }
    const auto start = base::Clock::now();
    auto r = DoSingleUpdate();
    const auto elapsed = base::Clock::now() - start;
    const int64_t delay = std::clamp<int64_t>(r.Delay, kMinDelaySeconds, kMaxDelaySeconds);
    auto left = o_.second * delay - elapsed;
    // Whole seconds (of the configured length) only.
    int64_t whole = left <= base::Duration::zero() ? 0 : left / o_.second;
    pause = o_.second * whole;
    logger::S()->Infof(
        "Sync IPList response processed:  unblocked={}, blocked={}, sync point={}. Sync IPList response time "
        "characteristics: Elapsed time: {:.5g}ms. Sleep for {} of {}",
        r.Unblocked, r.Blocked, r.Point.Formatted(),
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        base::FormatDuration(std::chrono::seconds(whole)), delay);
  }
}

CycleResult RemoteIPList::DoSingleUpdate() {
  // Stopping the plugin cancels the cycle's request and its wait for the
  // exclusive slot.
  auto cycle = base::WithCancel(stop_.ctx);
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cycle.cancel};

  CycleResult res;
  res.Point = util::SyncPoint::Load(o_.syncPointPath);
  res.Delay = o_.errorTimeout;

  if (!o_.rw || !o_.ro) {
    logger::S()->Error("Got error on sync request: database is not open");
    return res;
  }
  // Records are taken in steps of recordsPerSlot as they are decoded, and
  // the last step with what is left: the database step of each, then their
  // kernel work, holding the exclusive slot, so a cycle never holds a whole
  // large reply. A stop ends the cycle at the next record or command: the
  // database keeps the records done, and the kernel sets are left alone
  // from then on.
  //
  // The server's new sync point is saved only once every record of the
  // reply is in the database and the kernel: a cycle that stops, fails in
  // part or dies on the way asks from the old point again, and so applies
  // the records again, instead of never seeing them.
  std::vector<util::IPSetDataToUpdate> work;
  model::SyncListsInFlight in_flight;
  bool stopped = false;
  bool failed = false;
  std::optional<util::SyncPoint> next_point;
  size_t records = 0;
  // The records decoded since the last step, and the lists they are for.
  std::vector<serverapi::AnyResponse> pending;
  std::vector<int64_t> walked;
  // Whatever way the cycle ends, the file of lists left unapplied is left
  // as this run knows them.
  struct SaveAtEnd {
    RemoteIPList* self;
    ~SaveAtEnd() { self->SaveUnapplied(); }
  } save_at_end{this};
  auto apply = [&]() -> bool {
    if (!work.empty()) {
      if (auto st = o_.ipsetExclusiveMu->AcquireExclusive(cycle.ctx); !st) return false;
      {
        common::ipset::libipset::ExclusiveHold hold(*o_.ipsetExclusiveMu);
        if (!UpdateIPSets(work, cycle.ctx)) failed = true;
        in_flight.Clear();
      }
      work.clear();
    }
    // A stop may have cut the kernel step short: those lists stay unapplied.
    if (cycle.ctx.Done()) return false;
    MarkApplied(walked);
    walked.clear();
    return true;
  };
  // One step: the database step of each pending record, then their kernel
  // work. The file names the step's lists, in one write, before their
  // rows change.
  auto step = [&]() -> bool {
    if (!pending.empty()) {
      for (const auto& rec : pending) {
        in_flight.Add(rec.ID());
        walked.push_back(rec.ID());
      }
      MarkUnapplied(walked);
      for (const auto& rec : pending) {
        if (cycle.ctx.Done()) return false;
        auto r = UpdateDB(rec, cycle.ctx);
        failed = failed || !r.Complete;
        res.Unblocked += r.Unblocked;
        res.Blocked += r.Blocked;
        if (!NothingToDo(r.Work)) work.push_back(std::move(r.Work));
      }
      pending.clear();
    }
    return apply();
  };
  auto walk = [&](serverapi::AnyResponse rec) {
    if (stopped || (stopped = cycle.ctx.Done())) return;
    if (rec.IsSyncResponse()) {
      util::SyncPoint point{rec.GetSyncPoint()};
      res.Delay = rec.GetDelay();
      logger::S()->Infof("Processing sync response sync point: {}", point.Formatted());
      next_point = std::move(point);
      return;
    }
    // A reply of many small records would write a line for each.
    if (++records <= kRecordLinesPerReply) rec.LogProcessing();
    pending.push_back(std::move(rec));
    if (pending.size() >= std::max<size_t>(o_.recordsPerSlot, 1)) stopped = !step();
  };

  auto id = o_.identity ? o_.identity() : base::Result<Identity>(base::Fail("no identity provider"));
  if (!id) {
    logger::S()->Warnf("no identity credential, skipping iplist sync: {}", id.error());
  } else {
    serverapi::SyncRequest req;
    req.SyncPoint = res.Point.Value;
    req.ServerID = id->ID;
    req.Purposes = RequestPurposes();
    req.License = id->Credential;
    if (o_.ro) {
      if (auto sums = db::SyncGetChecksum(*o_.ro, RequestPurposes()); sums) req.Checksum = std::move(*sums);
    }
    auto reply = o_.server->Sync(cycle.ctx, req, walk);
    if (reply.Err) {
      failed = true;
      if (serverapi::RequestErrorStatus(*reply.Err) == 401)
        logger::S()->Errorf("sync request unauthorized: {}", *reply.Err);
      else if (serverapi::IsTransientNetworkError(*reply.Err))
        logger::S()->Warnf("sync request transient failure: {}", *reply.Err);
      else
        logger::S()->Errorf("Got error on sync request: {}", *reply.Err);
    }
  }
  if (records > kRecordLinesPerReply)
    logger::S()->Infof("Processed {} more list records of the reply without a line each ({} in all)",
                       records - kRecordLinesPerReply, records);
  if (stopped || !step()) return CycleResult{};
  if (next_point) {
    if (failed) {
      logger::S()->Errorf("Not all of the reply was applied: sync point{} kept, the next request asks from it",
                          res.Point.Formatted());
    } else {
      res.Point = std::move(*next_point);
      res.Point.Save(o_.syncPointPath);
      // The whole reply is in the rows and the sets; a list left unapplied
      // that it did not bring is left to the rules manager's checks.
      MarkApplied({}, true);
    }
  }
  return res;
}

RecordOutcome RemoteIPList::UpdateDB(const serverapi::AnyResponse& r, const base::Context& ctx) {
  RecordOutcome out;
  auto& w = out.Work;
  w.IPListID = r.ID();
  auto before_rows = db::SyncFetchIPListIDsById(*o_.ro, w.IPListID);
  if (!before_rows) {
    logger::S()->Errorf("Failed to fetch IP list IDs: {}", before_rows.error());
    return RecordOutcome{.Work = {}, .Complete = false};
  }
  auto before = util::BuildVersionMaps(*before_rows);

  if (auto u = r.DoUnblock(*o_.rw, ctx); !u) {
    logger::S()->Errorf("Failed to unblock: {}", u.error());
    out.Complete = false;
  } else {
    if (r.IsAll()) {
      // Only a record that removed the list's networks from the database
      // empties its sets; otherwise they would lack what the database holds.
      if (std::get<serverapi::SyncResponseItemsAll>(r.Get()).Unblock.size() > 0) {
        w.IPListIDToFlush = before.All;
        w.ReplacesAll = true;
      }
    } else if (!u->Nets.Empty()) {
      w.IPListIDIPsToDelete.push_back(u->Nets);
    }
    out.Unblocked = u->Count;
  }

  if (auto b = r.DoBlock(*o_.rw, ctx); !b) {
    logger::S()->Errorf("Failed to block: {}", b.error());
    out.Complete = false;
  } else {
    if (!b->Nets.Empty()) {
      w.IPListIDIPsToAdd.push_back(b->Nets);
      w.IPListIDToCreate.Apply(IPVersions{b->Nets.v4, b->Nets.v6});
    }
    out.Blocked = b->Count;
  }

  auto after_rows = db::SyncFetchIPListIDsById(*o_.ro, w.IPListID);
  if (!after_rows) {
    logger::S()->Errorf("Failed to fetch IP list IDs after update: {}", after_rows.error());
    out.Complete = false;
    // Not knowing what the rows hold, no set is replaced beyond what the
    // rows before showed.
    w.ReplacesAll = false;
    return out;
  }
  auto after = util::BuildVersionMaps(*after_rows);
  auto known = [](const std::string& purpose) {
    if (model::IsSyncPurpose(purpose)) return true;
    logger::S()->Warnf("Ignoring purpose {} of a remote list: not one of the requested purposes", base::Quote(purpose));
    return false;
  };
  // The list leaves every purpose set its rows do not name for a family,
  // whatever the rows held before: a record applied again, after a cycle
  // that wrote its rows but never finished its kernel step, finds the new
  // purposes there already, while its sets may still be in the old ones.
  // The kernel step removes only the memberships that exist.
  for (auto purpose : model::kSyncPurposes) {
    auto it = after.ByPurpose.find(std::string(purpose));
    const IPVersions leave = Minus(IPVersions{true, true}, it == after.ByPurpose.end() ? IPVersions{} : it->second);
    if (leave.Any()) w.IPSetSyncIPListIDsToDelete.push_back({std::string(purpose), leave});
  }
  // Every membership the list has now, not only the new ones: a record
  // applied again, after a cycle that wrote its rows but never finished
  // its kernel step, finds the rows there already and its sets still
  // outside their purpose sets. Adding a member that is there changes
  // nothing.
  for (const auto& [purpose, versions] : after.ByPurpose)
    if (known(purpose)) w.IPSetSyncIPListIDsToAdd.push_back({purpose, versions});
  w.IPListVersionsToDelete = Minus(before.All, after.All);
  w.Holds = after.All;
  w.Sort();
  return out;
}

bool RemoteIPList::UpdateIPSets(const std::vector<util::IPSetDataToUpdate>& work, const base::Context& ctx) {
  bool all = true;
  PurposeMembers members;
  for (const auto& w : work) {
    bool applied = false;
    for (int attempt = 0; attempt < kUpdateAttempts && !applied; ++attempt) {
      if (ctx.Done()) return false;
      // A failed attempt may have changed members: look again.
      if (attempt > 0) members = PurposeMembers();
      auto st = UpdateIPSet(w, ctx, &members);
      applied = static_cast<bool>(st);
      if (!applied) logger::S()->Errorf("Got error on update ipest, {}", st.error());
    }
    all = all && applied;
  }
  return all;
}

base::Status RemoteIPList::UpdateIPSet(const util::IPSetDataToUpdate& w, const base::Context& ctx,
                                       PurposeMembers* members) {
  PurposeMembers own;
  if (!members) members = &own;
  model::SyncIPListRecordIPSet set(w.IPListID);
  // A full replace fills a fresh set of the family and swaps it in:
  // emptying the live set and adding the new networks chunk by chunk would
  // leave an address that the old and the new list both hold unenforced
  // meanwhile. The additions of that family go to the fresh set only.
  auto live = set.OwnSets();
  IPVersions flush = w.IPListIDToFlush;
  IPVersions destroy = w.IPListVersionsToDelete;
  if (w.ReplacesAll) {
    // Rows that an earlier, cut-off cycle already deleted no longer show
    // that the list had a set of the family: the kernel does.
    auto names = model::IpsetApi().ListSets();
    if (!names) return base::Fail(names.error());
    for (auto p : {common::firewall::IPv4, common::firewall::IPv6}) {
      const int version = p == common::firewall::IPv4 ? 4 : 6;
      const bool flushed = p == common::firewall::IPv4 ? flush.IPv4 : flush.IPv6;
      if (flushed || std::find(names->begin(), names->end(), set.GetName(p)) == names->end()) continue;
      if (p == common::firewall::IPv4 ? w.Holds.IPv4 : w.Holds.IPv6) flush.Enable(version);
      else destroy.Enable(version);
    }
  }
  // A set that joins the blocking purpose now loses what would cut the host
  // off first (below), unless all it holds is what this update puts there:
  // a set a full replace fills afresh, or one that was empty before. A
  // blocking list's networks were cleared of such networks as the reply was
  // read (the list's purposes are those of the record that brought them),
  // and the walk over a set of millions would hold the ipset lock, and
  // every block behind it, for seconds.
  std::array<bool, 2> walk{false, false};
  for (const auto& pair : w.IPSetSyncIPListIDsToAdd) {
    if (pair.Purpose != db::kBlockingPurpose) continue;
    for (const auto& v : pair.Version.Iterate()) {
      const Protocol p = ProtocolOf(v);
      if (members->Holds(model::SyncPurposeSetName(p, pair.Purpose), model::SyncRecordSetName(p, w.IPListID)) ||
          (p == common::firewall::IPv4 ? flush.IPv4 : flush.IPv6))
        continue;
      auto held = model::IpsetApi().GetIpsetCount(set.GetName(p));
      walk[FamilyIndex(p)] = !held || *held > 0;
    }
  }
  for (const auto& v : flush.Iterate()) {
    const Protocol p = ProtocolOf(v);
    Replacement replacement(w.IPListID, w.IPListIDIPsToAdd, ctx);
    if (auto st = model::Reset(replacement, p); !st) return st;
    live[FamilyIndex(p)].clear();
  }
  if (auto st = EachChunk(w.IPListIDIPsToDelete, ctx, live, [&](const auto& c) { return set.DeleteIPs(c, live); });
      !st)
    return st;
  for (const auto& v : w.IPListIDToCreate.Iterate()) {
    const Protocol p = ProtocolOf(v);
    if (live[FamilyIndex(p)].empty()) continue;
    if (auto st = set.Create(p); !st) return st;
  }
  FullSets full;
  if (auto st = EachChunk(w.IPListIDIPsToAdd, ctx, live, [&](const auto& c) { return full.Add(set, c, live); }); !st)
    return st;
  for (const auto& pair : w.IPSetSyncIPListIDsToDelete) {
    for (const auto& v : pair.Version.Iterate()) {
      const Protocol p = ProtocolOf(v);
      const std::string purpose_set = model::SyncPurposeSetName(p, pair.Purpose);
      const std::string member = model::SyncRecordSetName(p, w.IPListID);
      if (!members->MayHold(purpose_set, member)) continue;
      auto st = o_.purpose->DeleteIDIPListFromSync(pair.Purpose, w.IPListID, p);
      // A purpose set that does not exist (its purpose is disabled) holds
      // no member to remove: nothing is left to do there.
      if (!st && SetExists(purpose_set)) return st;
      members->Forget(purpose_set, member);
    }
  }
  for (const auto& pair : w.IPSetSyncIPListIDsToAdd) {
    for (const auto& v : pair.Version.Iterate()) {
      const Protocol p = ProtocolOf(v);
      if (auto st = JoinPurpose(set, pair.Purpose, p, walk[FamilyIndex(p)], *members); !st) return st;
    }
  }
  for (const auto& v : destroy.Iterate())
    if (auto st = set.Destroy(ProtocolOf(v)); !st) return st;
  return {};
}

}  // namespace tarrowind::plugins::remoteiplists

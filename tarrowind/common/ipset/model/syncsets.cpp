/*
 * Keeps two layers of kernel ipsets in step with the database: record sets hold the addresses of
 * one list for one IP family, and purpose sets have those record sets as members. The two are
 * joined by name alone, so both sides build names through the same two helpers. Bulk fills go
 * through libipset batches run by RunFill, while single membership changes call IpsetApi directly.
 * Restorable classes rebuild a set's content from database rows, and other methods apply changes
 * to live sets. A mutex-guarded, process-wide tally of lists being worked on lets
 * IsSyncSetInFlight tell whether a set name is currently in use.
 */
#include "tarrowind/common/ipset/model/syncsets.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::ipset::model {
namespace {

base::Error NoDatabase() { return base::Error("database is not open"); }

// One definition serves plain creation, restore and the create lines inside batches. Those must
// agree on type, family and size, because ipset's "-exist" accepts an existing set only when its
// parameters match. Timeout 0 makes entries permanent by default.
libipset::HashSet RecordSetDef(const std::string& name, Protocol p) {
  return libipset::HashSet(name).WithDataType("net").WithFamily(p.AsVersionString()).WithMaxElem(kSyncRecordMaxElem).WithTimeout(0);
}

// The size a purpose set of the family is created with now.
int64_t SyncListSetSize(db::DB* db, Protocol p) {
  // Counts the lists known for the family, not those of one purpose, so a purpose set has room for
  // every one of them twice over: 40 lists give max(80, kSyncPurposeMinSize). A missing or failing
  // database yields the minimum instead of an error, so creation can still go ahead.
  auto ids = db ? db::SyncListDistinctIPListIDsForVersion(*db, p.Int())
                : base::Result<std::vector<int64_t>>(base::Fail(NoDatabase()));
  if (!ids) {
    logger::S()->Warnf("syncListSetSize: {}, falling back to {}", ids.error(), kSyncPurposeMinSize);
    return kSyncPurposeMinSize;
  }
  return std::max<int64_t>(2 * static_cast<int64_t>(ids->size()), kSyncPurposeMinSize);
}

}  // namespace

bool IsSyncPurpose(std::string_view purpose) {
  return std::find(kSyncPurposes.begin(), kSyncPurposes.end(), purpose) != kSyncPurposes.end();
}

// For purpose "captcha" the name ends in ".captcha.sync". The suffix keeps purpose sets apart from
// record sets, which end in ".id".
std::string SyncPurposeSetName(Protocol p, std::string_view purpose) {
  return fmt::format("{}.{}.{}.sync", "qtel", p.AsIPSetNamePart(), purpose);
}

std::string SyncRecordSetName(Protocol p, IPListID id) { return fmt::format("qtel.{}.{}.id", p.AsIPSetNamePart(), id); }

// --- purpose sets ------------------------------------------------------------------

std::string SingleIPSetSyncPurpose::GetName(Protocol p) const { return SyncPurposeSetName(p, purpose_); }

// Two purposes follow their feature's own switch, whose error is passed on; the remaining ones
// count as enabled.
base::Result<bool> SingleIPSetSyncPurpose::IsEnabled() const {
  if (purpose_ == "captcha") return IsCalvernetIPSetEnabled();
  if (purpose_ == "splashscreen") return IsSplashscreenEnabled();
  return true;
}

// The expected number of members according to the database; the kernel set is not read.
base::Result<int64_t> SingleIPSetSyncPurpose::Count(Protocol p) const {
  auto ids = db_ ? db::SyncListIPListIDsByPurposeAndVersion(*db_, purpose_, p.Int())
                 : base::Result<std::vector<int64_t>>(base::Fail(NoDatabase()));
  if (!ids) return base::Fail(base::Errorf("Count sync purpose {}: {}", purpose_, ids.error()));
  return static_cast<int64_t>(ids->size());
}

// The empty list set has to exist before RestoreWithName runs, since members are added by separate
// calls and not in this batch.
base::Status SingleIPSetSyncPurpose::CreateWithName(const std::string& name, Protocol p) {
  const int64_t size = SyncListSetSize(db_.get(), p);
  auto batch = libipset::NewBatch();
  batch.CreateListSet(name, size);
  if (auto st = RunFill(batch); !st) return st;
  return RestoreWithName(name, p);
}

// Adds members without removing any, so stale ones stay unless the set was emptied first. ipset
// refuses a member set that does not exist, so record sets have to be created before this. A
// refused member is logged and skipped, and the result is still success; a failed database query
// is returned as an error.
base::Status SingleIPSetSyncPurpose::RestoreWithName(const std::string& name, Protocol p) {
  auto ids = db_ ? db::SyncListIPListIDsByPurposeAndVersion(*db_, purpose_, p.Int())
                 : base::Result<std::vector<int64_t>>(base::Fail(NoDatabase()));
  if (!ids) return base::Fail(base::Errorf("restore sync purpose {}: {}", purpose_, ids.error()));
  for (int64_t id : *ids) {
    const std::string member = SyncRecordSetName(p, id);
    if (auto st = IpsetApi().AddItem(name, member, 0); !st)
      logger::S()->Warnf("AddItem {} to {}: {}", member, name, st.error());
  }
  return {};
}

base::Status IPSetSyncIPListPurpose::AddIDIPListToSync(std::string_view purpose, IPListID id, Protocol p) const {
  return IpsetApi().AddItem(SyncPurposeSetName(p, purpose), SyncRecordSetName(p, id), 0);
}

base::Status IPSetSyncIPListPurpose::DeleteIDIPListFromSync(std::string_view purpose, IPListID id, Protocol p) const {
  return IpsetApi().DeleteItem(SyncPurposeSetName(p, purpose), SyncRecordSetName(p, id));
}

std::vector<IPSetRestorablePtr> IPSetSyncIPListPurpose::GetAllIpsets() const {
  std::vector<IPSetRestorablePtr> out;
  if (!db_) return out;
  for (auto purpose : kSyncPurposes) out.push_back(std::make_shared<SingleIPSetSyncPurpose>(std::string(purpose), db_));
  return out;
}

// A purpose that is switched off, or whose switch cannot be read, is left out of the counts.
IPSetCountList IPSetSyncIPListPurpose::GetIpsetsCount(Protocol p) const {
  IPSetCountList out;
  for (auto& s : GetAllIpsets()) {
    auto enabled = s->IsEnabled();
    if (!enabled || !*enabled) continue;
    out.push_back(CountIPSet(s, p));
  }
  return out;
}

std::shared_ptr<IPSetSyncIPListPurpose> NewIPSetSyncIPListPurpose(std::shared_ptr<db::DB> db) {
  return std::make_shared<IPSetSyncIPListPurpose>(std::move(db));
}

// --- record sets ----------------------------------------------------------------

std::string SyncIPListRecordIPSet::GetName(Protocol p) const { return SyncRecordSetName(p, id_); }

base::Status SyncIPListRecordIPSet::Create(Protocol p) { return CreateWithName(GetName(p), p); }

base::Status SyncIPListRecordIPSet::CreateWithName(const std::string& name, Protocol p) {
  return IpsetApi().CreateHashSet(RecordSetDef(name, p));
}

base::Status SyncIPListRecordIPSet::Flush(Protocol p) { return FlushSetByName(GetName(p)); }

base::Status SyncIPListRecordIPSet::Destroy(Protocol p) { return IpsetApi().DestroySet(GetName(p)); }

// IPv4 comes first and IPv6 second; Change indexes Targets by this order.
SyncIPListRecordIPSet::Targets SyncIPListRecordIPSet::OwnSets() const {
  return {GetName(firewall::IPv4), GetName(firewall::IPv6)};
}

base::Status SyncIPListRecordIPSet::AddIPs(const std::vector<std::string>& addresses, const Targets& into) const {
  return Change(addresses, true, into);
}

base::Status SyncIPListRecordIPSet::DeleteIPs(const std::vector<std::string>& addresses, const Targets& from) const {
  return Change(addresses, false, from);
}

// Sorts the addresses into one batch per family, then runs the batches, IPv4 first. Unparsable
// addresses are logged and skipped without failing the call. An error other than a full set
// returns at once, so an IPv4 failure leaves the IPv6 batch unrun.
base::Status SyncIPListRecordIPSet::Change(const std::vector<std::string>& addresses, bool add,
                                           const Targets& sets) const {
  struct Family {
    Protocol p;
    libipset::BatchBuilder batch;
    bool any = false;
  };
  std::array<Family, 2> fams{Family{firewall::IPv4, libipset::NewBatch()}, Family{firewall::IPv6, libipset::NewBatch()}};
  for (const auto& text : addresses) {
    auto version = ip::DetermineIPVersion(text);
    if (!version) {
      logger::S()->Warnf("Invalid IP address: {}, err: {}", text, version.error());
      continue;
    }
    const size_t fam = *version == "ipv6" ? 1 : 0;
    // A family without a set is left to the change that has one.
    const std::string& set = sets[fam];
    if (set.empty()) continue;
    auto& f = fams[fam];
    auto entry = CheckEntry(text, f.p);
    if (!entry) {
      logger::S()->Warnf("Invalid IP address: {}, err: {}", text, entry.error());
      continue;
    }
    if (!f.any) {
      // The create line tells ipset the set's type once for the batch
      // instead of a kernel query per line; with "-exist" it leaves an
      // existing set as it is.
      f.batch.CreateHashSet(RecordSetDef(set, f.p));
      f.any = true;
    }
    if (add) f.batch.AddItem(set, *entry, 0);
    else f.batch.DeleteItem(set, *entry);
  }
  std::optional<base::Error> full;
  for (auto& f : fams) {
    if (!f.any) continue;
    // A full set keeps what it took; the other family is still changed.
    bool was_full = false;
    // Fullness is asked about for additions only, as a delete cannot overfill a set. With the
    // pointer given, a full set is reported through was_full and not as a failed status.
    if (auto st = RunFill(f.batch, add ? &was_full : nullptr); !st) return st;
    if (!was_full) continue;
    const std::string& set = sets[f.p == firewall::IPv6 ? 1 : 0];
    // The typed payload lets a caller tell a full set from other failures and learn its name. If
    // both families are full, the later assignment wins and the IPv6 set is the one named.
    full = base::Error::Typed(
        fmt::format("ipset {} is full: it holds {} entries, the most a list's set takes", set, kSyncRecordMaxElem),
        SyncSetFull{set});
  }
  if (full) return base::Fail(*full);
  return {};
}

// --- record sets filled from the database --------------------------------------------

base::Status SyncIPListRecordIPSetRestorable::CreateWithName(const std::string& name, Protocol p) {
  // Created here on its own because the restore writes a create line only along with an entry; a
  // list without usable rows would otherwise get no set.
  if (auto st = IpsetApi().CreateHashSet(RecordSetDef(name, p)); !st)
    return base::Fail(base::Errorf("failed to create ipset: {}", st.error()));
  return RestoreWithName(name, p);
}

// Streams the rows in chunks so that no batch grows beyond kSyncRestoreChunk entries. With a chunk
// of N and 2N+1 valid rows, two batches run inside the callback and the last entry goes out after
// the loop; with exactly 2N nothing is left over. Chunks already run stay in the set when a later
// step fails.
base::Status SyncIPListRecordIPSetRestorable::RestoreWithName(const std::string& name, Protocol p) {
  if (!db_) return base::Fail(base::Errorf("restore sync iplist record: {}", NoDatabase()));
  const auto def = RecordSetDef(name, p);
  auto batch = libipset::NewBatch();
  size_t lines = 0;
  std::optional<base::Error> failed;  // of the database
  std::optional<base::Error> chunk_failed;
  // Starts a fresh batch whether or not the run succeeded. Resetting lines to zero also makes the
  // next row write a new create line, which each batch needs.
  auto run = [&]() -> bool {
    auto st = RunFill(batch);
    batch = libipset::NewBatch();
    lines = 0;
    if (!st) chunk_failed = st.error();
    return static_cast<bool>(st);
  };
  // Returning false ends the iteration. The limit keeps the query from delivering more rows than
  // the set can hold.
  db::SyncListIPsForIPListID(*db_, ID(), p.Int(), kSyncRecordMaxElem)([&](base::Result<std::string> row) {
    if (!row) {
      failed = row.error();
      return false;
    }
    auto entry = CheckEntry(*row, p);
    if (!entry) {
      logger::S()->Warnf("Skipping record {} of iplist {}: {}", *row, ID(), entry.error());
      // A bad row is passed over and does not count towards the chunk.
      return true;
    }
    if (lines == 0) batch.CreateHashSet(def);
    batch.AddItem(name, *entry, 0);
    if (++lines == kSyncRestoreChunk) return run();
    return true;
  });
  if (chunk_failed) return base::Fail(base::Errorf("restore sync iplist record chunk: {}", *chunk_failed));
  // After a database error the entries still waiting in the batch are dropped, not written.
  if (failed) return base::Fail(base::Errorf("restore sync iplist record: {}", *failed));
  // run() fills chunk_failed before returning false, so the dereference here is valid.
  if (lines > 0 && !run()) return base::Fail(base::Errorf("restore sync iplist record chunk: {}", *chunk_failed));
  return {};
}

// Uses the same cap as the restore, so a list longer than a set can hold is not expected to exceed
// it.
base::Result<int64_t> SyncIPListRecordIPSetRestorable::Count(Protocol p) const {
  auto n = db_ ? db::SyncCountIPsForIPListID(*db_, ID(), p.Int(), kSyncRecordMaxElem)
               : base::Result<int64_t>(base::Fail(NoDatabase()));
  if (!n) return base::Fail(base::Errorf("Count sync iplist record: {}", n.error()));
  return *n;
}

// A failed query is logged and gives an empty result, so callers cannot tell it from having no
// lists.
std::vector<IPSetRestorablePtr> IPSetSyncIPListRecords::GetAllIpsets() const {
  std::vector<IPSetRestorablePtr> out;
  auto ids = db_ ? db::SyncListDistinctIPListIDs(*db_) : base::Result<std::vector<int64_t>>(base::Fail(NoDatabase()));
  if (!ids) {
    logger::S()->Errorf("GetAllIpsets sync iplist records: {}", ids.error());
    return out;
  }
  for (int64_t id : *ids) out.push_back(std::make_shared<SyncIPListRecordIPSetRestorable>(id, db_));
  return out;
}

std::vector<IPSetRestorablePtr> IPSetSyncIPListRecords::GetRequiredIpsetsForVersion(Protocol p) const {
  std::vector<IPSetRestorablePtr> out;
  auto ids = db_ ? db::SyncListDistinctIPListIDsForVersion(*db_, p.Int())
                 : base::Result<std::vector<int64_t>>(base::Fail(NoDatabase()));
  if (!ids) {
    logger::S()->Errorf("GetRequiredIpsetsForVersion sync iplist records: {}", ids.error());
    return out;
  }
  for (int64_t id : *ids) out.push_back(std::make_shared<SyncIPListRecordIPSetRestorable>(id, db_));
  return out;
}

// Ids are queried without a version, unlike in GetRequiredIpsetsForVersion, while the counts are
// taken for p.
IPSetCountList IPSetSyncIPListRecords::GetIpsetsCount(Protocol p) const {
  IPSetCountList out;
  auto ids = db_ ? db::SyncListDistinctIPListIDs(*db_) : base::Result<std::vector<int64_t>>(base::Fail(NoDatabase()));
  if (!ids) {
    logger::S()->Errorf("GetIpsetsCount sync iplist records: {}", ids.error());
    return out;
  }
  for (int64_t id : *ids) {
    auto s = std::make_shared<SyncIPListRecordIPSetRestorable>(id, db_);
    out.push_back(CountIPSet(s, p));
  }
  return out;
}

std::shared_ptr<IPSetSyncIPListRecords> NewIPSetSyncIPListRecords(std::shared_ptr<db::DB> db) {
  return std::make_shared<IPSetSyncIPListRecords>(std::move(db));
}

// --- lists in flight ------------------------------------------------------------------

namespace {

// Shared by all SyncListsInFlight objects. Entries are erased when their count reaches zero, so an
// empty map means no list is in flight.
struct InFlight {
  std::mutex mu;
  std::map<IPListID, int> ids;  // holders per list
};

InFlight& Flight() {
  static InFlight f;
  return f;
}

}  // namespace

// Repeated adds of one id are counted separately, both in the shared tally and in this object's
// ids_.
void SyncListsInFlight::Add(IPListID id) {
  auto& f = Flight();
  std::lock_guard lk(f.mu);
  ++f.ids[id];
  ids_.push_back(id);
}

// Gives back every hold this object has on the list, leaving those of others. If this object added
// list 7 twice and another added it once, the tally drops from 3 to 1 and the list stays in
// flight.
void SyncListsInFlight::Remove(IPListID id) {
  auto& f = Flight();
  std::lock_guard lk(f.mu);
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (*it != id) {
      ++it;
      continue;
    }
    if (auto fit = f.ids.find(id); fit != f.ids.end() && --fit->second <= 0) f.ids.erase(fit);
    it = ids_.erase(it);
  }
}

// Releases one hold per remembered id, duplicates included, and empties ids_, so a second call
// changes nothing.
void SyncListsInFlight::Clear() {
  auto& f = Flight();
  std::lock_guard lk(f.mu);
  for (IPListID id : ids_)
    if (auto it = f.ids.find(id); it != f.ids.end() && --it->second <= 0) f.ids.erase(it);
  ids_.clear();
}

// While any list is held, all purpose sets count as in flight, because the tally does not record
// which purposes a list belongs to. Holding list 7 thus covers its record sets in both families
// and every purpose set, but not the record sets of list 8. The prefix test spares other names the
// lock. The answer holds for the moment of the call, as the lock is released on return.
bool IsSyncSetInFlight(std::string_view name) {
  if (!name.starts_with("qtel.")) return false;
  auto& f = Flight();
  std::lock_guard lk(f.mu);
  if (f.ids.empty()) return false;
  for (auto p : {firewall::IPv4, firewall::IPv6})
    for (auto purpose : kSyncPurposes)
      if (name == SyncPurposeSetName(p, purpose)) return true;
  for (const auto& [id, n] : f.ids)
    for (auto p : {firewall::IPv4, firewall::IPv6})
      if (name == SyncRecordSetName(p, id)) return true;
  return false;
}

}  // namespace tarrowind::common::ipset::model

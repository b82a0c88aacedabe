#pragma once
// The kernel sets of the maker's remote IP lists, in two layers per family:
// a hash:net record set per list holding its networks, and a list:set
// purpose set per purpose whose members are the record sets of the lists
// that serve it. Rules match the purpose sets only, so a list that joins or
// leaves a purpose is one member command and the rules never change.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/ipset/model/model.h"

namespace tarrowind::common::db {
class DB;
}

namespace tarrowind::common::ipset::model {

using Purpose = std::string;
using IPListID = int64_t;

// Every collection walks the purposes in this order.
inline constexpr std::array<std::string_view, 4> kSyncPurposes = {"white", "drop", "splashscreen", "captcha"};
inline constexpr int64_t kSyncRecordMaxElem = 2000000;
// A purpose set has room for twice the lists it holds, never less than this.
inline constexpr int64_t kSyncPurposeMinSize = 32;
// Lines per restore batch when a record set is filled from the database.
inline constexpr size_t kSyncRestoreChunk = 10000;

bool IsSyncPurpose(std::string_view purpose);
// "qtel.<family>.<purpose>.sync".
std::string SyncPurposeSetName(Protocol p, std::string_view purpose);
// "qtel.<family>.<id>.id".
std::string SyncRecordSetName(Protocol p, IPListID id);

// The purpose set of one purpose.
class SingleIPSetSyncPurpose : public IPSetRestorable {
 public:
  SingleIPSetSyncPurpose(Purpose purpose, std::shared_ptr<db::DB> db)
      : purpose_(std::move(purpose)), db_(std::move(db)) {}
  std::string GetName(Protocol p) const override;
  // "captcha" while the web shield is enabled, "splashscreen" while its
  // splash screen is, the others always.
  base::Result<bool> IsEnabled() const override;
  // The lists of this purpose that hold a record of the family.
  base::Result<int64_t> Count(Protocol p) const override;
  // Creates the list:set, sized for the lists the database holds now, and
  // adds its members.
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  // Adds the record sets of the purpose's lists to the set `name`; a member
  // that cannot be added is logged and skipped.
  base::Status RestoreWithName(const std::string& name, Protocol p) override;
  base::Status Restore(Protocol p) override { return FlushAndRestore(p); }
  const Purpose& GetPurpose() const { return purpose_; }

 private:
  Purpose purpose_;
  std::shared_ptr<db::DB> db_;
};

// The four purpose sets, and the membership of record sets in them.
class IPSetSyncIPListPurpose : public IPSetCollection {
 public:
  explicit IPSetSyncIPListPurpose(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  // Makes the list's record set of the family a member of the purpose set.
  // A missing purpose set (its purpose disabled) is a logged warning only.
  base::Status AddIDIPListToSync(std::string_view purpose, IPListID id, Protocol p) const;
  // Removes that member; a missing purpose set is an error.
  base::Status DeleteIDIPListFromSync(std::string_view purpose, IPListID id, Protocol p) const;
  // The four purpose sets, in purpose order.
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  // One count per enabled purpose: a disabled purpose's set is not wanted,
  // and counting it would rebuild it at every check only for the housekeeping
  // to reclaim it again.
  IPSetCountList GetIpsetsCount(Protocol p) const override;

 private:
  std::shared_ptr<db::DB> db_;
};

std::shared_ptr<IPSetSyncIPListPurpose> NewIPSetSyncIPListPurpose(std::shared_ptr<db::DB> db);

// Payload of the error of an addition that found a list's set full.
struct SyncSetFull {
  std::string set;
};

// The record sets of one list, as remote synchronisation changes them.
class SyncIPListRecordIPSet : public IPSet {
 public:
  explicit SyncIPListRecordIPSet(IPListID id) : id_(id) {}
  std::string GetName(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }
  // Creates the empty set (an existing one is no error).
  base::Status Create(Protocol p);
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  base::Status Flush(Protocol p);
  base::Status Destroy(Protocol p);
  // The set each family's addresses go to, IPv4 first; an empty name leaves
  // that family's addresses out.
  using Targets = std::array<std::string, 2>;
  // The list's own sets.
  Targets OwnSets() const;
  // Adds (removes) every address or network to (from) the given set of its
  // own family, one restore batch per family, so a failure in one family
  // never takes the other's lines with it. Texts that are no address or
  // network are logged and skipped. A batch that ipset does not apply in
  // full is a failure; one that stopped at a full set gives an error with
  // SyncSetFull once the other family's batch ran, the entries added before
  // staying in the set.
  base::Status AddIPs(const std::vector<std::string>& addresses, const Targets& into) const;
  base::Status DeleteIPs(const std::vector<std::string>& addresses, const Targets& from) const;
  IPListID ID() const { return id_; }

 private:
  base::Status Change(const std::vector<std::string>& addresses, bool add, const Targets& sets) const;
  IPListID id_;
};

// A list's record set refilled from the database.
class SyncIPListRecordIPSetRestorable : public IPSetRestorable {
 public:
  SyncIPListRecordIPSetRestorable(IPListID id, std::shared_ptr<db::DB> db) : rec_(id), db_(std::move(db)) {}
  std::string GetName(Protocol p) const override { return rec_.GetName(p); }
  base::Result<bool> IsEnabled() const override { return true; }
  // Creates the set empty; the outdated-set check fills it.
  base::Status Create(Protocol p) override { return rec_.Create(p); }
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  // Adds the list's records of the family to the set `name`, streamed from
  // the database in batches.
  base::Status RestoreWithName(const std::string& name, Protocol p) override;
  base::Status Restore(Protocol p) override { return FlushAndRestore(p); }
  // The list's records of the family, capped at the set's size.
  base::Result<int64_t> Count(Protocol p) const override;
  IPListID ID() const { return rec_.ID(); }

 private:
  SyncIPListRecordIPSet rec_;
  std::shared_ptr<db::DB> db_;
};

// Every list's record sets.
class IPSetSyncIPListRecords : public IPSetCollection, public IPSetVersionFilterable {
 public:
  explicit IPSetSyncIPListRecords(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  // One per list that has a purpose, whatever its families.
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  // One per list that has a purpose and a record of the family.
  std::vector<IPSetRestorablePtr> GetRequiredIpsetsForVersion(Protocol p) const override;
  IPSetCountList GetIpsetsCount(Protocol p) const override;

 private:
  std::shared_ptr<db::DB> db_;
};

std::shared_ptr<IPSetSyncIPListRecords> NewIPSetSyncIPListRecords(std::shared_ptr<db::DB> db);

// The lists whose rows a sync cycle has changed before bringing their sets
// in line. Meanwhile their record sets, and the purpose sets, differ from
// the rows on purpose: a consistency check that refilled them would only do
// the cycle's work twice, and race it. Held by the cycle from before its
// first row change until its kernel step is done, or until it ends.
class SyncListsInFlight {
 public:
  SyncListsInFlight() = default;
  ~SyncListsInFlight() { Clear(); }
  SyncListsInFlight(const SyncListsInFlight&) = delete;
  SyncListsInFlight& operator=(const SyncListsInFlight&) = delete;
  void Add(IPListID id);
  // Lets go of one list (all this holder's holds of it).
  void Remove(IPListID id);
  void Clear();
  bool Holds(IPListID id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

 private:
  std::vector<IPListID> ids_;
};
// Whether a cycle holds the set of that name in flight: the record set of a
// list it holds, or any purpose set while it holds one.
bool IsSyncSetInFlight(std::string_view name);

}  // namespace tarrowind::common::ipset::model

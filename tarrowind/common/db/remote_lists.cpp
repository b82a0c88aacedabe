/*
 * Keeps remote address lists in the attached ipsetlists database, with networks in iplistrecord
 * and the uses of each list in iplistpurpose. Writers pull text in chunks, parse it, send each
 * chunk as one multi-row statement and commit through Batches whenever enough rows have gathered.
 * A long write is therefore not atomic: after a failure the batches already committed stay, and
 * only the open one is rolled back. Readers turn the packed numbers back into network text or
 * return ids and counts.
 */
#include "tarrowind/common/db/remote_lists.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::db {

namespace {

// The fixed statements on the remote-list tables (those whose text depends
// on the number of rows are built where they run).
const Statement kListRowsWithIds(
    "SELECT rowid, network_address, netmask, version FROM ipsetlists.iplistrecord WHERE iplist_id = ?", "ipsetlists");
// Reads the purposes alone, so a list that has a purpose but no records is included.
const Statement kListIDs("SELECT DISTINCT iplist_id FROM ipsetlists.iplistpurpose ORDER BY iplist_id", "ipsetlists");
// The join leaves out lists without a record of the given family, and DISTINCT folds the row per
// record back into one id per list.
const Statement kListIDsOfVersion(
    "SELECT DISTINCT p.iplist_id FROM ipsetlists.iplistpurpose p "
    "JOIN ipsetlists.iplistrecord r ON r.iplist_id = p.iplist_id "
    "WHERE r.version = ? ORDER BY p.iplist_id",
    "ipsetlists");
const Statement kListIDsOfPurposeAndVersion(
    "SELECT DISTINCT p.iplist_id FROM ipsetlists.iplistpurpose p "
    "JOIN ipsetlists.iplistrecord r ON r.iplist_id = p.iplist_id "
    "WHERE p.purpose = ? AND r.version = ? ORDER BY p.iplist_id",
    "ipsetlists");
// The LIMIT sits in the inner select because COUNT(*) gives a single row, on which an outer LIMIT
// would have no effect.
const Statement kCountListRows(
    "SELECT COUNT(*) FROM (SELECT 1 FROM ipsetlists.iplistrecord WHERE iplist_id = ? AND version = ? LIMIT ?)",
    "ipsetlists");
const Statement kListRows(
    "SELECT network_address, netmask, version FROM ipsetlists.iplistrecord WHERE iplist_id = ? AND version = ? LIMIT ?",
    "ipsetlists");
// Pairs each purpose with both families and keeps the pairs for which a record exists: two
// purposes on a list with only IPv4 records give two rows, both with version 4.
const Statement kListPurposesAndVersions(
    "SELECT p.purpose, v.version FROM ipsetlists.iplistpurpose p "
    "JOIN (SELECT 4 AS version UNION ALL SELECT 6) v "
    "WHERE p.iplist_id = ? AND EXISTS (SELECT 1 FROM ipsetlists.iplistrecord r "
    "WHERE r.iplist_id = p.iplist_id AND r.version = v.version)",
    "ipsetlists");
const Statement kHasPurpose("SELECT COUNT(*) FROM ipsetlists.iplistpurpose WHERE iplist_id = ? AND purpose = ?",
                            "ipsetlists");
const Statement kDeletePurposes("DELETE FROM ipsetlists.iplistpurpose WHERE iplist_id = ?", "ipsetlists");
// A purpose named twice in the caller's list is ignored the second time and does not fail the
// write.
const Statement kInsertPurpose("INSERT OR IGNORE INTO ipsetlists.iplistpurpose (iplist_id, purpose) VALUES (?, ?)",
                               "ipsetlists");
// A list counts as held if it has records or purposes, so a list stored with no networks is still
// found. The id is bound twice, once for each table.
const Statement kListHeld(
    "SELECT EXISTS (SELECT 1 FROM ipsetlists.iplistrecord WHERE iplist_id = ?) "
    "OR EXISTS (SELECT 1 FROM ipsetlists.iplistpurpose WHERE iplist_id = ?)",
    "ipsetlists");
// The limit is applied in a sub-select on rowid, since SQLite accepts LIMIT directly on a DELETE
// only when built with that option.
const Statement kDeleteSomeListRows(
    "DELETE FROM ipsetlists.iplistrecord WHERE rowid IN "
    "(SELECT rowid FROM ipsetlists.iplistrecord WHERE iplist_id = ? LIMIT ?)",
    "ipsetlists");

using Clock = std::chrono::steady_clock;

// Takes the query's result unopened, so that a failed query and a failed row are handled in one
// place; `query_failed` is the text put before the first kind.
base::Result<std::vector<int64_t>> IDs(base::Result<Rows> rows, std::string_view query_failed) {
  if (!rows) return base::Fail(base::Errorf("{}: {}", query_failed, rows.error()));
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return base::Fail(base::Errorf("failed to scan iplist_id: {}", st.error()));
    out.push_back(id);
  }
  if (auto st = rows->Err(); !st) return base::Fail(base::Errorf("error during row iteration: {}", st.error()));
  return out;
}

// Text that is not a network is dropped without an error. The result can be shorter than the input
// or empty, so an empty result must not be read as the end of the list.
std::vector<ip::IPNetwork> ParseChunk(const std::vector<std::string>& ips) {
  std::vector<ip::IPNetwork> nets;
  for (const auto& text : ips) {
    if (auto n = ip::NewPackedIPNetwork(text)) nets.push_back(std::move(*n));
  }
  return nets;
}

// Holds a reference to `ips`, which must outlive the returned function, and remembers its position
// between calls. Five texts with a max of 2 come out as 2, 2 and 1; the next call gives an empty
// chunk, which tells the writers to stop.
TextChunks VectorChunks(const std::vector<std::string>& ips) {
  return [&ips, from = size_t{0}](size_t max, std::vector<std::string>& out) mutable -> base::Status {
    out.assign(ips.begin() + from, ips.begin() + std::min(ips.size(), from + max));
    from += out.size();
    return {};
  };
}

std::string Since(Clock::time_point t) { return base::FormatDuration(Clock::now() - t); }

// The transactions of one long write: each is committed once it holds
// kSyncCommitRows rows, so the writer's lock, and the read-write handle's
// one connection, go to other writers (blocks and unblocks of single
// addresses) between them. The next one begins with the next rows.
class Batches {
 public:
  // Usage is Open, then writes through the arrow, then Wrote. Since Wrote may commit, Open has to
  // come again before the next write.
  explicit Batches(DB& db) : db_(db) {}
  // Begins a transaction unless one is open.
  base::Status Open() {
    // Calling this with a transaction open does nothing, so the writers can call it before each
    // chunk without tracking the state themselves.
    if (tx_) return {};
    auto tx = db_.Begin();
    if (!tx) return base::Fail(base::Errorf("failed to start transaction: {}", tx.error()));
    tx_.emplace(std::move(*tx));
    rows_ = 0;
    return {};
  }
  // Requires an open transaction; after a commit there is none until Open succeeds again.
  Tx* operator->() { return &*tx_; }
  // Counts rows written in the open transaction; commits it once it holds
  // enough.
  base::Status Wrote(size_t rows) {
    // Rows are counted in whole chunks, so a transaction can pass kSyncCommitRows, by less than
    // one chunk. Rows that the statement ignored or did not find count as well.
    rows_ += rows;
    if (rows_ < kSyncCommitRows) return {};
    return Commit();
  }
  base::Status Commit() {
    // Nothing open is a success, so the final commit of a writer also works when Wrote has just
    // committed the last chunk.
    if (!tx_) return {};
    auto st = tx_->Commit();
    // Cleared before the result is checked, so that a transaction whose commit failed is not used
    // again.
    tx_.reset();
    if (!st) return base::Fail(base::Errorf("failed to commit transaction: {}", st.error()));
    return {};
  }

 private:
  DB& db_;
  std::optional<Tx> tx_;
  size_t rows_ = 0;
};

// Deletes the list's rows that a blocking list must not hold; how many.
base::Result<int64_t> DeleteRowsThatCutTheHostOff(Tx& tx, int64_t id) {
  // The row ids are collected first and deleted afterwards. The inner block ends the read before
  // the deletes start, so the table is not changed under an open cursor.
  std::vector<int64_t> refused;
  {
    auto rows = tx.Query(kListRowsWithIds, id);
    if (!rows) return base::Fail(base::Errorf("failed to read iplistrecord: {}", rows.error()));
    while (rows->Next()) {
      int64_t rowid = 0;
      ip::IPNetwork n;
      if (auto st = rows->Scan(rowid, n.PackedAddress, n.PackedNetmask, n.Version); !st)
        return base::Fail(base::Errorf("failed to scan row: {}", st.error()));
      // The scan fills only the packed numbers, while CutsTheHostOff reads the prefix, so the row
      // goes through its text form and is parsed again.
      auto text = n.PackedNetworkString();
      auto parsed = text.empty() ? std::nullopt : ip::NewPackedIPNetwork(text);
      // A row that gives no network is no network to block either.
      if (parsed && CutsTheHostOff(*parsed)) refused.push_back(rowid);
    }
    if (auto st = rows->Err(); !st) return base::Fail(base::Errorf("error during row iteration: {}", st.error()));
  }
  // Deletes in groups of at most kSyncChunkSize ids, which bounds the length of each statement;
  // the ids are integers read from the table, so they can be written into the text.
  for (size_t from = 0; from < refused.size(); from += kSyncChunkSize) {
    std::string ids;
    for (size_t i = from; i < std::min(refused.size(), from + kSyncChunkSize); ++i)
      ids += (ids.empty() ? "" : ",") + std::to_string(refused[i]);
    if (auto r = tx.Exec(fmt::format("DELETE FROM ipsetlists.iplistrecord WHERE rowid IN ({})", ids)); !r)
      return base::Fail(base::Errorf("failed to delete from iplistrecord: {}", r.error()));
  }
  return static_cast<int64_t>(refused.size());
}

}  // namespace

// Refuses a network for being too wide, for touching the IPv4 link-local range or for containing
// an address of this host. The width test comes first because it needs no look at the host.
bool CutsTheHostOff(const ip::IPNetwork& n) {
  const int shortest = n.Version == 6 ? kShortestBlockedPrefix6 : kShortestBlockedPrefix4;
  // Fewer prefix bits mean a wider network, so a prefix equal to the limit passes this test and
  // one bit less is refused.
  if (n.Prefix.Bits() < shortest) return true;
  const ip::Prefix net = ip::Masked(n.Prefix);
  // Cloud hosts read their metadata and credentials from 169.254.169.254,
  // and link-local peers answer the host alone: any overlap is refused.
  static const ip::Prefix kLinkLocal4(ip::Addr::From4({169, 254, 0, 0}), 16);
  if (ip::PrefixesOverlap(kLinkLocal4, net)) return true;
  return ip::OwnAddressIn(net).has_value();
}

base::Result<std::vector<int64_t>> SyncListDistinctIPListIDs(DB& db) {
  return IDs(db.Query(kListIDs), "failed to list iplist IDs");
}

base::Result<std::vector<int64_t>> SyncListDistinctIPListIDsForVersion(DB& db, int version) {
  return IDs(db.Query(kListIDsOfVersion, version), fmt::format("failed to list iplist IDs for version {}", version));
}

base::Result<std::vector<int64_t>> SyncListIPListIDsByPurposeAndVersion(DB& db, const std::string& purpose,
                                                                        int version) {
  return IDs(db.Query(kListIDsOfPurposeAndVersion, purpose, version),
             fmt::format("failed to list iplist IDs for purpose {} version {}", purpose, version));
}

base::Result<bool> SyncIPListHeld(DB& db, int64_t id) {
  int64_t held = 0;
  // EXISTS gives one row even for an unknown list, so an unknown id reads as 0 and not as a
  // missing row.
  auto st = db.QueryRow(kListHeld, id, id).Scan(held);
  if (!st) return base::Fail(base::Errorf("failed to look up iplist {}: {}", id, st.error()));
  return held != 0;
}

// The result is capped at `max`, so a value equal to `max` means that many or more.
base::Result<int64_t> SyncCountIPsForIPListID(DB& db, int64_t id, int version, int64_t max) {
  int64_t n = 0;
  // Counting stops at the cap instead of walking a huge list.
  auto st = db.QueryRow(kCountListRows, id, version, max).Scan(n);
  if (!st) return base::Fail(base::Errorf("failed to count IPs for iplist {} version {}: {}", id, version, st.error()));
  return n;
}

Seq<std::string> SyncListIPsForIPListID(DB& db, int64_t id, int version, int64_t max) {
  return MakeSeq<std::string>([&db, id, version, max](const Yield<std::string>& yield) {
    // Asks for one row more than allowed, to learn whether the list was cut. With max 2, a list of
    // three yields two texts and then the warning; a list of two ends without one.
    auto rows = db.Query(kListRows, id, version, max + 1);
    if (!rows) {
      yield(base::Fail(base::Errorf("failed to list IPs for iplist {}: {}", id, rows.error())));
      return;
    }
    int64_t seen = 0;
    while (rows->Next()) {
      if (++seen > max) {
        logger::S()->Warnf(
            "iplist {} (version {}) has more records in DB than maxelem ({}) allows; extra records will be ignored", id,
            version, max);
        return;
      }
      ip::IPNetwork n;
      // A bad row ends the sequence with an error and is not skipped, so a consumer cannot mistake
      // a list with gaps for a full one.
      if (auto st = rows->Scan(n.PackedAddress, n.PackedNetmask, n.Version); !st) {
        yield(base::Fail(base::Errorf("failed to scan row: {}", st.error())));
        return;
      }
      auto text = n.PackedNetworkString();
      if (text.empty()) {
        yield(base::Fail("failed to convert packed record to CIDR"));
        return;
      }
      if (!yield(std::move(text))) return;
    }
    if (auto st = rows->Err(); !st) yield(base::Fail(base::Errorf("error during row iteration: {}", st.error())));
  });
}

base::Result<std::vector<PurposeVersion>> SyncFetchIPListIDsById(DB& db, int64_t id) {
  // One index look-up per family, whatever the length of the list: a join
  // with the records would read every one of them.
  auto rows = db.Query(kListPurposesAndVersions, id);
  if (!rows) return base::Fail(base::Errorf("failed to execute query: {}", rows.error()));
  std::vector<PurposeVersion> out;
  while (rows->Next()) {
    PurposeVersion pv;
    if (auto st = rows->Scan(pv.Purpose, pv.Version); !st)
      return base::Fail(base::Errorf("failed to scan row: {}", st.error()));
    out.push_back(std::move(pv));
  }
  if (auto st = rows->Err(); !st) return base::Fail(base::Errorf("error during row iteration: {}", st.error()));
  return out;
}

// The map is ordered by id, so equal contents give equal text: counts of 10 for list 3 and 2 for
// list 7 become "map[3:10 7:2]", and an empty map "map[]".
std::string FormatChecksum(const std::map<int64_t, int64_t>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, n] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", id, n);
  }
  return out + "]";
}

base::Result<std::map<int64_t, int64_t>> SyncGetChecksum(DB& db, const std::vector<std::string>& purposes) {
  std::map<int64_t, int64_t> out;
  // No purposes select no lists, so the empty map is returned without a query.
  if (purposes.empty()) return out;
  std::string placeholders;
  std::vector<Arg> args;
  for (const auto& p : purposes) {
    // Two purposes give "?, ?". The values are bound separately, so only question marks enter the
    // statement text.
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += "?";
    args.push_back(ToArg(p));
  }
  // Counts the records of both families together. A list that has a wanted purpose but no records
  // forms no group and is absent from the map, not present with 0.
  auto rows = db.QueryArgs(fmt::format("SELECT iplist_id, COUNT(*) FROM ipsetlists.iplistrecord WHERE iplist_id IN "
                                       "(SELECT DISTINCT iplist_id FROM ipsetlists.iplistpurpose WHERE purpose IN ({})) "
                                       "GROUP BY iplist_id",
                                       placeholders),
                           args);
  if (!rows) return base::Fail(base::Errorf("failed to execute checksum query: {}", rows.error()));
  while (rows->Next()) {
    int64_t id = 0, n = 0;
    if (auto st = rows->Scan(id, n); !st) return base::Fail(base::Errorf("failed to scan row: {}", st.error()));
    out[id] = n;
  }
  if (auto st = rows->Err(); !st) return base::Fail(base::Errorf("error during row iteration: {}", st.error()));
  logger::S()->Infof("Checksum: {}", FormatChecksum(out));
  return out;
}

base::Status SyncBlock(DB& db, const std::vector<std::string>& ips, int64_t id,
                       const std::vector<std::string>& purposes) {
  // The chunk source refers to `ips`, which is fine because the call uses it up before returning.
  return SyncBlockChunks(db, VectorChunks(ips), ips.size(), id, purposes);
}

// `count` is used for the log alone; the end of the input is the first empty chunk from `next`.
base::Status SyncBlockChunks(DB& db, const TextChunks& next, size_t count, int64_t id,
                             const std::vector<std::string>& purposes) {
  auto start = Clock::now();
  Batches tx(db);
  // Opened before any chunk is read, because the purposes are replaced even when the list brings
  // no networks.
  if (auto st = tx.Open(); !st) return st;
  logger::S()->Debugf("SyncBlock: BEGIN took {}, iplistId={}, ips={}, purposes={}", Since(start), id, count,
                      base::FormatList(purposes));
  // Any return below without a commit rolls the open transaction back.
  if (std::ranges::find(purposes, kBlockingPurpose) != purposes.end()) {
    // A list that starts to block may hold what it was sent for another
    // purpose: whatever would cut the host off goes before the list counts
    // as blocking, in the same transaction.
    int64_t blocking = 0;
    if (auto st = tx->QueryRow(kHasPurpose, id, std::string(kBlockingPurpose)).Scan(blocking); !st)
      return base::Fail(base::Errorf("failed to read iplistpurpose: {}", st.error()));
    // The stored rows are checked only when the list changes to blocking; one that already had the
    // purpose is not read through again.
    if (blocking == 0) {
      auto refused = DeleteRowsThatCutTheHostOff(*tx.operator->(), id);
      if (!refused) return base::Fail(refused.error());
      if (*refused > 0)
        logger::S()->Warnf(
            "Refusing {} networks that iplist {} held: it blocks now, and each is wider than /{} (IPv4) or /{} "
            "(IPv6), or holds a loopback, IPv4 link-local or own address of this host",
            *refused, id, kShortestBlockedPrefix4, kShortestBlockedPrefix6);
    }
  }
  // The given purposes replace the stored ones. Delete and inserts share a transaction, so no
  // other connection sees the list without its purposes in between. With no purposes given, the
  // list ends up with none.
  if (auto r = tx->Exec(kDeletePurposes, id); !r)
    return base::Fail(base::Errorf("failed to delete from iplistpurpose: {}", r.error()));
  for (const auto& p : purposes) {
    if (auto r = tx->Exec(kInsertPurpose, id, p); !r)
      return base::Fail(base::Errorf("failed to insert into iplistpurpose: {}", r.error()));
  }
  std::vector<Arg> args;
  std::string sql;
  std::vector<std::string> chunk;
  for (;;) {
    // If the source fails, the open transaction is rolled back, but batches committed before it
    // remain.
    if (auto st = next(kSyncChunkSize, chunk); !st) return st;
    // An empty chunk ends the input, while a chunk with text but no valid network is just skipped
    // on the next test.
    if (chunk.empty()) break;
    auto nets = ParseChunk(chunk);
    if (nets.empty()) continue;
    // The previous chunk may have committed, so a transaction is opened again if needed. The first
    // pass normally continues the one that holds the purposes.
    if (auto st = tx.Open(); !st) return st;
    // Networks that the list already has are ignored, so sending the same list again adds no
    // duplicates.
    sql = "INSERT OR IGNORE INTO ipsetlists.iplistrecord (iplist_id, network_address, netmask, version) VALUES ";
    args.clear();
    for (size_t i = 0; i < nets.size(); ++i) {
      // Each network adds one group of four placeholders and four arguments in the same order:
      // three networks give 12. kSyncChunkSize times four must therefore stay within SQLite's
      // limit on bound parameters.
      sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
      args.push_back(ToArg(id));
      args.push_back(ToArg(nets[i].PackedAddress));
      args.push_back(ToArg(nets[i].PackedNetmask));
      args.push_back(ToArg(nets[i].Version));
    }
    if (auto r = tx->ExecArgs(sql, args); !r)
      return base::Fail(base::Errorf("failed to insert IPs into iplistrecord: {}", r.error()));
    if (auto st = tx.Wrote(nets.size()); !st) return st;
  }
  if (auto st = tx.Commit(); !st) return st;
  logger::S()->Debugf("SyncBlock: transaction total {}, iplistId={}, ips={}", Since(start), id, count);
  return {};
}

base::Status SyncUnblock(DB& db, const std::vector<std::string>& ips, int64_t id) {
  return SyncUnblockChunks(db, VectorChunks(ips), ips.size(), id);
}

// Removes the given networks from one list and leaves its purposes alone. No transaction is begun
// until a chunk holds a valid network, so input without any takes no write lock.
base::Status SyncUnblockChunks(DB& db, const TextChunks& next, size_t count, int64_t id) {
  auto start = Clock::now();
  Batches tx(db);
  logger::S()->Debugf("SyncUnblock: iplistId={}, ips={}", id, count);
  std::vector<std::string> chunk;
  for (;;) {
    if (auto st = next(kSyncChunkSize, chunk); !st) return st;
    if (chunk.empty()) break;
    auto nets = ParseChunk(chunk);
    if (nets.empty()) continue;
    if (auto st = tx.Open(); !st) return st;
    // Row values of three integers each; only numbers reach the text.
    std::string values;
    for (const auto& n : nets) {
      if (!values.empty()) values += ",";
      // Two networks give "(a, m, v),(a, m, v)", in the column order of the comparison below.
      // Address, mask and version must all agree, so a wider or narrower network stays.
      values += fmt::format("({}, {}, {})", n.PackedAddress, n.PackedNetmask, n.Version);
    }
    auto r = tx->Exec(fmt::format("DELETE FROM ipsetlists.iplistrecord WHERE iplist_id = ? AND "
                                  "(network_address, netmask, version) IN (VALUES {})",
                                  values),
                      id);
    if (!r) return base::Fail(base::Errorf("failed to execute unblock query: {}", r.error()));
    // Counts the networks asked for, whether or not they were stored, so the batches follow the
    // input and not the deleted rows.
    if (auto st = tx.Wrote(nets.size()); !st) return st;
  }
  if (auto st = tx.Commit(); !st) return st;
  logger::S()->Debugf("SyncUnblock: transaction total {}, iplistId={}", Since(start), id);
  return {};
}

// Empties a list in slices of kSyncCommitRows rows, each committed on its own. With `block` set
// the purposes stay, otherwise they go with the last slice. A stop or a failure returns an error
// without the count, though the slices already committed remain deleted.
base::Result<int64_t> SyncUnblockAll(DB& db, bool block, int64_t id, const base::Context& ctx) {
  auto start = Clock::now();
  Batches tx(db);
  logger::S()->Debugf("SyncUnblockAll: iplistId={}, block={}", id, base::FormatBool(block));
  int64_t deleted = 0;
  for (;;) {
    // A list of millions takes many commits; a stop ends it between two.
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (auto st = tx.Open(); !st) return base::Fail(st.error());
    auto r = tx->Exec(kDeleteSomeListRows, id, static_cast<int64_t>(kSyncCommitRows));
    if (!r) return base::Fail(base::Errorf("failed to delete from iplistrecord: {}", r.error()));
    deleted += r->rows_affected;
    // A slice that is not full means the list is empty now. A list of exactly two full slices
    // needs a third pass, which deletes 0 rows and ends the loop.
    if (r->rows_affected < static_cast<int64_t>(kSyncCommitRows)) break;
    // A full slice reaches the commit threshold by itself, so this always commits, and no
    // transaction is open when the context is checked again.
    if (auto st = tx.Wrote(kSyncCommitRows); !st) return base::Fail(st.error());
  }
  if (!block) {
    // The loop is left before Wrote, so the transaction of the last slice is still open, and the
    // purposes disappear in the same commit as the last rows.
    if (auto p = tx->Exec(kDeletePurposes, id); !p)
      return base::Fail(base::Errorf("failed to delete from iplistpurpose: {}", p.error()));
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  logger::S()->Debugf("SyncUnblockAll: transaction total {}, iplistId={}, unblocked={}", Since(start), id, deleted);
  return deleted;
}

}  // namespace tarrowind::common::db

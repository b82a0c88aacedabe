/*
 * Runs the SQL on the iplist table: upserts, deletions by exact network and list, removal of a
 * scope, liveness checks and streamed reads of one list. The fixed statements share WHERE
 * fragments through macros, so lookups of a network bind address, netmask and version in that
 * order; only the group lookup builds its text at run time. Writers that need a transaction of
 * their own take a DB, while the forms on a Tx or Querier leave commit and rollback to the caller.
 * Models come back either as the pointers passed in or rebuilt from the ip and listname columns.
 */
#include "tarrowind/common/db/iplist.h"

#include <fmt/format.h>

#include "base/unixtime.h"

namespace tarrowind::common::db {

using models::IpListModel;
using models::NewIpListModelFromStr;

namespace {

// The sixteen columns pair by position with the arguments in Upsert, so a change here must be made
// there too. REPLACE removes the conflicting row and inserts a new one: nothing of the old row is
// merged in.
const Statement kUpsert(
    "INSERT OR REPLACE INTO iplist (ip, listname, expiration, imported_from, ctime, deep, comment, country_id, "
    "captcha_passed, manual, full_access, auto_whitelisted, network_address, netmask, version, scope) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

#define QTEL_NETWORK_IS "network_address = ? AND netmask = ? AND version = ?"
#define QTEL_NOW "CAST(strftime('%s', 'now') AS INTEGER)"
// A NULL expiration makes both comparisons NULL, so the row does not match. The bound is strict: a
// row expiring at 1000 is no longer live at 1000.
#define QTEL_LIVE "(expiration = 0 OR expiration > " QTEL_NOW ")"

const Statement kDeleteNetworkFromList("DELETE FROM iplist WHERE " QTEL_NETWORK_IS " AND listname = ?");
const Statement kSelectScope("SELECT ip, listname FROM iplist WHERE scope = ?");
const Statement kDeleteScope("DELETE FROM iplist WHERE scope = ?");
// Has no expiry condition, so expired manual rows are found too.
const Statement kSelectManual("SELECT ip, listname FROM iplist WHERE " QTEL_NETWORK_IS
                              " AND listname = ? AND manual = 1");
const Statement kInListLive("SELECT 1 FROM iplist WHERE " QTEL_NETWORK_IS " AND listname = ? AND " QTEL_LIVE
                            " LIMIT 1");
const Statement kInManualLive("SELECT 1 FROM iplist WHERE " QTEL_NETWORK_IS " AND manual = ? AND " QTEL_LIVE
                              " LIMIT 1");
// An aggregate without GROUP BY gives one row even when nothing matches. max skips NULLs, and
// ifnull turns "no rows" or "only NULLs" into 0. The two list names stand in the select list, so
// they bind before the network's three values.
const Statement kNetworkRows("SELECT ifnull(max(manual = 1 AND " QTEL_LIVE
                             "), 0), ifnull(max(listname = ? AND " QTEL_LIVE
                             "), 0), ifnull(max(listname = ?), 0) FROM iplist WHERE " QTEL_NETWORK_IS);

base::Result<ExecResult> Upsert(Querier& q, const IpListModel& m) {
  return q.Exec(kUpsert, m.IpStr, m.ListName, m.Expiration, m.ImportedFrom, m.Ctime, m.Deep, m.Comment, m.CountryId,
                m.CaptchaPassed, m.Manual, m.FullAccess, m.AutoWhitelisted, m.NetworkAddress, m.Netmask, m.Version,
                m.Scope);
}

// The cause stays reachable in the new error as well as in its text, so a caller can still look
// for SqliteError beneath the context.
base::Error Wrap(std::string_view context, const base::Error& cause) {
  return base::Errorf("{}: {}", context, cause);
}

// A walk or count of one list's live entries of one family, with full
// access or without. The current time is bound once (the third parameter)
// rather than computed by the engine for every row, which made up a third of
// reading a large list.
struct FilteredQuery {
  Statement full;
  Statement other;
  const Statement& For(bool full_access) const { return full_access ? full : other; }
};
// The column list must be a string literal, since it is joined to its neighbours at compile time.
// NULL full_access counts as none; a value other than 0, 1 or NULL would fall into neither half.
#define QTEL_FILTERED(columns)                                                                    \
  FilteredQuery {                                                                                 \
    Statement("SELECT " columns QTEL_FILTER_WHERE "full_access = 1"),                             \
        Statement("SELECT " columns QTEL_FILTER_WHERE "(full_access = 0 OR full_access IS NULL)") \
  }
// Unlike QTEL_LIVE, this takes a NULL expiration as live, so such a row is counted and walked here
// while IsIPInList answers false for it.
#define QTEL_FILTER_WHERE                                             \
  " FROM iplist WHERE listname = ? AND version = ? AND ip != '' AND " \
  "(expiration IS NULL OR expiration = 0 OR expiration > ?) AND "
const FilteredQuery kCountFiltered = QTEL_FILTERED("COUNT(*)");
// The order must match the Scan in SelectFromIpListFiltered. Address and netmask are not read, so
// these models cannot serve DeleteFromIpList, which finds rows by them.
const FilteredQuery kSelectFiltered = QTEL_FILTERED("ip, listname, expiration, full_access, version, scope");
// IpExpiry holds a plain integer, so NULL is folded into 0, which also means no expiry.
const FilteredQuery kSelectIPsFiltered = QTEL_FILTERED("ip, coalesce(expiration, 0)");

}  // namespace

base::Result<std::vector<IpListModelPtr>> UpsertInIpList(Querier& db, const std::vector<IpListModelPtr>& rows) {
  for (const auto& r : rows) {
    if (auto res = Upsert(db, *r); !res) return std::unexpected(Wrap("failed to upsert record", res.error()));
  }
  return rows;
}

base::Result<std::vector<IpListModelPtr>> UpsertManyInIpList(DB& db, const std::vector<IpListModelPtr>& rows) {
  if (rows.empty()) return rows;
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& r : rows) {
    // One refused row undoes the batch: if the third of four fails, the first two go as well.
    if (auto res = Upsert(*tx, *r); !res) {
      (void)tx->Rollback();
      return std::unexpected(Wrap("failed to upsert record", res.error()));
    }
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return rows;
}

// On failure the deletions already made stay pending in the caller's transaction; the caller
// decides whether to roll back.
DeleteCount DeleteRecordFromLists(Tx& tx, const ip::IPNetwork& n, const std::vector<IpListType>& lists) {
  static const std::vector<IpListType> kDefault = {IpListType(messages::kGray), IpListType(messages::kBlack)};
  const auto& which = lists.empty() ? kDefault : lists;
  int64_t total = 0;
  for (const auto& list : which) {
    auto r = tx.Exec(kDeleteNetworkFromList, n.PackedAddress, n.PackedNetmask, n.Version, list);
    if (!r) return {-1, r.error()};
    total += r->rows_affected;
  }
  return {total, std::nullopt};
}

DeleteCount DeleteRecordFromLists(DB& db, const ip::IPNetwork& n, const std::vector<IpListType>& lists) {
  auto tx = db.Begin();
  if (!tx) return {-1, tx.error()};
  auto d = DeleteRecordFromLists(*tx, n, lists);
  // The count is reported only after a commit; any failure gives -1 instead.
  if (d.error) {
    (void)tx->Rollback();
    return d;
  }
  if (auto st = tx->Commit(); !st) return {-1, st.error()};
  return d;
}

base::Result<std::vector<IpListModelPtr>> DeleteFromIpList(Tx& tx, const std::vector<IpListModelPtr>& rows) {
  std::vector<IpListModelPtr> deleted;
  for (const auto& r : rows) {
    // The row is found by its numeric network fields and list name; IpStr plays no part.
    auto res = tx.Exec(kDeleteNetworkFromList, r->NetworkAddress, r->Netmask, r->Version, r->ListName);
    if (!res) return std::unexpected(res.error());
    // A row given twice is returned once, because the second delete affects nothing.
    if (res->rows_affected > 0) deleted.push_back(r);
  }
  return deleted;
}

base::Result<std::vector<IpListModelPtr>> DeleteFromIpList(DB& db, const std::vector<IpListModelPtr>& rows) {
  if (rows.empty()) return std::vector<IpListModelPtr>{};
  // The lambda's argument is a Tx, which selects the overload above rather than this one again.
  return InTransaction(db, [&](Tx& tx) { return DeleteFromIpList(tx, rows); });
}

// Reading and deleting share one transaction, so the rows returned are the rows removed. An early
// return leaves it uncommitted: one ip that cannot be parsed keeps the whole scope in place.
base::Result<std::vector<IpListModelPtr>> GetAndDeleteSubnetsScope(DB& db, const ListScope& scope) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  std::vector<IpListModelPtr> out;
  {
    // The inner block ends the cursor before the delete runs on the same transaction.
    auto rows = tx->Query(kSelectScope, scope);
    if (!rows) return std::unexpected(rows.error());
    while (rows->Next()) {
      std::string ip, list;
      if (auto st = rows->Scan(ip, list); !st) return std::unexpected(st.error());
      auto m = NewIpListModelFromStr(ip, list);
      if (!m) return std::unexpected(m.error());
      out.push_back(*m);
    }
    // Next also stops on an error. Without this check a read cut short would be followed by
    // deleting rows the caller never received.
    if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  }
  if (auto r = tx->Exec(kDeleteScope, scope); !r) return std::unexpected(r.error());
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return out;
}

base::Result<std::vector<IpListModelPtr>> GetFromIpListsManual(DB& db, const IpListModelPtr& row,
                                                               const std::vector<IpListType>& lists) {
  std::vector<IpListModelPtr> out;
  for (const auto& list : lists) {
    std::string ip, name;
    auto st = db.QueryRow(kSelectManual, row->NetworkAddress, row->Netmask, row->Version, list).Scan(ip, name);
    if (!st) {
      // A list without a manual row is skipped, so the result may be shorter than the lists asked
      // for.
      if (st.error().Is(ErrNoRows())) continue;
      return std::unexpected(st.error());
    }
    auto m = NewIpListModelFromStr(ip, name);
    if (!m) return std::unexpected(m.error());
    out.push_back(*m);
  }
  return out;
}

namespace {
// Turns the outcome of a one-row Scan into an answer: a row is true, no row is false, and any
// other error is passed on.
base::Result<bool> Exists(const base::Status& st) {
  if (st) return true;
  if (st.error().Is(ErrNoRows())) return false;
  return std::unexpected(st.error());
}
}  // namespace

base::Result<bool> IsIPInList(Querier& db, const ip::IPNetwork& n, const IpListType& list) {
  int64_t one = 0;
  return Exists(db.QueryRow(kInListLive, n.PackedAddress, n.PackedNetmask, n.Version, list).Scan(one));
}

base::Result<bool> IsIPInListsManual(Querier& db, const ip::IPNetwork& n, int manual) {
  int64_t one = 0;
  return Exists(db.QueryRow(kInManualLive, n.PackedAddress, n.PackedNetmask, n.Version, manual).Scan(one));
}

base::Result<NetworkRows> ReadNetworkRows(Querier& db, const ip::IPNetwork& n, const IpListType& live_in,
                                          const IpListType& any_in) {
  // One row however many the network has (none included); a NULL manual or
  // expiration counts for nothing, as in the single questions above.
  int64_t manual = 0, live = 0, any = 0;
  auto st =
      db.QueryRow(kNetworkRows, live_in, any_in, n.PackedAddress, n.PackedNetmask, n.Version).Scan(manual, live, any);
  if (!st) return std::unexpected(st.error());
  return NetworkRows{manual != 0, live != 0, any != 0};
}

base::Result<std::vector<IpListModelPtr>> SelectFromIpListGroupSync(DB& db, const std::vector<IpListModelPtr>& rows) {
  std::vector<IpListModelPtr> out;
  if (rows.empty()) return out;
  // A list of row values rather than a chain of ORs: the engine's limit on
  // expression depth would refuse a chain of about a thousand networks.
  std::string sql =
      "SELECT ip, listname, comment, expiration, full_access FROM iplist WHERE scope = ? AND "
      "(network_address, netmask, version) IN (VALUES ";
  std::vector<Arg> args;
  // One value for the scope and three per network: two rows bind 7. The engine limits bound
  // values, so 83,334 rows, needing 250,003, are refused with "too many SQL variables".
  args.reserve(1 + 3 * rows.size());
  static const std::string kGroup(messages::kScopeGroup);
  args.push_back(ToArg(kGroup));
  for (size_t i = 0; i < rows.size(); ++i) {
    sql += i ? ", (?, ?, ?)" : "(?, ?, ?)";
    args.push_back(ToArg(rows[i]->NetworkAddress));
    args.push_back(ToArg(rows[i]->Netmask));
    args.push_back(ToArg(rows[i]->Version));
  }
  sql += ")";
  auto q = db.QueryArgs(sql, args);
  if (!q) return std::unexpected(Wrap("failed to execute query", q.error()));
  while (q->Next()) {
    std::string ip, list, comment;
    int64_t expiration = 0;
    std::optional<int16_t> full;
    // A NULL comment does not fit the plain string and fails the whole call; full_access is
    // optional and may be NULL.
    if (auto st = q->Scan(ip, list, comment, expiration, full); !st)
      return std::unexpected(Wrap("failed to scan row", st.error()));
    // Only the selected columns are restored; other fields hold what building from text gives
    // them.
    auto m = NewIpListModelFromStr(ip, list);
    if (!m) return std::unexpected(Wrap("failed to create model", m.error()));
    (*m)->Comment = std::move(comment);
    (*m)->Expiration = expiration;
    (*m)->FullAccess = full;
    out.push_back(*m);
  }
  if (auto st = q->Err(); !st) return std::unexpected(Wrap("error during row iteration", st.error()));
  return out;
}

base::Result<int64_t> CountFromIpListFiltered(DB& db, const IpListType& list, int version, bool full_access) {
  int64_t n = 0;
  auto st = db.QueryRow(kCountFiltered.For(full_access), list, version, base::UnixNow()).Scan(n);
  if (!st) return std::unexpected(Wrap("failed to execute count query", st.error()));
  return n;
}

// Nothing runs until the sequence is walked, and the current time is taken then. The DB is held by
// reference and must outlive the sequence. An open walk keeps its connection, so a walk on the
// write handle blocks writes until it ends.
Seq<IpListModelPtr> SelectFromIpListFiltered(DB& db, const IpListType& list, int version, bool full_access) {
  return MakeSeq<IpListModelPtr>([&db, list, version, full_access](const Yield<IpListModelPtr>& yield) {
    auto rows = db.Query(kSelectFiltered.For(full_access), list, version, base::UnixNow());
    if (!rows) {
      yield(std::unexpected(Wrap("failed to execute query", rows.error())));
      return;
    }
    while (rows->Next()) {
      // Each row gets its own model, so a consumer may keep the pointers it receives.
      auto m = std::make_shared<IpListModel>();
      if (auto st = rows->Scan(m->IpStr, m->ListName, m->Expiration, m->FullAccess, m->Version, m->Scope); !st) {
        yield(std::unexpected(Wrap("failed to scan row", st.error())));
        return;
      }
      if (!yield(m)) return;  // rows are released on the way out
    }
    if (auto st = rows->Err(); !st) yield(std::unexpected(Wrap("error during row iteration", st.error())));
  });
}

// Here the caller fixes the time: with now = 1000, a row expiring at 1000 is left out however late
// the walk starts.
Seq<IpExpiry> SelectIPsFromIpListFiltered(DB& db, const IpListType& list, int version, bool full_access, int64_t now) {
  return [&db, list, version, full_access, now](const Yield<IpExpiry>& yield) {
    auto rows = db.Query(kSelectIPsFiltered.For(full_access), list, version, now);
    if (!rows) {
      yield(std::unexpected(Wrap("failed to execute query", rows.error())));
      return;
    }
    // The walk reads every row of the list, expired ones too (the set checks
    // count a list each minute while its set is empty): what it brought into
    // the cache is of no use to the look-ups.
    rows->ReleaseCacheOnClose();
    IpExpiry row;
    while (rows->Next()) {
      if (auto st = rows->Scan(row.ip, row.expiration); !st) {
        yield(std::unexpected(Wrap("failed to scan row", st.error())));
        return;
      }
      // The row is moved out and reused; the next Scan fills both fields again.
      if (!yield(std::move(row))) return;
    }
    // An error arrives as the last item, so a consumer must check each item before taking the walk
    // as complete.
    if (auto st = rows->Err(); !st) yield(std::unexpected(Wrap("error during row iteration", st.error())));
  };
}

}  // namespace tarrowind::common::db

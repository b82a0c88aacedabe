#pragma once
// Operations on the iplist table. Writers take the read-write handle; none of
// them may be called on it by a task that holds a transaction of it.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/models/iplist.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::db {

using models::IpListModelPtr;
using models::IpListType;
using models::ListScope;

// One insert-or-replace per row, no transaction: rows written before a
// failure stay written, and no rows come back.
base::Result<std::vector<IpListModelPtr>> UpsertInIpList(Querier& db, const std::vector<IpListModelPtr>& rows);
// All rows in one transaction.
base::Result<std::vector<IpListModelPtr>> UpsertManyInIpList(DB& db, const std::vector<IpListModelPtr>& rows);

// Deletes the network from each list (by default "GRAY" and "BLACK"); gives
// the number of rows deleted, or -1 with the error.
struct DeleteCount {
  int64_t count = 0;
  std::optional<base::Error> error;
};
DeleteCount DeleteRecordFromLists(DB& db, const ip::IPNetwork& n, const std::vector<IpListType>& lists);
// The same inside a transaction the caller holds.
DeleteCount DeleteRecordFromLists(Tx& tx, const ip::IPNetwork& n, const std::vector<IpListType>& lists);

// The given rows that existed and were deleted.
base::Result<std::vector<IpListModelPtr>> DeleteFromIpList(DB& db, const std::vector<IpListModelPtr>& rows);
base::Result<std::vector<IpListModelPtr>> DeleteFromIpList(Tx& tx, const std::vector<IpListModelPtr>& rows);

// Reads and deletes every row of the scope; the rows come back rebuilt from
// their ip and listname.
base::Result<std::vector<IpListModelPtr>> GetAndDeleteSubnetsScope(DB& db, const ListScope& scope);

// The manual rows of the row's network in the given lists, in list order.
base::Result<std::vector<IpListModelPtr>> GetFromIpListsManual(DB& db, const IpListModelPtr& row,
                                                               const std::vector<IpListType>& lists);

// Whether the network has a live row (expiration 0 or in the future; NULL is
// not live) in the list.
base::Result<bool> IsIPInList(Querier& db, const ip::IPNetwork& n, const IpListType& list);
// The same over all lists, with manual equal to the given value.
base::Result<bool> IsIPInListsManual(Querier& db, const ip::IPNetwork& n, int manual);

// What an alert about a network needs to know of its rows, in one read of
// them: whether a live row with manual 1 stands in any list, whether a live
// row stands in `live_in`, and whether any row stands in `any_in`.
struct NetworkRows {
  bool manual = false;
  bool live_in = false;
  bool any_in = false;
};
base::Result<NetworkRows> ReadNetworkRows(Querier& db, const ip::IPNetwork& n, const IpListType& live_in,
                                          const IpListType& any_in);

// The "group" rows among the networks of the given rows.
base::Result<std::vector<IpListModelPtr>> SelectFromIpListGroupSync(DB& db, const std::vector<IpListModelPtr>& rows);

// Rows of the list and version with a non-empty ip whose expiration is live
// or NULL, with or without full access.
base::Result<int64_t> CountFromIpListFiltered(DB& db, const IpListType& list, int version, bool full_access);
Seq<IpListModelPtr> SelectFromIpListFiltered(DB& db, const IpListType& list, int version, bool full_access);
// What a kernel set fill needs of a row: its ip text and its expiration
// (Unix seconds, 0 for none).
struct IpExpiry {
  std::string ip;
  int64_t expiration = 0;
};
// Only that of the same rows, live at `now`, in the same order.
Seq<IpExpiry> SelectIPsFromIpListFiltered(DB& db, const IpListType& list, int version, bool full_access, int64_t now);

}  // namespace tarrowind::common::db

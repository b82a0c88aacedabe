#pragma once
// Blocked ports and the addresses still allowed on them. The writers run in
// a transaction of the read-write handle that the caller began and ends.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/models/ports.h"
#include "tarrowind/common/db/sql.h"

namespace tarrowind::common::db {

using models::BlockedPortModelPtr;
using models::IgnoredByPortProtoModelPtr;
using models::PortProtoPair;

// Absent (null) entries are skipped.
base::Status UpsertInBlockedPort(Tx& tx, const std::vector<BlockedPortModelPtr>& ports);
base::Status DeleteFromBlockedPort(Tx& tx, const std::vector<BlockedPortModelPtr>& ports);
// 0 for an absent row; -1 with ErrNoRows() when the port is not blocked.
base::Result<int64_t> FindIdInBlockedPort(Tx& tx, const BlockedPortModelPtr& port);
base::Result<int64_t> FindIdInBlockedByPortProto(Tx& tx, const BlockedPortModelPtr& port,
                                                 const IgnoredByPortProtoModelPtr& entry);
base::Status UpsertInIgnoredByPortProto(Tx& tx, const std::vector<IgnoredByPortProtoModelPtr>& entries);
// Adds or updates the entry under its blocked port; nothing when the port is
// not blocked.
base::Status CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(Tx& tx, const BlockedPortModelPtr& port,
                                                                 const IgnoredByPortProtoModelPtr& entry);
base::Status DeleteFromIgnoredByPortProto(Tx& tx, const std::vector<IgnoredByPortProtoModelPtr>& entries);
// Fails with "noop: unable to delete %s" when the port is blocked but the
// entry is not there.
base::Status DeleteFromIgnoredByPortProtoWithBlockedPortId(Tx& tx, const BlockedPortModelPtr& port,
                                                           const IgnoredByPortProtoModelPtr& entry);


// All blocked ports, by port and then protocol text.
base::Result<std::vector<PortProtoPair>> FetchAllBlockedPortsDB(DB& db);
// Distinct blocked ports that have an exception of the family (the
// Protocol's version number, 4 or 6).
Seq<PortProtoPair> FetchPortProtos(DB& db, int version);
// The exception texts of one blocked port in the family.
Seq<std::string> FetchIgnoredIPsForPortProto(DB& db, int port, const std::string& proto, int version);

}  // namespace tarrowind::common::db

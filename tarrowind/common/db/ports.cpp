/*
 * Writes and reads blocked ports and their exceptions through fixed SQL statements. The list
 * writers share one loop that prepares a statement and runs it per row, inside the caller's
 * transaction. The writers that take a port and an entry first resolve the port to its row id,
 * store that id in the entry, and then pass it to the list writers. The readers go from the stored
 * rows back to pairs and texts, either as a whole vector or as a sequence that hands errors to its
 * consumer.
 */
#include "tarrowind/common/db/ports.h"

#include <fmt/format.h>

#include "tarrowind/logger/logger.h"

namespace tarrowind::common::db {

using models::NewNetworkPort;

namespace {

// The conflict clause updates the row in place and so keeps its id. Replacing the row instead
// would delete it first, and its exceptions would go with it.
const Statement kUpsertBlockedPort(
    "INSERT INTO blocked_port (port, proto, comment) VALUES (?, ?, ?) "
    "ON CONFLICT (port, proto) DO UPDATE SET comment = excluded.comment");
const Statement kDeleteBlockedPort("DELETE FROM blocked_port WHERE port = ? AND proto = ?");
// An exception is identified by its port's id and its text; writing the same one again refreshes
// the remaining columns.
const Statement kUpsertPortException(
    "INSERT INTO ignored_by_port_proto "
    "(port_proto_id, ip, comment, network_address, netmask, version, country_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (port_proto_id, ip) DO UPDATE SET comment = excluded.comment, "
    "network_address = excluded.network_address, netmask = excluded.netmask, "
    "version = excluded.version, country_id = excluded.country_id");
const Statement kDeletePortException(
    "DELETE FROM ignored_by_port_proto WHERE port_proto_id = ? AND network_address = ? AND netmask = ? "
    "AND version = ?");
const Statement kBlockedPortId("SELECT id FROM blocked_port WHERE port = ? AND proto = ?");
const Statement kPortExceptionId(
    "SELECT i.id FROM ignored_by_port_proto i JOIN blocked_port b ON i.port_proto_id = b.id "
    "WHERE b.port = ? AND b.proto = ? AND i.ip = ? AND i.network_address = ? AND i.netmask = ? "
    "AND i.version = ?");
const Statement kAllBlockedPorts("SELECT port, proto FROM blocked_port ORDER BY port, proto");
// DISTINCT is needed because the join gives one row per exception: a port with two exceptions
// would otherwise appear twice.
const Statement kPortsWithExceptions(
    "SELECT DISTINCT b.port, b.proto FROM ignored_by_port_proto i JOIN blocked_port b ON i.port_proto_id = b.id "
    "WHERE i.version = ? ORDER BY b.port, b.proto");
const Statement kPortExceptionIPs(
    "SELECT i.ip FROM ignored_by_port_proto i JOIN blocked_port b ON i.port_proto_id = b.id "
    "WHERE b.port = ? AND b.proto = ? AND i.version = ?");

// Prepares once and runs for every present entry; entries before a failure
// stay changed inside the caller's transaction.
template <class Ptr, class F>
base::Status ForEach(Tx& tx, const std::vector<Ptr>& items, std::string_view sql, F run) {
  // With no items nothing is prepared, so an empty list succeeds without touching the database.
  if (items.empty()) return {};
  auto stmt = tx.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& it : items) {
    if (!it) continue;
    // The first failure ends the loop; later items are not tried.
    if (auto r = run(*stmt, *it); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

base::Status UpsertInBlockedPort(Tx& tx, const std::vector<BlockedPortModelPtr>& ports) {
  return ForEach(tx, ports, kUpsertBlockedPort,
                 [](Stmt& s, const models::BlockedPortModel& p) { return s.Exec(p.Port, p.Proto.value, p.Comment); });
}

base::Status DeleteFromBlockedPort(Tx& tx, const std::vector<BlockedPortModelPtr>& ports) {
  return ForEach(tx, ports, kDeleteBlockedPort,
                 [](Stmt& s, const models::BlockedPortModel& p) { return s.Exec(p.Port, p.Proto.value); });
}

base::Status UpsertInIgnoredByPortProto(Tx& tx, const std::vector<IgnoredByPortProtoModelPtr>& entries) {
  return ForEach(tx, entries, kUpsertPortException, [](Stmt& s, const models::IgnoredByPortProtoModel& e) {
    // The values must follow the order of the placeholders in kUpsertPortException. PortProtoId
    // has to be filled by now, since this function does not look it up.
    return s.Exec(e.PortProtoId, e.Ip, e.Comment, e.NetworkAddress, e.Netmask, e.Version, e.CountryId);
  });
}

base::Status DeleteFromIgnoredByPortProto(Tx& tx, const std::vector<IgnoredByPortProtoModelPtr>& entries) {
  return ForEach(tx, entries, kDeletePortException, [](Stmt& s, const models::IgnoredByPortProtoModel& e) {
    return s.Exec(e.PortProtoId, e.NetworkAddress, e.Netmask, e.Version);
  });
}

base::Result<int64_t> FindIdInBlockedPort(Tx& tx, const BlockedPortModelPtr& port) {
  // A null port is no error here, but its 0 is no row id either; callers must tell the two apart.
  if (!port) return 0;
  int64_t id = 0;
  auto st = tx.QueryRow(kBlockedPortId, port->Port, port->Proto.value).Scan(id);
  if (!st) return std::unexpected(st.error());
  return id;
}

base::Result<int64_t> FindIdInBlockedByPortProto(Tx& tx, const BlockedPortModelPtr& port,
                                                 const IgnoredByPortProtoModelPtr& entry) {
  if (!port || !entry) return 0;
  int64_t id = 0;
  auto st = tx.QueryRow(kPortExceptionId, port->Port, port->Proto.value, entry->Ip, entry->NetworkAddress,
                        entry->Netmask, entry->Version)
                .Scan(id);
  if (!st) return std::unexpected(st.error());
  return id;
}

namespace {
// The blocked port's id; none when the port is not blocked.
base::Result<std::optional<int64_t>> BlockedPortId(Tx& tx, const BlockedPortModelPtr& port) {
  auto id = FindIdInBlockedPort(tx, port);
  if (id) return *id;
  // Turns the missing row into an empty success, so that callers can treat a port that is not
  // blocked differently from a query that failed.
  if (id.error().Is(ErrNoRows())) return std::nullopt;
  return std::unexpected(id.error());
}
}  // namespace

base::Status CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(Tx& tx, const BlockedPortModelPtr& port,
                                                                 const IgnoredByPortProtoModelPtr& entry) {
  if (!port || !entry) return {};
  auto id = BlockedPortId(tx, port);
  if (!id) return std::unexpected(id.error());
  // The outer result was checked for failure above; this checks the inner optional, which is empty
  // when the port is not blocked, and turns away ids that name no row.
  if (!*id || **id <= 0) return {};
  // This changes the caller's own entry, which keeps the id after the call.
  entry->PortProtoId = **id;
  return UpsertInIgnoredByPortProto(tx, {entry});
}

base::Status DeleteFromIgnoredByPortProtoWithBlockedPortId(Tx& tx, const BlockedPortModelPtr& port,
                                                           const IgnoredByPortProtoModelPtr& entry) {
  if (!port || !entry) return {};
  auto id = BlockedPortId(tx, port);
  if (!id) return std::unexpected(id.error());
  if (!*id) return {};
  if (**id > 0) {
    // The look-up comes first because a DELETE that matches no row still succeeds, so the delete
    // alone could not report a missing entry.
    auto found = FindIdInBlockedByPortProto(tx, port, entry);
    if (!found && found.error().Is(ErrNoRows())) return base::Fail(fmt::format("noop: unable to delete {}", entry->Ip));
  }
  entry->PortProtoId = **id;
  return DeleteFromIgnoredByPortProto(tx, {entry});
}

// One row that cannot be scanned fails the whole read, unlike the sequences below, which log such
// a row and go on.
base::Result<std::vector<PortProtoPair>> FetchAllBlockedPortsDB(DB& db) {
  std::vector<PortProtoPair> out;
  auto rows = db.Query(kAllBlockedPorts);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    int port = 0;
    std::string proto;
    if (auto st = rows->Scan(port, proto); !st) return std::unexpected(st.error());
    // Stored text is normalised on the way out: a row holding "TCP" comes back with the empty
    // protocol.
    out.push_back({port, NewNetworkPort(proto)});
  }
  // The loop also ends when iteration fails, so without this check a partial list would look
  // complete.
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

Seq<PortProtoPair> FetchPortProtos(DB& db, int version) {
  // The handle is captured by reference and must outlive the sequence. A failed query reaches the
  // consumer as an error element, since the sequence itself has already been returned.
  return MakeSeq<PortProtoPair>([&db, version](const Yield<PortProtoPair>& yield) {
    auto rows = db.Query(kPortsWithExceptions, version);
    if (!rows) {
      yield(base::Fail(base::Errorf("failed to query port/proto pairs: {}", rows.error())));
      return;
    }
    while (rows->Next()) {
      int port = 0;
      std::string proto;
      if (auto st = rows->Scan(port, proto); !st) {
        logger::S()->Errorf("failed to scan port/proto pair: {}", st.error());
        continue;
      }
      // A false result means that the consumer wants no more, so nothing may be yielded after it,
      // not even an iteration error.
      if (!yield(PortProtoPair{port, NewNetworkPort(proto)})) return;
    }
    if (auto st = rows->Err(); !st) yield(base::Fail(base::Errorf("error iterating rows: {}", st.error())));
  });
}

Seq<std::string> FetchIgnoredIPsForPortProto(DB& db, int port, const std::string& proto, int version) {
  // The protocol is copied into the lambda, because the caller's string may be gone by the time
  // the sequence runs.
  return MakeSeq<std::string>([&db, port, proto, version](const Yield<std::string>& yield) {
    auto rows = db.Query(kPortExceptionIPs, port, proto, version);
    if (!rows) {
      yield(base::Fail(base::Errorf("failed to query ignored IPs: {}", rows.error())));
      return;
    }
    while (rows->Next()) {
      std::string ip;
      if (auto st = rows->Scan(ip); !st) {
        logger::S()->Errorf("failed to scan IP: {}", st.error());
        continue;
      }
      if (!yield(std::move(ip))) return;
    }
    if (auto st = rows->Err(); !st) yield(base::Fail(base::Errorf("error iterating rows: {}", st.error())));
  });
}

}  // namespace tarrowind::common::db

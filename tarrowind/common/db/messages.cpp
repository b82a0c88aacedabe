#include "tarrowind/common/db/messages.h"

#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarrowind::common::db {

using models::MessageToSend;

namespace {

// A list of row IDs as one bound value (a JSON array, read back with
// json_each): the statements' texts stay the same whatever the rows, so the
// connection keeps each prepared, instead of filling its cache of prepared
// statements with texts that never come again.
std::string IDList(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }
const Statement kDeleteIDs("DELETE FROM messages_to_send WHERE id IN (SELECT value FROM json_each(?))");
// The rows oldest first, passing over the IDs of the first value, as many
// as the second; ties on timestamp are broken by id, so that a delete of
// the same selection takes exactly the rows read.
#define QTEL_OLDEST_FIRST \
  " FROM messages_to_send WHERE id NOT IN (SELECT value FROM json_each(?)) ORDER BY timestamp ASC, id ASC LIMIT ?"

// Messages from this size on (an aggregation flush, megabytes) are written
// and read in place: a statement would hold a whole copy of each beside the
// caller's. Opening a blob costs more than copying an alert, though.
#define QTEL_MESSAGE_IN_PLACE "65536"
constexpr size_t kMessageInPlace = 64 * 1024;
static_assert(std::string_view(QTEL_MESSAGE_IN_PLACE) == "65536" && kMessageInPlace == 65536);
// The message's bytes when it is shorter than that (length() reads none).
#define QTEL_SHORT_MESSAGE "CASE WHEN length(message) < " QTEL_MESSAGE_IN_PLACE " THEN message END"

// With the IDs the caller gives and with those the engine picks; with the
// message's bytes, and with room for them, written in place afterwards.
const Statement kInsertWithIDs(
    "INSERT INTO messages_to_send (id, timestamp, message, message_id, in_order) VALUES (?, ?, ?, ?, ?)", "main",
    Statement::Columns::kAdded);
const Statement kInsert("INSERT INTO messages_to_send (timestamp, message, message_id, in_order) VALUES (?, ?, ?, ?)",
                        "main", Statement::Columns::kAdded);
const Statement kInsertZeroedWithIDs(
    "INSERT INTO messages_to_send (id, timestamp, message, message_id, in_order) VALUES (?, ?, zeroblob(?), ?, ?)",
    "main", Statement::Columns::kAdded);
const Statement kInsertZeroed(
    "INSERT INTO messages_to_send (timestamp, message, message_id, in_order) VALUES (?, zeroblob(?), ?, ?)", "main",
    Statement::Columns::kAdded);
const Statement kOldestMessages("SELECT id, timestamp, message, message_id, in_order" QTEL_OLDEST_FIRST, "main",
                                Statement::Columns::kAdded);
const Statement kOldestShortMessages("SELECT id, timestamp, " QTEL_SHORT_MESSAGE
                                     ", message_id, in_order" QTEL_OLDEST_FIRST,
                                     "main", Statement::Columns::kAdded);
const Statement kOldestKeys("SELECT id, timestamp" QTEL_OLDEST_FIRST);
const Statement kShortMessageBytes("SELECT " QTEL_SHORT_MESSAGE " FROM messages_to_send WHERE id = ?");
const Statement kDeleteAllMessages("DELETE FROM messages_to_send");
const Statement kMaxMessageID("SELECT max(id) FROM messages_to_send");
const Statement kSetMessageID("UPDATE messages_to_send SET message_id = ? WHERE id = ?", "main",
                              Statement::Columns::kAdded);
const Statement kInOrderIDs("SELECT id FROM messages_to_send WHERE in_order != 0", "main", Statement::Columns::kAdded);
const Statement kUpdateMessage("UPDATE messages_to_send SET message = ? WHERE id = ?");
const Statement kCountMessages("SELECT COUNT(*) FROM messages_to_send");
const Statement kCrawlerDomains("SELECT domain FROM whitelisted_crawler_domains");

}  // namespace

namespace {

// Inserts each message in order, under the given row IDs when there are
// any (one per message), else under the IDs the engine picks.
base::Status InsertMessages(Tx& tx, std::span<const MessageToSend* const> messages, const int64_t* with_ids,
                            std::vector<int64_t>* ids) {
  auto stmt = tx.Prepare(with_ids ? kInsertWithIDs : kInsert);
  if (!stmt) return std::unexpected(stmt.error());
  std::optional<Stmt> zeroed;
  for (size_t i = 0; i < messages.size(); ++i) {
    const MessageToSend& m = *messages[i];
    const double ts = static_cast<double>(m.Timestamp);
    const auto mid = m.MessageID.empty() ? std::nullopt : std::optional<std::string_view>(m.MessageID);
    if (m.Message.size() < kMessageInPlace) {
      auto r = with_ids ? stmt->Exec(with_ids[i], ts, m.Message, mid, m.InOrder)
                        : stmt->Exec(ts, m.Message, mid, m.InOrder);
      if (!r) return std::unexpected(r.error());
      if (ids) ids->push_back(r->last_insert_id);
      continue;
    }
    if (!zeroed) {
      auto z = tx.Prepare(with_ids ? kInsertZeroedWithIDs : kInsertZeroed);
      if (!z) return std::unexpected(z.error());
      zeroed = std::move(*z);
    }
    const auto size = static_cast<int64_t>(m.Message.size());
    auto r = with_ids ? zeroed->Exec(with_ids[i], ts, size, mid, m.InOrder) : zeroed->Exec(ts, size, mid, m.InOrder);
    if (!r) return std::unexpected(r.error());
    if (auto st = tx.WriteBlob("messages_to_send", "message", r->last_insert_id, m.Message); !st) return st;
    if (ids) ids->push_back(r->last_insert_id);
  }
  return {};
}

}  // namespace

base::Status InsertManyMessagesTx(Tx& tx, const std::vector<MessageToSend>& messages, std::vector<int64_t>* ids) {
  std::vector<const MessageToSend*> all;
  all.reserve(messages.size());
  for (const auto& m : messages) all.push_back(&m);
  return InsertMessages(tx, all, nullptr, ids);
}

base::Status InsertMessagesWithIDsTx(Tx& tx, std::span<const MessageToSend* const> messages, int64_t first_id) {
  std::vector<int64_t> with_ids(messages.size());
  for (size_t i = 0; i < with_ids.size(); ++i) with_ids[i] = first_id + static_cast<int64_t>(i);
  return InsertMessages(tx, messages, with_ids.data(), nullptr);
}

base::Status InsertManyMessages(DB& db, const std::vector<MessageToSend>& messages) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = InsertManyMessagesTx(*tx, messages); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

namespace {

// The n oldest rows, passing over those in `skip`. With `long_ones`, long
// messages come without their bytes (length() reads none), and their places
// in the result are listed there.
base::Result<std::vector<MessageToSend>> OldestMessageRows(Querier& db, int n, const std::vector<int64_t>& skip,
                                                std::vector<size_t>* long_ones) {
  std::vector<MessageToSend> out;
  if (n <= 0) return out;
  auto rows = db.Query(long_ones ? kOldestShortMessages : kOldestMessages, IDList(skip), n);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    double ts = 0;
    MessageToSend m;
    std::optional<Blob> bytes;
    std::optional<std::string> mid;
    if (auto st = rows->Scan(m.ID, ts, bytes, mid, m.InOrder); !st) return std::unexpected(st.error());
    if (mid) m.MessageID = std::move(*mid);
    m.Timestamp = static_cast<int64_t>(ts);  // toward zero
    // The column is NOT NULL: only a long message comes as NULL.
    if (bytes) m.Message = std::move(*bytes);
    else if (long_ones) long_ones->push_back(out.size());
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

base::Result<std::vector<MessageToSend>> ReadOldestMessages(Querier& db, int n, const std::vector<int64_t>& skip) {
  return OldestMessageRows(db, n, skip, nullptr);
}

base::Result<std::vector<MessageToSend>> PopOldestMessagesTx(Tx& tx, int n) {
  std::vector<size_t> long_ones;
  auto out = OldestMessageRows(tx, n, {}, &long_ones);
  if (!out) return out;
  for (size_t i : long_ones) {
    auto bytes = tx.ReadBlob("messages_to_send", "message", (*out)[i].ID);
    if (!bytes) return std::unexpected(bytes.error());
    (*out)[i].Message = std::move(*bytes);
  }
  if (out->empty()) return out;
  std::vector<int64_t> ids;
  for (auto& m : *out) ids.push_back(std::exchange(m.ID, 0));
  if (auto st = DeleteMessagesTx(tx, ids); !st) return std::unexpected(st.error());
  return out;
}

base::Status DeleteMessages(DB& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto del = db.Exec(kDeleteIDs, IDList(ids));
  if (!del) return std::unexpected(del.error());
  return {};
}

base::Status DeleteMessagesTx(Tx& tx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto del = tx.Exec(kDeleteIDs, IDList(ids));
  if (!del) return std::unexpected(del.error());
  return {};
}

base::Status DeleteAllMessagesTx(Tx& tx) {
  // Without a condition the engine drops the table's pages whole instead of
  // taking the rows out one by one.
  auto del = tx.Exec(kDeleteAllMessages);
  if (!del) return std::unexpected(del.error());
  return {};
}

base::Result<std::vector<MessageKey>> OldestMessageKeysTx(Tx& tx, int n, const std::vector<int64_t>& skip) {
  std::vector<MessageKey> out;
  if (n <= 0) return out;
  // The timestamp index holds both columns: the rows themselves are not read.
  auto rows = tx.Query(kOldestKeys, IDList(skip), n);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    MessageKey k;
    if (auto st = rows->Scan(k.ID, k.Timestamp); !st) return std::unexpected(st.error());
    out.push_back(k);
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

base::Result<Blob> MessageBytesTx(Tx& tx, int64_t id) {
  std::optional<Blob> bytes;
  auto st = tx.QueryRow(kShortMessageBytes, id).Scan(bytes);
  if (!st) return std::unexpected(st.error());
  if (bytes) return std::move(*bytes);
  return tx.ReadBlob("messages_to_send", "message", id);
}

base::Result<int64_t> MaxMessageIDTx(Tx& tx) {
  std::optional<int64_t> id;
  if (auto st = tx.QueryRow(kMaxMessageID).Scan(id); !st) return std::unexpected(st.error());
  return id.value_or(0);
}

base::Status SetMessageID(DB& db, int64_t id, const std::string& message_id) {
  auto r = db.Exec(kSetMessageID, message_id, id);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::vector<int64_t>> InOrderMessageIDs(Querier& db) {
  std::vector<int64_t> out;
  auto rows = db.Query(kInOrderIDs);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return std::unexpected(st.error());
    out.push_back(id);
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

base::Status EnsureMessageColumns(DB& db) {
  int64_t tables = 0;
  if (auto st = db.QueryRow("SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = 'messages_to_send'")
                    .Scan(tables);
      !st)
    return st;
  if (tables == 0) return {};
  auto has = [&](const char* column) -> base::Result<bool> {
    int64_t n = 0;
    if (auto st = db.QueryRow("SELECT count(*) FROM pragma_table_info('messages_to_send', 'main') WHERE name = ?",
                              column)
                      .Scan(n);
        !st)
      return std::unexpected(st.error());
    return n != 0;
  };
  // Rows stored before keep no id (each gets one at its next attempt) and
  // keep no order.
  for (auto [column, type] : {std::pair{"message_id", "TEXT"}, std::pair{"in_order", "INTEGER NOT NULL DEFAULT 0"}}) {
    auto there = has(column);
    if (!there) return std::unexpected(there.error());
    if (*there) continue;
    auto r = db.Exec(fmt::format("ALTER TABLE main.messages_to_send ADD COLUMN {} {}", column, type));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

base::Status UpdateMessage(DB& db, int64_t id, const std::vector<uint8_t>& message) {
  auto r = db.Exec(kUpdateMessage, message, id);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::vector<MessageToSend>> PopOldestMessages(DB& db, int n) {
  if (n <= 0) return std::vector<MessageToSend>{};
  return InTransaction(db, [&](Tx& tx) { return PopOldestMessagesTx(tx, n); });
}

base::Result<int64_t> CountAllMessagesTx(Tx& tx) {
  int64_t n = 0;
  if (auto st = tx.QueryRow(kCountMessages).Scan(n); !st) return std::unexpected(st.error());
  return n;
}

CountResult CountAllMessages(DB& db) {
  auto tx = db.Begin();
  if (!tx) return {0, tx.error()};
  auto n = CountAllMessagesTx(*tx);
  if (!n) {
    (void)tx->Rollback();
    return {0, n.error()};
  }
  if (auto st = tx->Commit(); !st) return {*n, st.error()};
  return {*n, std::nullopt};
}

DomainsResult GetWhitelistedCrawlerDomains(DB& db) {
  DomainsResult out;
  auto rows = db.Query(kCrawlerDomains);
  if (!rows) return {{}, rows.error()};
  while (rows->Next()) {
    std::string d;
    if (auto st = rows->Scan(d); !st) return {{}, st.error()};
    out.domains.push_back(std::move(d));
  }
  if (auto st = rows->Err(); !st) out.error = st.error();
  return out;
}

}  // namespace tarrowind::common::db

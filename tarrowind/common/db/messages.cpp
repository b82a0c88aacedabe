#include "tarrowind/common/db/messages.h"

namespace tarrowind::common::db {

using models::MessageToSend;

base::Status InsertManyMessagesTx(Tx& tx, const std::vector<MessageToSend>& messages) {
  auto stmt = tx.Prepare("INSERT INTO messages_to_send (timestamp, message) VALUES (?, ?)");
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& m : messages) {
    if (auto r = stmt->Exec(static_cast<double>(m.Timestamp), m.Message); !r) return std::unexpected(r.error());
  }
  return {};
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

base::Result<std::vector<MessageToSend>> PopOldestMessagesTx(Tx& tx, int n) {
  std::vector<MessageToSend> out;
  if (n <= 0) return out;
  // Ties on timestamp are broken by id, so that the delete below takes
  // exactly the rows read.
  auto rows = tx.Query("SELECT timestamp, message FROM messages_to_send ORDER BY timestamp ASC, id ASC LIMIT ?", n);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    double ts = 0;
    MessageToSend m;
    if (auto st = rows->Scan(ts, m.Message); !st) return std::unexpected(st.error());
    m.Timestamp = static_cast<int64_t>(ts);  // toward zero
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  auto del = tx.Exec(
      "DELETE FROM messages_to_send WHERE id IN "
      "(SELECT id FROM messages_to_send ORDER BY timestamp ASC, id ASC LIMIT ?)",
      n);
  if (!del) return std::unexpected(del.error());
  return out;
}

base::Result<std::vector<MessageToSend>> PopOldestMessages(DB& db, int n) {
  if (n <= 0) return std::vector<MessageToSend>{};
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto msgs = PopOldestMessagesTx(*tx, n);
  if (!msgs) {
    (void)tx->Rollback();
    return msgs;
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return msgs;
}

base::Result<int64_t> CountAllMessagesTx(Tx& tx) {
  int64_t n = 0;
  if (auto st = tx.QueryRow("SELECT COUNT(*) FROM messages_to_send").Scan(n); !st) return std::unexpected(st.error());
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
  auto rows = db.Query("SELECT domain FROM whitelisted_crawler_domains");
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

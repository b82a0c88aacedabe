#pragma once
// The outbound-message table and the allow-listed crawler domains. Each
// message operation comes as a pair: the Tx form runs inside the caller's
// transaction, the other begins and ends its own.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/models/message.h"
#include "tarrowind/common/db/sql.h"

namespace tarrowind::common::db {

// With `ids`, the rows' IDs are given there in the order of `messages`.
base::Status InsertManyMessagesTx(Tx& tx, const std::vector<models::MessageToSend>& messages,
                                  std::vector<int64_t>* ids = nullptr);
base::Status InsertManyMessages(DB& db, const std::vector<models::MessageToSend>& messages);
// Inserts the messages in order under the row IDs first_id, first_id+1, ...
base::Status InsertMessagesWithIDsTx(Tx& tx, std::span<const models::MessageToSend* const> messages,
                                     int64_t first_id);

// Reads and deletes the n rows with the smallest timestamps, oldest first.
base::Result<std::vector<models::MessageToSend>> PopOldestMessagesTx(Tx& tx, int n);
base::Result<std::vector<models::MessageToSend>> PopOldestMessages(DB& db, int n);

// Reads, without deleting, the n rows with the smallest timestamps, oldest
// first, each with its ID, passing over the rows in `skip`.
base::Result<std::vector<models::MessageToSend>> ReadOldestMessages(Querier& db, int n,
                                                                   const std::vector<int64_t>& skip);
// Deletes the rows of these IDs.
base::Status DeleteMessages(DB& db, const std::vector<int64_t>& ids);
base::Status DeleteMessagesTx(Tx& tx, const std::vector<int64_t>& ids);
// Deletes every row.
base::Status DeleteAllMessagesTx(Tx& tx);

// Where a row stands in the order of the table: by timestamp, then by ID.
struct MessageKey {
  int64_t ID = 0;
  double Timestamp = 0;
};
// The keys of the n oldest rows, oldest first, passing over the rows in
// `skip`; the rows' messages are not read.
base::Result<std::vector<MessageKey>> OldestMessageKeysTx(Tx& tx, int n, const std::vector<int64_t>& skip);
// The message bytes of one row.
base::Result<Blob> MessageBytesTx(Tx& tx, int64_t id);
// The largest row ID; 0 when the table is empty.
base::Result<int64_t> MaxMessageIDTx(Tx& tx);
// Gives one row the id its message goes out under.
base::Status SetMessageID(DB& db, int64_t id, const std::string& message_id);
// Adds the columns of message ids and order to a table made before there
// were any; a database without the table is left alone.
base::Status EnsureMessageColumns(DB& db);
// The rows of messages whose gateway keeps order.
base::Result<std::vector<int64_t>> InOrderMessageIDs(Querier& db);
// Replaces the message bytes of one row.
base::Status UpdateMessage(DB& db, int64_t id, const std::vector<uint8_t>& message);

base::Result<int64_t> CountAllMessagesTx(Tx& tx);
// A failing commit gives the count together with the error.
struct CountResult {
  int64_t count = 0;
  std::optional<base::Error> error;
};
CountResult CountAllMessages(DB& db);

// Every domain of whitelisted_crawler_domains; an error reported after the
// last row comes back with the domains read.
struct DomainsResult {
  std::vector<std::string> domains;
  std::optional<base::Error> error;
};
DomainsResult GetWhitelistedCrawlerDomains(DB& db);

}  // namespace tarrowind::common::db

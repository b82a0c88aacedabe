#pragma once
// The remote IP lists kept in the attached ipsetlists file: purposes and
// networks per list identifier.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::db {

// Networks reach the database this many input texts per statement.
inline constexpr size_t kSyncChunkSize = 200;
// The longest list writes commit after about this many rows each, so that
// other writers go ahead between them.
inline constexpr size_t kSyncCommitRows = 10000;

// The purpose of the lists that block. Such a list never holds a network
// shorter than these prefixes, nor one with a loopback or own address of the
// host, nor one that overlaps IPv4's link-local 169.254.0.0/16: a faulty or
// forged list would cut the host off from its clients, from its cloud's
// metadata service, or from itself.
inline constexpr std::string_view kBlockingPurpose = "drop";
inline constexpr int kShortestBlockedPrefix4 = 8;
inline constexpr int kShortestBlockedPrefix6 = 16;
bool CutsTheHostOff(const ip::IPNetwork& n);

// Distinct identifiers, ascending.
base::Result<std::vector<int64_t>> SyncListDistinctIPListIDs(DB& db);
base::Result<std::vector<int64_t>> SyncListDistinctIPListIDsForVersion(DB& db, int version);
base::Result<std::vector<int64_t>> SyncListIPListIDsByPurposeAndVersion(DB& db, const std::string& purpose,
                                                                        int version);
// Whether the tables hold a record or a purpose of the list.
base::Result<bool> SyncIPListHeld(DB& db, int64_t id);
// The number of records of the list and version, capped at `max`.
base::Result<int64_t> SyncCountIPsForIPListID(DB& db, int64_t id, int version, int64_t max);
// The network texts of the list and version, at most `max` of them.
Seq<std::string> SyncListIPsForIPListID(DB& db, int64_t id, int version, int64_t max);

struct PurposeVersion {
  std::string Purpose;
  int Version = 0;
  friend bool operator==(const PurposeVersion&, const PurposeVersion&) = default;
};
base::Result<std::vector<PurposeVersion>> SyncFetchIPListIDsById(DB& db, int64_t id);

// Record count per list that has one of the purposes and any record.
base::Result<std::map<int64_t, int64_t>> SyncGetChecksum(DB& db, const std::vector<std::string>& purposes);
// "map[1:3 7:2]".
std::string FormatChecksum(const std::map<int64_t, int64_t>& m);

// Replaces the list's purposes and adds the networks; texts that are no
// address or network are left out. When the purposes come to include
// kBlockingPurpose, the rows of the list that CutsTheHostOff are deleted in
// the same transaction, and said in a warning with their count.
base::Status SyncBlock(DB& db, const std::vector<std::string>& ips, int64_t id,
                       const std::vector<std::string>& purposes);
base::Status SyncUnblock(DB& db, const std::vector<std::string>& ips, int64_t id);

// The same two writers over a list too long to hold: `next` replaces `out`
// with the next texts, at most `max` of them, and an empty `out` ends the
// list. Every kSyncCommitRows rows are committed as they are written; a
// failure of `next` rolls back the rows not yet committed and is returned.
// `count` is the list's length, for the log lines.
using TextChunks = std::function<base::Status(size_t max, std::vector<std::string>& out)>;
base::Status SyncBlockChunks(DB& db, const TextChunks& next, size_t count, int64_t id,
                             const std::vector<std::string>& purposes);
base::Status SyncUnblockChunks(DB& db, const TextChunks& next, size_t count, int64_t id);
// Deletes every record of the list, kSyncCommitRows per transaction, and
// then its purposes unless `block`. Once `ctx` ends it stops before the
// next transaction and returns the context's error; the transactions
// committed by then stay.
base::Result<int64_t> SyncUnblockAll(DB& db, bool block, int64_t id,
                                     const base::Context& ctx = base::Context::Background());

}  // namespace tarrowind::common::db

/*
 * Turns an address into block parameters: the address is packed into a network, the GRAY row of
 * exactly that network gives a depth, the depth picks a configured timeout, and the timeout is
 * added to the current time. A caller's memo is asked before the database and filled after it.
 * Every path that finds no depth goes on with 0, so a block is always produced.
 */
#include "tarrowind/subsys/alertblocks/alertblocks.h"

#include <chrono>

#include "tarrowind/common/db/sql.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::alertblocks {

namespace {
const common::db::Statement kGrayDepth(
    "SELECT deep FROM iplist WHERE network_address = ? AND netmask = ? AND version = ? AND listname = 'GRAY'");
}  // namespace

base::Result<int64_t> GetDeepValue(common::db::DB& db, const common::ip::IPNetwork& network) {
  int64_t deep = 0;
  auto st = db.QueryRow(kGrayDepth, network.PackedAddress, network.PackedNetmask, network.Version).Scan(deep);
  if (!st) return std::unexpected(st.error());
  // A stored 0 gives 1, which keeps a listed address apart from one without a row, whose depth is
  // 0.
  return deep + 1;
}

Blocks::Blocks(std::shared_ptr<const common::config::AlertConfig> cfg, std::shared_ptr<common::db::DB> db)
    : cfg_(std::move(cfg)), db_(std::move(db)) {}

base::Duration Blocks::GetTimeoutByDepth(int64_t depth) const {
  const auto& t = cfg_->TTL;
  switch (depth) {
    case 0: return t.TimeoutDepth0;
    case 1: return t.TimeoutDepth1;
    case 2: return t.TimeoutDepth2;
    case 3: return t.TimeoutDepth3;
    case 4: return t.TimeoutDepth4;
    case 5: return t.TimeoutDepth5;
    // Depth 6 and above end up here, as would a negative one.
    default: return std::chrono::seconds(kMaxTimeoutSeconds);
  }
}

messages::BlockProperties Blocks::GetBlockParams(std::string_view address, DepthMemo* memo) const {
  int64_t depth = 0;
  // Without a memo the iterator is only a placeholder; the test of memo below comes first, so it
  // is never compared.
  const auto known = memo ? memo->find(std::string(address)) : DepthMemo::iterator();
  if (memo && known != memo->end()) {
    depth = known->second;
  } else if (auto n = common::ip::NewPackedIPNetwork(address); n && db_) {
    // Text that is no address, or a null handle, skips the look-up: depth stays 0 and the memo
    // gets no entry.
    auto d = GetDeepValue(*db_, *n);
    if (d) {
      depth = *d;
      if (memo) memo->emplace(address, depth);
    } else if (!d.error().Is(common::db::ErrNoRows())) {
      logger::S()->Errorf("QueryRow scan failed: {}", d.error());
    } else if (memo) {
      memo->emplace(address, depth);
    }
  }
  // Whole seconds, a fraction dropped toward zero.
  int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(GetTimeoutByDepth(depth)).count();
  // Expiration is wall-clock time in seconds since the epoch, hence the system clock and not a
  // steady one.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return messages::BlockProperties{.Expiration = now + ttl, .Deep = depth, .TTL = ttl};
}

}  // namespace tarrowind::subsys::alertblocks

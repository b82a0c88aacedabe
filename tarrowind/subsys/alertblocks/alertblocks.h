#pragma once
// Block parameters of an alert from its address's repeat depth: the more
// often the address was gray-listed before, the longer the block. One
// instance is shared by the generic sensor and the alert plugin; it keeps
// nothing but its settings, so concurrent calls are safe.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/textfmt.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::subsys::alertblocks {

// Longest block the kernel sets take, in seconds.
inline constexpr int64_t kMaxTimeoutSeconds = 2147483;

// The depth stored in the network's GRAY row, plus one. No row gives the
// database's "no rows" error; a NULL depth fails the read.
base::Result<int64_t> GetDeepValue(common::db::DB& db, const common::ip::IPNetwork& network);

class Blocks {
 public:
  // `db` is the read handle the look-ups run on.
  Blocks(std::shared_ptr<const common::config::AlertConfig> cfg, std::shared_ptr<common::db::DB> db);

  // Depths found for addresses, kept by a caller that asks about many
  // alerts at once. Only answers are kept: a look-up that failed is made
  // (and reported) again.
  using DepthMemo = std::unordered_map<std::string, int64_t>;

  // Depth, TTL and expiration for a single address. Never fails: a failed
  // look-up counts as depth 0. With `memo`, an address's depth is read from
  // the database once for all of the caller's alerts.
  messages::BlockProperties GetBlockParams(std::string_view address, DepthMemo* memo = nullptr) const;
  base::Duration GetTimeoutByDepth(int64_t depth) const;

 private:
  std::shared_ptr<const common::config::AlertConfig> cfg_;
  std::shared_ptr<common::db::DB> db_;
};

}  // namespace tarrowind::subsys::alertblocks

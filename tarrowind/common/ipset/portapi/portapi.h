#pragma once
// The one way the running agent changes blocked ports and the addresses
// still allowed on them: each call writes the port tables in one database
// transaction and changes the per-port and no-redirect sets in the same
// pass, so a change takes effect at once. When a call fails, the
// transaction is rolled back and the set changes it made are undone, so the
// tables and the kernel sets agree. The firewall rules follow the tables at
// the rules manager's next check.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/models/ports.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::db {
class Database;
}
namespace tarrowind::common::ipset::libipset {
class LibipsetApi;
}

namespace tarrowind::common::ipset::portapi {

using db::models::PortProtoPair;

// The results a caller can tell apart; the details go to the log, or follow
// the value's text after ": ".
const base::Error& ErrInternalDatabase();  // "internal database error"
const base::Error& ErrApi();               // "api error": a set change failed
// "invalid port or protocol": a port outside 0-65535 or a protocol word other
// than all, tcp and udp; nothing was done.
const base::Error& ErrInvalidPortProto();
// "nothing done": the call asks for nothing that can be done, such as an
// exemption for a port that is not blocked.
const base::Error& ErrNothingDone();

class Api {
 public:
  virtual ~Api() = default;
  // Blocks each pair (a blocked pair gets the new comment), creates its
  // per-port sets and adds the port to the no-redirect sets.
  virtual base::Status BlockPort(const std::vector<PortProtoPair>& items, const std::string& comment) = 0;
  // Unblocks each pair, empties its per-port sets and removes the port from
  // the no-redirect sets.
  virtual base::Status UnblockPort(const std::vector<PortProtoPair>& items) = 0;
  // Writes the comment (blocking a pair that is not blocked); no set change.
  virtual base::Status EditPort(const std::vector<PortProtoPair>& items, const std::string& comment) = 0;
  // Allows the network on each blocked pair; ErrNothingDone for a pair that
  // is not blocked.
  virtual base::Status IgnoreIP(const std::vector<PortProtoPair>& items, const std::string& comment,
                                const ip::IPNetwork& network) = 0;
  virtual base::Status UnignoreIP(const std::vector<PortProtoPair>& items, const ip::IPNetwork& network) = 0;
  // Writes the exemption's comment; no set change.
  virtual base::Status EditIgnoredIP(const std::vector<PortProtoPair>& items, const std::string& comment,
                                     const ip::IPNetwork& network) = 0;
};

// Over the ipset command object and the read-write handle of `database`
// (looked up at each call).
std::shared_ptr<Api> New(libipset::LibipsetApi& ipset, db::Database& database);

}  // namespace tarrowind::common::ipset::portapi

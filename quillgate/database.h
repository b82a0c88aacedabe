#pragma once
// Looks up a WordPress user's capabilities in the site's MySQL database.
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillgate/parse.h"
#include "quillgate/phpserialize.h"

namespace quillgate {

// Connect, read and write time-out of the database connection, in seconds.
inline constexpr unsigned kTimeoutSeconds = 5;
// A capabilities value above this size is refused before it is unserialized.
inline constexpr unsigned long kMaxCapabilitiesSize = 1 << 20;

struct DBAddress {
  std::string host;
  unsigned port = 3306;
};

// The TCP address that DB_HOST names: "host", "host:port", "[v6]:port" or a
// bare IPv6 address; the port is 3306 when none is given and an empty host
// is 127.0.0.1.
base::Result<DBAddress> SplitDBHost(std::string_view dbHost);

// `name` as a quoted identifier: in backticks, a backtick inside doubled.
std::string QuoteIdentifier(std::string_view name);

// The roles of a decoded capabilities entry: every text key whose value is
// true. Other keys and values are passed over (and logged in debug mode).
std::set<std::string> CapabilitySet(const PHPValue& capabilities);

// The user's capability set, read over one connection with one query. A
// user without a capabilities row has an empty set.
base::Result<std::set<std::string>> getUserCapabilities(std::string_view login, const DBConfig& cfg);

}  // namespace quillgate

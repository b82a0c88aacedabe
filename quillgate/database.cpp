/*
 * Looks up a user's capabilities in the site's MySQL database and returns the names of those that
 * are switched on. getUserCapabilities splits the host setting with SplitDBHost, checks the
 * settings, connects, and runs one prepared query over the users and usermeta tables. The value it
 * fetches is PHP-serialized text, which Unserialize decodes and CapabilitySet reduces to a set of
 * names. A user without a matching row gives an empty set, while a failure on the way gives an
 * error.
 */
#include "quillgate/database.h"

#include <mysql.h>

#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "quillgate/log.h"

namespace quillgate {
namespace {

constexpr unsigned kDefaultPort = 3306;

// Server errors read as "Error 1045 (28000): Access denied ..."; errors of
// the client library (2000 and up) are their message alone.
std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
  if (code > 0 && code < 2000) return fmt::format("Error {} ({}): {}", code, sqlstate, message);
  return message;
}
std::string ConnError(MYSQL* m) { return ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
// A statement keeps its error apart from the connection's. Both helpers read the latest error from
// a live handle, so they must run before it is closed.
std::string StmtError(MYSQL_STMT* st) {
  return ErrorText(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// mysql_close also frees the handle that mysql_init allocated, so it is needed even when
// connecting fails.
struct ConnCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};

// The binding points at value and length without copying them, so both must live until the
// statement has been executed. As the length goes along, a NUL byte or a quote in the value does
// not end it.
MYSQL_BIND TextParam(const std::string& value, unsigned long* length) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(value.data());
  b.buffer_length = value.size();
  *length = value.size();
  b.length = length;
  return b;
}

}  // namespace

base::Result<DBAddress> SplitDBHost(std::string_view dbHost) {
  DBAddress addr;
  std::string_view host = dbHost, port;
  if (!dbHost.empty() && dbHost.front() == '[') {
    size_t close = dbHost.find(']');
    if (close == std::string_view::npos) return base::Fail(fmt::format("missing ']' in address {}", dbHost));
    host = dbHost.substr(1, close - 1);
    std::string_view rest = dbHost.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Fail(fmt::format("unexpected text after ']' in address {}", dbHost));
      port = rest.substr(1);
    }
  } else if (size_t colon = dbHost.find(':'); colon != std::string_view::npos && dbHost.rfind(':') == colon) {
    host = dbHost.substr(0, colon);
    port = dbHost.substr(colon + 1);
  }
  // More than one colon without brackets is a bare IPv6 address.
  addr.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so the end pointer must be checked
    // too: "3306x" is refused, as is a socket path after the colon.
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
      return base::Fail(fmt::format("invalid port {}", base::Quote(port)));
    addr.port = p;
  }
  return addr;
}

// Table names cannot be sent as statement parameters, so they are quoted into the query text.
// Doubling a backtick keeps it part of the name instead of ending the quotes.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::set<std::string> CapabilitySet(const PHPValue& capabilities) {
  std::set<std::string> set;
  for (const auto& e : capabilities.entries) {
    // PHP arrays may have integer keys. Such an entry names no capability, so it is logged and
    // left out.
    if (e.key.kind != PHPValue::Kind::String) {
      Logf("DEBUG: key is not a string: {}", FormatPHPValue(e.key));
      continue;
    }
    // A later entry for the same key replaces an earlier one, as in PHP.
    if (e.value.kind != PHPValue::Kind::Bool) {
      Logf("DEBUG: value is not a bool: {}", FormatPHPValue(e.value));
      // A value such as the integer 1 does not count as switched on, and it also cancels an
      // earlier true for the same key.
      set.erase(e.key.s);
      continue;
    }
    if (e.value.b) {
      set.insert(e.key.s);
    } else {
      set.erase(e.key.s);
    }
  }
  return set;
}

base::Result<std::set<std::string>> getUserCapabilities(std::string_view login, const DBConfig& cfg) {
  auto addr = SplitDBHost(cfg.DBHost);
  if (!addr) return base::Fail(base::Errorf("failed to connect to database: {}", addr.error()));
  // The client library takes C strings, so a NUL byte would silently cut a
  // setting short.
  const std::string* settings[] = {&cfg.DBUser, &cfg.DBPass, &cfg.DBName, &addr->host};
  for (const std::string* s : settings)
    if (s->find('\0') != std::string::npos)
      return base::Fail("failed to connect to database: a connection setting contains a NUL byte");

  // The client library logs in as the process's own user (root here) when
  // none is given; the site's file must name one.
  if (cfg.DBUser.empty()) return base::Fail("failed to connect to database: DB_USER is empty");

  std::unique_ptr<MYSQL, ConnCloser> conn(mysql_init(nullptr));
  if (!conn) return base::Fail("failed to connect to database: out of memory");
  // The host is always reached over TCP, "localhost" included, and no option
  // file is read.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Options take effect only when set between mysql_init and mysql_real_connect.
  mysql_optionsv(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A server that does not answer must not hold the check for long.
  unsigned timeout = kTimeoutSeconds;
  // The limits apply separately to connecting, reading and writing, so the whole check can take
  // longer than one timeout.
  mysql_optionsv(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(conn.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  if (!mysql_real_connect(conn.get(), addr->host.c_str(), cfg.DBUser.c_str(), cfg.DBPass.c_str(),
                          cfg.DBName.c_str(), addr->port, nullptr, 0))
    return base::Fail(fmt::format("failed to ping database: {}", ConnError(conn.get())));

  // With the prefix "wp_" this reads wp_users and wp_usermeta, and the key bound below is
  // "wp_capabilities". The login and the key travel as parameters, not as query text.
  const std::string query = fmt::format(
      "SELECT m.meta_value FROM {} AS u JOIN {} AS m ON u.ID = m.user_id "
      "WHERE u.user_login = ? AND m.meta_key = ?",
      QuoteIdentifier(cfg.TablePrefix + "users"), QuoteIdentifier(cfg.TablePrefix + "usermeta"));
  // Declared after conn and therefore destroyed first, so the statement is closed while its
  // connection still exists.
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(conn.get()));
  if (!stmt) return base::Fail(fmt::format("failed to query database: {}", ConnError(conn.get())));
  auto queryFailed = [&] { return base::Fail(fmt::format("failed to query database: {}", StmtError(stmt.get()))); };
  if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0) return queryFailed();

  // These strings back the parameter buffers, so they are named variables that last beyond the
  // execute call.
  const std::string loginText(login), metaKey = cfg.TablePrefix + "capabilities";
  unsigned long lengths[2];
  MYSQL_BIND params[2] = {TextParam(loginText, &lengths[0]), TextParam(metaKey, &lengths[1])};
  if (mysql_stmt_bind_param(stmt.get(), params) != 0 || mysql_stmt_execute(stmt.get()) != 0) return queryFailed();

  // The value's length is learnt from a first fetch into no buffer.
  unsigned long length = 0;
  my_bool isNull = 0;
  MYSQL_BIND result{};
  result.buffer_type = MYSQL_TYPE_STRING;
  result.length = &length;
  result.is_null = &isNull;
  if (mysql_stmt_bind_result(stmt.get(), &result) != 0) return queryFailed();
  // Only the first row is read. With no buffer bound, a value that is not empty comes back as
  // MYSQL_DATA_TRUNCATED, with its full size in length.
  const int rc = mysql_stmt_fetch(stmt.get());
  if (rc == MYSQL_NO_DATA) {
    Logf("DEBUG: user capabilities not found: {}", login);
    return std::set<std::string>();
  }
  // Truncation is the expected outcome here, and 0 is what an empty or NULL value gives.
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return queryFailed();
  if (isNull) return base::Fail("failed to query database: the capabilities value is NULL");
  // The unserialized form takes many times the text's size.
  if (length > kMaxCapabilitiesSize)
    return base::Fail(fmt::format("failed to query database: the capabilities value is larger than {} bytes",
                                  kMaxCapabilitiesSize));
  std::string value(length, '\0');
  if (length > 0) {
    result.buffer = value.data();
    result.buffer_length = length;
    // Reads column 0 of the same row again from offset 0, now into a buffer of the right size,
    // without moving to the next row.
    if (mysql_stmt_fetch_column(stmt.get(), &result, 0, 0) != 0) return queryFailed();
  }

  Logf("DEBUG: fetched capabilities from database: {}", value);
  auto decoded = Unserialize(value);
  if (!decoded) return base::Fail(base::Errorf("failed to unserialize capabilities: {}", decoded.error()));
  // Text can unserialize well and still be a single value such as a bool, which has no entries to
  // go through.
  if (decoded->kind != PHPValue::Kind::Array)
    return base::Fail("failed to unserialize capabilities: the value is not an array");
  return CapabilitySet(*decoded);
}

}  // namespace quillgate

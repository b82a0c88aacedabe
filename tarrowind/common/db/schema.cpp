/*
 * Builds the databases by running one script, two ATTACH statements followed by the schema text,
 * over a single short-lived connection.
 */
#include "tarrowind/common/db/schema.h"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tarrowind/common/db/sql.h"

namespace tarrowind::common::db {

// Read on the first call and kept for the process; a file that cannot be opened gives an empty
// text, which is kept too, so later calls do not retry.
const std::string& SchemaSQL() {
  static const std::string text = [] {
    std::ifstream in(QTEL_DB_SCHEMA_FILE);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

base::Status CreateSchema(const std::string& dir, const FileNames& names) {
  if (SchemaSQL().empty()) return base::Fail(fmt::format("cannot read {}", QTEL_DB_SCHEMA_FILE));
  sqlite3* raw = nullptr;
  std::string main_path = dir + "/" + names.main;
  if (sqlite3_open(main_path.c_str(), &raw) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null only when memory ran out.
    base::Error e(fmt::format("open {}: {}", main_path, raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_close(raw);
    return std::unexpected(e);
  }
  // Attached first, so that the statements after can name both schemas; quoting doubles an
  // apostrophe in the path.
  std::string sql = fmt::format("ATTACH DATABASE {} AS nonresident; ATTACH DATABASE {} AS ipsetlists;\n",
                                QuoteLiteral(dir + "/" + names.nonresident), QuoteLiteral(dir + "/" + names.ipsetlists)) +
                    SchemaSQL();
  char* err = nullptr;
  int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
  // Copied before sqlite3_free releases the engine's buffer.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(raw);
  if (rc != SQLITE_OK) return base::Fail(fmt::format("schema: {}", msg));
  return {};
}

}  // namespace tarrowind::common::db

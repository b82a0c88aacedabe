#pragma once
// The agent's three SQLite database files behind two handles: a read-write
// handle of one connection whose transactions take the write locks at their
// start, and a read handle of any number of connections. Every connection
// sees the main file as `main` and attaches the two others as `nonresident`
// and `ipsetlists`.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/sql.h"

namespace tarrowind::common::db {

// The read handle: used for look-ups and counts; nothing refuses a write.
struct ReadOnlyDatabase {
  std::shared_ptr<::tarrowind::common::db::DB> DB;
};

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the handles. Only the first call opens anything; later calls
  // return success, also when the first one failed. No connection is made
  // here: each is made, and set up, on first use.
  base::Status Init(const std::string& dir, const std::string& main_file, const std::string& nonresident_file,
                    const std::string& ipsetlists_file);

  // Whether every file opens and reads as a database now (the main file and
  // each attached one), on the read handle.
  base::Status CheckReadable();
  // Whether every file can be written now: a committed write that changes
  // nothing, on the read-write handle.
  base::Status CheckWritable();
  // Whether the file attached as `schema` holds the tables the agent uses
  // there: an error naming the file and the tables it lacks. A file cut to
  // 0 bytes opens as an empty database and one of another program as a
  // database, so only this tells them from the installer's. Success when no
  // file is attached as `schema` (its name was left empty).
  base::Status CheckTables(std::string_view schema);
  // Whether every statement defined (Statements()) that reads the file
  // attached as `schema` can be prepared there: an error naming the file and
  // what the engine finds missing. Nothing is run. Statements that need the
  // columns the agent adds itself are left out unless `added_columns`.
  // Success when no file is attached as `schema`.
  base::Status CheckStatements(std::string_view schema, bool added_columns);

  // The read-write handle; empty before Init.
  const std::shared_ptr<DB>& RW() const { return rw_; }
  // The read handle; empty before Init.
  const std::shared_ptr<::tarrowind::common::db::DB>& RO() const { return ReadOnlyDB.DB; }

  ReadOnlyDatabase ReadOnlyDB;

 private:
  base::Status Open(const std::string& dir, const std::string& main_file, const std::string& nonresident_file,
                    const std::string& ipsetlists_file);

  std::shared_ptr<DB> rw_;
  // The files' paths, each with its schema; an empty name is no file.
  std::vector<std::pair<std::string, std::string>> files_;
  std::once_flag initOnce;
};

// The tables the agent reads or writes in the file it attaches as `schema`,
// those named without a schema under "main". Columns it adds to them itself
// are not its business here.
struct SchemaTables {
  std::string_view schema;
  std::vector<std::string_view> tables;
};
const std::vector<SchemaTables>& AgentTables();

// The process-wide database.
Database& Instance();
// Instance().Init(...), as the start-up calls it.
base::Status Init(const std::string& dir, const std::string& main_file, const std::string& nonresident_file,
                  const std::string& ipsetlists_file);

// The engine's version text, from a private in-memory database.
base::Result<std::string> GetVersion();
// The engine's compile options, one text each.
base::Result<std::vector<std::string>> GetCompileOptions();

// "file:<dir>/<file>?cache=shared&mode=rw", with the characters that would
// end or change the path part of the URI escaped.
std::string FileURI(const std::string& dir, const std::string& file);

// The set-up commands every new connection runs, in order.
std::vector<std::string> SetupCommands(const std::string& dir, const std::string& nonresident_file,
                                       const std::string& ipsetlists_file);

}  // namespace tarrowind::common::db

#include "tarrowind/common/db/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/ranges.h>

#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::db {

namespace {

std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return std::filesystem::path(file).lexically_normal().string();
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

// The path part of a file URI: '%', '?' and '#' would otherwise be read as an
// escape, the start of the parameters or a fragment.
std::string EscapeURIPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Like mkdir -p with mode 0777 before the umask.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
      return base::Fail(fmt::format("mkdir {}: {}", cur.string(), std::generic_category().message(errno)));
  }
  if (!std::filesystem::is_directory(p, ec))
    return base::Fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

template <class T>
base::Result<T> WithMemoryDB(const std::function<base::Result<T>(sqlite3*)>& f) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(":memory:", &raw);
  if (rc != SQLITE_OK) {
    base::Error e(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close(raw);
    return std::unexpected(e);
  }
  auto r = f(raw);
  sqlite3_close(raw);
  return r;
}

base::Result<std::vector<std::string>> QueryTexts(sqlite3* raw, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) != SQLITE_OK) return base::Fail(sqlite3_errmsg(raw));
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    out.emplace_back(t ? t : "");
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return base::Fail(sqlite3_errmsg(raw));
  return out;
}

constexpr const char* kJournalModeCommand = "PRAGMA journal_mode=WAL;";
// The mode without a schema name reaches only the files attached at the
// time: the attached files are switched on their own.
constexpr const char* kNonresidentJournalModeCommand = "PRAGMA nonresident.journal_mode=WAL;";
constexpr const char* kIpsetlistsJournalModeCommand = "PRAGMA ipsetlists.journal_mode=WAL;";

}  // namespace

std::string FileURI(const std::string& dir, const std::string& file) {
  return "file:" + EscapeURIPath(JoinPath(dir, file)) + "?cache=shared&mode=rw";
}

std::vector<std::string> SetupCommands(const std::string& dir, const std::string& nonresident_file,
                                       const std::string& ipsetlists_file) {
  std::vector<std::string> cmds = {
      kJournalModeCommand,
      "PRAGMA synchronous=NORMAL;",
      "PRAGMA foreign_keys=ON;",
      "PRAGMA busy_timeout=30000;",
  };
  // The names come from settings: quoted as a literal, a quote in them stays
  // part of the name.
  if (!nonresident_file.empty()) {
    cmds.push_back(fmt::format("ATTACH DATABASE {} AS nonresident", QuoteLiteral(FileURI(dir, nonresident_file))));
    cmds.push_back(kNonresidentJournalModeCommand);
  }
  if (!ipsetlists_file.empty()) {
    cmds.push_back(fmt::format("ATTACH DATABASE {} AS ipsetlists", QuoteLiteral(FileURI(dir, ipsetlists_file))));
    cmds.push_back(kIpsetlistsJournalModeCommand);
  }
  return cmds;
}

base::Result<std::string> GetVersion() {
  auto r = WithMemoryDB<std::vector<std::string>>([](sqlite3* raw) { return QueryTexts(raw, "SELECT sqlite_version()"); });
  if (!r) return std::unexpected(r.error());
  return r->empty() ? std::string() : r->front();
}

base::Result<std::vector<std::string>> GetCompileOptions() {
  return WithMemoryDB<std::vector<std::string>>(
      [](sqlite3* raw) { return QueryTexts(raw, "PRAGMA compile_options"); });
}

base::Status Database::Init(const std::string& dir, const std::string& main_file,
                            const std::string& nonresident_file, const std::string& ipsetlists_file) {
  // Page caches grow page by page as pages are read, instead of each shared
  // cache taking (and touching) a block for 20 pages at once: the agent's
  // databases are small and mostly idle. Only possible before the library's
  // first use; afterwards the call fails and changes nothing.
  static std::once_flag page_cache_once;
  std::call_once(page_cache_once, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
  auto log = logger::S();
  if (log->Enabled(logger::Level::Debug)) {
    std::string version;
    std::vector<std::string> options;
    if (auto v = GetVersion()) version = *v;
    else log->Errorw("Failed to get DB version", {logger::Err(v.error())});
    if (auto o = GetCompileOptions()) options = *o;
    else log->Errorw("Failed to get DB compile options", {logger::Err(o.error())});
    log->Debugw("Using SQLite", {logger::F("version", version), logger::F("options", options)});
  }
  base::Status result;
  std::call_once(initOnce, [&] { result = Open(dir, main_file, nonresident_file, ipsetlists_file); });
  return result;
}

base::Status Database::Open(const std::string& dir, const std::string& main_file,
                            const std::string& nonresident_file, const std::string& ipsetlists_file) {
  auto log = logger::S();
  log->Info("Creating DB connections");
  if (auto st = MakeDirs(dir); !st)
    return base::Fail(base::Errorf("Failed to create directory ({}) for DB: {}", base::Quote(dir), st.error()));

  files_ = {{"main", JoinPath(dir, main_file)}};
  if (!nonresident_file.empty()) files_.emplace_back("nonresident", JoinPath(dir, nonresident_file));
  if (!ipsetlists_file.empty()) files_.emplace_back("ipsetlists", JoinPath(dir, ipsetlists_file));

  log->Info("Setting up main resident database connections...");
  std::string uri = FileURI(dir, main_file);
  ConnSetup setup;
  setup.uri = uri;
  setup.commands = SetupCommands(dir, nonresident_file, ipsetlists_file);
  setup.before_command = [](const std::string& cmd) {
    logger::S()->Debugw("Executing command from pragmaDriver", {logger::F("command", cmd)});
  };
  // Files the installer made are not in WAL mode yet, and the switch writes
  // them: on a read-only or full disk they are read, and written once they
  // can be, in the mode they have. Said once; the first write that fails
  // says the rest.
  setup.storage_settings = {kJournalModeCommand, kNonresidentJournalModeCommand, kIpsetlistsJournalModeCommand};
  setup.on_storage_setting_failed = [](const std::string& cmd, const base::Error& err) {
    static std::atomic<bool> said = false;
    if (said.exchange(true)) return;
    logger::S()->Warnf("The database files cannot be switched to write-ahead logging ({}), they are used as they are: {}",
                       cmd, err);
  };
  log->Info("Registered sqlite3_with_hooks driver with static PRAGMAs and dynamic ATTACH commands.");

  // Opening a handle connects nothing, so it cannot fail here; connections
  // and their errors come with first use.
  rw_ = std::make_shared<DB>(setup, DB::Options{.max_open = 1, .max_idle = 1, .begin_immediate = true});
  ReadOnlyDB.DB = std::make_shared<DB>(setup, DB::Options{.max_open = 0, .max_idle = 2, .begin_immediate = false});
  log->Info("Main resident Read-Only database connection established.");
  return {};
}

namespace {

// The schemas of the main file and every attached one, as the connection
// that runs `tx` sees them.
base::Result<std::vector<std::string>> SchemaNames(Tx& tx) {
  auto schemas = tx.Query("SELECT name FROM pragma_database_list WHERE name != 'temp'");
  if (!schemas) return std::unexpected(schemas.error());
  std::vector<std::string> names;
  std::string name;
  while (schemas->Next() && schemas->Scan(name)) names.push_back(name);
  if (auto st = schemas->Err(); !st) return std::unexpected(st.error());
  schemas->Close();
  return names;
}

// Runs `look` with the path of the file attached as `schema` in a
// transaction of the read handle `ro`, then rolls back: one transaction, so
// that the file looked at is the one the connection attached. Success
// without `look` when no file is attached as `schema`.
base::Status LookAtFile(const std::shared_ptr<DB>& ro, std::string_view schema,
                        const std::function<base::Status(Tx&, const std::string&)>& look) {
  if (!ro) return base::Fail("database is not initialised");
  auto tx = ro->Begin();
  if (!tx) return std::unexpected(tx.error());
  std::string file;
  if (auto st = tx->QueryRow("SELECT file FROM pragma_database_list WHERE name = ?", schema).Scan(file); !st) {
    if (st.error().Is(ErrNoRows())) return tx->Rollback();
    return st;
  }
  auto looked = look(*tx, file);
  auto rolled = tx->Rollback();
  return looked ? rolled : looked;
}

}  // namespace

base::Status Database::CheckReadable() {
  const auto& ro = ReadOnlyDB.DB;
  if (!ro) return base::Fail("database is not initialised");
  // The engine says only "unable to open database file", or quotes the
  // ATTACH command, for a file that is not there: the path is what helps.
  for (const auto& [schema, path] : files_) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return base::Fail(fmt::format("the database file {} does not exist", path));
    return base::Fail(
        fmt::format("the database file {} cannot be reached: {}", path, std::generic_category().message(errno)));
  }
  // One transaction, so that every statement runs on the one connection
  // that attached the files.
  auto tx = ro->Begin();
  if (!tx) return std::unexpected(tx.error());
  auto names = SchemaNames(*tx);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    // Reads the file's header: a file that is no database fails here.
    int64_t count = 0;
    if (auto st = tx->QueryRow(fmt::format("SELECT count(*) FROM {}.sqlite_master", n)).Scan(count); !st)
      return base::Fail(base::Errorf("{}: {}", n, st.error()));
  }
  return tx->Rollback();
}

base::Status Database::CheckWritable() {
  if (!rw_) return base::Fail("database is not initialised");
  auto tx = rw_->Begin();
  if (!tx) return std::unexpected(tx.error());
  auto names = SchemaNames(*tx);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    // Writing the value back as it is dirties the header page, so the commit
    // has to reach the file.
    int64_t v = 0;
    if (auto st = tx->QueryRow(fmt::format("PRAGMA {}.user_version", n)).Scan(v); !st) return st;
    if (auto r = tx->Exec(fmt::format("PRAGMA {}.user_version = {}", n, v)); !r)
      return base::Fail(base::Errorf("{}: {}", n, r.error()));
  }
  return tx->Commit();
}

const std::vector<SchemaTables>& AgentTables() {
  static const std::vector<SchemaTables> tables = {
      {"main",
       {"iplist", "ignore_list", "remote_proxy", "remote_proxy_group", "whitelisted_crawler_domains", "country",
        "country_list", "messages_to_send", "blocked_port", "ignored_by_port_proto", "incident"}},
      {"nonresident", {"disabled_rules", "disabled_rules_domains"}},
      {"ipsetlists", {"iplistpurpose", "iplistrecord"}},
  };
  return tables;
}

base::Status Database::CheckTables(std::string_view schema) {
  const SchemaTables* wanted = nullptr;
  for (const auto& t : AgentTables())
    if (t.schema == schema) wanted = &t;
  if (!wanted) return base::Fail(fmt::format("no tables are known for the database {}", schema));
  std::string file;
  std::vector<std::string> present;
  auto looked = LookAtFile(ReadOnlyDB.DB, schema, [&](Tx& tx, const std::string& path) -> base::Status {
    file = path;
    auto rows = tx.Query(fmt::format("SELECT name FROM {}.sqlite_master WHERE type = 'table'", schema));
    if (!rows) return base::Fail(base::Errorf("{}: {}", file, rows.error()));
    std::string name;
    while (rows->Next() && rows->Scan(name)) present.push_back(name);
    if (auto st = rows->Err(); !st) return base::Fail(base::Errorf("{}: {}", file, st.error()));
    rows->Close();
    return {};
  });
  if (!looked || file.empty()) return looked;
  std::vector<std::string_view> missing;
  for (auto t : wanted->tables)
    if (std::find(present.begin(), present.end(), t) == present.end()) missing.push_back(t);
  if (missing.empty()) return {};
  if (missing.size() == wanted->tables.size())
    return base::Fail(fmt::format("{} holds none of the agent's tables ({}): an empty file, or another program's "
                                  "database",
                                  file, fmt::join(missing, ", ")));
  return base::Fail(fmt::format("{} lacks the agent's tables {}", file, fmt::join(missing, ", ")));
}

base::Status Database::CheckStatements(std::string_view schema, bool added_columns) {
  std::string file;
  // One missing column fails many statements alike: each text once.
  std::vector<std::string> faults;
  auto looked = LookAtFile(ReadOnlyDB.DB, schema, [&](Tx& tx, const std::string& path) -> base::Status {
    file = path;
    for (const Statement* s : Statements()) {
      if (s->Schema() != schema) continue;
      if (!added_columns && s->NeedsColumns() == Statement::Columns::kAdded) continue;
      if (auto st = tx.CheckCompiles(s->Sql()); !st) {
        std::string text = st.error().Message();
        if (std::find(faults.begin(), faults.end(), text) == faults.end()) faults.push_back(std::move(text));
      }
    }
    return {};
  });
  if (!looked || faults.empty()) return looked;
  return base::Fail(fmt::format("{} does not have the layout the agent reads: {}", file, fmt::join(faults, "; ")));
}

Database& Instance() {
  static auto* d = new Database();
  return *d;
}

base::Status Init(const std::string& dir, const std::string& main_file, const std::string& nonresident_file,
                  const std::string& ipsetlists_file) {
  return Instance().Init(dir, main_file, nonresident_file, ipsetlists_file);
}

}  // namespace tarrowind::common::db

#include "tarrowind/common/db/db.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"

namespace tarrowind::common::db {
namespace {

using qtel::testing::TempDir;

std::string Text(DB& h, const std::string& sql) {
  std::string out;
  auto st = h.QueryRow(sql).Scan(out);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
  return out;
}

TEST(DatabaseTest, EveryConnectionIsSetUpAndSeesAllThreeFiles) {
  TempDir dir;
  ASSERT_TRUE(CreateSchema(dir.path()));
  Database d;
  ASSERT_TRUE(d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  for (DB* h : {d.RW().get(), d.RO().get()}) {
    EXPECT_EQ(Text(*h, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Text(*h, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(Text(*h, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(Text(*h, "PRAGMA busy_timeout"), "30000");
    EXPECT_EQ(Text(*h, "SELECT group_concat(name, ',') FROM pragma_database_list"), "main,nonresident,ipsetlists");
    EXPECT_EQ(Text(*h, "SELECT count(*) FROM nonresident.disabled_rules"), "0");
    EXPECT_EQ(Text(*h, "SELECT count(*) FROM ipsetlists.iplistrecord"), "0");
  }
  // Foreign keys are enforced on the connection, attached files included.
  auto bad = d.RW()->Exec("INSERT INTO nonresident.disabled_rules_domains (disabled_rule_id_id, domain) VALUES (7, 'x')");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<SqliteError>()->code, SQLITE_CONSTRAINT);
}

TEST(DatabaseTest, SetupCommandsInOrder) {
  auto cmds = SetupCommands("/var/quorvantel", "quorvantel.db", "quorvantel-ipsetlists.db");
  std::vector<std::string> want = {
      "PRAGMA journal_mode=WAL;",
      "PRAGMA synchronous=NORMAL;",
      "PRAGMA foreign_keys=ON;",
      "PRAGMA busy_timeout=30000;",
      "ATTACH DATABASE 'file:/var/quorvantel/quorvantel.db?cache=shared&mode=rw' AS nonresident",
      "PRAGMA nonresident.journal_mode=WAL;",
      "ATTACH DATABASE 'file:/var/quorvantel/quorvantel-ipsetlists.db?cache=shared&mode=rw' AS ipsetlists",
      "PRAGMA ipsetlists.journal_mode=WAL;",
  };
  EXPECT_EQ(cmds, want);
  EXPECT_EQ(SetupCommands("/d", "", "").size(), 4u);
  EXPECT_EQ(FileURI("/d/", "main.db"), "file:/d/main.db?cache=shared&mode=rw");
}

TEST(DatabaseTest, NamesWithQuotesAndUriCharactersStayNames) {
  TempDir top;
  std::string dir = top / "it's a ?dir#1 %41";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  FileNames names{.main = "m'ain.db", .nonresident = "non'; DROP TABLE iplist; --.db", .ipsetlists = "l?ists.db"};
  ASSERT_TRUE(CreateSchema(dir, names));
  Database d;
  ASSERT_TRUE(d.Init(dir, names.main, names.nonresident, names.ipsetlists));
  EXPECT_EQ(Text(*d.RW(), "SELECT count(*) FROM ipsetlists.iplistpurpose"), "0");
  EXPECT_EQ(Text(*d.RO(), "SELECT count(*) FROM iplist"), "0");
  // Nothing was created beside the three files (and their WAL companions).
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    EXPECT_TRUE(n.starts_with(names.main) || n.starts_with(names.nonresident) || n.starts_with(names.ipsetlists)) << n;
  }
}

TEST(DatabaseTest, MissingMainFileFailsStatementsUntilItExists) {
  TempDir dir;
  Database d;
  ASSERT_TRUE(d.Init(dir / "sub/dir", "main.db", "", ""));  // directories are made
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub/dir"));
  auto r = d.RO()->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/dir/main.db"));  // never created by the agent
  EXPECT_FALSE(d.RW()->Begin());
  ASSERT_TRUE(CreateSchema(dir / "sub/dir", {.main = "main.db"}));
  EXPECT_TRUE(d.RO()->Exec("SELECT 1"));
  EXPECT_TRUE(d.RW()->Exec("DELETE FROM iplist"));
}

// The files hold attackers' addresses and queued reports: the installer
// makes them readable by their owner only (also files an earlier run left
// readable to all), and the write-ahead files the agent's writes bring
// follow their database file.
TEST(DatabaseTest, InstallerCreatesFilesReadableByTheOwnerOnly) {
  TempDir dir;
  const std::string script = qtel::testing::SourceDir() + "/scripts/create-databases.sh";
  const std::vector<std::string> files = {"quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"};
  auto mode = [&](const std::string& f) {
    return std::filesystem::status(dir / f).permissions() & std::filesystem::perms::all;
  };
  ASSERT_EQ(qtel::testing::RunCommand({"bash", script, dir.path()}).status, 0);
  for (const auto& f : files) EXPECT_EQ(mode(f), std::filesystem::perms(0600)) << f;
  std::filesystem::permissions(dir / files[0], std::filesystem::perms(0644));
  ASSERT_EQ(qtel::testing::RunCommand({"bash", script, dir.path()}).status, 0);
  EXPECT_EQ(mode(files[0]), std::filesystem::perms(0600));

  Database d;
  ASSERT_TRUE(d.Init(dir.path(), files[0], files[1], files[2]));
  for (const auto& t : AgentTables()) EXPECT_TRUE(d.CheckTables(t.schema)) << t.schema;
  ASSERT_TRUE(d.CheckWritable());  // a write to each file, its connection kept open
  for (const auto& f : files)
    for (const char* suffix : {"-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(dir / (f + suffix))) << f << suffix;
      EXPECT_EQ(mode(f + suffix), std::filesystem::perms(0600)) << f << suffix;
    }
}

TEST(DatabaseTest, AttachmentFailures) {
  TempDir dir;
  ASSERT_TRUE(CreateSchema(dir.path()));
  {
    // Without a remote-list file name the attachment is left out.
    Database d;
    ASSERT_TRUE(d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", ""));
    auto r = d.RO()->Exec("SELECT count(*) FROM ipsetlists.iplistrecord");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no such table: ipsetlists.iplistrecord");
    EXPECT_TRUE(d.RW()->Exec("SELECT count(*) FROM iplist"));
  }
  std::filesystem::remove(dir / "quorvantel-ipsetlists.db");
  Database d;
  ASSERT_TRUE(d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  for (DB* h : {d.RW().get(), d.RO().get()}) {
    auto r = h->Exec("SELECT count(*) FROM iplist");
    ASSERT_FALSE(r);
    std::string uri = "file:" + dir.path() + "/quorvantel-ipsetlists.db?cache=shared&mode=rw";
    EXPECT_EQ(r.error().Message(), "failed to execute command 'ATTACH DATABASE '" + uri +
                                       "' AS ipsetlists': unable to open database: " + uri);
    EXPECT_EQ(r.error().Causes().at(0).As<SqliteError>()->code, SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvantel-ipsetlists.db"));
}

// Files that open as databases but are not the installer's: cut to 0 bytes
// (an install cut short, a full disk), another program's database, one
// from a schema that lacks tables. Each is named with what it lacks; columns
// the agent adds itself are not asked for.
TEST(DatabaseTest, CheckTablesNamesTheFileAndWhatItLacks) {
  const FileNames names;
  struct Case {
    std::string name;
    std::string file;  // the file changed after the schema was made
    bool cut;          // truncated to 0 bytes first
    std::string sql;   // then run on it
    std::map<std::string, std::string> want;  // schema -> error text, "" for success
  };
  const std::string none = " holds none of the agent's tables (";
  const std::vector<Case> cases = {
      {"the installer's files", "", false, "", {{"main", ""}, {"nonresident", ""}, {"ipsetlists", ""}}},
      {"an older outbound table, without the columns added at start", names.main, false,
       "DROP TABLE messages_to_send;"
       "CREATE TABLE messages_to_send (id INTEGER PRIMARY KEY, timestamp REAL, message BLOB)",
       {{"main", ""}}},
      {"a resident file of 0 bytes", names.main, true, "",
       {{"main", none + "iplist, ignore_list, remote_proxy, remote_proxy_group, whitelisted_crawler_domains, "
                        "country, country_list, messages_to_send, blocked_port, ignored_by_port_proto, incident): "
                        "an empty file, or another program's database"},
        {"nonresident", ""},
        {"ipsetlists", ""}}},
      {"another program's resident file", names.main, true, "CREATE TABLE settings (k TEXT, v TEXT)",
       {{"main", none + "iplist, "}}},
      {"a resident file without the port tables", names.main, false,
       "DROP TABLE ignored_by_port_proto; DROP TABLE blocked_port",
       {{"main", " lacks the agent's tables blocked_port, ignored_by_port_proto"}}},
      {"a remote-list file of 0 bytes", names.ipsetlists, true, "",
       {{"main", ""}, {"ipsetlists", none + "iplistpurpose, iplistrecord): "}}},
      {"a nonresident file of 0 bytes", names.nonresident, true, "",
       {{"nonresident", none + "disabled_rules, disabled_rules_domains): "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(CreateSchema(dir.path()));
    if (c.cut) std::filesystem::resize_file(dir / c.file, 0);
    if (!c.sql.empty()) {
      auto r = qtel::testing::RunCommand({"sqlite3", dir / c.file, c.sql});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    Database d;
    ASSERT_TRUE(d.Init(dir.path(), names.main, names.nonresident, names.ipsetlists));
    ASSERT_TRUE(d.CheckReadable());  // they all open as databases
    for (const auto& [schema, want] : c.want) {
      auto st = d.CheckTables(schema);
      if (want.empty()) {
        EXPECT_TRUE(st) << schema << ": " << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st) << schema;
      const std::map<std::string, std::string> files = {
          {"main", names.main}, {"nonresident", names.nonresident}, {"ipsetlists", names.ipsetlists}};
      const std::string file = dir.path() + "/" + files.at(schema);
      EXPECT_TRUE(st.error().Message().starts_with(file + want)) << st.error().Message();
    }
  }
  // A file not attached is not asked for.
  TempDir dir;
  ASSERT_TRUE(CreateSchema(dir.path()));
  Database d;
  ASSERT_TRUE(d.Init(dir.path(), names.main, "", ""));
  EXPECT_TRUE(d.CheckTables("nonresident"));
  EXPECT_TRUE(d.CheckTables("ipsetlists"));
}

// Files with every table but one of another layout: each statement the
// agent runs on it is prepared, and what the engine misses is named with the
// file, each text once however many statements miss it. The columns the
// agent adds itself count only once it could add them.
TEST(DatabaseTest, CheckStatementsNamesTheFileAndWhatItMisses) {
  const FileNames names;
  struct Case {
    std::string name;
    std::string file;  // the file changed after the schema was made
    std::string sql;   // run on it
    bool added_columns;
    std::string schema;
    std::string fault;  // the engine's words in the error; "" for success
  };
  const std::string older_outbound =
      "DROP TABLE messages_to_send;"
      "CREATE TABLE messages_to_send (id INTEGER PRIMARY KEY, timestamp REAL NOT NULL, message BLOB NOT NULL)";
  const std::vector<Case> cases = {
      {"the installer's resident file", "", "", true, "main", ""},
      {"the installer's remote-list file", "", "", true, "ipsetlists", ""},
      {"an older outbound table, the columns not added", names.main, older_outbound, false, "main", ""},
      {"an older outbound table, the columns said added", names.main, older_outbound, true, "main",
       "no such column: message_id"},
      {"an iplist without its scope", names.main, "DROP INDEX iplist_scope; ALTER TABLE iplist DROP COLUMN scope",
       false, "main", "no such column: scope"},
      {"remote-list records of other columns", names.ipsetlists,
       "DROP TABLE iplistrecord; CREATE TABLE iplistrecord (iplist_id INTEGER, network TEXT)", true, "ipsetlists",
       "no such column: network_address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(CreateSchema(dir.path()));
    if (!c.sql.empty()) {
      auto r = qtel::testing::RunCommand({"sqlite3", dir / c.file, c.sql});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    Database d;
    ASSERT_TRUE(d.Init(dir.path(), names.main, names.nonresident, names.ipsetlists));
    auto st = d.CheckStatements(c.schema, c.added_columns);
    if (c.fault.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    const std::string& msg = st.error().Message();
    EXPECT_TRUE(msg.starts_with(dir.path() + "/" + c.file + " does not have the layout the agent reads: ")) << msg;
    EXPECT_NE(msg.find(c.fault), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.fault), msg.rfind(c.fault)) << msg;  // said once
  }
  // A file not attached is not asked for.
  TempDir dir;
  ASSERT_TRUE(CreateSchema(dir.path()));
  ASSERT_EQ(qtel::testing::RunCommand({"sqlite3", dir / names.ipsetlists, "DROP TABLE iplistrecord"}).status, 0);
  Database d;
  ASSERT_TRUE(d.Init(dir.path(), names.main, "", ""));
  EXPECT_TRUE(d.CheckStatements("ipsetlists", true));
}

// The engine says "unable to open database file" for a missing main file
// and quotes the ATTACH command for a missing attached one: the check says
// which file.
TEST(DatabaseTest, CheckReadableNamesAMissingFile) {
  const FileNames names;
  for (const std::string& missing : {names.main, names.nonresident, names.ipsetlists}) {
    SCOPED_TRACE(missing);
    TempDir dir;
    ASSERT_TRUE(CreateSchema(dir.path()));
    std::filesystem::remove(dir / missing);
    Database d;
    ASSERT_TRUE(d.Init(dir.path(), names.main, names.nonresident, names.ipsetlists));
    auto st = d.CheckReadable();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "the database file " + dir.path() + "/" + missing + " does not exist");
  }
}

TEST(DatabaseTest, InitOpensOnceAndReportsDirectoryFailure) {
  TempDir dir;
  qtel::testing::WriteFile(dir / "file", "x");
  Database bad;
  auto st = bad.Init(dir / "file/sub", "m.db", "", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Failed to create directory (\"" + dir.path() + "/file/sub\") for DB: "))
      << st.error().Message();
  // Later calls open nothing and succeed, also after a failure.
  EXPECT_TRUE(bad.Init(dir.path(), "m.db", "", ""));
  EXPECT_FALSE(bad.RW());

  ASSERT_TRUE(CreateSchema(dir.path()));
  Database d;
  ASSERT_TRUE(d.Init(dir.path(), "quorvantel-resident.db", "", ""));
  auto first = d.RW();
  EXPECT_TRUE(d.Init(dir / "elsewhere", "other.db", "x.db", "y.db"));
  EXPECT_EQ(d.RW(), first);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(DatabaseTest, VersionProbes) {
  auto v = GetVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, sqlite3_libversion());
  auto o = GetCompileOptions();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->empty());
}

using HandlesTest = DatabaseFixture;

TEST_F(HandlesTest, WriteTransactionsFromTwoTasksSerialise) {
  auto first = d_.RW()->Begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Exec("INSERT INTO messages_to_send (timestamp, message) VALUES (1, x'01')"));
  std::atomic<bool> second_began{false};
  std::thread t([&] {
    auto second = d_.RW()->Begin();
    ASSERT_TRUE(second);
    second_began = true;
    int64_t n = 0;
    ASSERT_TRUE(second->QueryRow("SELECT count(*) FROM messages_to_send").Scan(n));
    EXPECT_EQ(n, 1);  // sees the first one's commit
    ASSERT_TRUE(second->Commit());
  });
  // The pool's figures show the second task waiting for the only connection.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return d_.RW()->Stats().wait_count == 1; }));
  auto busy = d_.RW()->Stats();
  EXPECT_EQ(busy.max_open, 1);
  EXPECT_EQ(busy.in_use, 1);
  EXPECT_EQ(busy.idle, 0);
  EXPECT_FALSE(second_began);
  ASSERT_TRUE(first->Commit());
  t.join();
  EXPECT_TRUE(second_began);
  auto after = d_.RW()->Stats();
  EXPECT_EQ(after.in_use, 0);
  EXPECT_GT(after.wait_duration.count(), 0);
}

// A writer that commits and begins again at once (a long write committing
// every few thousand rows) hands the connection to the task that waited
// meanwhile instead of taking it back itself.
TEST_F(HandlesTest, AWaitingWriterGoesBeforeTheHolderAsksAgain) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard lk(mu);
    order.emplace_back(who);
  };
  auto first = d_.RW()->Begin();
  ASSERT_TRUE(first);
  std::thread waiter([&] {
    auto tx = d_.RW()->Begin();
    ASSERT_TRUE(tx);
    note("waiter");
    ASSERT_TRUE(tx->Commit());
  });
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return d_.RW()->Stats().wait_count == 1; }));
  ASSERT_TRUE(first->Commit());
  auto again = d_.RW()->Begin();
  ASSERT_TRUE(again);
  note("holder");
  ASSERT_TRUE(again->Commit());
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"}));
}

TEST_F(HandlesTest, ImmediateTransactionLocksOutOtherProcesses) {
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  // Another process (the sqlite3 shell) cannot write while the transaction
  // is open, though it has not written anything yet.
  auto r = qtel::testing::RunCommand({"sqlite3", "-cmd", ".timeout 50", dir_ / "quorvantel-resident.db",
                                      "INSERT INTO blocked_port (port, proto) VALUES (1, 'tcp')"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("locked"), std::string::npos) << r.output;
  ASSERT_TRUE(tx->Rollback());
}

TEST_F(HandlesTest, OwnTransactionMakesTheHandleFailFastInsteadOfHanging) {
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  auto start = std::chrono::steady_clock::now();
  auto r = d_.RW()->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConnHeldBySelf()));
  EXPECT_FALSE(d_.RW()->Begin());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(d_.RW()->Exec("SELECT 1"));
  EXPECT_TRUE(tx->Commit().error().Is(ErrTxDone()));
}

TEST_F(HandlesTest, RowsLeftOpenPastCommitKeepTheConnection) {
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO blocked_port (port, proto) VALUES (1, 'tcp'), (2, 'tcp')"));
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  auto rows = tx->Query("SELECT port FROM blocked_port ORDER BY port");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(tx->Commit());
  // Nobody else gets the connection while the rows still read from it.
  EXPECT_TRUE(d_.RW()->Exec("SELECT 1").error().Is(ErrConnHeldBySelf()));
  ASSERT_TRUE(rows->Next());
  int port = 0;
  ASSERT_TRUE(rows->Scan(port));
  EXPECT_EQ(port, 2);
  rows->Close();
  EXPECT_TRUE(d_.RW()->Exec("SELECT 1"));
}

TEST_F(HandlesTest, ReaderWaitsForTableLockOfWriterInsteadOfFailing) {
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO blocked_port (port, proto) VALUES (22, 'tcp')"));
  std::atomic<bool> read{false};
  int64_t seen = -1;
  std::thread t([&] {
    auto st = d_.RO()->QueryRow("SELECT count(*) FROM blocked_port").Scan(seen);
    EXPECT_TRUE(st) << st.error().Message();
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(read);  // waiting on the shared-cache table lock
  ASSERT_TRUE(tx->Commit());
  t.join();
  EXPECT_EQ(seen, 1);
}

TEST_F(HandlesTest, ReaderAskingForTheWriterWhileTheWriterWaitsForItFailsAtOnce) {
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO blocked_port (port, proto) VALUES (1, 'tcp'), (2, 'tcp')"));
  // The writer holds the read-write handle's only connection in a transaction.
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  std::atomic<bool> reader_holds{false}, writer_done{false};
  std::optional<base::Error> reader_err;
  std::thread reader([&] {
    auto rows = d_.RO()->Query("SELECT port FROM blocked_port");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());  // holds the table's read lock
    reader_holds = true;
    // The writer is about to wait for this task's table lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = d_.RW()->Exec("INSERT INTO blocked_port (port, proto) VALUES (3, 'tcp')");
    if (!r) reader_err = r.error();
  });
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return reader_holds.load(); }));
  auto start = std::chrono::steady_clock::now();
  auto w = tx->Exec("INSERT INTO blocked_port (port, proto) VALUES (4, 'tcp')");
  reader.join();
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(tx->Commit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(reader_err.has_value());
  EXPECT_TRUE(reader_err->Is(ErrWaitWhileHolding())) << reader_err->Message();
}

TEST_F(HandlesTest, TableLockOfTheTasksOwnTransactionFailsAtOnce) {
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO blocked_port (port, proto) VALUES (22, 'tcp')"));
  auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  auto st = d_.RO()->QueryRow("SELECT count(*) FROM blocked_port").Scan(n);
  ASSERT_FALSE(st);
  auto* kind = st.error().As<SqliteError>();
  ASSERT_NE(kind, nullptr) << st.error().Message();
  EXPECT_EQ(kind->code, SQLITE_LOCKED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Count("SELECT count(*) FROM blocked_port"), 1);
}

TEST_F(HandlesTest, WriteInsideASequenceConsumerIsRefused) {
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO blocked_port (port, proto) VALUES (1, 'tcp'), (2, 'udp')"));
  auto ports = MakeSeq<int64_t>([this](const Yield<int64_t>& yield) {
    auto rows = d_.RO()->Query("SELECT port FROM blocked_port ORDER BY port");
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      int64_t port = 0;
      ASSERT_TRUE(rows->Scan(port));
      if (!yield(port)) return;
    }
  });
  std::vector<std::string> errors;
  std::vector<int64_t> seen;
  auto start = std::chrono::steady_clock::now();
  ports([&](base::Result<int64_t> port) {
    seen.push_back(*port);
    // A different table: nothing would even block it, and still it is refused.
    auto w = d_.RW()->Exec("INSERT INTO messages_to_send (timestamp, message) VALUES (1, x'01')");
    errors.push_back(w ? "" : w.error().Message());
    EXPECT_FALSE(d_.RW()->Begin());
    // Reading is fine.
    EXPECT_TRUE(d_.RO()->Exec("SELECT 1"));
    return true;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(errors, std::vector<std::string>(2, ErrWriteInConsumer().Message()));
  // Collected first, the rows may be written from.
  EXPECT_TRUE(d_.RW()->Exec("INSERT INTO messages_to_send (timestamp, message) VALUES (1, x'01')"));
}

// After a flood the pools keep no connection it filled: the idle ones close,
// one in use stays, and the next statement opens a connection afresh.
TEST_F(HandlesTest, IdleConnectionsCloseAndTheNextStatementReopens) {
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO messages_to_send (timestamp, message) VALUES (1, x'01')"));
  auto held = d_.RO()->Begin();
  ASSERT_TRUE(held);
  EXPECT_EQ(Count("SELECT count(*) FROM messages_to_send"), 1);  // a second reader, idle again
  ASSERT_EQ(d_.RW()->Stats().idle, 1);
  ASSERT_EQ(d_.RO()->Stats().idle, 1);
  CloseIdleConnections();
  auto rw = d_.RW()->Stats(), ro = d_.RO()->Stats();
  EXPECT_EQ(rw.idle, 0);
  EXPECT_EQ(rw.open, 0);
  EXPECT_EQ(ro.idle, 0);
  EXPECT_EQ(ro.open, 1);  // the one in use
  int64_t n = 0;
  ASSERT_TRUE(held->QueryRow("SELECT count(*) FROM messages_to_send").Scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(held->Commit());
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO messages_to_send (timestamp, message) VALUES (2, x'02')"));
  EXPECT_EQ(Count("SELECT count(*) FROM messages_to_send"), 2);
}

TEST_F(HandlesTest, ClosedHandleRefusesStatements) {
  ASSERT_TRUE(d_.RW()->Exec("SELECT 1"));
  ASSERT_TRUE(d_.RW()->Close());
  auto r = d_.RW()->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDBClosed()));
  EXPECT_TRUE(d_.RO()->Exec("SELECT 1"));
}

}  // namespace
}  // namespace tarrowind::common::db

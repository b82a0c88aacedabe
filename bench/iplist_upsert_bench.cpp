// 100,000 iplist rows written in one transaction: through UpsertManyInIpList
// on the read-write handle, and through a bare C API loop that opens the same
// URI, runs the same set-up, "BEGIN IMMEDIATE", one prepared
// INSERT OR REPLACE stepped per row, and "COMMIT". The table is emptied
// (untimed) before every iteration.
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/schema.h"

namespace db = tarrowind::common::db;

namespace {

// Both benchmarks write this many rows per iteration and derive their item rates from it.
constexpr int kRows = 100000;

// The database directory, its open handles and the rows to write, built once and shared, so that
// both benchmarks write identical rows to the same file. A failed set-up step aborts, as no figure
// would mean anything after it.
struct Fixture {
  std::string dir;
  db::Database database;
  std::vector<db::IpListModelPtr> rows;

  Fixture() {
    char tmpl[] = "/tmp/qtel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!db::CreateSchema(dir)) std::abort();
    if (!database.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) std::abort();
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      // The index is spread over three bytes, so the addresses are all distinct and no row
      // replaces another within a run: i = 99999 gives 10.1.134.159.
      auto m = db::models::NewIpListModelFromStr(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), "GRAY");
      rows.push_back((*m)->WithExpiration(1900000000)->WithDeep(1)->WithComment("bench")->WithImportedFrom("bench"));
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  void Empty() {
    if (!database.RW()->Exec("DELETE FROM iplist")) std::abort();
  }
};

Fixture& F() {
  // Built on the first call, which a benchmark makes before its timed loop, and destroyed at
  // process exit.
  static Fixture f;
  return f;
}

// An absent value is stored as NULL, not as an empty string. SQLITE_TRANSIENT makes SQLite copy
// the bytes during the call. Parameter indexes start at 1.
void BindText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, i);
}
template <class T>
void BindInt(sqlite3_stmt* s, int i, const std::optional<T>& v) {
  if (v) sqlite3_bind_int64(s, i, *v);
  else sqlite3_bind_null(s, i);
}

void Check(int rc, sqlite3* h) {
  // Exec, open and prepare succeed with SQLITE_OK, while a finished INSERT step returns
  // SQLITE_DONE; other results end the process.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    fmt::print(stderr, "sqlite: {}\n", sqlite3_errmsg(h));
    std::abort();
  }
}

void BM_ProjectUpsertMany(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.Empty();
    state.ResumeTiming();
    auto r = db::UpsertManyInIpList(*f.database.RW(), f.rows);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The lower bound to compare with: same rows and columns, but no project code between the loop and
// SQLite. It uses its own connection beside the fixture's open one.
void BM_RawCApiLoop(benchmark::State& state) {
  auto& f = F();
  sqlite3* h = nullptr;
  Check(sqlite3_open_v2(db::FileURI(f.dir, "quorvantel-resident.db").c_str(), &h,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr),
        h);
  for (const auto& cmd : db::SetupCommands(f.dir, "quorvantel.db", "quorvantel-ipsetlists.db"))
    Check(sqlite3_exec(h, cmd.c_str(), nullptr, nullptr, nullptr), h);
  sqlite3_stmt* s = nullptr;
  // Prepared once, before the loop, so that parsing the SQL is not in the figures.
  Check(sqlite3_prepare_v2(h,
                           "INSERT OR REPLACE INTO iplist (ip, listname, expiration, imported_from, ctime, deep, "
                           "comment, country_id, captcha_passed, manual, full_access, auto_whitelisted, "
                           "network_address, netmask, version, scope) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &s, nullptr),
        h);
  for (auto _ : state) {
    state.PauseTiming();
    Check(sqlite3_exec(h, "DELETE FROM iplist", nullptr, nullptr, nullptr), h);
    state.ResumeTiming();
    // Takes the write lock at once instead of at the first INSERT. One transaction for all rows
    // means one commit, not 100,000.
    Check(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), h);
    for (const auto& r : f.rows) {
      // The numbers follow the INSERT's column list, so a column added or moved there must be
      // changed here too.
      sqlite3_bind_text(s, 1, r->IpStr.data(), static_cast<int>(r->IpStr.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, r->ListName.data(), static_cast<int>(r->ListName.size()), SQLITE_TRANSIENT);
      BindInt(s, 3, r->Expiration);
      BindText(s, 4, r->ImportedFrom);
      BindInt(s, 5, r->Ctime);
      BindInt(s, 6, r->Deep);
      BindText(s, 7, r->Comment);
      BindText(s, 8, r->CountryId);
      sqlite3_bind_int64(s, 9, r->CaptchaPassed);
      sqlite3_bind_int64(s, 10, r->Manual);
      BindInt(s, 11, r->FullAccess);
      BindInt(s, 12, r->AutoWhitelisted);
      sqlite3_bind_int64(s, 13, r->NetworkAddress);
      sqlite3_bind_int64(s, 14, r->Netmask);
      sqlite3_bind_int64(s, 15, r->Version);
      BindText(s, 16, r->Scope);
      Check(sqlite3_step(s), h);
      // A stepped statement must be reset before it can be bound again. Reset keeps old bindings,
      // but all 16 are set anew for each row, NULLs included.
      sqlite3_reset(s);
    }
    Check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h);
  }
  // The statement goes first: sqlite3_close_v2 keeps a connection alive while a statement on it is
  // unfinalized.
  sqlite3_finalize(s);
  sqlite3_close_v2(h);
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// Much of a commit is waiting for the disk: real time, not CPU time.
BENCHMARK(BM_ProjectUpsertMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawCApiLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The project's path is registered again after the raw loop; a gap between its two figures shows
// drift over the run, to be weighed when comparing it with the raw loop.
BENCHMARK(BM_ProjectUpsertMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();

// Heap taken per pending incident in the aggregate plugin during one
// interval: 10,000 distinct attackers, as a flood on the generic socket and
// as audit-log incidents with their request headers. Fails when a pending
// incident costs more than its budget.
//
// BM_IncidentListStored: the persistent-storage plugin writing one flushed
// list of 10,000 incidents into the agent's database (real SQLite, the
// project's schema and connection settings); fails unless every row is there.
//
// BM_FlushPeak: one flush of 10,000 pending incidents on its whole way: the
// list on the bus, the persistent-storage plugin writing its rows, the API
// client writing it for its outbound queue, whose full buffer spills it into
// the table; then the 1,000 newer messages that push it out of the table
// again. Every C++ and SQLite allocation is counted, so the figures are the
// exact peaks of heap in use above what was in use before each step; the run
// fails when either passes its budget or the list did not reach the table.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/plugins/aggregate/aggregate.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/client.h"
#include "tarrowind/plugins/persistent_storage/persistent_storage.h"

namespace {

std::atomic<int64_t> g_heapNow{0};
std::atomic<int64_t> g_heapPeak{0};

void CountAlloc(void* p) {
  if (!p) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const auto now = g_heapNow.fetch_add(n, std::memory_order_relaxed) + n;
  auto peak = g_heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void CountFree(void* p) {
  if (p) g_heapNow.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* CountedNew(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  CountAlloc(p);
  return p;
}

void* CountedAlignedNew(size_t n, std::align_val_t al) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<size_t>(al)), n ? n : 1) != 0) throw std::bad_alloc();
  CountAlloc(p);
  return p;
}

void CountedDelete(void* p) noexcept {
  CountFree(p);
  std::free(p);
}

// SQLite's own allocator, wrapped so that its page cache and bound values
// count beside the C++ heap.
sqlite3_mem_methods g_sqliteMem;

void* SqlMalloc(int n) {
  void* p = g_sqliteMem.xMalloc(n);
  if (p) {
    const int64_t size = g_sqliteMem.xSize(p);
    const auto now = g_heapNow.fetch_add(size, std::memory_order_relaxed) + size;
    auto peak = g_heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}
void SqlFree(void* p) {
  if (p) g_heapNow.fetch_sub(g_sqliteMem.xSize(p), std::memory_order_relaxed);
  g_sqliteMem.xFree(p);
}
void* SqlRealloc(void* p, int n) {
  const int64_t old = p ? g_sqliteMem.xSize(p) : 0;
  void* q = g_sqliteMem.xRealloc(p, n);
  if (q) {
    // Counted as a copy: both blocks for a moment.
    const int64_t size = g_sqliteMem.xSize(q);
    const auto now = g_heapNow.fetch_add(size, std::memory_order_relaxed) + size;
    auto peak = g_heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    g_heapNow.fetch_sub(old, std::memory_order_relaxed);
  }
  return q;
}
int SqlSize(void* p) { return g_sqliteMem.xSize(p); }
int SqlRoundup(int n) { return g_sqliteMem.xRoundup(n); }
int SqlInit(void* a) { return g_sqliteMem.xInit(a); }
void SqlShutdown(void* a) { g_sqliteMem.xShutdown(a); }

// Before SQLite's first use; false when it was too late.
bool CountSqliteHeap() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqliteMem) != SQLITE_OK) return false;
  static sqlite3_mem_methods counted{SqlMalloc, SqlFree, SqlRealloc, SqlSize, SqlRoundup, SqlInit, SqlShutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) == SQLITE_OK;
}
bool g_sqliteCounted = false;

// The peak from now on, above what is in use now.
int64_t StartPeak() {
  const int64_t now = g_heapNow.load();
  g_heapPeak.store(now);
  return now;
}

using tarrowind::messages::Envelope;
using tarrowind::messages::Incident;
using tarrowind::messages::MessageType;

constexpr int kAttackers = 10000;

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

Incident GenericAlert(int i) {
  Incident inc;
  inc.Rule = "1";
  inc.Severity = -1;
  inc.Name = "enhanced_dos";
  inc.Message = fmt::format("too many new connections from 10.{}.{}.{} to port 443 within 60 seconds",
                            i >> 16, (i >> 8) & 255, i & 255);
  inc.AttackersIP = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
  inc.PluginID = "enhanced_dos";
  inc.Timestamp = "1700000000";
  return inc;
}

Incident AuditIncident(int i) {
  Incident inc = GenericAlert(i);
  inc.Rule = "77000123";
  inc.Severity = 2;
  inc.Name = "SQL injection attempt";
  inc.Message = "Detected SQL injection using libinjection in ARGS:id";
  inc.PluginID = "modsec";
  inc.Domain = "www.example.org";
  inc.TransactionID = fmt::format("ZXhhbXBsZS{:06}", i);
  inc.AccessDenied = true;
  inc.ModsecVersion = "2.9.7";
  inc.StatusCode = 403;
  inc.EngineMode = "ENABLED";
  inc.Advanced.Headers = tarrowind::messages::HeadersData{
      {"Host", "www.example.org"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Cookie", "********"},
      {"Connection", "keep-alive"}};
  inc.Advanced.Uri = "/index.php?id=1%27%20OR%201=1--";
  inc.Advanced.HttpMethod = "GET";
  return inc;
}

void Run(benchmark::State& state, Incident (*make)(int), double budget) {
  tarrowind::common::config::AggregateConfig cfg;
  cfg.Interval = std::chrono::hours(1);
  cfg.QueueBufferLimit = 5;
  cfg.ReportingSeverity = 4;
  cfg.MaxEvents = kAttackers;
  double perIncident = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Envelope> envs(kAttackers);
    for (int i = 0; i < kAttackers; ++i) {
      envs[i].Type = MessageType::SensorIncident;
      envs[i].Content = std::vector<Incident>{make(i)};
    }
    auto agg = std::make_unique<tarrowind::plugins::aggregate::AggregatePlugin>(cfg, nullptr);
    const size_t before = HeapInUse();
    state.ResumeTiming();
    for (const auto& env : envs) agg->Accumulate(env);
    state.PauseTiming();
    // The envelopes were there before and after: only what the plugin
    // added counts.
    const size_t after = HeapInUse();
    perIncident = (static_cast<double>(after) - static_cast<double>(before)) / kAttackers;
    agg.reset();
    envs.clear();
    state.ResumeTiming();
  }
  state.counters["bytes_per_pending"] = perIncident;
  state.SetItemsProcessed(state.iterations() * kAttackers);
  if (perIncident > budget)
    state.SkipWithError(fmt::format("{:.0f} bytes per pending incident, budget {:.0f}", perIncident, budget).c_str());
}

// Budgets: the texts an incident carries plus the map's own bookkeeping.
void BM_GenericFlood(benchmark::State& state) { Run(state, GenericAlert, 600); }
void BM_AuditIncidents(benchmark::State& state) { Run(state, AuditIncident, 1100); }

void BM_IncidentListStored(benchmark::State& state) {
  char dir[] = "/tmp/qtel-incident-bench-XXXXXX";
  if (!mkdtemp(dir) || !tarrowind::common::db::CreateSchema(dir) ||
      !tarrowind::common::db::Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"))
    return state.SkipWithError("no database");
  auto rw = tarrowind::common::db::Instance().RW();
  auto plugin = tarrowind::plugins::persistent_storage::New(rw, std::chrono::milliseconds(10), nullptr, nullptr);
  if (!plugin) return state.SkipWithError(plugin.error().Message().c_str());
  Envelope env;
  env.Type = MessageType::SensorIncidentList;
  std::vector<Incident> list;
  for (int i = 0; i < kAttackers; ++i) list.push_back(GenericAlert(i));
  env.Content = std::move(list);
  int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!rw->Exec("DELETE FROM incident")) return state.SkipWithError("DELETE failed");
    state.ResumeTiming();
    (*plugin)->RecordIncident(env);
    state.PauseTiming();
    int64_t rows = 0;
    if (!rw->QueryRow("SELECT COUNT(*) FROM incident").Scan(rows) || rows != kAttackers)
      return state.SkipWithError(fmt::format("{} of {} incidents stored", rows, kAttackers).c_str());
    stored += rows;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(stored);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace qac = tarrowind::plugins::clienttel::quorvanapiclient;

struct StaticToken : qac::TokenSource {
  std::string GetToken() const override { return "tok"; }
  base::Status RefreshToken() override { return {}; }
};

// Hands each envelope to the subscribers in the agent's order, on the
// sender's thread, then writes its text form as the manager's log line does.
struct InlineBus : tarrowind::plugins::Writer {
  std::vector<tarrowind::plugins::MessageSubscriber> subs;
  std::atomic<size_t> listed{0};
  bool Send(tarrowind::plugins::EnvelopeRef env) override {
    for (const auto& s : subs)
      if (s.Type == env->Type) s.Callback(*env);
    benchmark::DoNotOptimize(env->String());
    if (const auto* list = env->Content.As<std::vector<Incident>>()) listed += list->size();
    return true;
  }
};

// The stored lists (the only messages of megabytes) and their size.
struct BigRowsSeen {
  int64_t rows = -1;
  int64_t bytes = 0;
};
BigRowsSeen BigRows(tarrowind::common::db::DB& db) {
  BigRowsSeen seen;
  if (!db.QueryRow("SELECT COUNT(*), COALESCE(SUM(length(message)), 0) FROM messages_to_send "
                   "WHERE length(message) > 1000000")
           .Scan(seen.rows, seen.bytes))
    seen.rows = -1;
  return seen;
}

void BM_FlushPeak(benchmark::State& state) {
  using namespace std::chrono_literals;
  if (!g_sqliteCounted) return state.SkipWithError("SQLite's allocator is not counted");
  constexpr int kQueueBuffer = 50;
  int64_t flushPeak = 0, dropPeak = 0, text = 0;
  for (auto _ : state) {
    qtel::testing::TempDir dir;
    tarrowind::common::db::Database db;
    if (!tarrowind::common::db::CreateSchema(dir.path()) ||
        !db.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"))
      return state.SkipWithError("no database");
    setenv("FGW_FS_BASE_DIR", (dir / "gw.dir").c_str(), 1);
    qac::Options o;
    o.api_url = "http://127.0.0.1:9";  // never asked: the client is not started
    o.tokens = std::make_shared<StaticToken>();
    o.identity = [] { return tarrowind::plugins::clienttel::schema::Identity{"lic", "srv"}; };
    o.database = &db;
    o.kxid_path = dir / "kxid";
    o.queue_buffer_limit = kQueueBuffer;
    auto client = qac::New(o);
    if (!client) return state.SkipWithError(client.error().Message().c_str());
    auto storage = tarrowind::plugins::persistent_storage::New(db.RW(), 10ms, nullptr, nullptr);
    if (!storage) return state.SkipWithError(storage.error().Message().c_str());
    auto bus = std::make_shared<InlineBus>();
    for (auto& s : (*storage)->Subscribers()) bus->subs.push_back(std::move(s));
    for (auto& s : (*client)->Subscribers()) bus->subs.push_back(std::move(s));
    // Under attack the client's buffer is full of alerts: the list spills
    // into the table with them.
    const std::string small = R"({"content":{},"method":"ALERT"})";
    auto& queue = (*client)->Queue();
    for (int i = 0; i < kQueueBuffer; ++i) queue.Put({small.begin(), small.end()}, 0);

    tarrowind::common::config::AggregateConfig cfg;
    cfg.Interval = 10ms;
    cfg.QueueBufferLimit = 5;
    cfg.ReportingSeverity = 4;
    cfg.MaxEvents = kAttackers;
    auto agg = std::make_unique<tarrowind::plugins::aggregate::AggregatePlugin>(cfg, nullptr, db);
    for (int i = 0; i < kAttackers; ++i) {
      Envelope env;
      env.Type = MessageType::SensorIncident;
      env.Content = std::vector<Incident>{GenericAlert(i)};
      agg->Accumulate(env);
    }

    int64_t base = StartPeak();
    if (!agg->Start(bus)) return state.SkipWithError("aggregate did not start");
    const bool flushed = qtel::testing::WaitUntil([&] { return bus->listed.load() >= kAttackers; }, 120s);
    agg->Stop();
    agg->Wait();
    agg.reset();
    flushPeak = g_heapPeak.load() - base;
    if (!flushed) return state.SkipWithError("the list did not come");
    const auto stored = BigRows(*db.RW());
    if (stored.rows != 1) return state.SkipWithError("the list is not in the table");
    text = stored.bytes;

    base = StartPeak();
    const int pushOut = tarrowind::common::persistent_message_queue::PersistentMessagesQueue::kStorageLimit + kQueueBuffer;
    for (int i = 0; i < pushOut; ++i) queue.Put({small.begin(), small.end()}, 0);
    dropPeak = g_heapPeak.load() - base;
    if (BigRows(*db.RW()).rows != 0) return state.SkipWithError("the list was not pushed out of the table");
    (*client)->Stop();
    (*client)->Wait();
  }
  constexpr double kMiB = 1 << 20;
  state.counters["flush_peak_mib"] = static_cast<double>(flushPeak) / kMiB;
  state.counters["drop_peak_mib"] = static_cast<double>(dropPeak) / kMiB;
  state.counters["text_mib"] = static_cast<double>(text) / kMiB;
  // The flush needs the list's records and, for the queue, one copy of its
  // text; dropping the row needs the text once. A MiB more covers the
  // statements and what the page cache takes on the way.
  const int64_t slack = 1 << 20;
  const int64_t flushBudget = kAttackers * static_cast<int64_t>(sizeof(Incident)) + text + slack;
  const int64_t dropBudget = text + slack;
  if (flushPeak > flushBudget || dropPeak > dropBudget)
    state.SkipWithError(fmt::format("peak {:.1f} MiB at the flush (budget {:.1f}), {:.1f} MiB at the drop (budget "
                                    "{:.1f}) for a text of {:.1f} MiB",
                                    flushPeak / kMiB, flushBudget / kMiB, dropPeak / kMiB, dropBudget / kMiB,
                                    text / kMiB)
                            .c_str());
}

BENCHMARK(BM_GenericFlood)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AuditIncidents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IncidentListStored)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FlushPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

void* operator new(size_t n) { return CountedNew(n); }
void* operator new[](size_t n) { return CountedNew(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t al) { return CountedAlignedNew(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return CountedAlignedNew(n, al); }
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t) noexcept { CountedDelete(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { CountedDelete(p); }

int main(int argc, char** argv) {
  g_sqliteCounted = CountSqliteHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Heap taken per pending incident in the aggregate plugin during one
// interval: 10,000 distinct attackers, as a flood on the generic socket and
// as audit-log incidents with their request headers. Fails when a pending
// incident costs more than its budget.
//
// BM_IncidentListStored: the persistent-storage plugin writing one flushed
// list of 10,000 incidents into the agent's database (real SQLite, the
// project's schema and connection settings); fails unless every row is there.
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/plugins/aggregate/aggregate.h"
#include "tarrowind/plugins/persistent_storage/persistent_storage.h"

namespace {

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

BENCHMARK(BM_GenericFlood)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AuditIncidents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IncidentListStored)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

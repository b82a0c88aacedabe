// One info line written to a log file, and one dropped by sampling.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tarrowind/errorlog.h"
#include "tarrowind/logger/logger.h"

namespace {

using tarrowind::logger::CreateZapLogger;
using tarrowind::logger::F;

std::string BenchFile(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / "qtel-logger-bench";
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

// Sampling is set so high that every line is written.
void BM_InfoLineToFile(benchmark::State& state) {
  auto log = *CreateZapLogger(false, {BenchFile("info.log")}, 0, INT_MAX, 1);
  int64_t i = 0;
  for (auto _ : state) log->Infof("handled envelope {} of type {}", ++i, "SensorIncident");
}
BENCHMARK(BM_InfoLineToFile);

void BM_InfoLineWithFieldsToFile(benchmark::State& state) {
  auto log = (*CreateZapLogger(false, {BenchFile("infow.log")}, 0, INT_MAX, 1))->Named("Manager");
  int64_t i = 0;
  for (auto _ : state) log->Infow("handled envelope", {F("id", ++i), F("type", "SensorIncident")});
}
BENCHMARK(BM_InfoLineWithFieldsToFile);

// Lines of the size of the manager's envelope lines, logged by many handler
// threads at once to one file: what a flood of envelopes costs the log.
void BM_EnvelopeLinesFromThreads(benchmark::State& state) {
  static std::shared_ptr<tarrowind::logger::Logger> log;
  if (state.thread_index() == 0)
    log = (*CreateZapLogger(false, {BenchFile("threads.log")}, 0, INT_MAX, 1))->Named("Manager");
  const std::string content(560, 'x');
  int64_t i = 0;
  for (auto _ : state) log->Infof("SensorIncident([{{Rule:enhanced_dos Retries:{} {}}}]) processed", ++i, content);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (auto st = log->Sync(); !st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_EnvelopeLinesFromThreads)->Threads(8)->UseRealTime();

// The plugin manager's line per handled envelope: a whole envelope's text,
// a different one each time, given away and its buffer taken back, through
// the manager's child logger, one thread. Sampling counts every line but
// drops none, as at an agent's rate, where distinct texts seldom share a
// counter within a second.
void BM_ManagerEnvelopeLine(benchmark::State& state) {
  auto log = (*CreateZapLogger(false, {BenchFile("manager.log")}, 0, INT_MAX, 1))->Named("Manager");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  std::string line;
  int64_t i = 0;
  for (auto _ : state) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "SensorAlert([{{Rule:enhanced_dos Retries:{} {}}}]) processed", ++i,
                   content);
    log->LogReusing(tarrowind::logger::Level::Info, line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerEnvelopeLine)->Arg(100)->Arg(560);

// Default sampling: after the first 25 of the second, 24 of 25 lines drop.
void BM_InfoLineDroppedBySampling(benchmark::State& state) {
  auto log = *CreateZapLogger(false, {BenchFile("dropped.log")}, 0);
  for (int i = 0; i < 25; i++) log->Info("connection refused, retrying");
  for (auto _ : state) log->Info("connection refused, retrying");
}
BENCHMARK(BM_InfoLineDroppedBySampling);

void BM_InfofLineDroppedBySampling(benchmark::State& state) {
  auto log = *CreateZapLogger(false, {BenchFile("droppedf.log")}, 0);
  for (int i = 0; i < 25; i++) log->Infof("connection to {} refused, retrying", "127.0.0.1:44222");
  for (auto _ : state) log->Infof("connection to {} refused, retrying", "127.0.0.1:44222");
}
BENCHMARK(BM_InfofLineDroppedBySampling);

// The level check alone: a debug line outside debug mode.
void BM_DebugLineBelowLevel(benchmark::State& state) {
  auto log = *CreateZapLogger(false, {BenchFile("debug.log")}, 0);
  for (auto _ : state) log->Debugf("value {}", 42);
}
BENCHMARK(BM_DebugLineBelowLevel);

// A warning line through the rotating error log writer (rotation included
// every 60 MiB).
void BM_ErrorLogWrite(benchmark::State& state) {
  auto w = *tarrowind::NewRotatingWriter(BenchFile("error.log"), tarrowind::kErrorLogMaxSize, 5);
  std::string line = "2025-03-07T14:05:09.123+0200\tWARN\tManager\tenvelope handling took longer than expected\n";
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(line));
}
BENCHMARK(BM_ErrorLogWrite);

}  // namespace

BENCHMARK_MAIN();

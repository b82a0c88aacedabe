// Loads 100,000 networks into a hash:net set through the agent's batch path
// (batch builder, ExecuteBatch: temporary file, sync, one "ipset restore")
// and, in the same run, through a plain "ipset restore" fed the same lines on
// a pipe. Runs in a private network namespace, so the host's sets are never
// touched; needs root.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"

#include "tarrowind/common/ipset/libipset/libipset.h"

namespace {

namespace lib = tarrowind::common::ipset::libipset;
constexpr int kEntries = 100000;
const char* kSet = "bench.net";

std::vector<std::string> Entries() {
  std::vector<std::string> out;
  out.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i)
    out.push_back(i < 65536 ? fmt::format("10.{}.{}.0/24", (i >> 8) & 255, i & 255)
                            : fmt::format("172.{}.{}.{}/32", 16 + ((i >> 16) & 15), (i >> 8) & 255, i & 255));
  return out;
}

void Fresh() {
  std::system(fmt::format("ipset destroy {} 2>/dev/null; ipset create {} hash:net family inet maxelem 200000",
                          kSet, kSet)
                  .c_str());
}

void CheckCount(benchmark::State& state) {
  auto n = lib::Api()->GetIpsetCount(kSet);
  if (!n || *n != kEntries) state.SkipWithError(fmt::format("set holds {} entries", n ? *n : -1).c_str());
}

void BM_AgentBatchPath(benchmark::State& state) {
  lib::InitApi();
  const auto entries = Entries();
  for (auto _ : state) {
    state.PauseTiming();
    Fresh();
    state.ResumeTiming();
    auto batch = lib::NewBatch();
    for (const auto& e : entries) batch.AddItem(kSet, e, 0);
    auto r = lib::Api()->ExecuteBatch(batch);
    if (!r || !r->complete) state.SkipWithError("batch failed");
  }
  CheckCount(state);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_PlainIpsetRestore(benchmark::State& state) {
  lib::InitApi();
  std::string text;
  for (const auto& e : Entries()) text += fmt::format("add {} {} -exist\n", kSet, e);
  for (auto _ : state) {
    state.PauseTiming();
    Fresh();
    state.ResumeTiming();
    FILE* p = ::popen("ipset restore", "w");
    std::fwrite(text.data(), 1, text.size(), p);
    if (::pclose(p) != 0) state.SkipWithError("ipset restore failed");
  }
  CheckCount(state);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// ipset does its work in a child process and the kernel: real time, not this
// thread's CPU time, is what a load takes.
BENCHMARK(BM_AgentBatchPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainIpsetRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInOwnNetns(argc, argv); }

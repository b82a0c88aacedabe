// Loads 100,000 networks into a hash:net set through the agent's batch path
// (batch builder, ExecuteBatch: temporary file, sync, one "ipset restore")
// and, in the same run, through a plain "ipset restore" fed the same lines on
// a pipe. BM_SmallList applies the lists the rules manager gets at a high
// attacker rate, one address each (/1: an addition with a timeout; /2: a
// move from the gray to the black list, an addition and a deletion), one
// batch per list, and checks that every address is in its set at the end:
// the fixed cost of a batch is what it times (CPU time of the calling
// thread, which does the netlink work in-process). /16 is a list of 16
// additions, as a gray-list round at full rate sends; its items are
// addresses. Runs in a private network
// namespace, so the host's sets are never touched; needs root.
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

void BM_SmallList(benchmark::State& state) {
  lib::InitApi();
  const bool move = state.range(0) == 2;
  const int64_t per_list = state.range(0) == 16 ? 16 : 1;
  const char* black = "bench.black";
  const char* gray = "bench.gray";
  std::system(fmt::format("ipset destroy {0} 2>/dev/null; ipset destroy {1} 2>/dev/null; "
                          "ipset create {0} hash:net family inet maxelem 1048576 timeout 0; "
                          "ipset create {1} hash:net family inet maxelem 1048576 timeout 0",
                          black, gray)
                  .c_str());
  int64_t i = 0;
  for (auto _ : state) {
    auto batch = lib::NewBatch();
    for (int64_t k = 0; k < per_list; ++k, ++i) {
      const std::string entry = fmt::format("10.{}.{}.{}/32", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      batch.AddItem(black, entry, 86400);
      if (move) batch.DeleteItem(gray, entry);
    }
    auto r = lib::Api()->ExecuteBatch(batch);
    if (!r || !r->complete) {
      state.SkipWithError("batch failed");
      break;
    }
  }
  auto n = lib::Api()->GetIpsetCount(black);
  if (!n || *n != i) state.SkipWithError(fmt::format("set holds {} entries of {}", n ? *n : -1, i).c_str());
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_SmallList)->Arg(1)->Arg(2)->Arg(16)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// ipset does its work in a child process and the kernel: real time, not this
// thread's CPU time, is what a load takes.
BENCHMARK(BM_AgentBatchPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainIpsetRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInOwnNetns(argc, argv); }

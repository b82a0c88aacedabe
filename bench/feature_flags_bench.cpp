// Decoding a feature-flags reply of the sync endpoint: flags per second for
// a reply of N flags, as an object of name to value and as a list of names.
// A reply of a hundred thousand flags once kept the plugin busy for minutes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "tarrowind/plugins/feature_flags/feature_flags.h"

namespace {

namespace ff = tarrowind::plugins::featureflags;

std::string Reply(int64_t n, bool object) {
  std::string out = R"({"changed":true,"delay":60,"flags":)";
  out += object ? '{' : '[';
  for (int64_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += fmt::format(R"("feature_{:07}")", i);
    if (object) out += ":true";
  }
  out += object ? "}}" : "]}";
  return out;
}

void Decode(benchmark::State& state, bool object) {
  const std::string body = Reply(state.range(0), object);
  int64_t flags = 0;
  for (auto _ : state) {
    auto r = ff::DecodeSyncResponse(body);
    if (!r || !r->flags || static_cast<int64_t>(r->flags->size()) != state.range(0)) {
      state.SkipWithError("reply not decoded");
      return;
    }
    flags += state.range(0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(flags);
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}

void BM_DecodeFlagsObject(benchmark::State& state) { Decode(state, true); }
void BM_DecodeFlagsList(benchmark::State& state) { Decode(state, false); }

BENCHMARK(BM_DecodeFlagsObject)->Arg(1000)->Arg(10000)->Arg(150000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFlagsList)->Arg(1000)->Arg(10000)->Arg(150000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

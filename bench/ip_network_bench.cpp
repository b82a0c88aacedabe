// Parsing an incident's address into its packed pair, and reading a stored
// row back to text: both sit on every incident's path.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <utility>

#include "tarrowind/common/ip/ip.h"

namespace ip = tarrowind::common::ip;

static const char* const kTexts[] = {"203.0.113.45", "10.0.0.5/24", "2001:db8:85a3::8a2e:370:7334",
                                     "2a02:6b8::/48"};

static void BM_NewPackedIPNetwork(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto n = ip::NewPackedIPNetwork(kTexts[i++ & 3]);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NewPackedIPNetwork);

static void BM_PackedNetworkString(benchmark::State& state) {
  ip::IPNetwork rows[4];
  for (int k = 0; k < 4; ++k) rows[k] = *ip::NewPackedIPNetwork(kTexts[k]);
  size_t i = 0;
  for (auto _ : state) {
    auto s = rows[i++ & 3].PackedNetworkString();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PackedNetworkString);

// Baseline: the C library's address parser alone, without prefix handling
// or packing.
static void BM_InetPtonBaseline(benchmark::State& state) {
  static const std::pair<int, const char*> kBare[] = {
      {AF_INET, "203.0.113.45"}, {AF_INET, "10.0.0.5"}, {AF_INET6, "2001:db8:85a3::8a2e:370:7334"}, {AF_INET6, "2a02:6b8::"}};
  size_t i = 0;
  unsigned char buf[16];
  for (auto _ : state) {
    const auto& [family, text] = kBare[i++ & 3];
    int r = inet_pton(family, text, buf);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_InetPtonBaseline);

BENCHMARK_MAIN();

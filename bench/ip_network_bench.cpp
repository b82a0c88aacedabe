// Parsing an incident's address into its packed pair, and reading a stored
// row back to text: both sit on every incident's path.
#include <arpa/inet.h>

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tarrowind/common/ip/geo.h"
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

// A country look-up as an incident's row makes it, with the database file
// in place (made by the tests' own generator).
static void BM_CountryLookup(benchmark::State& state) {
  char tmpl[] = "/tmp/qtel-geo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string dir = tmpl;
  const std::string db = dir + "/country.mmdb";
  const std::string cmd = "perl " QTEL_SOURCE_DIR "/tarrowind/common/ip/testdata/make_country_db.pl " + db +
                          " 192.0.2.0/24 2921044 2001:db8::/32 6252001";
  if (std::system(cmd.c_str()) != 0) return state.SkipWithError("country database not made");
  auto geo = ip::NewGeoIPLookup(db);
  const std::vector<uint8_t> address = {192, 0, 2, 77};
  int64_t found = 0;
  for (auto _ : state) {
    auto id = geo->GetCountryCode(address);
    if (id) ++found;
    benchmark::DoNotOptimize(id);
  }
  std::filesystem::remove_all(dir);
  if (found != static_cast<int64_t>(state.iterations())) return state.SkipWithError("look-up failed");
  state.SetItemsProcessed(found);
}
BENCHMARK(BM_CountryLookup);

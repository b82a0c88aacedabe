// Refill of a 100,000-entry black-list set: the model's Reset (rows read from
// SQLite, each checked, one batch into a temporary set, swap, removal of the
// temporary set) against, in the same run, a plain "ipset restore" of the same
// entries into a fresh set followed by "ipset swap" (the fresh set is removed
// untimed). Real time. Runs in a private network namespace, so the host's
// sets are never touched; needs root.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/sets.h"

namespace {

namespace db = tarrowind::common::db;
namespace model = tarrowind::common::ipset::model;
namespace lib = tarrowind::common::ipset::libipset;
using tarrowind::common::firewall::IPv4;

constexpr int kEntries = 100000;
const std::string kTarget = "qtel.ipv4.blacklist";

std::string Entry(int i) {
  return i < 65536 ? fmt::format("10.{}.{}.0/24", (i >> 8) & 255, i & 255)
                   : fmt::format("172.{}.{}.{}", 16 + ((i >> 16) & 15), (i >> 8) & 255, i & 255);
}

struct Fixture {
  std::string dir;
  db::Database database;

  Fixture() {
    char tmpl[] = "/tmp/qtel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!db::CreateSchema(dir)) std::abort();
    if (!database.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) std::abort();
    std::vector<db::IpListModelPtr> rows;
    rows.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) rows.push_back(*db::models::NewIpListModelFromStr(Entry(i), "BLACK"));
    if (!db::UpsertManyInIpList(*database.RW(), rows)) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void CheckCount(benchmark::State& state) {
  auto n = lib::Api()->GetIpsetCount(kTarget);
  if (!n || *n != kEntries) state.SkipWithError(fmt::format("set holds {} entries", n ? *n : -1).c_str());
}

void BM_ModelReset(benchmark::State& state) {
  lib::InitApi();
  model::IplistIPSetBlack black(F().database);
  Run("ipset destroy 2>/dev/null; true");
  if (!model::Reset(black, IPv4)) state.SkipWithError("first reset failed");
  for (auto _ : state)
    if (!model::Reset(black, IPv4)) state.SkipWithError("reset failed");
  CheckCount(state);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_PlainRestoreAndSwap(benchmark::State& state) {
  lib::InitApi();
  const std::string fresh = "bench.fresh";
  std::string text = fmt::format("create {} hash:net family inet maxelem 2000000 timeout 0\n", fresh);
  for (int i = 0; i < kEntries; ++i) text += fmt::format("add {} {} -exist\n", fresh, Entry(i));
  Run("ipset destroy 2>/dev/null; ipset create " + kTarget + " hash:net family inet maxelem 2000000 timeout 0");
  for (auto _ : state) {
    FILE* p = ::popen("ipset restore", "w");
    std::fwrite(text.data(), 1, text.size(), p);
    if (::pclose(p) != 0) state.SkipWithError("ipset restore failed");
    Run("ipset swap " + fresh + " " + kTarget);
    state.PauseTiming();
    Run("ipset destroy " + fresh);
    state.ResumeTiming();
  }
  CheckCount(state);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_ModelReset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainRestoreAndSwap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInOwnNetns(argc, argv); }

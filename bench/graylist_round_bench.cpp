// One gray-list round as the agent pays it under a steady flood of distinct
// attackers at a thousand a second: an envelope with one alert for a new
// address, its GRAY row written in the round's transaction on the three
// database files opened as the agent opens them, its block handed to the
// bus. Rounds are spaced beyond the gray list's gathering time, so each
// round holds its one alert, as most do at that rate. The figure is the
// thread CPU time per round; a round counts only when its row is in the
// table and its block was sent.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/plugins/graylist/graylist.h"

namespace {

namespace db = tarrowind::common::db;
namespace graylist = tarrowind::plugins::graylist;
namespace messages = tarrowind::messages;

class Counted : public tarrowind::plugins::Writer {
 public:
  bool Send(tarrowind::plugins::EnvelopeRef env) override {
    if (auto* m = env->Content.As<messages::BlockUnblockListMessage>()) blocks += m->BlockList.size();
    return true;
  }
  int64_t blocks = 0;
};

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_GrayListRound(benchmark::State& state) {
  qtel::testing::TempDir dir;
  db::Database d;
  if (!db::CreateSchema(dir.path()) ||
      !d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"))
    return state.SkipWithError("no database");
  auto g = graylist::New(nullptr, d);
  auto bus = std::make_shared<Counted>();
  (void)g->Start(bus);
  const int64_t expiration = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             3600;
  int64_t n = 0;
  auto round = [&] {
    messages::MessageSensorAlert a;
    a.PluginID = "enhanced_dos";
    a.AttackersIP = fmt::format("10.{}.{}.{}", n / 65536 % 256, n / 256 % 256, n % 256);
    a.Properties = {.Expiration = expiration, .Deep = 0, .TTL = 3600};
    ++n;
    messages::Envelope env;
    env.Type = messages::MessageType::SensorAlert;
    env.Content = std::move(a);
    env.TxID = "bench";
    g->Consume(env);
  };
  // The table holds what a flood has left, as the agent's does.
  for (int i = 0; i < 2000; ++i) {
    round();
    std::this_thread::sleep_for(graylist::kRoundGather + std::chrono::microseconds(500));
  }
  double cpu = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Past the gathering time, so the round starts at once.
    std::this_thread::sleep_for(graylist::kRoundGather + std::chrono::microseconds(500));
    const int64_t before = bus->blocks;
    state.ResumeTiming();
    const double t0 = ThreadCpuMicros();
    round();
    cpu += ThreadCpuMicros() - t0;
    if (bus->blocks != before + 1) return state.SkipWithError("a round sent no block");
    ++rounds;
  }
  int64_t rows = 0;
  if (!d.RO()->QueryRow("SELECT count(*) FROM iplist WHERE listname = 'GRAY'").Scan(rows) || rows != n)
    return state.SkipWithError(fmt::format("{} GRAY rows for {} alerts", rows, n).c_str());
  state.SetItemsProcessed(rounds);
  if (rounds > 0) state.counters["cpu_us_per_round"] = cpu / static_cast<double>(rounds);
}
BENCHMARK(BM_GrayListRound)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

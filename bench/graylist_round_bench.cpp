// One gray-list round as the agent pays it under a steady flood of distinct
// attackers: `alerts` alerts for new addresses in one envelope (at a
// thousand attackers a second a round gathers about four), their GRAY rows
// written in the round's transaction on the three database files opened as
// the agent opens them, their blocks handed to the bus. Rounds are spaced
// beyond the gray list's gathering time, so each round starts at once. The
// figures are the thread CPU time per round and per alert; a round counts
// only when every block of it was sent, and the run only when every alert's
// row is in the table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  const int per_round = static_cast<int>(state.range(0));
  int64_t n = 0;
  auto round = [&] {
    std::vector<messages::MessageSensorAlert> alerts(per_round);
    for (auto& a : alerts) {
      a.PluginID = "enhanced_dos";
      a.AttackersIP = fmt::format("10.{}.{}.{}", n / 65536 % 256, n / 256 % 256, n % 256);
      a.Properties = {.Expiration = expiration, .Deep = 0, .TTL = 3600};
      ++n;
    }
    messages::Envelope env;
    env.Type = messages::MessageType::SensorAlert;
    env.Content = std::move(alerts);
    env.TxID = "bench";
    g->Consume(env);
  };
  // The table holds what a flood has left, as the agent's does.
  for (int i = 0; i < 2000 / per_round; ++i) {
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
    if (bus->blocks != before + per_round) return state.SkipWithError("a round sent too few blocks");
    ++rounds;
  }
  int64_t rows = 0;
  if (!d.RO()->QueryRow("SELECT count(*) FROM iplist WHERE listname = 'GRAY'").Scan(rows) || rows != n)
    return state.SkipWithError(fmt::format("{} GRAY rows for {} alerts", rows, n).c_str());
  state.SetItemsProcessed(rounds);
  if (rounds > 0) {
    state.counters["cpu_us_per_round"] = cpu / static_cast<double>(rounds);
    state.counters["cpu_us_per_alert"] = cpu / static_cast<double>(rounds * per_round);
  }
}
BENCHMARK(BM_GrayListRound)->ArgName("alerts")->Arg(1)->Arg(4)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

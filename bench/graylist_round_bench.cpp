// One gray-list round as the agent pays it under a steady flood of distinct
// attackers: `alerts` alerts for new addresses in one envelope (at a
// thousand attackers a second a round gathers about four), their GRAY rows
// written in the round's transaction on the three database files opened as
// the agent opens them, their blocks handed to the bus. Rounds are spaced
// a few milliseconds apart and never wait to gather more alerts. The
// figures are the thread CPU time per round and per alert; a round counts
// only when every block of it was sent, and the run only when every alert's
// row is in the table.
//
// BM_GrayListPaced: an alert for a new address every millisecond (a thousand
// attackers a second), handed to the gray list by the plugin manager as the
// agent's bus hands them, with a round gathering alerts for up to `gather_us`;
// how many alerts a round gathers, the process's CPU
// per alert (the manager's hand-offs and lines included), and the time from
// an alert's send to its block, the delay the gathering adds. The run counts
// only when every alert was blocked once and has its row.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/plugins/graylist/graylist.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/plugins/testing/bus.h"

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
  auto g = graylist::New(nullptr, d, std::chrono::microseconds(0));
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
  for (int i = 0; i < 2000 / per_round; ++i) round();
  double cpu = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(2500));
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
BENCHMARK(BM_GrayListRound)->ArgName("alerts")->Arg(1)->Arg(4)->Arg(20)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The block lists the gray list sends, with when each address's block came.
class Blocks : public tarrowind::plugins::Plugin {
 public:
  std::string Name() const override { return "Blocks"; }
  base::Status Start(std::shared_ptr<tarrowind::plugins::Writer> bus) override {
    bus_ = std::move(bus);
    return {};
  }
  void Stop() override {}
  void Wait() override {}
  std::vector<tarrowind::plugins::MessageSubscriber> Subscribers() override {
    return {{messages::MessageType::BlockUnblockList, [this](messages::Envelope env) {
               const auto now = std::chrono::steady_clock::now();
               std::lock_guard lk(mu);
               ++lists;
               for (const auto& b : env.Content.As<messages::BlockUnblockListMessage>()->BlockList)
                 if (!blocked.emplace(b.AttakerIP.ToString(), now).second) ++twice;
             }}};
  }
  std::shared_ptr<tarrowind::plugins::Writer> bus_;
  std::mutex mu;
  int64_t lists = 0, twice = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> blocked;
};

double ProcessCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

void BM_GrayListPaced(benchmark::State& state) {
  qtel::testing::TempDir dir;
  db::Database d;
  if (!db::CreateSchema(dir.path()) ||
      !d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"))
    return state.SkipWithError("no database");
  auto blocks = std::make_shared<Blocks>();
  tarrowind::plugins::Manager m({graylist::New(nullptr, d, std::chrono::microseconds(state.range(0))), blocks},
                                tarrowind::plugins::testing::ManagerSettings());
  if (!m.Start()) return state.SkipWithError("no manager");
  const int64_t expiration = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             3600;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
  sent.reserve(state.max_iterations);
  const double cpu0 = ProcessCpuMicros();
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int64_t n = static_cast<int64_t>(sent.size());
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::SensorAlert;
    messages::MessageSensorAlert a;
    a.PluginID = "enhanced_dos";
    a.AttackersIP = fmt::format("10.{}.{}.{}", n / 65536 % 256, n / 256 % 256, n % 256);
    a.Properties = {.Expiration = expiration, .Deep = 0, .TTL = 3600};
    env->Content = a;
    env->TxID = "bench";
    sent.emplace_back(a.AttackersIP, std::chrono::steady_clock::now());
    if (!blocks->bus_->Send(std::move(env))) return state.SkipWithError("the bus refused an alert");
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  // Every alert ends in its block.
  for (;;) {
    {
      std::lock_guard lk(blocks->mu);
      if (blocks->blocked.size() + static_cast<size_t>(blocks->twice) >= sent.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu = ProcessCpuMicros() - cpu0;
  m.Stop();
  double worst = 0, sum = 0;
  for (const auto& [ip, at] : sent) {
    auto it = blocks->blocked.find(ip);
    if (it == blocks->blocked.end()) return state.SkipWithError("an alert was not blocked");
    const double ms = std::chrono::duration<double, std::milli>(it->second - at).count();
    worst = std::max(worst, ms);
    sum += ms;
  }
  if (blocks->twice != 0) return state.SkipWithError("an address was blocked twice");
  int64_t rows = 0;
  if (!d.RO()->QueryRow("SELECT count(*) FROM iplist WHERE listname = 'GRAY'").Scan(rows) ||
      rows != static_cast<int64_t>(sent.size()))
    return state.SkipWithError(fmt::format("{} GRAY rows for {} alerts", rows, sent.size()).c_str());
  const auto alerts = static_cast<double>(sent.size());
  state.SetItemsProcessed(static_cast<int64_t>(sent.size()));
  state.counters["cpu_us_per_alert"] = cpu / alerts;
  state.counters["alerts_per_round"] = alerts / static_cast<double>(blocks->lists);
  state.counters["block_delay_ms_mean"] = sum / alerts;
  state.counters["block_delay_ms_max"] = worst;
}
// At the gray list's own bound, and at 2 ms for comparison.
BENCHMARK(BM_GrayListPaced)
    ->ArgName("gather_us")
    ->Arg(graylist::kRoundGather.count())
    ->Arg(2000)
    ->Iterations(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

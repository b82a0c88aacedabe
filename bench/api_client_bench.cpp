// Outbound messages through the API client's durable queue to a local fake
// of the maker's API that answers at once: messages per second end to end,
// and what the queue does while the API is down for a while and comes back.
// Run with standard error sent elsewhere: the client logs every send.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/client.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/fake_http.h"

namespace {

using namespace std::chrono_literals;
namespace qac = tarrowind::plugins::clienttel::quorvanapiclient;
namespace messages = tarrowind::messages;

struct Tokens : qac::TokenSource {
  std::string GetToken() const override { return "tok"; }
  base::Status RefreshToken() override { return {}; }
};

struct NullBus : tarrowind::plugins::Writer {
  bool Send(tarrowind::plugins::EnvelopeRef) override { return true; }
};

struct Rig {
  qtel::testing::TempDir dir;
  tarrowind::common::db::Database db;
  qac::testing::FakeServer api;
  std::shared_ptr<qac::APIClient> client;
  std::vector<tarrowind::plugins::MessageSubscriber> subs;
  bool ok = false;

  Rig() {
    if (!tarrowind::common::db::CreateSchema(dir.path())) return;
    if (!db.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) return;
    setenv("FGW_FS_BASE_DIR", (dir / "gw.dir").c_str(), 1);
    qac::Options o;
    o.api_url = api.URL();
    o.tokens = std::make_shared<Tokens>();
    o.identity = [] { return tarrowind::plugins::clienttel::schema::Identity{"lic", "srv"}; };
    o.database = &db;
    o.kxid_path = dir / "kxid";
    auto c = qac::New(o);
    if (!c) return;
    client = *c;
    subs = client->Subscribers();
    ok = static_cast<bool>(client->Start(std::make_shared<NullBus>()));
  }
  ~Rig() {
    if (client) {
      client->Stop();
      client->Wait();
    }
  }
  void Put(int n) {
    messages::Incident inc;
    inc.Rule = std::to_string(n);
    inc.AttackersIP = "192.0.2.1";
    inc.Timestamp = "1700000000";
    messages::Envelope env;
    env.Type = messages::MessageType::SensorIncidentList;
    env.Content = std::vector<messages::Incident>{inc};
    subs[0].Callback(env);
  }
  // The rules of the requests from index `from` on, in arrival order.
  std::vector<int> Rules(size_t from = 0) {
    std::vector<int> out;
    auto got = api.Requests();
    for (size_t i = from; i < got.size(); ++i) {
      auto j = nlohmann::json::parse(got[i].body, nullptr, false);
      if (j.is_object() && j["payload"].is_array() && !j["payload"].empty())
        out.push_back(std::stoi(j["payload"][0]["rule"].get<std::string>()));
    }
    return out;
  }
};

// The producer keeps the in-memory buffer from overflowing, so every message
// takes the buffer's road; the figure is the sender's pace.
void BM_QueueToAPI(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("client did not start");
  const int n = static_cast<int>(state.range(0));
  int next = 0;
  for (auto _ : state) {
    size_t target = rig.api.Count() + n;
    for (int i = 0; i < n; ++i) {
      while (rig.client->Queue().BufferSize() >= 49) std::this_thread::sleep_for(100us);
      rig.Put(next++);
    }
    if (!rig.api.WaitFor(target, 60s)) return state.SkipWithError("messages missing");
  }
  state.SetItemsProcessed(state.iterations() * n);
  auto rules = rig.Rules();
  int inversions = 0;
  for (size_t i = 1; i < rules.size(); ++i) inversions += rules[i] < rules[i - 1];
  state.counters["out_of_order"] = inversions;
}
BENCHMARK(BM_QueueToAPI)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The API answers 503 while `n` messages arrive; they spill to the table.
// Then it answers again: the time until every message is through, how many
// arrived, and how many arrived behind a later one.
void BM_OutageAndRecovery(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("client did not start");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rig.api.Default({503, ""});
    for (int i = 0; i < n; ++i) rig.Put(i);
    auto spilled = base::Clock::now() + 30s;
    while (rig.client->Queue().StorageSize() < n && base::Clock::now() < spilled) std::this_thread::sleep_for(10ms);
    state.counters["stored_during_outage"] = static_cast<double>(rig.client->Queue().StorageSize());
    size_t from = rig.api.Count();
    auto start = base::Clock::now();
    rig.api.Default({});
    auto end = start + 300s;
    std::vector<int> rules;
    while (base::Clock::now() < end) {
      rules = rig.Rules(from);
      std::map<int, int> seen;
      for (int r : rules) seen[r]++;
      if (static_cast<int>(seen.size()) == n) break;
      std::this_thread::sleep_for(50ms);
    }
    state.counters["recovery_s"] = std::chrono::duration<double>(base::Clock::now() - start).count();
    std::map<int, int> seen;
    int inversions = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
      seen[rules[i]]++;
      if (i > 0 && rules[i] < rules[i - 1]) ++inversions;
    }
    state.counters["delivered"] = static_cast<double>(seen.size());
    state.counters["out_of_order"] = inversions;
    // A recovery that never completed is no figure.
    if (static_cast<int>(seen.size()) != n)
      return state.SkipWithError(fmt::format("delivered {} of {} within 300 s", seen.size(), n).c_str());
  }
}
BENCHMARK(BM_OutageAndRecovery)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The per-attacker work of the alert side on one core, against real
// database files with the project's schema:
// - BM_DepthRead: the block parameters of distinct attackers (the depth read
//   on the read-only handle), while the table holds `gray` GRAY rows and
//   every other attacker has one. A read counts when it gave the depth its
//   row holds.
// - BM_AlertConsume/plugin: the alert plugin judging one-incident envelopes
//   as the generic sensor sends them, with the merged configuration in a
//   file: "enhanced_dos" (gustmoor's incidents, which raise no alert here)
//   and "sv_dos" (each raises one). An envelope counts when the bus got
//   what it should.
// - BM_EncodeAlert: the stored text of one alert, the row the API client
//   queues for it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/plugins/alert/alert.h"
#include "tarrowind/common/persistent_message_queue/msg.h"
#include "tarrowind/subsys/alertblocks/alertblocks.h"

namespace {

using namespace std::chrono_literals;
namespace db = tarrowind::common::db;
namespace pmq = tarrowind::common::persistent_message_queue;
namespace messages = tarrowind::messages;
using tarrowind::subsys::alertblocks::Blocks;

std::string Attacker(uint32_t i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

std::shared_ptr<const tarrowind::common::config::AlertConfig> Settings() {
  tarrowind::common::config::AlertConfig c;
  c.TTL = {5min, 30min, 3h, 12h, 72h, 360h};
  c.SearchBots.WhitelistTTL = 24h;
  c.SearchBots.DNSResolverTimeout = 1s;
  return std::make_shared<const tarrowind::common::config::AlertConfig>(c);
}

struct Files {
  qtel::testing::TempDir dir;
  db::Database d;
  bool ok = false;
  // Attackers 0, 2, 4, ... below 2 * gray have a GRAY row with deep i % 5.
  explicit Files(int gray) {
    if (!db::CreateSchema(dir.path())) return;
    if (!d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) return;
    auto tx = d.RW()->Begin();
    if (!tx) return;
    for (int i = 0; i < gray; ++i) {
      const std::string ip = Attacker(2 * i);
      auto n = tarrowind::common::ip::NewPackedIPNetwork(ip);
      if (!n || !tx->Exec("INSERT INTO iplist (ip, listname, deep, network_address, netmask, version) "
                          "VALUES (?, 'GRAY', ?, ?, ?, ?)",
                          ip, (2 * i) % 5, n->PackedAddress, n->PackedNetmask, n->Version))
        return;
    }
    ok = static_cast<bool>(tx->Commit());
  }
};

void BM_DepthRead(benchmark::State& state) {
  const int gray = static_cast<int>(state.range(0));
  Files f(gray);
  if (!f.ok) return state.SkipWithError("no database");
  Blocks blocks(Settings(), f.d.RO());
  uint32_t next = 0;
  int64_t right = 0;
  for (auto _ : state) {
    const uint32_t i = next++ % static_cast<uint32_t>(4 * gray);
    const auto p = blocks.GetBlockParams(Attacker(i));
    const int64_t want = i % 2 == 0 && i < static_cast<uint32_t>(2 * gray) ? i % 5 + 1 : 0;
    if (p.Deep != want) return state.SkipWithError(fmt::format("{}: depth {}, want {}", Attacker(i), p.Deep, want).c_str());
    ++right;
  }
  state.SetItemsProcessed(right);
}
BENCHMARK(BM_DepthRead)->ArgName("gray")->Arg(10000)->Unit(benchmark::kMicrosecond);

struct CountingBus : tarrowind::plugins::Writer {
  std::atomic<int64_t> alerts{0}, other{0};
  bool Send(tarrowind::plugins::EnvelopeRef env) override {
    (env->Type == messages::MessageType::SensorAlert ? alerts : other).fetch_add(1);
    return true;
  }
};

void BM_AlertConsume(benchmark::State& state, const char* plugin, bool alerts) {
  Files f(1000);
  if (!f.ok) return state.SkipWithError("no database");
  const std::string config = f.dir / "merged.config";
  qtel::testing::WriteFile(config,
                           "FIREWALL:\n  block_port_scan: true\n"
                           "MOD_SEC_BLOCK_BY_SEVERITY:\n  enable: true\n  severity_limit: 2\n  max_incidents: 3\n"
                           "  check_period: 120\n");
  auto blocks = std::make_shared<Blocks>(Settings(), f.d.RO());
  auto alert = tarrowind::plugins::alert::New(f.d, tarrowind::common::config_reader::NewConfigReader(config), nullptr,
                                              nullptr, blocks, nullptr, Settings());
  auto bus = std::make_shared<CountingBus>();
  if (!alert->Start(bus)) return state.SkipWithError("no start");
  uint32_t next = 0;
  int64_t consumed = 0;
  for (auto _ : state) {
    messages::Envelope env;
    env.Type = messages::MessageType::SensorIncident;
    messages::Incident inc;
    inc.PluginID = plugin;
    inc.Rule = plugin;
    inc.Name = "DoS";
    inc.Severity = 2;
    inc.AttackersIP = Attacker(next++ % (1u << 20));
    env.Content = std::vector<messages::Incident>{std::move(inc)};
    const int64_t before = bus->alerts.load();
    alert->Consume(env);
    if (bus->alerts.load() - before != (alerts ? 1 : 0) || bus->other.load() != 0)
      return state.SkipWithError("the bus did not get what it should");
    ++consumed;
  }
  state.SetItemsProcessed(consumed);
}
BENCHMARK_CAPTURE(BM_AlertConsume, enhanced_dos, "enhanced_dos", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AlertConsume, sv_dos, "sv_dos", true)->Unit(benchmark::kMicrosecond);

// The row the API client queues for each alert: gustmoor's alert with its
// block parameters written as the stored text. A row counts when it is the
// text of the alert, as a decode of it shows.
void BM_EncodeAlert(benchmark::State& state) {
  messages::MessageSensorAlert a;
  a.PluginID = "enhanced_dos";
  a.Rule = "enhanced_dos";
  a.Name = "Enhanced DoS detection";
  a.AttackersIP = "10.1.2.3";
  a.Message = "Denial of Service (DoS) attack was discovered from 10.1.2.3: 250 connections per 10 seconds to 80 port.";
  a.Timestamp = "1700000000";
  a.Properties = {.Expiration = 1700000300, .Deep = 0, .TTL = 300};
  auto first = pmq::AlertMessage("ALERT", a);
  if (!first) return state.SkipWithError("no text");
  auto back = pmq::Msg::FromJSON(*first);
  if (!back || back->Method != "ALERT" || back->Content["attackers_ip"] != a.AttackersIP ||
      back->Content["message"] != a.Message || back->Content["timestamp"] != 1700000000.0 ||
      back->Content["properties"]["ttl"] != 300.0)
    return state.SkipWithError("the text is not the alert's");
  int64_t rows = 0;
  for (auto _ : state) {
    auto text = pmq::AlertMessage("ALERT", a);
    if (!text || text->size() != first->size()) return state.SkipWithError("another text");
    // The bytes the queue keeps, as the API client hands them over.
    std::vector<uint8_t> row(text->begin(), text->end());
    benchmark::DoNotOptimize(row);
    ++rows;
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_EncodeAlert);

}  // namespace

BENCHMARK_MAIN();

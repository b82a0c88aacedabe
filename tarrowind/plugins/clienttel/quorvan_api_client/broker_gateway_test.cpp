#include "tarrowind/plugins/clienttel/quorvan_api_client/broker_gateway.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/loopback.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {
namespace {

using namespace std::chrono_literals;
namespace nb = common::natsbus;

// What reached the API client's handler.
struct HandledMessages {
  std::mutex mu;
  std::vector<std::string> got;
  GWHandler Handler() {
    return [this](const std::string& method, std::string_view data, const GWOrigin&) {
      std::lock_guard lk(mu);
      got.push_back(method + " " + std::string(data));
    };
  }
  bool Has(const std::string& m) {
    return qtel::testing::WaitUntil([&] {
      std::lock_guard lk(mu);
      return std::find(got.begin(), got.end(), m) != got.end();
    }, 60s);
  }
};

void PublishTo(const nb::Config& cfg, uint16_t port, const std::string& subject, const std::string& data) {
  auto c = nb::Connect(port, qtel::testing::ReadFile(cfg.TokenFilePath), 30s);
  ASSERT_TRUE(c) << c.error().Message();
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, c->get(), nullptr);
  jsPubAck* pa = nullptr;
  jsErrCode jerr{};
  EXPECT_EQ(js_Publish(&pa, js, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr, &jerr), NATS_OK);
  jsPubAck_Destroy(pa);
  jsCtx_Destroy(js);
}

// How long the hand-over and the stop may take: a broker that is down would
// hold them for the fetch's 30 s wait, a drain's time-out or reconnects
// without end; a busy machine takes a few seconds over the work itself.
constexpr auto kNoWaitForTheDeadBroker = 20s;

// The broker gateway across a broker that moved: the connection handed over
// takes the place of the old one (which is closed, not left reconnecting to
// a port someone else holds), consuming goes on over it, and neither the
// hand-over nor the stop waits on a broker that is down: nothing asks it
// anything, and neither takes long.
TEST(BrokerGatewaySlot, GoesOnOverTheNewConnectionAndNeverWaitsForADeadBroker) {
  QTEL_REQUIRE_SANDBOX();
  qtel::testing::TempDir dir;
  nb::Config cfg;
  cfg.StoreDir = dir / "store";
  cfg.TokenFilePath = dir / "run/nats.token";
  cfg.AddrFilePath = dir / "run/nats.addr";
  cfg.Port = static_cast<uint16_t>(qtel::testing::FreePort());
  cfg.EnableBPFGuard = false;
  cfg.StartupTimeout = 10s;
  auto made = nb::Server::New(logger::Named("natsbus"), cfg);
  ASSERT_TRUE(made);
  auto& server = **made;
  ASSERT_TRUE(server.Start());
  auto& log = logger::testing::Capture::Install();
  // The broker is down once its connection has seen it go; until then, on a
  // busy machine, the connection still counts as up.
  auto kill_broker = [&](natsConnection* seen_by) {
    kill(std::stoi(qtel::testing::ReadFile(cfg.StoreDir + "/.broker.pid")), SIGKILL);
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return server.BrokerExited(); }, 60s));
    ASSERT_TRUE(qtel::testing::WaitUntil(
        [&] { return natsConnection_Status(seen_by) != NATS_CONN_STATUS_CONNECTED; }, 60s));
  };

  auto first = server.InternalConnect();
  ASSERT_TRUE(first);
  GWBrokerSlot slot(
      [](nb::Connection c) {
        return std::make_shared<GWNatsMonitor>(std::move(c), logger::Named("GWNats"), nullptr, nullptr, 1h);
      },
      *first, logger::Named("GWNats"));
  HandledMessages handled;
  ASSERT_TRUE(slot.Start(handled.Handler(), {}));
  PublishTo(cfg, cfg.Port, "quorvan.api.ALERT", "one");
  EXPECT_TRUE(handled.Has("ALERT one"));

  // The port is taken while the broker is down: it comes back elsewhere.
  kill_broker(first->get());
  auto taken = qtel::testing::TakeLoopbackPort(cfg.Port);
  ASSERT_TRUE(taken.Valid());
  ASSERT_TRUE(server.Restart());
  ASSERT_NE(server.ActualPort(), cfg.Port);
  auto moved = server.InternalConnect();
  ASSERT_TRUE(moved);
  auto t0 = std::chrono::steady_clock::now();
  slot.Attach(*moved);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kNoWaitForTheDeadBroker)
      << "the hand-over waited on the dead broker";
  EXPECT_TRUE(natsConnection_IsClosed(first->get()));
  PublishTo(cfg, server.ActualPort(), "quorvan.api.INCIDENT_LIST", "two");
  EXPECT_TRUE(handled.Has("INCIDENT_LIST two"));

  // A crash, then the agent's stop.
  log.Clear();
  kill_broker(moved->get());
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slot.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kNoWaitForTheDeadBroker) << "the stop waited on the dead broker";
  // The last report asked the broker nothing: a question to a broker that
  // is down is answered by its time-out only.
  EXPECT_EQ(log.Count(logger::Level::Warn, "nats loss stat"), 0u) << log.Dump();
  slot.Attach(*moved);  // after the stop: nothing starts
  server.Stop();
}

}  // namespace
}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

#include "tarrowind/plugins/sensor/dos_detector/dos_detector.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/peerns.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/sensor/testing/bus.h"

namespace tarrowind::plugins::sensor::dosdetector {
namespace {

using namespace std::chrono_literals;
using qtel::testing::PeerNamespace;
using qtel::testing::TempDir;

// Connections from the peer namespace, kept open while it lives.
struct Flood {
  Flood(int n) {
    port = PeerNamespace::Listen(listener);
    conns = PeerNamespace::Connect(port, n);
  }
  ~Flood() {
    for (int fd : conns) ::close(fd);
    ::close(listener);
  }
  int listener = -1, port = 0;
  std::vector<int> conns;
};

class Dos : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    PeerNamespace::Ensure();
    cap_.Clear();
  }
  void Config(const std::string& dos) { qtel::testing::WriteFile(dir_ / "merged.config", "DOS:\n" + dos); }
  std::shared_ptr<DosDetector> Make() {
    auto d = std::make_shared<DosDetector>(common::config_reader::NewConfigReader(dir_ / "merged.config"), 100ms);
    EXPECT_TRUE(d->Start(bus_));
    return d;
  }
  // "address port" of every incident so far.
  std::vector<std::string> Reported() {
    std::vector<std::string> out;
    for (const auto& i : bus_->Incidents()) {
      EXPECT_EQ(i.PluginID, "sv_dos");
      EXPECT_EQ(i.Name, "DOS detection");
      auto at = i.Message.find(" Denial of Service attack was discovered from ");
      EXPECT_NE(at, std::string::npos) << i.Message;
      auto on = i.Message.find(", on port ");
      out.push_back(i.AttackersIP + " " + i.Message.substr(on + 10, i.Message.find('.', on) - on - 10));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  logger::testing::Capture& cap_ = logger::testing::Capture::Install();
  TempDir dir_;
  std::shared_ptr<testing::RecordingBus> bus_ = std::make_shared<testing::RecordingBus>();
};

TEST_F(Dos, PairsAboveTheirLimitAreReported) {
  Flood at_limit(100), above(101);
  // Connections among the host's own addresses never count.
  std::vector<int> loop;
  {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(l, 512), 0);
    socklen_t len = sizeof sa;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    loop.push_back(l);
    for (int i = 0; i < 150; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      loop.push_back(c);
    }
  }
  const std::string peer = PeerNamespace::kPeerAddr;
  auto d = std::make_shared<DosDetector>(common::config_reader::NewConfigReader(dir_ / "merged.config"));
  struct Case {
    std::string dos;
    std::vector<std::string> reported;
  } cases[] = {
      {"  enabled: true\n  interval: 60\n  default_limit: 100\n", {peer + " " + std::to_string(above.port)}},
      {fmt::format("  enabled: true\n  interval: 60\n  default_limit: 100\n  port_limits:\n    \"{}\": 200\n"
                   "    \"{}\": 99\n", above.port, at_limit.port),
       {peer + " " + std::to_string(at_limit.port)}},
      {"  enabled: true\n  interval: 60\n  default_limit: 10\n",
       {peer + " " + std::to_string(above.port), peer + " " + std::to_string(at_limit.port)}},
      {"  enabled: false\n  interval: 60\n  default_limit: 10\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dos);
    Config(c.dos);
    bus_ = std::make_shared<testing::RecordingBus>();
    ASSERT_TRUE(d->Start(bus_));  // keeps the bus; the check below is the one that counts
    d->Stop();
    d->Wait();
    d->CheckConnections();
    auto want = c.reported;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Reported(), want);
    EXPECT_EQ(bus_->Envelopes().size(), want.size());  // one envelope each
  }
  for (int fd : loop) ::close(fd);
}

// A listener on :: also takes IPv4 connections; the kernel lists them among
// the IPv6 sockets with IPv4-mapped addresses. They are reported as the IPv4
// clients they are, and the host's own 127.0.0.1 is recognised as local.
TEST_F(Dos, DualStackListenerClientsAreIPv4) {
  int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  int off = 0;
  ASSERT_EQ(::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 64), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin6_port);
  std::vector<int> conns = PeerNamespace::Connect(port, 3);
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_port = htons(port);
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    conns.push_back(c);
  }
  Config("  enabled: true\n  interval: 60\n  default_limit: 2\n");
  auto d = std::make_shared<DosDetector>(common::config_reader::NewConfigReader(dir_ / "merged.config"));
  ASSERT_TRUE(d->Start(bus_));  // keeps the bus
  d->Stop();
  d->Wait();
  d->CheckConnections();
  EXPECT_EQ(Reported(), (std::vector<std::string>{std::string(PeerNamespace::kPeerAddr) + " " + std::to_string(port)}));
  for (int fd : conns) ::close(fd);
  ::close(l);
}

// A flood reported while the bus holds all the unhandled work it takes
// waits for room instead of adding to it; the detector's stop ends the wait.
TEST_F(Dos, ReportsWaitWhileTheBusIsFull) {
  Flood above(3);
  Config("  enabled: true\n  interval: 1\n  default_limit: 2\n");
  auto bus = std::make_shared<common::bus::MessageBus<EnvelopeRef>>(100);
  bus->SetPendingLimit(1);
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(bus->Send(std::make_shared<messages::Envelope>()));  // nobody handles it
  auto d = std::make_shared<DosDetector>(common::config_reader::NewConfigReader(dir_ / "merged.config"), 100ms);
  ASSERT_TRUE(d->Start(bus));
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return cap_.Count(logger::Level::Debug, "DOS was discovered from ip") >= 1; }, 15s));
  d->Stop();
  d->Wait();
  EXPECT_EQ(bus->Listen().Size(), 1u);
}

TEST_F(Dos, RunsWhileTheStrategyIsPrimaryIDS) {
  Flood above(3);
  Config("  enabled: true\n  interval: 0\n  default_limit: 2\n");
  auto d = Make();
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return cap_.Count(logger::Level::Error, "Invalid interval value: 0") >= 2; }, 10s));
  EXPECT_TRUE(bus_->Envelopes().empty());

  Config("  enabled: true\n  interval: 1\n  default_limit: 2\n");
  ASSERT_TRUE(bus_->WaitForIncidents(1));

  messages::Envelope change;
  change.Type = messages::MessageType::StrategyChange;
  change.Content = std::string("CSF_COOP");
  d->CheckStrategy(change);
  EXPECT_EQ(cap_.Count(logger::Level::Info, "Plugin DosDetector deactivated"), 1u);
  size_t seen = bus_->Envelopes().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bus_->Envelopes().size(), seen);

  change.Content = std::string("PRIMARY_IDS");
  d->CheckStrategy(change);
  EXPECT_EQ(cap_.Count(logger::Level::Info, "Plugin DosDetector activated"), 1u);
  ASSERT_TRUE(bus_->WaitForIncidents(seen + 1));
  d->Stop();
  d->Wait();
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::dosdetector

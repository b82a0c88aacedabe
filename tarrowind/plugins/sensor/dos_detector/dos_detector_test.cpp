#include "tarrowind/plugins/sensor/dos_detector/dos_detector.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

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
      // Far more sockets than a port's own limit, far fewer than the default.
      {fmt::format("  enabled: true\n  interval: 60\n  default_limit: 100000\n  port_limits:\n    \"{}\": 99\n",
                   at_limit.port),
       {peer + " " + std::to_string(at_limit.port)}},
      {"  enabled: true\n  interval: 60\n  default_limit: 100000\n", {}},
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

// The kernel's socket diagnostics, which the detector reads, name the same
// established connections as the /proc tables: addresses of both families,
// IPv4 clients of a dual-stack listener, local ports; listeners are left out.
TEST_F(Dos, DiagnosticsAgreeWithTheTables) {
  Flood peers(3);
  std::vector<int> fds;
  auto pair = [&](int family, const char* addr, bool v6only) {
    int l = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    fds.push_back(l);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      int only = v6only ? 1 : 0;
      ASSERT_EQ(::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, addr, &sa->sin6_addr), 1);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, addr, &sa->sin_addr), 1);
      len = sizeof *sa;
    }
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr << ": " << std::strerror(errno);
    ASSERT_EQ(::listen(l, 8), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);  // same place in both
    int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds.push_back(c);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (!v6only && family == AF_INET6) fds.push_back(PeerNamespace::Connect(port, 1).front());
  };
  pair(AF_INET, "127.0.0.1", false);
  pair(AF_INET6, "::1", true);
  pair(AF_INET6, "::", false);  // dual-stack: an IPv6 client and an IPv4 one from the peer
  auto text = [](const std::vector<Connection>& conns, bool all_established) {
    std::vector<std::string> out;
    for (const auto& c : conns) {
      if (c.status != "ESTABLISHED") {
        EXPECT_FALSE(all_established) << c.remote << " " << c.localPort << " " << c.status;
        continue;
      }
      out.push_back(c.remote + " " + std::to_string(c.localPort));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto diag = HostConnections();
  auto table = TableConnections();
  ASSERT_TRUE(diag && table);
  const auto want = text(*table, false);
  EXPECT_EQ(text(*diag, true), want);
  // The peers' connections, both ends of each local pair, and the dual-stack ones.
  EXPECT_EQ(want.size(), 3u + 2 + 2 + 2 + 1);
  // The count of sockets in use takes in both families, the four listeners
  // too.
  auto sockets = TCPSocketsInUse();
  ASSERT_TRUE(sockets.has_value()) << sockets.error().Message();
  EXPECT_GE(*sockets, static_cast<int64_t>(want.size() + 4));
  for (int fd : fds) ::close(fd);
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

// A flood that is on when the detector starts is reported at its first tick,
// not one whole interval later.
TEST_F(Dos, FirstCheckComesAtTheFirstTick) {
  Flood above(3);
  Config("  enabled: true\n  interval: 3600\n  default_limit: 2\n");
  auto d = Make();
  EXPECT_TRUE(bus_->WaitForIncidents(1));
  d->Stop();
  d->Wait();
}

TEST_F(Dos, RunsWhileTheStrategyIsPrimaryIDS) {
  Flood above(3);
  Config("  enabled: true\n  interval: 0\n  default_limit: 2\n");
  auto d = Make();
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return cap_.Count(logger::Level::Error, "Invalid interval value: 0") >= 1; }, 10s));
  // Read again every 100 ms, and said once.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cap_.Count(logger::Level::Error, "Invalid interval value: 0"), 1u);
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

/*
 * Runs ctCache and AlertSender against expected reports. The counter tests drive the cache through
 * a fixture whose clock is moved by hand and whose send function only records its arguments, so
 * window and blind-time edges are exact to the millisecond. The sender tests use real threads: one
 * holds the sending task in a callback, the other holds tasks in a connect to a Unix socket that
 * accepts nobody. Shared vectors there are guarded by a mutex, and a sender is destroyed before
 * its results are compared.
 */
#include "gustmoor/cmd/srv/counter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testutil.h"
#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {
namespace {

using internal::message::Event;
using internal::message::IP;
using std::chrono::milliseconds;
using std::chrono::seconds;

// IPv4 text is tried first, then IPv6. Text that is neither fails the running test through
// EXPECT_EQ but does not stop it.
IP Addr(const std::string& text) {
  uint8_t raw[16];
  if (inet_pton(AF_INET, text.c_str(), raw) == 1) return IP::V4(raw);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), raw), 1) << text;
  return IP::Raw(raw);
}

// Type 1 is the one the counter counts; the scenarios pass 0, 2 and 3 to show that those are
// ignored. Destination address and source port are fixed because pairs differ only by source
// address and destination port.
Event Ev(const std::string& src, uint16_t port, uint8_t type = 1) {
  Event e;
  e.Type.value = type;
  e.Flow.SrcIpOrig = Addr(src);
  e.Flow.DstIpOrig = Addr("192.0.2.200");
  e.Flow.SrcPortOrig = 40000;
  e.Flow.DstPortOrig = port;
  return e;
}

// A flattened copy of the arguments of one send call, so that whole lists of alerts can be
// compared with ==.
struct Alert {
  std::string src;
  uint16_t port;
  int64_t n, timeFrame;
  std::string sock;
  bool operator==(const Alert&) const = default;
};
// Lets the test library print alerts readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Alert& a) {
  return os << a.src << ":" << a.port << " n=" << a.n << " tf=" << a.timeFrame << " sock=" << a.sock;
}

// A counter with a clock the test moves and a recorder of the alerts it starts.
struct Fixture {
  // Shared with the cache. Tests change its fields between the constructor and Build, so that the
  // cache sees them from the start.
  std::shared_ptr<mainConfig> cfg = std::make_shared<mainConfig>();
  TimePoint now = TimePoint{} + seconds(1000);
  std::vector<Alert> alerts;
  // Declared last and so destroyed first: the callbacks given to it use `alerts` and `now`.
  std::unique_ptr<ctCache> cache;

  Fixture(int64_t limit, int64_t timeFrame, int64_t blind = 10) {
    cfg->enabled = true;
    cfg->defaultLimit = limit;
    cfg->timeFrame = timeFrame;
    cfg->blindTime = blind;
    cfg->sockPath = "/run/x.sock";
  }
  // The callbacks capture this fixture's address, so it must stay where it is once built. The
  // final false leaves out the clean-up task; a clean-up happens just when a test calls
  // performCleanup.
  void Build(std::shared_ptr<const localIface> li = nullptr) {
    cache = std::make_unique<ctCache>(
        cfg, li,
        [this](const Flow& f, const std::string& sock, int64_t n, int64_t tf) {
          alerts.push_back({f.SrcIpOrig.String(), f.DstPortOrig, n, tf, sock});
        },
        [this] { return now; }, false);
  }
  // Counts one event at `at` from the start.
  void At(milliseconds at, const Event& e) {
    // Offsets are absolute, not added to the previous one: At(5000 ms) sets the clock to 1005 s
    // whatever came before.
    now = TimePoint{} + seconds(1000) + at;
    cache->update(e);
  }
};

TEST(Counter, Scenarios) {
  // With `cleanup` set, just `ms` is used and the other fields are ignored.
  struct Step {
    int64_t ms;
    std::string src;
    uint16_t port = 80;
    uint8_t type = 1;
    bool cleanup = false;  // runs the clean-up at `ms` instead of counting
  };
  struct Case {
    std::string name;
    int64_t limit, timeFrame, blind;
    std::map<uint16_t, int64_t> ports;
    std::vector<Step> steps;
    std::vector<Alert> want;
  };
  const std::string a = "203.0.113.5", b = "2001:db8::7";
  // The limit is compared with the connections before the current one: with limit 3, the fourth at
  // 3000 ms finds three and reports n = 3. In the blind-time case the report at 1000 ms silences
  // the pair up to and including 11000 ms; at 11001 ms the earlier moments 0, 1000, 5000 and 11000
  // give n = 4. A silenced connection is therefore still counted.
  const std::vector<Case> cases = {
      {"fourth connection within the frame is reported with the three before it", 3, 10, 10, {},
       {{0, a}, {1000, a}, {2000, a}, {3000, a}},
       {{a, 80, 3, 10, "/run/x.sock"}}},
      {"three connections are not enough", 3, 10, 10, {}, {{0, a}, {1000, a}, {2000, a}}, {}},
      {"limit 0 reports the second connection even when the first aged out", 0, 10, 10, {},
       {{0, a}, {20000, a}}, {{a, 80, 0, 10, "/run/x.sock"}}},
      {"limit 0 never reports the first connection", 0, 10, 10, {}, {{0, a}}, {}},
      {"a moment exactly one frame old no longer counts", 2, 10, 10, {},
       {{0, a}, {5000, a}, {10000, a}}, {}},
      {"just inside the frame it does", 2, 10, 10, {}, {{0, a}, {5000, a}, {9999, a}},
       {{a, 80, 2, 10, "/run/x.sock"}}},
      {"blind time: not at exactly last report plus blind, but after it", 1, 100, 10, {},
       {{0, a}, {1000, a}, {5000, a}, {11000, a}, {11001, a}},
       {{a, 80, 1, 100, "/run/x.sock"}, {a, 80, 4, 100, "/run/x.sock"}}},
      {"a pair that aged out at a clean-up loses its blind time", 1, 2, 60, {},
       {{0, a}, {1000, a}, {4000, "", 80, 1, true}, {5000, a}, {5500, a}},
       {{a, 80, 1, 2, "/run/x.sock"}, {a, 80, 1, 2, "/run/x.sock"}}},
      {"a pair still counting at a clean-up keeps its blind time", 1, 10, 60, {},
       {{0, a}, {1000, a}, {4000, "", 80, 1, true}, {5000, a}}, {{a, 80, 1, 10, "/run/x.sock"}}},
      {"port limits apply to their port only", 5, 10, 10, {{443, 1}},
       {{0, a, 443}, {100, a, 443}, {200, a, 80}, {300, a, 80}},
       {{a, 443, 1, 10, "/run/x.sock"}}},
      {"pairs are counted apart by port and source", 1, 10, 10, {},
       {{0, a, 80}, {100, a, 81}, {200, b, 80}, {300, b, 80}}, {{b, 80, 1, 10, "/run/x.sock"}}},
      {"updates and destroys are never counted", 0, 10, 10, {},
       {{0, a, 80, 2}, {100, a, 80, 3}, {200, a, 80, 0}, {300, a, 80, 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no counts or blind times carry over.
    Fixture f(c.limit, c.timeFrame, c.blind);
    f.cfg->portLimits = {c.ports.begin(), c.ports.end()};
    f.Build();
    for (const auto& s : c.steps) {
      if (s.cleanup) {
        // The clock is set directly because At would also count a connection.
        f.now = TimePoint{} + seconds(1000) + milliseconds(s.ms);
        f.cache->performCleanup();
      } else {
        f.At(milliseconds(s.ms), Ev(s.src, s.port, s.type));
      }
    }
    EXPECT_EQ(f.alerts, c.want);
  }
}

TEST(Counter, SkipsLocalSourcesOnlyWhenAsked) {
  auto li = std::make_shared<localIface>(std::vector<std::string>{"127.0.0.1/8", "::1/128", "bogus/1", "10.1.1.1/24"});
  // Three of the four texts are kept; "bogus" does not parse as an address and is skipped.
  EXPECT_EQ(li->Size(), 3u);
  for (bool skip : {true, false}) {
    // With limit 0 the second connection of a source is reported, hence two calls one millisecond
    // apart for each source below.
    Fixture f(0, 10);
    f.cfg->skipLocals = skip;
    f.Build(li);
    for (const char* src : {"10.1.1.1", "::1", "10.1.1.2"}) {
      f.At(milliseconds(0), Ev(src, 80));
      f.At(milliseconds(1), Ev(src, 80));
    }
    std::vector<std::string> got;
    for (const auto& al : f.alerts) got.push_back(al.src);
    std::vector<std::string> want = {"10.1.1.1", "::1", "10.1.1.2"};
    if (skip) want = {"10.1.1.2"};
    EXPECT_EQ(got, want);
  }
}

TEST(Counter, CleanupForgetsQuietPairs) {
  Fixture f(100, 5);
  f.Build();
  f.At(milliseconds(0), Ev("198.51.100.1", 80));
  f.At(milliseconds(3000), Ev("198.51.100.2", 80));
  // At 6000 ms with a five-second frame, the first pair's moment is 6 s old and is forgotten,
  // while the second's is 3 s old and stays. Five seconds later that one is 8 s old and goes too.
  f.now = TimePoint{} + seconds(1000) + milliseconds(6000);
  f.cache->performCleanup();
  EXPECT_EQ(f.cache->Pairs(), 1u);
  f.now += seconds(5);
  f.cache->performCleanup();
  EXPECT_EQ(f.cache->Pairs(), 0u);
}

// A pair under a flood keeps one slot per second of the frame, whatever the
// rate, and its counts stay whole.
TEST(Counter, MemoryFollowsTheFrameNotTheRate) {
  Fixture f(25000, 10, 3);
  f.Build();
  size_t most = 0;
  for (int64_t ms = 0; ms < 30000; ++ms) {
    for (int k = 0; k < 5; ++k) f.At(milliseconds(ms), Ev("198.51.100.7", 443));
    most = std::max(most, f.cache->Slots());
  }
  // A frame of ten seconds can touch eleven counted seconds, as the oldest and the newest may both
  // be partial.
  EXPECT_LE(most, 11u);
  // 5000 a second: the limit is reached at the start of the sixth second,
  // then reported again after each blind time with the frame's count, short
  // by at most the second that is ageing out.
  ASSERT_GE(f.alerts.size(), 8u);
  EXPECT_EQ(f.alerts[0].n, 25000);
  // Reports are at least three seconds apart and the first comes at five seconds, so the fourth
  // comes no earlier than 5 + 3 * 3 = 14 seconds. By then the ten-second frame is full: 50000
  // connections, less up to 5000.
  for (size_t i = 3; i < f.alerts.size(); ++i) {
    EXPECT_GE(f.alerts[i].n, 45000) << i;
    EXPECT_LT(f.alerts[i].n, 50000) << i;
  }
}

TEST(Counter, AlertRecords) {
  Flow flow;
  flow.SrcIpOrig = Addr("2001:db8::5");
  flow.DstPortOrig = 8080;
  std::string text = infoJson(flow, 7, 30, 1700000000123456);
  // METHOD marks the one value in which the two records differ. The comparison is on text, so key
  // order and the closing line feed count as well.
  const std::string record =
      R"({"attackers_ip":"2001:db8::5","connections":7,"message":"Denial of Service (DoS) attack was discovered )"
      R"(from 2001:db8::5: 7 connections per 30 seconds to 8080 port.","method":"METHOD","name":"Enhanced DoS )"
      R"(detection","plugin_id":"enhanced_dos","port":"8080","timestamp":1700000000123456,"rule":"enhanced_dos"})"
      "\n";
  // The search is case-sensitive, so it finds the placeholder and not the "method" key.
  auto with = [&](const std::string& method) {
    std::string r = record;
    return r.replace(r.find("METHOD"), 6, method);
  };
  EXPECT_EQ(text, with("ALERT") + with("INCIDENT"));
}

// The sender never makes the counter wait. While the agent is slow, each
// source keeps one pending report, its newest; sources beyond the bound are
// dropped.
TEST(AlertSender, KeepsTheNewestReportPerSourceWithinItsBound) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> sent;
  {
    // The single task stops in this callback until `release` is set. Waiting on the condition
    // variable gives up the mutex, so the test can read `sent` meanwhile.
    AlertSender s(1, 4, [&](const Flow& f, const std::string&, int64_t n, int64_t) {
      std::unique_lock lk(mu);
      sent.push_back(fmt::format("{} {}", f.SrcIpOrig.String(), n));
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
    auto start = [&](const std::string& ip, int64_t n) {
      Flow f;
      f.SrcIpOrig = Addr(ip);
      f.DstPortOrig = 80;
      s.Start(f, "", n, 10);
    };
    start("192.0.2.1", 1);
    // Declared after the sender, so it is unlocked before the sender's destructor has to wait for
    // a task that needs the mutex.
    std::unique_lock lk(mu);
    // The first report must have left the queue before the others start; otherwise it would take
    // one of the four pending places.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return sent.size() == 1; }));
    lk.unlock();
    // One being sent; four sources pending, the first of them updated
    // twice; a fifth source does not fit.
    for (const char* ip : {"192.0.2.2", "192.0.2.3", "192.0.2.4", "2001:db8::5"}) start(ip, 3);
    start("192.0.2.2", 4);
    start("192.0.2.2", 5);
    start("192.0.2.6", 3);
    lk.lock();
    release = true;
    cv.notify_all();
    // Five is the one already being sent plus the four that fit.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return sent.size() == 5; }));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"192.0.2.1 1", "192.0.2.2 5", "192.0.2.3 3", "192.0.2.4 3",
                                            "2001:db8::5 3"}));
}

// An agent that is alive but takes no connection: a stop drops the queued
// reports at once, says how many, and waits for the ones being sent only a
// short while. Each would otherwise wait kSendWait in its connect.
TEST(AlertSender, StopDropsQueuedReports) {
  qtel::testing::TempDir dir;
  const std::string sock = dir / "agent.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);  // one pending connection fills the backlog; none is ever accepted

  std::mutex mu;
  std::vector<std::string> lines;
  // Runs on whichever thread logs, so `lines` needs the mutex.
  auto hook = std::make_shared<Logger::Hook>(Logger::Hook{{Level::Info}, [&](Level, const std::string& m) {
                                                            std::lock_guard lk(mu);
                                                            lines.push_back(m);
                                                          }});
  Log().AddHook(hook);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Keeps the lines out of the test's output; the hook receives them all the same.
  Log().SetOutput(devnull, false);
  Flow f;
  f.DstPortOrig = 80;
  auto began = base::Clock::now();
  {
    // Room for 1024 sources, far above the 40 used, so reports are lost to the stop and not to the
    // bound.
    AlertSender s(4, 1024);
    for (int i = 0; i < 40; ++i) {
      // Each report has its own source, since a second one from the same source would replace the
      // first.
      f.SrcIpOrig = Addr(fmt::format("192.0.2.{}", i + 1));
      s.Start(f, sock, 5, 10);
    }
    // Until every task is held in a connect.
    for (;; std::this_thread::sleep_for(milliseconds(10))) {
      std::lock_guard lk(mu);
      // Five lines mean one report that took the only backlog place and four tasks held behind it.
      // The 20-second cap ends the wait if that state is never reached.
      if (std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Detected attack"); }) >= 5 ||
          base::Clock::now() - began > std::chrono::seconds(20))
        break;
    }
    began = base::Clock::now();
    // Called explicitly so that the measured time covers the stop itself.
    s.Stop();
  }
  const auto took = base::Clock::now() - began;
  // The hook refers to `mu` and `lines`, so it must be gone before they are; the output likewise
  // moves back to stderr before its descriptor is closed.
  Log().ClearHooks();
  Log().SetOutput(2, false);
  ::close(devnull);
  ::close(lfd);
  // The bound is 1 + 2 = 3 seconds, less than the five of a full kSendWait.
  EXPECT_LT(took, kStopWait + std::chrono::seconds(2));
  std::lock_guard lk(mu);
  // Reports that were begun; the rest must be the ones dropped. With 5 begun, the expected line
  // names 35.
  const int detected = static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Detected attack"); }));
  const std::string want = fmt::format("Dropped {} queued alerts at stop.", 40 - detected);
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  // Leaves a little room above the expected five, yet stays far from 40, which would mean the
  // queue was worked off.
  EXPECT_LE(detected, 8);
}

}  // namespace
}  // namespace gustmoor::cmd::srv

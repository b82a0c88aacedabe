/*
 * Exercises address validation on its own, then the metrics and profiler endpoints as an operator
 * would meet them. The endpoint tests set an environment variable, call the start function, and
 * judge the outcome by the returned stopper, real HTTP replies and the captured log. The variable
 * has to be set before the start call, and a started endpoint is shut down through its stopper at
 * the end of the test. Two of the tests hold many unfinished connections open to bound how long a
 * scrape or a stop may take.
 */
#include "tarrowind/common/endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common {
namespace {

using logger::Level;
using logger::testing::Capture;

// Kept out of line so that it has a body and symbol of its own; the profiler test asks for an
// address inside it and expects this name back.
[[gnu::noinline]] int SymbolLookupTarget(int x) { return x * 7 + 3; }

TEST(LoopbackAddr, AcceptsLoopbackOnlyWithItsTexts) {
  struct Case {
    const char* in;
    const char* want;  // normalised address, or the error text
    bool ok;
  } cases[] = {
      {"127.0.0.1:6060", "127.0.0.1:6060", true},
      {"127.3.4.5:1", "127.3.4.5:1", true},
      {"[::1]:6060", "[::1]:6060", true},
      {"[::ffff:127.0.0.1]:6060", "127.0.0.1:6060", true},
      {"LocalHost:9100", "LocalHost:9100", true},
      {"127.0.0.1:", "127.0.0.1:", true},
      {"0.0.0.0:6060", "host \"0.0.0.0\" is not a loopback address; use 127.0.0.1 or [::1]", false},
      {"[::]:6060", "host \"::\" is not a loopback address; use 127.0.0.1 or [::1]", false},
      {"10.1.2.3:80", "host \"10.1.2.3\" is not a loopback address; use 127.0.0.1 or [::1]", false},
      {":9100", "empty host binds all interfaces; use 127.0.0.1 or [::1]", false},
      {"example.org:80", "host \"example.org\" is not a loopback address; use 127.0.0.1, [::1], or localhost", false},
      {"127.0.0.1", "expected host:port (e.g. 127.0.0.1:6060): address 127.0.0.1: missing port in address", false},
      {"::1:80", "expected host:port (e.g. 127.0.0.1:6060): address ::1:80: too many colons in address", false},
      {"[::1:80", "expected host:port (e.g. 127.0.0.1:6060): address [::1:80: missing ']' in address", false},
  };
  // An IPv4-mapped address comes back in its IPv4 form, while "LocalHost" keeps its spelling and
  // an empty port stays empty.
  for (const auto& c : cases) {
    auto got = ValidateLoopbackAddr(c.in);
    // Ends the test on a mismatch, because the next line reads either the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.in;
  }
}

// Gives each endpoint test an emptied log capture and removes both variables afterwards; the
// environment belongs to the whole process, so a leftover value would reach the next test.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    cap_ = &Capture::Install();
    cap_->Clear();
  }
  void TearDown() override {
    unsetenv("PROMHTTP_ENABLE");
    unsetenv("PPROF_ENABLE");
  }
  Capture* cap_ = nullptr;
};

TEST_F(Endpoints, OffWhenUnsetOrBlank) {
  unsetenv("PROMHTTP_ENABLE");
  EXPECT_FALSE(PromHTTPStart());
  // Blanks count as unset: the endpoint stays off and, as checked below, logs nothing, unlike a
  // refused address.
  setenv("PPROF_ENABLE", "   ", 1);
  EXPECT_FALSE(ProfilerStart());
  EXPECT_TRUE(cap_->Entries().empty()) << cap_->Dump();
}

TEST_F(Endpoints, NonLoopbackRefusedAtItsLevel) {
  setenv("PPROF_ENABLE", "0.0.0.0:6060", 1);
  EXPECT_FALSE(ProfilerStart());
  // The profiler reports a refusal as a warning, the metrics endpoint further down as an error.
  // Field 0 holds the address as given and field 1 the validator's text.
  auto w = cap_->Find(Level::Warn, "Pprof server, refusing to start");
  ASSERT_EQ(w.size(), 1u) << cap_->Dump();
  EXPECT_EQ(w[0].fields.at(0).value, "0.0.0.0:6060");
  EXPECT_EQ(w[0].fields.at(1).value, "host \"0.0.0.0\" is not a loopback address; use 127.0.0.1 or [::1]");

  setenv("PROMHTTP_ENABLE", ":9100", 1);
  EXPECT_FALSE(PromHTTPStart());
  EXPECT_EQ(cap_->Count(Level::Error, "Prometheus exporter, refusing to start: address must bind to loopback only"),
            1u);
}

TEST_F(Endpoints, MetricsScrapedOnLoopbackWithPoolFigures) {
  // A count kept for the operator alone is among the metrics.
  auto& local = error_stats::GetLocalCounter("tarrowind_test_events_total", "Events of the test.");
  // Two increments give the sample line "tarrowind_test_events_total 2" expected below, so nothing
  // else in the process may touch this counter.
  local.Increment();
  local.Increment();
  const int port = qtel::testing::FreePort();
  // The spaces around the address are deliberate: the value must be trimmed before it is parsed.
  setenv("PROMHTTP_ENABLE", fmt::format(" 127.0.0.1:{} ", port).c_str(), 1);
  // Only two figures differ from zero, and they differ from each other, so a swap of open (3) and
  // in_use (1) would show in the scrape.
  auto stop = PromHTTPStart([] {
    PoolStats s;
    s.open = 3;
    s.in_use = 1;
    return s;
  });
  ASSERT_TRUE(stop) << cap_->Dump();
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The trailing space in several entries marks the end of the metric name, so a longer name with
  // the same start does not match.
  for (const char* want : {"proc_process_resident_memory_bytes ", "proc_process_cpu_seconds_total ",
                           "proc_process_open_fds ", "go_sql_open_connections{db_name=\"db\"} 3",
                           "go_sql_in_use_connections{db_name=\"db\"} 1",
                           "promhttp_metric_handler_errors_total{cause=\"gathering\"} 0", "cxx_threads ",
                           "# TYPE tarrowind_test_events_total counter\ntarrowind_test_events_total 2\n"})
    EXPECT_NE(res->body.find(want), std::string::npos) << want << "\n" << res->body;
  EXPECT_EQ(cli.Get("/other")->status, 404);

  // The same address a second time: the second endpoint cannot listen and stays off.
  EXPECT_FALSE(PromHTTPStart());
  EXPECT_EQ(cap_->Count(Level::DPanic, "Prometheus exporter, failed to listen on TCP port"), 1u);

  (*stop)();
  EXPECT_EQ(cap_->Count(Level::Info, "Prometheus exporter stopped"), 1u);
  // A false result means that no reply came at all, so the port is no longer served once the
  // stopper has returned.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/metrics"));
}

TEST_F(Endpoints, IdleAndHalfSentConnectionsDelayNeitherAScrapeNorTheStop) {
  const int port = qtel::testing::FreePort();
  setenv("PROMHTTP_ENABLE", fmt::format("127.0.0.1:{}", port).c_str(), 1);
  auto stop = PromHTTPStart();
  ASSERT_TRUE(stop) << cap_->Dump();
  // Clients that open a connection and send nothing, or half a request.
  std::vector<int> idle;
  // Of the 40 connections, the 20 with an even index send half a request and the other 20 send
  // nothing.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (i % 2 == 0) {
      // Lacks the blank line that ends the headers, so the server has to go on waiting for the
      // rest.
      const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
      ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    }
    // Held open until after the stop, so that both the scrape and the shutdown are timed with
    // these clients still connected.
    idle.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto res = httplib::Client("127.0.0.1", port).Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));

  t0 = std::chrono::steady_clock::now();
  (*stop)();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(cap_->Count(Level::DPanic, "Prometheus exporter, failed to shut down HTTP server"), 0u) << cap_->Dump();
  for (int fd : idle) ::close(fd);
}

TEST_F(Endpoints, ClientsThatSendAByteNowAndThenDoNotHoldAScrapeBack) {
  const int port = qtel::testing::FreePort();
  setenv("PROMHTTP_ENABLE", fmt::format("127.0.0.1:{}", port).c_str(), 1);
  auto stop = PromHTTPStart();
  ASSERT_TRUE(stop) << cap_->Dump();
  // With SOCK_NONBLOCK the connect returns before the connection is made; its result is ignored
  // because a failure shows up in a later send.
  auto dial = [&](int flags) {
    int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  // More clients than connection tasks, each sending one more byte of a
  // request that never ends, well within the read time-out, and coming back
  // when cut off.
  std::atomic<int> sending{0};
  // Declared after the counter and dial that it uses, so it is destroyed first; its destructor
  // requests a stop and joins, which covers an early return from a failed ASSERT.
  std::jthread slow([&](std::stop_token stop) {
    std::vector<int> fds;
    while (!stop.stop_requested()) {
      // Adds one client per pass, about 5 ms apart, until there are 140; from then on each pass is
      // followed by a 500 ms pause.
      if (fds.size() < 140) fds.push_back(dial(SOCK_NONBLOCK));
      int ok = 0;
      for (int& fd : fds) {
        // MSG_NOSIGNAL turns a write to a connection the server has cut into an error instead of a
        // SIGPIPE that would end the test process.
        if (::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++ok;
        } else if (errno != EAGAIN && errno != ENOTCONN) {
          ::close(fd);
          // Assigns through the reference, so the new connection takes the old one's slot and the
          // number of clients stays the same.
          fd = dial(SOCK_NONBLOCK);
        }
      }
      sending = ok;
      std::this_thread::sleep_for(std::chrono::milliseconds(fds.size() < 140 ? 5 : 500));
    }
    for (int fd : fds) ::close(fd);
  });
  // Reaching 140 means that all the clients got a byte out within one pass, not that 140 bytes
  // were sent over time.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return sending >= 140; }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every connection task taken

  httplib::Client cli("127.0.0.1", port);
  // Longer than the 6 seconds allowed below, so a reply that is merely late fails on its measured
  // time and not as a missing reply.
  cli.set_read_timeout(15, 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto res = cli.Get("/metrics");
  const auto took = std::chrono::steady_clock::now() - t0;
  // The time is already taken, so waiting for the sender to wake from its pause does not count
  // towards it.
  slow.request_stop();
  slow.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(took, std::chrono::seconds(6));
  (*stop)();
}

TEST_F(Endpoints, ProfilerServesOnAFreePortAndStops) {
  // An empty port leaves the choice to the system; the port actually used is read back from the
  // log entry.
  setenv("PPROF_ENABLE", "127.0.0.1:", 1);
  auto stop = ProfilerStart();
  ASSERT_TRUE(stop) << cap_->Dump();
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return cap_->Count(Level::Info, "Pprof HTTP server") > 0; }))
      << cap_->Dump();
  auto info = cap_->Find(Level::Info, "Pprof HTTP server");
  const std::string addr = info[0].fields.at(0).value;
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  const int port = std::stoi(addr.substr(10));
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  // The client's own time-outs are not what is tested: a busy machine may
  // take seconds beyond the profile's length to send its reply.
  cli.set_read_timeout(120, 0);
  cli.set_write_timeout(120, 0);
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("profile"), std::string::npos);
  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("test"), std::string::npos);
  // Longer than a request may take to arrive: a request read in time gets
  // its reply however long the handler takes.
  auto prof = cli.Get("/debug/pprof/profile?seconds=4");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_FALSE(prof->body.empty());
  // The program's own functions are named, though it exports none of them.
  const auto fn = reinterpret_cast<uintptr_t>(&SymbolLookupTarget);
  // Asks for two addresses joined by "+": one byte into the function, which must resolve to its
  // name, and 0x8, which belongs to no function and must be left out of the reply.
  auto sym = cli.Post("/debug/pprof/symbol", fmt::format("{:#x}+{:#x}", fn + 1, uintptr_t{8}), "text/plain");
  ASSERT_TRUE(sym);
  // Searching backwards from position 0 makes this a prefix test: the reply must begin with that
  // line.
  EXPECT_EQ(sym->body.rfind("num_symbols: 1\n", 0), 0u) << sym->body;
  EXPECT_NE(sym->body.find(fmt::format("{:#x} ", fn + 1)), std::string::npos) << sym->body;
  EXPECT_NE(sym->body.find("SymbolLookupTarget"), std::string::npos) << sym->body;
  EXPECT_EQ(sym->body.find("0x8 "), std::string::npos) << sym->body;
  (*stop)();
  EXPECT_EQ(cap_->Count(Level::Info, "Pprof HTTP server stopped"), 1u);
}

}  // namespace
}  // namespace tarrowind::common

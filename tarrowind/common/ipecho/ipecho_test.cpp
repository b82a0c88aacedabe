/*
 * Tests the IP echo client against a real HTTP server on the loopback address, run inside the test
 * process. A test sets the next answer with Reply(), points an IPEchoAPI at the server's URL and
 * calls GetIP(); the handler then answers from the stored status, body, delay and redirect target.
 * Requests() counts what reached the server, which is how the tests tell a cached answer from a
 * fetched one. The handler runs on a server thread, so the answer is guarded by a mutex and the
 * count is atomic.
 */
#include "tarrowind/common/ipecho/ipecho.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/testing/testutil.h"

namespace tarrowind::common::ipecho {
namespace {

using namespace std::chrono_literals;

// The maker's echo endpoint, answering what the test sets.
class EchoServer {
 public:
  // The port is bound before the thread starts, so URL() is right at once. Waiting until the
  // server runs keeps a test from calling it too early, and the destructor from stopping a server
  // that has not begun to listen.
  EchoServer() {
    server_.Get("/api/ip", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the lock is taken, so a request that waits behind a delayed answer counts
      // as soon as its handler starts.
      ++requests_;
      std::lock_guard lk(mu_);
      // The sleep holds the mutex: a Reply() made during a delayed answer blocks until that answer
      // is set.
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    qtel::testing::WaitUntil([this] { return server_.is_running(); });
  }
  ~EchoServer() {
    // stop() makes listen_after_bind() return; without it the join would wait for good, and a
    // thread still joinable when destroyed ends the process.
    server_.stop();
    thread_.join();
  }
  void Reply(int status, std::string body, std::chrono::milliseconds delay = 0ms, std::string location = "") {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
    location_ = std::move(location);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string location_;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> requests_{0};
};

const base::Context kBg = base::Context::Background();

TEST(IPEchoTest, CachesWhileFreshAndOfTheWantedFamily) {
  EchoServer srv;
  srv.Reply(200, R"({"status":"ok","ip":"203.0.113.5","extra":1})");
  // The arguments after the URL are the request timeout and the cache lifetime; 300ms is short
  // enough to outlast with a sleep.
  IPEchoAPI api(srv.URL(), 2s, 300ms);

  auto r = api.GetIP(kBg, "ipv4");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->IP, "203.0.113.5");
  EXPECT_EQ(r->IPVersion, "ipv4");
  EXPECT_TRUE(api.GetIP(kBg, "ipv4"));
  // Two calls, one request: the second came from the cache.
  EXPECT_EQ(srv.Requests(), 1);

  // The host answers over IPv4 only: asking for IPv6 fetches every time,
  // and the IPv4 answer it caches still serves IPv4 callers.
  for (int i = 0; i < 2; ++i) {
    r = api.GetIP(kBg, "ipv6");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "expected ipv6 but got ipv4");
  }
  // One request from before and one for each of the two IPv6 calls.
  EXPECT_EQ(srv.Requests(), 3);
  EXPECT_TRUE(api.GetIP(kBg, "ipv4"));
  EXPECT_EQ(srv.Requests(), 3);

  std::this_thread::sleep_for(350ms);  // past the lifetime
  srv.Reply(200, R"({"status":"ok","ip":"2001:db8::7"})");
  r = api.GetIP(kBg, "ipv4");
  ASSERT_FALSE(r);
  // The fetched address is of the wrong family for this caller but is cached all the same, so the
  // IPv6 call below succeeds with the count still at 4.
  EXPECT_EQ(r.error().Message(), "expected ipv4 but got ipv6");
  EXPECT_EQ(srv.Requests(), 4);
  r = api.GetIP(kBg, "ipv6");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IP, "2001:db8::7");
  EXPECT_EQ(srv.Requests(), 4);
}

TEST(IPEchoTest, BadReplies) {
  EchoServer srv;
  // With a lifetime of three hours nothing expires here. No case stores an answer, so each one has
  // to fetch and meets its own reply.
  IPEchoAPI api(srv.URL(), 2s, 3h);
  struct Case {
    int status;
    const char* body;
    const char* error;  // exact, or a prefix when ending in ": "
  };
  const Case cases[] = {
      {503, R"({"status":"ok","ip":"203.0.113.5"})", "server returned non-OK status: 503"},
      {200, R"({"status":"error","ip":"203.0.113.5"})", "unexpected API error: status=error"},
      {200, R"({"ip":"203.0.113.5"})", "unexpected API error: status="},
      {200, R"({"status":"ok"})", "IP address not found in response"},
      {200, R"({"status":"ok","ip":null})", "IP address not found in response"},
      {200, R"({"status":"ok","ip":"not-an-ip"})", "failed to determine IP version: "},
      {200, R"({"status":"ok","ip":"203.0.113.5\n1.2.3.4"})", "failed to determine IP version: "},
      {200, R"({"status":"ok","ip":"fe80::1%eth0 -j ACCEPT"})", "failed to determine IP version: "},
      {200, R"({"status":"ok","ip":5})", "failed to decode response: "},
      {200, "<html>", "failed to decode response: "},
      {200, "", "failed to decode response: "},
      {200, "[]", "failed to decode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    srv.Reply(c.status, c.body);
    auto r = api.GetIP(kBg, "ipv4");
    ASSERT_FALSE(r);
    std::string want = c.error;
    // A prefix is enough where a detail from the parser follows. "status=" does not end in ": "
    // and so is compared whole, which shows that a missing status is reported as an empty one.
    if (want.ends_with(": "))
      EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), want);
  }
  // Only the first 64 KiB are read: an address past them is never seen.
  srv.Reply(200, R"({"status":"ok","pad":")" + std::string(70000, 'x') + R"(","ip":"203.0.113.5"})");
  // The padding alone is 70000 bytes against a limit of 65536, so the text is cut inside the "pad"
  // string and is no longer valid JSON.
  auto long_reply = api.GetIP(kBg, "ipv4");
  ASSERT_FALSE(long_reply);
  EXPECT_TRUE(long_reply.error().Message().starts_with("failed to decode response: ")) << long_reply.error().Message();

  // Failures leave the cache alone; a later good answer is served again.
  srv.Reply(200, R"({"status":"ok","ip":"203.0.113.5"} trailing)");
  // Text after the closing brace does not spoil the answer.
  ASSERT_TRUE(api.GetIP(kBg, "ipv4"));
  int before = srv.Requests();
  srv.Reply(503, "");
  EXPECT_TRUE(api.GetIP(kBg, "ipv4"));
  EXPECT_EQ(srv.Requests(), before);
}

TEST(IPEchoTest, RedirectsAreNotFollowed) {
  // Whoever else a redirect names would choose an address the agent never
  // blocks.
  EchoServer elsewhere;
  // A good answer waits at the target, so a client that followed the redirect would succeed
  // instead of failing.
  elsewhere.Reply(200, R"({"status":"ok","ip":"198.51.100.66"})");
  EchoServer srv;
  IPEchoAPI api(srv.URL(), 2s, 3h);
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    srv.Reply(status, "", 0ms, elsewhere.URL() + "/api/ip");
    auto r = api.GetIP(kBg, "ipv4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("server returned non-OK status: {}", status));
  }
  EXPECT_EQ(elsewhere.Requests(), 0);
}

TEST(IPEchoTest, AnswerFollowedByMuchMoreIsReadOnlyInPart) {
  EchoServer srv;
  IPEchoAPI api(srv.URL(), 10s, 3h);
  // The object comes first and 8 MiB of blanks follow, far beyond the 64 KiB that are read; the
  // call must succeed on the first part.
  srv.Reply(200, R"({"status":"ok","ip":"203.0.113.9"})" + std::string(8 << 20, ' '));
  auto r = api.GetIP(kBg, "ipv4");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->IP, "203.0.113.9");
}

TEST(IPEchoTest, TimeOutsAndCancellation) {
  EchoServer srv;
  srv.Reply(200, R"({"status":"ok","ip":"203.0.113.5"})", 800ms);
  IPEchoAPI api(srv.URL(), 300ms, 3h);
  auto start = base::Clock::now();
  auto r = api.GetIP(kBg, "ipv4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to send request: ")) << r.error().Message();
  // Below the server's 800ms delay, so the call must have given up by its own 300ms timeout and
  // not on an answer.
  EXPECT_LT(base::Clock::now() - start, 700ms);

  // Its own timeout of 5s is far off, so the context's 200ms deadline is what ends the call, and
  // the error must still be recognizable as that deadline beneath its prefix.
  IPEchoAPI patient(srv.URL(), 5s, 3h);
  auto [ctx, cancel] = base::WithTimeout(kBg, 200ms);
  r = patient.GetIP(ctx, "ipv4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("failed to send request: ")) << r.error().Message();

  // Nothing is expected to listen on this port: a failed connection carries the same prefix as a
  // timeout.
  IPEchoAPI nobody("http://127.0.0.1:" + std::to_string(qtel::testing::FreePort()), 2s, 3h);
  r = nobody.GetIP(kBg, "ipv4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to send request: ")) << r.error().Message();
}

}  // namespace
}  // namespace tarrowind::common::ipecho

#include "tarrowind/common/resolver/resolver.h"

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/lookup.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"

namespace tarrowind::common::resolver {
namespace {

using namespace std::chrono_literals;

// Inside the sandbox: our own hosts file, and a name server on the loopback
// that reads queries and never answers.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    qtel::testing::WriteFile(dir_ / "hosts", "127.0.0.1 localhost\n192.0.2.7 crawl.example.test\n2001:db8::7 crawl.example.test\n");
    qtel::testing::WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    for (auto [src, dst] : {std::pair{dir_ / "hosts", "/etc/hosts"}, {dir_ / "resolv.conf", "/etc/resolv.conf"}}) {
      if (::mount(src.c_str(), dst, nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind " << dst;
      mounted_.push_back(dst);
    }
    silent_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (silent_ >= 0) ::close(silent_);
    for (auto* m : mounted_) ::umount(m);
  }
  qtel::testing::TempDir dir_;
  std::vector<const char*> mounted_;
  int silent_ = -1;
};

TEST_F(ResolverTest, AnswersFromTheSystemConfiguration) {
  Resolver r(2s);
  auto ips = r.LookupIP("crawl.example.test");
  ASSERT_TRUE(ips) << ips.error().Message();
  std::sort(ips->begin(), ips->end());
  EXPECT_EQ(*ips, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  auto names = r.LookupAddr("192.0.2.7");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{"crawl.example.test."});

  auto bad = r.LookupAddr("not an address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "lookup not an address: unrecognized address");
}

TEST_F(ResolverTest, UnansweredLookupsEndAtTheLimit) {
  Resolver r(300ms);
  for (auto lookup : {+[](Resolver& r) { return r.LookupAddr("198.51.100.9"); },
                      +[](Resolver& r) { return r.LookupIP("unknown.example.test"); }}) {
    auto start = base::Clock::now();
    auto res = lookup(r);
    auto took = base::Clock::now() - start;
    ASSERT_FALSE(res);
    auto* kind = res.error().As<DNSError>();
    ASSERT_NE(kind, nullptr);
    EXPECT_TRUE(kind->is_timeout) << res.error().Message();
    EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded()));
    EXPECT_TRUE(res.error().Message().ends_with(": i/o timeout")) << res.error().Message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 900ms);
  }
}

TEST_F(ResolverTest, ReverseLookupsLeftRunningAreBounded) {
  Resolver r(50ms);
  std::vector<std::string> errors;
  for (int i = 0; i < kMaxReverseLookups + 3; ++i) {
    auto res = r.LookupAddr("198.51.100." + std::to_string(i + 1));
    ASSERT_FALSE(res);
    errors.push_back(res.error().Message());
  }
  // The first ones wait for the silent server until the limit; their threads
  // go on, and the ones past the bound are refused at once (look-ups of an
  // earlier test may still hold a few places).
  int timeouts = 0, refused = 0;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i].ends_with(": i/o timeout")) {
      ++timeouts;
    } else {
      EXPECT_EQ(errors[i], "lookup 198.51.100." + std::to_string(i + 1) + ": too many look-ups in flight");
      ++refused;
    }
  }
  EXPECT_LE(timeouts, kMaxReverseLookups);
  EXPECT_GE(refused, 3);
  // Once the system's own time limit ends them, look-ups run again.
  EXPECT_TRUE(qtel::testing::WaitUntil([&] {
    auto res = Resolver(5s).LookupAddr("192.0.2.7");
    return res.has_value() || !res.error().Message().ends_with("in flight");
  }, 30s));
}

// A caller waiting for a name server that never answers sleeps until the
// look-up ends or its context does, and the context's end frees it at once.
TEST(LookupHost, WaitingOnASilentNameServerSleeps) {
  QTEL_REQUIRE_SANDBOX();
  qtel::testing::SilentNameServer dns;
  ASSERT_TRUE(dns.Ready()) << dns.Why();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<std::vector<std::string>>> got;
  std::thread caller([&, ctx = ctx] { got = base::LookupHost(ctx, "silent.example.test"); });
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return dns.Queries() > 0; }));
  const int64_t before = qtel::testing::Wakeups();
  std::this_thread::sleep_for(2s);
  // A look every 20 ms would be a hundred.
  EXPECT_LT(qtel::testing::Wakeups() - before, 10);
  const auto t0 = base::Clock::now();
  cancel();
  caller.join();
  EXPECT_LT(base::Clock::now() - t0, 500ms);
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error().Message(), "lookup silent.example.test: context canceled");
}

}  // namespace
}  // namespace tarrowind::common::resolver

#include "tarrowind/common/whitelist/checker.h"

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/protos/morl.pb.h"
#include "tarrowind/subsys/morl/fakedaemon.h"

namespace tarrowind::common::whitelist {
namespace {

using logger::Level;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;
using subsys::morl::testing::FakeDaemon;
using subsys::morl::testing::Reply;

constexpr int kBlack = quorvantelmorl::CATEGORY_BLACK, kWhite = quorvantelmorl::CATEGORY_WHITE;

logger::testing::Capture& Log() { return logger::testing::Capture::Install(); }

// Failed daemon checks since the call before, as the metrics endpoint
// counts them; the error statistics sent to the maker never do.
int64_t NewFailures() {
  static int64_t seen = 0;
  const int64_t now = DaemonCheckFailures().Value();
  return now - std::exchange(seen, now);
}

// The real parts: the daemon client against a fake daemon at its fixed path
// inside the sandbox, and a CSF cache over fixture files.
class Checker : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    Log();
    NewFailures();
    WriteFile(dir_ / "csf.allow", "192.0.2.0/24\n203.0.113.0/24\n198.51.100.7\n");
    csf_ = cache::csf::New({dir_ / "csf.allow"});
    ASSERT_TRUE(csf_->WarmUp().has_value());
  }

  // A daemon that answers with `category` for whatever is asked, or with an
  // error text when one is given.
  void StartDaemon(int category, std::optional<std::string> error = std::nullopt) {
    daemon_.reset();
    daemon_ = std::make_unique<FakeDaemon>(
        subsys::morl::kSocketPath, [category, error](const quorvantelmorl::SearchIPRequest& req) {
          return Reply{{FakeDaemon::Frame(FakeDaemon::Answer({{req.ips(0), category}}, error))}};
        });
  }
  std::unique_ptr<WhitelistChecker> NewChecker(MorlCache::Clock::duration ttl = WhitelistChecker::kTTL,
                                               int64_t max_size = WhitelistChecker::kMaxSize) {
    return std::make_unique<WhitelistChecker>(subsys::morl::NewDefaultAPI(), csf_, ttl, max_size);
  }
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    if (daemon_)
      for (const auto& r : daemon_->Requests()) out.push_back(r.ips(0));
    return out;
  }

  TempDir dir_;
  std::shared_ptr<cache::csf::APIWithLifecycle> csf_;
  std::unique_ptr<FakeDaemon> daemon_;
};


struct OrderCase {
  const char* name;
  int category;
  const char* daemon_error;  // empty: none
  const char* ip;
  bool allowed;
  bool found_in_csf;  // the debug line of a CSF hit
};

TEST_F(Checker, AsksTheDaemonThenCSF) {
  auto& log = Log();
  const OrderCase cases[] = {
      {"daemon allows, CSF not asked", kWhite, "", "192.0.2.10", true, false},
      {"daemon allows an address CSF does not know", kWhite, "", "10.1.1.1", true, false},
      {"daemon refuses, CSF allows", kBlack, "", "192.0.2.10", true, true},
      {"daemon refuses, CSF allows the single address", kBlack, "", "198.51.100.7", true, true},
      {"neither allows", kBlack, "", "10.1.1.1", false, false},
      // A prefix text is looked up by its address at the daemon but given to
      // CSF as it is, and a network text is never in CSF.
      {"prefix text", kBlack, "", "203.0.113.5/24", false, false},
      // A daemon-side error leaves the answer to CSF.
      {"daemon error text, CSF does not allow", kWhite, "lists are loading", "10.1.1.1", false, false},
      {"daemon error text, CSF allows", kWhite, "lists are loading", "192.0.2.10", true, true},
  };
  // A check begun without waiting for the daemon ends the same way.
  auto begun = [](WhitelistChecker& checker, const char* ip) -> base::Result<bool> {
    auto p = checker.BeginAfresh(ip);
    if (!p) return base::Fail("not begun");
    for (;;) {
      pollfd f{p->Fd(), POLLIN, 0};
      ::poll(&f, 1, 1000);
      if (auto r = p->Advance()) return *r;
    }
  };
  for (const auto& c : cases) {
    for (bool waiting : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, waiting ? "waiting" : "begun"));
      StartDaemon(c.category, *c.daemon_error ? std::optional<std::string>(c.daemon_error) : std::nullopt);
      auto checker = NewChecker();
      log.Clear();
      auto got = waiting ? checker->IsAttackersIPWhitelisted(c.ip) : begun(*checker, c.ip);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.allowed);
      std::string addr = std::string(c.ip).substr(0, std::string(c.ip).find('/'));
      EXPECT_EQ(Asked(), std::vector<std::string>{addr});
      auto hits = log.Find(Level::Debug, "IP is found in CSF cache");
      ASSERT_EQ(hits.size(), c.found_in_csf ? 1u : 0u) << log.Dump();
      if (c.found_in_csf) {
        ASSERT_EQ(hits[0].fields.size(), 1u);
        EXPECT_EQ(hits[0].fields[0].key, "ip");
        EXPECT_EQ(hits[0].fields[0].value, c.ip);
      }
      // A daemon-side error is a failure: logged, counted, not cached.
      bool failed = *c.daemon_error != 0;
      EXPECT_EQ(log.Count(Level::Error, "MORL service check failed: "), failed ? 1u : 0u) << log.Dump();
      EXPECT_EQ(checker->morl_cache().Size(), failed ? 0u : 1u);
      EXPECT_EQ(NewFailures(), failed ? 1 : 0);
      EXPECT_EQ(error_stats::GetInstance().GetStatsAndReset("test").Total, 0);
    }
  }
}

TEST_F(Checker, AnswersAreCachedForTheirLifetime) {
  StartDaemon(kBlack);
  // Long enough for the checks before the wait on a slow machine.
  auto checker = NewChecker(std::chrono::seconds(2));
  EXPECT_TRUE(*checker->IsAttackersIPWhitelisted("192.0.2.20"));   // CSF allows it
  EXPECT_TRUE(*checker->IsAttackersIPWhitelisted("192.0.2.20"));   // straight to CSF
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("10.2.2.2"));
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("10.2.2.2"));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"192.0.2.20", "10.2.2.2"}));

  // An IPv4 address and its IPv4-mapped IPv6 form are different entries.
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("::ffff:10.2.2.2"));
  EXPECT_EQ(Asked().size(), 3u);
  EXPECT_EQ(checker->morl_cache().Size(), 3u);

  auto addr = *ip::ParseAddr("10.2.2.2");
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return !checker->morl_cache().Get(addr); }));
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("10.2.2.2"));
  EXPECT_EQ(Asked().size(), 4u) << "an expired answer is asked for again";

  // An allowing answer needs neither the daemon nor CSF while it is fresh.
  StartDaemon(kWhite);
  auto fresh = NewChecker();
  EXPECT_TRUE(*fresh->IsAttackersIPWhitelisted("10.3.3.3"));
  EXPECT_TRUE(*fresh->IsAttackersIPWhitelisted("10.3.3.3"));
  EXPECT_EQ(Asked(), std::vector<std::string>{"10.3.3.3"});
}

TEST_F(Checker, FullCacheMakesRoomByDroppingTheOldestAnswer) {
  StartDaemon(kBlack);
  auto checker = NewChecker(std::chrono::minutes(10), 2);
  for (auto ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.2"})
    EXPECT_FALSE(*checker->IsAttackersIPWhitelisted(ip));
  EXPECT_EQ(checker->morl_cache().Size(), 2u);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}))
      << "the newest answers are kept while the cache is full";
  EXPECT_FALSE(checker->morl_cache().Get(*ip::ParseAddr("10.0.0.1")).has_value());
  // Oldest stored goes first, however often it was looked up since.
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("10.0.0.4"));
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("10.0.0.3"));
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("10.0.0.2"));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.2"}));
}

TEST_F(Checker, ExpiredAnswersLeaveAsNewOnesCome) {
  auto cache = MorlCache(std::chrono::milliseconds(300), 0);
  for (int i = 0; i < 4; ++i) cache.Set(*ip::ParseAddr(fmt::format("10.0.1.{}", i)), false);
  auto last = *ip::ParseAddr("10.0.1.3");
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return !cache.Get(last); }));
  // Each store takes at most two expired answers with it, so a store never
  // walks the cache, and expired answers do not pile up.
  cache.Set(*ip::ParseAddr("10.0.2.1"), true);
  EXPECT_EQ(cache.Size(), 3u);
  cache.Set(*ip::ParseAddr("10.0.2.2"), true);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get(*ip::ParseAddr("10.0.2.1")), true);
}

TEST_F(Checker, AFloodsExpiredAnswersGoBackAndTheCacheServesTheNextOne) {
  // Room that a loaded machine cannot eat between a store and its look-up.
  auto flood = MorlCache(std::chrono::seconds(2), 0);
  auto kept = MorlCache(std::chrono::minutes(10), 0);
  for (int i = 0; i < 20000; ++i) {
    auto a = *ip::ParseAddr(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    flood.Set(a, false);
    kept.Set(a, false);
  }
  const size_t flood_buckets = flood.BucketCount();
  auto last = *ip::ParseAddr("10.0.78.31");  // the 20000th
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return !flood.Get(last); }));
  // No store came after the flood: its answers stay until they are dropped.
  EXPECT_GT(flood.Size(), 0u);
  flood.DropExpired();
  EXPECT_EQ(flood.Size(), 0u);
  EXPECT_LT(flood.BucketCount() * 100, flood_buckets) << "the index keeps the buckets of the flood";
  // Fresh answers stay, and are still found.
  kept.DropExpired();
  EXPECT_EQ(kept.Size(), 20000u);
  EXPECT_EQ(kept.Get(last), false);
  // The emptied cache takes the next attack as before.
  flood.Set(*ip::ParseAddr("10.9.0.4"), true);
  flood.Set(*ip::ParseAddr("10.9.0.5"), false);
  EXPECT_EQ(flood.Get(*ip::ParseAddr("10.9.0.4")), true);
  EXPECT_EQ(flood.Get(*ip::ParseAddr("10.9.0.5")), false);
  EXPECT_EQ(flood.Size(), 2u);
}

TEST_F(Checker, WithoutTheDaemonCSFAloneAnswersAndTheFailureIsLoggedAndCounted) {
  auto& log = Log();
  auto checker = NewChecker();
  log.Clear();
  for (int i = 0; i < 2; ++i) {
    auto got = checker->IsAttackersIPWhitelisted("10.4.4.4");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
  }
  auto lines = log.Find(Level::Error, "MORL service check failed: ");
  ASSERT_EQ(lines.size(), 2u) << log.Dump();
  const std::string cause =
      "failed to connect to MORL service: tryConn() = attempt 3, UnixConn().Dial() terminated with an error: dial "
      "unix /var/run/rovovazerarurod/iplist.sock: connect: no such file or directory";
  EXPECT_EQ(lines[0].message, "MORL service check failed: " + cause);
  ASSERT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].fields[0].key, "ip");
  EXPECT_EQ(lines[0].fields[0].value, "10.4.4.4");
  EXPECT_EQ(checker->morl_cache().Size(), 0u);
  EXPECT_EQ(NewFailures(), 2);
  auto in_csf = checker->IsAttackersIPWhitelisted("192.0.2.10");
  ASSERT_TRUE(in_csf.has_value());
  EXPECT_TRUE(*in_csf);
}

TEST_F(Checker, UnparsableTextIsTheOnlyError) {
  StartDaemon(kWhite);
  auto checker = NewChecker();
  for (auto text : {"1.2.3", "01.2.3.4", "", "192.0.2.1/33", "fe80::1%eth0/64", "example.org"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(checker->BeginAfresh(text), nullptr);
    auto got = checker->IsAttackersIPWhitelisted(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(fmt::format("failed to parse attacker IP {}: ", text)))
        << got.error().Message();
  }
  EXPECT_TRUE(Asked().empty());
  // A zone is fine on a bare address.
  EXPECT_TRUE(*checker->IsAttackersIPWhitelisted("fe80::1%eth0"));
  EXPECT_EQ(Asked(), std::vector<std::string>{"fe80::1%eth0"});
}

TEST_F(Checker, ConcurrentChecks) {
  StartDaemon(kBlack);
  auto checker = NewChecker();
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0}, refused{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto got = checker->IsAttackersIPWhitelisted(fmt::format("192.0.{}.{}", 2 + (t % 2), i));
        (got.value_or(false) ? allowed : refused)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 30);  // 192.0.2.x is in CSF, 192.0.3.x is not
  EXPECT_EQ(refused.load(), 30);
  EXPECT_EQ(checker->morl_cache().Size(), 20u);
}

TEST(CheckerNew, UsesTheProcessWideCSFCacheAndDaemonClient) {
  QTEL_REQUIRE_SANDBOX();
  FakeDaemon daemon(subsys::morl::kSocketPath, FakeDaemon::Always(FakeDaemon::Answer({{"x", kBlack}})));
  // Built before the CSF cache exists, a checker keeps the empty one.
  auto early = New();
  WriteFile(cache::csf::kAllowFile, "192.0.2.1\n");
  WriteFile(cache::csf::kIgnoreFile, "");
  cache::csf::InitCSFCache({cache::csf::kAllowFile, cache::csf::kIgnoreFile});
  ASSERT_TRUE(cache::csf::CacheLifecycle()->WarmUp().has_value());
  auto checker = New();
  EXPECT_TRUE(*checker->IsAttackersIPWhitelisted("192.0.2.1"));
  EXPECT_FALSE(*checker->IsAttackersIPWhitelisted("192.0.2.2"));
  EXPECT_FALSE(*early->IsAttackersIPWhitelisted("192.0.2.1"));
  EXPECT_EQ(daemon.RequestCount(), 3u);
}

}  // namespace
}  // namespace tarrowind::common::whitelist

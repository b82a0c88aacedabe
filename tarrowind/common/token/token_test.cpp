/*
 * Runs the token manager on real files in a temporary directory, with a fake companion agent
 * behind a socket. The tests of the file watch call Start and poll GetToken until the wanted text
 * shows or a time limit passes. The tests of renewal leave Start out and call the manager
 * directly; with a fixed clock and set file times, the expected delays are exact.
 */
#include "tarrowind/common/token/token.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testutil.h"
#include "tarrowind/common/rpc/fake_agent.h"

namespace tarrowind::common::token {
namespace {

using namespace std::chrono_literals;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
using rpc::testing::FakeAgent;
using rpc::testing::FakeReply;
using rpc::testing::Say;
using SysClock = std::chrono::system_clock;

// A fixed present: ages are made by moving file times against it, so nothing has to wait for
// hours.
const SysClock::time_point kT0 = SysClock::time_point(std::chrono::seconds(1700000000));

// Sets access and modification time alike, in whole seconds; the manager's age check reads the
// second.
void SetMtime(const std::string& path, SysClock::time_point t) {
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

struct Fixture {
  TempDir dir;
  std::string token = dir / "kxid-token";
  std::string sock = dir / "rpc.sock";
  SysClock::time_point now = kT0;
  // The clock handed over reads now through this fixture, so the fixture has to outlive the
  // manager; the tests declare it first.
  std::unique_ptr<TokenManager> Make(base::Duration interval) {
    auto m = NewTokenManager(interval, token, rpc::NewAgentCommunicator(sock, 500ms), [this] { return now; });
    EXPECT_TRUE(m) << m.error().Message();
    return std::move(*m);
  }
};

TEST(TokenManager, FollowsTheTokenFile) {
  Fixture f;
  WriteFile(f.token, "first\n");
  // With an interval of an hour the age check stays out of the way, so a change seen within 3
  // seconds came through a directory event.
  auto m = f.Make(1h);
  EXPECT_EQ(m->GetToken(), "");  // nothing is read before Start
  m->Start();
  EXPECT_EQ(m->GetToken(), "first");

  auto sees = [&](const std::string& want) {
    return WaitUntil([&] { return m->GetToken() == want; }, 3s);
  };
  // U+00A0 takes two bytes in UTF-8, so this also shows that trimming goes beyond ASCII.
  WriteFile(f.token, " \u00a0second\r\n");  // rewritten in place
  EXPECT_TRUE(sees("second"));

  WriteFile(f.dir / "tmp", "third");  // the usual atomic replacement
  std::filesystem::rename(f.dir / "tmp", f.token);
  EXPECT_TRUE(sees("third"));

  std::filesystem::remove(f.token);  // the old token stays until a new file comes
  // Leaves time for the remove event to be handled before the token is looked at.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m->GetToken(), "third");
  WriteFile(f.token, "fourth");
  EXPECT_TRUE(sees("fourth"));

  WriteFile(f.dir / "other", "x");  // other files of the directory are ignored
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m->GetToken(), "fourth");

  m->Stop();
  EXPECT_EQ(m->GetToken(), "fourth");  // still readable after Stop
}

// A missing file in a directory that exists is seen when it is made, not at
// the next look of the interval (an hour here).
TEST(TokenManager, WaitsForAMissingFile) {
  Fixture f;
  auto m = f.Make(1h);
  ::testing::internal::CaptureStderr();
  m->Start();
  EXPECT_EQ(m->GetToken(), "");
  // Without a token the check returns before it looks at the file's age or asks the agent.
  EXPECT_EQ(m->CheckTokenExpirationAndRefresh(), 1h);  // "No token find"
  WriteFile(f.token, "late");
  EXPECT_TRUE(WaitUntil([&] { return m->GetToken() == "late"; }, 5s));
  auto logs = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logs.find("Token file detected and added to watcher"), std::string::npos) << logs;
  // Watched from then on.
  WriteFile(f.token, "later");
  EXPECT_TRUE(WaitUntil([&] { return m->GetToken() == "later"; }, 2s));
}

TEST(TokenManager, TasksThatCannotStartAreLoggedNotACrash) {
  if (!qtel::testing::NoNewThreads::Possible()) GTEST_SKIP() << "thread creation cannot be made to fail here";
  Fixture f;
  WriteFile(f.token, "tok");
  auto m = f.Make(50ms);
  ::testing::internal::CaptureStderr();
  {
    // The guard covers Start alone. The file is read on the calling thread, so the token is there
    // even though no task could run.
    qtel::testing::NoNewThreads guard;
    m->Start();
  }
  m->Stop();
  auto logs = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->GetToken(), "tok");
  EXPECT_NE(logs.find("Unable to start a token manager task: cannot create thread"), std::string::npos) << logs;
}

TEST(TokenManager, WaitsForAMissingDirectory) {
  Fixture f;
  const std::string sub = f.dir / "sub";
  // With the directory missing no watch can be set, so the 50 ms poll has to find the file. The
  // later change to "t2" shows that the poll left a working watch behind.
  auto m = std::move(NewTokenManager(50ms, sub + "/kxid-token", rpc::NewAgentCommunicator(f.sock)).value());
  m->Start();
  std::filesystem::create_directory(sub);
  WriteFile(sub + "/kxid-token", "t1");
  EXPECT_TRUE(WaitUntil([&] { return m->GetToken() == "t1"; }, 2s));
  WriteFile(sub + "/kxid-token", "t2");
  EXPECT_TRUE(WaitUntil([&] { return m->GetToken() == "t2"; }, 2s));
}

TEST(TokenManager, RenewalSchedule) {
  Fixture f;
  std::string reply = "{\"result\": \"success\"}\n";
  // The reply is captured by reference, so assigning to it later changes what the agent answers
  // next.
  FakeAgent agent(f.sock, [&](const std::string&) { return Say(reply); });
  WriteFile(f.token, "old");
  auto m = f.Make(5s);
  // Without Start, so that no task of the manager runs the check meanwhile;
  // a successful renewal loads the file.
  ASSERT_TRUE(m->RefreshToken());
  ASSERT_EQ(m->GetToken(), "old");
  ASSERT_EQ(agent.Requests(), std::vector<std::string>{R"({"command":["auth-cloud-refresh-token"],"params":{}})"});

  SetMtime(f.token, kT0 - 21h);
  // 22 h + 30 min - 21 h. The request count stays at 1, from the direct RefreshToken above.
  EXPECT_EQ(m->CheckTokenExpirationAndRefresh(), 1h + 30min);
  EXPECT_EQ(agent.RequestCount(), 1u);

  // 23 hours old: renewed, reloaded, next check in 22.5 hours.
  WriteFile(f.token, "renewed");
  SetMtime(f.token, kT0 - 23h);
  EXPECT_EQ(m->CheckTokenExpirationAndRefresh(), 22h + 30min);
  EXPECT_EQ(agent.RequestCount(), 2u);
  EXPECT_EQ(m->GetToken(), "renewed");

  // Failed renewals back off: 5, 10, 20, 40, then 60 seconds.
  reply = "{\"result\": \"failure\"}\n";
  std::vector<base::Duration> delays;
  // Nothing rewrites the file here, so it stays 23 hours old and every round asks for a renewal.
  // Seven rounds go past the fifth, where the delay reaches its cap, and the sixth, where the log
  // level rises.
  for (int i = 0; i < 7; i++) delays.push_back(m->CheckTokenExpirationAndRefresh());
  EXPECT_EQ(delays, (std::vector<base::Duration>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  // A success starts the series over.
  reply = "{\"result\": \"success\"}\n";
  EXPECT_EQ(m->CheckTokenExpirationAndRefresh(), 22h + 30min);
  reply = "{}";
  // A reply without a result counts as a failure, and 5 seconds shows that the success before it
  // set the counter back to zero.
  EXPECT_EQ(m->CheckTokenExpirationAndRefresh(), 5s);

  // The file gone: retried after the interval.
  std::filesystem::remove(f.token);
  // The token is still in memory, so the check gets past the empty-token test and turns back at
  // Stat.
  EXPECT_EQ(m->CheckTokenExpirationAndRefresh(), 5s);
}

// Only the start of each message is compared, since the rest may be the text of the system or the
// JSON library. The prefixes tell apart the three stages: sending, parsing and a refusal by the
// agent.
TEST(TokenManager, RefreshFailures) {
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;  // none: no companion agent
    std::string prefix;
  } cases[] = {
      {"no agent", std::nullopt, "failed to send auth-cloud-refresh-token request: unable to connect to rpc socket on: "},
      {"closed without reply", FakeReply{}, "failed to parse auth-cloud-refresh-token response: unexpected end of JSON input"},
      {"not JSON", Say("oops\n"), "failed to parse auth-cloud-refresh-token response: "},
      {"result not text", Say("{\"result\": 1}\n"), "failed to parse auth-cloud-refresh-token response: "},
      {"other result", Say("{\"result\": \"Success\"}\n"), "auth-cloud-refresh-token request failed"},
      {"no result", Say("{}\n"), "auth-cloud-refresh-token request failed"},
      {"silent agent", FakeReply{{}, true}, "failed to send auth-cloud-refresh-token request: error reading response from rpc socket: "},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, agent and manager, so no token or socket carries over from
    // the one before.
    Fixture f;
    WriteFile(f.token, "tok");
    std::optional<FakeAgent> agent;
    if (c.reply) agent.emplace(f.sock, [&](const std::string&) { return *c.reply; });
    auto m = f.Make(5s);
    auto r = m->RefreshToken();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << c.name << ": " << r.error().Message();
    // The file holds "tok" all along, so an empty token shows that LoadToken was not reached.
    EXPECT_EQ(m->GetToken(), "") << c.name;  // nothing loaded
  }
}

}  // namespace
}  // namespace tarrowind::common::token

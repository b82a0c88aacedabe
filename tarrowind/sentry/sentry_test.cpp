/*
 * Checks the report client end to end against a local fake server, reading back both the events it
 * received and the agent's log file. Each test starts with no stored client, calls Init with the
 * fixture's options or binds a client to the hub, and then inspects the result. Client, hub and
 * logger are process-wide, so tests have to undo what they set.
 */
#include "tarrowind/sentry/sentry.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/sentry/fakeserver.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::sentry {
namespace {

using namespace std::chrono_literals;
using qtel::testing::ReadFile;
using qtel::testing::TempDir;

// Sends the logger to a file in a temporary directory and drops the client before and after each
// test. TearDown runs before the members are destroyed, so the stored client is released while the
// fake server still exists.
class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Settings s;
    s.log_file_paths = {dir_ / "console.log"};
    ASSERT_TRUE(logger::Configure(s).has_value());
    Reset();
  }
  void TearDown() override { Reset(); }
  InitOptions Options() {
    InitOptions o;
    o.dsn = srv_.Dsn();
    o.release = "3.1.4";
    o.identity = [] { return base::Result<std::string>("srv-77"); };
    return o;
  }
  std::string Log() { return ReadFile(dir_ / "console.log"); }
  TempDir dir_;
  base::sentry::testing::FakeServer srv_;
};

// The first two cases stop at Init's early return; the third gets as far as building the client
// and fails on the address. With no sender, capturing returns false at once, while Flush returns
// true because nothing is queued. The one-second bound shows that neither sits out the 15-second
// timeout.
TEST_F(SentryTest, DisabledOrBadEndpointSendsNothing) {
  struct Case {
    bool enabled;
    std::string dsn;
    std::string logged;
  } cases[] = {
      {false, "", "INFO\tsentry disabled\n"},
      {true, "", "INFO\tsentry disabled\n"},
      {true, "not a dsn", "ERROR\tfailed to initialize sentry: sentry: invalid DSN: missing scheme\n"},
  };
  for (const auto& c : cases) {
    InitOptions o = Options();
    o.enabled = c.enabled;
    o.dsn = c.dsn;
    Init(o);
    EXPECT_EQ(Client(), nullptr);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    auto start = base::Clock::now();
    EXPECT_FALSE(CaptureExceptionAndWait(base::Error("x")));
    EXPECT_TRUE(Flush());
    EXPECT_LT(base::Clock::now() - start, 1s);
  }
  EXPECT_TRUE(srv_.Items().empty());
}

TEST_F(SentryTest, CaptureExceptionAndWaitDelivers) {
  Init(Options());
  ASSERT_NE(Client(), nullptr);
  EXPECT_TRUE(CaptureExceptionAndWait(base::Error::Wrap(base::Error("database is locked"), "open db")));
  auto ev = srv_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["tags"]["version"], "3.1.4");
  EXPECT_EQ(ev[0]["tags"]["server_id"], "srv-77");
  EXPECT_EQ(ev[0]["user"]["id"], "srv-77");
  EXPECT_EQ(ev[0]["release"], "3.1.4");
  EXPECT_EQ(ev[0]["environment"], "prod");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(ev[0]["server_name"], host);
  // Wrapping puts the context before the cause, and the last exception in the list carries the
  // joined text.
  EXPECT_EQ(ev[0]["exception"]["values"].back()["value"], "open db: database is locked");
}

// Two calls that each wait out the 300 ms timeout give the lower bound of 600 ms. The second stays
// near 300 ms because the hub gets only what the client's flush left over.
TEST_F(SentryTest, WaitIsBoundedWhenTheServiceDoesNotAnswer) {
  srv_.Stall(true);
  InitOptions o = Options();
  o.flush_timeout = 300ms;
  Init(o);
  auto start = base::Clock::now();
  EXPECT_FALSE(CaptureExceptionAndWait(base::Error("x")));
  EXPECT_FALSE(Flush());
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  Reset();
  srv_.Stall(false);
}

TEST_F(SentryTest, CapturePanicReportsAndRethrows) {
  Init(Options());
  // A task that succeeds passes its value through and sends nothing.
  EXPECT_EQ(CapturePanic([] { return 5; }), 5);
  EXPECT_TRUE(srv_.Items().empty());
  EXPECT_THROW(CapturePanic([] { throw std::runtime_error("boom"); }), std::runtime_error);
  auto ev = srv_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["level"], "fatal");
  EXPECT_EQ(ev[0]["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(ev[0]["exception"]["values"][0]["value"], "boom");
  EXPECT_NE(Log().find("WARN\tflush panic to sentry: true\n"), std::string::npos) << Log();
}

TEST_F(SentryTest, WithoutTheAgentClientTheHubCarriesReports) {
  base::sentry::ClientOptions o;
  o.dsn = srv_.Dsn();
  base::sentry::Hub::Current().BindClient(*base::sentry::Client::New(o));
  EXPECT_TRUE(CaptureExceptionAndWait(base::Error("early")));
  // The hub outlives this test and the fixture's Reset does not touch it, so the client is unbound
  // here.
  base::sentry::Hub::Current().BindClient(nullptr);
  ASSERT_EQ(srv_.Events().size(), 1u);
}

}  // namespace
}  // namespace tarrowind::sentry

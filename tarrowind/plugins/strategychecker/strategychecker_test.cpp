/*
 * Runs the strategy checker against a stub CSF program and a real message bus, with periods short
 * enough for a test. Each test prepares the stub's status and the stored strategy, starts the
 * checker, and then reads the outcome from the bus, the holder, the marker files and the captured
 * log. The stub has to be prepared before Start, since the first check follows only one period
 * later. The tests run only in the sandbox, because the CSF program sits at a fixed path.
 */
#include "tarrowind/plugins/strategychecker/strategychecker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/rpc/fake_agent.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/subsys/csf/stub_csf.h"

namespace tarrowind::plugins::strategychecker {
namespace {

using namespace std::chrono_literals;
using common::rpc::testing::FakeAgent;
using common::rpc::testing::Say;
using logger::Level;
using qtel::testing::TempDir;
using subsys::csf::testing::StubCSF;
namespace fs = std::filesystem;

constexpr const char* kWakeup = R"({"command":["wakeup"],"params":{}})";

// A stand-in CSF, the strategy holder with its markers in a private
// directory, a real bus and the checker with short periods.
struct Fixture {
  logger::testing::Capture& log = logger::testing::Capture::Install();
  TempDir dir;
  StubCSF csf;
  // Built from dir, so it must stay declared after it.
  std::string sock = dir / "rpc.sock";
  std::shared_ptr<common::strategy::Strategy> holder;
  std::shared_ptr<common::bus::MessageBus<EnvelopeRef>> bus =
      std::make_shared<common::bus::MessageBus<EnvelopeRef>>(100);
  std::shared_ptr<StrategyChecker> checker;

  explicit Fixture(base::Duration delay = 50ms) {
    // The tests count log messages exactly, so each fixture, including each pass of a case loop,
    // begins with an empty capture.
    log.Clear();
    common::config::StrategyConfig sc;
    sc.CSFCoopStrategyPath = dir / ".csf_coop";
    sc.PrimaryIDSStrategyPath = dir / ".primary_ids";
    holder = common::strategy::New(sc);
    EXPECT_TRUE(bus->Start());
    checker = New(holder, common::rpc::NewAgentCommunicator(sock), subsys::csf::New(), 50ms, delay);
  }
  // Ends the checking thread while the stub, the bus and the directory still exist. It also runs
  // after a test that has already stopped the checker, where Wait finds nothing left to join.
  ~Fixture() {
    checker->Stop();
    checker->Wait();
  }
  // The next envelope on the bus, if one comes within `wait`.
  std::optional<EnvelopeRef> Next(base::Duration wait) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
    return bus->Listen().Recv(ctx);
  }
};

struct ChangeCase {
  const char* name;
  const char* before;  // the holder's value at start
  int status;          // the stub's status exit code; -1: CSF not installed
  bool agent_up;
  const char* after;
  const char* marker;  // the one marker file afterwards
  const char* error;   // logged at error level, or empty
};

TEST(StrategyChecker, ConfirmedChangeIsSavedAnnouncedAndWakesTheCompanionAgent) {
  QTEL_REQUIRE_SANDBOX();
  const ChangeCase cases[] = {
      {"CSF running at start", "UNKNOWN", 0, true, "CSF_COOP", ".csf_coop", ""},
      {"CSF stopped", "CSF_COOP", 1, true, "PRIMARY_IDS", ".primary_ids", ""},
      {"status run fails", "CSF_COOP", 2, true, "PRIMARY_IDS", ".primary_ids", "Failed to check CSF state: exit status 2"},
      {"CSF not installed", "UNKNOWN", -1, true, "PRIMARY_IDS", ".primary_ids", ""},
      {"companion agent down", "UNKNOWN", 0, false, "CSF_COOP", ".csf_coop", "unable to connect to rpc socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A fresh holder without marker files already reports UNKNOWN, so that value is not saved.
    if (std::string(c.before) != "UNKNOWN") {
      ASSERT_TRUE(f.holder->Save(c.before));
    }
    if (c.status < 0) {
      fs::remove(subsys::csf::kProgram);
    } else {
      f.csf.SetStatus(c.status);
    }
    std::optional<FakeAgent> agent;
    // The agent must listen before the checker starts: a confirmed change sends a single wake-up
    // request, and a failed one is only logged.
    if (c.agent_up) agent.emplace(f.sock, [](const std::string&) { return Say(""); });
    ASSERT_TRUE(f.checker->Start(f.bus));

    auto env = f.Next(10s);
    ASSERT_TRUE(env) << f.log.Dump();
    EXPECT_EQ((*env)->Type, messages::MessageType::StrategyChange);
    ASSERT_TRUE((*env)->Content.Is<std::string>());
    EXPECT_EQ(*(*env)->Content.As<std::string>(), c.after);
    EXPECT_FALSE((*env)->Finalizer);
    EXPECT_EQ((*env)->TxID, "");
    // Apply saves the strategy before it sends the envelope, so once the envelope is here, the
    // holder and the markers can be checked without waiting.
    EXPECT_EQ(f.holder->Value(), c.after);
    EXPECT_TRUE(fs::exists(f.dir / c.marker));
    // The two results add up as 0 or 1 each; a sum of 1 means the marker of the previous strategy
    // is gone.
    EXPECT_EQ(fs::exists(f.dir / ".csf_coop") + fs::exists(f.dir / ".primary_ids"), 1);
    EXPECT_EQ(f.log.Count(Level::Info, fmt::format("Strategy change confirmed: {} -> {}", c.before, c.after)), 1u)
        << f.log.Dump();
    if (agent) {
      // The request goes out on its own detached thread and may arrive after the envelope, so it
      // is polled for. The same holds for the connection error below.
      EXPECT_TRUE(qtel::testing::WaitUntil([&] { return agent->RequestCount() > 0; }, 5s));
      EXPECT_EQ(agent->Requests(), std::vector<std::string>{kWakeup});
    }
    if (*c.error) {
      EXPECT_TRUE(qtel::testing::WaitUntil([&] { return !f.log.Find(Level::Error, c.error).empty(); }, 5s))
          << f.log.Dump();
    }
    // The new strategy holds: later checks change nothing.
    EXPECT_FALSE(f.Next(300ms)) << "one envelope per change";
  }
}

TEST(StrategyChecker, ChangeThatDoesNotHoldThroughTheDelayIsIgnored) {
  QTEL_REQUIRE_SANDBOX();
  Fixture f;
  ASSERT_TRUE(f.holder->Save("CSF_COOP"));
  f.csf.SetStatus(0);
  f.csf.QueueStatus({1, 0});  // stopped at one check, running again at its confirmation
  ASSERT_TRUE(f.checker->Start(f.bus));
  // Run 1 sees the stop and run 2 fails to confirm it. By run 4 the checker has moved on to
  // ordinary checks, so both messages of the aborted change are in the log.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return f.csf.StatusRuns() >= 4; }));
  EXPECT_FALSE(f.Next(0ms));
  EXPECT_EQ(f.holder->Value(), "CSF_COOP");
  EXPECT_EQ(f.log.Count(Level::Info, "Strategy change detected: CSF_COOP -> PRIMARY_IDS, waiting to ensure stability"),
            1u);
  EXPECT_EQ(f.log.Count(Level::Info, "Strategy change was temporary, keeping current strategy: CSF_COOP"), 1u)
      << f.log.Dump();
  EXPECT_EQ(f.log.Count(Level::Info, "Strategy change confirmed"), 0u);
}

TEST(StrategyChecker, StopDuringTheConfirmationDelayEndsWithoutAChange) {
  QTEL_REQUIRE_SANDBOX();
  // An hour's delay ensures that Stop arrives while the change is still unconfirmed.
  Fixture f(1h);
  f.csf.SetStatus(0);
  ASSERT_TRUE(f.checker->Start(f.bus));
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return f.log.Count(Level::Info, "Strategy change detected: UNKNOWN -> CSF_COOP") > 0; }));
  auto start = base::Clock::now();
  f.checker->Stop();
  f.checker->Wait();
  // Far below the hour, so cancelling must have cut the wait short.
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(f.holder->Value(), "UNKNOWN");
  EXPECT_FALSE(fs::exists(f.dir / ".csf_coop"));
  EXPECT_FALSE(f.Next(0ms));
  // Only the detecting check ran; the confirming one is skipped after a stop.
  EXPECT_EQ(f.csf.StatusRuns(), 1u);
  EXPECT_EQ(f.log.Count(Level::Debug, "Left from detectStrategyChange loop"), 1u);
}

}  // namespace
}  // namespace tarrowind::plugins::strategychecker

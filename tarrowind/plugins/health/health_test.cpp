/*
 * Checks the verdict table of Status at and just below its limits. Each case gives ages rather
 * than times; the loop records them against one `now`, asks for the verdict at that same `now`,
 * and compares both the flag and the reason.
 */
#include "tarrowind/plugins/health/health.h"

#include <gtest/gtest.h>

namespace tarrowind::plugins::health {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct Case {
  const char* name;
  // An empty age leaves that time unrecorded, which differs from an age of zero.
  std::optional<seconds> started, received, sent, shutdown;  // age at the time of asking
  bool healthy;
  const char* why;
};

TEST(HealthTest, Verdicts) {
  // Recording and asking share this value, so an age of 600 seconds is exactly 600 and a case can
  // sit right on a limit.
  const Time now = std::chrono::system_clock::now();
  const std::vector<Case> cases = {
      {"nothing recorded", {}, {}, {}, {}, false, "no data received from server"},
      {"shutdown just began", hours(30), {}, {}, seconds(599), true, "shutdown is in progress"},
      {"shutdown 10 minutes ago", hours(1), hours(1), hours(1), seconds(600), false, "stuck at shutdown"},
      {"up 2 hours, never reached the server", hours(2), {}, {}, {}, true, "all is ok"},
      {"up 7 hours, received 1h ago, sent 6h ago", hours(7), hours(1), hours(6), {}, false,
       "no data sent to server"},
      {"up 7 hours, sent just under 6h ago", hours(7), hours(1), hours(6) - seconds(1), {}, true, "all is ok"},
      {"18 hours up and 18 hours without receipt", hours(18), hours(18), minutes(1), {}, false,
       "no data received from server"},
      {"18 hours up, receipt just under 18h ago", hours(18), hours(18) - seconds(1), minutes(1), {}, true,
       "all is ok"},
      {"up long, never received", hours(100), {}, minutes(1), {}, false, "no data received from server"},
      {"up 6 hours exactly, nothing sent", hours(6), hours(1), {}, {}, false, "no data sent to server"},
  };
  for (const auto& c : cases) {
    // The times are process-wide, so without this a case would inherit those of the case before
    // it.
    ResetForTest();
    if (c.started) Starting(now - *c.started);
    if (c.received) ServerDataReceived(now - *c.received);
    if (c.sent) ServerDataSent(now - *c.sent);
    if (c.shutdown) ShuttingDown(now - *c.shutdown);
    auto st = Status(now);
    EXPECT_EQ(st.Healthy, c.healthy) << c.name;
    EXPECT_EQ(st.Why, c.why) << c.name;
  }
}

}  // namespace
}  // namespace tarrowind::plugins::health

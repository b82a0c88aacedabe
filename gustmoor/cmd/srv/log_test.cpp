/*
 * Checks the exact text of log lines, and drives a Reporting against a fake service to see which
 * log entries leave the process. Both reporting tests send the log itself to /dev/null and look at
 * hook counts, setup counts and delivered events instead.
 */
#include "gustmoor/cmd/srv/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sentry/fakeserver.h"
#include "gustmoor/cmd/srv/reporting.h"

namespace gustmoor::cmd::srv {
namespace {

TEST(Log, LineForms) {
  // Pins the time zone, so that the expected clock times hold on a machine set to another zone.
  setenv("TZ", "UTC", 1);
  tzset();
  // The value is 1733306400 seconds plus 1 microsecond, hence the fraction .000001 in the expected
  // lines.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1733306400000001));  // 2024-12-04 10:00:00
  EXPECT_EQ(Logger::Format(t, Level::Info, "Daemon is ready.", false),
            "time=\"Dec  4 10:00:00.000001\" level=info msg=\"Daemon is ready.\"\n");
  EXPECT_EQ(Logger::Format(t, Level::Debug, "Quit.", false), "time=\"Dec  4 10:00:00.000001\" level=debug msg=Quit.\n");
  // Quotes inside the message are escaped and its own trailing newline is dropped, so the entry
  // stays on one line.
  EXPECT_EQ(Logger::Format(t, Level::Error, "a \"b\"\n", false),
            "time=\"Dec  4 10:00:00.000001\" level=error msg=\"a \\\"b\\\"\"\n");
  EXPECT_EQ(Logger::Format(t, Level::Error, "x", true),
            "\x1b[31mERRO\x1b[0m[Dec  4 10:00:00.000001] x                                            \n");
}

// Reporting switched on, off and on again sets the client up once and
// leaves one hook; error entries then reach the service with the server's
// identifier.
TEST(Reporting, OnOffOn) {
  base::sentry::testing::FakeServer fake;
  Logger log;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log.SetOutput(devnull, false);
  Reporting r(log, fake.Dsn(), [] { return base::Result<std::string>("server-17"); });
  log.Errorf("before reporting is set up");
  // Switching off before the first switching on must not set the client up.
  r.ConfigureSentry(false);
  EXPECT_FALSE(r.SetUp());
  r.ConfigureSentry(true);
  EXPECT_EQ(log.HookCount(), 1u);
  r.ConfigureSentry(false);
  EXPECT_EQ(log.HookCount(), 0u);
  log.Errorf("while off");
  r.ConfigureSentry(true);
  // A repeated load with reporting on must neither set up again nor add a second hook.
  r.ConfigureSentry(true);
  EXPECT_EQ(r.Inits(), 1);
  EXPECT_EQ(log.HookCount(), 1u);
  log.Infof("not reported");
  log.Errorf("failed to get agent config: {}", "EOF");
  r.Flush();
  ASSERT_TRUE(fake.WaitForItems(1));
  auto events = fake.Events();
  // Three error entries were logged, but two of them came while no hook was attached, and the info
  // entry is not of a hooked level.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"].value("formatted", ""), "failed to get agent config: EOF");
  EXPECT_EQ(events[0]["user"].value("id", ""), "server-17");
  EXPECT_EQ(events[0].value("level", ""), "error");
  EXPECT_EQ(r.Sent(), 1);
  ::close(devnull);
}

// Without a host in the setting nothing is sent, nothing fails, and the
// server's identity (which only names it in reports) is not needed.
TEST(Reporting, DefaultSettingSendsNothing) {
  Logger log;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log.SetOutput(devnull, false);
  int asked = 0;
  // An identity that fails would end the process through a fatal entry if it were asked for.
  Reporting r(log, kDefaultSentryDSN, [&] {
    ++asked;
    return base::Result<std::string>(base::Fail("open /var/quorvantel/kxid: no such file or directory"));
  });
  r.ConfigureSentry(true);
  EXPECT_TRUE(r.SetUp());
  EXPECT_EQ(asked, 0);
  log.Errorf("an error");
  const auto began = std::chrono::steady_clock::now();
  r.Flush();
  // With no client there is nothing to wait for, so Flush must not use up its 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(r.Sent(), 0);
  ::close(devnull);
}

}  // namespace
}  // namespace gustmoor::cmd::srv

/*
 * Tests the parsing of single log lines directly, then runs the whole sensor on a temporary log
 * with a bus that records what it gets. The sensor tests share Fixture, which owns the directory,
 * the log, the bus and the sensor. The config section has to name the log, whose path is known
 * only once the Fixture exists, so most tests build it with an empty section and write the real
 * one before Start. Stop comes before Wait in each of them.
 */
#include "tarrowind/plugins/sensor/cphulk/cphulk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/sensor/testing/bus.h"

namespace tarrowind::plugins::sensor::cphulk {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::SourceDir;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
using testing::RecordingBus;

// Lines come back without their newline, so callers that write them to a log add it again. A file
// that can't be opened gives an empty vector.
std::vector<std::string> FixtureLines() {
  std::vector<std::string> out;
  std::ifstream f(SourceDir() + "/tarrowind/plugins/sensor/cphulk/testdata/cphulkd.log");
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

TEST(CpHulkParse, FixtureLines) {
  auto lines = FixtureLines();
  // The rows of want are matched to the lines by index, so a line added to the file needs a row
  // here.
  ASSERT_EQ(lines.size(), 5u);
  struct Want {
    bool incident;
    std::string ip;
    int64_t retries;
    std::string message;
  } want[] = {
      {true, "192.0.2.7", 3,
       "Login Blocked: IP reached maximum auth failures [Remote IP Address]=[192.0.2.7] [Service]=[cpaneld] "
       "[Authentication Database]=[system] [Username]=[root] (3/5 failures)"},
      {false, "", 0, ""},
      {true, "2001:db8::17", 12, ""},
      {false, "", 0, ""},  // no failure count
      // Angle brackets, semicolons and non-ASCII bytes are gone.
      {true, "198.51.100.4", 1,
       "Login Blocked: scriptx/script caf [Remote IP Address]=[198.51.100.4] [Service]=[sshd] [Username]=[b] "
       "(1/5 failures)"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto got = ParseLine(lines[i]);
    // Two layers: a line that is no block is a success holding an empty optional, while an error
    // means the line could not be converted.
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), want[i].incident);
    if (!want[i].incident) continue;
    const auto& inc = **got;
    EXPECT_EQ(inc.AttackersIP, want[i].ip);
    EXPECT_EQ(inc.Retries, want[i].retries);
    EXPECT_TRUE(inc.Message.starts_with("Login Blocked:"));
    // An empty expected message means that only the prefix is checked for that row.
    if (!want[i].message.empty()) {
      EXPECT_EQ(inc.Message, want[i].message);
    }
    EXPECT_EQ(inc.Name, "Login Blocked by cpHulk");
    EXPECT_EQ(inc.PluginID, "CPHULK");
    EXPECT_EQ(inc.Severity, 3);
    EXPECT_EQ(inc.Rule, "");
    EXPECT_NEAR(std::stoll(inc.Timestamp), std::time(nullptr), 5);
  }
  // A user name that carries a second address names nobody: the first is
  // the client's.
  auto forged = ParseLine(
      "Login Blocked: IP reached maximum auth failures [Remote IP Address]=[203.0.113.9] [Service]=[cpaneld] "
      "[Username]=[x [Remote IP Address]=[192.0.2.1]] (2/5 failures)");
  ASSERT_TRUE(forged && *forged);
  EXPECT_EQ((*forged)->AttackersIP, "203.0.113.9");
  EXPECT_EQ((*forged)->Retries, 2);

  // Twenty digits exceed the largest int64_t, 9223372036854775807, and the line must then fail
  // rather than pass as one without an incident.
  auto huge = ParseLine("Login Blocked: x [Remote IP Address]=[192.0.2.1] (99999999999999999999/5 failures)");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(),
            "error converting string 99999999999999999999 to int: integer \"99999999999999999999\" out of range");
}

// The order of members matters: log is built from dir, and the sensor is released before the
// directory is removed.
struct Fixture {
  TempDir dir;
  std::string log = dir / "cphulkd.log";
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<CpHulk> sensor;

  Fixture(const std::string& section, const std::string& panel = "cPanel") {
    WriteFile(dir / "merged.config", section);
    WriteFile(log, "");
    auto reader = std::make_shared<common::config_reader::ConfigReader>(dir / "merged.config");
    // The panel is passed in, so the result does not depend on the host that runs the test.
    sensor = New(reader, [panel] { return panel; });
  }
  std::string Section(const std::string& interval) const {
    return "CPHULK:\n  path: " + log + "\n  interval: " + interval + "\n";
  }
};

TEST(CpHulk, TwentyLinesAtOnceGoInOneEnvelope) {
  Fixture f("");
  WriteFile(f.dir / "merged.config", f.Section("1s"));
  ASSERT_TRUE(f.sensor->Start(f.bus));
  std::string block;
  // The same line twenty times must give twenty incidents: repeats are not merged.
  for (int i = 0; i < 20; ++i) block += FixtureLines()[0] + "\n";
  {
    std::ofstream out(f.log, std::ios::app);
    out << block;
  }
  ASSERT_TRUE(f.bus->WaitForIncidents(20));
  auto envs = f.bus->Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0]->Type, messages::MessageType::SensorIncident);
  f.sensor->Stop();
  f.sensor->Wait();
  EXPECT_EQ(f.bus->Envelopes().size(), 1u);  // the empty batch is not sent
}

// Lines handed over when the sensor stops go out in its last batch; what
// the bus did not take (at shutdown it stops before the sensors) or the
// follower had not yet read is read at the next start: the two runs
// together report every line once, in order.
TEST(CpHulk, StopLosesNothingHandedOver) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "the bus refuses" : "the bus takes");
    Fixture f("");
    // An hour outlasts the test, so what the first bus takes can only come from the batch sent on
    // stopping. The refusing case needs a batch tried soon, hence one second.
    WriteFile(f.dir / "merged.config", f.Section(refuse ? "1s" : "1h"));
    if (refuse) f.bus->RefuseAfter(0);
    std::string all;
    for (auto& l : FixtureLines()) all += l + "\n";
    WriteFile(f.log, all);
    ASSERT_TRUE(f.sensor->Start(f.bus));
    if (refuse) {
      // Stopping earlier could end the run before any batch was refused.
      ASSERT_TRUE(WaitUntil([&] { return f.bus->Refused() > 0; }));
    }
    f.sensor->Stop();
    f.sensor->Wait();

    WriteFile(f.dir / "merged.config", f.Section("1s"));
    auto again = New(std::make_shared<common::config_reader::ConfigReader>(f.dir / "merged.config"),
                     [] { return std::string("cPanel"); });
    auto second = std::make_shared<RecordingBus>();
    ASSERT_TRUE(again->Start(second));
    // The offset is awaited, not incidents: when the first bus took everything, the second run may
    // have none to send.
    ASSERT_TRUE(WaitUntil([&] { return common::filetail::SavedOffset(f.log) == int64_t(all.size()); }));
    again->Stop();
    again->Wait();
    auto incs = f.bus->Incidents();
    for (auto& i : second->Incidents()) incs.push_back(i);
    // Three of the five lines are blocks: a lost line would give fewer, one reported twice more.
    ASSERT_EQ(incs.size(), 3u);
    EXPECT_EQ(incs[0].AttackersIP, "192.0.2.7");
    EXPECT_EQ(incs[1].AttackersIP, "2001:db8::17");
    EXPECT_EQ(incs[2].AttackersIP, "198.51.100.4");
  }
}

TEST(CpHulk, IdleWithoutPathOrOffCpanel) {
  struct Case {
    std::string name, section, panel;
  } cases[] = {
      {"no section", "", "cPanel"},
      {"generic panel", "path-here", "GenericPanel"},
      {"no panel", "path-here", "NoControlPanel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("", c.panel);
    // The section text in the table is only a mark that one is wanted, as the log's path is not
    // known there.
    if (!c.section.empty()) WriteFile(f.dir / "merged.config", f.Section("1s"));
    ASSERT_TRUE(f.sensor->Start(f.bus));
    // No state file beside the log shows that following never began.
    EXPECT_FALSE(std::filesystem::exists(f.log + ".filetail.state"));
    f.sensor->Stop();
    f.sensor->Wait();
  }
}

TEST(CpHulk, BadSectionLeavesTheSensorIdleWithoutFailingTheStart) {
  auto& log = logger::testing::Capture::Install();
  // A list stands where the path should be a string, so reading the section fails.
  Fixture f("CPHULK:\n  path: [1, 2]\n");
  ASSERT_TRUE(f.sensor->Start(f.bus));
  EXPECT_EQ(log.Count(logger::Level::Error, "error getting cphulk config: "), 1u) << log.Dump();
  f.sensor->Stop();
  f.sensor->Wait();
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::cphulk

/*
 * Tests the shared disabled-rules list with real files in a temporary directory and a fake agent
 * on a socket there. ParseLine is tested directly; most other tests build a Fixture, wait until
 * the load at start has reached the agent, change the file and wait for the effect. Reloads run on
 * other threads, so their results are polled, and the number of requests at the agent stands for
 * the number of loads.
 */
#include "tarrowind/common/cache/sharedrules/sharedrules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/testing/testutil.h"
#include "tarrowind/common/rpc/fake_agent.h"

namespace tarrowind::common::cache::sharedrules {
namespace {

namespace fs = std::filesystem;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
using rpc::testing::FakeAgent;
using rpc::testing::Say;

const std::vector<std::string> kPlugins{"cphulk", "lfd", "modsec", "ossec"};
constexpr const char* kNotice = R"({"command":["rules","update-shared-disabled-rules"],"params":{}})";

TEST(SharedRulesParse, Lines) {
  std::set<std::string, std::less<>> supported(kPlugins.begin(), kPlugins.end());
  struct Case {
    std::string line, plugin, rule, err;
  } cases[] = {
      {" ModSec : 123 : a remainder: with: colons", "modsec", "123", ""},
      {"ossec:5710:", "ossec", "5710", ""},
      {"cphulk::no rule", "cphulk", "", ""},
      {"modsec:123", "", "", "wrong amount of fields, 3 expected but 2 found"},
      {"modsec", "", "", "wrong amount of fields, 3 expected but 1 found"},
      {"apache:1:x", "", "", "unknown plugin ID value 'apache'"},
      {"mod sec:1:x", "", "", "unknown plugin ID value 'mod sec'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = ParseLine(c.line, supported);
    // An empty `err` marks a line that must parse, even one with an empty rule such as "cphulk::no
    // rule".
    if (!c.err.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->plugin, c.plugin);
    EXPECT_EQ(p->rule, c.rule);
  }
}

// Member order matters: `sock` and `file` are built from `dir`, and `agent` exists before the
// constructor body calls New, which already sends the first request.
struct Fixture {
  TempDir dir;
  std::string sock = dir / "rpc.sock";
  std::string file = dir / "rules/disabled-rules";
  FakeAgent agent{sock, [](const std::string&) { return Say(""); }};
  NewResult made;

  explicit Fixture(base::Duration delay = std::chrono::milliseconds(300), bool create = true) {
    if (create) {
      fs::create_directories(dir / "rules");
      // Three of the six lines load: ModSec, ossec and lfd. The blank line, the one without colons
      // and the unknown plugin must not stop the ones after them.
      WriteFile(file,
                " ModSec : 123 : remainder:with:colons\n\nossec:5710:x\nbroken line\nlfd:7:x\nunknown:1:x\n");
    }
    made = New(file, kPlugins, delay, rpc::NewAgentCommunicator(sock));
  }
  // Ends the watch thread while the directory and the agent still exist.
  ~Fixture() { made.api->Close(); }
  // Waits for at least n requests, then demands exactly n, so a surplus request already received
  // makes it false.
  bool Told(size_t n) {
    return WaitUntil([&] { return agent.RequestCount() >= n; }) && agent.RequestCount() == n;
  }
};

TEST(SharedRules, LoadsAtStartAndTellsTheAgent) {
  Fixture f;
  ASSERT_FALSE(f.made.err.has_value());
  EXPECT_TRUE(f.Told(1));
  // The notice carries no rules, only the command with empty parameters.
  EXPECT_EQ(f.agent.Requests().at(0), kNotice);
  auto& api = *f.made.api;
  EXPECT_TRUE(api.Match("modsec", "123"));
  EXPECT_TRUE(api.Match("ossec", "5710"));
  EXPECT_TRUE(api.Match("lfd", "7"));
  EXPECT_FALSE(api.Match("ModSec", "123"));  // callers pass lower case
  EXPECT_FALSE(api.Match("modsec", "5710"));
  EXPECT_FALSE(api.Match("unknown", "1"));
}

TEST(SharedRules, MissingFileAndDirectoryAreCreated) {
  Fixture f(std::chrono::milliseconds(300), false);
  ASSERT_FALSE(f.made.err.has_value());
  EXPECT_TRUE(fs::is_regular_file(f.file));
  EXPECT_EQ(fs::file_size(f.file), 0u);
  // Loading an empty file is also announced to the agent.
  EXPECT_TRUE(f.Told(1));
}

TEST(SharedRules, BurstOfChangesGivesOneLoadAndOnlyTheFileCounts) {
  Fixture f;
  ASSERT_TRUE(f.Told(1));
  // A file whose name merely ends with the rules file's name is not it.
  WriteFile(f.dir / "rules/old-disabled-rules", "modsec:999:x\n");
  // The writes come 100 ms apart, well within the 300 ms delay, so the five should merge into one
  // load.
  for (int i = 0; i < 5; ++i) {
    WriteFile(f.file, "modsec:" + std::to_string(1000 + i) + ":x\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WaitUntil([&] { return f.made.api->Match("modsec", "1004"); }));
  // Two in all: the load at start and one for the whole burst, with none for the neighbouring
  // file.
  EXPECT_TRUE(f.Told(2));
  EXPECT_FALSE(f.made.api->Match("modsec", "999"));
  EXPECT_FALSE(f.made.api->Match("modsec", "123"));
}

TEST(SharedRules, RemovedFileEmptiesTheList) {
  Fixture f;
  ASSERT_TRUE(f.Told(1));
  fs::remove(f.file);
  EXPECT_TRUE(WaitUntil([&] { return !f.made.api->Match("modsec", "123"); }));
  // A load that finds no file still sends its notice.
  EXPECT_TRUE(f.Told(2));
}

TEST(SharedRules, OverlongLineEndsTheLoad) {
  Fixture f;
  ASSERT_TRUE(f.Told(1));
  WriteFile(f.file, "modsec:1:x\nmodsec:" + std::string(70000, '2') + ":x\nmodsec:3:x\n");
  // The notice is sent while LoadRules holds the write lock, so the Match calls below wait for the
  // finished list.
  ASSERT_TRUE(f.Told(2));
  EXPECT_TRUE(WaitUntil([&] { return f.made.api->Match("modsec", "1"); }));
  EXPECT_FALSE(f.made.api->Match("modsec", "3"));
}

TEST(SharedRules, UnusableDirectoryGivesTheStandIn) {
  TempDir dir;
  WriteFile(dir / "file", "");
  // A plain file stands where a directory is needed, so the directory cannot be created. The null
  // communicator is never reached, as New returns before any load.
  auto made = New(dir / "file/rules/disabled-rules", kPlugins, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(made.err.has_value());
  EXPECT_TRUE(made.err->Message().starts_with("failed to create rules dir"));
  ASSERT_NE(dynamic_cast<NoopAPI*>(made.api.get()), nullptr);
  EXPECT_FALSE(made.api->Match("modsec", "1"));
}

}  // namespace
}  // namespace tarrowind::common::cache::sharedrules

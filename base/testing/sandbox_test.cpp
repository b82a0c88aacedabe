#include "base/testing/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testutil.h"

namespace qtel::testing {
namespace {

TEST(Sandbox, FixedPathsArePrivateAndWritable) {
  QTEL_REQUIRE_SANDBOX();
  for (const auto& p : SandboxedPaths()) {
    EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
    EXPECT_TRUE(std::filesystem::is_empty(p)) << p;
    WriteFile(p + "/probe", "x");
    EXPECT_EQ(ReadFile(p + "/probe"), "x") << p;
  }
  EXPECT_EQ(ReadFile("/var/run/probe"), "x");
}

// Firewall objects made here live only in the test's own network namespace.
TEST(Sandbox, FirewallObjectsStayInside) {
  QTEL_REQUIRE_SANDBOX();
  auto r = RunCommand({"ipset", "create", "qtel.ipv4.probe", "hash:net"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = RunCommand({"iptables", "-w", "-N", "QTEL_PROBE"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(RunCommand({"ipset", "list", "-n"}).output, "qtel.ipv4.probe\n");
  EXPECT_NE(RunCommand({"iptables-save", "-t", "filter"}).output.find(":QTEL_PROBE"), std::string::npos);

  // A child of this process sees the same namespace; the host does not.
  auto host = RunCommand({"nsenter", "-t", "1", "-n", "ipset", "list", "-n"});
  EXPECT_EQ(host.output.find("qtel.ipv4.probe"), std::string::npos) << host.output;
  auto loop = RunCommand({"ip", "-o", "link", "show", "lo"});
  EXPECT_NE(loop.output.find("UP"), std::string::npos) << loop.output;
}

}  // namespace
}  // namespace qtel::testing

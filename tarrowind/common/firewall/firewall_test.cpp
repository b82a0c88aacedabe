/*
 * Exercises Init, the tool lookup and the logging and IP family queries by swapping real files
 * under them. Scripts in an overlay on /usr/sbin play iptables, and a bind mount plays the kernel
 * switch. Init fills globals, so a test calls it again after changing a tool or the logging
 * marker. The access logger's settings are different: their file is rewritten between queries with
 * no new Init.
 */
#include "tarrowind/common/firewall/firewall.h"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/firewall/builder.h"

namespace tarrowind::common::firewall {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;

// A private, writable view of /usr/sbin for the life of the object, so that
// tests can add or hide tools without touching the host.
class SbinOverlay {
 public:
  // Overlayfs wants upperdir and workdir on one filesystem, with workdir empty, so both are
  // created inside the same TempDir.
  SbinOverlay() {
    std::filesystem::create_directories(dir_ / "upper");
    std::filesystem::create_directories(dir_ / "work");
    std::string opts = "lowerdir=/usr/sbin,upperdir=" + (dir_ / "upper") + ",workdir=" + (dir_ / "work");
    ok_ = ::mount("overlay", "/usr/sbin", "overlay", 0, opts.c_str()) == 0;
  }
  ~SbinOverlay() {
    // This runs before dir_ is destroyed, so the overlay leaves /usr/sbin before its upper layer
    // is deleted. MNT_DETACH lets the unmount succeed even while a tool in it is still open.
    if (ok_) ::umount2("/usr/sbin", MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

void WriteTool(const std::string& path, const std::string& script) {
  WriteFile(path, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(FindExecutable, PlacesInOrder) {
  EXPECT_EQ(FindExecutable("iptables-restore"), "/usr/sbin/iptables-restore");
  EXPECT_EQ(FindExecutable("qtel-no-such-tool"), "qtel-no-such-tool");
  QTEL_REQUIRE_SANDBOX();
  SbinOverlay sbin;
  ASSERT_TRUE(sbin.ok());
  std::filesystem::create_directory("/usr/sbin/sh");  // a directory is skipped
  EXPECT_EQ(FindExecutable("sh"), "/usr/bin/sh");
}

TEST(Init, VersionNatAndLoggingMarker) {
  QTEL_REQUIRE_SANDBOX();
  Init(nullptr, "/nonexistent", "https://api.example");
  EXPECT_TRUE(IptablesVersion().starts_with("1.")) << IptablesVersion();
  EXPECT_TRUE(NatTableSupported[IPv6]);
  EXPECT_TRUE(FirewallLoggingEnabled);
  EXPECT_EQ(APIBaseURL, "https://api.example");

  // 1.4.7 lacks IPv6 NAT and 1.4.18 has it, while wait support on Debian is expected for 1.8.7 but
  // not for 1.4.18. A tool that is absent, exits non-zero or prints no "v" before the number
  // yields the fallback 1.4.0, which has neither.
  struct Case {
    const char* tool;  // empty: no iptables at all
    std::string version;
    bool ipv6_nat;
    bool wait_on_debian;
  } cases[] = {
      {"echo 'iptables v1.4.7 (legacy)'", "1.4.7 (legacy)", false, false},
      {"echo 'iptables v1.4.18'", "1.4.18", true, false},
      {"echo 'iptables v1.8.7 (nf_tables)'", "1.8.7 (nf_tables)", true, true},
      {"echo 'iptables 1.8.7'", "1.4.0", false, false},  // no letter v
      {"echo 'iptables v1.8.7'; exit 1", "1.4.0", false, false},
      {"", "1.4.0", false, false},
  };
  for (const auto& c : cases) {
    SbinOverlay sbin;
    ASSERT_TRUE(sbin.ok());
    // The removal is recorded in the upper layer, so the host keeps its file and the next overlay
    // shows it again.
    std::filesystem::remove("/usr/sbin/iptables");
    if (*c.tool) WriteTool("/usr/sbin/iptables", c.tool);
    Init(nullptr, "/nonexistent", "");
    EXPECT_EQ(IptablesVersion(), c.version) << c.tool;
    EXPECT_TRUE(NatTableSupported[IPv4]);
    EXPECT_EQ(NatTableSupported[IPv6], c.ipv6_nat) << c.tool;
    EXPECT_EQ(HasWaitSupport(true), c.wait_on_debian) << c.tool;
  }

  WriteFile(std::string(kNoFirewallLoggingMarker), "");
  Init(nullptr, "/nonexistent", "");
  EXPECT_FALSE(FirewallLoggingEnabled);
  std::filesystem::remove(kNoFirewallLoggingMarker);
}

TEST(Init, AccessLoggerSettings) {
  TempDir dir;
  std::string path = dir / "vellumtrace.conf";
  Init(nullptr, path, "");
  EXPECT_TRUE(RuleLoggingEnabled("qutel-blacklist"));
  EXPECT_EQ(NFLogGroup(IPv4), "");

  // No Init follows the write, so the answers must come from the new text: without a rules section
  // the rule is not logged, and the missing ipv6 group reads as "0".
  WriteFile(path, "groups:\n  ipv4: 5\n");
  EXPECT_FALSE(RuleLoggingEnabled("qutel-blacklist"));
  EXPECT_EQ(NFLogGroup(IPv4), "5");
  EXPECT_EQ(NFLogGroup(IPv6), "0");

  const std::string full = "rules:\n  qutel-blacklist: {id: 1, name: bl, severity: 2}\ngroups: {ipv4: 5, ipv6: 6}\n";
  WriteFile(path, full);
  EXPECT_TRUE(RuleLoggingEnabled("qutel-blacklist"));
  EXPECT_FALSE(RuleLoggingEnabled("qutel-whitelist"));
  EXPECT_EQ(NFLogGroup(IPv6), "6");

  // The access logger empties or removes its file while the agent runs to
  // switch logging off, or when it is uninstalled: the file as it is now
  // decides, never what it said before. A log rule needs a group.
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: the file is gone
    bool logged;
    const char* group;
  } cases[] = {
      {"emptied", "", false, "0"},
      {"removed", std::nullopt, true, ""},
      {"groups that do not decode", "rules:\n  qutel-blacklist: {id: 1}\ngroups: [not, a, map]\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, full);
    ASSERT_EQ(NFLogGroup(IPv4), "5");
    if (c.text) WriteFile(path, *c.text);
    else std::filesystem::remove(path);
    EXPECT_EQ(RuleLoggingEnabled("qutel-blacklist"), c.logged);
    EXPECT_EQ(NFLogGroup(IPv4), c.group);
    EXPECT_EQ(NFLogGroup(IPv6), c.group);
  }
}

TEST(GetEnabledVersions, KernelSwitch) {
  QTEL_REQUIRE_SANDBOX();
  const char* param = "/sys/module/ipv6/parameters/disable";
  if (!std::filesystem::exists(param)) GTEST_SKIP() << "this kernel has no ipv6 module parameters";
  TempDir dir;
  // Blanks around the value are ignored, so " 0 " keeps IPv6, but an empty value does not count as
  // 0 and leaves IPv4 alone.
  for (auto [content, want_v6] : {std::pair{"0\n", true}, {"1\n", false}, {" 0 ", true}, {"", false}}) {
    WriteFile(dir / "disable", content);
    ASSERT_EQ(::mount((dir / "disable").c_str(), param, nullptr, MS_BIND, nullptr), 0);
    // The result is taken before the unmount and checked after it, so a failed check can't leave
    // the bind mount behind.
    auto v = GetEnabledVersions();
    ::umount2(param, MNT_DETACH);
    EXPECT_EQ(v.size(), want_v6 ? 2u : 1u) << content;
    EXPECT_EQ(v.front(), IPv4);
  }
}

}  // namespace
}  // namespace tarrowind::common::firewall

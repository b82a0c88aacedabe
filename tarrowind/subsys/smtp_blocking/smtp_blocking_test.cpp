/*
 * Tests the SMTP chains against the host's own iptables tools: settings go in as structs or as a
 * YAML file, and the expected rules are compared with the saved output of the tables. The
 * instances, the probe's answer and the firewall outlive a single test, so the fixture wipes the
 * tables and resets that state on both sides of it. Several tests pass in a counting batch factory
 * to prove when the tools are, or are not, asked.
 */
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/live_test_support.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/host_fixture.h"
#include "tarrowind/common/ipset/libipset/libipset.h"

namespace tarrowind::subsys::smtp_blocking {
namespace {

namespace fw = common::firewall;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// "-A chain" lines of one table of the save output, without the prefix.
Lines ChainLines(Protocol p, const std::string& table, const std::string& chain) {
  return fw::testing::ChainLines(fw::testing::NormalisedSave(p, fw::kVariantDefault), chain, table);
}

bool HasChain(Protocol p, const std::string& table, const std::string& chain) {
  const std::string save = fw::testing::NormalisedSave(p, fw::kVariantDefault);
  // Looks for the chain's declaration between the table's header and its COMMIT. The upper bound
  // matters: without it, a chain of the same name in a later table of the output would count for
  // this one.
  size_t t = save.find("*" + table + "\n");
  size_t end = save.find("COMMIT", t);
  size_t c = save.find(":" + chain + " ", t);
  return t != std::string::npos && c != std::string::npos && c < end;
}

// Both lookups need a name that exists on the host, because the entry is used directly.
std::string Uid(const char* user) { return std::to_string(getpwnam(user)->pw_uid); }
std::string Gid(const char* group) { return std::to_string(getgrnam(group)->gr_gid); }

class SMTP : public common::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The base fixture may skip the test; nothing below may then touch the firewall, and TearDown
    // asks the same question before it cleans up.
    if (IsSkipped()) return;
    // Syncs and the probe take this API's exclusive access and fail while it is not initialised.
    common::ipset::libipset::InitApi();
    fw::Init(nullptr, access_, "");
    Wipe();
    reader_ = common::config_reader::NewConfigReader(merged_);
    Init(reader_, csf::New());
    ResetForTests();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      Wipe();
      // Also drops a factory set by the test. Those factories capture the test's local counters by
      // reference and must not be called once its body has ended.
      ResetForTests();
      Init(nullptr, nullptr);
    }
    HostFixture::TearDown();
  }
  void Wipe() {
    // The flush comes first because -X removes only chains that are empty and unreferenced. It
    // clears both tables completely, not just the SMTP chain.
    for (Protocol p : {fw::IPv4, fw::IPv6})
      for (const char* t : {"filter", "nat"})
        fw::testing::Restore(p, fw::kVariantDefault, fmt::format("*{}\n-F\n-X\nCOMMIT\n", t));
  }
  void WriteSettings(const std::string& yaml) {
    // A new modification time as well, so the change shows whatever the
    // clock's ticks.
    Put(merged_, "SMTP_BLOCKING:\n" + yaml);
    // The first entry is the access time, the second the modification time. The latter goes
    // 1000001, 1000002 and so on, so two writes within the same clock tick still differ.
    struct timespec ts[2] = {{0, UTIME_NOW}, {++stamp_, 0}};
    utimensat(AT_FDCWD, merged_.c_str(), ts, 0);
  }
  const std::string merged_ = bin_ / "merged.yaml";
  const std::string access_ = bin_ / "access-logger.yaml";
  std::shared_ptr<common::config_reader::ConfigReader> reader_;
  time_t stamp_ = 1000000;
};

SMTPSettings Settings(std::vector<int> ports, bool local, bool redirect, Lines users = {}, Lines groups = {}) {
  SMTPSettings s;
  // Enabled in every case, since SyncRules with disabled settings would remove the chains instead
  // of filling them.
  s.Enable = true;
  s.Ports = std::move(ports);
  s.AllowLocal = local;
  s.Redirect = redirect;
  s.AllowUsers = std::move(users);
  s.AllowGroups = std::move(groups);
  return s;
}

TEST_F(SMTP, RulesOfBothTablesAsTheToolsKeepThem) {
  const std::string m = "-p tcp -m multiport --dports 25,587";
  // Ports 1001 to 1017: the first match takes 15 of them up to 1015, the second the remaining two.
  std::vector<int> seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back(1000 + i);
  const std::string first15 = "-p tcp -m multiport --dports 1001,1002,1003,1004,1005,1006,1007,1008,1009,1010,1011,"
                              "1012,1013,1014,1015";
  const std::string last2 = "-p tcp -m multiport --dports 1016,1017";
  struct Case {
    const char* name;
    Protocol p;
    SMTPSettings s;
    bool logging;
    Lines filter, nat;
  };
  // The expected lines follow the saved form, which puts "-o lo" in front of the port match
  // although the rules are built with it behind. In the redirected cases the filter list ends
  // without a REJECT, because nat takes care of those connections.
  const Case cases[] = {
      {"lo allowed, rejected", fw::IPv4, Settings({25, 587}, true, false), false,
       {"-o lo " + m + " -j ACCEPT", m + " -m owner --uid-owner 0 -j ACCEPT",
        m + " -j REJECT --reject-with icmp-port-unreachable"},
       {}},
      {"redirected", fw::IPv4, Settings({25, 587}, true, true), false,
       {"-o lo " + m + " -j ACCEPT", m + " -m owner --uid-owner 0 -j ACCEPT"},
       {"-o lo " + m + " -j RETURN", m + " -m owner --uid-owner 0 -j RETURN", m + " -j REDIRECT"}},
      {"users and groups, IPv6, logged", fw::IPv6, Settings({25, 587}, false, false, {"daemon", "nosuchuser"}, {"mail"}),
       true,
       {m + " -m owner --uid-owner 0 -j ACCEPT", m + " -m owner --uid-owner " + Uid("daemon") + " -j ACCEPT",
        m + " -m owner --gid-owner " + Gid("mail") + " -j ACCEPT",
        m + " -j NFLOG --nflog-prefix qutel-outgoing-blocked --nflog-group 7",
        m + " -j REJECT --reject-with icmp6-port-unreachable"},
       {}},
      {"redirected with a user", fw::IPv6, Settings({25, 587}, true, true, {"daemon"}), false,
       {"-o lo " + m + " -j ACCEPT", m + " -m owner --uid-owner 0 -j ACCEPT",
        m + " -m owner --uid-owner " + Uid("daemon") + " -j ACCEPT"},
       {"-o lo " + m + " -j RETURN", m + " -m owner --uid-owner 0 -j RETURN",
        m + " -m owner --uid-owner " + Uid("daemon") + " -j RETURN", m + " -j REDIRECT"}},
      {"no ports: empty chains, jumps in place", fw::IPv4, Settings({}, true, true), false, {}, {}},
      {"more than 15 ports, in configured order", fw::IPv4, Settings(seventeen, false, false), false,
       {first15 + " -m owner --uid-owner 0 -j ACCEPT", last2 + " -m owner --uid-owner 0 -j ACCEPT",
        first15 + " -j REJECT --reject-with icmp-port-unreachable",
        last2 + " -j REJECT --reject-with icmp-port-unreachable"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    // The access file gives the IPv6 log group 7 and a rule for the log prefix, which together
    // produce the NFLOG line. Without the file the other cases expect none, and the firewall is
    // initialised again so that it sees the change.
    if (c.logging) Put(access_, "groups:\n  ipv6: 7\nrules:\n  qutel-outgoing-blocked: {id: 1, name: ob, severity: 1}\n");
    else std::filesystem::remove(access_);
    fw::Init(nullptr, access_, "");
    // The tables were just wiped, so settings remembered from the case before no longer describe
    // them; without any, SyncTable rebuilds.
    GetInstance(c.p)->SetActiveSettings(std::nullopt);
    // Throws away earlier log lines, so that a warning found below belongs to this sync.
    common::testing::LogCapture::Get().Take();
    auto st = GetInstance(c.p)->SyncRules(c.s);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ChainLines(c.p, "filter", kChain), c.filter);
    EXPECT_EQ(ChainLines(c.p, "nat", kChain), c.nat);
    // Checked for nat as well, even where no nat rules are expected: the chain and its jump are
    // made for any enabled settings.
    for (const char* t : {"filter", "nat"}) {
      auto out = ChainLines(c.p, t, "OUTPUT");
      ASSERT_FALSE(out.empty()) << t;
      EXPECT_EQ(out.front(), "-j OUTPUT_quorvantel_SMTP") << t;
    }
    EXPECT_EQ(GetInstance(c.p)->ActiveSettings(), std::optional<SMTPSettings>(c.s));
    bool warned = false;
    for (const auto& l : common::testing::LogCapture::Get().Take())
      warned |= l == "WARN SMTP blocking: resolved 1 of 2 allowed users to ACCEPT rules (users: [daemon nosuchuser])";
    // One case has two users, and one of them does not resolve, so the warning must appear there
    // and in no other case.
    EXPECT_EQ(warned, c.s.AllowUsers.size() == 2);
  }
}

TEST_F(SMTP, StateCheckFollowsSettingsAndRepairs) {
  WriteSettings("  enable: true\n  ports: [25]\n  allow_users: [daemon, bin]\n");
  // The first check finds no active settings, so it probes for the owner match and then syncs.
  ASSERT_TRUE(CheckSMTPStateAndReset(base::Context::Background()));
  const std::string m = "-p tcp -m multiport --dports 25";
  const Lines both = {m + " -m owner --uid-owner 0 -j ACCEPT", m + " -m owner --uid-owner " + Uid("daemon") + " -j ACCEPT",
                      m + " -m owner --uid-owner " + Uid("bin") + " -j ACCEPT",
                      m + " -j REJECT --reject-with icmp-port-unreachable"};
  EXPECT_EQ(ChainLines(fw::IPv4, "filter", kChain), both);

  // A removed user goes although every remaining rule is still present.
  WriteSettings("  enable: true\n  ports: [25]\n  allow_users: [daemon]\n");
  ASSERT_TRUE(CheckSMTPStateAndReset(base::Context::Background()));
  // Index 2 is bin's rule. Its absence shows that the chain was rebuilt, since a check for the
  // remaining rules alone would have passed.
  EXPECT_EQ(ChainLines(fw::IPv4, "filter", kChain), (Lines{both[0], both[1], both[3]}));

  // The jump deleted by hand: unchanged settings, re-synchronised.
  fw::testing::Restore(fw::IPv4, fw::kVariantDefault,
                       "*filter\n-I OUTPUT 1 -p udp -j ACCEPT\n-D OUTPUT -j OUTPUT_quorvantel_SMTP\nCOMMIT\n");
  common::testing::LogCapture::Get().Take();
  ASSERT_TRUE(CheckSMTPStateAndReset(base::Context::Background()));
  // The udp rule was put at position 1 before the jump was deleted, so finding the jump in front
  // proves that it was inserted at the top and not appended.
  EXPECT_EQ(ChainLines(fw::IPv4, "filter", "OUTPUT").front(), "-j OUTPUT_quorvantel_SMTP");
  bool warned = false;
  for (const auto& l : common::testing::LogCapture::Get().Take())
    warned |= l == "WARN SMTP settings unchanged but iptables rules are missing, forcing re-sync";
  // The warning shows that the check took the path for unchanged settings with a missing jump, not
  // the one for changed settings.
  EXPECT_TRUE(warned);

  // Disabled: chains and jumps go, in both families.
  WriteSettings("  enable: false\n  ports: [25]\n");
  ASSERT_TRUE(CheckSMTPStateAndReset(base::Context::Background()));
  for (Protocol p : {fw::IPv4, fw::IPv6})
    for (const char* t : {"filter", "nat"}) {
      EXPECT_FALSE(HasChain(p, t, kChain)) << p.String() << " " << t;
      // The udp rule added by hand is still there: the removal takes the SMTP jump and leaves
      // foreign rules alone.
      EXPECT_EQ(ChainLines(p, t, "OUTPUT"), (p == fw::IPv4 && std::string(t) == "filter" ? Lines{"-p udp -j ACCEPT"}
                                                                                         : Lines{}));
    }
}

// The periodic check of an unchanged firewall does not ask the restore tool
// about the jump: the tables' state answers (with the nft-based tools the
// state known since the last commit, so no process runs at all).
TEST_F(SMTP, AnUnchangedJumpIsCheckedWithoutTheRestoreTool) {
  int batches = 0;
  ResetForTests([&](Protocol p) -> base::Result<IPTablesBuilder> {
    ++batches;
    return DefaultIPTablesBuilderFactory(p);
  });
  WriteSettings("  enable: true\n  ports: [25]\n");
  // Makes the chains and settles the probe, so the checks below have nothing left to do but look
  // for the jump.
  ASSERT_TRUE(CheckSMTPStateAndReset(base::Context::Background()));
  ASSERT_EQ(ChainLines(fw::IPv4, "filter", "OUTPUT"), Lines{"-j OUTPUT_quorvantel_SMTP"});
  for (int i = 0; i < 2; ++i) {
    // Set back to zero because the probe and the sync above went through the factory. Had the live
    // state not shown the jump, FilterJumpPresent would have asked for a builder and raised the
    // count.
    batches = 0;
    ASSERT_TRUE(CheckSMTPStateAndReset(base::Context::Background()));
    EXPECT_EQ(batches, 0) << "check " << i;
  }
}

TEST_F(SMTP, CSFBlockingSMTPItselfIsAConflict) {
  // A stand-in for CSF that reports itself running; its configuration
  // switches its own SMTP blocking on.
  Put(csf::kProgram, "#!/bin/sh\necho 'csf and lfd are running'\nexit 0\n");
  chmod(csf::kProgram, 0755);
  Put(csf::kConfigFile, "SMTP_BLOCK = \"1\"\n");
  WriteSettings("  enable: true\n  ports: [25]\n");
  // Called directly, because CheckSMTPStateAndReset would see the conflict and never create the
  // chains that this test wants removed.
  ASSERT_TRUE(SyncRulesForAllVersions(base::Context::Background(), ReadSMTPSettings()));
  ASSERT_TRUE(HasChain(fw::IPv4, "filter", kChain));
  // Without active settings for IPv4 the settings count as changed, so the check gets as far as
  // the conflict test even though the jump is intact.
  GetInstance(fw::IPv4)->SetActiveSettings(std::nullopt);  // as after the rules manager's clear
  ASSERT_TRUE(ConflictsExist());
  auto st = CheckSMTPStateAndReset(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  // One look at IPv4 filter and one at IPv6 nat cover both families and both tables of the reset.
  EXPECT_FALSE(HasChain(fw::IPv4, "filter", kChain));
  EXPECT_FALSE(HasChain(fw::IPv6, "nat", kChain));
  // Taken away again so that later tests do not meet a CSF that reports itself running.
  std::filesystem::remove(csf::kProgram);
}

TEST_F(SMTP, AProbeThatFailsOnceIsAskedAgain) {
  int calls = 0;
  ResetForTests([&](Protocol p) -> base::Result<IPTablesBuilder> {
    // The first builder asked for is the probe's. Its failure is not a refusal of the test rule,
    // so the answer stays open instead of becoming "unsupported".
    if (++calls == 1) return base::Fail("iptables v4 temporary error: Failed to acquire xtables lock");
    return DefaultIPTablesBuilderFactory(p);
  });
  WriteSettings("  enable: true\n  ports: [25]\n");
  auto first = CheckSMTPStateAndReset(base::Context::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "failed to create iptables builder: iptables v4 temporary error: Failed to acquire xtables lock");
  // The check stopped at the probe, before any sync.
  EXPECT_FALSE(HasChain(fw::IPv4, "filter", kChain));
  // The probe runs again here, now with a working builder, and the sync follows in the same check.
  auto second = CheckSMTPStateAndReset(base::Context::Background());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(HasChain(fw::IPv4, "filter", kChain));
  EXPECT_EQ(ChainLines(fw::IPv4, "filter", "OUTPUT"), Lines{"-j OUTPUT_quorvantel_SMTP"}) << "test rule removed";

  // Resets: the second does no iptables work; a jump kept twice goes whole.
  fw::testing::Restore(fw::IPv4, fw::kVariantDefault, "*filter\n-A OUTPUT -j OUTPUT_quorvantel_SMTP\nCOMMIT\n");
  // OUTPUT now holds the jump twice. ResetTable deletes one copy per pass and stops at the third,
  // refused delete; a copy left over would have kept the chain in use.
  ASSERT_TRUE(ResetRulesForAllVersions());
  EXPECT_FALSE(HasChain(fw::IPv4, "filter", kChain));
  // Both instances are now marked as reset, so the next call returns before it takes the build
  // lock or asks for a builder, and the count stands still.
  const int before = calls;
  ASSERT_TRUE(ResetRulesForAllVersions());
  EXPECT_EQ(calls, before);
}

// The SMTP chains change filter OUTPUT, where a build of the agent's rules
// places its own jump from the state it read: a sync waits for a build in
// progress, and a reset with an end waits no longer than that and then
// removes nothing.
TEST_F(SMTP, SyncAndResetWaitForABuildOfTheAgentsRules) {
  // Atomic because the factory runs on the sync thread while this thread reads the count.
  std::atomic<int> batches = 0;
  ResetForTests([&](Protocol p) -> base::Result<IPTablesBuilder> {
    ++batches;
    return DefaultIPTablesBuilderFactory(p);
  });
  WriteSettings("  enable: true\n  ports: [25]\n");
  ASSERT_TRUE(IsSMTPBlockingSupported(base::Context::Background()));
  // The probe above used the factory, so counting restarts; from here on a batch can come only
  // from the sync.
  batches = 0;
  std::optional<fw::ruleset::RulesBuildLock> build(std::in_place);
  std::thread sync([&] { EXPECT_TRUE(SyncRulesForAllVersions(base::Context::Background(), ReadSMTPSettings())); });
  // The result is kept and asserted after the join. A failed ASSERT returns from the test at once,
  // and destroying a thread that is still joinable would end the whole process.
  const bool waits = qtel::testing::WaitUntil([] { return fw::ruleset::RulesBuildsWaiting() == 1; }, 10s);
  // The sync takes the build lock before it asks for its first builder, so a waiting sync has made
  // no batch.
  EXPECT_EQ(batches.load(), 0);
  build.reset();
  sync.join();
  ASSERT_TRUE(waits) << "the sync did not wait for the build";
  ASSERT_TRUE(HasChain(fw::IPv4, "filter", kChain));

  build.emplace();
  // This thread still holds the build, so the wait runs out after 100 ms. The sync cleared the
  // reset marks, which is why the call does not return early with nothing to do.
  auto st = ResetRulesForAllVersions(base::Clock::now() + 100ms);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("nothing was removed"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(HasChain(fw::IPv4, "filter", kChain));
  build.reset();
  // With the build released the same call goes through; the 30 seconds merely bound the lock wait
  // and the tool runs.
  ASSERT_TRUE(ResetRulesForAllVersions(base::Clock::now() + 30s));
  EXPECT_FALSE(HasChain(fw::IPv4, "filter", kChain));
}

}  // namespace
}  // namespace tarrowind::subsys::smtp_blocking

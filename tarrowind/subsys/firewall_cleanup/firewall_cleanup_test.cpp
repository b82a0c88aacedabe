#include "tarrowind/subsys/firewall_cleanup/firewall_cleanup.h"

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/live_test_support.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/host_fixture.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

namespace tarrowind::subsys::firewall_cleanup {
namespace {

namespace fw = common::firewall;
using Lines = std::vector<std::string>;

// Lines of the save output that name a chain or hold a rule.
Lines ChainsAndRules(fw::Protocol p, const fw::Variant& v) {
  const std::string save = fw::testing::NormalisedSave(p, v);
  Lines out;
  size_t start = 0;
  while (start < save.size()) {
    size_t nl = save.find('\n', start);
    std::string line = save.substr(start, nl - start);
    start = nl + 1;
    if (line.starts_with(":") || line.starts_with("-A")) out.push_back(line);
  }
  return out;
}

bool IsBuiltIn(const std::string& line) {
  for (const char* c : {":INPUT ", ":OUTPUT ", ":FORWARD ", ":PREROUTING ", ":POSTROUTING "})
    if (line.starts_with(c)) return true;
  return false;
}

Lines Sets() {
  auto r = qtel::testing::RunCommand({"ipset", "list", "-n"});
  Lines out;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t nl = r.output.find('\n', start);
    std::string n = r.output.substr(start, nl - start);
    start = nl == std::string::npos ? r.output.size() : nl + 1;
    if (!n.empty()) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ClearAllTest : public common::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (IsSkipped()) return;
    if (qtel::testing::RunCommand({fw::FindExecutable("iptables-legacy"), "-t", "filter", "-L", "-n"}).status != 0)
      GTEST_SKIP() << "this kernel has no legacy xtables";
    common::ipset::libipset::InitApi();
    fw::Init(nullptr, "", "");
    smtp_blocking::ResetForTests();
    fw::ruleset::ForgetVerifiedStates();
    fw::ruleset::Config cfg;
    cfg.PortBlockingMode = "ALLOW";
    cfg.DOSEnabled = true;
    fw::ruleset::Update(cfg, {});
  }
  void TearDown() override {
    if (!IsSkipped()) {
      qtel::testing::RunCommand({"ipset", "destroy"});
      for (const auto& v : {fw::kVariantNft, fw::kVariantLegacy})
        for (fw::Protocol p : {fw::IPv4, fw::IPv6})
          for (const char* t : {"filter", "nat", "raw"})
            fw::testing::Restore(p, v, fmt::format("*{}\n-F\n-X\nCOMMIT\n", t));
    }
    HostFixture::TearDown();
  }
  // The agent's rule set in both variants and both families, its SMTP
  // chains, its sets and one of another program.
  void Populate() {
    auto rs = fw::ruleset::CurrentRuleSet();
    for (const auto& v : {fw::kVariantNft, fw::kVariantLegacy}) {
      fw::backend::IptablesBackend b(v);
      for (fw::Protocol p : {fw::IPv4, fw::IPv6}) {
        auto st = fw::ruleset::RecreateTablesWithHook(p, *rs, b, nullptr);
        ASSERT_TRUE(st && st->OK) << v << " " << p.String();
      }
      fw::testing::Restore(fw::IPv4, v, "*filter\n-A quorvantel_ossec -s 203.0.113.9/32 -j DROP\nCOMMIT\n");
    }
    smtp_blocking::SMTPSettings s;
    s.Enable = true;
    s.Ports = {25};
    for (fw::Protocol p : {fw::IPv4, fw::IPv6}) ASSERT_TRUE(smtp_blocking::GetInstance(p)->SyncRules(s));
    for (const char* set : {"qtel.ipv4.blacklist", "qtel.ipv6.whitelist", "qtel.anything", "keepme", "qtelx"})
      ASSERT_EQ(qtel::testing::RunCommand({"ipset", "create", set, "hash:net", "-exist"}).status, 0) << set;
  }
};

TEST_F(ClearAllTest, LeavesOnlyBuiltInChainsTheOssecChainAndOtherSets) {
  Populate();
  auto st = ClearAll(base::Context::Background(), *common::ipset::libipset::Api());
  ASSERT_TRUE(st) << st.error().Message();
  for (const auto& v : {fw::kVariantNft, fw::kVariantLegacy})
    for (fw::Protocol p : {fw::IPv4, fw::IPv6}) {
      SCOPED_TRACE(fmt::format("{} {}", v, p.String()));
      Lines left;
      for (const auto& l : ChainsAndRules(p, v))
        if (!IsBuiltIn(l)) left.push_back(l);
      Lines want{":quorvantel_ossec - [0:0]"};
      if (p == fw::IPv4) want.push_back("-A quorvantel_ossec -s 203.0.113.9/32 -j DROP");
      EXPECT_EQ(left, want);
    }
  EXPECT_EQ(Sets(), (Lines{"keepme", "qtelx"}));

  // A second run finds nothing to remove and says so by succeeding.
  auto again = ClearAll(base::Context::Background(), *common::ipset::libipset::Api());
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(ClearAllTest, ReportsWhatItCouldNotRemove) {
  // Another program's chain keeps one of the agent's chains referenced; the
  // other family of that variant, the other variant and the sets are
  // cleared all the same.
  struct Case {
    fw::Protocol p;
    fw::Variant v;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fw::IPv6, fw::kVariantLegacy,
       "not everything was removed: legacy tools: IPv6 chains still referenced, left in place: filter "
       "OUTPUT_quorvantel"},
      {fw::IPv4, fw::kVariantNft,
       "not everything was removed: nft tools: IPv4 chains still referenced, left in place: filter "
       "OUTPUT_quorvantel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.v, c.p.String()));
    Populate();
    fw::testing::Restore(c.p, c.v, "*filter\n:foreign - [0:0]\n-A foreign -j OUTPUT_quorvantel\nCOMMIT\n");
    auto st = ClearAll(base::Context::Background(), *common::ipset::libipset::Api());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(Sets(), (Lines{"keepme", "qtelx"})) << "the other steps still ran";
    for (const auto& v : {fw::kVariantNft, fw::kVariantLegacy})
      for (fw::Protocol p : {fw::IPv4, fw::IPv6}) {
        Lines left;
        for (const auto& l : ChainsAndRules(p, v))
          if (l.starts_with(":") && l.find("quorvantel") != std::string::npos && !l.starts_with(":quorvantel_ossec "))
            left.push_back(l);
        const bool held = v == c.v && p == c.p;
        EXPECT_EQ(left, held ? Lines{":OUTPUT_quorvantel - [0:0]"} : Lines{}) << v << " " << p.String();
      }
    fw::testing::Restore(c.p, c.v, "*filter\n-F foreign\n-X foreign\n-X OUTPUT_quorvantel\nCOMMIT\n");
  }

  // With the exclusive access held elsewhere nothing at all is removed.
  Populate();
  auto* api = common::ipset::libipset::Api();
  ASSERT_TRUE(api->AcquireExclusive(base::Context::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto timed_out = ClearAll(ctx, *api);
  api->ReleaseExclusive();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(Sets().size(), 5u);
}

// The ipset command object as it is, but for one set: the first time the
// set is destroyed on its own, the refusal it meets is kept and `release`
// runs before the refusal is handed back.
class ReleaseAfterFirstRefusal : public common::ipset::libipset::LibipsetApi {
 public:
  ReleaseAfterFirstRefusal(LibipsetApi& real, std::string set, std::function<void()> release)
      : real_(real), set_(std::move(set)), release_(std::move(release)) {}
  std::optional<base::Status> refusal;

  base::Status DestroySet(const std::string& set) override {
    auto st = real_.DestroySet(set);
    if (set == set_ && !refusal) {
      refusal = st;
      release_();
    }
    return st;
  }
  base::Status CreateHashSet(const common::ipset::libipset::HashSet& d) override { return real_.CreateHashSet(d); }
  base::Status CreateBitmapSet(const common::ipset::libipset::BitmapSet& d) override {
    return real_.CreateBitmapSet(d);
  }
  base::Result<std::vector<std::string>> ListSets() override { return real_.ListSets(); }
  base::Status FlushSet(const std::string& set) override { return real_.FlushSet(set); }
  base::Status SwapSets(const std::string& a, const std::string& b,
                        common::ipset::libipset::SetChanges* changes) override {
    return real_.SwapSets(a, b, changes);
  }
  std::unique_ptr<common::ipset::libipset::SetChanges> KeepChanges(const std::string& set) override {
    return real_.KeepChanges(set);
  }
  base::Status AddItem(const std::string& set, const std::string& entry, int64_t timeout) override {
    return real_.AddItem(set, entry, timeout);
  }
  base::Status DeleteItem(const std::string& set, const std::string& entry) override {
    return real_.DeleteItem(set, entry);
  }
  base::Result<bool> TestItem(const std::string& set, const std::string& entry) override {
    return real_.TestItem(set, entry);
  }
  base::Result<common::ipset::libipset::BatchOutcome> ExecuteBatch(
      const common::ipset::libipset::BatchBuilderAPI& batch) override {
    return real_.ExecuteBatch(batch);
  }
  common::CommandOutput ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) override {
    return real_.ProtectedScriptExecution(ctx, cmd);
  }
  base::Result<int64_t> GetIpsetCount(const std::string& set) override { return real_.GetIpsetCount(set); }
  base::Result<std::map<std::string, int64_t>> GetIpsetCounts() override { return real_.GetIpsetCounts(); }
  base::Status ForEachMember(const std::string& set,
                             const std::function<void(std::string_view, int64_t)>& each) override {
    return real_.ForEachMember(set, each);
  }
  base::Status AcquireExclusive(const base::Context& ctx) override { return real_.AcquireExclusive(ctx); }
  void ReleaseExclusive() override { real_.ReleaseExclusive(); }

 private:
  LibipsetApi& real_;
  const std::string set_;
  const std::function<void()> release_;
};

// The rules are gone but the kernel still holds a set a moment (iptables-nft
// lets go of a deleted rule's set a little later; here a rule of another
// program goes right after the clear was first refused): the set is
// destroyed once it is free. One held for good is reported, after a bounded
// wait.
TEST_F(ClearAllTest, DestroysASetTheKernelLetsGoOfAMomentLater) {
  const std::string rule = "INPUT -m set --match-set qtel.ipv4.blacklist src -j ACCEPT";
  auto iptables = [&](const char* op) {
    std::vector<std::string> argv{fw::VariantBinary("iptables", fw::kVariantNft), "-w", op};
    for (size_t at = 0, sp; at < rule.size(); at = sp + 1) {
      sp = std::min(rule.find(' ', at), rule.size());
      argv.push_back(rule.substr(at, sp - at));
    }
    auto r = qtel::testing::RunCommand(argv);
    EXPECT_EQ(r.status, 0) << r.output;
  };
  Populate();
  iptables("-A");
  // The rule goes inside the first refusal, before the wait for the kernel
  // begins: however long the helper takes on a busy machine, it takes none
  // of that wait.
  ReleaseAfterFirstRefusal api(*common::ipset::libipset::Api(), "qtel.ipv4.blacklist", [&] { iptables("-D"); });
  auto st = ClearAll(base::Context::Background(), api);
  EXPECT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(api.refusal);
  EXPECT_FALSE(*api.refusal) << "the set was free at the first try: nothing was waited for";
  EXPECT_EQ(Sets(), (Lines{"keepme", "qtelx"}));

  Populate();
  iptables("-A");
  const auto started = base::Clock::now();
  st = ClearAll(base::Context::Background(), *common::ipset::libipset::Api());
  const auto took = base::Clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not everything was removed: ipsets left in place: qtel.ipv4.blacklist");
  EXPECT_GE(took, common::ipset::libipset::kUnhookedSetRelease) << "given up without waiting";
  EXPECT_EQ(Sets(), (Lines{"keepme", "qtel.ipv4.blacklist", "qtelx"}));
  iptables("-D");
}

}  // namespace
}  // namespace tarrowind::subsys::firewall_cleanup

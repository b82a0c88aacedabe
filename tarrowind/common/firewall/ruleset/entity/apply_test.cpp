// The common rules and the entities' rules as the real tools take them, for
// both tool variants: applied in one batch after the chains, each one found
// again by the check, and each of the agent's chains read back holding its
// rules in the order of the rule set.
#include <gtest/gtest.h>

#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/ruleset/entity/country.h"
#include "tarrowind/common/firewall/ruleset/entity/entity_fixture.h"
#include "tarrowind/common/firewall/ruleset/entity/gray.h"
#include "tarrowind/common/firewall/ruleset/entity/lists.h"
#include "tarrowind/common/firewall/ruleset/entity/remote_proxy.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

namespace model = ipset::model;

// What identifies a rule within its chain, in the words of the rule set and
// in those the save tool prints alike: the set and its direction, ports,
// source, interface and target.
std::string Key(const RuleDef& spec) {
  const auto& a = spec.Args();
  std::string key;
  // Every option looked for takes a value, so the walk stops one word short of the end; writing it
  // as i + 1 keeps an empty list from wrapping around. The words -m set --match-set
  // qtel.ipv4.country-us src -j ACCEPT become " set=qtel.ipv4.country-us,src -j=ACCEPT". Other
  // words, such as -m or the NFLOG group, are not compared.
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    std::string w = a[i];
    if (w == "--dports") w = "--dport";
    if (w == "--match-set" && i + 2 < a.size()) key += " set=" + a[i + 1] + "," + a[i + 2];
    else if (w == "--dport" || w == "-i" || w == "-j" || w == "--to-destination" || w == "--nflog-prefix")
      key += " " + w + "=" + a[i + 1];
    else if (w == "-s") key += " -s=" + a[i + 1].substr(0, a[i + 1].find('/'));
  }
  return key;
}

class ApplyEntities : public EntityFixture, public ::testing::WithParamInterface<Variant> {
 protected:
  void SetUp() override {
    EntityFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The legacy tool can be installed on a kernel that lacks its tables, so listing the filter
    // table serves as the probe, and the variant is skipped rather than failed.
    if (GetParam() == kVariantLegacy &&
        qtel::testing::RunCommand({FindExecutable("iptables-legacy"), "-t", "filter", "-L", "-n"}).status != 0)
      GTEST_SKIP() << "this kernel has no legacy xtables (iptables-legacy fails)";
  }
};

TEST_P(ApplyEntities, ApplyCheckReadBack) {
  // One country per list, so that both country chains get rules; the sets created below must carry
  // these two codes.
  Sql("INSERT INTO country (id, code) VALUES (1, 'US'), (2, 'DE')");
  Sql("INSERT INTO country_list (country_id, listname) VALUES (1, 'BLACK'), (2, 'WHITE')");
  auto cfg = std::make_shared<Config>();
  // Built by hand with the switches on, so that entities that depend on them have rules to give.
  // The port fields must agree: 2082 and 2083 are in DestPorts, and their targets 52230 and 52229
  // in both PanelPorts and CalvernetDestPorts.
  cfg->WithCalvernetEnabled(true).WithSplashScreenEnabled(true).WithKnownProxiesSupport(true).WithPanelProtection(true);
  cfg->CalvernetMode = subsys::calvernet_mode::Mode::Standalone;
  cfg->RedirectMap = subsys::calvernet::PortRedirectMap();
  cfg->DestPorts = {80, 443, 2082, 2083};
  cfg->ModulePorts = {80, 443};
  cfg->PanelPorts = {{2082, 52230}, {2083, 52229}};
  cfg->CalvernetDestPorts = {52223, 52224, 52229, 52230};
  cfg->PortBlockingMode = "ALLOW";
  cfg->DOSEnabled = true;
  cfg->SkipDevices = {"lo"};

  auto rw = [this] { return d_.RW(); };
  // The order of AllEntities without its first four. The host-IP set gets a null echo API and the
  // port set a NamedProvider, since the rules need the sets' names and nothing here fills a set.
  const std::vector<EntityPtr> entities = {
      std::make_shared<IPSetStatic>(ProviderOf(model::NewIPSetStatic())),
      std::make_shared<IPSetQTELStatic>(ProviderOf(model::NewIPSetQTELStatic())),
      std::make_shared<IPSetWhitelistHostIPs>(ProviderOf(std::make_shared<model::IPSetWhitelistHostIPs>(nullptr))),
      std::make_shared<IPSetCustomWhitelist>(ProviderOf(std::make_shared<model::IPSetCustomWhite>())),
      std::make_shared<IPSetWhiteFullAccess>(ProviderOf(std::make_shared<model::IplistIPSetWhiteFullAccess>(d_))),
      std::make_shared<IPSetWhite>(ProviderOf(std::make_shared<model::IplistIPSetWhite>(d_))),
      std::make_shared<IPSetBlack>(ProviderOf(std::make_shared<model::IplistIPSetBlack>(d_))),
      std::make_shared<IPSetCustomBlacklist>(ProviderOf(std::make_shared<model::IPSetCustomBlack>())),
      std::make_shared<IPSetIgnore>(ProviderOf(model::NewIPSetIgnore())),
      std::make_shared<IPSetRemoteProxy>(ProviderOf(model::NewIPSetRemoteProxy()), cfg),
      std::make_shared<IPSetStaticRemoteProxy>(ProviderOf(model::NewIPSetStaticRemoteProxy()), cfg),
      std::make_shared<IPSetGraySplashScreen>(ProviderOf(std::make_shared<model::IplistIPSetGraySplashscreen>(d_)),
                                              cfg),
      std::make_shared<IPSetGray>(ProviderOf(std::make_shared<model::IplistIPSetGray>(d_)), cfg),
      std::make_shared<IPSetNoRedirectPortEntity>(std::make_shared<NamedProvider>("no-redirect-port")),
      std::make_shared<IPSetCalvernetPortEntity>(cfg),
      std::make_shared<IPSetCountryEntity>(cfg, rw),
  };
  RuleSet rs(cfg);
  rs.AddEntities(entities);
  backend::IptablesBackend b = backend::NewIptablesBackendForVariant(GetParam());

  for (Protocol p : {IPv4, IPv6}) {
    SCOPED_TRACE(p.String());
    // The sets the rules name must exist before a rule may name them.
    const std::string family = model::Family(p);
    // Country sets take their names from the rows read at run time, so the two are listed by hand.
    std::vector<std::string> sets{model::SetName(p, "country-us"), model::SetName(p, "country-de")};
    // An empty name means there is no set to create. The no-redirect set holds ports, not
    // addresses, and gets its own type below; creating it here as hash:net would clash with that.
    for (const auto& e : entities)
      if (auto name = e->GetIPSetName(p); !name.empty() && name.find("no-redirect") == std::string::npos)
        sets.push_back(name);
    // The sets are not destroyed at the end of the loop, so -exist lets a later run find them
    // there without an error.
    for (const auto& s : sets)
      ASSERT_EQ(qtel::testing::RunCommand({"ipset", "create", s, "hash:net", "family", family, "-exist"}).status, 0) << s;
    ASSERT_EQ(qtel::testing::RunCommand(
                  {"ipset", "create", model::SetName(p, "no-redirect-port"), "bitmap:port", "range", "0-65535", "-exist"})
                  .status,
              0);

    auto expected = rs.ExpectedRules(p);
    ASSERT_TRUE(expected) << expected.error().Message();
    auto chains = rs.ExpectedChains(p);
    auto persistent = PersistentChains();
    // The persistent chains join for creation only; reading back and deleting use ExpectedChains
    // alone. All chains come before the rules, as iptables refuses a jump to a chain that does not
    // exist.
    chains.insert(chains.end(), persistent.begin(), persistent.end());
    auto st = b.CreateChains(chains, p);
    ASSERT_TRUE(st) << st.error().Message();
    st = b.ApplyRules(*expected, p);
    ASSERT_TRUE(st) << st.error().Message();
    st = b.CheckRules(*expected, p);
    EXPECT_TRUE(st) << st.error().Message();

    auto current = b.GetCurrentRules(p);
    ASSERT_TRUE(current) << current.error().Message();
    for (const auto& c : rs.ExpectedChains(p)) {
      SCOPED_TRACE(c.Table + " " + c.Chain);
      Lines want, got;
      // Table and chain are both compared, as one chain name may occur in two tables. The lists
      // must agree in length and order, so a missing, extra or misplaced rule fails.
      for (const auto& r : *expected)
        if (r.Table == c.Table && r.Chain == c.Chain) want.push_back(Key(r.Spec));
      for (const auto& r : *current)
        if (r.Table == c.Table && r.Chain == c.Chain) got.push_back(Key(r.Spec));
      EXPECT_EQ(got, want);
    }
    // Every chain the rule set fills got its rules; none stayed empty here
    // but the port-blocking chains, whose entities are not in this list.
    for (const char* chain : {rules::kCountryWhitelistChain, rules::kCountryBlacklistChain, rules::kCalvernetPortsChain,
                              rules::kOutputChain})
      EXPECT_TRUE(std::any_of(current->begin(), current->end(),
                              [&](const backend::Rule& r) { return r.Chain == chain; }))
          << chain;

    // Rules go before chains, since iptables deletes a chain only when it is empty and nothing
    // jumps to it.
    st = b.DeleteRules(rs.ExpectedClearRules(p), p);
    EXPECT_TRUE(st) << st.error().Message();
    st = b.DeleteChains(rs.ExpectedChains(p), p);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// The variant's own text becomes the test name, and gtest takes only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Variants, ApplyEntities, ::testing::Values(kVariantNft, kVariantLegacy),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param; });

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity

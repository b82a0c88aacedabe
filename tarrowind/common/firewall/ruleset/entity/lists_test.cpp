#include "tarrowind/common/firewall/ruleset/entity/lists.h"

#include <gtest/gtest.h>

#include "tarrowind/common/firewall/ruleset/entity/entity_fixture.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/sets.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

namespace model = ipset::model;

// The IPv6 lines of the same rules: set names and NFLOG group follow the family.
Lines ForIPv6(Lines lines) {
  for (auto& l : lines) {
    for (size_t at; (at = l.find("qtel.ipv4.")) != std::string::npos;) l.replace(at, 10, "qtel.ipv6.");
    if (size_t at = l.find("--nflog-group 5"); at != std::string::npos) l.replace(at, 15, "--nflog-group 6");
  }
  return lines;
}

class ListEntityTest : public EntityFixture {
 protected:
  // The nine entities over the agent's own set kinds, in rule-set order.
  std::vector<std::pair<std::string, EntityPtr>> Nine() {
    return {
        {"static", std::make_shared<IPSetStatic>(ProviderOf(model::NewIPSetStatic()))},
        {"product static", std::make_shared<IPSetQTELStatic>(ProviderOf(model::NewIPSetQTELStatic()))},
        {"host addresses",
         std::make_shared<IPSetWhitelistHostIPs>(ProviderOf(std::make_shared<model::IPSetWhitelistHostIPs>(nullptr)))},
        {"custom allow", std::make_shared<IPSetCustomWhitelist>(ProviderOf(std::make_shared<model::IPSetCustomWhite>()))},
        {"full access",
         std::make_shared<IPSetWhiteFullAccess>(ProviderOf(std::make_shared<model::IplistIPSetWhiteFullAccess>(d_)))},
        {"WHITE", std::make_shared<IPSetWhite>(ProviderOf(std::make_shared<model::IplistIPSetWhite>(d_)))},
        {"BLACK", std::make_shared<IPSetBlack>(ProviderOf(std::make_shared<model::IplistIPSetBlack>(d_)))},
        {"custom block", std::make_shared<IPSetCustomBlacklist>(ProviderOf(std::make_shared<model::IPSetCustomBlack>()))},
        {"ignore", std::make_shared<IPSetIgnore>(ProviderOf(model::NewIPSetIgnore()))},
    };
  }
};

std::string Allow(const char* table, int prio, const char* set) {
  return fmt::format("{} INPUT_quorvantel {} -m set --match-set qtel.ipv4.{} src -j RETURN", table, prio, set);
}
std::string Log(int prio, const char* set) {
  return fmt::format(
      "filter INPUT_quorvantel {} -m set --match-set qtel.ipv4.{} src -j NFLOG --nflog-group 5 --nflog-prefix "
      "qutel-whitelist",
      prio, set);
}

TEST_F(ListEntityTest, RulesOfEachList) {
  const std::string kDropBlack = "filter INPUT_quorvantel 10 -m set --match-set qtel.ipv4.blacklist src -j quorvantel_log_bl";
  const std::string kDropCustom =
      "filter INPUT_quorvantel 10 -m set --match-set qtel.ipv4.blacklist.custom src -j quorvantel_log_bl";
  const std::string kFullOut =
      "filter OUTPUT_quorvantel 4 -m set --match-set qtel.ipv4.whitelist.full_access dst -j RETURN";
  // With logging on; the set names are the set kinds' own.
  const std::map<std::string, Lines> want = {
      {"static", {Log(12, "whitelist.static"), Allow("filter", 12, "whitelist.static"), Allow("nat", 12, "whitelist.static")}},
      {"product static",
       {Log(8, "qtel_whitelist.static"), Allow("filter", 8, "qtel_whitelist.static"), Allow("nat", 8, "qtel_whitelist.static")}},
      {"host addresses",
       {Log(6, "whitelist.host_ips"), Allow("filter", 6, "whitelist.host_ips"), Allow("nat", 6, "whitelist.host_ips")}},
      {"custom allow",
       {Log(8, "whitelist.custom"), Allow("filter", 8, "whitelist.custom"), Allow("nat", 8, "whitelist.custom")}},
      {"full access",
       {Log(4, "whitelist.full_access"), Allow("filter", 4, "whitelist.full_access"), kFullOut,
        Allow("nat", 4, "whitelist.full_access")}},
      {"WHITE", {Log(8, "whitelist"), Allow("filter", 8, "whitelist"), Allow("nat", 8, "whitelist")}},
      {"BLACK", {kDropBlack}},
      {"custom block", {kDropCustom}},
      {"ignore", {Allow("filter", 20, "ignorelist"), Allow("nat", 20, "ignorelist")}},
  };
  for (const auto& [name, e] : Nine()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e->IsEnabled(), base::Result<bool>(true));
    const Lines& w = want.at(name);
    EXPECT_EQ(Text(e->GenerateRules(IPv4)), w);
    EXPECT_EQ(Text(e->GenerateRules(IPv6)), ForIPv6(w));
    // A consumer that declines the first rule gets nothing more.
    EXPECT_EQ(FirstOf(e->GenerateRules(IPv4), 1), Lines{w.front()});
    EXPECT_NE(w.front().find(" " + e->GetIPSetName(IPv4) + " "), std::string::npos) << e->GetIPSetName(IPv4);
  }

  // Logging off, or "qutel-whitelist" not among the logged prefixes: no log
  // rule, the rest unchanged; the drop rules never log themselves.
  for (auto [marker, access] : {std::pair{true, kLogAll}, std::pair{false, "groups:\n  ipv4: 5\nrules:\n  other: {}\n"}}) {
    Logging(marker, access);
    for (const auto& [name, e] : Nine()) {
      SCOPED_TRACE(name);
      Lines w = want.at(name);
      if (w.front().find("NFLOG") != std::string::npos) w.erase(w.begin());
      EXPECT_EQ(Text(e->GenerateRules(IPv4)), w);
    }
  }
}

// Together the lists give one order in the input chains: full access, host
// addresses, the product's list, the custom allow and WHITE lists, the two
// block lists, the static allow list, the ignore list. So an allow-listed
// source returns before the block lists, and a blocked source is dropped
// even when it is also on the static allow list or ignored.
TEST_F(ListEntityTest, OrderInTheRuleSet) {
  Logging(true, "");
  RuleSet rs(nullptr);
  for (const auto& [name, e] : Nine()) rs.AddEntities({e});
  auto got = rs.ExpectedRules(IPv4);
  ASSERT_TRUE(got) << got.error().Message();
  std::map<std::string, Lines> by_chain;
  for (const auto& r : *got) {
    const auto& a = r.Spec.Args();
    by_chain[r.Table + " " + r.Chain].push_back(a[3] + " " + a.back());
  }
  const Lines input = {"qtel.ipv4.whitelist.full_access RETURN", "qtel.ipv4.whitelist.host_ips RETURN",
                       "qtel.ipv4.qtel_whitelist.static RETURN", "qtel.ipv4.whitelist.custom RETURN",
                       "qtel.ipv4.whitelist RETURN",             "qtel.ipv4.blacklist quorvantel_log_bl",
                       "qtel.ipv4.blacklist.custom quorvantel_log_bl", "qtel.ipv4.whitelist.static RETURN",
                       "qtel.ipv4.ignorelist RETURN"};
  EXPECT_EQ(by_chain["filter INPUT_quorvantel"], input);
  Lines nat = input;
  std::erase_if(nat, [](const std::string& l) { return l.ends_with("quorvantel_log_bl"); });
  EXPECT_EQ(by_chain["nat INPUT_quorvantel"], nat);
  EXPECT_EQ(by_chain["filter OUTPUT_quorvantel"], Lines{"qtel.ipv4.whitelist.full_access RETURN"});
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity

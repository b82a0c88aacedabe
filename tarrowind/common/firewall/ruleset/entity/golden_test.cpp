// Whole configurations, from the merged configuration through the entity
// list to the kernel: built with the real default tools, read back with the
// save tools and compared with golden files; a second check changes
// nothing. QTEL_UPDATE_GOLDEN=1 rewrites the files (review the difference).
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/firewall/ruleset/entity/all_entities.h"
#include "tarrowind/common/firewall/ruleset/entity/entity_fixture.h"
#include "tarrowind/common/firewall/ruleset/live_test_support.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/strategy/strategy.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

// The sets the rules name, made the way the set kinds make them, so that the
// restore tool accepts the rules.
base::Status MakeSets(const RuleSet& rs, Protocol p) {
  // A failure here goes back through the hook as an error carrying the rule set's own message, so
  // the caller's assertion can print it.
  auto rules = rs.ExpectedRules(p);
  if (!rules) return base::Fail(rules.error());
  std::set<std::string> names;
  // Names are collected in a std::set, so a set matched by several rules is created once.
  for (const auto& r : *rules) {
    const auto& a = r.Spec.Args();
    // The set's name is the argument after "--match-set". The bound i + 1 keeps the read of a[i +
    // 1] inside the vector when the option stands last.
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "--match-set") names.insert(a[i + 1]);
  }
  const std::string family = p == IPv6 ? "inet6" : "inet";
  for (const auto& n : names) {
    std::vector<std::string> cmd{"ipset", "create", n};
    // The type has to suit what the rules match: port sets hold bare port numbers and so take no
    // family, while the other two hold addresses and need one. For example,
    // qtel.ipv4.no-redirect-port becomes bitmap:port, and a name with ".ports-ips-" does not
    // contain "-ports-", so it reaches the second branch.
    if (n.ends_with("no-redirect-port") || n.find("-ports-") != std::string::npos)
      cmd.insert(cmd.end(), {"bitmap:port", "range", "0-65535"});
    else if (n.find(".ports-ips-") != std::string::npos)
      cmd.insert(cmd.end(), {"hash:net,port", "family", family});
    else
      cmd.insert(cmd.end(), {"hash:net", "family", family});
    // With -exist, creating a set that is already there with the same type and options counts as
    // success.
    cmd.push_back("-exist");
    if (auto r = qtel::testing::RunCommand(cmd); r.status != 0) return base::Fail(r.output);
  }
  return {};
}

// Adds to the entity fixture the process-wide database, and a clean-up of the kernel's tables and
// sets.
class Golden : public EntityFixture {
 protected:
  void SetUp() override {
    EntityFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The entity list reads the process-wide database.
    static bool opened = [this] {
      // A static initialiser runs once per process, so the database opens in the directory of the
      // first test that gets here, and later set-ups reuse that result.
      return static_cast<bool>(db::Init(dbdir_.path(), "quorvantel-resident.db", "quorvantel.db",
                                        "quorvantel-ipsetlists.db"));
    }();
    ASSERT_TRUE(opened);
    ForgetVerifiedStates();
  }
  // Repeats the clean-up at the end of each case, because a failed ASSERT leaves the test body
  // before that clean-up runs. A skipped test has changed nothing here and leaves the host's
  // tables alone.
  void TearDown() override {
    if (!IsSkipped()) {
      // Rules go before sets, as the kernel refuses to destroy a set that a rule still references.
      // Likewise -F comes before -X, since a chain must be empty and unreferenced to be deleted.
      for (Protocol p : {IPv4, IPv6})
        for (const char* t : {"filter", "nat", "raw"})
          testing::Restore(p, kVariantDefault, fmt::format("*{}\n-F\n-X\nCOMMIT\n", t));
      qtel::testing::RunCommand({"ipset", "destroy"});
      for (const char* table : {"blocked_port", "country_list", "country"}) DbExec(fmt::format("DELETE FROM {}", table));
      ipset::model::Init(nullptr, nullptr);
    }
    EntityFixture::TearDown();
  }
  // ASSERT_TRUE returns only from this helper, so a failed statement is recorded while the caller
  // carries on.
  static void DbExec(const std::string& sql) {
    auto r = db::Instance().RW()->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
};

struct Case {
  const char* name;
  std::string merged;
  // True means no marker file: the loop passes the negated value to Logging.
  bool logging;
  bool cpanel;
  const char* shield_mode;  // empty: no mode file (standalone)
  bool csf_coop;
  std::vector<std::string> sql;
};

TEST_F(Golden, WholeConfigurations) {
  const Case cases[] = {
      {"allow_shield_cpanel",
       "FIREWALL:\n  port_blocking_mode: ALLOW\nCALVERNET:\n  enable: true\n  splash_screen: true\n",
       true, true, "", false,
       {"INSERT INTO blocked_port (port, proto) VALUES (53, 'all'), (22, 'tcp')",
        "INSERT INTO country (id, code) VALUES (1, 'US'), (2, 'DE')",
        "INSERT INTO country_list (country_id, listname) VALUES (1, 'BLACK'), (2, 'WHITE')"}},
      {"deny_no_redirect",
       "FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: ['22', '80']\n  UDP_OUT_IPv4: ['53']\n"
       "  TCP_IN_IPv6: ['22']\nCALVERNET:\n  enable: false\n",
       false, false, "nginx", false, {}},
      {"dos_interfaces",
       "FIREWALL:\n  port_blocking_mode: ALLOW\nDOS:\n  enabled: true\nNETWORK_INTERFACE:\n  eth_device: eth0\n"
       "  eth6_device: eth1\n  eth_device_skip: [lo, docker0]\n",
       true, false, "", false, {}},
      {"deny_csf_coop", "FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: ['22']\n", true, false, "", true, {}},
  };
  // The cases share one host, so each sets or removes every marker and file it depends on, and
  // empties the tables, the sets and the database rows when done.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logging(!c.logging, kLogAll);
    Merged(c.merged);
    if (c.cpanel) Put(std::string(kCPanelMarker), "");
    else Remove(std::string(kCPanelMarker));
    if (*c.shield_mode) Put("/usr/share/quorvantel-calvernet/modularity_mode", c.shield_mode);
    else Remove("/usr/share/quorvantel-calvernet/modularity_mode");
    // A fresh strategy object per case, saved before the model and the configuration are built
    // from it.
    auto strategy = strategy::New(config::StrategyConfig{});
    (void)strategy->Save(c.csf_coop ? "CSF_COOP" : "PRIMARY_IDS");
    auto reader = config_reader::NewConfigReader(merged_);
    // The global reader and the model get the same reader object, so the rule set and the set
    // kinds see the same merged file.
    MergedConfigReader = reader;
    ipset::model::Init(reader, strategy);
    // Run in the order listed: the country rows come before the country_list rows that refer to
    // their ids.
    for (const auto& s : c.sql) DbExec(s);

    auto cfg = ConfigFromMergedConfig(base::Context::Background());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto entities = AllEntities(*cfg);
    // Update comes before CurrentRuleSet, so the rules checked below are those of this case's
    // entities.
    Update(*cfg, entities);
    auto rs = CurrentRuleSet();
    backend::IptablesBackend b;
    std::string got;
    for (Protocol p : {IPv4, IPv6}) {
      // The hook creates the sets for the family being built; without them the restore would
      // reject rules that name a set.
      auto st = EnsureTablesWithHook(p, *rs, b, [&](Protocol q) { return MakeSets(*rs, q); });
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(st->OK && st->OrderOK);
      const std::string built = testing::NormalisedSave(p, kVariantDefault);
      got += fmt::format("# {}\n{}", p.String(), built);
      // No hook this time, as the sets exist by now. The saved text must equal the first build's,
      // which shows that a check of correct tables leaves them as they are.
      auto again = EnsureTablesWithHook(p, *rs, b, nullptr);
      ASSERT_TRUE(again && again->OK);
      EXPECT_EQ(testing::NormalisedSave(p, kVariantDefault), built) << "a second check changed something";
    }
    const std::string path =
        qtel::testing::SourceDir() + "/tarrowind/common/firewall/ruleset/entity/testdata/" + c.name + ".golden";
    // Only the value "1" rewrites. The file is written before the comparison below reads it, so an
    // update run compares the new text with itself.
    if (const char* u = std::getenv("QTEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      qtel::testing::WriteFile(path, got);
    }
    EXPECT_EQ(got, qtel::testing::ReadFile(path));

    for (Protocol p : {IPv4, IPv6})
      for (const char* t : {"filter", "nat", "raw"})
        testing::Restore(p, kVariantDefault, fmt::format("*{}\n-F\n-X\nCOMMIT\n", t));
    qtel::testing::RunCommand({"ipset", "destroy"});
    for (const char* table : {"blocked_port", "country_list", "country"}) DbExec(fmt::format("DELETE FROM {}", table));
  }
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity

#include "tarrowind/common/firewall/ruleset/entity/country.h"

#include <gtest/gtest.h>

#include "tarrowind/common/firewall/ruleset/entity/entity_fixture.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

const Lines kJumps = {"filter INPUT_quorvantel 10 -j quorvantel_country_blacklist",
                      "filter INPUT_quorvantel 8 -j quorvantel_country_whitelist"};

std::string Black(int prio, const char* code) {
  return fmt::format(
      "filter quorvantel_country_blacklist {} -m set --match-set qtel.ipv4.country-{} src -j quorvantel_log_bl_country",
      prio, code);
}
std::string LogWhite(int prio, const char* code) {
  return fmt::format(
      "filter quorvantel_country_whitelist {} -m set --match-set qtel.ipv4.country-{} src -j NFLOG --nflog-group 5 "
      "--nflog-prefix qutel-whitelisted-country",
      prio, code);
}
std::string White(int prio, const char* code) {
  return fmt::format("filter quorvantel_country_whitelist {} -m set --match-set qtel.ipv4.country-{} src -j ACCEPT",
                     prio, code);
}
Lines After(Lines tail) {
  Lines out = kJumps;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

class CountryEntityTest : public EntityFixture {
 protected:
  // The entity over the fixture's database, counting how often it asks for it.
  IPSetCountryEntity Entity() {
    return IPSetCountryEntity(std::make_shared<Config>(), [this] {
      ++asked_;
      return d_.RW();
    });
  }
  // Country rows in insertion order: code and list name.
  void Rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    Sql("DELETE FROM country_list");
    Sql("DELETE FROM country");
    int id = 0;
    for (const auto& [code, list] : rows) {
      ++id;
      auto r = d_.RW()->Exec("INSERT INTO country (id, code) VALUES (?, ?)", id, code);
      ASSERT_TRUE(r) << r.error().Message();
      r = d_.RW()->Exec("INSERT INTO country_list (country_id, listname) VALUES (?, ?)", id, list);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  int asked_ = 0;
};

TEST_F(CountryEntityTest, RowsGiveTheCountryChains) {
  struct Case {
    const char* name;
    bool logging;
    std::vector<std::pair<std::string, std::string>> rows;
    Lines want;
  };
  const Case cases[] = {
      {"logging on", true, {{"US", "BLACK"}, {"DE", "WHITE"}, {"FR", "BLACK"}},
       After({Black(0, "us"), LogWhite(1, "de"), White(2, "de"), Black(3, "fr")})},
      {"logging off", false, {{"US", "BLACK"}, {"DE", "WHITE"}, {"FR", "BLACK"}},
       After({Black(0, "us"), White(1, "de"), Black(2, "fr")})},
      {"any list but BLACK is the whitelist; codes lower-cased", false,
       {{"De", "black"}, {"DE", "GREY"}, {"it", "BLACK"}},
       After({White(0, "de"), White(1, "de"), Black(2, "it")})},
      // A code that could not name a set is left out with a warning and
      // takes no place in the count; the rows around it keep theirs.
      {"bad codes skipped", false,
       {{"US", "BLACK"}, {"U S", "BLACK"}, {"../x", "WHITE"}, {"", "BLACK"}, {"ABCDEFGHIJKLMN", "BLACK"},
        {"FR", "WHITE"}},
       After({Black(0, "us"), White(1, "fr")})},
      {"no rows", true, {}, kJumps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logging(!c.logging, kLogAll);
    Rows(c.rows);
    Logs();
    EXPECT_EQ(Text(Entity().GenerateRules(IPv4)), c.want);
    int warnings = 0;
    for (const auto& l : Logs())
      if (l.starts_with("WARN IPSetCountryEntity: skipping country: invalid country code")) ++warnings;
    EXPECT_EQ(warnings, std::string_view(c.name) == "bad codes skipped" ? 4 : 0);
  }

  // IPv6 names the family's sets and logs to its group.
  Logging(false, kLogAll);
  Rows({{"DE", "WHITE"}});
  EXPECT_EQ(Text(Entity().GenerateRules(IPv6)),
            After({"filter quorvantel_country_whitelist 0 -m set --match-set qtel.ipv6.country-de src -j NFLOG "
                   "--nflog-group 6 --nflog-prefix qutel-whitelisted-country",
                   "filter quorvantel_country_whitelist 1 -m set --match-set qtel.ipv6.country-de src -j ACCEPT"}));

  // The database is read when the sequence runs, every time, and not at all
  // when the consumer stops at the first jump.
  asked_ = 0;
  auto seq = Entity().GenerateRules(IPv4);
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(FirstOf(seq, 1), Lines{kJumps[0]});
  EXPECT_EQ(asked_, 0);
  Text(seq);
  Rows({{"US", "BLACK"}});
  EXPECT_EQ(Text(seq).back(), Black(0, "us"));
  EXPECT_EQ(asked_, 2);
}

TEST_F(CountryEntityTest, DatabaseFailureFailsTheExpectedRules) {
  Logging(true, "");
  Rows({{"US", "BLACK"}});
  // Without an open database there are just the jumps, and no error.
  IPSetCountryEntity closed(std::make_shared<Config>(), [] { return std::shared_ptr<db::DB>(); });
  EXPECT_EQ(Text(closed.GenerateRules(IPv4)), kJumps);

  // A failed read leaves the country chains empty: the rule set must not be
  // taken as complete, or a check would replace the live rules by it.
  Sql("DROP TABLE country_list");
  auto e = std::make_shared<IPSetCountryEntity>(Entity());
  RuleSet rs(nullptr);
  rs.AddEntities({e});
  Logs();
  auto got = rs.ExpectedRules(IPv4);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("IPSetCountryEntity: failed to fetch countries: ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find("country_list"), std::string::npos) << got.error().Message();
  Lines errors;
  for (const auto& l : Logs())
    if (l.starts_with("ERROR ")) errors.push_back(l);
  EXPECT_EQ(errors, Lines{"ERROR " + got.error().Message()});
  // Outside such a check the walk still yields the jumps.
  EXPECT_EQ(Text(e->GenerateRules(IPv4)), kJumps);
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity

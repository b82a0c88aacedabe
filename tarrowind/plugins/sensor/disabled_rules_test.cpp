#include "tarrowind/plugins/sensor/disabled_rules.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"

namespace tarrowind::plugins::sensor {
namespace {

class DisabledByUser : public common::db::DatabaseFixture {};

TEST_F(DisabledByUser, PerRuleAndDomain) {
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES "
                        "(1, 'modsec', '77000001'), (2, 'modsec', '77000002'), (3, 'ossec', '5710')"));
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules_domains (disabled_rule_id_id, domain) VALUES "
                        "(1, 'example.com')"));
  struct Case {
    std::string plugin, rule, domain;
    bool want;
  } cases[] = {
      {"modsec", "77000001", "example.com", true},
      {"modsec", "77000001", "other.example", false},
      {"modsec", "77000001", "", true},
      {"modsec", "77000002", "example.com", false},  // listed, but not for any domain
      {"modsec", "77000002", "", true},
      {"ossec", "5710", "", true},
      {"ossec", "77000001", "", false},
      {"modsec", "77000003", "", false},
      // The domain is the attacker's Host header.
      {"modsec", "77000001", "x' OR '1'='1", false},
      {"modsec", "77000002", "x' OR 1=1 --", false},
  };
  auto ro = d_.RO();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.rule + " " + c.domain);
    EXPECT_EQ(IsRuleDisabledByUser(ro, c.plugin, c.rule, c.domain), c.want);
  }
}

// The answers are kept between questions: a change to the tables, by this
// process or by another program, is seen at the next question.
TEST_F(DisabledByUser, AnswersFollowEveryChangeOfTheTables) {
  auto ro = d_.RO();
  EXPECT_FALSE(IsRuleDisabledByUser(ro, "modsec", "77000001", "example.com"));
  EXPECT_FALSE(IsRuleDisabledByUser(ro, "modsec", "77000001", ""));
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES (1, 'modsec', '77000001')"));
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules_domains (disabled_rule_id_id, domain) VALUES "
                        "(1, 'example.com')"));
  EXPECT_TRUE(IsRuleDisabledByUser(ro, "modsec", "77000001", "example.com"));
  EXPECT_TRUE(IsRuleDisabledByUser(ro, "modsec", "77000001", ""));

  // Another program writes the file through a connection of its own.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "quorvantel.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 30000);
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  };
  exec("DELETE FROM disabled_rules_domains");
  EXPECT_FALSE(IsRuleDisabledByUser(ro, "modsec", "77000001", "example.com"));
  EXPECT_TRUE(IsRuleDisabledByUser(ro, "modsec", "77000001", ""));
  exec("DELETE FROM disabled_rules");
  EXPECT_FALSE(IsRuleDisabledByUser(ro, "modsec", "77000001", ""));
  sqlite3_close(other);

  // Another database's answers are its own.
  qtel::testing::TempDir dir;
  ASSERT_TRUE(common::db::CreateSchema(dir.path()));
  common::db::Database fresh;
  ASSERT_TRUE(fresh.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  ASSERT_TRUE(fresh.RW()->Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES (1, 'modsec', '77000002')"));
  EXPECT_FALSE(IsRuleDisabledByUser(ro, "modsec", "77000002", ""));
  EXPECT_TRUE(IsRuleDisabledByUser(fresh.RO(), "modsec", "77000002", ""));
}

TEST_F(DisabledByUser, DatabaseFailureIsNotDisabled) {
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES (1, 'ossec', '1')"));
  ASSERT_TRUE(RW().Exec("DROP TABLE nonresident.disabled_rules_domains"));
  EXPECT_TRUE(IsRuleDisabledByUser(d_.RO(), "ossec", "1", ""));
  EXPECT_FALSE(IsRuleDisabledByUser(d_.RO(), "ossec", "1", "example.com"));
  EXPECT_FALSE(IsRuleDisabledByUser(nullptr, "ossec", "1", ""));
}

}  // namespace
}  // namespace tarrowind::plugins::sensor

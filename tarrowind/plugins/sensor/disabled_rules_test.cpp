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

// A storage fault makes the pools let go of every connection, and the
// tables' version starts again with the next one: a rule the user disabled
// meanwhile is disabled although the version is where it was.
TEST_F(DisabledByUser, AnswersAreTakenAfreshAfterThePoolsWereReset) {
  auto ro = d_.RO();
  EXPECT_FALSE(IsRuleDisabledByUser(ro, "modsec", "77000001", ""));
  // A write refused by the engine as to a read-only file is a storage fault.
  ASSERT_TRUE(RW().Exec("PRAGMA query_only = 1"));
  auto refused = RW().Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES (9, 'ossec', '1')");
  ASSERT_FALSE(refused);
  auto* engine = refused.error().As<common::db::SqliteError>();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->code, SQLITE_READONLY);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "quorvantel.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO disabled_rules (id, plugin, rule_id) VALUES (1, 'modsec', '77000001')",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(other);
  EXPECT_TRUE(IsRuleDisabledByUser(ro, "modsec", "77000001", ""));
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

#pragma once
// Test fixture: a private network namespace with no sets, the three
// database files built from the project's schema, and the model's
// merged-configuration reader and strategy holder over files of the test.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/strategy/strategy.h"

namespace tarrowind::common::ipset::model {

using firewall::IPv4;
using firewall::IPv6;

// The sets' names for one protocol, in the given order.
inline std::vector<std::string> Names(const std::vector<IPSetRestorablePtr>& sets, firewall::Protocol p) {
  std::vector<std::string> out;
  for (const auto& s : sets) out.push_back(s->GetName(p));
  return out;
}

inline std::string Sh(const std::string& line) {
  auto r = qtel::testing::Shell(line);
  EXPECT_EQ(r.status, 0) << line << ": " << r.output;
  return r.output;
}

class ModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    qtel::testing::Shell("ipset destroy");
    ASSERT_TRUE(db::CreateSchema(dir_.path()));
    ASSERT_TRUE(d_.Init(dir_.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
    strategy_ = strategy::New(config::StrategyConfig{dir_ / "csf_coop", dir_ / "primary_ids", {}, {}});
    Config("");
  }
  void TearDown() override {
    SetCollections({});
    Init(nullptr, nullptr);
  }

  // Writes the merged configuration and hands the model a fresh reader of it.
  void Config(const std::string& yaml) {
    qtel::testing::WriteFile(dir_ / "merged.config", yaml);
    Init(config_reader::NewConfigReader(dir_ / "merged.config"), strategy_);
  }

  db::DB& RW() { return *d_.RW(); }
  void Exec(const std::string& sql) {
    auto r = RW().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The kernel set's entries, sorted; empty when the set does not exist.
  static std::vector<std::string> Members(const std::string& set) {
    auto r = qtel::testing::RunCommand({"ipset", "save", set});
    std::vector<std::string> out;
    if (r.status != 0) return out;
    std::istringstream in(r.output);
    std::string word, name, entry;
    while (in >> word) {
      if (word == "add" && in >> name >> entry) out.push_back(entry);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool Exists(const std::string& set) { return qtel::testing::RunCommand({"ipset", "list", "-n", set}).status == 0; }
  static std::vector<std::string> SetNames() {
    std::istringstream in(Sh("ipset list -n"));
    std::vector<std::string> out;
    for (std::string n; in >> n;) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Header(const std::string& set) { return Sh("ipset list -t " + set); }
  // Every kernel set gone. A list:set's members hold the sets it names, so
  // all are emptied first.
  static void DestroyAllSets() {
    qtel::testing::Shell("ipset flush");
    qtel::testing::Shell("ipset destroy");
  }

  qtel::testing::TempDir dir_;
  db::Database d_;
  std::shared_ptr<strategy::Strategy> strategy_;
};

}  // namespace tarrowind::common::ipset::model

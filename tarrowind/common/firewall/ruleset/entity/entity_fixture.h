#pragma once
// Test fixture for the entities: the host's fixed paths in the test
// sandbox, the firewall layer's logging settings, the model's view of the
// merged configuration, and the database files built from the schema.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/rules/rules_testing.h"
#include "tarrowind/common/firewall/ruleset/entity/entity.h"
#include "tarrowind/common/host_fixture.h"
#include "tarrowind/common/ipset/model/model.h"

namespace tarrowind::common::firewall::ruleset::entity {

using rules::testing::FirstOf;
using rules::testing::Lines;
using rules::testing::Text;

// Access-logger settings: NFLOG groups 5 and 6 and every prefix of the rule
// set logged.
inline constexpr const char* kLogAll =
    "groups:\n  ipv4: 5\n  ipv6: 6\nrules:\n"
    "  qutel-whitelist: {id: 1, name: a, severity: 1}\n"
    "  qutel-whitelisted-country: {id: 2, name: b, severity: 1}\n"
    "  qutel-blacklist: {id: 3, name: c, severity: 1}\n"
    "  qutel-graylist: {id: 4, name: d, severity: 1}\n"
    "  qutel-blacklisted-country: {id: 5, name: e, severity: 1}\n"
    "  qutel-blocked-by-port: {id: 6, name: f, severity: 1}\n";
inline constexpr const char* kShieldOn =
    "CALVERNET:\n  enable: true\n  splash_screen: true\n  known_proxies_support: true\n";

// A provider of a fixed name per family.
class NamedProvider : public IPSetEntityProvider {
 public:
  explicit NamedProvider(std::string own_part) : own_part_(std::move(own_part)) {}
  std::string GetName(Protocol p) const override { return ipset::model::SetName(p, own_part_); }
  base::Result<bool> IsEnabled() const override { return true; }

 private:
  std::string own_part_;
};

class EntityFixture : public common::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(db::CreateSchema(dbdir_.path()));
    ASSERT_TRUE(d_.Init(dbdir_.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
    Logging(false, kLogAll);
    Merged(kShieldOn);
    ipset::model::Init(config_reader::NewConfigReader(merged_), nullptr);
  }
  void TearDown() override {
    MergedConfigReader.reset();
    ipset::model::Init(nullptr, nullptr);
    HostFixture::TearDown();
  }

  // The firewall layer as start-up leaves it: the marker decides logging
  // once; `access` (empty: no file) holds the access-logger settings.
  void Logging(bool marker, const std::string& access) {
    if (marker) Put(std::string(kNoFirewallLoggingMarker), "");
    else Remove(std::string(kNoFirewallLoggingMarker));
    Remove(access_);
    if (!access.empty()) Put(access_, access);
    Init(nullptr, access_, "");
  }
  // Rewrites the merged file, with a later time so that the change shows
  // whatever the clock's ticks.
  void Merged(const std::string& yaml) {
    Remove(merged_);
    Put(merged_, yaml);
    timespec ts[2] = {{0, UTIME_NOW}, {++stamp_, 0}};
    utimensat(AT_FDCWD, merged_.c_str(), ts, 0);
  }
  void Sql(const std::string& sql) {
    auto r = d_.RW()->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  qtel::testing::TempDir dbdir_;
  db::Database d_;
  const std::string access_ = bin_ / "access-logger.yaml";
  const std::string merged_ = bin_ / "merged.config";
  time_t stamp_ = 1000000;
};

}  // namespace tarrowind::common::firewall::ruleset::entity

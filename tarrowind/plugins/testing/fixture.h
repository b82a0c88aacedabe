#pragma once
// The real parts the policy plugins' tests share: the agent's database files
// with the project's schema, a country database in the GeoLite2 format
// written by the test, and the allow-list checker over CSF's allow file (the
// WAF daemon, the maker's own program, is a stand-in that allows nothing).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/models/country.h"
#include "tarrowind/common/ip/geo.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/subsys/morl/morl.h"

namespace tarrowind::plugins::testing {

class NothingAllowedByDaemon : public subsys::morl::MorlAPI {
 public:
  base::Result<bool> IpInWhitelist(const common::ip::Addr&) const override { return false; }
};

// 192.0.2.0/24 lies in country 2921044 and 2001:db8::/32 in 6252001;
// 198.51.100.7 is allowed in CSF.
class PolicyFixture : public common::db::DatabaseFixture {
 protected:
  static constexpr uint64_t kCountry = 2921044;

  void SetUp() override {
    common::db::DatabaseFixture::SetUp();
    std::string mmdb = files_ / "country.mmdb";
    auto r = qtel::testing::RunCommand({"perl", qtel::testing::SourceDir() + "/tarrowind/common/ip/testdata/make_country_db.pl",
                                        mmdb, "192.0.2.0/24", "2921044", "2001:db8::/32", "6252001"});
    ASSERT_EQ(r.status, 0) << r.output;
    geo_ = common::ip::NewGeoIPLookup(mmdb);
    common::db::models::InitRepo(geo_);
    qtel::testing::WriteFile(files_ / "csf.allow", "198.51.100.7\n");
    csf_ = common::cache::csf::New({files_ / "csf.allow"});
    ASSERT_TRUE(csf_->WarmUp().has_value());
    checker_ = std::make_shared<common::whitelist::WhitelistChecker>(std::make_shared<NothingAllowedByDaemon>(), csf_);
  }
  void TearDown() override { common::db::models::InitRepo(nullptr); }

  qtel::testing::TempDir files_;
  std::shared_ptr<common::ip::GeoGetter> geo_;
  std::shared_ptr<common::cache::csf::APIWithLifecycle> csf_;
  std::shared_ptr<common::whitelist::WhitelistChecker> checker_;
};

}  // namespace tarrowind::plugins::testing

#include "tarrowind/common/ip/geo.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::ip {
namespace {

using qtel::testing::RunCommand;
using qtel::testing::SourceDir;
using qtel::testing::TempDir;

std::string MakeDB(const TempDir& dir, const std::string& name, std::vector<std::string> entries) {
  std::string out = dir / name;
  std::vector<std::string> argv = {"perl", SourceDir() + "/tarrowind/common/ip/testdata/make_country_db.pl", out};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = RunCommand(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

std::vector<uint8_t> Bytes(const char* text) { return AddrToIP(ParseAddr(text).value()); }

TEST(GeoGetterTest, CountryIdentifiers) {
  TempDir dir;
  std::string db = MakeDB(dir, "country.mmdb",
                          {"192.0.2.0/24", "2921044", "2001:db8::/32", "6252001", "198.51.100.0/24", "0",
                           "203.0.113.0/24", "-"});
  auto geo = NewGeoIPLookup(db);
  struct Case {
    const char* address;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"192.0.2.77", 2921044},
      {"::ffff:192.0.2.1", 2921044},  // mapped form is looked up as IPv4
      {"2001:db8::1", 6252001},
      {"198.51.100.1", std::nullopt},  // identifier zero
      {"203.0.113.9", std::nullopt},   // record without a country
      {"10.0.0.1", std::nullopt},      // not in the database
      {"2001:db9::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(geo->GetCountryCode(Bytes(c.address)), c.want);
  }
  EXPECT_EQ(geo->GetCountryCode({}), std::nullopt);
  EXPECT_EQ(geo->GetCountryCode({1, 2, 3}), std::nullopt);
}

TEST(GeoGetterTest, MissingOrReplacedDatabase) {
  TempDir dir;
  auto geo = NewGeoIPLookup(dir / "country.mmdb");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), std::nullopt);
  qtel::testing::WriteFile(dir / "country.mmdb", "not a database");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), std::nullopt);

  MakeDB(dir, "next.mmdb", {"192.0.2.0/24", "3017382"});
  std::filesystem::rename(dir / "next.mmdb", dir / "country.mmdb");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), 3017382u);
  MakeDB(dir, "next.mmdb", {"192.0.2.0/24", "2635167"});
  std::filesystem::rename(dir / "next.mmdb", dir / "country.mmdb");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), 2635167u);
}

}  // namespace
}  // namespace tarrowind::common::ip

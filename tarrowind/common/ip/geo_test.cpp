#include "tarrowind/common/ip/geo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

  // Rewritten in place (same inode), to the same size, and the old
  // modification time put back: the open database must not be kept.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "country.mmdb").c_str(), &before), 0);
  MakeDB(dir, "next.mmdb", {"192.0.2.0/24", "3017382"});
  std::filesystem::copy_file(dir / "next.mmdb", dir / "country.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "country.mmdb").c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "country.mmdb").c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), 3017382u);

  // Removed, the database is gone at once; back, it is read again.
  std::filesystem::rename(dir / "country.mmdb", dir / "kept.mmdb");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), std::nullopt);
  std::filesystem::rename(dir / "kept.mmdb", dir / "country.mmdb");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), 3017382u);
  // Spoilt in place: no country, and none later from the old state.
  qtel::testing::WriteFile(dir / "country.mmdb", "not a database");
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), std::nullopt);
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), std::nullopt);
}

// Look-ups from many threads while the file is replaced: each answer is one
// of the two databases', and no look-up reads a state that was let go.
TEST(GeoGetterTest, LookupsWhileReplaced) {
  TempDir dir;
  MakeDB(dir, "a.mmdb", {"192.0.2.0/24", "3017382"});
  MakeDB(dir, "b.mmdb", {"192.0.2.0/24", "2635167"});
  std::filesystem::copy_file(dir / "a.mmdb", dir / "country.mmdb");
  auto geo = NewGeoIPLookup(dir / "country.mmdb");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto id = geo->GetCountryCode(Bytes("192.0.2.1"));
        if (id && *id != 3017382u && *id != 2635167u) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::filesystem::copy_file(dir / (i % 2 ? "a.mmdb" : "b.mmdb"), dir / "next.mmdb",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir / "next.mmdb", dir / "country.mmdb");
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(geo->GetCountryCode(Bytes("192.0.2.1")), 3017382u);
}

}  // namespace
}  // namespace tarrowind::common::ip

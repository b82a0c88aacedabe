/*
 * Pins the text helpers behind the capabilities query without opening a database connection. One
 * turns a host setting into an address, one quotes a name for SQL, and one reduces a decoded PHP
 * array to role names.
 */
#include "quillgate/database.h"

#include <gtest/gtest.h>

namespace quillgate {
namespace {

TEST(SplitDBHost, NamesATCPAddress) {
  const struct {
    std::string in;
    std::string host;
    unsigned port;
  } cases[] = {
      {"", "127.0.0.1", 3306},
      {"localhost", "localhost", 3306},
      {"db.example.test:3307", "db.example.test", 3307},
      {"10.0.0.5:3306", "10.0.0.5", 3306},
      {":3310", "127.0.0.1", 3310},
      {"::1", "::1", 3306},
      {"[::1]:3308", "::1", 3308},
      {"[fe80::1]", "fe80::1", 3306},
  };
  for (const auto& c : cases) {
    auto a = SplitDBHost(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
  }
  // Ports 0 and 65536 lie just outside 1 to 65535, and a socket path after the colon is taken for
  // a port and refused.
  const std::pair<std::string, std::string> bad[] = {
      {"localhost:/var/run/mysqld/mysqld.sock", "invalid port \"/var/run/mysqld/mysqld.sock\""},
      {"h:0", "invalid port \"0\""},
      {"h:65536", "invalid port \"65536\""},
      {"[::1", "missing ']' in address [::1"},
  };
  for (const auto& [in, want] : bad) {
    auto a = SplitDBHost(in);
    ASSERT_FALSE(a) << in;
    EXPECT_EQ(a.error().Message(), want);
  }
}

TEST(QuoteIdentifier, DoublesBackticks) {
  EXPECT_EQ(QuoteIdentifier("wp_users"), "`wp_users`");
  EXPECT_EQ(QuoteIdentifier("q`x_users"), "`q``x_users`");
  EXPECT_EQ(QuoteIdentifier("a`; DROP TABLE t; --"), "`a``; DROP TABLE t; --`");
}

TEST(CapabilitySet, KeepsTextKeysWithTrue) {
  // Two of the seven entries survive: "author" is false, key 3 is not text, "admin" holds the
  // integer 1 rather than true, and the second "sub" replaces the first with false.
  auto v = Unserialize(
      "a:7:{s:6:\"editor\";b:1;s:6:\"author\";b:0;i:3;b:1;s:5:\"admin\";i:1;"
      "s:3:\"sub\";b:1;s:3:\"sub\";b:0;s:4:\"late\";b:1;}");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(CapabilitySet(*v), (std::set<std::string>{"editor", "late"}));
}

}  // namespace
}  // namespace quillgate

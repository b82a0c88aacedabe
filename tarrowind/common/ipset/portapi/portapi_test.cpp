#include "tarrowind/common/ipset/portapi/portapi.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ipset/libipset/libipset.h"

namespace tarrowind::common::ipset::portapi {
namespace {

using Strings = std::vector<std::string>;
using Pairs = std::vector<PortProtoPair>;

PortProtoPair P(int port, std::string proto) { return {port, db::models::NetworkPort{std::move(proto)}}; }
ip::IPNetwork Net(std::string_view text) { return *ip::NewPackedIPNetwork(text); }

class PortApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    qtel::testing::Shell("ipset destroy");
    ASSERT_TRUE(db::CreateSchema(dir_.path()));
    ASSERT_TRUE(d_.Init(dir_.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
    libipset::InitApi();
    api_ = New(*libipset::Api(), d_);
    for (auto v : {"ipv4", "ipv6"}) Sh(fmt::format("ipset create qtel.{}.no-redirect-port bitmap:port range 0-65535", v));
  }

  static std::string Sh(const std::string& line) {
    auto r = qtel::testing::Shell(line);
    EXPECT_EQ(r.status, 0) << line << ": " << r.output;
    return r.output;
  }
  // The set's elements, sorted; none when it does not exist.
  static Strings Members(const std::string& set) {
    auto r = qtel::testing::RunCommand({"ipset", "save", set});
    Strings out;
    std::istringstream in(r.output);
    std::string word, name, entry;
    while (r.status == 0 && in >> word)
      if (word == "add" && in >> name >> entry) out.push_back(entry);
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool Exists(const std::string& set) {
    return qtel::testing::RunCommand({"ipset", "list", "-n", set}).status == 0;
  }
  // "port/proto comment" of every blocked row, in order.
  Strings Blocked() {
    Strings out;
    auto rows = d_.RW()->Query("SELECT port, proto, coalesce(comment, 'NULL') FROM blocked_port ORDER BY port, proto");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int port = 0;
      std::string proto, comment;
      EXPECT_TRUE(rows->Scan(port, proto, comment));
      out.push_back(fmt::format("{}/{} {}", port, proto, comment));
    }
    return out;
  }
  // "port/proto ip" of every exemption.
  Strings Exempted() {
    Strings out;
    auto rows = d_.RW()->Query(
        "SELECT b.port, b.proto, i.ip FROM ignored_by_port_proto i JOIN blocked_port b ON i.port_proto_id = b.id "
        "ORDER BY b.port, b.proto, i.ip");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int port = 0;
      std::string proto, ip;
      EXPECT_TRUE(rows->Scan(port, proto, ip));
      out.push_back(fmt::format("{}/{} {}", port, proto, ip));
    }
    return out;
  }
  static void ExpectIs(const base::Status& st, const base::Error& want) {
    ASSERT_FALSE(st) << "succeeded; want " << want.Message();
    EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
  }

  qtel::testing::TempDir dir_;
  db::Database d_;
  std::shared_ptr<Api> api_;
};

TEST_F(PortApiTest, BlockIgnoreUnignoreUnblockKeepTablesAndSetsTogether) {
  ASSERT_TRUE(api_->BlockPort({P(22, "tcp"), P(443, "udp")}, "first"));
  ASSERT_TRUE(api_->BlockPort({P(22, "tcp")}, ""));  // again: only the comment changes
  EXPECT_EQ(Blocked(), (Strings{"22/tcp ", "443/udp first"}));
  for (auto set : {"qtel.ipv4.ignored-by-tcp-22", "qtel.ipv6.ignored-by-tcp-22", "qtel.ipv4.ignored-by-udp-443",
                   "qtel.ipv6.ignored-by-udp-443"})
    EXPECT_TRUE(Exists(set)) << set;
  // Whatever the protocol word, the port leaves the web-shield detour.
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"22", "443"}));
  EXPECT_EQ(Members("qtel.ipv6.no-redirect-port"), (Strings{"22", "443"}));

  // An address is held as its /32, an IPv6 address as its /64, each in its
  // family's set only.
  ASSERT_TRUE(api_->IgnoreIP({P(22, "tcp")}, "office", Net("203.0.113.7")));
  ASSERT_TRUE(api_->IgnoreIP({P(22, "tcp")}, "", Net("2001:db8:1:2:3::9")));
  EXPECT_EQ(Exempted(), (Strings{"22/tcp 2001:db8:1:2::/64", "22/tcp 203.0.113.7/32"}));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-tcp-22"), (Strings{"203.0.113.7"}));
  EXPECT_EQ(Members("qtel.ipv6.ignored-by-tcp-22"), (Strings{"2001:db8:1:2::/64"}));

  // Edits touch the tables only.
  ASSERT_TRUE(api_->EditIgnoredIP({P(22, "tcp")}, "home", Net("203.0.113.7")));
  ASSERT_TRUE(api_->EditPort({P(8080, "tcp")}, "edited"));
  EXPECT_EQ(Blocked().back(), "8080/tcp edited");
  EXPECT_FALSE(Exists("qtel.ipv4.ignored-by-tcp-8080"));
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"22", "443"}));

  ASSERT_TRUE(api_->UnignoreIP({P(22, "tcp")}, Net("203.0.113.7")));
  EXPECT_EQ(Exempted(), (Strings{"22/tcp 2001:db8:1:2::/64"}));
  EXPECT_TRUE(Members("qtel.ipv4.ignored-by-tcp-22").empty());

  // Unblocking empties the sets (the rules still name them) and reopens the detour.
  ASSERT_TRUE(api_->UnblockPort({P(22, "tcp")}));
  EXPECT_EQ(Blocked(), (Strings{"443/udp first", "8080/tcp edited"}));
  EXPECT_TRUE(Exempted().empty());
  EXPECT_TRUE(Exists("qtel.ipv6.ignored-by-tcp-22"));
  EXPECT_TRUE(Members("qtel.ipv6.ignored-by-tcp-22").empty());
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"443"}));

  ASSERT_TRUE(api_->BlockPort({}, "nothing"));
  EXPECT_EQ(Blocked().size(), 2u);
}

TEST_F(PortApiTest, EdgeCasesAgainstRowsAndSets) {
  ASSERT_TRUE(api_->BlockPort({P(22, "tcp")}, ""));

  // An exemption for a port that is not blocked is not reported as stored.
  auto st = api_->IgnoreIP({P(22, "udp")}, "", Net("203.0.113.7"));
  ExpectIs(st, ErrNothingDone());
  EXPECT_EQ(st.error().Message(), "nothing done: port 22/udp is not blocked");
  EXPECT_TRUE(Exempted().empty());

  // Removing an address that is not exempted is a database refusal.
  ExpectIs(api_->UnignoreIP({P(22, "tcp")}, Net("203.0.113.8")), ErrInternalDatabase());
  // Unblocking a pair that is not blocked still reopens its port.
  Sh("ipset add qtel.ipv4.no-redirect-port 25");
  ASSERT_TRUE(api_->UnblockPort({P(25, "udp")}));
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"22"}));
  // Without the no-redirect set the removal fails.
  Sh("ipset destroy qtel.ipv6.no-redirect-port");
  ExpectIs(api_->UnblockPort({P(22, "tcp")}), ErrApi());
  EXPECT_EQ(Blocked(), (Strings{"22/tcp "}));

  // Bad ports and protocol words are refused before anything happens.
  struct Bad {
    PortProtoPair pair;
    std::string named;
  };
  const std::vector<Bad> bad = {
      {P(70000, "tcp"), "invalid port 70000"},  {P(-1, "tcp"), "invalid port -1"},
      {P(22, ""), R"(invalid protocol "")"},     {P(22, "TCP"), R"(invalid protocol "TCP")"},
      {P(22, "tcp -exist"), R"(invalid protocol "tcp -exist")"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.named);
    for (auto call : {+[](Api& a, const Pairs& p) { return a.BlockPort(p, ""); },
                      +[](Api& a, const Pairs& p) { return a.UnblockPort(p); },
                      +[](Api& a, const Pairs& p) { return a.IgnoreIP(p, "", Net("192.0.2.1")); }}) {
      auto r = call(*api_, {P(80, "tcp"), b.pair});
      ExpectIs(r, ErrInvalidPortProto());
      EXPECT_NE(r.error().Message().find(b.named), std::string::npos) << r.error().Message();
    }
  }
  EXPECT_EQ(Blocked(), (Strings{"22/tcp "}));
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"22"}));
}

TEST_F(PortApiTest, AFailedCallLeavesRowsAndSetsAsTheyWere) {
  ASSERT_TRUE(api_->BlockPort({P(22, "tcp")}, "kept"));
  ASSERT_TRUE(api_->IgnoreIP({P(22, "tcp")}, "", Net("203.0.113.7")));
  Sh("ipset add qtel.ipv4.no-redirect-port 443");
  const auto before_v4 = Members("qtel.ipv4.no-redirect-port");
  const auto before_v6 = Members("qtel.ipv6.no-redirect-port");

  // The last pair's IPv6 set cannot be created: a set of another type has its name.
  Sh("ipset create qtel.ipv6.ignored-by-tcp-8080 bitmap:port range 0-65535");
  ExpectIs(api_->BlockPort({P(443, "tcp"), P(80, "all"), P(8080, "tcp")}, "new"), ErrApi());
  EXPECT_EQ(Blocked(), (Strings{"22/tcp kept"}));
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), before_v4);  // 443 was there before and stays
  EXPECT_EQ(Members("qtel.ipv6.no-redirect-port"), before_v6);
  for (auto set : {"qtel.ipv4.ignored-by-tcp-443", "qtel.ipv6.ignored-by-all-80", "qtel.ipv4.ignored-by-tcp-8080"})
    EXPECT_FALSE(Exists(set)) << set;
  EXPECT_TRUE(Exists("qtel.ipv6.ignored-by-tcp-8080"));

  // The last pair's database step fails after the others' set changes: 25
  // is blocked, but the address is not exempted there.
  ASSERT_TRUE(api_->BlockPort({P(53, "udp"), P(25, "tcp")}, ""));
  ASSERT_TRUE(api_->IgnoreIP({P(53, "udp")}, "", Net("203.0.113.7")));
  ExpectIs(api_->UnignoreIP({P(53, "udp"), P(22, "tcp"), P(25, "tcp")}, Net("203.0.113.7")), ErrInternalDatabase());
  EXPECT_EQ(Exempted(), (Strings{"22/tcp 203.0.113.7/32", "53/udp 203.0.113.7/32"}));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-udp-53"), (Strings{"203.0.113.7"}));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-tcp-22"), (Strings{"203.0.113.7"}));

  // Unblocking that fails half-way puts the emptied sets and ports back.
  Sh("ipset destroy qtel.ipv6.no-redirect-port");
  ExpectIs(api_->UnblockPort({P(22, "tcp")}), ErrApi());
  EXPECT_EQ(Blocked(), (Strings{"22/tcp kept", "25/tcp ", "53/udp "}));
  EXPECT_EQ(Exempted(), (Strings{"22/tcp 203.0.113.7/32", "53/udp 203.0.113.7/32"}));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-tcp-22"), (Strings{"203.0.113.7"}));
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"22", "25", "443", "53"}));
}

}  // namespace
}  // namespace tarrowind::common::ipset::portapi

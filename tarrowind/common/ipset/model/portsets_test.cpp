/*
 * Drives the port sets from blocked rows, port allow-list files and FIREWALL text to the members
 * that end up in ipset. The tests put rows or files in place, call Configure to set the blocking
 * mode, then create, restore or reset the sets and compare members, counts and error texts.
 * Configuration and database are shared with the set objects, which read them again on later
 * calls, so a test can change them midway and watch the same object react. Steps that drop tables
 * or break the configuration come after the checks that need them whole.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model_fixture.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/common/whitelist/files.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::ipset::model {
namespace {

using Strings = std::vector<std::string>;

// name -> expected count
std::map<std::string, int64_t> Expected(const IPSetCountList& counts) {
  // Keyed by name, so the order of the list does not matter to a comparison and a repeated name
  // would keep its last count. The actual counts are dropped here.
  std::map<std::string, int64_t> out;
  for (const auto& c : counts) out[c.Name] = c.ExpectedCount;
  return out;
}

class PortSetsTest : public ModelFixture {
 protected:
  // The port files lie in a fixed directory rather than one made per test, so leftovers would feed
  // the next test. The web-shield lookup is given a null reader before the base fixture shuts
  // down, because Configure handed it the fixture's own.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(whitelist::kPortWhitelistDir, ec);
    subsys::calvernet::Init(nullptr, "");
    ModelFixture::TearDown();
  }
  // Returns the row id that Exempt needs. The check is an EXPECT because ASSERT cannot be used in
  // a function that returns a value; on failure the id is 0.
  int64_t Block(int port, const std::string& proto) {
    auto r = RW().Exec("INSERT INTO blocked_port (port, proto) VALUES (?, ?)", port, proto);
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
  // The numeric address columns are always 0 here, so the members expected later can come only
  // from the ip text, and the family from version.
  void Exempt(int64_t id, const std::string& ip, int version) {
    auto r = RW().Exec(
        "INSERT INTO ignored_by_port_proto (port_proto_id, ip, network_address, netmask, version) VALUES (?, ?, 0, 0, ?)",
        id, ip, version);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The merged configuration, also handed to the web-shield port lookup.
  void Configure(const std::string& yaml) {
    Config(yaml);
    subsys::calvernet::Init(ConfigReader(), dir_ / "integration.conf");
  }
};

// The collections are built once, before any mode is set, and must follow each later change of
// mode.
TEST_F(PortSetsTest, PerPortSetsFollowTheBlockedRowsInAllowModeOnly) {
  const int64_t ssh = Block(22, "tcp");
  Exempt(ssh, "192.0.2.7/32", 4);
  Exempt(ssh, "198.51.100.0/24", 4);
  Exempt(ssh, "not-an-address", 4);  // another program's row
  Block(53, "all");
  Exempt(Block(443, "tcp"), "2001:db8::/64", 6);
  IPSetPort port(d_.RW());
  IPSetIgnoredByPort ignored(d_.RW());

  // The rows are already there in this loop, so an empty result is due to the mode alone.
  // Lower-case "allow" counts as not ALLOW because the match is exact.
  for (auto mode : {"DENY", "allow", ""}) {
    SCOPED_TRACE(mode);
    Configure(fmt::format("FIREWALL:\n  port_blocking_mode: \"{}\"\n", mode));
    for (auto p : {IPv4, IPv6}) {
      EXPECT_TRUE(port.GetIpsetsCount(p).empty());
      EXPECT_TRUE(ignored.GetIpsetsCount(p).empty());
    }
    EXPECT_TRUE(port.GetAllIpsets().empty());
    EXPECT_TRUE(ignored.GetAllIpsets().empty());
  }

  Configure("FIREWALL:\n  port_blocking_mode: ALLOW\n");
  // Rows come in the order they were blocked. Ports 53 and 443 are listed although neither has an
  // IPv4 exemption.
  EXPECT_EQ(Names(port.GetAllIpsets(), IPv4),
            (Strings{"qtel.ipv4.ignored-by-tcp-22", "qtel.ipv4.ignored-by-all-53", "qtel.ipv4.ignored-by-tcp-443"}));
  EXPECT_EQ(Names(port.GetAllIpsets(), IPv6)[1], "qtel.ipv6.ignored-by-all-53");
  // Port 22 has three IPv4 rows but counts 2, since the text that is no address is left out. The
  // exemption of 443 is IPv6 and adds nothing here.
  EXPECT_EQ(Expected(port.GetIpsetsCount(IPv4)), (std::map<std::string, int64_t>{{"qtel.ipv4.ignored-by-tcp-22", 2},
                                                                                {"qtel.ipv4.ignored-by-all-53", 0},
                                                                                {"qtel.ipv4.ignored-by-tcp-443", 0}}));
  // Only IPv4 exemptions make GetAllIpsets list a row, whatever family follows.
  EXPECT_EQ(Names(ignored.GetAllIpsets(), IPv4), (Strings{"qtel.ipv4.ignored-by-tcp-22"}));
  // The count does go by the family asked for, so 443 appears here although the listing above left
  // it out.
  EXPECT_EQ(Expected(ignored.GetIpsetsCount(IPv6)),
            (std::map<std::string, int64_t>{{"qtel.ipv6.ignored-by-tcp-443", 1}}));

  // A fresh set holds exactly the rows; Restore only adds, so a removed
  // exemption stays until the set is refilled.
  auto ssh_set = port.GetAllIpsets()[0];
  ASSERT_TRUE(ssh_set->Create(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-tcp-22"), (Strings{"192.0.2.7", "198.51.100.0/24"}));
  EXPECT_NE(Header("qtel.ipv4.ignored-by-tcp-22").find("maxelem 65536"), std::string::npos);
  Exec("DELETE FROM ignored_by_port_proto WHERE ip = '192.0.2.7/32'");
  ASSERT_TRUE(ssh_set->Restore(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-tcp-22"), (Strings{"192.0.2.7", "198.51.100.0/24"}));
  ASSERT_TRUE(Reset(*ssh_set, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignored-by-tcp-22"), (Strings{"198.51.100.0/24"}));

  // A query that fails names the port.
  Exec("DROP TABLE ignored_by_port_proto");
  // The set's own count reports the failure with port and protocol in front of the database's
  // message, while the collection below just leaves out what it cannot query.
  auto n = ssh_set->Count(IPv4);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message().rfind("failed to get ignored IPs for port 22/tcp: ", 0), 0u) << n.error().Message();
  EXPECT_NE(n.error().Message().find("no such table"), std::string::npos) << n.error().Message();
  EXPECT_TRUE(ignored.GetIpsetsCount(IPv4).empty());
}

TEST_F(PortSetsTest, DenyModeSetsFromTheConfigurationAndThePortFiles) {
  const std::string ports_dir = whitelist::kPortWhitelistDir;
  std::filesystem::create_directories(ports_dir);
  // The word "bad" is dropped without losing the network beside it, and the line for port 0 yields
  // no member. The second file repeats a pair of the first, which must count once.
  qtel::testing::WriteFile(ports_dir + "/a.txt",
                           "22:TCP:192.0.2.0/24, bad\n"
                           "22:2001:db8::/32\n"
                           "0:192.0.2.1\n"
                           "53:udp:198.51.100.0/24\n");
  qtel::testing::WriteFile(ports_dir + "/b.txt", "22:tcp:192.0.2.0/24\n");
  // 22 lies inside 20-25, so the list gives 6 distinct ports; with the 4 built-in ones the set
  // holds 10. No outgoing TCP list is given, which leaves that set with its built-in ports.
  Configure(
      "FIREWALL:\n  port_blocking_mode: DENY\n"
      "  TCP_IN_IPv4: ['22', '20-25']\n  TCP_IN_IPv6: ['443']\n  UDP_OUT_IPv4: ['53']\n");
  auto input = NewInputPortBlockingDenyModeIPSet();
  auto output = NewOutputPortBlockingDenyModeIPSet();

  struct Case {
    std::string name;
    Strings members;
  };
  const std::vector<Case> v4 = {
      {"qtel.ipv4.input-ports-tcp", {"20", "21", "22", "23", "24", "25", "52223", "52224", "52233", "52234"}},
      {"qtel.ipv4.input-ports-udp", {}},
      {"qtel.ipv4.ports-ips-tcp", {"192.0.2.0/24,tcp:22"}},
      {"qtel.ipv4.ports-ips-udp", {"198.51.100.0/24,udp:53"}},
      {"qtel.ipv4.output-ports-tcp", {}},  // 44445, 55556 and 7770-7800: checked by count below
      {"qtel.ipv4.output-ports-udp", {"53"}},
  };
  // The four input members come first, then the two output ones, so the index into this list
  // matches the table above. The size check must stop the test before the loop if they differ.
  auto members = input->GetAllIpsets();
  for (auto& m : output->GetAllIpsets()) members.push_back(m);
  ASSERT_EQ(members.size(), v4.size());
  for (size_t i = 0; i < v4.size(); ++i) {
    SCOPED_TRACE(v4[i].name);
    ASSERT_EQ(members[i]->GetName(IPv4), v4[i].name);
    ASSERT_TRUE(members[i]->Create(IPv4));
    if (i != 4) { EXPECT_EQ(Members(v4[i].name), v4[i].members); }
  }
  // 44445 and 55556 are 2 ports and 7770-7800 is 31, both ends included. The count below must also
  // be 33, so ranges are counted by port and not by entry.
  EXPECT_EQ(Members("qtel.ipv4.output-ports-tcp").size(), 33u);
  EXPECT_EQ(Expected(input->GetIpsetsCount(IPv4)),
            (std::map<std::string, int64_t>{{"qtel.ipv4.input-ports-tcp", 10},
                                            {"qtel.ipv4.input-ports-udp", 0},
                                            {"qtel.ipv4.ports-ips-tcp", 1},
                                            {"qtel.ipv4.ports-ips-udp", 1}}));
  EXPECT_EQ(Expected(output->GetIpsetsCount(IPv4))["qtel.ipv4.output-ports-tcp"], 33);
  // The expected side is worked out from configuration and files, the actual side from the sets
  // just created. They agree only if overlaps and duplicates are counted the way ipset stores
  // them.
  for (const auto& c : input->GetIpsetsCount(IPv4)) EXPECT_EQ(c.ExpectedCount, c.ActualCount) << c.String();

  // The IPv6 network of a line without protocol word reaches both IPv6 sets.
  for (auto& m : input->GetAllIpsets()) ASSERT_TRUE(m->Create(IPv6));
  EXPECT_EQ(Members("qtel.ipv6.ports-ips-tcp"), (Strings{"2001:db8::/32,tcp:22"}));
  EXPECT_EQ(Members("qtel.ipv6.ports-ips-udp"), (Strings{"2001:db8::/32,udp:22"}));
  EXPECT_EQ(Members("qtel.ipv6.input-ports-tcp"), (Strings{"443", "52223", "52224", "52233", "52234"}));

  // A FIREWALL section that cannot be read decides nothing: the sets keep
  // their entries, and the housekeeping, unable to judge them, keeps them.
  SetCollections({input, output});
  // One list of the wrong type, a mode that is a map, and text that is not YAML. In the first the
  // mode itself reads DENY, yet the section fails as a whole.
  for (const char* yaml : {"FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: notalist\n",
                           "FIREWALL:\n  port_blocking_mode: {x: 1}\n", "FIREWALL: ["}) {
    SCOPED_TRACE(yaml);
    Configure(yaml);
    // The test must fail rather than answer false: a set known to be disabled would be redundant
    // and could be removed.
    auto enabled = members[0]->IsEnabled();
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().Message().starts_with("reading FIREWALL config: ")) << enabled.error().Message();
    // No count either: none of the configured ports is not the same as none.
    for (size_t i : {0, 4}) {
      auto n = members[i]->Count(IPv4);
      ASSERT_FALSE(n) << members[i]->GetName(IPv4) << ": " << *n;
      EXPECT_TRUE(n.error().Message().starts_with("reading FIREWALL config: ")) << n.error().Message();
    }
    EXPECT_FALSE(members[0]->Restore(IPv4));
    EXPECT_FALSE(Reset(*members[0], IPv4));
    EXPECT_EQ(Members("qtel.ipv4.input-ports-tcp").size(), 10u);
    // The name that belongs to no member is the one reported, which shows that the others were
    // kept for being undecided and not because the search found nothing.
    EXPECT_EQ(GetRedundantIPSetNames(IPv4, {"qtel.ipv4.input-ports-tcp", "qtel.ipv4.ports-ips-udp",
                                            "qtel.ipv4.output-ports-udp", "qtel.ipv4.other"}),
              Strings{"qtel.ipv4.other"});
    EXPECT_TRUE(input->GetIpsetsCount(IPv4).empty());
  }

  // Not deny mode: lower case, or DENY under CSF cooperation.
  for (auto [mode, csf] : {std::pair{"deny", false}, std::pair{"DENY", true}}) {
    SCOPED_TRACE(mode);
    if (csf) { ASSERT_TRUE(strategy_->Save("CSF_COOP")); }
    Configure(fmt::format("FIREWALL:\n  port_blocking_mode: {}\n", mode));
    EXPECT_TRUE(input->GetAllIpsets().empty());
    EXPECT_TRUE(output->GetIpsetsCount(IPv4).empty());
    EXPECT_FALSE(members[0]->IsEnabled().value());
  }
}

TEST_F(PortSetsTest, PortEntriesThatAreNoPortNeverReachIpset) {
  struct Case {
    std::string entry;
    bool ok;
  };
  // Both limits and a range of one port pass. A sign, a space or a hex prefix is refused even
  // where a lenient number parser would accept it, and "22 -exist" would otherwise carry an option
  // along to ipset.
  const std::vector<Case> cases = {
      {"0", true},       {"65535", true},  {"20-25", true},     {"7-7", true},   {"65536", false},
      {"ssh", false},    {"25-20", false}, {"1-2-3", false},    {"-5", false},   {"5-", false},
      {"", false},       {" 22", false},   {"22 -exist", false}, {"+22", false}, {"0x16", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPortEntry(c.entry).has_value(), c.ok) << base::Quote(c.entry);
  for (auto w : {"tcp", "udp", "all"}) EXPECT_TRUE(CheckProtocolWord(w));
  for (auto w : {"", "TCP", "icmp", "tcp "}) EXPECT_FALSE(CheckProtocolWord(w)) << w;

  Configure(
      "FIREWALL:\n  port_blocking_mode: DENY\n"
      "  UDP_IN_IPv4: ['53', 'dns', '70000', '200-100', '123']\n");
  PortBlockingDenyModeIPSetManager udp(TrafficDirection::Input, NetworkPort{"udp"});
  // Create fails and still leaves a filled set behind, so a caller that sees the error must not
  // take the set to be missing.
  auto st = udp.Create(IPv4);
  ASSERT_FALSE(st);
  // Every refused entry is named, with its list; the good ones are in the set.
  for (auto bad : {R"("dns")", R"("70000")", R"("200-100")"})
    EXPECT_NE(st.error().Message().find(bad), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find("UDP_IN_IPv4"), std::string::npos);
  // Members are compared in text order, which puts "123" before "53".
  EXPECT_EQ(Members("qtel.ipv4.input-ports-udp"), (Strings{"123", "53"}));
  EXPECT_EQ(udp.Count(IPv4).value(), 2);
  // A refill through the swap keeps the set as it is.
  Sh("ipset add qtel.ipv4.input-ports-udp 5353");
  EXPECT_FALSE(Reset(udp, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.input-ports-udp"), (Strings{"123", "53", "5353"}));
}

TEST_F(PortSetsTest, NoRedirectSetHoldsTheClosedRedirectedPorts) {
  // Redirected here: 80 and 443, and 2083 from WEB_SERVICES.
  const std::string web = "WEB_SERVICES:\n  https_ports: [2083]\n";
  // The set is about TCP, so the udp row leaves port 80 out in ALLOW mode, while the "all" row
  // brings 2083 in.
  Block(443, "tcp");
  Block(80, "udp");
  Block(2083, "all");
  Block(8080, "tcp");  // not redirected
  SingleIPSetNoRedirectPort set([] { return subsys::calvernet_mode::Mode::Standalone; }, &d_);

  struct Case {
    std::string firewall;
    Strings v4, v6;
  };
  // In DENY mode the closed ports are the redirected 80, 443 and 2083 less the open ones. The IPv4
  // list opens 80, leaving 443 and 2083; IPv6 has no list, so all three stay. The malformed
  // entries open nothing and do not make the fill fail.
  const std::vector<Case> cases = {
      // No mode set: port blocking closes nothing, so nothing is spared the
      // detour.
      {"enabled: true", {}, {}},
      {"port_blocking_mode: ALLOW", {"2083", "443"}, {"2083", "443"}},
      {"port_blocking_mode: DENY\n  TCP_IN_IPv4: ['20-23', '80', 'a-b', '1-2-3']",
       {"2083", "443"},
       {"2083", "443", "80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firewall);
    Configure(web + "FIREWALL:\n  " + c.firewall + "\n");
    for (auto [p, want] : {std::pair{IPv4, c.v4}, std::pair{IPv6, c.v6}}) {
      // The same set is created again for each case, so Create must replace what the previous case
      // left. The last case leaves 2083 and 443 for IPv4, which the failure checks below rely on.
      ASSERT_TRUE(set.Create(p));
      EXPECT_EQ(Members(set.GetName(p)), want);
      EXPECT_EQ(set.Count(p).value(), static_cast<int64_t>(want.size()));
    }
  }

  // A mode it cannot compute for, or a blocked-port table it cannot read,
  // leaves the set as it is: emptied, it would send closed ports to the web
  // shield.
  Configure(web + "FIREWALL:\n  port_blocking_mode: Allow\n");
  auto n = set.Count(IPv4);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "Couldn't fetch ports: unsupported port blocking mode: Allow");
  auto st = set.Restore(IPv4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to generate restore ops: unsupported port blocking mode: Allow");
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"2083", "443"}));

  Configure(web + "FIREWALL:\n  port_blocking_mode: ALLOW\n");
  // Exemption rows point at blocked_port rows, so their table is dropped first.
  Exec("DROP TABLE ignored_by_port_proto");
  Exec("DROP TABLE blocked_port");
  ASSERT_FALSE(set.Restore(IPv4));
  ASSERT_FALSE(Reset(set, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.no-redirect-port"), (Strings{"2083", "443"}));

  // The collection lists the set in every mode; a failed count is 0.
  IPSetNoRedirectPort coll(std::make_shared<SingleIPSetNoRedirectPort>(set));
  auto counts = coll.GetIpsetsCount(IPv4);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].String(), "qtel.ipv4.no-redirect-port(db: 0, actual: 2)");
}

}  // namespace
}  // namespace tarrowind::common::ipset::model

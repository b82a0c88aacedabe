/*
 * Compares the helpers' results with complete expected word lists, because the order of the words
 * is part of what they promise. One table covers the helpers that just return a rule. The port
 * lists, which also change their argument, and the interface names with the editing methods have
 * tests of their own.
 */
#include "tarrowind/common/firewall/ruledef.h"

#include <gtest/gtest.h>

namespace tarrowind::common::firewall {
namespace {

using Args = std::vector<std::string>;

TEST(RuleDef, Helpers) {
  const std::string S = "qtel.ipv4.blacklist";
  struct Case {
    const char* name;
    RuleDef got;
    Args want;
  } cases[] = {
      {"action with options in key order",
       ComposeAction("NFLOG", {{"nflog_prefix", "qutel-whitelist"}, {"nflog_group", "1"}}),
       {"-j", "NFLOG", "--nflog-group", "1", "--nflog-prefix", "qutel-whitelist"}},
      {"action without options", ComposeAction("ACCEPT"), {"-j", "ACCEPT"}},
      {"value keeps its underscores", ComposeAction("X", {{"a_b", "c_d"}}), {"-j", "X", "--a-b", "c_d"}},
      {"compose", ComposeRule(ComposeAction("DROP"), {IPSet(S), RuleDef{"-p", "tcp"}}),
       {"-m", "set", "--match-set", S, "src", "-p", "tcp", "-j", "DROP"}},
      {"ipset rule", IPSetRule(S, "DROP"), {"-m", "set", "--match-set", S, "src", "-j", "DROP"}},
      {"port rule default action", PortRule(S, 25, "udp", ""),
       {"-m", "set", "!", "--match-set", S, "src", "-p", "udp", "--dport", "25", "-j", "REJECT"}},
      {"calvernet", ProtectedByCalvernet(443, 52223),
       {"-p", "tcp", "-m", "multiport", "--dport", "443", "-j", "DNAT", "--to-destination", ":52223"}},
      {"captcha", RedirectToCaptcha(S, 80, 52224),
       {"-m", "set", "--match-set", S, "src", "-p", "tcp", "--dport", "80", "-j", "DNAT", "--to-destination", ":52224"}},
      {"stop redirection", StopRedirection(S), {"-m", "set", "--match-set", S, "dst", "-p", "tcp", "-j", "RETURN"}},
      {"open for net", OpenAllForSrcNet("10.0.0.0/8"), {"-s", "10.0.0.0/8", "-j", "ACCEPT"}},
      {"nflog", NFLogAction("5", "qutel-blacklist"),
       {"-j", "NFLOG", "--nflog-group", "5", "--nflog-prefix", "qutel-blacklist"}},
      {"smtp test", SMTPTestRule(),
       {"-p", "tcp", "--dport", "9999", "-m", "owner", "--uid-owner", "0", "-j", "ACCEPT"}},
  };
  // Comparing word lists catches a flag and its value glued into one word, which String() would
  // print the same.
  for (const auto& c : cases) EXPECT_EQ(c.got.Args(), c.want) << c.name;
}

TEST(RuleDef, PortListsAreSortedInPlace) {
  // As text "443" would sort before "80", so this input also shows that ports are ordered as
  // numbers. The duplicate 80 stays, and the empty action becomes DROP.
  std::vector<int> ports{443, 80, 80};
  EXPECT_EQ(BlockDstPortList(ports, "").Args(), (Args{"-p", "tcp", "-m", "multiport", "--dport", "80,80,443", "-j", "DROP"}));
  EXPECT_EQ(ports, (std::vector<int>{80, 80, 443}));

  std::vector<int> more{22, 8080, 21};
  EXPECT_EQ(OpenDstPortsForSrcList("S", more, "").Args(),
            (Args{"-m", "set", "--match-set", "S", "src", "-m", "multiport", "-p", "tcp", "--dport", "21,22,8080", "-j", "ACCEPT"}));

  std::vector<int> none;
  // Word 5 is the port list, after -p tcp -m multiport --dport. It stays as an empty word, so the
  // words behind it keep their positions.
  EXPECT_EQ(BlockDstPortList(none, "REJECT").Args()[5], "");
}

TEST(RuleDef, InterfaceAndEditing) {
  EXPECT_EQ(Interface("").error().Message(), "Network interface \"\" is not valid!");
  EXPECT_EQ(Interface("eth0").value().Args(), (Args{"-i", "eth0"}));
  // The blanks would split this name into extra words on the restore line, a second "-j" among
  // them, so the name is refused whole.
  EXPECT_EQ(Interface("eth0 -j ACCEPT").error().Message(), "Network interface \"eth0 -j ACCEPT\" is not valid!");
  // "br-1a2b3c4d5e6f" has 15 bytes, the longest that fits, and "+" alone passes as a wildcard.
  for (const char* good : {"eth0", "veth+", "+", "br-1a2b3c4d5e6f", "eth0.100", "a"})
    EXPECT_TRUE(ValidInterfaceName(good)) << good;
  // One more character makes the bridge name 16 bytes, which leaves no room for the terminating
  // NUL.
  for (const char* bad : {"", ".", "..", "br-1a2b3c4d5e6f7", "eth0/1", "eth0:1", "eth\t0", "eth\"0", "eth'0"})
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;

  RuleDef r{"-j", "ACCEPT"};
  RuleDef p = r.Prepend({"-s", "192.0.2.1"});
  EXPECT_EQ(p.Args(), (Args{"-s", "192.0.2.1", "-j", "ACCEPT"}));
  EXPECT_EQ(p.String(), "-s 192.0.2.1 -j ACCEPT");
  EXPECT_EQ(r.Append({"-m", "comment"}).String(), "-j ACCEPT -m comment");
  // r still has its two words, because both edits returned new rules.
  EXPECT_EQ(r.Args(), (Args{"-j", "ACCEPT"}));
}

}  // namespace
}  // namespace tarrowind::common::firewall

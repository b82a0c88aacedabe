/*
 * Tests the port blocking entities first as generated text, then as live iptables rules probed by
 * TCP connects from a second network namespace. EntityTest gives each test its own database in a
 * temporary directory. RealRulesTest builds on it, clears the kernel's rules and sets, and sets up
 * process-wide state that TearDown takes back. The live tests create the sets first, then apply
 * the rules and connect last, because iptables refuses a rule that names a missing set.
 */
#include "tarrowind/common/firewall/ruleset/entity/portblocking.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/common/ipset/portapi/portapi.h"
#include "tarrowind/common/strategy/strategy.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

using Lines = std::vector<std::string>;

// Writes each rule as chain, priority and words, in the order the sequence yields them and not
// sorted by priority, so the expectations below also pin the yield order. The table is left out.
Lines ChainText(const rules::Sequence& seq) {
  Lines out;
  for (const auto& r : rules::Collect(seq))
    out.push_back(fmt::format("{} {} {}", r.Chain, r.Priority, r.Rule.String()));
  return out;
}

Config Mode(std::string mode, bool deny_lists) {
  Config c;
  c.PortBlockingMode = std::move(mode);
  if (deny_lists) {
    // The names these resolve to are seen in DenyModeChains: {"input", "tcp", false} becomes
    // input-ports-tcp, while the entries with an empty first field and true become ports-ips-tcp
    // and ports-ips-udp and are matched on src,dst.
    c.InputPortBlockingIPSets = {{"input", "tcp", false}, {"input", "udp", false}, {"", "tcp", true}, {"", "udp", true}};
    c.OutputPortBlockingIPSets = {{"output", "tcp", false}, {"output", "udp", false}};
  }
  return c;
}

class EntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables the tests insert into come from CreateSchema, so it runs on the directory before
    // Init opens the database there.
    ASSERT_TRUE(db::CreateSchema(dir_.path()));
    ASSERT_TRUE(d_.Init(dir_.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void Exec(const std::string& sql) {
    auto r = d_.RW()->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Declared before the database so that it is destroyed after it, and the files are still there
  // while the database shuts down.
  qtel::testing::TempDir dir_;
  db::Database d_;
};

TEST_F(EntityTest, EachEntityFollowsItsMode) {
  struct Case {
    std::string mode;
    bool lists;
    bool allow, deny;
  };
  // The mode is compared exactly, so lower-case words and the empty string switch every entity
  // off. DENY without lists does the same, which leaves no port blocking at all. One deny column
  // is enough for both directions because Mode fills either both lists or neither.
  const std::vector<Case> cases = {
      {"ALLOW", false, true, false}, {"DENY", true, false, true},   {"DENY", false, false, false},
      {"allow", false, false, false}, {"deny", true, false, false}, {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Config cfg = Mode(c.mode, c.lists);
    EXPECT_EQ(IPSetPortEntity(cfg, &d_).IsEnabled().value(), c.allow);
    EXPECT_EQ(IPSetIgnoredByPortEntity(cfg).IsEnabled().value(), c.allow);
    EXPECT_EQ(InputPortBlockingDenyModeIPSet(cfg).IsEnabled().value(), c.deny);
    EXPECT_EQ(OutputPortBlockingDenyModeIPSet(cfg).IsEnabled().value(), c.deny);
  }
  for (auto p : {IPv4, IPv6}) EXPECT_TRUE(ChainText(IPSetIgnoredByPortEntity(Mode("ALLOW", false)).GenerateRules(p)).empty());
}

TEST_F(EntityTest, BlockedRowsBecomePortRulesReadAtEveryWalk) {
  IPSetPortEntity e(Mode("ALLOW", false), &d_);
  const Lines jump = {"INPUT_quorvantel 6 -j INPUT_quorvantel_bp"};
  // Built once while the table is still empty and walked again after each change below, which
  // shows that the rows are read at the walk and not when the sequence is made.
  auto seq = e.GenerateRules(IPv4);
  EXPECT_EQ(ChainText(seq), jump);

  // Only two of the four rows are usable: 25 has no protocol and 70000 is above the highest port,
  // 65535. With the jump, one rule for 22 and two for 53 that makes four lines. Port 22 is
  // expected first although 53 was inserted before it.
  Exec("INSERT INTO blocked_port (port, proto) VALUES (53, 'all'), (22, 'tcp'), (25, ''), (70000, 'tcp')");
  EXPECT_EQ(ChainText(seq), (Lines{
                           "INPUT_quorvantel 6 -j INPUT_quorvantel_bp",
                           "INPUT_quorvantel_bp 20 -m set ! --match-set qtel.ipv4.ignored-by-tcp-22 src -p tcp "
                           "--dport 22 -j quorvantel_log_port_block",
                           "INPUT_quorvantel_bp 20 -m set ! --match-set qtel.ipv4.ignored-by-all-53 src -p tcp "
                           "--dport 53 -j quorvantel_log_port_block",
                           "INPUT_quorvantel_bp 20 -m set ! --match-set qtel.ipv4.ignored-by-all-53 src -p udp "
                           "--dport 53 -j quorvantel_log_port_block",
                       }));
  // Index 0 is the jump, so index 1 is the first port rule.
  EXPECT_NE(ChainText(e.GenerateRules(IPv6))[1].find("--match-set qtel.ipv6.ignored-by-tcp-22 src"), std::string::npos);

  // A consumer that stops after the jump gets nothing else.
  int seen = 0;
  seq([&](const rules::FirewallRule&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);

  // Without the table, or without a database, only the jump; a table that
  // cannot be read fails the rule set's expected rules instead of dropping
  // the live port rules.
  Exec("DROP TABLE ignored_by_port_proto");
  Exec("DROP TABLE blocked_port");
  {
    // A sequence has no return value to carry a failure, so the slot has to be in place before the
    // walk to receive what ReportError hands over.
    rules::ErrorSlot slot;
    EXPECT_EQ(ChainText(seq), jump);
    ASSERT_TRUE(slot.Error());
    EXPECT_NE(slot.Error()->Message().find("IPSetPortEntity: failed to fetch blocked ports: "), std::string::npos);
  }
  EXPECT_EQ(ChainText(IPSetPortEntity(Mode("ALLOW", false), nullptr).GenerateRules(IPv4)), jump);
}

TEST_F(EntityTest, DenyModeChains) {
  const Config cfg = Mode("DENY", true);
  // The three fixed rules take priorities 0 to 2, the four sets 3 to 6 and the closing rule 7. The
  // jump lies in another chain and keeps its own priority, 6.
  EXPECT_EQ(ChainText(InputPortBlockingDenyModeIPSet(cfg).GenerateRules(IPv4)),
            (Lines{
                "INPUT_quorvantel_bp 0 -i lo -j RETURN",
                "INPUT_quorvantel_bp 1 -p icmp -j RETURN",
                "INPUT_quorvantel_bp 2 -m conntrack --ctstate RELATED,ESTABLISHED -j RETURN",
                "INPUT_quorvantel_bp 3 -p tcp -m set --match-set qtel.ipv4.input-ports-tcp dst -j RETURN",
                "INPUT_quorvantel_bp 4 -p udp -m set --match-set qtel.ipv4.input-ports-udp dst -j RETURN",
                "INPUT_quorvantel_bp 5 -p tcp -m set --match-set qtel.ipv4.ports-ips-tcp src,dst -j RETURN",
                "INPUT_quorvantel_bp 6 -p udp -m set --match-set qtel.ipv4.ports-ips-udp src,dst -j RETURN",
                "INPUT_quorvantel_bp 7 -j quorvantel_log_port_block",
                "INPUT_quorvantel 6 -j INPUT_quorvantel_bp",
            }));
  // With two sets instead of four the closing rule lands on 5. It rejects directly, where the
  // input chain goes through the logging chain.
  EXPECT_EQ(ChainText(OutputPortBlockingDenyModeIPSet(cfg).GenerateRules(IPv4)),
            (Lines{
                "OUTPUT_quorvantel_bp 0 -o lo -j RETURN",
                "OUTPUT_quorvantel_bp 1 -p icmp -j RETURN",
                "OUTPUT_quorvantel_bp 2 -m conntrack --ctstate RELATED,ESTABLISHED -j RETURN",
                "OUTPUT_quorvantel_bp 3 -p tcp -m set --match-set qtel.ipv4.output-ports-tcp dst -j RETURN",
                "OUTPUT_quorvantel_bp 4 -p udp -m set --match-set qtel.ipv4.output-ports-udp dst -j RETURN",
                "OUTPUT_quorvantel_bp 5 -j REJECT",
                "OUTPUT_quorvantel 6 -j OUTPUT_quorvantel_bp",
            }));
  auto in6 = ChainText(InputPortBlockingDenyModeIPSet(cfg).GenerateRules(IPv6));
  auto out6 = ChainText(OutputPortBlockingDenyModeIPSet(cfg).GenerateRules(IPv6));
  // IPv6 has ten ICMP rules where IPv4 has one, so both lists grow by nine: 9 lines become 18 for
  // input, and 7 become 16 for output.
  ASSERT_EQ(in6.size(), 18u);  // 17 in the chain and the jump
  ASSERT_EQ(out6.size(), 16u);
  EXPECT_EQ(in6[1], "INPUT_quorvantel_bp 1 -p icmpv6 --icmpv6-type destination-unreachable -j RETURN");
  // The index equals the priority within the chain. Loopback, ten ICMP types and conntrack fill 0
  // to 11, so the fourth set is at 15.
  EXPECT_EQ(in6[15], "INPUT_quorvantel_bp 15 -p udp -m set --match-set qtel.ipv6.ports-ips-udp src,dst -j RETURN");
  EXPECT_EQ(out6[14], "OUTPUT_quorvantel_bp 14 -j REJECT");

  int seen = 0;
  InputPortBlockingDenyModeIPSet(cfg).GenerateRules(IPv4)([&](const rules::FirewallRule&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

// --- with the real tools -------------------------------------------------------------

// A listening socket in this namespace; connections complete in its backlog.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Both live tests bind the same ports, and connections left over from the first must not keep
    // the second from binding.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check through ok().
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

constexpr const char* kPeer = "qtelpeer";
// Both addresses come from a block reserved for documentation and share one /24, so the two ends
// reach each other without an added route.
constexpr const char* kHostAddr = "192.0.2.1";
constexpr const char* kPeerAddr = "192.0.2.2";

class RealRulesTest : public EntityTest {
 protected:
  // Chains are flushed before they are deleted, since iptables keeps a chain that still holds
  // rules or is jumped to.
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    EntityTest::SetUp();
    // Each test starts without rules, chains or sets (the rules name the sets).
    qtel::testing::Shell(
        "for t in filter nat raw; do for x in iptables ip6tables; do $x -t $t -F; $x -t $t -X; done; done");
    qtel::testing::Shell("ipset destroy");
    qtel::testing::WriteFile(dir_ / "access-logger.yaml", "groups:\n  ipv4: 5\n  ipv6: 6\n");
    firewall::Init(nullptr, dir_ / "access-logger.yaml", "");
    // The tests dereference Api(), so this has to run before them.
    ipset::libipset::InitApi();
    for (auto v : {"ipv4", "ipv6"}) Sh(fmt::format("ipset create qtel.{}.no-redirect-port bitmap:port range 0-65535", v));
  }
  void TearDown() override {
    // Uses Shell and not Sh, because a test that failed early may have made no namespace and that
    // is no further error. Deleting the namespace destroys its end of the veth pair, and the end
    // on this side goes with it.
    qtel::testing::Shell(std::string("ip netns del ") + kPeer);
    // Tests of other entities in this executable start from empty tables.
    qtel::testing::Shell(
        "for t in filter nat raw; do for x in iptables ip6tables; do $x -t $t -F; $x -t $t -X; done; done");
    // The deny-mode test installs a reader and a strategy for the whole process; they are cleared
    // so that later tests do not work with its configuration.
    ipset::model::SetCollections({});
    ipset::model::Init(nullptr, nullptr);
  }
  // For commands that must succeed. It has to return a value, so it uses EXPECT and the test goes
  // on after a failure.
  static std::string Sh(const std::string& line) {
    auto r = qtel::testing::Shell(line);
    EXPECT_EQ(r.status, 0) << line << ": " << r.output;
    return r.output;
  }
  // Creates the agent's chains and applies the rule set of the entities.
  static void Apply(const Config& cfg, const std::vector<EntityPtr>& entities) {
    RuleSet rs(std::make_shared<const Config>(cfg));
    rs.AddEntities(entities);
    auto b = backend::NewIptablesBackendForVariant("");
    for (Protocol p : {IPv4, IPv6}) {
      SCOPED_TRACE(p.String());
      auto chains = rs.ExpectedChains(p);
      auto persistent = PersistentChains();
      chains.insert(chains.end(), persistent.begin(), persistent.end());
      // Chains come before rules because iptables refuses a jump to a chain that does not exist.
      auto created = b.CreateChains(chains, p);
      ASSERT_TRUE(created) << created.error().Message();
      auto expected = rs.ExpectedRules(p);
      ASSERT_TRUE(expected) << expected.error().Message();
      auto applied = b.ApplyRules(*expected, p);
      ASSERT_TRUE(applied) << applied.error().Message();
      ASSERT_TRUE(b.CheckRules(*expected, p));
    }
  }
  // The rules iptables holds in one filter chain.
  static size_t ChainLength(Protocol p, const std::string& chain) {
    auto current = backend::NewIptablesBackendForVariant("").GetCurrentRules(p);
    EXPECT_TRUE(current);
    size_t n = 0;
    // A failed read has already been recorded above and then counts as no rules. The jump belongs
    // to the calling chain, so it is not part of the port blocking chain's count.
    for (const auto& r : current.value_or(std::vector<backend::Rule>{}))
      if (r.Table == "filter" && r.Chain == chain) ++n;
    return n;
  }
  // A peer namespace joined to this one by a veth pair.
  static void Peer() {
    Sh(fmt::format(
        "ip netns add {0} && ip link add qtelv0 type veth peer name qtelv1 netns {0} && "
        "ip addr add {1}/24 dev qtelv0 && ip link set qtelv0 up && "
        "ip -n {0} addr add {2}/24 dev qtelv1 && ip -n {0} link set qtelv1 up && ip -n {0} link set lo up",
        kPeer, kHostAddr, kPeerAddr));
  }
  // "accepted", "refused" or the failure's text, for a TCP connect from the peer.
  static std::string ConnectFromPeer(int port) {
    // Opening /dev/tcp is a feature of bash, hence the explicit bash. The time limit covers
    // packets that are dropped without an answer: timeout then exits with 124 and prints nothing,
    // which comes back as "status 124".
    auto r = qtel::testing::Shell(fmt::format(
        "ip netns exec {} timeout 10 bash -c 'exec 3<>/dev/tcp/{}/{}' 2>&1", kPeer, kHostAddr, port));
    if (r.status == 0) return "accepted";
    // A port without a listener gives the same answer as a rejecting rule, so a test must hold a
    // listener on the port for "refused" to say anything about the rules.
    if (r.output.find("refused") != std::string::npos) return "refused";
    return r.output.empty() ? fmt::format("status {}", r.status) : r.output;
  }
};

TEST_F(RealRulesTest, AllowModeClosesBlockedPortsButToExemptedPeers) {
  auto api = ipset::portapi::New(*ipset::libipset::Api(), d_);
  // Has to precede Apply, which reads the rows to generate the rules and needs their sets to
  // exist.
  ASSERT_TRUE(api->BlockPort({{8080, {"tcp"}}, {53, {"all"}}}, ""));
  const Config cfg = Mode("ALLOW", false);
  Apply(cfg, {std::make_shared<IPSetPortEntity>(cfg, &d_), std::make_shared<IPSetIgnoredByPortEntity>(cfg)});
  // One rule for 8080/tcp and two for 53/all.
  for (Protocol p : {IPv4, IPv6}) EXPECT_EQ(ChainLength(p, rules::kInputPortBlockingChain), 3u) << p.String();

  Peer();
  Listener blocked(8080), open(8081);
  ASSERT_TRUE(blocked.ok() && open.ok());
  EXPECT_EQ(ConnectFromPeer(8080), "refused");
  EXPECT_EQ(ConnectFromPeer(8081), "accepted");
  // An exemption takes effect at once, without a rebuild.
  ASSERT_TRUE(api->IgnoreIP({{8080, {"tcp"}}}, "", *ip::NewPackedIPNetwork(kPeerAddr)));
  // The rule matches sources that are not in the set, and the kernel looks the set up for each
  // packet, so the new member changes the verdict while the rule stays as it was.
  EXPECT_EQ(ConnectFromPeer(8080), "accepted");
}

TEST_F(RealRulesTest, DenyModeOpensOnlyTheListedPorts) {
  qtel::testing::TempDir conf;
  qtel::testing::WriteFile(conf / "merged.config",
                           "FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: ['8081']\n");
  auto strategy = strategy::New(config::StrategyConfig{conf / "csf_coop", conf / "primary_ids", {}, {}});
  // The deny-mode sets take port 8081 from this configuration, so the reader must be installed
  // before they are created.
  ipset::model::Init(config_reader::NewConfigReader(conf / "merged.config"), strategy);
  for (Protocol p : {IPv4, IPv6}) {
    for (const auto& coll : {std::shared_ptr<ipset::model::PortBlockingDenyModeIPSet>(
                                 ipset::model::NewInputPortBlockingDenyModeIPSet()),
                             std::shared_ptr<ipset::model::PortBlockingDenyModeIPSet>(
                                 ipset::model::NewOutputPortBlockingDenyModeIPSet())})
      for (const auto& set : coll->GetAllIpsets()) ASSERT_TRUE(set->Create(p)) << set->GetName(p);
  }
  const Config cfg = Mode("DENY", true);
  Apply(cfg, {std::make_shared<InputPortBlockingDenyModeIPSet>(cfg), std::make_shared<OutputPortBlockingDenyModeIPSet>(cfg)});
  // The jump is not counted. For IPv6 input that is loopback, ten ICMP types, conntrack, four sets
  // and the closing rule, 17 in all; output has two sets fewer.
  const std::vector<std::tuple<Protocol, std::string, size_t>> lengths = {
      {IPv4, rules::kInputPortBlockingChain, 8},
      {IPv4, rules::kOutputPortBlockingChain, 6},
      {IPv6, rules::kInputPortBlockingChain, 17},
      {IPv6, rules::kOutputPortBlockingChain, 15},
  };
  for (const auto& [p, chain, n] : lengths) EXPECT_EQ(ChainLength(p, chain), n) << p.String() << " " << chain;

  Peer();
  Listener closed(8080), open(8081);
  ASSERT_TRUE(closed.ok() && open.ok());
  EXPECT_EQ(ConnectFromPeer(8080), "refused");
  // The answer also has to pass the output chain. The peer's port is in no set there, so it is the
  // RELATED,ESTABLISHED rule that lets it out.
  EXPECT_EQ(ConnectFromPeer(8081), "accepted");
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity

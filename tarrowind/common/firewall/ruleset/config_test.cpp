/*
 * Checks how a Config is built from the merged YAML file, marker files on disk and the cooperation
 * strategy. The fixture hangs the process-wide reader, calvernet and the ipset model on one reader
 * over one file, so a test rewrites that file and calls ConfigFromMergedConfig again. A table of
 * inputs is compared through one-line summaries; the other tests look at rejected interface names,
 * failing reads and the members that change a finished Config.
 */
#include "tarrowind/common/firewall/ruleset/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/host_fixture.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::firewall::ruleset {
namespace {

namespace cm = subsys::calvernet_mode;

class RuleSetConfigTest : public common::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the globals are touched.
    if (HasFatalFailure() || IsSkipped()) return;
    HostName("web1.example.org");
    reader_ = config_reader::NewConfigReader(merged_);
    MergedConfigReader = reader_;
    subsys::calvernet::Init(reader_, bin_ / "integration.conf");
    UseStrategy("");
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed or skipped SetUp, so these resets must also work on
    // globals that were not set. They keep later tests from meeting this test's reader and
    // strategy.
    MergedConfigReader.reset();
    ipset::model::Init(nullptr, nullptr);
    HostFixture::TearDown();
  }
  // An empty value hands the model a null strategy; any other is first saved through a Strategy
  // whose files lie under bin_. A failed ASSERT leaves only this helper, before Init, so the model
  // then keeps the strategy it had.
  void UseStrategy(std::string_view value) {
    std::shared_ptr<strategy::Strategy> holder;
    if (!value.empty()) {
      holder = std::make_shared<strategy::Strategy>(
          config::StrategyConfig{.CSFCoopStrategyPath = bin_ / "csf", .PrimaryIDSStrategyPath = bin_ / "ids"});
      ASSERT_TRUE(holder->Save(value));
    }
    ipset::model::Init(reader_, holder);
  }
  // Rewrites the merged file, with a later time so that the change shows
  // whatever the clock's ticks.
  void Merged(const std::string& yaml) {
    std::filesystem::remove(merged_);
    Put(merged_, yaml);
    // UTIME_NOW gives the access time; the modification time is a made-up second that grows by one
    // per call: 1000001, then 1000002. Two rewrites within the same real second still differ.
    timespec ts[2] = {{0, UTIME_NOW}, {++stamp_, 0}};
    utimensat(AT_FDCWD, merged_.c_str(), ts, 0);
  }

  const std::string merged_ = bin_ / "merged.config";
  std::shared_ptr<config_reader::ConfigReader> reader_;
  time_t stamp_ = 1000000;
};

// The fields of a Config in one line, for tables of cases.
std::string Summary(const Config& c) {
  std::vector<std::string> panel;
  for (auto [p, s] : c.PanelPorts) panel.push_back(fmt::format("{}:{}", p, s));
  auto sets = [](const std::vector<PortBlockingIPSetInfo>& v) {
    std::vector<std::string> names;
    for (const auto& s : v) names.push_back(s.ResolveName(IPv4));
    return fmt::format("{}", fmt::join(names, ","));
  };
  // The four digits after shield= are enabled, splash screen, panel protection and known proxies,
  // in that order. ModulePorts and RedirectMap are not in the line and need checks of their own.
  return fmt::format(
      "shield={}{}{}{} mode={} dest={} shieldports={} panel={} pbm={} in={} out={} dos={} eth={} eth6={} "
      "skip={}",
      int(c.CalvernetEnabled), int(c.SplashScreenEnabled), int(c.PanelProtection), int(c.KnownProxiesSupport),
      cm::ModeName(c.CalvernetMode), fmt::join(c.DestPorts, ","), fmt::join(c.CalvernetDestPorts, ","),
      fmt::join(panel, ","), c.PortBlockingMode, sets(c.InputPortBlockingIPSets), sets(c.OutputPortBlockingIPSets),
      int(c.DOSEnabled), c.EthDevice, c.Eth6Device, fmt::join(c.SkipDevices, ","));
}

// Ports 80 and 443 and two shield ports are there even with nothing configured. Cases whose input
// must leave no trace expect this same line.
constexpr const char* kPlain =
    "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm= in= out= dos=0 eth= eth6= skip=";

TEST_F(RuleSetConfigTest, FromMergedConfig) {
  const std::string cpanel(kCPanelMarker), da(kDirectAdminMarker), mode(cm::kModeFile);
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
    const char* strategy = "";
  };
  // In the second case 8080 is configured but left out of dest. Under the cPanel marker 2083 shows
  // in dest and, with its target 52229, in panel; under the DirectAdmin marker the same port comes
  // from http_ports and panel stays empty. The deny sets need the exact word DENY and no CSF_COOP.
  // An unreadable NETWORK_INTERFACE section counts as absent, so a good eth_device beside a bad
  // skip list is lost too.
  const Case cases[] = {
      {"configuration without sections", "{}", {}, kPlain},
      {"web-shield switches, apache mode, unknown port dropped",
       "CALVERNET:\n  enable: true\n  splash_screen: true\n  panel_protection: true\n  known_proxies_support: true\n"
       "WEB_SERVICES:\n  http_ports: [80, 8080]\n  https_ports: [443]\n",
       {{mode, "apache\n"}},
       "shield=1111 mode=apache dest=80,443 shieldports=52223,52224 panel= pbm= in= out= dos=0 eth= eth6= skip="},
      {"cPanel protects its panel ports", "{}", {{cpanel, ""}},
       "shield=0000 mode=standalone dest=80,443,2082,2083,2086,2087,2095,2096 "
       "shieldports=52223,52224,52227,52228,52229,52230,52231,52232 panel=2082:52230,2083:52229 pbm= in= out= "
       "dos=0 eth= eth6= skip="},
      {"panel ports only under cPanel", "WEB_SERVICES:\n  http_ports: [2082, 2083]\n", {{da, ""}},
       "shield=0000 mode=standalone dest=80,443,2082,2083,2222 shieldports=52223,52224,52229,52230,52235 panel= "
       "pbm= in= out= dos=0 eth= eth6= skip="},
      {"lower-case deny is not deny mode", "FIREWALL:\n  port_blocking_mode: deny\n", {},
       "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm=deny in= out= dos=0 eth= eth6= "
       "skip="},
      {"deny mode", "FIREWALL:\n  port_blocking_mode: DENY\n", {},
       "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm=DENY "
       "in=qtel.ipv4.input-ports-tcp,qtel.ipv4.input-ports-udp,qtel.ipv4.ports-ips-tcp,qtel.ipv4.ports-ips-udp "
       "out=qtel.ipv4.output-ports-tcp,qtel.ipv4.output-ports-udp dos=0 eth= eth6= skip="},
      {"deny mode under CSF cooperation", "FIREWALL:\n  port_blocking_mode: DENY\n", {},
       "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm=DENY in= out= dos=0 eth= eth6= "
       "skip=",
       "CSF_COOP"},
      {"unreadable DOS section is skipped",
       "FIREWALL:\n  port_blocking_mode: ALLOW\nDOS:\n  enabled: maybe\nENHANCED_DOS:\n  enabled: true\n", {},
       "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm=ALLOW in= out= dos=1 eth= eth6= "
       "skip="},
      {"enhanced DoS alone", "DOS:\n  enabled: false\nENHANCED_DOS:\n  enabled: true\n", {},
       "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm= in= out= dos=1 eth= eth6= "
       "skip="},
      {"interfaces", "NETWORK_INTERFACE:\n  eth_device: eth0\n  eth_device_skip: [lo, veth+, docker0]\n", {},
       "shield=0000 mode=standalone dest=80,443 shieldports=52223,52224 panel= pbm= in= out= dos=0 eth=eth0 eth6= "
       "skip=lo,veth+,docker0"},
      {"empty device names", "NETWORK_INTERFACE:\n  eth_device: ''\n  eth6_device: ''\n", {}, kPlain},
      {"unreadable NETWORK_INTERFACE", "NETWORK_INTERFACE:\n  eth_device_skip: {a: b}\n  eth_device: eth0\n", {},
       kPlain},
  };
  for (const auto& c : cases) {
    // A marker left by an earlier case would add its panel's ports to the next one, so each case
    // starts with a Clear. The strategy is set every time too, since an empty one has to undo
    // CSF_COOP.
    Clear();
    for (const auto& [path, content] : c.files) Put(path, content);
    Merged(c.yaml);
    UseStrategy(c.strategy);
    auto cfg = ConfigFromMergedConfig(base::Context::Background());
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(Summary(*cfg), c.want) << c.name;
    EXPECT_EQ(cfg->ModulePorts, (std::set<Port>{80, 443})) << c.name;
    EXPECT_EQ(cfg->RedirectMap, subsys::calvernet::PortRedirectMap()) << c.name;
  }
}

// One bad name costs only itself: the call succeeds, lo and eth2 stay in the skip list, and each
// bad name gives one error. averyveryverylongname has 21 characters, over the 15 that Linux allows
// for an interface.
TEST_F(RuleSetConfigTest, BadInterfaceNamesAreSkippedByName) {
  Merged(
      "NETWORK_INTERFACE:\n  eth_device: 'eth0 -j ACCEPT'\n  eth6_device: eth/6\n"
      "  eth_device_skip: [lo, '+', '', 'eth1:0', averyveryverylongname, '\"q', eth2]\n");
  // Takes away the lines logged so far, so that the list below holds those of this call alone.
  Logs();
  auto cfg = ConfigFromMergedConfig(base::Context::Background());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->EthDevice, "");
  EXPECT_EQ(cfg->Eth6Device, "");
  EXPECT_EQ(cfg->SkipDevices, (std::vector<std::string>{"lo", "eth2"}));
  std::vector<std::string> errors;
  for (auto& l : Logs())
    if (l.starts_with("ERROR ")) errors.push_back(l);
  const std::string p = "ERROR Skipping ";
  const std::string s = " of section NETWORK_INTERFACE: Network interface ";
  // The whole list is compared, so an extra error for a good name would fail too. The name is
  // printed between quotes unescaped, which is why "q comes out as ""q".
  EXPECT_EQ(errors, (std::vector<std::string>{
                        p + "eth_device" + s + "\"eth0 -j ACCEPT\" is not valid!",
                        p + "eth6_device" + s + "\"eth/6\" is not valid!",
                        p + "eth_device_skip" + s + "\"+\" is not valid!",
                        p + "eth_device_skip" + s + "\"\" is not valid!",
                        p + "eth_device_skip" + s + "\"eth1:0\" is not valid!",
                        p + "eth_device_skip" + s + "\"averyveryverylongname\" is not valid!",
                        p + "eth_device_skip" + s + "\"\"q\" is not valid!",
                    }));

  // A lone "+" is every interface: fine for the input jump, not for the skip list.
  Merged("NETWORK_INTERFACE:\n  eth_device: '+'\n  eth6_device: '+'\n");
  cfg = ConfigFromMergedConfig(base::Context::Background());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->EthDevice, "+");
  EXPECT_EQ(cfg->Eth6Device, "+");
}

TEST_F(RuleSetConfigTest, Failures) {
  // Takes only the global away; reader_ still holds the reader, which goes back for the remaining
  // checks.
  MergedConfigReader.reset();
  EXPECT_EQ(ConfigFromMergedConfig(base::Context::Background()).error().Message(), "merged config reader not initialized");
  MergedConfigReader = reader_;

  // A section that cannot be read fails the call by its name: read as absent,
  // a bad key of FIREWALL would turn deny mode off.
  const std::pair<const char*, const char*> unreadable[] = {
      {"CALVERNET:\n  enable: [yes]\n", "reading CALVERNET config: "},
      {"FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: notalist\n", "reading FIREWALL config: "},
      {"FIREWALL:\n  port_blocking_mode: {x: 1}\n", "reading FIREWALL config: "},
  };
  base::Result<Config> cfg;
  for (const auto& [yaml, prefix] : unreadable) {
    Merged(yaml);
    cfg = ConfigFromMergedConfig(base::Context::Background());
    ASSERT_FALSE(cfg) << yaml;
    EXPECT_TRUE(cfg.error().Message().starts_with(prefix)) << cfg.error().Message();
  }

  Merged("CALVERNET:\n  enable: true\n");
  // No mode file means standalone, as the plain case shows, but a word that names no known mode is
  // an error, not a fallback.
  Put(std::string(cm::kModeFile), "lighttpd\n");
  cfg = ConfigFromMergedConfig(base::Context::Background());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "reading calvernet mode: unknown mode: lighttpd");
}

TEST_F(RuleSetConfigTest, TrafficProbeAndSetters) {
  Merged("{}");
  auto cfg = ConfigFromMergedConfig(base::Context::Background());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->CalvernetExpectsTraffic());
  Put(std::string(subsys::calvernet::kBrokenMarker), "");
  EXPECT_FALSE(cfg->CalvernetExpectsTraffic());  // asked anew, not fixed when built

  // Each setter returns the object it was called on, so the chain changes cfg in place. The last
  // one replaces the probe: CalvernetExpectsTraffic is true afterwards although the broken marker
  // is still there.
  Config& same = cfg->WithCalvernetEnabled(true).WithSplashScreenEnabled(true).WithPanelProtection(true)
                     .WithKnownProxiesSupport(true).WithCalvernetExpectsTraffic(true);
  EXPECT_EQ(&same, &*cfg);
  EXPECT_TRUE(cfg->CalvernetEnabled && cfg->SplashScreenEnabled && cfg->PanelProtection && cfg->KnownProxiesSupport);
  EXPECT_TRUE(cfg->CalvernetExpectsTraffic());

  // With false the direction leads the name, as in output-ports-udp; with true the ports-ips form
  // is used, here without a direction.
  EXPECT_EQ((PortBlockingIPSetInfo{"output", "udp", false}.ResolveName(IPv6)), "qtel.ipv6.output-ports-udp");
  EXPECT_EQ((PortBlockingIPSetInfo{"", "tcp", true}.ResolveName(IPv6)), "qtel.ipv6.ports-ips-tcp");
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset

/*
 * Checks the port list by laying out marker, flag and configuration files on a fake host and
 * asking for the redirected ports. Each table row starts from a cleared host, writes its files,
 * sets the host name and calls Init again, since the module keeps its reader and path between
 * calls. The result is compared as an ordered list, so order and duplicates matter as well as
 * content. Log lines are compared too, so that an ignored port does not go unnoticed.
 */
#include "tarrowind/subsys/calvernet/calvernet.h"

#include <gtest/gtest.h>

#include "tarrowind/common/cache/coraza/coraza.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/host_fixture.h"

namespace tarrowind::subsys::calvernet {
namespace {

using calvernet_mode::Mode;
using Ports = std::vector<common::Port>;

class CalvernetTest : public common::testing::HostFixture {};

TEST_F(CalvernetTest, BrokenMarkerAndRedirectMap) {
  EXPECT_TRUE(ExpectsTraffic());
  // The marker's presence alone counts; an empty file is enough.
  Put(std::string(kBrokenMarker), "");
  EXPECT_FALSE(ExpectsTraffic());

  auto map = PortRedirectMap();
  EXPECT_EQ(map, (std::map<common::Port, common::Port>{
                     {80, 52224}, {443, 52223}, {2082, 52230}, {2083, 52229}, {2086, 52228}, {2087, 52227},
                     {2095, 52232}, {2096, 52231}, {2222, 52235}, {8443, 52233}, {8880, 52234}}));
  // Changing the returned map must not reach the next caller's copy.
  map.erase(80);
  EXPECT_EQ(PortRedirectMap().at(80), 52224);
}

TEST_F(CalvernetTest, RedirectedPorts) {
  const std::string merged = bin_ / "merged.config";  // the configured merged file, not the default one
  const std::string integration = bin_ / "integration.conf";
  // The integration file's nginx setting has an effect only on a host with the platform's domain
  // suffix; two rows below differ in nothing but this name.
  const std::string platform_host = "web1" + std::string(common::cache::coraza::kTolvanhexAppDomainSuffix);
  struct Case {
    const char* name;
    Mode mode;
    std::vector<std::pair<std::string, std::string>> files;
    Ports want;
    // Rows that name no host run under this one, which is off the platform, and expect no warning.
    const char* host = "web1.example.org";
    const char* warning = nullptr;
  };
  const std::string cpanel(common::kCPanelMarker), da(common::kDirectAdminMarker),
      veranda(common::kVerandaFrontState), flags(common::kFeatureFlagsPath);
  // In apache mode the default web ports are gone, yet a configured 80 comes back: [80, 8080]
  // gives both. In standalone mode the duplicates of 80, 443 and 8080 fold into one each.
  const Case cases[] = {
      {"nothing special", Mode::Standalone, {}, {80, 443}},
      {"cPanel", Mode::Standalone, {{cpanel, ""}}, {80, 443, 2082, 2083, 2086, 2087, 2095, 2096}},
      {"apache mode", Mode::Apache, {}, {}},
      {"apache mode with web services", Mode::Apache, {{merged, "WEB_SERVICES:\n  http_ports: [80, 8080]\n"}},
       {80, 8080}},
      {"web services listed once", Mode::Standalone,
       {{merged, "WEB_SERVICES:\n  http_ports: [80, 8080, 8080]\n  https_ports: [443, 8443]\n"}},
       {80, 443, 8080, 8443}},
      {"web services unreadable", Mode::Standalone, {{merged, "WEB_SERVICES:\n  http_ports: [http]\n"}}, {80, 443}},
      {"not port numbers", Mode::Standalone, {{merged, "WEB_SERVICES:\n  http_ports: [0, 70000, 81]\n"}},
       {80, 81, 443}, "web1.example.org", "WARN Ignoring port 0 of section WEB_SERVICES: not a port number"},
      {"verandafront", Mode::Standalone, {{cpanel, ""}, {veranda, "on"}}, {2082, 2083, 2086, 2087, 2095, 2096}},
      {"Coraza for cPanel's Apache", Mode::Nginx, {{flags, R"({"flags":["coraza_for_cpanel_apache"]})"}}, {}},
      {"DirectAdmin", Mode::Standalone, {{da, ""}}, {80, 443, 2222}},
      {"Coraza forced by the integration file", Mode::Standalone,
       {{integration, "[web_server]\nserver_type=nginx\n"}}, {}, platform_host.c_str()},
      {"nginx integration off the platform", Mode::Standalone, {{integration, "[web_server]\nserver_type=nginx\n"}},
       {80, 443}},
      {"hybrid host", Mode::Standalone,
       {{integration, "[web_server]\nserver_type=apache\n"},
        {flags, R"({"flags":["coraza_for_tolvanhex_hybrid"]})"}},
       {}, platform_host.c_str()},
  };
  for (const auto& c : cases) {
    // Files of the previous row would change this one's answer. The merged and integration files
    // are removed by name as well.
    Clear();
    std::filesystem::remove(merged);
    std::filesystem::remove(integration);
    for (const auto& [path, content] : c.files) Put(path, content);
    HostName(c.host);
    // A new reader for each row, so that no settings read for an earlier row are carried over.
    Init(common::config_reader::NewConfigReader(merged), integration);
    // Takes away what the set-up logged, leaving only the messages of the call under test.
    Logs();
    EXPECT_EQ(RedirectedToCalvernetPorts(c.mode), c.want) << c.name;
    std::vector<std::string> logs;  // the configuration reader's own notes aside
    for (auto& l : Logs())
      if (!l.starts_with("INFO ")) logs.push_back(l);
    if (c.warning) {
      // The row with bad ports has two of them, 0 and 70000, and each gives a warning; only the
      // text of the first is compared.
      ASSERT_EQ(logs.size(), 2u) << c.name;
      EXPECT_EQ(logs[0], c.warning);
    } else {
      // The message is built only when the expectation fails, so front() is not reached on an
      // empty vector.
      EXPECT_TRUE(logs.empty()) << c.name << ": " << logs.front();
    }
  }
}

}  // namespace
}  // namespace tarrowind::subsys::calvernet

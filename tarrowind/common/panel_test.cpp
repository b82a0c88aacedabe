/*
 * Checks how a host's control panel is detected and what is derived from it: ports, mail
 * restriction, feature flags and the web server's audit-log paths. Tests based on the host fixture
 * put marker and configuration files at their fixed absolute paths, call the functions and compare
 * both the answers and the log lines they leave. Larger tests run tables of rows, clearing the
 * host before each row so that files of one row cannot decide the next. Environment variables, the
 * shared configuration readers and collected log lines outlast a row and are reset or drained
 * separately. Two integration tests add a second thread, which lets a waiting reader go once its
 * retry shows in the log.
 */
#include "tarrowind/common/panel.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "tarrowind/common/cache/coraza/coraza.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/host_fixture.h"
#include "tarrowind/common/integrationconfig.h"
#include "tarrowind/common/kw_config.h"

namespace tarrowind::common {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;
using testing::HostFixture;

// A string copy of the view, because the functions and fixture calls that take this path want a
// std::string, and a string_view does not convert to one implicitly.
const std::string kIntegration(kIntegrationConfigPath);

// Matches a part of a line, so an expected text may stop before the variable tail, such as a
// parser's own message or a retry delay.
bool Contains(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l.find(want) != std::string::npos) return true;
  return false;
}

// Each row overwrites the same file and looks up one key. The rows fix the order of the rules:
// blanks go first, then quotes, and the first matching line ends the search.
TEST(KWConfig, Values) {
  TempDir dir;
  // Longer than the limit of 65535 bytes that the expected error names.
  std::string long_line(70000, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::string key, sep;
    // In failing rows "{}" stands for the file's path, which is filled in when the texts are
    // compared.
    std::string want;  // value, or the error's text when `fails`
    bool fails = false;
  };
  // The quote row strips mixed quotes from both ends, so "'v'"" becomes v. The two long-line rows
  // differ in order: with k=1x in front, the search ends before it meets the long line; with the
  // long line in front, reading fails although k=2 follows.
  const Case cases[] = {
      {"blanks and single quotes", "  smtpmailgidonly = '1'  \n", "smtpmailgidonly", "=", "1"},
      {"double quotes", "k=\"v\"\n", "k", "=", "v"},
      {"every quote at both ends", "k = \"'v'\"\"\n", "k", "=", "v"},
      {"comment lines skipped", "# k=1\n// k=2\nk=3\n", "k", "=", "3"},
      {"first match wins", "k=1\nk=2\n", "k", "=", "1"},
      {"split at the first separator", "k=a=b\n", "k", "=", "a=b"},
      {"line without separator", "k\nk=5\n", "k", "=", "5"},
      {"other separator", "k: v\r\n", "k", ":", "v"},
      {"empty value", "k=\n", "k", "=", ""},
      {"case matters", "K=1\n", "k", "=", "key 'k' not found in file {}", true},
      {"key with blanks inside", "my key = 1\n", "my key", "=", "1"},
      {"line too long", "k=1x\n" + long_line + "\nk=2\n", "k", "=", "1x"},
      {"line too long before the key", long_line + "\nk=2\n", "k", "=",
       "error reading file {}: line longer than 65535 bytes", true},
  };
  for (const auto& c : cases) {
    std::string path = dir / "kw";
    WriteFile(path, c.content);
    auto v = ReadValueFromKWConfig(path, c.key, c.sep);
    if (c.fails) {
      // ASSERT and not EXPECT, since the next line takes the error out of the result, which is
      // there only after a failure. A failed ASSERT leaves the whole test, so later rows do not
      // run.
      ASSERT_FALSE(v) << c.name;
      // The pattern is chosen at run time, so it needs fmt::runtime; fmt otherwise wants a format
      // string known at compile time.
      EXPECT_EQ(v.error().Message(), fmt::format(fmt::runtime(c.want), path)) << c.name;
    } else {
      ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }
  // A file that cannot be opened gives a different error from a missing key, with the path in it
  // twice.
  auto missing = ReadValueFromKWConfig(dir / "none", "k", "=");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("error opening file {0}: open {0}: no such file or directory", dir / "none"));
}

class PanelTest : public HostFixture {};

TEST_F(PanelTest, DetectionAndPrecedence) {
  // Made once outside the loop, so the file that the variable names exists for all rows.
  TempDir elsewhere;
  WriteFile(elsewhere / "integration.conf", "[web_server]\n");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // "file" and "dir" pick the integration file and its directory; other text gives a path where
    // nothing exists.
    const char* env;  // QUORVANTEL_INTEGRATION_CONFIG_PATH, or null
    Panel want;
  };
  const std::string cpanel(kCPanelMarker), plesk(kPleskMarker), da(kDirectAdminMarker);
  // Marker files are written empty, so their existence alone decides, even for the integration
  // file. The directory rows show that a path must lead to a regular file: otherwise detection
  // goes on to the next candidate, as with DirectAdmin below a directory at the integration path.
  const Case cases[] = {
      {"nothing", {}, {}, nullptr, Panel::NoControlPanel},
      {"plesk", {plesk}, {}, nullptr, Panel::Plesk},
      {"cpanel", {cpanel}, {}, nullptr, Panel::cPanel},
      {"directadmin", {da}, {}, nullptr, Panel::DirectAdmin},
      {"plesk before cpanel", {cpanel, plesk}, {}, nullptr, Panel::Plesk},
      {"cpanel before directadmin", {da, cpanel}, {}, nullptr, Panel::cPanel},
      {"integration file wins", {cpanel, plesk, kIntegration}, {}, nullptr, Panel::GenericPanel},
      {"integration file named by the variable", {cpanel}, {}, "file", Panel::GenericPanel},
      {"variable naming a directory", {cpanel}, {}, "dir", Panel::cPanel},
      {"variable naming nothing", {}, {}, "missing", Panel::NoControlPanel},
      {"integration path is a directory", {da}, {kIntegration}, nullptr, Panel::DirectAdmin},
      {"panel program is a directory", {}, {cpanel}, nullptr, Panel::NoControlPanel},
  };
  for (const auto& c : cases) {
    Clear();
    for (const auto& f : c.files) Put(f, "");
    for (const auto& d : c.dirs) std::filesystem::create_directories(d);
    // The environment belongs to the process and survives Clear(), so each row either replaces the
    // variable or removes it.
    if (c.env) {
      std::string v = std::string(c.env) == "file"  ? elsewhere / "integration.conf"
                      : std::string(c.env) == "dir" ? elsewhere.path()
                                                    : elsewhere / "missing";
      setenv("QUORVANTEL_INTEGRATION_CONFIG_PATH", v.c_str(), 1);
    } else {
      unsetenv("QUORVANTEL_INTEGRATION_CONFIG_PATH");
    }
    // Names are compared so that a failure prints the panel's name and not an enum value.
    EXPECT_EQ(PanelName(GetHostingPanel()), PanelName(c.want)) << c.name;
  }
  // Keeps the variable out of the checks below and out of later tests, whichever row came last.
  unsetenv("QUORVANTEL_INTEGRATION_CONFIG_PATH");

  // A symbolic link to the panel's program counts; the answer follows the
  // files at once, with nothing remembered.
  Clear();
  Put("/usr/local/cpanel/bin/cpanel", "");
  std::filesystem::create_symlink("/usr/local/cpanel/bin/cpanel", cpanel);
  EXPECT_EQ(GetHostingPanel(), Panel::cPanel);
  // The link itself stays and now dangles, so detection must look at the link's target and not at
  // the link.
  Remove("/usr/local/cpanel/bin/cpanel");
  EXPECT_EQ(GetHostingPanel(), Panel::NoControlPanel);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(PanelTest, PanelPorts) {
  using Ports = std::vector<Port>;
  // data() serves as a C string here because the constant views a whole literal, so a terminating
  // zero follows it.
  Put(kPleskMarker.data(), "");
  EXPECT_EQ(PanelHTTPPorts(), Ports{8880});
  EXPECT_EQ(PanelHTTPSPorts(), Ports{8443});
  EXPECT_EQ(PanelCalvernetProtectedPorts(), Ports{});
  EXPECT_EQ(GetSMPTAllowUsers(), std::vector<std::string>{});
  Clear();
  Put(kCPanelMarker.data(), "");
  // Vectors compare in order, so the sequence of the ports is checked too. The outer parentheses
  // keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(PanelHTTPPorts(), (Ports{2082, 2095, 2086}));
  EXPECT_EQ(PanelHTTPSPorts(), (Ports{2083, 2096, 2087}));
  EXPECT_EQ(PanelCalvernetProtectedPorts(), (Ports{2082, 2083}));
  EXPECT_EQ(GetSMPTAllowUsers(), std::vector<std::string>{"cpanel"});
  Clear();
  EXPECT_EQ(PanelHTTPPorts(), Ports{});
  EXPECT_EQ(PanelHTTPSPorts(), Ports{});
  // A generic integration is a panel of its own kind but contributes no ports, just like a host
  // without a panel.
  Put(kIntegration, "[web_server]\n");
  EXPECT_EQ(PanelHTTPPorts(), Ports{});
  EXPECT_EQ(PanelHTTPSPorts(), Ports{});
}

TEST_F(PanelTest, DirectAdminPorts) {
  using Ports = std::vector<Port>;
  struct Case {
    const char* conf;  // null: no configuration file
    Ports http, https;
    // Null means that the row must leave the log empty.
    const char* warning = nullptr;
  };
  // Without a usable "port" the default is 2222, while "SSL_port" has no default. With is_SSL_on=1
  // the plain port moves to the HTTPS list behind SSL_port: 2300 and 2301 give no HTTP port and
  // HTTPS 2301, 2300. Zero or a negative number drops a port silently; text or 70000, above the
  // 16-bit range, brings a warning and the value used when the key is missing. A value of "yes"
  // does not switch SSL on.
  const Case cases[] = {
      {nullptr, {2222}, {}},
      {"", {2222}, {}},
      {"SSL_port=2223\nis_SSL_on=1\n", {}, {2223, 2222}},
      {"port=2300\nis_SSL_on=0\n", {2300}, {}},
      {"port = '2300'\nSSL_port=2301\n", {2300}, {2301}},
      {"port=2300\nSSL_port=2301\nis_SSL_on=\" 1 \"\n", {}, {2301, 2300}},
      {"port=2300\nis_SSL_on=yes\n", {2300}, {}},
      {"port=0\nis_SSL_on=1\n", {}, {}},
      {"port=-1\n", {}, {}},
      {"port=abc\n", {2222}, {}, "WARN Bad value for `port` in DirectAdmin configuration: abc"},
      {"port=70000\n", {2222}, {}, "WARN Bad value for `port` in DirectAdmin configuration: 70000"},
      {"SSL_port=x443\n", {2222}, {}, "WARN Bad value for `SSL_port` in DirectAdmin configuration: x443"},
      {"# port=2400\nport=2401\n", {2401}, {}},
  };
  for (const auto& c : cases) {
    Clear();
    Put(kDirectAdminMarker.data(), "");
    if (c.conf) Put(kDirectAdminConfig.data(), c.conf);
    std::string what = c.conf ? c.conf : "(no file)";
    EXPECT_EQ(PanelHTTPPorts(), c.http) << what;
    EXPECT_EQ(PanelHTTPSPorts(), c.https) << what;
    // Read after both calls, because either of them may write the warning.
    auto logs = Logs();
    // The text after << is evaluated only when the check fails, so logs.front() is not reached on
    // an empty list.
    if (c.warning)
      EXPECT_TRUE(Contains(logs, c.warning)) << what;
    else
      EXPECT_TRUE(logs.empty()) << what << ": " << logs.front();
  }
}

TEST_F(PanelTest, MailConflict) {
  EXPECT_FALSE(GetSMPTConflictStatus());
  Put(kCPanelConfig.data(), "smtpmailgidonly=1\n");
  EXPECT_FALSE(GetSMPTConflictStatus());  // not a cPanel host
  // The configuration from the step before is still in place, so the marker alone turns the answer
  // to true.
  Put(kCPanelMarker.data(), "");
  EXPECT_TRUE(GetSMPTConflictStatus());
  Put(kCPanelConfig.data(), "smtpmailgidonly=0\n");
  EXPECT_FALSE(GetSMPTConflictStatus());
  Put(kCPanelConfig.data(), "maxemailsperhour=100\n");
  // Discards earlier lines, so that the count below covers just the next call.
  Logs();
  EXPECT_FALSE(GetSMPTConflictStatus());
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "WARN key 'smtpmailgidonly' not found in file /var/cpanel/cpanel.config");
}

TEST_F(PanelTest, VerandaFrontState) {
  const std::string state(kVerandaFrontState);
  // The text is trimmed and compared without regard to case, but must be "on" as a whole; "on on"
  // does not count.
  const std::pair<const char*, bool> cases[] = {
      {"on", true}, {" ON \n", true}, {"off", false}, {"", false}, {"on on", false},
  };
  EXPECT_FALSE(IsVerandaFrontEnabled());
  for (auto [content, want] : cases) {
    Put(state, content);
    EXPECT_EQ(IsVerandaFrontEnabled(), want) << content;
  }
  Remove(state);
  // A directory where the file should be reads as "off" and, like a missing file, leaves nothing
  // in the log.
  std::filesystem::create_directories(state);
  EXPECT_FALSE(IsVerandaFrontEnabled());
  EXPECT_TRUE(Logs().empty());
}

TEST_F(PanelTest, FeatureFlagSwitch) {
  const std::string merged(kMergedConfigDefaultPath), flags(kFeatureFlagsPath);
  struct Case {
    const char* name;
    const char* merged;  // null: no merged configuration
    const char* flags;   // null: no feature-flag file
    bool want;
    // The start of the expected log line; what the parser adds after it is not compared. Null
    // means no line at all.
    const char* log = nullptr;
  };
  const char* listed = R"({"flags": ["other", "coraza_for_cpanel_apache"], "version": 3})";
  // 300 levels exceed the limit of 256, and the brackets balance, so depth and not syntax is what
  // fails.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Only a YAML boolean false switches the flags off; the text "false", the number 0 and a file
  // that does not parse leave them on. The flag file has two accepted shapes: a "flags" list of
  // names, matched with case, or an object whose member for the flag holds a value that counts as
  // true, such as true or "yes" but not 0. A flag file that is missing or broken means off.
  const Case cases[] = {
      {"listed, no merged configuration", nullptr, listed, true},
      {"listed, no section CALVERNET", "FIREWALL:\n  backend: x\n", listed, true},
      {"switched off", "CALVERNET:\n  use_feature_flags: false\n", listed, false},
      {"switched off, capitalised", "CALVERNET:\n  use_feature_flags: False\n", listed, false},
      {"switched on", "CALVERNET:\n  use_feature_flags: true\n", listed, true},
      {"quoted text is not a boolean", "CALVERNET:\n  use_feature_flags: \"false\"\n", listed, true},
      {"a number is not a boolean", "CALVERNET:\n  use_feature_flags: 0\n", listed, true},
      {"empty merged configuration", "", listed, true},
      {"merged configuration not YAML", "CALVERNET: [unclosed\n", listed, true,
       "ERROR Failed to parse merged config \"/etc/sysconfig/quorvantel/quorvantel-merged.config\": "},
      {"not listed", nullptr, R"({"flags": ["Coraza_for_cpanel_apache"]})", false},
      {"no flags", nullptr, R"({"other": 1})", false},
      {"no flag file", nullptr, nullptr, false},
      {"flag file not JSON", nullptr, "{\"flags\": [", false,
       "ERROR Failed to parse feature flags file \"/var/quorvantel/feature_flags.json\": "},
      {"nested too deeply", nullptr, deep.c_str(), false,
       "ERROR Failed to parse feature flags file \"/var/quorvantel/feature_flags.json\": nesting deeper than 256"},
      {"flags not a list", nullptr, R"({"flags": "coraza_for_cpanel_apache"})", false},
      {"object of flag values", nullptr, R"({"coraza_for_cpanel_apache": true, "other": false})", true},
      {"object of flag values, off", nullptr, R"({"coraza_for_cpanel_apache": false})", false},
      {"object, on by a non-empty text", nullptr, R"({"coraza_for_cpanel_apache": "yes"})", true},
      {"object, off by zero", nullptr, R"({"coraza_for_cpanel_apache": 0, "other": true})", false},
  };
  for (const auto& c : cases) {
    Clear();
    // Drops lines left from the previous row, as several rows log errors on purpose.
    Logs();
    // Each case is a first start.
    config_reader::ForgetSharedConfigReaders();
    // A null leaves the file out, which is a different case from the row that writes an empty one.
    if (c.merged) Put(merged, c.merged);
    if (c.flags) Put(flags, c.flags);
    EXPECT_EQ(FeatureFlagEnabled("coraza_for_cpanel_apache"), c.want) << c.name;
    EXPECT_EQ(UseCoraza4cPanel(), c.want) << c.name;
    auto logs = Logs();
    if (c.log)
      EXPECT_TRUE(Contains(logs, c.log)) << c.name;
    else
      EXPECT_TRUE(logs.empty()) << c.name << ": " << logs.front();
  }
  // A running agent keeps the switch as it last read while the merged
  // configuration is cut short or gone, as it keeps every other setting.
  Clear();
  // Without this the switch read in the last table row could carry over into the sequence below.
  config_reader::ForgetSharedConfigReaders();
  Put(merged, "CALVERNET:\n  use_feature_flags: false\n");
  Put(flags, listed);
  EXPECT_FALSE(FeatureFlagEnabled("coraza_for_cpanel_apache"));
  // In the table an empty file on a first start leaves flags on; here the false read before it
  // still holds.
  Put(merged, "");
  EXPECT_FALSE(FeatureFlagEnabled("coraza_for_cpanel_apache"));
  std::filesystem::remove(merged);
  EXPECT_FALSE(FeatureFlagEnabled("coraza_for_cpanel_apache"));
  // A complete file replaces the remembered switch, so the flag is looked up again without a
  // restart.
  Put(merged, "CALVERNET:\n  use_feature_flags: true\n");
  EXPECT_TRUE(FeatureFlagEnabled("coraza_for_cpanel_apache"));

  // The switch was last read as true, so the lookup reaches the flag file, where a directory now
  // stands. The failed read is logged and the flag counts as off.
  Clear();
  std::filesystem::create_directories(flags);
  EXPECT_FALSE(FeatureFlagEnabled("coraza_for_cpanel_apache"));
  EXPECT_TRUE(Contains(Logs(), "ERROR Failed to read feature flags file \"/var/quorvantel/feature_flags.json\": read "
                               "/var/quorvantel/feature_flags.json: not a regular file"));
}

TEST_F(PanelTest, EasyApachePaths) {
  auto none = GetEA4Paths();
  ASSERT_TRUE(none);
  // Two levels are checked: the call succeeded, and the optional inside is empty because the
  // marker is absent.
  EXPECT_FALSE(*none);
  // With the marker in place a missing paths file is an error and no longer "no EasyApache 4".
  Put(kEA4Marker.data(), "");
  auto unreadable = GetEA4Paths();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "open /etc/cpanel/ea4/paths.conf: no such file or directory");
  // "# paths" and "no separator" fall away because they hold no "=". dir_conf is split at its
  // first "=", giving /etc/apache2/conf=x. Of the two dir_logs lines the later one wins, unlike in
  // ReadValueFromKWConfig, where the first match does.
  Put(kEA4PathsConfig.data(), "# paths\ndir_logs = /var/log/apache2\ndir_conf=/etc/apache2/conf=x\nno separator\n"
                              "dir_logs=/usr/local/apache/logs\n");
  auto paths = GetEA4Paths();
  // Both levels must hold a value before the double dereference below.
  ASSERT_TRUE(paths && *paths);
  EXPECT_EQ(**paths, (std::map<std::string, std::string>{{"dir_conf", "/etc/apache2/conf=x"},
                                                         {"dir_logs", "/usr/local/apache/logs"}}));
}

TEST_F(PanelTest, AuditLogPaths) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Handed straight to the functions, so the rows need no panel marker, only the files that
    // alter the paths.
    Panel panel;
    std::string file, dir;  // the file, or the error's text; the directory
    bool fails = false;
  };
  const std::string ea4(kEA4Marker), paths(kEA4PathsConfig), veranda(kVerandaFrontState),
      flags(kFeatureFlagsPath);
  // The verandafront row has the EasyApache 4 marker but no paths file and still succeeds, so that
  // state is decided before EasyApache 4 is looked at. A trailing slash in dir_logs is not doubled
  // in the result, and an empty dir_logs falls back to /etc/apache2/logs.
  const Case cases[] = {
      {"plesk", {}, Panel::Plesk, "/var/log/modsec_audit.log", "/var/log/apache2/modsec_audit"},
      {"directadmin", {}, Panel::DirectAdmin, "/var/log/httpd/modsec_audit.log", "/var/log/modsec_audit"},
      {"cpanel without EasyApache 4", {}, Panel::cPanel, "/usr/local/apache/logs/modsec_audit.log",
       "/var/log/apache2/modsec_audit"},
      {"cpanel with EasyApache 4", {{ea4, ""}, {paths, "dir_logs=/var/log/apache2/\n"}}, Panel::cPanel,
       "/var/log/apache2/modsec_audit.log", "/var/log/apache2/modsec_audit"},
      {"EasyApache 4 without dir_logs", {{ea4, ""}, {paths, "dir_logs=\n"}}, Panel::cPanel,
       "/etc/apache2/logs/modsec_audit.log", "/var/log/apache2/modsec_audit"},
      {"EasyApache 4 without paths", {{ea4, ""}}, Panel::cPanel,
       "open /etc/cpanel/ea4/paths.conf: no such file or directory", "/var/log/apache2/modsec_audit", true},
      {"EasyApache 4 with a relative dir_logs", {{ea4, ""}, {paths, "dir_logs=logs\n"}}, Panel::cPanel,
       "EasyApache 4 audit log \"logs/modsec_audit.log\" is not an absolute path", "/var/log/apache2/modsec_audit",
       true},
      {"cpanel with verandafront", {{ea4, ""}, {veranda, "on\n"}}, Panel::cPanel,
       "/var/log/quorvantel/modsec_audit.log", "/var/log/quorvantel/modsec_audit"},
      {"cpanel with Coraza for Apache", {{flags, R"({"flags":["coraza_for_cpanel_apache"]})"}}, Panel::cPanel,
       "/var/log/quorvantel/modsec_audit.log", "/var/log/quorvantel/modsec_audit"},
      {"no panel", {}, Panel::NoControlPanel, "", ""},
  };
  for (const auto& c : cases) {
    Clear();
    for (const auto& [path, content] : c.files) Put(path, content);
    auto file = GetAuditLogPath(ctx, c.panel, kIntegration);
    if (c.fails) {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error().Message(), c.file) << c.name;
    } else {
      ASSERT_TRUE(file) << c.name << ": " << file.error().Message();
      EXPECT_EQ(*file, c.file) << c.name;
    }
    // Expected to succeed even in rows where the file fails, since on cPanel the directory does
    // not come from EasyApache 4's paths.
    auto dir = GetAuditLogDirPath(ctx, c.panel, kIntegration);
    ASSERT_TRUE(dir) << c.name;
    EXPECT_EQ(*dir, c.dir) << c.name;
  }
  // Without a panel both paths come from these variables; the "no panel" row above sees them unset
  // and expects empty texts.
  setenv("QUORVANTEL_NOCP_MODSEC_AUDIT_LOG", "/srv/log/audit.log", 1);
  setenv("QUORVANTEL_NOCP_MODSEC_AUDIT_LOG_DIR", "/srv/log/audit", 1);
  EXPECT_EQ(GetAuditLogPath(ctx, Panel::NoControlPanel, kIntegration).value(), "/srv/log/audit.log");
  EXPECT_EQ(GetAuditLogDirPath(ctx, Panel::NoControlPanel, kIntegration).value(), "/srv/log/audit");
}

class IntegrationTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A skip raised in the base SetUp() returns from that function alone, so this one has to stop
    // by itself.
    if (IsSkipped()) return;
    config::IntegrationReaderConfig cfg;
    cfg.IntegrationConfigPath = kIntegration;
    cfg.AuditLogPathKey = "modsec_audit_log";
    cfg.AuditLogDirPathKey = "modsec_audit_logdir";
    // Caps the pause between retries at 200 ms, so the tests that wait for a retry end quickly.
    cfg.BackoffMaxInterval = std::chrono::milliseconds(200);
    InitIntegrationConfigReader(cfg);
    // A name outside the hosting platform, so that the integration file's own keys decide unless a
    // test changes it.
    HostName("web1.example.org");
  }
};

TEST_F(IntegrationTest, KeysOfSectionWebServer) {
  auto ctx = base::Context::Background();
  Put(kIntegration,
      "[web_server]\nserver_type = apache\nmodsec_audit_log = \"/var/log/nginx/audit.log\"\n"
      "modsec_audit_logdir=/var/log/nginx/audit\n");
  EXPECT_EQ(GetAuditLogPath(ctx, Panel::GenericPanel, kIntegration).value(), "/var/log/nginx/audit.log");
  EXPECT_EQ(GetAuditLogDirPath(ctx, Panel::GenericPanel, kIntegration).value(), "/var/log/nginx/audit");
  EXPECT_EQ(GetKeyFromIntegrationConfig(kIntegration, "server_type").value(), "apache");

  auto missing_key = GetKeyFromIntegrationConfig(kIntegration, "nope");
  ASSERT_FALSE(missing_key);
  // Tests the kind of error apart from its text, as callers can tell a missing key from a missing
  // section this way.
  EXPECT_TRUE(missing_key.error().Is(ErrIntegrationKeyMissing()));
  EXPECT_EQ(missing_key.error().Message(), "integration config: key missing: \"nope\"");

  Put(kIntegration, "[Web_Server]\nmodsec_audit_logdir=/x\n");
  // Section names match with case, so [Web_Server] is not found. The directory is asked for
  // because it is read once; the file lookup would wait for its key, and the background context
  // never ends.
  auto missing_section = GetAuditLogDirPath(ctx, Panel::GenericPanel, kIntegration);
  ASSERT_FALSE(missing_section);
  EXPECT_TRUE(missing_section.error().Is(ErrIntegrationSectionMissing()));
  EXPECT_EQ(missing_section.error().Message(), "integration config: section missing: \"web_server\"");

  // A path the audit-log sensor would follow must be absolute.
  Put(kIntegration, "[web_server]\nmodsec_audit_log=audit.log\nmodsec_audit_logdir=../audit\n");
  // The key is present, so a relative path is reported at once and does not start the wait.
  auto relative = GetAuditLogPath(ctx, Panel::GenericPanel, kIntegration);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "integration audit log \"audit.log\" is not an absolute path");
  EXPECT_FALSE(GetAuditLogDirPath(ctx, Panel::GenericPanel, kIntegration));

  auto unreadable = GetKeyFromIntegrationConfig("/nonexistent.conf", "k");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "open /nonexistent.conf: no such file or directory");
}

// A generic integration without the audit-log key keeps the reader waiting
// until the key appears.
TEST_F(IntegrationTest, WaitsForTheAuditLogKey) {
  Put(kIntegration, "[web_server]\nserver_type = nginx\n");
  std::atomic<bool> retried{false};
  // Filled by the writer thread and read here only after join(), so it needs no lock.
  std::vector<std::string> seen;
  std::thread writer([&] {
    // Lines are gathered across polls, so the check still finds a retry line that an earlier poll
    // took. The key is written only after that, which proves that the reader really waited.
    qtel::testing::WaitUntil([&] {
      auto lines = Logs();
      seen.insert(seen.end(), lines.begin(), lines.end());
      return Contains(seen, "retrying in");
    });
    retried = true;
    Put(kIntegration, "[web_server]\nserver_type = nginx\nmodsec_audit_log=/var/log/late.log\n");
  });
  // Blocks this thread until the key appears, which is why the writer has to be running already.
  auto got = GetAuditLogPath(base::Context::Background(), Panel::GenericPanel, kIntegration);
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would end the
  // process.
  writer.join();
  ASSERT_TRUE(retried);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/var/log/late.log");
  EXPECT_TRUE(Contains(seen, "DEBUG \"/etc/sysconfig/quorvantel/integration.conf\" integration config: key missing: "
                             "\"modsec_audit_log\", retrying in "))
      << seen.front();
}

TEST_F(IntegrationTest, RetryEndsWithTheContext) {
  Put(kIntegration, "[web_server\n");  // not INI at all
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> seen;
  // cancel is copied by an init capture, because a structured binding could not be captured by
  // name before C++20.
  std::thread stopper([&, cancel = cancel] {
    qtel::testing::WaitUntil([&] {
      auto lines = Logs();
      seen.insert(seen.end(), lines.begin(), lines.end());
      return Contains(seen, "retrying in");
    });
    // Comes after a logged retry, so the call is ended while it is retrying and not before its
    // first attempt.
    cancel();
  });
  // The file is never mended, so the cancelled context is the one way out of the retries.
  auto got = GetKeyFromIntegrationConfigWithRetry(ctx, kIntegration, "modsec_audit_log");
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
  // A file that does not parse leaves an ERROR line of its own and then a WARN line for the retry;
  // a key that is merely missing retries at DEBUG.
  EXPECT_TRUE(Contains(seen, "ERROR unclosed section: [web_server"));
  EXPECT_TRUE(Contains(seen, "WARN \"/etc/sysconfig/quorvantel/integration.conf\" unclosed section: [web_server, "
                             "retrying in "));
}

// On the hosting platform the integration file's server type picks Coraza's
// audit log in place of the file's own key.
TEST_F(IntegrationTest, PlatformHostsUseCorazaLogs) {
  auto ctx = base::Context::Background();
  const std::string flags(kFeatureFlagsPath);
  HostName(std::string("site") + std::string(cache::coraza::kTolvanhexAppDomainSuffix));
  // On a platform host nginx needs no feature flag. The file has no audit-log key either, so a
  // lookup that went by the key would wait here.
  Put(kIntegration, "[web_server]\nserver_type = nginx\n");
  EXPECT_EQ(GetAuditLogPath(ctx, Panel::GenericPanel, kIntegration).value(), "/var/log/quorvantel/modsec_audit.log");
  EXPECT_EQ(GetAuditLogDirPath(ctx, Panel::GenericPanel, kIntegration).value(), "/var/log/quorvantel/modsec_audit");

  // With Apache the platform name is not enough: until the flag is listed, the file's own paths
  // apply.
  Put(kIntegration, "[web_server]\nserver_type = apache\nmodsec_audit_log=/a.log\nmodsec_audit_logdir=/a\n");
  EXPECT_FALSE(IsTolvanhexHybrid(kIntegration));
  EXPECT_EQ(GetAuditLogPath(ctx, Panel::GenericPanel, kIntegration).value(), "/a.log");
  Put(flags, R"({"flags":["coraza_for_tolvanhex_hybrid"]})");
  EXPECT_TRUE(IsTolvanhexHybrid(kIntegration));
  EXPECT_EQ(GetAuditLogPath(ctx, Panel::GenericPanel, kIntegration).value(), "/var/log/quorvantel/modsec_audit.log");
  EXPECT_EQ(GetAuditLogDirPath(ctx, Panel::GenericPanel, kIntegration).value(), "/var/log/quorvantel/modsec_audit");

  // Off the platform the flag alone changes nothing.
  HostName("web1.example.org");
  // The flag file and server_type are unchanged, so the host name alone turns the answer back to
  // the file's own key.
  EXPECT_FALSE(IsTolvanhexHybrid(kIntegration));
  EXPECT_EQ(GetAuditLogPath(ctx, Panel::GenericPanel, kIntegration).value(), "/a.log");
}

}  // namespace
}  // namespace tarrowind::common

#include "tarrowind/common/config_reader/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/oserror.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common::config_reader {
namespace {

using namespace std::chrono_literals;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

// Sets the file's modification time to `sec` seconds after the epoch.
void SetMtime(const std::string& path, time_t sec, int flags = 0) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, flags), 0);
}

// A file holding only DOS's default_limit, dated 2000, and its reader.
struct DosLimitFile {
  TempDir dir;
  const std::string path = dir / "merged";
  ConfigReader r{(Write(path, 1, 2000), path)};
  int64_t Limit() { return r.GetSection<Dos>("DOS").value().DefaultLimit; }
  static void Write(const std::string& path, int64_t limit, time_t mtime) {
    WriteFile(path, fmt::format("DOS:\n  default_limit: {}\n", limit));
    SetMtime(path, mtime);
  }
};

// Asks for one section and keeps only whether that worked.
template <class T>
std::function<base::Status(ConfigReader&)> Probe(std::string name) {
  return [name](ConfigReader& r) -> base::Status {
    auto v = r.GetSection<T>(name);
    if (!v) return std::unexpected(v.error());
    return {};
  };
}

constexpr const char* kMerged = R"(
FIREWALL:
  backend: iptables
  TCP_IN_IPv4: ["22", "80:90"]
  TCP_OUT_IPv4: ["1:65535"]
  UDP_IN_IPv4: []
  UDP_OUT_IPv6: ["53"]
  port_blocking_mode: deny
  block_port_scan: true
  unknown_key: 1
CALVERNET:
  enable: true
  known_proxies_support: yes
  use_feature_flags: true
WEB_SERVICES:
  http_ports: [80, 8080]
  https_ports: [443]
NETWORK_INTERFACE:
  eth_device:
  eth6_device: ""
  eth_device_skip: [lo, docker0]
ENHANCED_DOS:
  enabled: true
  action: blacklist
  timeframe: 60
DOS:
  default_limit: 250
  enabled: true
  interval: 30
  port_limits:
    "80": 500
    443: 600
MOD_SEC_BLOCK_BY_SEVERITY:
  check_period: 120
  enable: true
  max_incidents: 10
  severity_limit: 2
MOD_SEC_BLOCK_BY_CUSTOM_RULE:
  "33332":
    check_period: 60
    max_incidents: 3
CONTROL_PANEL:
  compromised_user_admin_notification: true
  smart_advice_allowed: false
INCIDENT_LOGGING:
  limit: 5000000000
  min_log_level: 4
  num_days: 30
  ui_autorefresh_timeout: 10
SMTP_BLOCKING:
  allow_groups: [mail]
  allow_local: true
  allow_users: [root, exim]
  enable: true
  ports: [25, 587]
  redirect: false
CPHULK:
  path: /var/cpanel/logs/cphulkd.log
  interval: 1m30s
ERROR_REPORTING:
  enable: true
)";

TEST(ConfigReader, DecodesEverySection) {
  TempDir dir;
  WriteFile(dir / "merged", kMerged);
  ConfigReader r(dir / "merged");

  auto fw = r.GetSection<Firewall>("FIREWALL");
  ASSERT_TRUE(fw) << fw.error().Message();
  EXPECT_EQ(fw->Backend, "iptables");
  EXPECT_EQ(fw->TCPInIPv4, (std::vector<std::string>{"22", "80:90"}));
  EXPECT_EQ(fw->TCPOutIPv4, std::vector<std::string>{"1:65535"});
  EXPECT_TRUE(fw->UDPInIPv4.empty());
  EXPECT_EQ(fw->UDPOutIPv6, std::vector<std::string>{"53"});
  EXPECT_EQ(fw->PortBlockingMode, "deny");
  EXPECT_TRUE(fw->BlockPortScan);

  EXPECT_EQ(r.GetSection<CalverNet>("CALVERNET").value(), (CalverNet{.Enable = true, .KnownProxiesSupport = true}));
  EXPECT_EQ(r.GetSection<WebServices>("WEB_SERVICES").value(), (WebServices{{80, 8080}, {443}}));
  auto ni = r.GetSection<NetworkInterface>("NETWORK_INTERFACE").value();
  EXPECT_EQ(ni.EthDevice, std::nullopt);  // given with no value
  EXPECT_EQ(ni.Eth6Device, std::optional<std::string>(""));  // empty quoted text
  EXPECT_EQ(ni.EthDeviceSkip, (std::vector<std::string>{"lo", "docker0"}));
  EXPECT_EQ(r.GetSection<EnhancedDos>("ENHANCED_DOS").value(), (EnhancedDos{true, "blacklist"}));
  EXPECT_EQ(r.GetSection<Dos>("DOS").value(), (Dos{250, true, 30, {{"80", 500}, {"443", 600}}}));
  EXPECT_EQ(r.GetSection<ModSecBlockBySeverity>("MOD_SEC_BLOCK_BY_SEVERITY").value(),
            (ModSecBlockBySeverity{120, true, 10, 2}));
  EXPECT_EQ(r.GetSection<ModSecBlockByCustomRule>("MOD_SEC_BLOCK_BY_CUSTOM_RULE").value(),
            (ModSecBlockByCustomRule{{"33332", {60, 3}}}));
  EXPECT_EQ(r.GetSection<ControlPanel>("CONTROL_PANEL").value(), (ControlPanel{true, false, false, false}));
  EXPECT_EQ(r.GetSection<IncidentLogging>("INCIDENT_LOGGING").value(), (IncidentLogging{5000000000, 4, 30, 10}));
  EXPECT_EQ(r.GetSection<SMTPBlocking>("SMTP_BLOCKING").value(),
            (SMTPBlocking{{"mail"}, true, {"root", "exim"}, true, {25, 587}, false}));
  EXPECT_EQ(r.GetSection<CpHulk>("CPHULK").value(), (CpHulk{"/var/cpanel/logs/cphulkd.log", 90s}));
}

TEST(ConfigReader, ShippedExample) {
  ConfigReader r(qtel::testing::SourceDir() + "/examples/quorvantel-merged.config");
  auto fw = r.GetSection<Firewall>("FIREWALL");
  ASSERT_TRUE(fw) << fw.error().Message();
  EXPECT_EQ(fw->TCPInIPv4.size(), 13u);
  EXPECT_EQ(fw->PortBlockingMode, "ALLOW");
  EXPECT_EQ(r.GetSection<WebServices>("WEB_SERVICES").value(), (WebServices{{80}, {443}}));
  EXPECT_EQ(r.GetSection<NetworkInterface>("NETWORK_INTERFACE").value(), NetworkInterface{});
  EXPECT_EQ(r.GetSection<EnhancedDos>("ENHANCED_DOS").value(), (EnhancedDos{false, "graylist"}));
  EXPECT_EQ(r.GetSection<Dos>("DOS").value(), (Dos{250, true, 30, {}}));
  EXPECT_EQ(r.GetSection<CpHulk>("CPHULK").value(), CpHulk{});
}

TEST(ConfigReader, AccessLoggerSections) {
  TempDir dir;
  WriteFile(dir / "vtl.conf", R"(
groups:
  ipv4: 5
  ipv6: 6
rules:
  "qutel-ssh":
    id: 1001
    name: ssh scan
    severity: 3
)");
  auto r = NewConfigReader(dir / "vtl.conf");
  EXPECT_EQ(GetSection<NFlogGroups>(*r, "groups").value(), (NFlogGroups{5, 6}));
  EXPECT_EQ(GetSection<Rules>(*r, "rules").value(), (Rules{{"qutel-ssh", {1001, "ssh scan", 3}}}));
}

TEST(ConfigReader, AbsentAndNullSectionsAreEmptyRecords) {
  TempDir dir;
  struct Case {
    const char* text;
  } cases[] = {{"OTHER: 1\n"}, {"FIREWALL:\n"}, {"FIREWALL: null\n"}, {"FIREWALL: ~\n"}};
  for (const auto& c : cases) {
    WriteFile(dir / "merged", c.text);
    ConfigReader r(dir / "merged");
    auto fw = r.GetSection<Firewall>("FIREWALL");
    ASSERT_TRUE(fw) << c.text << ": " << fw.error().Message();
    EXPECT_EQ(*fw, Firewall{}) << c.text;
  }
  WriteFile(dir / "merged", "CALVERNET:\n  enable: true\n");
  ConfigReader r(dir / "merged");
  EXPECT_EQ(r.GetSection<CalverNet>("CALVERNET").value(), CalverNet{.Enable = true});
}

// An empty document holds no settings: every section is absent. That is so
// only before any document with settings has read (a first start): after
// one, an empty document is a file its writer has just cut short, and the
// settings that read last stay. "{}" is a map written on purpose.
TEST(ConfigReader, EmptyDocumentHasNoSettings) {
  time_t mtime = 2000;
  for (const char* text : {"", "\n  \n", "# all settings go here\n", "---\n", "~\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    TempDir dir;
    const std::string path = dir / "merged";
    WriteFile(path, text);
    SetMtime(path, 1000);
    ConfigReader r(path);
    auto dos = r.GetSection<Dos>("DOS");
    ASSERT_TRUE(dos) << dos.error().Message();
    EXPECT_EQ(*dos, Dos{});
    EXPECT_EQ(r.HasNoSettings(), true);
    // Settings at last; then the writer cuts the file short again.
    DosLimitFile::Write(path, 4, ++mtime);
    EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 4);
    EXPECT_EQ(r.HasNoSettings(), false);
    WriteFile(path, text);
    SetMtime(path, ++mtime);
    EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 4);
    EXPECT_EQ(r.HasNoSettings(), false);
  }
  DosLimitFile f;
  ASSERT_EQ(f.Limit(), 1);
  WriteFile(f.path, "{}\n");
  SetMtime(f.path, ++mtime);
  EXPECT_EQ(f.r.GetSection<Dos>("DOS").value(), Dos{});
  EXPECT_EQ(f.r.HasNoSettings(), false);
  std::filesystem::remove(f.path);
  EXPECT_EQ(f.r.HasNoSettings(), false);
}

TEST(ConfigReader, WrongKindsFailAndAreNotCached) {
  TempDir dir;
  struct Case {
    const char* text;
    std::function<base::Status(ConfigReader&)> get;
    const char* part;  // expected in the message
  } cases[] = {
      {"FIREWALL:\n  TCP_IN_IPv4: 22\n", Probe<Firewall>("FIREWALL"), "line 2: cannot unmarshal !!int `22` into list"},
      {"FIREWALL: [1, 2]\n", Probe<Firewall>("FIREWALL"), "cannot unmarshal !!seq into a Firewall record"},
      {"CALVERNET:\n  enable: 1\n", Probe<CalverNet>("CALVERNET"), "`1` into bool"},
      {"CALVERNET:\n  enable: \"true\"\n", Probe<CalverNet>("CALVERNET"), "!!str `true` into bool"},
      {"DOS:\n  default_limit: many\n", Probe<Dos>("DOS"), "!!str `many` into int"},
      {"DOS:\n  default_limit: 1.5\n", Probe<Dos>("DOS"), "into int"},
      {"DOS:\n  default_limit: 3000000000\n", Probe<Dos>("DOS"), "into int"},
      {"DOS:\n  port_limits: [80]\n", Probe<Dos>("DOS"), "!!seq into map"},
      {"WEB_SERVICES:\n  http_ports: [80, http]\n", Probe<WebServices>("WEB_SERVICES"), "`http` into int"},
      {"NETWORK_INTERFACE:\n  eth_device: [a]\n", Probe<NetworkInterface>("NETWORK_INTERFACE"), "into string"},
      {"CPHULK:\n  interval: 30\n", Probe<CpHulk>("CPHULK"), "!!int `30` into duration"},
      {"CPHULK:\n  interval: soon\n", Probe<CpHulk>("CPHULK"), "soon"},
      {"FIREWALL: [unclosed\n", Probe<Firewall>("FIREWALL"), "yaml: line"},
      {"- a list\n- at the top\n", Probe<Firewall>("FIREWALL"), "cannot unmarshal"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "merged", c.text);
    SetMtime(dir / "merged", 1000);
    ConfigReader r(dir / "merged");
    auto st = c.get(r);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().Message().find(c.part), std::string::npos) << c.text << " gave " << st.error().Message();
    // Nothing was cached: the mended file is read at once, without a newer time.
    WriteFile(dir / "merged", "{}\n");
    SetMtime(dir / "merged", 1000);
    EXPECT_TRUE(c.get(r)) << c.text;
  }
}

// Any change of the file is read, whatever its modification time says: a
// file put in its place (renamed over it, copied or restored from a backup
// with its times kept) or rewritten within one tick of a coarse clock. A
// look at a file that has not changed reads nothing.
TEST(ConfigReader, AnyChangeOfTheFileIsReadWhateverItsTime) {
  const struct {
    const char* name;
    std::function<void(const std::string& path, int64_t limit)> change;
  } cases[] = {
      {"renamed over it with an older time",
       [](const std::string& path, int64_t limit) {
         DosLimitFile::Write(path + ".restored", limit, 1000);
         std::filesystem::rename(path + ".restored", path);
       }},
      {"rewritten in place, same size, time set back",
       [](const std::string& path, int64_t limit) { DosLimitFile::Write(path, limit, 1000); }},
      {"rewritten in place, same size, same time",
       [](const std::string& path, int64_t limit) { DosLimitFile::Write(path, limit, 2000); }},
      {"rewritten in place with a later time",
       [](const std::string& path, int64_t limit) { DosLimitFile::Write(path, limit, 3000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DosLimitFile f;
    ASSERT_EQ(f.Limit(), 1);
    c.change(f.path, 2);
    EXPECT_EQ(f.Limit(), 2);
    // And back again the same way.
    c.change(f.path, 3);
    EXPECT_EQ(f.Limit(), 3);
  }
}

// A section read alongside another one sees the file as that one's look
// found it: a change is taken up at the next GetSection, for both.
TEST(ConfigReader, SectionReadAlongsideFollowsTheLastLook) {
  TempDir dir;
  const std::string path = dir / "merged";
  WriteFile(path, "DOS:\n  default_limit: 1\nFIREWALL:\n  block_port_scan: false\n");
  SetMtime(path, 2000);
  ConfigReader r(path);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 1);
  EXPECT_FALSE(r.GetSectionAlongside<Firewall>("FIREWALL").value().BlockPortScan);
  WriteFile(path, "DOS:\n  default_limit: 2\nFIREWALL:\n  block_port_scan: true\n");
  SetMtime(path, 2001);
  EXPECT_EQ(r.GetSectionAlongside<Dos>("DOS").value().DefaultLimit, 1);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 2);
  EXPECT_TRUE(r.GetSectionAlongside<Firewall>("FIREWALL").value().BlockPortScan);
}

// A pass takes the file as it stood when the pass began, on its own thread
// only; when its look fails, every request looks, and fails, on its own.
TEST(ConfigReader, PassLooksOnceForItsThread) {
  DosLimitFile f;
  const std::string& path = f.path;
  ConfigReader& r = f.r;
  auto limit = [&] { return f.Limit(); };
  {
    ConfigReader::Pass pass(r);
    EXPECT_EQ(limit(), 1);
    DosLimitFile::Write(path, 2, 2001);
    EXPECT_EQ(limit(), 1);
    {
      ConfigReader::Pass inner(r);  // nested: still the outer pass's look
      EXPECT_EQ(limit(), 1);
    }
    EXPECT_EQ(limit(), 1);
    int other = 0;
    std::thread([&] { other = limit(); }).join();
    EXPECT_EQ(other, 2);
  }
  DosLimitFile::Write(path, 3, 2002);
  EXPECT_EQ(limit(), 3);

  // A reader that has read nothing yet, over a file that is not there.
  const std::string missing = f.dir / "missing";
  ConfigReader fresh(missing);
  {
    ConfigReader::Pass pass(fresh);
    EXPECT_FALSE(fresh.GetSection<Dos>("DOS"));
    DosLimitFile::Write(missing, 4, 2003);
    EXPECT_EQ(fresh.GetSection<Dos>("DOS").value().DefaultLimit, 4);
  }
}

TEST(ConfigReader, SymlinkIsJudgedByItsTarget) {
  TempDir dir;
  WriteFile(dir / "a", "DOS:\n  default_limit: 1\n");
  WriteFile(dir / "b", "DOS:\n  default_limit: 2\n");
  SetMtime(dir / "a", 1000);
  SetMtime(dir / "b", 3000);
  std::filesystem::create_symlink(dir / "a", dir / "merged");
  ConfigReader r(dir / "merged");
  auto limit = [&] { return r.GetSection<Dos>("DOS").value().DefaultLimit; };
  EXPECT_EQ(limit(), 1);

  // The target is edited behind the link.
  WriteFile(dir / "a", "DOS:\n  default_limit: 5\n");
  SetMtime(dir / "a", 1001);
  EXPECT_EQ(limit(), 5);

  // The link is pointed at another file.
  std::filesystem::remove(dir / "merged");
  std::filesystem::create_symlink(dir / "b", dir / "merged");
  EXPECT_EQ(limit(), 2);

  // The limit applies to the target, not to the short link: refused, and
  // the settings that read last stay.
  WriteFile(dir / "b", std::string(kMaxConfigFileSize + 1, '#'));
  EXPECT_EQ(limit(), 2);
  ConfigReader fresh(dir / "merged");
  auto big = fresh.GetSection<Dos>("DOS");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrConfigTooLarge()));
}

TEST(ConfigReader, SizeLimit) {
  TempDir dir;
  const std::string path = dir / "merged";
  std::string head = "DOS:\n  default_limit: 7\n";
  auto padded = [&](size_t size) { return head + std::string(size - head.size() - 1, '#') + "\n"; };

  WriteFile(path, padded(kMaxConfigFileSize));
  ConfigReader r(path);
  auto ok = r.GetSection<Dos>("DOS");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->DefaultLimit, 7);

  WriteFile(path, padded(kMaxConfigFileSize + 1));
  // Refused: what read last stays.
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 7);
  ConfigReader fresh(path);
  auto big = fresh.GetSection<Dos>("DOS");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "config file is too large");
  EXPECT_FALSE(fresh.GetSection<Dos>("DOS"));
}

TEST(ConfigReader, RefusesWhatCannotBeReadSafely) {
  TempDir dir;
  const std::string fifo = dir / "fifo", zero = dir / "zero", bomb = dir / "bomb", loop = dir / "loop";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", zero);
  std::string text = "a0: &a0 [\"xxxxxxxxxx\"]\n";
  for (int i = 1; i <= 9; ++i) {
    // Appended piece by piece: GCC 12's optimiser warns falsely (-Wrestrict)
    // about "a" + std::to_string(i).
    for (const std::string& piece : {std::string("a"), std::to_string(i), std::string(": &a"), std::to_string(i)})
      text += piece;
    text += " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  WriteFile(bomb, text + "DOS:\n  default_limit: 1\n");
  WriteFile(loop, "DOS: &d\n  port_limits: *d\n");
  const struct {
    std::string path, want;
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {bomb, "yaml: document expands to more than 2097152 bytes"},
      {loop, "yaml: document expands without end (an alias inside its own anchor)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ConfigReader r(c.path);
    auto got = r.GetSection<Dos>("DOS");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Anchors and aliases within the limit still read.
  WriteFile(bomb, "base: &b 9\nDOS:\n  default_limit: *b\n");
  ConfigReader r(bomb);
  auto ok = r.GetSection<Dos>("DOS");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->DefaultLimit, 9);

  // A stray "," leaves the parser handing out empty documents at one place:
  // the check stops there and the loader has its say.
  WriteFile(bomb, ",");
  ConfigReader stray(bomb);
  auto empty = stray.GetSection<Dos>("DOS");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(stray.HasNoSettings(), true);
  WriteFile(bomb, "- a\n,\n");
  auto list = ConfigReader(bomb).GetSection<Dos>("DOS");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "configuration values of the wrong kind:\n  line 1: cannot unmarshal the document into a map");
}

// A file that is not there fails until one has read; after that, what read
// last stays until the file is back, whatever its time.
TEST(ConfigReader, MissingFileKeepsWhatReadLast) {
  TempDir dir;
  const std::string path = dir / "merged";
  ConfigReader r(path);
  auto none = r.GetSection<Dos>("DOS");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::IsErrno(none.error(), ENOENT)) << none.error().Message();

  WriteFile(path, "DOS:\n  default_limit: 1\n");
  SetMtime(path, 1000);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 1);
  std::filesystem::rename(path, dir / "aside");
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 1);
  EXPECT_EQ(r.GetSection<Firewall>("FIREWALL").value(), Firewall{});
  // Back with other content but the same time: read, as the file that
  // failed changed.
  WriteFile(dir / "aside", "DOS:\n  default_limit: 9\n");
  SetMtime(dir / "aside", 1000);
  std::filesystem::rename(dir / "aside", path);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 9);
}

TEST(ConfigReader, ConcurrentRequestsAgree) {
  TempDir dir;
  const std::string path = dir / "merged";
  WriteFile(path, kMerged);
  ConfigReader r(path);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (t == 0 && i % 20 == 0) SetMtime(path, 1000 + i);
        auto d = r.GetSection<Dos>("DOS");
        auto fw = r.GetSection<Firewall>("FIREWALL");
        if (!d || d->DefaultLimit != 250 || !fw || fw->Backend != "iptables") bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The ways a settings file that read goes wrong under a running agent.
struct SpoiledFile {
  const char* name;
  std::function<void(const std::string& path)> spoil;
  const char* said;  // part of the warning, and of the error where it is one
  bool no_settings;  // the file reads, with nothing in it
};
const std::vector<SpoiledFile>& SpoiledFiles() {
  static const std::vector<SpoiledFile> cases = {
      {"emptied", [](const std::string& p) { WriteFile(p, ""); }, "holds no settings", true},
      {"only a comment", [](const std::string& p) { WriteFile(p, "# written by the panel\n"); }, "holds no settings",
       true},
      {"YAML that does not parse", [](const std::string& p) { WriteFile(p, "FIREWALL: [DENY\n"); }, "yaml: line",
       false},
      {"a list at the top", [](const std::string& p) { WriteFile(p, "- a\n- b\n"); }, "cannot unmarshal the document",
       false},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "no such file", false},
      {"too large", [](const std::string& p) { WriteFile(p, std::string(kMaxConfigFileSize + 1, '#')); },
       "config file is too large", false},
      {"a directory",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "not a regular file", false},
  };
  return cases;
}

// Whatever keeps the file from reading, once a document with settings has
// read: every section reads as it did, also one asked for the first time.
// Each state of the file is said once, as a warning; the file that reads
// again is said once, at info level. Looking again says nothing more.
TEST(ConfigReader, WhatCannotBeReadKeepsWhatReadLastAndIsSaidOnce) {
  auto& log = logger::testing::Capture::Install();
  using logger::Level;
  const std::string good = "DOS:\n  default_limit: 3\nENHANCED_DOS:\n  enabled: true\n  action: blacklist\n";
  for (const auto& c : SpoiledFiles()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "merged";
    WriteFile(path, good);
    SetMtime(path, 1000);
    ConfigReader r(path);
    ASSERT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
    log.Clear();
    c.spoil(path);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
      // Never asked for before the file went wrong.
      EXPECT_EQ(r.GetSection<EnhancedDos>("ENHANCED_DOS").value(), (EnhancedDos{true, "blacklist"}));
      EXPECT_EQ(r.HasNoSettings(), false);
    }
    EXPECT_EQ(log.Count(Level::Warn, "Configuration file " + path), 1u) << log.Dump();
    EXPECT_EQ(log.Count(Level::Warn, c.said), 1u) << log.Dump();
    EXPECT_EQ(log.Count(Level::Warn, "the settings last read from it stay in force"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(Level::Error, ""), 0u) << log.Dump();
    EXPECT_EQ(log.Count(Level::Info, ""), 0u) << "no cache miss is news: " << log.Dump();
    // Another state of the file is said again, once.
    std::filesystem::remove_all(path);
    WriteFile(path, "");
    SetMtime(path, 1001);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
    EXPECT_EQ(log.Count(Level::Warn, "Configuration file " + path), 2u) << log.Dump();
    // Settings again: taken, and said once at info level.
    WriteFile(path, "DOS:\n  default_limit: 4\n");
    SetMtime(path, 1002);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 4);
    EXPECT_EQ(r.GetSection<EnhancedDos>("ENHANCED_DOS").value(), EnhancedDos{});
    EXPECT_EQ(log.Count(Level::Info, "Configuration file " + path + " reads again"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(Level::Warn, ""), 2u) << log.Dump();
  }
}

// A section that cannot be decoded reads as its last value that did, and is
// said once for each state of the file; the other sections follow the file.
// Without an earlier value it is an error.
TEST(ConfigReader, SectionThatCannotBeDecodedKeepsItsLastValue) {
  auto& log = logger::testing::Capture::Install();
  using logger::Level;
  TempDir dir;
  const std::string path = dir / "merged";
  WriteFile(path, "DOS:\n  default_limit: 3\nFIREWALL:\n  port_blocking_mode: DENY\n");
  SetMtime(path, 1000);
  ConfigReader r(path);
  ASSERT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
  ASSERT_EQ(r.GetSection<CalverNet>("CALVERNET").value(), CalverNet{});
  log.Clear();
  WriteFile(path, "DOS:\n  default_limit: many\nFIREWALL:\n  port_blocking_mode: ALLOW\nCPHULK:\n  interval: 30\n"
                  "CALVERNET:\n  enable: maybe\n");
  SetMtime(path, 1001);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
    EXPECT_EQ(r.GetSection<Firewall>("FIREWALL").value().PortBlockingMode, "ALLOW");
    EXPECT_FALSE(r.GetSection<CpHulk>("CPHULK")) << "no earlier value";
    // The same section as another record reads: the web shield's still does not.
    EXPECT_EQ(r.GetSection<CalverNet>("CALVERNET").value(), CalverNet{});
    EXPECT_TRUE(r.GetSection<FeatureFlagsSwitch>("CALVERNET").value().UseFeatureFlags);
  }
  EXPECT_EQ(log.Count(Level::Warn, "Section CALVERNET of configuration file"), 1u) << log.Dump();
  EXPECT_EQ(log.Count(Level::Info, ""), 0u) << log.Dump();
  EXPECT_EQ(log.Count(Level::Warn, "Section DOS of configuration file " + path +
                                       " cannot be read, its settings last read stay in force: "),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(Level::Warn, ""), 2u) << log.Dump();
  WriteFile(path, "DOS:\n  default_limit: 5\n");
  SetMtime(path, 1002);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 5);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 5);
  EXPECT_EQ(log.Count(Level::Info, "Section DOS of configuration file " + path + " reads again"), 1u) << log.Dump();
}

// A reader that follows its file takes it as it is now: what cannot be read
// is an error at every request, an empty file has every section absent, and
// a section that cannot be decoded is an error, not its last value. It says
// nothing of it (its callers decide), and the file mended reads at once.
TEST(ConfigReader, ReaderThatFollowsTheFileKeepsNothing) {
  auto& log = logger::testing::Capture::Install();
  using logger::Level;
  const std::string good = "DOS:\n  default_limit: 3\n";
  for (const auto& c : SpoiledFiles()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "vellumtrace.conf";
    WriteFile(path, good);
    ConfigReader r(path, ReadMode::kFollowTheFile);
    ASSERT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
    log.Clear();
    c.spoil(path);
    for (int i = 0; i < 2; ++i) {
      auto dos = r.GetSection<Dos>("DOS");
      if (c.no_settings) {
        ASSERT_TRUE(dos) << dos.error().Message();
        EXPECT_EQ(*dos, Dos{});
        EXPECT_EQ(r.HasNoSettings(), true);
      } else {
        ASSERT_FALSE(dos);
        EXPECT_NE(dos.error().Message().find(c.said), std::string::npos) << dos.error().Message();
      }
    }
    std::filesystem::remove_all(path);
    WriteFile(path, good);
    EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
    EXPECT_EQ(log.Count(Level::Warn, "") + log.Count(Level::Info, ""), 0u) << log.Dump();
  }
  TempDir dir;
  const std::string path = dir / "vellumtrace.conf";
  WriteFile(path, good);
  ConfigReader r(path, ReadMode::kFollowTheFile);
  ASSERT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 3);
  WriteFile(path, "DOS:\n  default_limit: many\n");
  EXPECT_FALSE(r.GetSection<Dos>("DOS"));
  EXPECT_EQ(log.Count(Level::Warn, ""), 0u) << log.Dump();
}

// The callers' rule for what they meet at every look: said once for each
// state of the file and each failure; a look that went well starts afresh.
TEST(ConfigReader, NewFailureOnceForEachStateOfTheFile) {
  DosLimitFile f;
  const base::Error a("a"), b("b");
  EXPECT_TRUE(f.r.NewFailure("site", a));
  EXPECT_FALSE(f.r.NewFailure("site", a));
  EXPECT_TRUE(f.r.NewFailure("other site", a));
  EXPECT_TRUE(f.r.NewFailure("site", b));
  EXPECT_FALSE(f.r.NewFailure("site", b));
  DosLimitFile::Write(f.path, 2, 2001);
  EXPECT_TRUE(f.r.NewFailure("site", b));
  EXPECT_FALSE(f.r.NewFailure("site", b));
  std::filesystem::remove(f.path);
  EXPECT_TRUE(f.r.NewFailure("site", b));
  EXPECT_FALSE(f.r.NewFailure("site", b));
  EXPECT_TRUE(f.r.ForgetFailure("site"));
  EXPECT_FALSE(f.r.ForgetFailure("site"));
  EXPECT_TRUE(f.r.NewFailure("site", b));
}

// The feature-flag switch of section CALVERNET: off only for a plain false.
TEST(ConfigReader, FeatureFlagsSwitch) {
  TempDir dir;
  const struct {
    const char* yaml;
    bool on;
  } cases[] = {
      {"CALVERNET:\n  use_feature_flags: false\n", false}, {"CALVERNET:\n  use_feature_flags: FALSE\n", false},
      {"CALVERNET:\n  use_feature_flags: true\n", true},   {"CALVERNET:\n  use_feature_flags: \"false\"\n", true},
      {"CALVERNET:\n  use_feature_flags: [false]\n", true}, {"CALVERNET:\n  enable: true\n", true},
      {"CALVERNET: 5\n", true},                            {"OTHER: 1\n", true},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "merged", c.yaml);
    ConfigReader r(dir / "merged");
    auto s = r.GetSection<FeatureFlagsSwitch>("CALVERNET");
    ASSERT_TRUE(s) << c.yaml;
    EXPECT_EQ(s->UseFeatureFlags, c.on) << c.yaml;
    // The same section under its own record, side by side.
    EXPECT_TRUE(r.GetSection<CalverNet>("CALVERNET") || std::string(c.yaml) == "CALVERNET: 5\n") << c.yaml;
  }
  TempDir other;
  EXPECT_EQ(SharedConfigReader(other / "x"), SharedConfigReader(other / "x"));
  EXPECT_NE(SharedConfigReader(other / "x"), SharedConfigReader(other / "y"));
}

}  // namespace
}  // namespace tarrowind::common::config_reader

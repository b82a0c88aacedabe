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

// An empty document holds no settings: every section is absent. Whether
// the document is empty is told apart for a reader whose live state must not
// fall back to the defaults on a file its writer has just cut short; "{}"
// is a map written on purpose.
TEST(ConfigReader, EmptyDocumentHasNoSettings) {
  DosLimitFile f;
  ASSERT_EQ(f.Limit(), 1);
  ASSERT_EQ(f.r.HasNoSettings(), false);
  time_t mtime = 2000;
  for (const char* text : {"", "\n  \n", "# all settings go here\n", "---\n", "~\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    WriteFile(f.path, text);
    SetMtime(f.path, ++mtime);
    auto dos = f.r.GetSection<Dos>("DOS");
    ASSERT_TRUE(dos) << dos.error().Message();
    EXPECT_EQ(*dos, Dos{});
    EXPECT_EQ(f.r.HasNoSettings(), true);
  }
  WriteFile(f.path, "{}\n");
  SetMtime(f.path, ++mtime);
  EXPECT_EQ(f.r.GetSection<Dos>("DOS").value(), Dos{});
  EXPECT_EQ(f.r.HasNoSettings(), false);
  DosLimitFile::Write(f.path, 4, ++mtime);
  EXPECT_EQ(f.Limit(), 4);
  EXPECT_EQ(f.r.HasNoSettings(), false);
  std::filesystem::remove(f.path);
  EXPECT_FALSE(f.r.HasNoSettings());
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

TEST(ConfigReader, CacheFollowsModificationTime) {
  DosLimitFile f;
  const std::string& path = f.path;
  auto limit = [&] { return f.Limit(); };
  EXPECT_EQ(limit(), 1);

  // New content, same time: the cached section is served.
  WriteFile(path, "DOS:\n  default_limit: 2\n");
  SetMtime(path, 2000);
  EXPECT_EQ(limit(), 1);
  // Touched forward: read again.
  SetMtime(path, 2001);
  EXPECT_EQ(limit(), 2);
  // Set back: not seen as a change...
  WriteFile(path, "DOS:\n  default_limit: 3\n");
  SetMtime(path, 1500);
  EXPECT_EQ(limit(), 2);
  // ...but followed, so a later step forward (still before the first time seen) is.
  SetMtime(path, 1600);
  EXPECT_EQ(limit(), 3);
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

  std::filesystem::rename(path, f.dir / "aside");
  {
    ConfigReader::Pass pass(r);
    EXPECT_FALSE(r.GetSection<Dos>("DOS"));
    std::filesystem::rename(f.dir / "aside", path);
    DosLimitFile::Write(path, 4, 2003);
    EXPECT_EQ(limit(), 4);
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

  // The limit applies to the target, not to the short link.
  WriteFile(dir / "b", std::string(kMaxConfigFileSize + 1, '#'));
  auto big = r.GetSection<Dos>("DOS");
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
  auto big = r.GetSection<Dos>("DOS");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "config file is too large");
  // Refused every time, even for a section still in the cache.
  EXPECT_FALSE(r.GetSection<Dos>("DOS"));
}

// Only a regular file is read: a FIFO would hang the reader, a device feed
// it for ever. Aliases may not stand for more than a file could hold.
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

TEST(ConfigReader, MissingFileFailsEvenWhenCachedAndKeepsTheCache) {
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
  EXPECT_FALSE(r.GetSection<Dos>("DOS"));
  // Back with other content but the same time: the cache survived.
  WriteFile(dir / "aside", "DOS:\n  default_limit: 9\n");
  SetMtime(dir / "aside", 1000);
  std::filesystem::rename(dir / "aside", path);
  EXPECT_EQ(r.GetSection<Dos>("DOS").value().DefaultLimit, 1);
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

}  // namespace
}  // namespace tarrowind::common::config_reader

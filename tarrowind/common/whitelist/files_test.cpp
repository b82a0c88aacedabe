/*
 * Checks the allow-list readers by giving them small files in temporary directories and comparing
 * the records, error texts and log lines that come back. The port tests go from a single parsed
 * line to a whole directory and then to the pair count of the default directory. The static-list
 * tests cover one file, the JSON index, and the choice of files by name and group. Skipped input
 * shows only in the log, so the tests share one log capture, which has to be cleared before the
 * reads whose messages are counted.
 */
#include "tarrowind/common/whitelist/files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common::whitelist {
namespace {

using logger::Level;
using Strings = std::vector<std::string>;

// Install is called again at each use, so a Clear in one statement and a Count in the next work
// together only because both reach the same capture.
logger::testing::Capture& CaptureLog() { return logger::testing::Capture::Install(); }

// "ip/version" texts of a port's list.
Strings Texts(const PortIPs& r, const std::string& proto, int port) {
  Strings out;
  auto p = r.find(proto);
  if (p == r.end()) return out;
  auto it = p->second.find(port);
  if (it == p->second.end()) return out;
  for (const auto& rec : it->second) out.push_back(rec.IP + "/" + rec.IPVersion);
  return out;
}

// Runs each line of the table through ParsePortLine with a fresh result. A line without a protocol
// word must fill tcp and udp alike, while one with a word fills just the protocol it names, in any
// letter case and with spaces around the colons.
TEST(PortWhitelistFiles, LineTable) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
    // Looked at for accepted lines only; a row that expects an error checks the message and, where
    // one is given, the warning.
    Strings tcp22 = {}, udp22 = {}, tcp443 = {}, udp443 = {};
    std::string warning = "";
  };
  const std::vector<Case> cases = {
      {"22:10.0.0.0/8, 192.168.1.5", "", {"10.0.0.0/8/ipv4", "192.168.1.5/ipv4"}, {"10.0.0.0/8/ipv4", "192.168.1.5/ipv4"}},
      {"443 : UDP : 2001:db8::/32", "", {}, {}, {}, {"2001:db8::/32/ipv6"}},
      {"443:tcp:10.0.0.1", "", {}, {}, {"10.0.0.1/ipv4"}, {}},
      {"22 : All : 10.0.0.1", "", {"10.0.0.1/ipv4"}, {"10.0.0.1/ipv4"}},
      // No protocol word after the first colon: the rest is the address.
      {"22:2001:db8::1", "", {"2001:db8::1/ipv6"}, {"2001:db8::1/ipv6"}},
      {"22:::ffff:10.0.0.1", "", {"::ffff:10.0.0.1/ipv6"}, {"::ffff:10.0.0.1/ipv6"}},
      {"+22:10.0.0.1", "", {"10.0.0.1/ipv4"}, {"10.0.0.1/ipv4"}},
      {"22:10.0.0.1,,  ,10.0.0.2", "", {"10.0.0.1/ipv4", "10.0.0.2/ipv4"}, {"10.0.0.1/ipv4", "10.0.0.2/ipv4"}},
      {"22:10.0.0.1,bogus,10.0.0.2", "", {"10.0.0.1/ipv4", "10.0.0.2/ipv4"}, {"10.0.0.1/ipv4", "10.0.0.2/ipv4"},
       {}, {}, "invalid IP/Network: bogus"},
      {"8080:tcp", "no valid networks found", {}, {}, {}, {}, "invalid IP/Network: tcp"},
      {"22:a,b", "no valid networks found", {}, {}, {}, {}, "invalid IP/Network: a; invalid IP/Network: b"},
      {"0:10.0.0.1", "port 0 out of valid range (1-65535)"},
      {"65536:10.0.0.1", "port 65536 out of valid range (1-65535)"},
      {"-1:10.0.0.1", "port -1 out of valid range (1-65535)"},
      {"ssh:10.0.0.1", "invalid port number: ssh"},
      {"+-5:10.0.0.1", "invalid port number: +-5"},
      {"99999999999999999999:10.0.0.1", "invalid port number: 99999999999999999999"},
      {"10.0.0.1", "missing colon separator. Expected format: 'port:networks' or 'port:proto:networks'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this, the warning of an earlier row would be found again below and the size check of
    // 1 would fail.
    CaptureLog().Clear();
    PortIPs r;
    auto st = ParsePortLine(c.line, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(Texts(r, "tcp", 22), c.tcp22);
      EXPECT_EQ(Texts(r, "udp", 22), c.udp22);
      EXPECT_EQ(Texts(r, "tcp", 443), c.tcp443);
      EXPECT_EQ(Texts(r, "udp", 443), c.udp443);
    }
    // Checked for accepted and refused lines alike: a partly valid list still warns. Bad elements
    // of one line share one warning, so "22:a,b" gives a single entry with both names joined by ";
    // ".
    if (!c.warning.empty()) {
      auto w = CaptureLog().Find(Level::Warn, "invalid IP/Network");
      ASSERT_EQ(w.size(), 1u) << CaptureLog().Dump();
      EXPECT_EQ(w[0].message, c.warning);
    }
  }
}

TEST(PortWhitelistFiles, DirectoryFilesDeduplicatedSortedAndCounted) {
  qtel::testing::TempDir dir;
  qtel::testing::WriteFile(dir / "a.txt",
                           "# ssh from the office\r\n"
                           "22:10.0.0.2, 10.0.0.10 # office\r\n"
                           "\r\n"
                           "ssh:10.0.0.9\r\n"
                           "25:udp:10.0.0.1");
  qtel::testing::WriteFile(dir / "b.txt", "22:10.0.0.1,10.0.0.2\n22:tcp:10.0.0.1/32\n");
  // Neither this name nor c.TXT matches "*.txt", whose letter case counts. Were one of them read,
  // its 192.0.2.x address would turn up in the port 22 lists.
  qtel::testing::WriteFile(dir / "ports.conf", "22:192.0.2.1\n");
  qtel::testing::WriteFile(dir / "c.TXT", "22:192.0.2.2\n");
  // A line past the limit ends that file; the lines before it stay.
  qtel::testing::WriteFile(dir / "d.txt", "80:192.0.2.80\n80:" + std::string(70000, '1') + "\n80:192.0.2.81\n");
  CaptureLog().Clear();
  auto r = WhitelistPortIPsDenyMode().LoadFromPath(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(Texts(*r, "tcp", 22), (Strings{"10.0.0.1/ipv4", "10.0.0.1/32/ipv4", "10.0.0.10/ipv4", "10.0.0.2/ipv4"}));
  // The /32 entry is absent because its line named tcp; the lines without a protocol word reached
  // both maps.
  EXPECT_EQ(Texts(*r, "udp", 22), (Strings{"10.0.0.1/ipv4", "10.0.0.10/ipv4", "10.0.0.2/ipv4"}));
  EXPECT_EQ(Texts(*r, "udp", 25), (Strings{"10.0.0.1/ipv4"}));
  EXPECT_TRUE(Texts(*r, "tcp", 25).empty());
  EXPECT_EQ(Texts(*r, "tcp", 80), (Strings{"192.0.2.80/ipv4"}));
  EXPECT_EQ(CaptureLog().Count(Level::Error, "Wrong IP/Subnet format in " + (dir / "a.txt") + ":4. invalid port number: ssh"),
            1u)
      << CaptureLog().Dump();
  // The overlong line in d.txt is 70003 bytes, above the limit of 65535. It costs one error entry,
  // and the load as a whole still succeeds.
  EXPECT_EQ(CaptureLog().Count(Level::Error, "error reading file: "), 1u) << CaptureLog().Dump();

  // A missing directory reads as no entries.
  auto none = WhitelistPortIPsDenyMode().LoadFromPath(dir / "missing");
  ASSERT_TRUE(none);
  // Both protocol keys exist even with nothing read, which is what lets a caller use at() without
  // looking first.
  EXPECT_EQ(none->size(), 2u);
  EXPECT_TRUE(none->at("tcp").empty() && none->at("udp").empty());
}

TEST(PortWhitelistFiles, CountOfTheDefaultDirectory) {
  // The test writes below the real default directory under /etc, so it must run only where that
  // path belongs to the sandbox.
  QTEL_REQUIRE_SANDBOX();
  std::filesystem::create_directories(kPortWhitelistDir);
  const std::string file = std::string(kPortWhitelistDir) + "/x.txt";
  qtel::testing::WriteFile(file, "22:10.0.0.1,10.0.0.2\n");
  WhitelistPortIPsDenyMode w;
  // One line with two networks and no protocol word counts once for tcp and once for udp: 2 x 2 =
  // 4. Another .txt file in the directory with valid entries would change these figures.
  EXPECT_EQ(w.Count(), 4);
  EXPECT_EQ(w.Count({"udp"}), 2);
  EXPECT_EQ(w.Count({"all"}), 4);
  // A repeated word is counted again, not merged: 2 + 2 = 4.
  EXPECT_EQ(w.Count({"tcp", "tcp"}), 4);
  EXPECT_EQ(w.Count({"icmp"}), 0);
  std::filesystem::remove(file);
}

TEST(GlobalWhitelistFiles, FileLinesAndNumbers) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "list.txt";
  // Far below the 64 KiB line limit, so the line is read whole and refused as an address, and the
  // walk goes on to the lines after it.
  const std::string long_word(5000, 'x');
  qtel::testing::WriteFile(path,
                           "192.0.2.1\n"
                           "192.0.2.1/32   # same address\r\n"
                           "  2001:db8::/48\t\n"
                           "not-an-address\n"
                           "# comment\n"
                           "\n" +
                               long_word +
                               "\n"
                               "0.0.0.0/0\n"
                               "fe80::1%eth0\n"
                               "192.0.2.7/24 192.0.2.8\n"
                               "2001:db8::5/128");
  CaptureLog().Clear();
  std::vector<ip::IPRecord> got;
  ASSERT_TRUE(LoadGlobalWhitelistFile(path, [&](const ip::IPRecord& r) {
    got.push_back(r);
    return true;
  }));
  Strings texts;
  for (auto& r : got) texts.push_back(r.IP + " " + r.IPVersion);
  // The second line loses its /32 and arrives as the same address again, since this walk does not
  // remove duplicates. The IPv6 /128 suffix is kept.
  EXPECT_EQ(texts, (Strings{"192.0.2.1 ipv4", "192.0.2.1 ipv4", "2001:db8::/48 ipv6", "2001:db8::5/128 ipv6"}));
  for (auto [line, err] : std::vector<std::pair<int, std::string>>{{4, "invalid IP or network: not-an-address"},
                                                                    {8, "unsupported prefix length 0: 0.0.0.0/0"},
                                                                    {9, "address with a zone: fe80::1%eth0"},
                                                                    {10, "invalid IP or network: 192.0.2.7/24 192.0.2.8"}})
    EXPECT_EQ(CaptureLog().Count(Level::Warn, fmt::format("Invalid IP/network in {} line {}: {}", path, line, err)), 1u)
        << line << CaptureLog().Dump();
  // A long line that is no address is named, not copied into the log.
  auto w = CaptureLog().Find(Level::Warn, fmt::format("{} line 7: ", path));
  ASSERT_EQ(w.size(), 1u);
  // The bound covers the path and the fixed text too, so just a short piece of the 5000-character
  // word can be in the message.
  EXPECT_LT(w[0].message.size(), 300u);
  EXPECT_TRUE(w[0].message.ends_with("xxx...")) << w[0].message;

  // The walk stops when the consumer does.
  int n = 0;
  // The callback returns true at n = 1 and false at n = 2. A stop asked for by the consumer is a
  // success, not an error.
  ASSERT_TRUE(LoadGlobalWhitelistFile(path, [&](const ip::IPRecord&) { return ++n < 2; }));
  EXPECT_EQ(n, 2);

  auto missing = LoadGlobalWhitelistFile(dir / "none.txt", [](const ip::IPRecord&) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), fmt::format("failed to open file {0}: open {0}: no such file or directory",
                                                   dir / "none.txt"));

  qtel::testing::WriteFile(path, "192.0.2.1\n" + std::string(70000, '1') + "\n192.0.2.2\n");
  // The next callback appends to the same vector, so the records of the first walk have to go
  // before the size is checked.
  got.clear();
  auto too_long = LoadGlobalWhitelistFile(path, [&](const ip::IPRecord& r) {
    got.push_back(r);
    return true;
  });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), fmt::format("error reading file {}: line longer than 65535 bytes", path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].IP, "192.0.2.1");
}

// A FIFO among the list files is refused without waiting for a writer.
TEST(ListFiles, FifoIsRefusedUnread) {
  qtel::testing::TempDir dir;
  const std::string fifo = dir / "b.txt";
  qtel::testing::WriteFile(dir / "a.txt", "22:10.0.0.1\n");
  CaptureLog().Clear();
  qtel::testing::GuardedFifo guard(fifo);
  auto ports = WhitelistPortIPsDenyMode().LoadFromPath(dir.path());
  auto list = LoadGlobalWhitelistFile(fifo, [](const ip::IPRecord&) { return true; });
  // Asked after both reads, so it covers the directory load and the single-file load together.
  EXPECT_FALSE(guard.Released());
  ASSERT_TRUE(ports);
  EXPECT_EQ(Texts(*ports, "tcp", 22), (Strings{"10.0.0.1/ipv4"}));
  // The directory load logs the refusal and keeps the entries of a.txt, while the single-file load
  // returns the refusal as its error.
  EXPECT_EQ(CaptureLog().Count(Level::Error, "failed to open file: read " + fifo + ": not a regular file"), 1u)
      << CaptureLog().Dump();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), fmt::format("failed to open file {0}: read {0}: not a regular file", fifo));
}

TEST(GlobalWhitelistFiles, DescriptionIndex) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "description.json";
  struct Case {
    std::string json;
    std::string error;  // prefix of the error; empty: read
    std::vector<std::pair<std::string, Strings>> items = {};
  };
  // Missing or null values read as empty, down to a whole document of null, whereas a wrong type
  // anywhere refuses the index. Errors are compared by prefix only, because the rest is the JSON
  // reader's own wording.
  const std::vector<Case> cases = {
      {R"({"items":[{"name":"list.txt","groups":["proxy"]}]})", "", {{"list.txt", {"proxy"}}}},
      {R"({"ITEMS":[{"Name":"a.txt","extra":1},{"groups":null},{}], "version": 3})", "", {{"a.txt", {}}, {"", {}}, {"", {}}}},
      {R"({})", ""},
      {R"(null)", ""},
      {R"([{"name":"list.txt"}])", "failed to parse description.json: json: cannot unmarshal array"},
      {R"({"items":{"name":"list.txt"}})", "failed to parse description.json: json: cannot unmarshal object"},
      {R"({"items":[{"name":7}]})", "failed to parse description.json: json: cannot unmarshal number"},
      {R"({"items":[{"name":"a.txt","groups":"proxy"}]})", "failed to parse description.json: json: cannot unmarshal string"},
      {R"({"items":[)", "failed to parse description.json: "},
      {std::string(1000, '[') + std::string(1000, ']'), "failed to parse description.json: "},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested-bracket row is 2000 characters long.
    SCOPED_TRACE(c.json.substr(0, 80));
    qtel::testing::WriteFile(path, c.json);
    auto d = LoadFilesDescription(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Message().starts_with(c.error)) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    std::vector<std::pair<std::string, Strings>> items;
    for (auto& i : d->Items) items.emplace_back(i.Name, i.Groups);
    EXPECT_EQ(items, c.items);
  }

  auto missing = LoadFilesDescription(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "description file " + (dir / "none.json") + " does not exist");
  // A directory exists but cannot be read as a file, so it must give the read error and not the
  // "does not exist" one.
  std::filesystem::create_directory(dir / "adir");
  auto unreadable = LoadFilesDescription(dir / "adir");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("failed to read description file " + (dir / "adir") + ": "))
      << unreadable.error().Message();
}

TEST(GlobalWhitelistFiles, SelectionByNameAndGroup) {
  qtel::testing::TempDir dir;
  qtel::testing::WriteFile(dir / "quorvantel.txt", "198.51.100.1\n");
  // Differs from the product's list only in its first letter. Names are compared exactly, so this
  // one counts as an ordinary list; the test needs a file system that keeps the two names apart.
  qtel::testing::WriteFile(dir / "Quorvantel.txt", "198.51.100.2\n");
  qtel::testing::WriteFile(dir / "a.txt", "192.0.2.1\n");
  qtel::testing::WriteFile(dir / "b.txt", "192.0.2.2\n");
  qtel::testing::WriteFile(dir / "c.txt", "192.0.2.3\n");
  std::filesystem::create_directories(dir / "sub");
  // This file and x.txt below really exist, so their absence from the results comes from the
  // refusal of their names and not from a failed open.
  qtel::testing::WriteFile(dir / "sub/a.txt", "203.0.113.1\n");
  // Outside the directory.
  qtel::testing::TempDir other;
  qtel::testing::WriteFile(other / "x.txt", "203.0.113.9\n");

  // Each item gives its groups first and its name second. Groups must match exactly, so "Proxy"
  // and " proxy" do not select c.txt for "proxy".
  FilesDescription d{{
      {{"proxy"}, "quorvantel.txt"},
      {{"cdn", "proxy"}, "a.txt"},
      {{}, "b.txt"},
      {{"Proxy", " proxy"}, "c.txt"},
      {{}, "Quorvantel.txt"},
      {{"proxy"}, "sub/a.txt"},
      {{"proxy"}, "../" + std::filesystem::path(other.path()).filename().string() + "/x.txt"},
      {{"proxy"}, other / "x.txt"},
      {{"proxy"}, ".."},
      {{"proxy"}, ""},
      {{"proxy"}, "missing.txt"},
      {{}, "b.txt"},
  }};
  // Returns the addresses together with the success flag, because a failed walk still delivers
  // what the readable files held.
  auto walk = [&](auto load) {
    Strings got;
    auto st = load([&](const ip::IPRecord& r) {
      got.push_back(r.IP);
      return true;
    });
    return std::make_pair(got, st.has_value());
  };

  // The log is cleared only here, so the counts further down add up over the walks made so far.
  CaptureLog().Clear();
  auto [all, all_ok] = walk([&](const RecordFn& fn) { return LoadGlobalWhitelist(dir.path(), d, "", fn); });
  EXPECT_EQ(all, (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3", "198.51.100.2", "192.0.2.2"}));
  // The missing listed file fails the walk after the others were read.
  EXPECT_FALSE(all_ok);
  EXPECT_EQ(CaptureLog().Count(Level::Error, "Failed to load file " + (dir / "missing.txt") + ": failed to open file"), 1u)
      << CaptureLog().Dump();
  // Names that lead out of the directory or into a subdirectory are refused.
  EXPECT_EQ(CaptureLog().Count(Level::Warn, "Skipping description item"), 5u) << CaptureLog().Dump();
  EXPECT_EQ(CaptureLog().Count(Level::Warn, R"(Skipping description item "sub/a.txt": not a file name of )" + dir.path()), 1u)
      << CaptureLog().Dump();

  auto [proxy, proxy_ok] = walk([&](const RecordFn& fn) { return LoadGlobalWhitelist(dir.path(), d, "proxy", fn); });
  // quorvantel.txt is in this group as well but stays excluded; the walk fails because missing.txt
  // is also in the group.
  EXPECT_EQ(proxy, (Strings{"192.0.2.1"}));
  EXPECT_FALSE(proxy_ok);

  auto [own, own_ok] = walk([&](const RecordFn& fn) { return LoadGlobalQuorvanWhitelist(dir.path(), d, fn); });
  EXPECT_EQ(own, (Strings{"198.51.100.1"}));
  // This walk selects quorvantel.txt alone, so the missing file does not affect its result.
  EXPECT_TRUE(own_ok);
  // The missing file was logged once, at the first walk, although every
  // walk fails on it; once it has been read, its going missing is news again.
  EXPECT_EQ(CaptureLog().Count(Level::Error, "Failed to load file " + (dir / "missing.txt")), 1u)
      << CaptureLog().Dump();
  qtel::testing::WriteFile(dir / "missing.txt", "192.0.2.9\n");
  // The successful read is what makes the next failure count as new: the removal that follows
  // brings the total from 1 to 2.
  EXPECT_TRUE(walk([&](const RecordFn& fn) { return LoadGlobalWhitelist(dir.path(), d, "proxy", fn); }).second);
  std::filesystem::remove(dir / "missing.txt");
  EXPECT_FALSE(walk([&](const RecordFn& fn) { return LoadGlobalWhitelist(dir.path(), d, "proxy", fn); }).second);
  EXPECT_EQ(CaptureLog().Count(Level::Error, "Failed to load file " + (dir / "missing.txt")), 2u)
      << CaptureLog().Dump();
}

}  // namespace
}  // namespace tarrowind::common::whitelist

/*
 * Exercises the file-backed set kinds end to end: each test writes list files, fills ipset sets
 * through Create, Restore or Reset, and compares the kernel's members with the expected entries,
 * counts and log lines. Three fixtures on top of ModelFixture cover the country, custom and static
 * kinds. Country and custom files live at fixed absolute paths, so those fixtures wipe the
 * directories before each test, while the static tests work under the fixture's own directory. The
 * kinds differ in how they treat bad input: a country file fails as a whole, a custom list skips
 * the bad line, and a static list depends on whether its index or a listed file is at fault.
 */
#include "tarrowind/common/ipset/model/filesets.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model_fixture.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common::ipset::model {
namespace {

using logger::Level;
using Strings = std::vector<std::string>;

// Tests clear the capture just before the step they check and count afterwards, so repeated
// Install() calls have to lead to the same record of messages.
logger::testing::Capture& Log() { return logger::testing::Capture::Install(); }

// Creates the parent directories first, so a test can write into a list directory that SetUp
// removed or never made.
void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  qtel::testing::WriteFile(path, content);
}

// --- country sets ------------------------------------------------------------------------

class CountrySetsTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for here, before
    // anything is deleted from a real system path.
    if (IsSkipped()) return;
    // The directory is a fixed path shared by the tests, and a subnets file left by an earlier one
    // would be picked up by its country code.
    std::filesystem::remove_all(kCountrySubnetsDir);
    std::filesystem::create_directories(kCountrySubnetsDir);
  }
  // INSERT OR IGNORE lets one country be put in several lists: a second call with the same id
  // keeps the country row and adds only a list row. The code is quoted because tests pass odd ones
  // such as "../x"; the list name goes in as it is.
  void Country(int id, const std::string& code, const std::string& list) {
    Exec(fmt::format("INSERT OR IGNORE INTO country (id, code) VALUES ({}, {})", id, db::QuoteLiteral(code)));
    Exec(fmt::format("INSERT INTO country_list (country_id, listname) VALUES ({}, '{}')", id, list));
  }
  // Puts the fixture's database handle in place of the default one. With no map given, each
  // country falls back to its default file, the one File() names.
  std::shared_ptr<IPSetCountry> Collection(std::map<std::string, std::string> subnets = {}) {
    auto db = d_.RW();
    return NewIPSetCountry({CountryOption([db](IPSetCountryOptsData& o) { o.db = db; }), WithCountrySubnets(subnets)});
  }
  // Must stay in step with the default path that NewIPSetCountrySingle builds, with the code's
  // case kept.
  static std::string File(const std::string& code) {
    return fmt::format("{}/CountrySubnets-{}.txt", kCountrySubnetsDir, code);
  }
};

TEST_F(CountrySetsTest, SetsPerCountryAndFamilyFromTheSubnetsFile) {
  // The blank line, the indent and the space before the carriage return must not count as bad
  // lines; the IPv6 entry has to come out as plain 2001:db8::/32.
  Write(File("US"), "192.0.2.0/24\n\n  2001:db8::/32 \r\n198.51.100.7\n");
  Write(File("fr"), "203.0.113.0/24\n");
  Country(1, "US", "BLACK");
  Country(2, "fr", "WHITE");
  Country(1, "US", "WHITE");  // in two lists: listed twice

  auto countries = Collection();
  auto all = countries->GetAllIpsets();
  Strings names;
  for (auto& s : all) names.push_back(s->GetName(IPv4));
  // The code is lower-cased for the set name only. The file is still looked up by the code as
  // stored, so "US" reads CountrySubnets-US.txt but fills country-us.
  EXPECT_EQ(names, (Strings{"qtel.ipv4.country-us", "qtel.ipv4.country-fr", "qtel.ipv4.country-us"}));
  EXPECT_EQ(all[0]->GetName(IPv6), "qtel.ipv6.country-us");

  for (auto p : {IPv4, IPv6}) ASSERT_TRUE(all[0]->Create(p));
  // The fr set is made for IPv4 alone, which is why only its expected count is looked at for IPv6
  // below.
  ASSERT_TRUE(all[1]->Create(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.country-us"), (Strings{"192.0.2.0/24", "198.51.100.7"}));
  EXPECT_EQ(Members("qtel.ipv6.country-us"), (Strings{"2001:db8::/32"}));
  EXPECT_NE(Header("qtel.ipv4.country-us").find("maxelem 524288"), std::string::npos);
  EXPECT_NE(Header("qtel.ipv6.country-us").find("family inet6"), std::string::npos);

  auto counts = countries->GetIpsetsCount(IPv6);
  // The counts follow the list rows too, so US, standing in two lists, gives two of the three
  // entries.
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].ExpectedCount, 1);
  EXPECT_EQ(counts[0].ActualCount, 1);
  EXPECT_EQ(counts[1].ExpectedCount, 0);

  // A file given for a code replaces the default one, for that exact code.
  Write(kCountrySubnetsDir + std::string("/new-US.txt"), "192.0.2.128/25\n");
  // The code is taken from the file name, so "new-US.txt" gives "US". The map has no "fr", and
  // that country is therefore refilled from its default file in the same Reset.
  auto subnets = GetSubnetsFromFilePaths({kCountrySubnetsDir + std::string("/new-US.txt")});
  ASSERT_TRUE(subnets);
  ASSERT_TRUE(Collection(*subnets)->Reset(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.country-us"), (Strings{"192.0.2.128/25"}));
  EXPECT_EQ(Members("qtel.ipv4.country-fr"), (Strings{"203.0.113.0/24"}));
}

// Pins the strict reading of country files: one bad line anywhere fails the fill, and because the
// fill goes into a temporary set, the live set is not touched.
TEST_F(CountrySetsTest, BadLineFailsTheFillAndTheSetKeepsItsEntries) {
  Write(File("DE"), "192.0.2.0/24\n");
  Country(1, "DE", "BLACK");
  // The object keeps the path and not the contents: the Count calls below fail as soon as the file
  // on disk is rewritten.
  auto de = NewIPSetCountrySingle("DE").value();
  ASSERT_TRUE(de->Create(IPv4));

  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"198.51.100.0/24\n# a comment\n",
       "failed to determine IP version for line '# a comment': invalid IP address or CIDR: # a comment"},
      {"198.51.100.0/24\n0.0.0.0/0\n", "unusable network in line '0.0.0.0/0': "},
      {"198.51.100.0/24\n" + std::string(4000, 'z') + "\n", "failed to determine IP version for line 'zzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Write(File("DE"), c.content);
    // The model's Reset fills a temporary set, destroys it when the fill fails and returns before
    // the swap. The expected text below shows the layers in order: the country, the temporary set,
    // the reading of the file, the line.
    auto st = Collection()->Reset(IPv4);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("failed to reset ipset for country DE: failed to create temporary "
                                                 "ipset: failed to get ip records for country: " + c.error))
        << st.error().Message();
    // Matters for the 4000-character line: the message quotes only a part of it, or it would be
    // far over this bound.
    EXPECT_LT(st.error().Message().size(), 600u);
    EXPECT_EQ(Members("qtel.ipv4.country-de"), (Strings{"192.0.2.0/24"}));
    // Counting walks the file under the same strict rule, so it reports an error and not the
    // number of good lines before the bad one.
    auto n = de->Count(IPv4);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Message().starts_with("failed to load countries list: ")) << n.error().Message();
  }

  std::filesystem::remove(File("DE"));
  auto created = NewIPSetCountrySingle("DE").value()->Create(IPv6);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            fmt::format("failed to create country ipset: failed to get ip records for country: failed to open subnets "
                        "file {0}: open {0}: no such file or directory",
                        File("DE")));
  // The expected count of a country without a readable file is 0, logged.
  Log().Clear();
  // The collection turns a failed count into an expected 0 beside the one entry the kernel still
  // holds. The two differ, and a difference is what GetOutdatedIpsets selects by.
  auto counts = Collection()->GetIpsetsCount(IPv4);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].ExpectedCount, 0);
  EXPECT_EQ(counts[0].ActualCount, 1);
  EXPECT_EQ(Log().Count(Level::Error, "failed to load countries list: failed to open subnets file"), 1u) << Log().Dump();
}

TEST_F(CountrySetsTest, CodesThatAreNoPlainShortCodeAreRefused) {
  // Thirteen characters is the edge: "qtel.ipv4.country-" takes 18 of ipset's 31, and 18 + 13 =
  // 31.
  for (std::string code : {"US", "us1", "ABCDEFGHIJKLM"}) EXPECT_TRUE(CheckCountryCode(code)) << code;
  // Covers the empty code, a blank, a path, a line break, one character too many (14, making a
  // name of 32) and a letter outside ASCII.
  for (std::string code : {"", "U S", "../../etc/x", "U\nS", "ABCDEFGHIJKLMN", "É"}) {
    SCOPED_TRACE(code);
    auto st = NewIPSetCountrySingle(code);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid country code " + base::Quote(code) + ":"))
        << st.error().Message();
  }
  // The longest accepted code still makes a name ipset takes.
  Write(File("ABCDEFGHIJKLM"), "192.0.2.1\n");
  auto longest = NewIPSetCountrySingle("ABCDEFGHIJKLM").value();
  EXPECT_EQ(longest->GetName(IPv4).size(), 31u);
  ASSERT_TRUE(longest->Create(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.country-abcdefghijklm"), (Strings{"192.0.2.1"}));

  Write(File("FR"), "203.0.113.0/24\n");
  // The refused country comes first in row order, so that the good one after it shows which
  // callers go on and which stop.
  Country(1, "../x", "BLACK");
  Country(2, "FR", "BLACK");
  Log().Clear();
  auto all = Collection()->GetAllIpsets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->GetName(IPv4), "qtel.ipv4.country-fr");
  EXPECT_EQ(Log().Count(Level::Error, R"(Skipping country: invalid country code "../x")"), 1u) << Log().Dump();
  // Unlike GetAllIpsets, which logs the bad code and carries on, Reset reports it as its own
  // failure and stops there.
  auto st = Collection()->Reset(IPv4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(R"(failed to reset ipset for country ../x: invalid country code "../x")"))
      << st.error().Message();
}

TEST(CountrySubnetFiles, CodesFromFileNames) {
  // Two paths carry the code US and the later one, /c/new-US.txt, wins. Case is kept, so "de" and
  // "Ab1" stay as written.
  auto m = GetSubnetsFromFilePaths({"/a/CountrySubnets-US.txt", "/b/x-de.txt", "/c/new-US.txt", "rel-Ab1.txt"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"Ab1", "rel-Ab1.txt"}, {"US", "/c/new-US.txt"}, {"de", "/b/x-de.txt"}}));
  // In turn: no dash before the code, a character that is neither letter nor digit, a suffix in
  // the wrong case, and a matching part that stands in the directory and not in the file name.
  for (std::string bad : {"/a/US.txt", "/a/x-U_S.txt", "/a/x-US.TXT", "/a-US.txt/y"}) {
    // The good path comes first to show that one bad name fails the call even when an earlier path
    // was accepted.
    auto r = GetSubnetsFromFilePaths({"/a/x-FR.txt", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "file path " + bad + " does not match pattern -%s.txt");
  }
}

// --- custom-list sets ---------------------------------------------------------------------

class CustomSetsTest : public ModelFixture {
 protected:
  // The directories are removed and not made again: one test needs the blacklist directory to be
  // missing, and Write() creates what the others use.
  void SetUp() override {
    ModelFixture::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove_all("/etc/quorvantel/whitelist");
    std::filesystem::remove_all("/etc/quorvantel/blacklist");
  }
};

TEST_F(CustomSetsTest, ListFilesCommentsAndBadEntries) {
  // A space before the "#" is dropped with the comment, but a tab there stays in the entry and
  // makes it invalid. The last line has no line end and must still be read.
  Write("/etc/quorvantel/whitelist/a.txt",
        "10.0.0.1 # office\r\n"
        "# only a comment\r\n"
        "   \r\n"
        "10.0.0.2\t# tab before the comment\r\n"
        "0.0.0.0/0\r\n"
        "::/0\r\n"
        "2001:db8::/48\r\n"
        "192.0.2.0/24\r\n"
        "fe80::1%eth0\r\n"
        "not-an-address\r\n" +
            std::string(3000, 'q') + "\r\n"
            "198.51.100.9");
  // Repeats a network of a.txt and adds a host inside it. The host remains a member of its own,
  // listed without its /32.
  Write("/etc/quorvantel/whitelist/b.txt", "192.0.2.0/24\n192.0.2.77/32\n");
  // Neither this file nor d.conf may be read: the ".txt" ending is matched with its case.
  Write("/etc/quorvantel/whitelist/c.TXT", "203.0.113.1\n");
  Write("/etc/quorvantel/whitelist/d.conf", "203.0.113.2\n");
  Write("/etc/quorvantel/blacklist/x.txt", "203.0.113.3\n");

  IPSetCustomWhite white;
  ASSERT_EQ(white.GetName(IPv4), "qtel.ipv4.whitelist.custom");
  ASSERT_EQ(white.GetName(IPv6), "qtel.ipv6.whitelist.custom");
  Log().Clear();
  // Restore creates the missing set itself.
  ASSERT_TRUE(white.Restore(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.whitelist.custom"), (Strings{"10.0.0.1", "192.0.2.0/24", "192.0.2.77", "198.51.100.9"}));
  EXPECT_NE(Header("qtel.ipv4.whitelist.custom").find("maxelem 524288"), std::string::npos);
  // Message fragments and how often the single IPv4 pass logs them. ::/0 is reported even in this
  // pass, while the scoped IPv6 address is not, and an overlong entry is cut to 128 characters.
  for (auto [msg, n] : std::vector<std::pair<std::string, size_t>>{
           {"Invalid custom list entry: <10.0.0.2\t>, skipping", 1},
           {"Unsupported netmask in custom list entry <0.0.0.0/0>, skipping", 1},
           {"Unsupported netmask in custom list entry <::/0>, skipping", 1},
           {"Invalid custom list entry: <fe80::1%eth0>, skipping", 0},  // the other family: not looked at
           {"Invalid custom list entry: <not-an-address>, skipping", 1},
           {"Invalid custom list entry: <" + std::string(128, 'q') + "...>, skipping", 1},
           {"only a comment", 0},
       })
    EXPECT_EQ(Log().Count(Level::Warn, msg), n) << msg << Log().Dump();
  // The same network in two files counts twice but is held once.
  EXPECT_EQ(white.Count(IPv4).value(), 5);

  Log().Clear();
  // The same files read for the other family: now the scoped address is examined, found unusable
  // and logged.
  ASSERT_TRUE(white.Create(IPv6));
  EXPECT_EQ(Members("qtel.ipv6.whitelist.custom"), (Strings{"2001:db8::/48"}));
  EXPECT_EQ(Log().Count(Level::Warn, "Invalid custom list entry: <fe80::1%eth0>, skipping"), 1u) << Log().Dump();
  EXPECT_EQ(white.Count(IPv6).value(), 1);

  IPSetCustomBlack black;
  ASSERT_TRUE(black.Create(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.blacklist.custom"), (Strings{"203.0.113.3"}));
}

TEST_F(CustomSetsTest, MissingDirectoryAndFailedCreation) {
  IPSetCustomBlack black;
  Log().Clear();
  // A missing directory counts as an empty list, so the set is still created and rules can refer
  // to it.
  ASSERT_TRUE(black.Create(IPv4));
  EXPECT_TRUE(Exists("qtel.ipv4.blacklist.custom"));
  EXPECT_TRUE(Members("qtel.ipv4.blacklist.custom").empty());
  EXPECT_EQ(black.Count(IPv4).value(), 0);
  // Two messages because the directory is read twice, once by Create and once by Count.
  EXPECT_EQ(Log().Count(Level::Error, "Unable to read directory: open /etc/quorvantel/blacklist: no such file or directory."),
            2u)
      << Log().Dump();

  // A set of that name that the create cannot take leaves the lists out of
  // the kernel: a failure, not a success.
  Write("/etc/quorvantel/whitelist/a.txt", "10.0.0.1\n");
  Sh("ipset create qtel.ipv4.whitelist.custom hash:ip");
  Log().Clear();
  IPSetCustomWhite white;
  auto st = white.Restore(IPv4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create ipset: ")) << st.error().Message();
  EXPECT_EQ(Log().Count(Level::Error, "Unable to create temp ipset: "), 1u) << Log().Dump();
  EXPECT_TRUE(Members("qtel.ipv4.whitelist.custom").empty());
}

// --- static allow-list sets ------------------------------------------------------------------

class StaticSetsTest : public ModelFixture {
 protected:
  std::string Dir() const { return dir_ / "v2"; }
  void Index(const std::string& json) { Write(Dir() + "/description.json", json); }
  void File(const std::string& name, const std::string& content) { Write(Dir() + "/" + name, content); }
  // This and the next two helpers build a new object over the same directory. The files are read
  // at each Create or Count, so a test may change them after building the set.
  std::shared_ptr<IPSetStatic> Static() { return NewIPSetStatic({WithWhitelistFilesPath(Dir())}); }
  std::shared_ptr<IPSetStaticRemoteProxy> Proxy() { return NewIPSetStaticRemoteProxy({WithWhitelistFilesPath(Dir())}); }
  std::shared_ptr<IPSetQTELStatic> Own() { return NewIPSetQTELStatic({WithWhitelistFilesPath(Dir())}); }
};

TEST_F(StaticSetsTest, FilesSelectedDeduplicatedAndSplitByFamily) {
  // Each item probes a selection rule. The own list stays out of the proxy set despite its group;
  // "Proxy" and " proxy" are not the group "proxy"; "Quorvantel.txt" differs in case and so is an
  // ordinary file; b.txt is named twice but counted once.
  Index(R"({"items":[
    {"name":"quorvantel.txt","groups":["proxy"]},
    {"name":"a.txt","groups":["cdn","proxy"]},
    {"name":"b.txt"},
    {"name":"c.txt","groups":["Proxy"," proxy"]},
    {"name":"Quorvantel.txt"},
    {"name":"b.txt"}]})");
  // The bare address and its /32 become one text, which is why the own set's count is 1 below and
  // not 2.
  File("quorvantel.txt", "198.51.100.1\n198.51.100.1/32\n2001:db8:f::/48\n");
  File("Quorvantel.txt", "198.51.100.2\n");
  File("a.txt", "192.0.2.1\n192.0.2.0/24\n");
  File("b.txt", "# static\n\n192.0.2.1/32 # same as in a.txt\n192.0.2.7/24\nnot-an-address\n2001:db8::/32\n");
  File("c.txt", "203.0.113.0/24\n");

  struct Case {
    std::shared_ptr<IPSetStaticFiles> set;
    std::string name4;
    Strings want4, want6;
  };
  // Only the proxy set's IsEnabled depends on this configuration; the other two answer true
  // without it.
  Config("CALVERNET:\n  enable: true\n  known_proxies_support: true\n");
  const std::vector<Case> cases = {
      {Static(), "qtel.ipv4.whitelist.static",
       {"192.0.2.0/24", "192.0.2.1", "198.51.100.2", "203.0.113.0/24"}, {"2001:db8::/32"}},
      {Proxy(), "qtel.ipv4.remote_proxy_static", {"192.0.2.0/24", "192.0.2.1"}, {}},
      {Own(), "qtel.ipv4.qtel_whitelist.static", {"198.51.100.1"}, {"2001:db8:f::/48"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name4);
    ASSERT_EQ(c.set->GetName(IPv4), c.name4);
    ASSERT_TRUE(c.set->IsEnabled().value());
    for (auto p : {IPv4, IPv6}) {
      // The proxy selection has no IPv6 entries, yet its set must still be created, and stay
      // empty.
      ASSERT_TRUE(c.set->Create(p));
      const auto& want = p == IPv4 ? c.want4 : c.want6;
      EXPECT_EQ(Members(c.set->GetName(p)), want);
      EXPECT_NE(Header(c.set->GetName(p)).find("maxelem 100000"), std::string::npos);
    }
  }
  // 192.0.2.7/24 and 192.0.2.0/24 are two texts but one network: the count
  // of distinct texts stays above what the kernel holds.
  EXPECT_EQ(cases[0].set->Count(IPv4).value(), 5);
  EXPECT_EQ(cases[0].set->Count(IPv6).value(), 1);
  EXPECT_EQ(cases[1].set->Count(IPv6).value(), 0);
  // This name uses up ipset's 31 characters: 10 for "qtel.ipv6.", 14 for "qtel_whitelist" and 7
  // for ".static". A longer name part would no longer fit.
  EXPECT_EQ(cases[2].set->GetName(IPv6).size(), 31u);
  EXPECT_EQ(cases[2].set->Count(IPv4).value(), 1);

  // Known-proxies support off: the proxy set is not wanted.
  Config("CALVERNET:\n  enable: true\n  known_proxies_support: false\n");
  EXPECT_FALSE(Proxy()->IsEnabled().value());
  // The support switch alone is not enough: with the section disabled the answer is false whatever
  // the switch says.
  Config("CALVERNET:\n  enable: false\n  known_proxies_support: true\n");
  EXPECT_FALSE(Proxy()->IsEnabled().value());
}

TEST_F(StaticSetsTest, BadIndexFailsTheRefillAndKeepsTheEntriesButNoIndexIsAnEmptyList) {
  Index(R"({"items":[{"name":"quorvantel.txt"},{"name":"a.txt"},{"name":"b.txt"}]})");
  File("quorvantel.txt", "198.51.100.1\n");
  File("a.txt", "192.0.2.1\n");
  File("b.txt", "192.0.2.2\n");
  auto stat = Static();
  auto own = Own();
  ASSERT_TRUE(stat->Create(IPv4));
  ASSERT_TRUE(own->Create(IPv4));
  // The members before any index is broken; every failed refill in the loop must leave exactly
  // these.
  const Strings kept{"192.0.2.1", "192.0.2.2"};

  struct Case {
    std::string what;
    std::function<void()> breakit;
    std::string error;  // the start of the refill's error after "failed to create temporary ipset: "
  };
  const std::vector<Case> cases = {
      {"index that is no JSON", [&] { Index("{"); }, "failed to load description.json: failed to parse description.json: "},
      {"unreadable index", [&] {
         // A directory in the file's place exists but cannot be read as a file, even by root, whom
         // permission bits would not stop. Removing the index alone would be the other case, an
         // empty list.
         std::filesystem::remove(Dir() + "/description.json");
         std::filesystem::create_directory(Dir() + "/description.json");
       },
       "failed to load description.json: failed to read description file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts from a whole directory, since the previous one left a broken index,
    // possibly a directory of that name that could not be written as a file.
    std::filesystem::remove_all(Dir());
    Index(R"({"items":[{"name":"quorvantel.txt"},{"name":"a.txt"},{"name":"b.txt"}]})");
    File("quorvantel.txt", "198.51.100.1\n");
    File("a.txt", "192.0.2.1\n");
    File("b.txt", "192.0.2.2\n");
    c.breakit();
    Log().Clear();
    auto st = Reset(*stat, IPv4);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("failed to create temporary ipset: " + c.error)) << st.error().Message();
    EXPECT_EQ(Members("qtel.ipv4.whitelist.static"), kept);
    // The count fails too, so the set is counted 0 with an error log.
    EXPECT_FALSE(stat->Count(IPv4));
  }
  // With a readable index the product list's set refills.
  std::filesystem::remove_all(Dir());
  Index(R"({"items":[{"name":"quorvantel.txt"}]})");
  File("quorvantel.txt", "198.51.100.3\n");
  ASSERT_TRUE(Reset(*own, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.qtel_whitelist.static"), (Strings{"198.51.100.3"}));

  // No index at all (nor its directory): the files are not delivered yet, so
  // the lists are empty, which is no fault; a refill empties the sets.
  for (const std::string& gone : {Dir() + "/description.json", Dir()}) {
    SCOPED_TRACE(gone);
    // The first round removes only the index and leaves the list file in place; the second removes
    // the whole directory. Both must look the same to the set.
    std::filesystem::remove_all(gone);
    Log().Clear();
    for (const auto& set : std::vector<std::shared_ptr<IPSetStaticFiles>>{stat, own}) {
      ASSERT_TRUE(Reset(*set, IPv4));
      EXPECT_TRUE(Members(set->GetName(IPv4)).empty());
      // A real 0 and not an error, so the expected and actual counts agree and the set does not
      // look outdated.
      EXPECT_EQ(set->Count(IPv4).value(), 0);
    }
    EXPECT_EQ(Log().Count(Level::Error, "description.json"), 0u) << Log().Dump();
    EXPECT_EQ(Log().Count(Level::Warn, "description.json"), 0u) << Log().Dump();
  }
}

// A listed file that cannot be read is named in the log and left out: the
// set holds the other files' entries and its count agrees with the kernel,
// whether the set is new or refilled.
TEST_F(StaticSetsTest, UnreadableListedFileIsLeftOutAndTheRestFillsTheSet) {
  // Two ways for a listed file to be unreadable. Neither fails the fill, in contrast to an index
  // that exists but cannot be read.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"missing", [&] { std::filesystem::remove(Dir() + "/b.txt"); }},
      {"a directory", [&] {
         std::filesystem::remove(Dir() + "/b.txt");
         std::filesystem::create_directory(Dir() + "/b.txt");
       }},
  };
  for (const auto& [what, breakit] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(Dir());
    // Without this the proxy set of the first round would still exist in the second, and the last
    // step would no longer cover a set made from nothing.
    DestroyAllSets();
    Index(R"({"items":[{"name":"a.txt","groups":["proxy"]},{"name":"b.txt","groups":["proxy"]}]})");
    File("a.txt", "192.0.2.1\n");
    File("b.txt", "192.0.2.2\n");
    auto stat = Static();
    ASSERT_TRUE(stat->Create(IPv4));
    EXPECT_EQ(Members("qtel.ipv4.whitelist.static"), (Strings{"192.0.2.1", "192.0.2.2"}));

    // Done only after a full fill, so the refill has an entry of b.txt to take away.
    breakit();
    Log().Clear();
    // A refill takes the unreadable file's entries away ...
    ASSERT_TRUE(Reset(*stat, IPv4));
    EXPECT_EQ(Members("qtel.ipv4.whitelist.static"), (Strings{"192.0.2.1"}));
    EXPECT_EQ(stat->Count(IPv4).value(), 1);
    // At least one and not an exact number, because both the refill and the count read the file
    // and may each log it.
    EXPECT_GE(Log().Count(Level::Error, "Failed to load file " + Dir() + "/b.txt: "), 1u) << Log().Dump();
    // ... and a set that does not exist yet is made with the rest.
    auto proxy = Proxy();
    ASSERT_TRUE(proxy->Create(IPv4));
    EXPECT_EQ(Members("qtel.ipv4.remote_proxy_static"), (Strings{"192.0.2.1"}));
    EXPECT_EQ(proxy->Count(IPv4).value(), 1);
  }
}

TEST_F(StaticSetsTest, IndexItemsOutsideTheDirectoryAreNotRead) {
  // The file exists and holds a valid address, so its absence from the set shows that the item was
  // refused, not that the file was missing.
  Write(dir_ / "outside.txt", "203.0.113.66\n");
  // The relative and the absolute name both lead to that same file. The path is pasted into the
  // JSON unescaped, so it must contain no quote or backslash.
  Index(R"({"items":[{"name":"../outside.txt"},{"name":")" + dir_ / "outside.txt" + R"("},{"name":"a.txt"},{"name":"a.txt"}]})");
  File("a.txt", "192.0.2.1\n");
  Log().Clear();
  auto stat = Static();
  ASSERT_TRUE(stat->Create(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.whitelist.static"), (Strings{"192.0.2.1"}));
  EXPECT_EQ(stat->Count(IPv4).value(), 1);
  // Twice, since Create and Count each go through the index again. Only the relative item is
  // counted here.
  EXPECT_EQ(Log().Count(Level::Warn, R"(Skipping description item "../outside.txt")"), 2u) << Log().Dump();
}

TEST_F(StaticSetsTest, MembersOfTheIPSetsCollection) {
  auto sets = NewIPSets("http://127.0.0.1:1");
  Strings names;
  for (const auto& m : sets->Members()) names.push_back(m->GetName(IPv4));
  // Compared as a list, so a change of order fails as well as a missing or added member. The
  // per-country sets are not among these members.
  EXPECT_EQ(names, (Strings{"qtel.ipv4.whitelist.static", "qtel.ipv4.remote_proxy_static", "qtel.ipv4.whitelist.host_ips",
                            "qtel.ipv4.qtel_whitelist.static", "qtel.ipv4.remote_proxy", "qtel.ipv4.whitelist",
                            "qtel.ipv4.blacklist", "qtel.ipv4.graylist", "qtel.ipv4.graysplashlist",
                            "qtel.ipv4.whitelist.full_access", "qtel.ipv4.whitelist.custom", "qtel.ipv4.blacklist.custom",
                            "qtel.ipv4.ignorelist"}));
  // Checks the limit on every member, so a new set with too long a name is caught here and not
  // when ipset refuses it.
  for (const auto& m : sets->Members()) EXPECT_LE(m->GetName(IPv6).size(), 31u) << m->GetName(IPv6);
}

}  // namespace
}  // namespace tarrowind::common::ipset::model

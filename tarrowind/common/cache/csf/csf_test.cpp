/*
 * Exercises the CSF address cache through its public interface: the tests write small allow and
 * ignore files, run WarmUp, and compare the entries it reports, the answers of Contains and the
 * captured log lines. WarmUpTexts turns a refresh into strings, so one vector comparison checks
 * content and order together. Tests build their own cache with New over a temporary directory,
 * except the last, which goes through InitCSFCache and the process-wide accessors. Tests that
 * count log messages clear the capture before the refresh they look at.
 */
#include "tarrowind/common/cache/csf/csf.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common::cache::csf {
namespace {

using logger::Level;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

logger::testing::Capture& Log() { return logger::testing::Capture::Install(); }

std::vector<std::string> Texts(const std::vector<ip::IPNetwork>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.PackedNetworkString());
  return out;
}

// A failed refresh marks the test as failed but gives an empty vector, so the caller can go on
// without dereferencing an error.
std::vector<std::string> WarmUpTexts(APIWithLifecycle& c) {
  auto r = c.WarmUp();
  EXPECT_TRUE(r.has_value());
  return r ? Texts(*r) : std::vector<std::string>{};
}

// One file line and what a fresh cache must make of it. An empty `added` together with an empty
// `warning` means that the line is skipped silently.
struct LineCase {
  const char* line;
  std::vector<std::string> added;       // what WarmUp reports
  std::vector<std::string> contained;   // Contains answers true
  std::vector<std::string> not_contained;
  const char* warning;  // the line's warning after "Failed to parse line %q: ", or empty
};

TEST(CSFCache, LineGrammar) {
  auto& log = Log();
  const LineCase cases[] = {
      {"192.0.2.7 # office", {"192.0.2.7/32"}, {"192.0.2.7"}, {"192.0.2.8"}, ""},
      {"  192.0.2.12\t\r", {"192.0.2.12/32"}, {"192.0.2.12"}, {}, ""},
      {"192.0.2.0/24", {"192.0.2.0/24"}, {"192.0.2.55", "192.0.2.0"}, {"192.0.2.0/24", "192.0.3.1"}, ""},
      {"192.0.2.1/24", {"192.0.2.0/24"}, {"192.0.2.200"}, {}, ""},
      {"192.0.2.8/32", {"192.0.2.8/32"}, {"192.0.2.8"}, {"192.0.2.9"}, ""},
      {"2001:db8::/32", {"2001:db8::/32"}, {"2001:db8:ffff::1", "2001:db8::"}, {"2001:db9::1"}, ""},
      {"2001:db8:1::1/128", {"2001:db8:1::/64"}, {"2001:db8:1::1"}, {"2001:db8:1::2"}, ""},
      {"2001:DB8::5", {"2001:db8::/64"}, {"2001:db8::5"}, {"2001:DB8::5"}, ""},
      {"10.0.0.0/0", {}, {}, {"10.0.0.1"}, "ip is not valid"},
      {"::/0", {}, {}, {"::1"}, "ip is not valid"},
      {"10.0.0.0/33", {}, {}, {}, "failed to parse network: invalid CIDR address: 10.0.0.0/33"},
      {"192.0.2.300", {}, {}, {}, "ip is not valid"},
      {"01.2.3.4", {}, {}, {"1.2.3.4"}, "ip is not valid"},
      {"tcp|in|d=22|s=198.51.100.0/24", {"198.51.100.0/24"}, {"198.51.100.9"}, {}, ""},
      {"tcp|out|d=22|d=198.51.100.1", {}, {}, {"198.51.100.1"}, ""},
      {"tcp|in|d=22|s=198.51.100.1|u=0", {}, {}, {"198.51.100.1"}, ""},
      {"d=22|s=192.0.2.9", {"192.0.2.9/32"}, {"192.0.2.9"}, {}, ""},
      {"tcp|s=192.0.2.10", {}, {}, {"192.0.2.10"}, ""},
      {"in|d=80|s=203.0.113.1=extra", {"203.0.113.1/32"}, {"203.0.113.1"}, {}, ""},
      {"udp|d=53|s=203.0.113.2", {"203.0.113.2/32"}, {"203.0.113.2"}, {}, ""},
      {"tcp:in:d=22:s=198.51.100.7", {"198.51.100.7/32"}, {"198.51.100.7"}, {}, ""},
      // IPv4-mapped entries are the IPv4 address or network they carry.
      {"::ffff:198.51.100.7", {"198.51.100.7/32"}, {"198.51.100.7"}, {"198.51.100.8"}, ""},
      {"::ffff:198.51.100.8/128", {"198.51.100.8/32"}, {"198.51.100.8"}, {}, ""},
      {"::ffff:198.51.100.0/120", {"198.51.100.0/24"}, {"198.51.100.9", "::ffff:198.51.100.10"}, {"198.51.101.1"}, ""},
      {"::ffff:0.0.0.0/96", {}, {}, {"198.51.100.1"}, "ip is not valid"},
      {"tcp|in|d=22|s=bogus", {}, {}, {}, "failed to parse bogus: ip is not valid"},
      {"x|y", {}, {}, {}, "expected destination or source but not found in line \"x|y\""},
      {"tcp|x=1", {}, {}, {}, "unexpected line \"tcp|x=1\""},
      {"a|b|c|d|e", {}, {}, {}, "unexpected parts count 5 in line \"a|b|c|d|e\""},
      {"# only a comment", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A directory and cache per case keep entries of one line from making the next line look
    // already known.
    TempDir dir;
    WriteFile(dir / "csf.allow", std::string(c.line) + "\n");
    log.Clear();
    auto cache = New({dir / "csf.allow"});
    // The refresh has to come before the Contains checks, because a new cache is empty until its
    // first WarmUp.
    EXPECT_EQ(WarmUpTexts(*cache), c.added);
    for (const auto& a : c.contained) EXPECT_TRUE(cache->Contains(a)) << a;
    for (const auto& a : c.not_contained) EXPECT_FALSE(cache->Contains(a)) << a;
    auto warnings = log.Find(Level::Warn, "Failed to parse line");
    // Dereferencing gives the first character, which is the terminating zero for "", so this asks
    // whether a warning is expected.
    if (*c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << log.Dump();
      std::string trimmed = std::string(c.line).substr(0, std::string(c.line).find_last_not_of(" \t\r") + 1);
      EXPECT_EQ(warnings[0].message, fmt::format("Failed to parse line \"{}\": {}, file={}", trimmed, c.warning,
                                                 dir / "csf.allow"));
      EXPECT_EQ(warnings[0].logger_name, "csfCache");
    } else {
      EXPECT_TRUE(warnings.empty()) << log.Dump();
    }
  }
}

// Follows a chain of Include lines, csf.allow to a.allow to b.allow, whose last link names a file
// that does not exist yet.
TEST(CSFCache, IncludeChainAndMissingIncludedFile) {
  auto& log = Log();
  TempDir dir;
  // The address behind the Include line shows that reading resumes in the outer file after the
  // included one.
  WriteFile(dir / "csf.allow", fmt::format("192.0.2.1\nInclude {}\n192.0.2.2\n", dir / "a.allow"));
  // The path is cleaned for change records but opened as written.
  WriteFile(dir / "a.allow", fmt::format("198.51.100.0/24\nInclude {}//./b.allow\n", dir.path()));
  WriteFile(dir / "b.allow", fmt::format("203.0.113.4\nInclude {}\n", dir / "missing.allow"));
  // The keyword is case sensitive: the lower-case line is taken for an address, fails with a
  // warning, and the line after it still counts.
  WriteFile(dir / "csf.ignore", "include lower-case is an address line\n192.0.2.3\n");
  log.Clear();
  auto cache = New({dir / "csf.allow", dir / "csf.ignore"});
  auto first = WarmUpTexts(*cache);
  EXPECT_EQ(first, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.2/32", "192.0.2.3/32", "203.0.113.4/32",
                                             "198.51.100.0/24"}));
  for (auto a : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "203.0.113.4", "198.51.100.200"})
    EXPECT_TRUE(cache->Contains(a)) << a;
  // The missing included file logs nothing; only the odd ignore line does.
  EXPECT_EQ(log.Count(Level::Error, ""), 0u) << log.Dump();
  EXPECT_EQ(log.Count(Level::Warn, "Failed to parse line \"include lower-case is an address line\""), 1u);
  EXPECT_EQ(log.Count(Level::Debug, "Following IPs added to whitelist CSF-cache: [ IPv4(\"192.0.2.1/32\"), "), 1u)
      << log.Dump();

  // A missing included file counts as changed every time, so each refresh
  // reads everything again, finding nothing new.
  for (int i = 0; i < 2; ++i) {
    // Clearing in each round makes the expected count of one apply to that refresh alone.
    log.Clear();
    EXPECT_TRUE(WarmUpTexts(*cache).empty());
    EXPECT_EQ(log.Count(Level::Debug, fmt::format("File {} has changed, returning all main files for full rescan",
                                                  dir / "missing.allow")),
              1u)
        << log.Dump();
  }
  // Once it exists and has been read, nothing changes any more.
  WriteFile(dir / "missing.allow", "203.0.113.5\n");
  // The full reread reports just the address from the new file, since the others were already
  // allowed.
  EXPECT_EQ(WarmUpTexts(*cache), std::vector<std::string>{"203.0.113.5/32"});
  log.Clear();
  EXPECT_TRUE(WarmUpTexts(*cache).empty());
  EXPECT_EQ(log.Count(Level::Debug, "has changed"), 0u) << log.Dump();
}

// Each file is read once per refresh however often it is included (a file
// including itself three times was read 121 times, with 243 errors); a
// chain of distinct files still stops at the depth limit.
TEST(CSFCache, IncludesReadEachFileOnceWithinTheDepthLimit) {
  auto& log = Log();
  TempDir dir;
  const std::string self = fmt::format("Include {}\n", dir / "csf.allow");
  // The bad line serves as a counter: each time the file is parsed, it would log one more warning.
  WriteFile(dir / "csf.allow", "192.0.2.1\nbad-line\n" + self + self + self + fmt::format("Include {}\n", dir / "f1"));
  // f1 to f5 each name their successor and csf.allow again, which gives both a long chain and
  // loops back to its start. f5 names f6, which is not created.
  for (int i = 1; i <= 5; ++i)
    WriteFile(dir / fmt::format("f{}", i), fmt::format("192.0.2.{}\nInclude {}\nInclude {}\n", 10 + i,
                                                       dir / fmt::format("f{}", i + 1), dir / "csf.allow"));
  log.Clear();
  auto cache = New({dir / "csf.allow"});
  EXPECT_EQ(WarmUpTexts(*cache), (std::vector<std::string>{"192.0.2.1/32", "192.0.2.11/32", "192.0.2.12/32",
                                                           "192.0.2.13/32", "192.0.2.14/32"}));
  EXPECT_EQ(log.Count(Level::Warn, "Failed to parse line \"bad-line\""), 1u) << log.Dump();
  auto errors = log.Find(Level::Error, "Failed to parse included file");
  // The depth error has to be the only one: an Include of a file already read in this refresh is
  // not an error.
  ASSERT_EQ(errors.size(), 1u) << log.Dump();
  EXPECT_EQ(errors[0].message, fmt::format("Failed to parse included file {0}, deep 5: max deep reached for {0}",
                                           dir / "f5"));
}

// A FIFO, named by an Include line or as a main file, is refused unread
// instead of holding the refresh until someone writes to it.
TEST(CSFCache, FifoIsRefusedUnread) {
  auto& log = Log();
  TempDir dir;
  qtel::testing::GuardedFifo fifo(dir / "pipe");
  WriteFile(dir / "csf.allow", fmt::format("192.0.2.1\nInclude {}\n", dir / "pipe"));
  log.Clear();
  auto cache = New({dir / "csf.allow"});
  // Refusing the pipe costs only that Include; the address read before it stays.
  EXPECT_EQ(WarmUpTexts(*cache), std::vector<std::string>{"192.0.2.1/32"});
  EXPECT_EQ(log.Count(Level::Error, fmt::format("Failed to parse included file {0}, deep 1: failed to read file: read "
                                                "{0}: not a regular file",
                                                dir / "pipe")),
            1u)
      << log.Dump();
  log.Clear();
  // As a main file the same pipe shows up in the summary warning instead of the include error, and
  // the refresh still succeeds with no entries.
  EXPECT_TRUE(WarmUpTexts(*New({dir / "pipe"})).empty());
  EXPECT_EQ(log.Count(Level::Warn, fmt::format("Failed to parse 1 files: [failed to parse {0}: failed to read file: "
                                               "read {0}: not a regular file]",
                                               dir / "pipe")),
            1u)
      << log.Dump();
  // Checked last so that it covers both refreshes.
  EXPECT_FALSE(fifo.Released());
}

// Rewrites a file so that its size or time surely differs from before.
void Rewrite(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  // The first entry is the access time, which UTIME_OMIT leaves alone; only the modification time
  // is set.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  static long tick = 1;
  // The static counter gives each call its own second, 1700000001 for the first and 1700000002 for
  // the next, so even a rewrite of equal size has a different time.
  times[1].tv_sec = 1700000000 + tick++;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Takes one cache through a series of edits; each step depends on what the refresh before it left
// in memory.
TEST(CSFCache, ChangesAdditionsRemovalsAndDrop) {
  TempDir dir;
  Rewrite(dir / "csf.allow", "192.0.2.0/24\n192.0.2.1\n");
  Rewrite(dir / "csf.ignore", "198.51.100.1\n");
  auto cache = New({dir / "csf.allow", dir / "csf.ignore"});
  EXPECT_EQ(WarmUpTexts(*cache).size(), 3u);
  EXPECT_TRUE(WarmUpTexts(*cache).empty()) << "nothing changed";

  // Only the entries that were not allowed before are new: an address inside
  // a known network is not, a narrower network is.
  Rewrite(dir / "csf.allow", "192.0.2.0/24\n192.0.2.1\n192.0.2.77\n192.0.2.128/25\n203.0.113.9\n");
  EXPECT_EQ(WarmUpTexts(*cache), (std::vector<std::string>{"203.0.113.9/32", "192.0.2.128/25"}));

  // Removing entries takes effect, also when nothing was added.
  Rewrite(dir / "csf.ignore", "# emptied\n");
  EXPECT_TRUE(WarmUpTexts(*cache).empty());
  EXPECT_FALSE(cache->Contains("198.51.100.1"));
  EXPECT_TRUE(cache->Contains("203.0.113.9"));
  Rewrite(dir / "csf.allow", "203.0.113.9\n");
  EXPECT_TRUE(WarmUpTexts(*cache).empty());
  EXPECT_FALSE(cache->Contains("192.0.2.1"));
  EXPECT_FALSE(cache->Contains("192.0.2.200"));
  EXPECT_TRUE(cache->Contains("203.0.113.9"));

  cache->Drop();
  EXPECT_FALSE(cache->Contains("203.0.113.9"));
  // The file is untouched since it was last read. If Drop kept the change records, this refresh
  // would see no change and leave the cache empty.
  EXPECT_EQ(WarmUpTexts(*cache), std::vector<std::string>{"203.0.113.9/32"});
  EXPECT_TRUE(WarmUpTexts(*cache).empty());
}

// csf.ignore is never written here. Its absence must not keep csf.allow from loading, and the
// warning is due again on the second refresh.
TEST(CSFCache, MissingMainFileIsReportedOnEveryRefresh) {
  auto& log = Log();
  TempDir dir;
  WriteFile(dir / "csf.allow", "192.0.2.1\n");
  auto cache = New({dir / "csf.allow", dir / "csf.ignore"});
  for (int i = 0; i < 2; ++i) {
    log.Clear();
    auto got = WarmUpTexts(*cache);
    // The address is new in the first round only; in the second it is already known.
    EXPECT_EQ(got.size(), i == 0 ? 1u : 0u);
    auto w = log.Find(Level::Warn, "Failed to parse 1 files");
    ASSERT_EQ(w.size(), 1u) << log.Dump();
    EXPECT_EQ(w[0].message,
              fmt::format("Failed to parse 1 files: [failed to parse {0}: failed to read file: open {0}: no such file "
                          "or directory]",
                          dir / "csf.ignore"));
  }
  EXPECT_TRUE(cache->Contains("192.0.2.1"));
}

TEST(CSFCache, OverlongLineEndsTheFile) {
  TempDir dir;
  WriteFile(dir / "csf.allow", "192.0.2.1\n" + std::string(65536, 'x') + "\n192.0.2.2\n");
  WriteFile(dir / "csf.ignore", "192.0.2.3\n" + std::string(65534, ' ') + "\n192.0.2.4\n");
  auto cache = New({dir / "csf.allow", dir / "csf.ignore"});
  EXPECT_EQ(WarmUpTexts(*cache), (std::vector<std::string>{"192.0.2.1/32", "192.0.2.3/32", "192.0.2.4/32"}));
  EXPECT_FALSE(cache->Contains("192.0.2.2"));
}

TEST(CSFCache, ProcessWideCacheOverTheCSFFiles) {
  // Needed because the test writes to the fixed paths under /etc/csf.
  QTEL_REQUIRE_SANDBOX();
  // Before start-up installs it, the process-wide cache knows nothing.
  EXPECT_FALSE(CacheAPI()->Contains("192.0.2.1"));
  EXPECT_TRUE(CacheLifecycle()->WarmUp()->empty());

  WriteFile(kAllowFile, "192.0.2.1\n");
  WriteFile(kIgnoreFile, "198.51.100.0/24\n");
  InitCSFCache({kAllowFile, kIgnoreFile});
  // Must have no effect: if it replaced the cache, the refresh below would not find the addresses
  // just written.
  InitCSFCache({"/nonexistent"});
  EXPECT_FALSE(CacheAPI()->Contains("192.0.2.1")) << "empty until the first refresh";
  EXPECT_EQ(Texts(*CacheLifecycle()->WarmUp()), (std::vector<std::string>{"192.0.2.1/32", "198.51.100.0/24"}));
  // The refresh went through CacheLifecycle and is visible through CacheAPI, so both hand out the
  // same cache.
  EXPECT_TRUE(CacheAPI()->Contains("192.0.2.1"));
  EXPECT_TRUE(CacheAPI()->Contains("198.51.100.3"));
}

}  // namespace
}  // namespace tarrowind::common::cache::csf

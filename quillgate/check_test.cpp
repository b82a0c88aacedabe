/*
 * Tests argument parsing, path cleaning, the search for wp-config.php and the role lookup. The
 * parsing and path tests are tables of inputs with exact results or full error texts, and Hex
 * builds the encoded fields where a row is easier to read in plain text. The search test lays out
 * real directories, files and symbolic links in a temporary directory and asks for scripts at
 * various places in it.
 */
#include "quillgate/check.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace quillgate {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;

std::string Hex(std::string_view s) {
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from being formatted as negative numbers,
  // and 02x keeps the leading zero of small ones, so each byte gives two digits.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(ParseParams, DecodesTheThreeFields) {
  // The rows cover upper-case digits, a '-' inside a login, and empty, padded and blank roles. In
  // the last one U+00A0 and U+3000 are trimmed while the bytes C3 A9 inside the word stay. Its
  // literal is broken before "dacteur" because the hex escape would otherwise take in the letters
  // d, a and c.
  const struct {
    std::string arg;
    std::string path, login;
    std::vector<std::string> roles;
  } cases[] = {
      {Hex("/var/www/index.php") + "-" + Hex("admin") + "-administrator", "/var/www/index.php", "admin",
       {"administrator"}},
      {"2F782E706870-" + Hex("a-b") + "-editor,author", "/x.php", "a-b", {"editor", "author"}},
      {"2f-61-, editor ,,\tauthor\n,", "/", "a", {"editor", "author"}},
      {"2f-61-, ", "/", "a", {""}},
      {"2f-61-\xC2\xA0" "r\xC3\xA9" "dacteur\xE3\x80\x80", "/", "a", {"r\xC3\xA9" "dacteur"}},
  };
  for (const auto& c : cases) {
    auto p = parseParams(c.arg);
    ASSERT_TRUE(p) << c.arg << ": " << p.error().Message();
    EXPECT_EQ(p->scriptPath, c.path) << c.arg;
    EXPECT_EQ(p->wpLogin, c.login) << c.arg;
    EXPECT_EQ(p->roles, c.roles) << c.arg;
  }
}

TEST(ParseParams, LengthLimit) {
  // 1318 digits and the 6 characters of "-61-rr" make 1324. As 1318 is even, the path decodes to
  // 659 bytes.
  const std::string at_limit = std::string(kMaxArgLen - 6, 'a') + "-61-rr";
  // Ties the constant to the number spelled out in the messages below.
  ASSERT_EQ(at_limit.size(), 1324u);
  auto p = parseParams(at_limit);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->scriptPath.size(), (kMaxArgLen - 6) / 2);

  // The extra letter only makes the role longer, so the length is the sole reason for the refusal.
  auto over = parseParams(at_limit + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "parseParams() = arg len must be more 0 and less 1324, but current size 1325");
  auto empty = parseParams("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "parseParams() = arg len must be more 0 and less 1324, but current size 0");
}

TEST(ParseParams, Failures) {
  // The text after "received:" is what was decoded before the bad spot: 2f78zz gives "/x" and then
  // stops at z. 2fz has both an odd length and a bad digit, and the digit is reported. The byte 01
  // has no printable form, so its message shows the number alone.
  const struct {
    std::string arg;
    std::string want;
  } cases[] = {
      {"2f-61-a-b",
       "parseParams() = invalid number of parameters: it should be 3 parameters "
       "<hex-encoded path>-<hex-encoded username>-<roles>, but 4 fields came"},
      {"2f61admin",
       "parseParams() = invalid number of parameters: it should be 3 parameters "
       "<hex-encoded path>-<hex-encoded username>-<roles>, but 1 fields came"},
      {"-61-admin", "parseParams() = the script path field cannot be empty"},
      {"2f--admin", "parseParams() = the wplogin field cannot be empty"},
      {"2f-61-", "parseParams() = the roles field cannot be empty"},
      {"2f-61-,,", "parseParams() = Not found roles in 2f-61-,,"},
      {"2f7-61-admin", "parseParams() = failed to decode script path: encoding/hex: odd length hex string, received: /"},
      {"2f78zz-61-admin",
       "parseParams() = failed to decode script path: encoding/hex: invalid byte: U+007A 'z', received: /x"},
      {"2fz-61-admin", "parseParams() = failed to decode script path: encoding/hex: invalid byte: U+007A 'z', received: /"},
      {"2f7800-61-admin", "parseParams() = the script path contains a NUL byte"},
      {"2f00782f-61-admin", "parseParams() = the script path contains a NUL byte"},
      {"2f-6\x01-admin", "parseParams() = failed to decode wp login: encoding/hex: invalid byte: U+0001, received: "},
      {"2f-61\xC3\xA9-admin",
       "parseParams() = failed to decode wp login: encoding/hex: invalid byte: U+00C3 '\xC3\x83', received: a"},
  };
  for (const auto& c : cases) {
    auto p = parseParams(c.arg);
    ASSERT_FALSE(p) << c.arg;
    // The whole text is compared, so changing the order of the checks in parseParams can fail a
    // row here.
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(CleanPath, GoesByTheText) {
  // None of these paths has to exist, since only the text is worked on.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../../a", "../../a"}, {"a/..", "."},
      {"/var/www/", "/var/www"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  // A path that ends in a slash counts as its own directory: a/b/ gives a/b, not a.
  const std::pair<std::string, std::string> dir[] = {
      {"x.php", "."}, {"/x.php", "/"}, {"/a/b/x.php", "/a/b"}, {"a/b/", "a/b"}, {"/a//b//x", "/a/b"},
  };
  for (const auto& [in, want] : dir) EXPECT_EQ(DirPath(in), want) << in;
}

TEST(FindWPConfig, WalksUpToTheNearestRegularFile) {
  TempDir tmp;
  const std::string site = tmp / "site";
  std::filesystem::create_directories(site + "/wp-admin/sub/wp-config.php");  // a directory, passed over
  std::filesystem::create_directories(site + "/inner");
  // The script asked for lies in app, one level below the link, so the link is met on the way up.
  std::filesystem::create_directories(tmp / "linked/app");
  std::filesystem::create_directories(tmp / "dangling");
  WriteFile(site + "/wp-config.php", "<?php");
  WriteFile(site + "/inner/wp-config.php", "<?php");
  WriteFile(tmp / "real-config.php", "<?php");
  // The result is expected to be the link's own path, not that of its target.
  std::filesystem::create_symlink(tmp / "real-config.php", tmp / "linked/wp-config.php");
  std::filesystem::create_symlink(tmp / "missing.php", tmp / "dangling/wp-config.php");

  // The scripts are never created, and not/there has no directory either: a missing directory is
  // climbed past like a missing file. The inner row shows that the nearest file wins over the one
  // above it.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {site + "/index.php", site + "/wp-config.php"},
      {site + "/wp-admin/sub/edit.php", site + "/wp-config.php"},
      {site + "/inner/x.php", site + "/inner/wp-config.php"},
      {site + "//inner/../index.php", site + "/wp-config.php"},
      {site + "/not/there/x.php", site + "/wp-config.php"},
      {tmp / "linked/app/x.php", tmp / "linked/wp-config.php"},
  };
  for (const auto& [script, want] : cases) {
    auto found = findWPConfig(script);
    ASSERT_TRUE(found) << script << ": " << found.error().Message();
    EXPECT_EQ(*found, want) << script;
  }

  // A dangling link is passed over like a missing file. Whatever lies above
  // the temporary directory is outside the test's hands, so only the
  // absence of an error and of the link itself is checked.
  auto dangling = findWPConfig(tmp / "dangling/x.php");
  ASSERT_TRUE(dangling) << dangling.error().Message();
  EXPECT_NE(*dangling, std::optional<std::string>(tmp / "dangling/wp-config.php"));

  // A regular file stands where a directory is needed, so stat fails with ENOTDIR. The search
  // climbs past ENOENT only, and must report this one with the path it tried.
  WriteFile(tmp / "file", "");
  auto blocked = findWPConfig(tmp / "file/x.php");
  ASSERT_FALSE(blocked);
  const std::string candidate = tmp / "file/wp-config.php";
  EXPECT_EQ(blocked.error().Message(),
            "error accessing " + candidate + ": stat " + candidate + ": not a directory");
}

TEST(HasAnyRole, FirstMatchingRoleDecides) {
  const std::set<std::string> caps = {"editor", "r\xC3\xA9" "dacteur"};
  EXPECT_TRUE(HasAnyRole({"administrator", "editor"}, caps));
  EXPECT_TRUE(HasAnyRole({"r\xC3\xA9" "dacteur"}, caps));
  // "Editor" differs from "editor" in case, and the empty role matches nothing because the set
  // holds no empty name.
  EXPECT_FALSE(HasAnyRole({"Editor", "", "administrator"}, caps));
  EXPECT_FALSE(HasAnyRole({"editor"}, {}));
}

}  // namespace
}  // namespace quillgate

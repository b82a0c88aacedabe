/*
 * Checks the os-release parser at two levels: single lines through parseLine, where quoting,
 * escapes and rejected names are tabled, and whole files through ReadOSRelease, including a
 * missing file, an overlong line and the host's own file.
 */
#include "tarrowind/subsys/osrelease/osrelease.h"

#include <gtest/gtest.h>

#include "base/linereader.h"
#include "base/testing/testutil.h"

namespace tarrowind::subsys::osrelease {
namespace {

TEST(OSReleaseTest, ParseLine) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    const char* value;
  };
  // For X_ the value is three backslashes and a quote: the first pair gives a backslash, the
  // second a quote. It does not start with a quote, so no quotes are stripped first.
  const Case cases[] = {
      {"ID=ubuntu", true, "ID", "ubuntu"},
      {"ID=\"ubuntu\"", true, "ID", "ubuntu"},
      {"ID=opensuse-leap", true, "ID", "opensuse-leap"},
      {"NAME=\"\"", true, "NAME", "\"\""},     // two quotes stay
      {"NAME='Debian'", true, "NAME", "'Debian'"},  // single quotes stay
      {"NAME= \"Debian GNU/Linux\" ", true, "NAME", "Debian GNU/Linux"},
      {"X1=\"a \\\"b\\\" \\$c \\\\ \\`d\\` \\n\"", true, "X1", "a \"b\" $c \\ `d` \\n"},
      {"X_=\\\\\\\"", true, "X_", "\\\""},  // one pass, left to right
      {"A_B=", true, "A_B", ""},
      {"id=debian", false, "", ""},
      {"I=debian", false, "", ""},
      {"1D=debian", false, "", ""},
      {" ID=debian", false, "", ""},
      {"ID =debian", false, "", ""},
      {"# ID=debian", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto kv = parseLine(c.line);
    ASSERT_EQ(kv.has_value(), c.ok);
    // A rejected line has no pair to look into.
    if (!c.ok) continue;
    EXPECT_EQ(kv->first, c.name);
    EXPECT_EQ(kv->second, c.value);
  }
}

TEST(OSReleaseTest, ReadFile) {
  qtel::testing::TempDir dir;
  // One file covers a carriage return before the newline, a line that is no assignment, a repeated
  // name and a last line without a newline.
  qtel::testing::WriteFile(dir / "os-release",
                           "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\nID=debian\nbad line\nID=\"ubuntu\"\n"
                           "VERSION_ID=\"12\"");
  auto vars = ReadOSRelease(dir / "os-release");
  ASSERT_TRUE(vars) << vars.error().Message();
  EXPECT_EQ(*vars, (OSRelease{{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
                              {"ID", "ubuntu"},  // a later line wins
                              {"VERSION_ID", "12"}}));

  EXPECT_FALSE(ReadOSRelease(dir / "missing"));

  // 70000 characters exceed the 64 KiB line limit. The valid ID line before it does not save the
  // result.
  qtel::testing::WriteFile(dir / "long", "ID=debian\nNAME=" + std::string(70000, 'x') + "\n");
  auto r = ReadOSRelease(dir / "long");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTokenTooLong()));

  // This host's own file.
  auto host = ReadOSRelease("/etc/os-release");
  ASSERT_TRUE(host);
  // at() throws if the host's file has no ID line, which also fails the test.
  EXPECT_FALSE(host->at("ID").empty());
}

}  // namespace
}  // namespace tarrowind::subsys::osrelease

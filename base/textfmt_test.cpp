#include "base/textfmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(500), "500ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(360), "360h0m0s"},
      {-seconds(2), "-2s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},         {"300ms", milliseconds(300)},   {"1h30m", minutes(90)},
      {"90s", seconds(90)},       {"1.5h", minutes(90)},          {"-1.5s", -milliseconds(1500)},
      {"+5m", minutes(5)},        {"1us", microseconds(1)},       {"1\xc2\xb5s", microseconds(1)},
      {".5s", milliseconds(500)}, {"1h2m3s4ms", hours(1) + minutes(2) + seconds(3) + milliseconds(4)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"", "invalid duration \"\""},
      {"60", "missing unit in duration \"60\""},
      {"soon", "invalid duration \"soon\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"1.s.", "invalid duration \"1.s.\""},
      {"-", "invalid duration \"-\""},
      {"3000000h", "invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Quote, EscapesControlAndBrokenBytes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
      {"\xc2\xa0", "\"\\u00a0\""},                                  // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                              // zero width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},  // invalid UTF-8, byte by byte
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // What is printable follows Unicode's categories, code point by code point.
      {"\xcd\xb8", "\"\\u0378\""},                    // unassigned
      {"\xe0\xa2\x90", "\"\\u0890\""},                // format character (Arabic pound mark above)
      {"\xf0\x93\x90\xb0", "\"\\U00013430\""},        // format character (Egyptian hieroglyph joiner)
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector 17, a mark
      {"\xe4\xb8\x80\xea\xb0\x80\xf0\xa0\x80\x80", "\"\xe4\xb8\x80\xea\xb0\x80\xf0\xa0\x80\x80\""},  // ideographs, syllables
      {"\xe1\xa0\x8e", "\"\\u180e\""},                // Mongolian vowel separator
      {"\xe3\x80\x80", "\"\\u3000\""},                // ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatBool(true), "true");
}

TEST(TextForms, ClipText) {
  EXPECT_EQ(ClipText("short", 5), "short");
  EXPECT_EQ(ClipText("longer", 4), "long...");
  // A character is never split: "é" is two bytes.
  EXPECT_EQ(ClipText("ab\xc3\xa9" "cd", 3), "ab...");
  EXPECT_EQ(ClipText(std::string(1000, 'x')).size(), 131u);
}

// Peer text in a log line can neither end the line nor flood the log.
TEST(TextForms, EscapeClip) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"10.0.0.1", 256, "10.0.0.1"},
      {"1.2.3.4\n2026-01-01 [INFO] forged", 256, "1.2.3.4\\n2026-01-01 [INFO] forged"},
      {std::string("a\0b\r\t\x7f\x1b[31m", 11), 256, "a\\x00b\\r\\t\\x7f\\x1b[31m"},
      // Bytes that are not UTF-8, a C1 control and a line separator.
      {"caf\xe9 \xc2\x85 \xe2\x80\xa8 \"q\" \\", 256, "caf\\xe9 \\u0085 \\u2028 \"q\" \\"},
      {"caf\xc3\xa9", 256, "caf\xc3\xa9"},
      // Cut before an escape or a character that would pass the limit.
      {"abc\n", 4, "abc..."},
      {"ab\xc3\xa9", 3, "ab..."},
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeClip(c.in, c.max), c.out) << Quote(c.in);
  const auto big = EscapeClip(std::string(65536, '\0'));
  EXPECT_EQ(big.size(), kLogTextMax + 3);
  EXPECT_EQ(big.substr(0, 8), "\\x00\\x00");

  // In place over a buffer's tail, without the bound: what comes before it
  // stays, and escaped text is left as it is by a second pass.
  const std::string escaped = "head\n" + std::string(300, 'x') + "\\x1b[31m\\xff caf\xc3\xa9";
  std::string buf = "head\n" + std::string(300, 'x') + "\x1b[31m\xff caf\xc3\xa9";
  EscapeInPlace(buf, 5);
  EXPECT_EQ(buf, escaped);
  EscapeInPlace(buf, 5);
  EXPECT_EQ(buf, escaped);
}

TEST(TextForms, EqualFoldASCII) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Engine-Mode", "engine-mode", true}, {"CHANGED", "changed", true}, {"", "", true},
      {"Message", "Messages", false},       {"Mess@ge", "Mess`ge", false}, {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(TextForms, InvalidUTF8IsReplacedBytewise) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"a\x80" "b", "a\uFFFD" "b"},              // lone continuation byte
      {"x\xe2\x82", "x\uFFFD\uFFFD"},      // sequence cut at the end
      {"\xc0\xaf", "\uFFFD\uFFFD"},        // over-long form of '/'
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate half
      {"\x01\x1b\x7f", "\x01\x1b\x7f"},  // control bytes are valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << Quote(c.in);
    // Dropped instead: no input holds a U+FFFD of its own.
    std::string dropped(c.want);
    for (size_t at; (at = dropped.find("\uFFFD")) != std::string::npos;) dropped.erase(at, 3);
    EXPECT_EQ(ValidUTF8(c.in, ""), dropped) << Quote(c.in);
    std::string buf = "\xff kept|";
    const size_t from = buf.size();
    buf += c.in;
    RepairUTF8(buf, from);
    EXPECT_EQ(buf, "\xff kept|" + std::string(c.want)) << Quote(c.in);
  }
}

}  // namespace
}  // namespace base

#include "base/jsonlimit/jsonlimit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base::jsonlimit {
namespace {

std::string Nested(size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonLimit, CountsTheDeepestNesting) {
  const struct {
    std::string text;
    size_t depth;
  } cases[] = {
      {"", 0},
      {"42", 0},
      {R"("[[[[")", 0},                   // brackets in a string
      {R"(["\"[[", []])", 2},             // an escaped quote does not end the string
      {R"({"a": [1, {"b": []}], "c": {}})", 4},
      {"[][][][]", 1},
      {"]]]][", 1},  // stray closers do not go below zero
      {Nested(256), 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextDepth(c.text), c.depth) << c.text;
    EXPECT_FALSE(TextTooDeep(c.text)) << c.text;
  }
  // Counting stops just past the limit, so a huge text costs no more.
  EXPECT_EQ(TextDepth(Nested(100000)), kMaxDepth + 1);
  EXPECT_TRUE(TextTooDeep(Nested(257)));
  EXPECT_TRUE(TextTooDeep(Nested(3, '{', '}'), 2));
}

TEST(JsonLimit, AcceptsOnlyAWholeTextOfOneValue) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"( {"a": [1, "x"]} )", true},
      {"42", true},
      {Nested(256), true},
      {Nested(257), false},
      {"", false},
      {R"({"a":1} {"b":2})", false},
      {"{\"a\":1}\0junk{"s, false},  // the parser would stop at the NUL
      {"{\"a\":1}\0"s, false},
      {"\"a\0b\""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONText(c.text), c.ok) << c.text;
}

// A parsed value is measured without recursion, so even one far too deep to
// write out is judged safely.
TEST(JsonLimit, MeasuresParsedValues) {
  auto deep = nlohmann::json::parse(Nested(100000));
  EXPECT_TRUE(TooDeep(deep));
  auto limit = nlohmann::ordered_json::parse(R"({"a": )" + Nested(255) + "}");
  EXPECT_FALSE(TooDeep(limit));
  EXPECT_TRUE(TooDeep(limit, 255));
  EXPECT_FALSE(TooDeep(nlohmann::json(5), 0));
  EXPECT_TRUE(TooDeep(nlohmann::json::array(), 0));
}

// Plain bytes are copied in runs between the escapes: the runs' edges (an
// escape first, last, twice in a row, a separator cut short) are where a
// copy goes wrong.
TEST(JsonLimit, WritesStringsWithTheirEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"a\\b\n\r\t\b\f", R"("a\\b\n\r\t\b\f")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\x01x\x1f"s, R"("\u0001x\u001f")"},
      {"nul\0in"s, R"("nul\u0000in")"},
      {"\xe2\x80\xa8line\xe2\x80\xa9", R"("\u2028line\u2029")"},
      {"a\xe2\x80\xa8", R"("a\u2028")"},
      {"\xe2\x82\xac euro", "\"\xe2\x82\xac euro\""},      // another character beginning with 0xe2
      {"cut \xe2\x80", "\"cut \xe2\x80\""},                   // too short for a separator
      {"\xff\xfe" " bytes", "\"\xff\xfe" " bytes\""},       // not UTF-8: copied
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace base::jsonlimit

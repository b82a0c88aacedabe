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

}  // namespace
}  // namespace base::jsonlimit

/*
 * Checks decoding through tables of input and expected text, for good and for broken data, then
 * feeds randomly damaged values to the decoder. Good values are compared by their FormatPHPValue
 * text, so one string covers values, keys, order and nesting; broken ones are compared by a part
 * of the error message. The random test asserts no result and relies on the process surviving.
 */
#include "quillgate/phpserialize.h"

#include <random>

#include <gtest/gtest.h>

namespace quillgate {
namespace {

TEST(Unserialize, ReadsWhatPHPWrites) {
  const struct {
    std::string data;
    std::string want;  // FormatPHPValue of the result
  } cases[] = {
      {"a:1:{s:13:\"administrator\";b:1;}", "map[administrator:true]"},
      {"a:2:{s:6:\"editor\";b:1;s:6:\"author\";b:0;}", "map[editor:true author:false]"},
      {"a:0:{}", "map[]"},
      {"a:3:{i:0;s:1:\"x\";i:-7;N;s:1:\"f\";d:0.5;}", "map[0:x -7:<nil> f:0.5]"},
      {"a:1:{s:10:\"r\xC3\xA9" "dacteur\";b:1;}", "map[r\xC3\xA9" "dacteur:true]"},
      {"a:1:{s:3:\"a;b\";s:4:\"q\"};\";}", "map[a;b:q\"};]"},
      {"a:1:{s:1:\"n\";a:1:{s:1:\"m\";b:1;}}", "map[n:map[m:true]]"},
      {"a:1:{s:1:\"o\";O:8:\"stdClass\":1:{s:1:\"p\";i:1;}}", "map[o:map[p:1]]"},
      {"a:1:{s:1:\"c\";C:3:\"Foo\":5:{ab;}}}}", "map[c:Foo:ab;}}]"},
      {"a:2:{s:1:\"e\";E:7:\"Suit:Up\";s:1:\"r\";R:2;}", "map[e:Suit:Up r:2]"},
      {"a:2:{s:1:\"i\";d:INF;s:1:\"j\";d:-1.5E+3;}", "map[i:+Inf j:-1500]"},
      {"  a:0:{}\n", "map[]"},
      {"b:1;", "true"},
      {"i:+42;", "42"},
  };
  for (const auto& c : cases) {
    auto v = Unserialize(c.data);
    // Stops at the first failing row, since *v below may not be read without a value.
    ASSERT_TRUE(v) << c.data << ": " << v.error().Message();
    EXPECT_EQ(FormatPHPValue(*v), c.want) << c.data;
  }
}

TEST(Unserialize, RefusesBrokenAndHostileInput) {
  std::string deep;
  // The bound is inclusive, so 65 arrays open, one more than allowed: the last sits at depth 64
  // and is refused before the N is read.
  for (int i = 0; i <= kMaxPHPNesting; ++i) deep += "a:1:{i:0;";
  deep += "N;";
  for (int i = 0; i <= kMaxPHPNesting; ++i) deep += "}";
  std::string very_deep(90000, 'x');
  // The pattern is 9 bytes long and 90000 / 9 = 10000, so the text is 10000 openings with no
  // filler left and no closing braces.
  for (size_t i = 0; i + 9 <= very_deep.size(); i += 9) very_deep.replace(i, 9, "a:1:{i:0;");

  const struct {
    const char* what;
    std::string data;
    std::string want;  // text the error holds
  } cases[] = {
      {"empty", "", "unexpected end of data at offset 0"},
      {"string length past the end", "a:1:{s:20:\"administrator\";b:1;}", "expected '\"'"},
      {"string length beyond the data", "s:99999999999:\"x\";", "length 99999999999 exceeds the data"},
      {"string length overflowing", "s:999999999999999999999999:\"x\";", "malformed length"},
      {"negative string length", "s:-1:\"\";", "malformed length"},
      {"string too short for its length", "s:5:\"abc\";", "expected '\"', found end of data"},
      {"truncated after the type", "a:", "expected ':', found end of data"},
      {"truncated inside the entries", "a:2:{s:1:\"a\";b:1;", "unexpected end of data"},
      {"huge count", "a:4294967295:{i:0;b:1;}", "at offset"},
      {"count smaller than the entries", "a:1:{i:0;b:1;i:1;b:0;}", "expected '}'"},
      {"boolean out of range", "a:1:{s:1:\"a\";b:2;}", "boolean must be 0 or 1"},
      {"integer overflow", "i:99999999999999999999;", "malformed integer"},
      {"array key that is an array", "a:1:{a:0:{}b:1;}", "array key must be an integer or a string"},
      {"missing semicolon", "a:1:{s:1:\"a\";b:1}", "expected ';'"},
      {"unknown type", "x:1;", "unknown type 'x'"},
      {"trailing data", "a:0:{}garbage", "unexpected data after the value"},
      {"malformed float", "d:1.2.3;", "malformed float"},
      {"deep nesting", deep, "nesting deeper than 64"},
      {"very deep nesting", very_deep, "nesting deeper than 64"},
  };
  for (const auto& c : cases) {
    auto v = Unserialize(c.data);
    ASSERT_FALSE(v) << c.what;
    // Only a part is compared, so most rows leave out the offset at the end.
    EXPECT_NE(v.error().Message().find(c.want), std::string::npos) << c.what << ": " << v.error().Message();
  }
}

// Random damage to valid values must end in a value or an error, never in a
// crash or a read outside the input (the sanitizer build checks the latter).
TEST(Unserialize, SurvivesRandomDamage) {
  const std::string seeds[] = {
      "a:3:{s:13:\"administrator\";b:1;s:6:\"editor\";i:1;i:5;a:1:{s:1:\"x\";d:1.5;}}",
      "a:1:{s:1:\"o\";O:8:\"stdClass\":1:{s:1:\"p\";C:3:\"Foo\":2:{ab}}}",
  };
  // A fixed seed gives the same damage in each run, so a failure can be repeated.
  std::mt19937 rng(4242);
  const std::string alphabet = "asibdNOCrRE:;{}\"0123456789-";
  for (const auto& seed : seeds) {
    for (int round = 0; round < 5000; ++round) {
      std::string data = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing or cutting can empty the text; stopping then keeps rng() % data.size() from
      // dividing by zero.
      for (int e = 0; e < edits && !data.empty(); ++e) {
        size_t at = rng() % data.size();
        switch (rng() % 4) {
          case 0: data[at] = alphabet[rng() % alphabet.size()]; break;
          // erase clips its count at the end of the text, so a position near the end is fine.
          case 1: data.erase(at, 1 + rng() % 3); break;
          case 2: data.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          default: data.resize(at);
        }
      }
      auto v = Unserialize(data);
      // Formatting walks the whole tree, which brings its strings and entries under the sanitizers
      // too.
      if (v) FormatPHPValue(*v);
    }
  }
}

}  // namespace
}  // namespace quillgate

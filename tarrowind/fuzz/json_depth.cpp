// Differential: the depth guard that every JSON reader runs before parsing
// against the depth the parser finds. For text the parser accepts, the
// guard's depth is the parsed depth (up to its bound); for any text the
// guard never refuses what is within the bound.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fuzz/fuzz.h"
#include "base/jsonlimit/jsonlimit.h"

namespace tarrowind::fuzz::json_depth {
namespace {

using namespace ::qtel::fuzz;

// Counts nesting through the parser's events, without building a value.
struct DepthCounter : nlohmann::json_sax<nlohmann::json> {
  size_t depth = 0, deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void Run(std::string_view in) {
  namespace jl = base::jsonlimit;
  // A small bound makes the fuzzer's short inputs cross it.
  for (size_t max : {size_t{3}, jl::kMaxDepth}) {
    const size_t guarded = jl::TextDepth(in, max);
    QTEL_FUZZ_CHECK(guarded <= max + 1, "guard depth beyond its bound");
    QTEL_FUZZ_CHECK(jl::TextTooDeep(in, max) == (guarded > max), "TextTooDeep disagrees with TextDepth");
    DepthCounter c;
    if (!nlohmann::json::sax_parse(in, &c)) continue;
    // The guard must never see less than the parser builds. The parser
    // stops at a NUL byte and takes what came before as the whole text,
    // while the guard reads on: there it may see more, never less.
    const size_t want = std::min(c.deepest, max + 1);
    const bool exact = in.find('\0') == std::string_view::npos;
    QTEL_FUZZ_CHECK(exact ? guarded == want : guarded >= want,
                    "guard depth " + std::to_string(guarded) + " but parsed depth " + std::to_string(c.deepest) +
                        " (bound " + std::to_string(max) + ")");
    if (c.deepest <= 64 && max == jl::kMaxDepth) {
      // The value-side guard agrees on what the parser built.
      auto j = nlohmann::json::parse(in);
      QTEL_FUZZ_CHECK(!jl::TooDeep(j, 3) == (c.deepest <= 3), "TooDeep disagrees with the parsed depth");
    }
  }
}

Seeds MakeSeeds(const std::string& samples) {
  Seeds out = {
      "{}", "[]", "[[[]]]", R"({"a":[{"b":[1,2,{"c":null}]}]})", R"(["[[[", "\"]]]", {"k\\":"["}])",
      R"({"x":"\u005b\u005b"})", "[1,[2,[3,[4]]]]", "[[[[", "]]]][[", "\"unterminated [[[", "[\"\\\\\"],[[]]",
      std::string(300, '[') + std::string(300, ']'), "{\"a\":" + std::string(257, '[') + std::string(257, ']') + "}",
      // Found by fuzzing: the parser ends the text at a NUL, the guard does not.
      std::string("2\n\0]{\"a\":{\"b\":[{}]}}", 20),
  };
  // Real JSON records of the samples.
  for (const char* f : {"/waf/modsec2-json/modsec_audit.json", "/waf/modsec3-json/modsec_audit.json",
                        "/ossec/alerts.json"})
    for (auto& l : Lines(ReadFile(samples + f))) out.push_back(std::move(l));
  return out;
}

QTEL_FUZZ_TARGET("json_depth", Run, MakeSeeds);

}  // namespace
}  // namespace tarrowind::fuzz::json_depth

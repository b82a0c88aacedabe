#pragma once
// JSON from outside and for outside: a bound on how deeply it may nest, and
// the one writer of string texts. The parser copes with any depth, but
// copying, writing out and walking a value all recurse, and tens of
// thousands of levels (a hundred kilobytes of brackets) overflow the stack.
// Text is checked before it is parsed; a value handed over already parsed
// is checked before it is walked.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::jsonlimit {

// Deeper values are refused; far beyond anything the product's messages use.
inline constexpr size_t kMaxDepth = 256;

// The text's deepest nesting of arrays and objects, counted until it passes
// `max` (then max + 1). Brackets inside strings do not count; the text is
// not otherwise checked.
size_t TextDepth(std::string_view text, size_t max = kMaxDepth);
inline bool TextTooDeep(std::string_view text, size_t max = kMaxDepth) { return TextDepth(text, max) > max; }

// The whole text is one JSON value, white space around it allowed, nesting
// no deeper than `max`. A NUL byte ends the parser's input, so "{}" followed
// by a NUL and anything at all would pass it; no JSON text holds one.
bool IsJSONText(std::string_view text, size_t max = kMaxDepth);

// The same for a parsed value (nlohmann::json or ordered_json), without
// recursion.
template <class Json>
bool TooDeep(const Json& j, size_t max = kMaxDepth) {
  std::vector<std::pair<const Json*, size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > max) return true;
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// A string's JSON text as the product's stored and sent records write it:
// quotes, backslashes and control characters escaped, and <, >, & and the
// two line separators as \u escapes. Other bytes are copied as they are.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace base::jsonlimit

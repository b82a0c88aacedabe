#include "base/jsonlimit/jsonlimit.h"

#include <array>

#include <nlohmann/json.hpp>

namespace base::jsonlimit {

size_t TextDepth(std::string_view text, size_t max) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > max) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool IsJSONText(std::string_view text, size_t max) {
  if (text.find('\0') != std::string_view::npos || TextTooDeep(text, max)) return false;
  return nlohmann::json::accept(text);
}

namespace {

// Bytes copied as they are: all but control characters, the quote, the
// backslash, <, > and &, and 0xe2, with which the line separators begin.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  t[0xe2] = false;
  return t;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Plain bytes go in runs: an incident's texts are mostly plain, and a
  // byte at a time costs several times the copy.
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = i;
    while (i < s.size() && kPlainBytes[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c == 0xe2) {
      // U+2028 and U+2029; any other character is copied.
      if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 1]) == 0xa8 || static_cast<unsigned char>(s[i + 1]) == 0xa9)) {
        out += static_cast<unsigned char>(s[i + 1]) == 0xa8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  out += '"';
}

}  // namespace base::jsonlimit

/*
 * Orders two version texts by cutting each into lower-case runs of letters and digits and
 * comparing the runs pair by pair until one pair differs. Parts decodes and cuts, ComparePart
 * decides a pair, and CompareLooseVersions settles a tie by the number of runs. The only shared
 * state is the locale, made once when a non-ASCII character first needs it.
 */
#include "tarrowind/common/version.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarrowind::common {
namespace {

locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Decodes one UTF-8 sequence; malformed bytes come out as U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the first byte. For é (C3 A9) it is 0x1F, leaving 3; the
  // second byte adds 0x29, so the result is 0xE9.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the first byte is skipped, so the byte that broke the sequence is decoded afresh as a
      // possible start.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// ASCII, what version texts are made of, is classified without the locale,
// whose tables would otherwise stay mapped for the life of the agent.
bool IsDigit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return iswdigit_l(static_cast<wint_t>(c), Utf8Locale());
}
bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return iswalpha_l(static_cast<wint_t>(c), Utf8Locale());
}
char32_t VersionToLower(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale()));
}

// "v1.8.7 (nf_tables)" gives v1, 8, 7, nf and tables; separators in a row add no empty part.
std::vector<std::u32string> Parts(std::string_view s) {
  std::vector<std::u32string> parts;
  std::u32string cur;
  for (size_t i = 0; i < s.size();) {
    char32_t c = NextCodePoint(s, i);
    if (IsDigit(c) || IsLetter(c)) {
      cur += IsLetter(c) ? VersionToLower(c) : c;
    } else if (!cur.empty()) {
      parts.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

int64_t NumericValue(const std::u32string& p) {
  int64_t v = 0;
  for (char32_t c : p) {
    if (c < U'0' || c > U'9') return 0;
    int d = static_cast<int>(c - U'0');
    // Tested before multiplying, so v cannot overflow. With v at 922337203685477580 a next digit 7
    // still fits exactly, while 8 gives the cap.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

int ComparePart(const std::u32string& a, const std::u32string& b) {
  auto all_digits = [](const std::u32string& p) {
    for (char32_t c : p)
      if (!IsDigit(c)) return false;
    return true;
  };
  if (all_digits(a) && all_digits(b)) {
    int64_t x = NumericValue(a), y = NumericValue(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // With a letter in either part, "10a" is below "9a", because 1 is below 9 at the first
  // character.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    bool da = IsDigit(a[i]), db = IsDigit(b[i]);
    if (da != db) return da ? 1 : -1;
    return a[i] < b[i] ? -1 : 1;
  }
  // When one part begins the other, the longer is newer: "3rc1" is above "3".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

int CompareLooseVersions(std::string_view a, std::string_view b) {
  auto pa = Parts(a), pb = Parts(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (int c = ComparePart(pa[i], pb[i]); c != 0) return c;
  // With the shared parts equal, more parts means newer, even a zero: "1.8" is older than "1.8.0".
  return pa.size() < pb.size() ? -1 : pa.size() > pb.size() ? 1 : 0;
}

}  // namespace tarrowind::common

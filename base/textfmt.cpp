/*
 * Turns durations, lists, numbers and arbitrary bytes into text fit for messages, and parses
 * durations back. Escaping goes through AppendEscaped, which takes one character at a time from
 * DecodeRune and asks IsPrint whether it may stand as it is; Quote, EscapeClip and EscapeInPlace
 * differ in the quoting and the limit they pass to it. Clipping and UTF-8 repair leave printable
 * and control characters alike alone and look only at byte structure. No state is kept between
 * calls, and the functions that take an `out` string leave the text before their starting point
 * unchanged.
 */
#include "base/textfmt.h"

#include <algorithm>
#include <iterator>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace base {
namespace {

// Writes v's fraction of `prec` digits into buf ending at w, dropping
// trailing zeros, and returns the new w and v / 10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t* out) {
  // Digits come lowest first, so the buffer fills backwards and trailing zeros are those met
  // before the first nonzero digit. With v = 1500 and prec = 3, two zeros are skipped, ".5" is
  // written and *out becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *out = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // Zero needs its own case because the loop below would write no digit for it.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Takes the count as nanoseconds and builds the text from right to left. 90500000000 gives 's',
// then ".5" with 90 left, then 30, 'm' and 1: "1m30.5s". Once a larger unit appears the smaller
// ones stay, so an hour is "1h0m0s".
std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 directly would overflow. Adding 1 first gives 2^63 - 1 after the
  // negation, and the last 1 is added in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Less than a second: one small unit with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Keeps a place for the unit's prefix, which the branches below store at buf[w]; zero returns
    // first, as it has no prefix.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // prec is the number of decimal digits between nanoseconds and the unit: 1500 becomes
      // "1.5µs".
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign and then number-and-unit pairs, which are added up; units may come in any
// order and repeat, so "1m1h1m" is 1h2m.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. A sign with nothing after it falls to the next
  // check.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // One more than the largest int64, because the magnitude of the most negative duration must
  // pass; a positive total of this size is refused at the end.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying. 922337203685477580 may still take one digit: an 8 makes exactly
      // 2^63, while a 9 is caught by the check after the addition. The flag stays set, so later
      // wrapping does not matter.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + (s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool ovf = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (ovf) continue;
        // Surplus fraction digits are skipped rather than refused. scale stops growing along with
        // f, so only precision is lost.
        if (f > (std::numeric_limits<uint64_t>::max() / 10) / 2) {
          ovf = true;
          continue;
        }
        f = f * 10 + (s[j] - '0');
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are accepted, but a dot with no digit on either side is not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into "1h" and "30m".
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail("missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t mult;
    // Microseconds have three spellings: "us", and "s" after either the micro sign U+00B5 or the
    // Greek mu U+03BC.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Fail("unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Comparing with the quotient finds an overflow before the multiplication could wrap.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 5 * 360000000000 ns, which is half an hour. Parts of
      // a nanosecond are cut off, so "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting 1 before the cast keeps a total of 2^63 within int64, giving the smallest value.
  // For a total of 0 the cast yields -1, and the result is 0 again.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, char32_t* r) {
  // `s` must not be empty.
  auto b0 = static_cast<unsigned char>(s[0]);
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which
  // have a one-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *r = ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. The check below refuses overlong forms and
    // surrogates.
    char32_t c = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *r = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *r = c;
    return 4;
  }
  return 0;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space print
// as they are; everything else (controls, format characters, other
// separators, private use, surrogates, unassigned code points) is escaped.
bool IsPrint(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // The ranges must be sorted and must not overlap, or the binary search below gives wrong
  // answers.
  static constexpr Range kPrint[] = {
#include "print_table.inc"
  };
  const Range* end = kPrint + std::size(kPrint);
  // Finds the first range that starts after c, so only the range before it can hold c. If there is
  // none before it, c lies below the whole table.
  const Range* r = std::upper_bound(kPrint, end, c, [](char32_t v, const Range& x) { return v < x.lo; });
  return r != kPrint && c <= (r - 1)->hi;
}

}  // namespace

namespace {

// Appends `s` with backslash escapes (\n, \x1b, \u200b, ...) for what does
// not print (and, when `quoted`, for the quote and the backslash); stops
// before the escaped text would pass `max` bytes and tells whether all of `s`
// went in.
bool AppendEscaped(std::string& out, std::string_view s, bool quoted, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  // `max` counts only the bytes added here, not what `out` already holds. The sum is capped so
  // that an unlimited `max` does not wrap round.
  const size_t limit = max > std::string::npos - out.size() ? std::string::npos : out.size() + max;
  std::string piece;
  while (!s.empty()) {
    piece.clear();
    char32_t r;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      // Just one byte is consumed, and decoding starts again at the next, so valid text after a
      // bad byte survives.
      auto b = static_cast<unsigned char>(s[0]);
      piece += "\\x";
      piece += kHex[b >> 4];
      piece += kHex[b & 15];
      n = 1;
    } else if (quoted && (r == '"' || r == '\\')) {
      piece += '\\';
      piece += static_cast<char>(r);
    } else if (IsPrint(r)) {
      piece = s.substr(0, n);
    } else {
      switch (r) {
        case '\a': piece = "\\a"; break;
        case '\b': piece = "\\b"; break;
        case '\f': piece = "\\f"; break;
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        case '\v': piece = "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            piece += "\\x";
            piece += kHex[(r >> 4) & 15];
            piece += kHex[r & 15];
          } else if (r < 0x10000) {
            piece += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) piece += kHex[(r >> shift) & 15];
          } else {
            piece += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) piece += kHex[(r >> shift) & 15];
          }
      }
    }
    // A piece goes in whole or not at all, so an escape or a multi-byte character is never cut in
    // half.
    if (piece.size() > limit - out.size()) return false;
    out += piece;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true, std::string::npos);
  out += '"';
  return out;
}

std::string EscapeClip(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 3);
  // The dots come on top of `max`: "ab", a newline and "cd" with max 3 give "ab...", since the
  // two-byte \n escape would make 4.
  if (!AppendEscaped(out, text, false, max)) out += "...";
  return out;
}

std::string EscapeClipList(const std::vector<std::string>& items, size_t max) {
  std::string out = "[";
  // Each item is escaped and clipped by itself with EscapeClip's default limit, which is separate
  // from `max`.
  AppendFirstItems(out, items, " ", [](std::string& o, const std::string& item) { o += EscapeClip(item); }, max);
  out += ']';
  return out;
}

void AppendLeftOut(std::string& out, size_t left_out) {
  // Nothing is added for zero, so callers need no check of their own.
  if (left_out == 0) return;
  out += "...and ";
  AppendInt(out, static_cast<int64_t>(left_out));
  out += " more";
}

void EscapeInPlace(std::string& out, size_t from) {
  if (from >= out.size()) return;
  const std::string_view tail = std::string_view(out).substr(from);
  // Most texts are plain printable ASCII and stay as they are.
  if (std::all_of(tail.begin(), tail.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return;
  // The copy is needed because `tail` points into `out`, which is about to be cut and written
  // over.
  const std::string raw(tail);
  out.resize(from);
  AppendEscaped(out, raw, false, std::string::npos);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out;
  AppendList(out, items);
  return out;
}

// Items go in unescaped, so "a b" and "c" read as [a b c]; EscapeClipList is the form that
// escapes.
void AppendList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
}

void AppendInt(std::string& out, int64_t v) {
  const fmt::format_int digits(v);
  out.append(digits.data(), digits.size());
}

// A double is exact up to 2^53 ns, about 104 days; longer durations are rounded.
double DurationSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

std::string ClipText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is the first byte dropped. Clipping "aé" (61 C3 A9) to 2 finds A9 there, steps back
  // to C3 and keeps only "a" before the dots.
  size_t cut = max;
  // Back up over continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

namespace {

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when there is none.
size_t ValidSequenceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  // These bounds apply to the second byte alone. The raised lows for E0 and F0 shut out overlong
  // forms, the lowered high for ED shuts out surrogates, and the one for F4 keeps values within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 1;
  else if (c == 0xE0) n = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 2;
  else if (c == 0xED) n = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 2;
  else if (c == 0xF0) n = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 3;
  else if (c == 0xF4) n = 3, hi = 0x8F;
  // n counts the bytes after the lead. It is still 0 for a stray continuation byte or an
  // impossible lead, and the second test catches a sequence cut off by the end.
  if (n == 0 || i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
  }
  return n + 1;
}

}  // namespace

std::string ValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = ValidSequenceAt(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // One replacement goes in for each bad byte, not for each broken sequence: E2 82 at the end
      // of the text gives two.
      out += replacement;
      ++i;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void RepairUTF8(std::string& out, size_t from) {
  if (from >= out.size()) return;
  // `from` should lie on a character boundary; the remaining bytes of a split character would be
  // replaced as invalid.
  const std::string_view tail = std::string_view(out).substr(from);
  if (IsValidUTF8(tail)) return;
  // The repaired text is a separate string, built before the resize cuts off the bytes that `tail`
  // views.
  std::string repaired = ValidUTF8(tail);
  out.resize(from);
  out += repaired;
}

std::string InvalidValueText(std::string_view kind, std::string_view value) {
  std::string out = "invalid ";
  out.append(kind);
  out += ' ';
  // Quote escapes the value, so control characters in bad input cannot break up the message: kind
  // "port" and value "x" give invalid port "x".
  out += Quote(value);
  return out;
}

std::string OutOfRangeText(std::string_view kind, std::string_view value) {
  std::string out(kind);
  out += ' ';
  out += Quote(value);
  out += " out of range";
  return out;
}

}  // namespace base

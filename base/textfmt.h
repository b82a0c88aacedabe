#pragma once
// Texts in the forms the product has always printed: durations such as
// "1m30s" and "500ms", double-quoted strings with escapes, true/false, and
// space-separated lists in brackets.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// "1h2m3.5s", "1m0s", "500ms", "1.5µs", "0s", "-2s".
std::string FormatDuration(Duration d);
// One or more decimal numbers with optional fractions and units ns, us, µs,
// ms, s, m, h, with an optional sign; a lone "0" is zero.
Result<Duration> ParseDuration(std::string_view text);

// A double-quoted text with backslash escapes (\n, \t, \x01, \u00a0, ...);
// printable non-ASCII characters stay as they are.
std::string Quote(std::string_view text);
inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }
// "[a b c]", as a list of texts prints in messages.
std::string FormatList(const std::vector<std::string>& items);
// FormatList's text and a number's decimal digits, appended to `out`: for
// texts written for every incident, without a string of their own.
void AppendList(std::string& out, const std::vector<std::string>& items);
void AppendInt(std::string& out, int64_t v);

// A parser's message for a value that is not of its kind ("integer",
// "boolean", ...): `invalid integer "x"`; and for one outside the kind's
// range: `integer "300" out of range`.
std::string InvalidValueText(std::string_view kind, std::string_view value);
std::string OutOfRangeText(std::string_view kind, std::string_view value);

// Seconds with a fraction, as durations appear in structured log fields.
double DurationSeconds(Duration d);

// Outside text for a log line: at most `max` bytes, cut at a character
// boundary and marked with "..." when longer, so that one line of a file
// cannot flood the log.
std::string ClipText(std::string_view text, size_t max = 128);

// Text a peer or an outside file wrote, for a log line: control bytes,
// other characters that do not print and bytes that are not UTF-8 escaped
// as Quote escapes them (without quotes), so that the text can neither end
// the line nor forge another; at most `max` bytes of the escaped text, cut
// before an escape or character and marked with "..." when longer.
inline constexpr size_t kLogTextMax = 256;
std::string EscapeClip(std::string_view text, size_t max = kLogTextMax);
// A list a peer or an outside file made, for a log line: FormatList's form
// of at most `max` items, each as EscapeClip gives it, and then the count of
// the items left out ("[a b ...and 41 more]"), so that a line or a report
// stays short however long the list.
inline constexpr size_t kLogListMax = 10;
std::string EscapeClipList(const std::vector<std::string>& items, size_t max = kLogListMax);
// The tail of a list cut after its first items, "...and 41 more", appended
// to `out`; nothing when none was left out.
void AppendLeftOut(std::string& out, size_t left_out);
// The first `max` items of a list for a log line, each appended by
// `each(out, item)`, separated by `sep`, then the count of the rest as
// EscapeClipList ends with it: for the text forms of lists of records.
template <class List, class Each>
void AppendFirstItems(std::string& out, const List& items, std::string_view sep, Each&& each,
                      size_t max = kLogListMax) {
  const size_t shown = items.size() < max ? items.size() : max;
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += sep;
    each(out, items[i]);
  }
  if (shown < items.size()) {
    if (shown) out += sep;
    AppendLeftOut(out, items.size() - shown);
  }
}
// EscapeClip's escapes without its bound, in place over `out` from byte
// `from` on: for a text form holding outside text, appended to the buffer of
// a log line. Escaped text prints, so escaping it again changes nothing.
void EscapeInPlace(std::string& out, size_t from = 0);

// The text with every invalid UTF-8 byte replaced by `replacement`: U+FFFD,
// as outside bytes are read into JSON texts, or nothing where they are to be
// dropped.
std::string ValidUTF8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");
// Whether the text is well-formed UTF-8, that is, ValidUTF8 would keep it.
bool IsValidUTF8(std::string_view text);
// ValidUTF8 over `out` from byte `from` on, in place; for a text form
// appended to a buffer. `from` is where the appended text began, so no
// character is cut there.
void RepairUTF8(std::string& out, size_t from);

// Whether the texts are equal but for the case of ASCII letters (keys and
// header names, which are ASCII).
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace base

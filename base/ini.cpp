/*
 * Turns INI text into sections kept in order of first appearance. Parse walks the text through one
 * Lines cursor: ReadKey splits off the key, and ReadValue takes the rest of the line and may pull
 * further lines from the same cursor, so lines that belong to a value are not parsed again as
 * keys. The helpers pass views into the caller's text, and names and values are copied into
 * strings before they are stored. The first malformed line ends the parse with an error instead of
 * a partial File.
 */
#include "base/ini.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/oserror.h"

namespace base::ini {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// The text split into lines, each keeping its line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    auto nl = rest_.find('\n');
    // A last line without a line feed is taken whole. At least one byte is consumed each time, so
    // loops over Next end.
    size_t n = nl == std::string_view::npos ? rest_.size() : nl + 1;
    line = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

// Whether the text is wrapped in `q` with no other `q` inside.
bool SurroundedBy(std::string_view s, char q) {
  // The size test keeps a lone quote, which is both front and back, from matching. With the count,
  // "a" and "b" on one line keeps its outer quotes.
  return s.size() >= 2 && s.front() == q && s.back() == q && std::count(s.begin(), s.end(), q) == 2;
}

// A value opened by `quote` and closed on a later line.
Result<std::string> ReadMultiline(Lines& lines, std::string_view first, std::string_view quote) {
  // The first piece still has its line feed, so "one\n" followed by "two" and the closing quote
  // gives "one\ntwo".
  std::string value(first);
  std::string_view line;
  while (lines.Next(line)) {
    auto pos = line.find(quote);
    if (pos != std::string_view::npos) {
      // The cursor is already past this line, so whatever follows the closing quote is dropped.
      value.append(line.substr(0, pos));
      return value;
    }
    value.append(line);
  }
  return Fail(fmt::format("missing closing key quote from {} to {}", quote, quote));
}

// A value whose lines end with a backslash goes on in the next line.
std::string ReadContinuation(Lines& lines, std::string_view first) {
  std::string value(first);
  std::string_view line;
  while (lines.Next(line)) {
    auto t = Trim(line);
    // A blank line ends the value and is consumed with it; the end of the text ends it too,
    // without an error.
    if (t.empty()) break;
    if (t.back() != '\\') {
      value.append(t);
      break;
    }
    // Only the backslash goes, so a space before it survives: "a \" and then "  b" join to "a b".
    value.append(t.substr(0, t.size() - 1));
  }
  return value;
}

Result<std::string> ReadValue(Lines& lines, std::string_view raw) {
  auto line = TrimLeft(raw);
  if (line.empty()) return std::string();
  std::string_view quote;
  if (line.size() > 3 && line.substr(0, 3) == R"(""")")
    quote = R"(""")";
  else if (line.front() == '`')
    quote = "`";
  if (!quote.empty()) {
    auto body = line.substr(quote.size());
    // The last quote on the line closes the value, so earlier ones stay in it and a trailing
    // comment is dropped.
    auto pos = body.rfind(quote);
    if (pos == std::string_view::npos) return ReadMultiline(lines, body, quote);
    return std::string(body.substr(0, pos));
  }
  line = Trim(line);
  // TrimLeft left a non-blank character, so back() is valid. This test precedes comment and quote
  // removal, so a continued value keeps both as written.
  if (line.back() == '\\') return ReadContinuation(lines, line.substr(0, line.size() - 1));
  if (auto c = line.find_first_of("#;"); c != std::string_view::npos) line = Trim(line.substr(0, c));
  if (SurroundedBy(line, '\'') || SurroundedBy(line, '"')) line = line.substr(1, line.size() - 2);
  return std::string(line);
}

// The key of a line and where its value starts.
Result<std::pair<std::string, size_t>> ReadKey(std::string_view line) {
  std::string_view quote;
  if (line.substr(0, 3) == R"(""")")
    quote = R"(""")";
  else if (!line.empty() && (line.front() == '"' || line.front() == '`'))
    quote = line.substr(0, 1);
  if (!quote.empty()) {
    auto end = line.find(quote, quote.size());
    if (end == std::string_view::npos)
      return Fail(fmt::format("missing closing key quote: {}", TrimRight(line)));
    std::string key(line.substr(quote.size(), end - quote.size()));
    auto rest = line.substr(end + quote.size());
    auto delim = rest.find_first_of("=:");
    if (delim == std::string_view::npos)
      return Fail(fmt::format("key-value delimiter not found: {}", TrimRight(line)));
    // The offset counts from the start of the line, not of rest: for "quoted key" = q, end is 11
    // and delim is 1, giving 14, just past the equals sign.
    return std::pair{std::move(key), end + quote.size() + delim + 1};
  }
  // Whichever delimiter comes first splits the line: "a:b=c" gives key "a" and value "b=c".
  auto delim = line.find_first_of("=:");
  if (delim == std::string_view::npos)
    return Fail(fmt::format("key-value delimiter not found: {}", TrimRight(line)));
  auto key = Trim(line.substr(0, delim));
  if (key.empty()) return Fail("empty key name");
  return std::pair{std::string(key), delim + 1};
}

}  // namespace

const std::string* Section::Key(std::string_view key) const {
  for (const auto& [k, v] : keys)
    if (k == key) return &v;
  return nullptr;
}

const Section* File::GetSection(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

Section& File::Ensure(std::string_view name) {
  for (auto& s : sections_)
    if (s.name == name) return s;
  // Growing the vector can move the sections, so references from earlier calls must not be kept
  // across this one.
  sections_.push_back(Section{std::string(name), {}});
  return sections_.back();
}

Result<File> Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  File file;
  std::string current = "DEFAULT";
  // Created up front, so "DEFAULT" exists even for an empty text.
  file.Ensure(current);
  Lines lines(text);
  std::string_view raw;
  while (lines.Next(raw)) {
    auto line = TrimLeft(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The last bracket closes the name, so "[a]b]" names the section "a]b".
      auto close = line.rfind(']');
      if (close == std::string_view::npos)
        return Fail(fmt::format("unclosed section: {}", TrimRight(line)));
      auto name = Trim(line.substr(1, close - 1));
      if (name.empty()) return Fail(fmt::format("empty section name: {}", TrimRight(line)));
      current = std::string(name);
      file.Ensure(current);
      continue;
    }
    auto key = ReadKey(line);
    if (!key) return std::unexpected(key.error());
    auto value = ReadValue(lines, line.substr(key->second));
    if (!value) return std::unexpected(value.error());
    // Looked up by name for each key, so a section header that appears again adds to the existing
    // section.
    auto& sec = file.Ensure(current);
    bool replaced = false;
    for (auto& [k, v] : sec.keys)
      if (k == key->first) {
        // The value is replaced in place, so the key keeps its first position.
        v = *value;
        replaced = true;
      }
    if (!replaced) sec.keys.emplace_back(std::move(key->first), std::move(*value));
  }
  return file;
}

Result<File> Load(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxFileSize);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxFileSize) return Fail(fmt::format("{}: file too large", path));
  return Parse(*text);
}

}  // namespace base::ini

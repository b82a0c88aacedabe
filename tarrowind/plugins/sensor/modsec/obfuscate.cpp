#include "tarrowind/plugins/sensor/modsec/obfuscate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/textfmt.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"

namespace tarrowind::plugins::sensor::modsec {

namespace {

// A continuation byte gives 1, like ASCII, so a caller that advances by the result moves on for
// every input.
size_t Utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which equals the characters only in
// valid UTF-8: "caf\xC3\xA9" has five bytes and gives 4.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool IsCookieTrim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimCookie(std::string_view s) {
  while (!s.empty() && IsCookieTrim(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsCookieTrim(s.back())) s.remove_suffix(1);
  return s;
}


std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

}  // namespace

// A run of one gets the bare token, so "{1}" is never written.
void writeRunRange(std::string& out, std::string_view token, size_t length) {
  out += token;
  if (length > 1) {
    out += '{';
    out += std::to_string(length);
    out += '}';
  }
}

std::string ObfuscateItem(std::string_view text) {
  if (text.empty()) return std::string();
  static const RE2 letters(R"(\p{L}+)");
  static const RE2 digits(R"(\p{Nd}+)");
  // The copy has to live as long as the loop, because whole and each match point into it.
  // Repairing first also lets Utf8Len and CountCodePoints rely on well-formed sequences.
  const std::string s = base::ValidUTF8(text);
  const re2::StringPiece whole(s.data(), s.size());
  std::string out;
  out.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    switch (s[i]) {
      case ' ': out += "[space]"; ++i; continue;
      case '\t': out += "[tab]"; ++i; continue;
      case '\n': out += "[LF]"; ++i; continue;
      case '\r': out += "[CR]"; ++i; continue;
      case '\0': out += "[NULL]"; ++i; continue;
      default: break;
    }
    re2::StringPiece m;
    // The anchor makes a match begin at i itself, so nothing is skipped. Letters and digits form
    // separate runs: "ab12" gives "[chr]{2}[digit]{2}".
    if (letters.Match(whole, i, s.size(), RE2::ANCHOR_START, &m, 1)) {
      writeRunRange(out, "[chr]", CountCodePoints(std::string_view(m.data(), m.size())));
      i += m.size();
      continue;
    }
    if (digits.Match(whole, i, s.size(), RE2::ANCHOR_START, &m, 1)) {
      writeRunRange(out, "[digit]", CountCodePoints(std::string_view(m.data(), m.size())));
      i += m.size();
      continue;
    }
    // Neither letter nor digit: the character is copied with all its bytes, and the min keeps n
    // inside the string.
    size_t n = std::min(Utf8Len(static_cast<unsigned char>(s[i])), s.size() - i);
    out.append(s, i, n);
    i += n;
  }
  return out;
}

// Pairs that break the rules below are dropped one by one, and the fixed text comes back only when
// none is left. A part without "=" counts as a name with an empty value, so "flag" gives "flag=".
std::string ObfuscateCookie(std::string_view value) {
  std::string out;
  bool any = false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    std::string_view part = value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // size() + 1 ends the loop after the last part. After a trailing ";" start equals size(),
    // which substr still accepts and which yields an empty part.
    start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
    part = TrimCookie(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = TrimCookie(part.substr(0, eq));
    // The value is not trimmed after "=", so "b = 2" gives "b=[space][digit]".
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty()) continue;
    bool name_ok = true;
    for (unsigned char c : name)
      if (!parsers::common::IsTokenByte(c)) name_ok = false;
    if (!name_ok) continue;
    // The quotes go before the byte check, which would refuse them. The size test keeps a lone
    // quote from counting as both the opening and the closing one.
    if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    bool val_ok = true;
    for (unsigned char c : val)
      if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') val_ok = false;
    if (!val_ok) continue;
    if (any) out += "; ";
    any = true;
    out.append(name);
    out += '=';
    out += ObfuscateItem(val);
  }
  if (!any) return "invalid cookie format";
  return out;
}

messages::HeadersData ObfuscateHeaders(const messages::HeadersData& headers) {
  messages::HeadersData out;
  out.reserve(headers.size());
  // Names are compared in lower case but kept as received, and repeated headers stay separate
  // entries.
  for (const auto& [name, value] : headers) {
    const std::string lower = Lower(name);
    if (lower == "authorization") out.emplace_back(name, ObfuscateItem(value));
    else if (lower == "cookie") out.emplace_back(name, ObfuscateCookie(value));
    else out.emplace_back(name, value);
  }
  return out;
}

void ObfuscateSensitiveDataAndValidate(std::span<messages::Incident> incidents) {
  for (auto& inc : incidents) {
    if (inc.Advanced.Headers) inc.Advanced.Headers = ObfuscateHeaders(*inc.Advanced.Headers);
    // Invalid bytes are dropped, not replaced.
    inc.Message = base::ValidUTF8(inc.Message, "");
  }
}

namespace {

// Captures the section letter: "--ab12-B--" gives B.
const RE2& BoundaryRE() {
  static const RE2 re(R"(^-{1,3}[\w\d]+-{1,3}([A-Z])-{1,3})");
  return re;
}
const RE2& HeaderLineRE() {
  static const RE2 re(R"(^([\w\-]+\s*:)(.*)$)");
  return re;
}

std::string CutNote(size_t n) { return fmt::format("[{} bytes cut]", n); }

// Native records: header values of sections B and F masked, the bodies and
// other sections that copy request data cut, A and H kept.
std::string NativeForLog(std::string_view payload) {
  std::string out;
  char section = 0;
  bool first_line = false;
  // Bytes of consecutive cut lines add up here; the next boundary or the end of the payload turns
  // them into one note.
  size_t cut = 0;
  auto flush_cut = [&] {
    if (cut) out += CutNote(cut) + "\n";
    cut = 0;
  };
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t nl = payload.find('\n', pos);
    std::string_view line = payload.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? payload.size() : nl + 1;
    re2::StringPiece letter;
    if (!line.empty() && line.front() == '-' &&
        RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), BoundaryRE(), &letter)) {
      flush_cut();
      section = letter[0];
      first_line = true;
      out.append(line);
      out += '\n';
      continue;
    }
    switch (section) {
      // 0 means that no boundary has been seen yet.
      case 0:
      case 'A':
      case 'H':
      case 'Z':
        out.append(line);
        out += '\n';
        break;
      case 'B':
      case 'F': {
        // The request or status line is no header, so it is copied; each boundary sets the flag
        // again.
        if (first_line) {
          out.append(line);
          out += '\n';
          first_line = false;
          break;
        }
        re2::StringPiece name, value;
        if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), HeaderLineRE(), &name, &value)) {
          std::string_view v(value.data(), value.size());
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          out.append(name.data(), name.size());
          out += ' ';
          out += ObfuscateItem(v);
        } else {
          // Without a recognizable name the whole line is masked, since nothing tells a name from
          // a value. An empty line stays empty.
          out += ObfuscateItem(line);
        }
        out += '\n';
        break;
      }
      default:
        // The extra one stands for the line feed: a body line of 27 bytes counts as 28.
        cut += line.size() + 1;
        break;
    }
  }
  flush_cut();
  return out;
}

// JSON records: every string inside a "headers" member masked (names of
// pairs included), every string inside a "body" member cut; the rest kept.
// Works on text that does not parse, such as a record cut short.
std::string JSONForLog(std::string_view p) {
  enum class Mode { Keep, Mask, Cut };
  // One open object or array. In an object expect_key tells a key from a string value; mode
  // applies to the strings directly inside and is inherited by nested levels.
  struct Level {
    bool object;
    bool expect_key;
    Mode mode;
  };
  std::vector<Level> stack;
  std::string out;
  out.reserve(p.size());
  Mode pending = Mode::Keep;  // the mode the next value gets
  std::string last_key;
  size_t i = 0;
  auto current_mode = [&] { return stack.empty() ? Mode::Keep : stack.back().mode; };
  while (i < p.size()) {
    char c = p[i];
    if (c == '"') {
      // An escaped character is stepped over, so \" does not end the string. In text cut short j
      // can pass the end, which the min corrects, and a closing quote is written all the same.
      size_t j = i + 1;
      while (j < p.size() && p[j] != '"') j += p[j] == '\\' ? 2 : 1;
      std::string_view content = p.substr(i + 1, std::min(j, p.size()) - (i + 1));
      bool is_key = !stack.empty() && stack.back().object && stack.back().expect_key;
      if (is_key) {
        last_key = Lower(content);
        out += '"';
        out.append(content);
        out += '"';
      } else {
        Mode m = pending != Mode::Keep ? pending : current_mode();
        out += '"';
        if (m == Mode::Mask) out += ObfuscateItem(content);
        else if (m == Mode::Cut) out += CutNote(content.size());
        else out.append(content);
        out += '"';
        pending = Mode::Keep;
      }
      i = j + 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        Mode m = pending != Mode::Keep ? pending : current_mode();
        stack.push_back({c == '{', c == '{', m});
        pending = Mode::Keep;
        break;
      }
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      case ':':
        if (!stack.empty() && stack.back().object) {
          stack.back().expect_key = false;
          // Only a kept level looks at the key, so a member called "body" inside "headers" stays
          // masked instead of being cut.
          if (current_mode() == Mode::Keep) {
            if (last_key == "headers") pending = Mode::Mask;
            else if (last_key == "body" || last_key == "fake_body") pending = Mode::Cut;
          }
        }
        break;
      case ',':
        if (!stack.empty() && stack.back().object) stack.back().expect_key = true;
        // Drops a mode that a number, true, false or null left unused, so that it cannot reach the
        // next member.
        pending = Mode::Keep;
        break;
      default:
        break;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string PayloadForLog(std::string_view payload) {
  std::string_view t = payload;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n'))
    t.remove_prefix(1);
  std::string out = !t.empty() && t.front() == '{' ? JSONForLog(payload) : NativeForLog(payload);
  if (out.size() > kMaxLoggedPayloadBytes) {
    // out[n] is the first byte to drop; while it is a continuation byte, the cut would split a
    // character and moves back. For 100011 bytes of ASCII, 16384 stay and the note says 83627.
    size_t n = kMaxLoggedPayloadBytes;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;  // whole characters only
    const size_t rest = out.size() - n;
    out.resize(n);
    out += '\n';
    out += CutNote(rest);
  }
  return out;
}

}  // namespace tarrowind::plugins::sensor::modsec

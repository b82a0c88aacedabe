/*
 * Decodes one argument string into a script path, a login and roles, finds the configuration file
 * nearest to a script, and tests roles against a set of capabilities. parseParams cuts the
 * argument up with Split, trims the roles and then turns the two hex fields into bytes with
 * DecodeHex. findWPConfig climbs from the script's directory, working on the text with DirPath and
 * CleanPath and on the disk with stat. The functions share no state, and failures travel back as
 * error results.
 */
#include "quillgate/check.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/oserror.h"

namespace quillgate {
namespace {

// Empty pieces are kept, so "a,,b" gives three and an empty string gives one empty piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// White space as the Unicode White_Space property has it.
bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The zero-width space U+200B, just past this range, does not count.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune at the start of `s`, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return IsUnicodeSpace(b0) ? 1 : 0;
  // The lead byte gives the length. Four-byte forms return 0, since no white space in the list
  // lies above U+FFFF.
  size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || s.size() < len) return 0;
  uint32_t r = b0 & (len == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000, the
    // ideographic space.
    r = (r << 6) | (b & 0x3F);
  }
  return IsUnicodeSpace(r) ? len : 0;
}

// Length of the white-space rune at the end of `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The tail must be one whole rune of exactly len bytes. For a text ending in C2 A0 the tail A0
    // alone gives 0, as it is no lead byte, and the two-byte tail matches.
    if (LeadingSpace(tail) == len) return len;
  }
  return 0;
}

// Each pass removes at least one byte, so both loops end, and a text of nothing but spaces becomes
// empty.
std::string TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return std::string(s);
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'", as a bad byte is named in decoding errors.
std::string InvalidByte(unsigned char c) {
  // The byte is taken as the code point of the same number. Control characters, 7F to A0 and the
  // soft hyphen AD are shown by number only.
  const bool printable = (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  if (!printable) return fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  std::string glyph;
  if (c < 0x80) {
    glyph = std::string(1, static_cast<char>(c));
  } else {
    // Code points from 0x80 up take two bytes in UTF-8: C3 becomes C3 83.
    glyph = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, glyph);
}

}  // namespace

base::Status DecodeHex(std::string_view hex, std::string& decoded) {
  decoded.clear();
  // j is the second digit of a pair. Counting from 1 avoids size() - 1, which would wrap round on
  // empty input; that input succeeds with no bytes. After an odd length j - 1 is the last digit:
  // with 3 digits j ends at 3.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    const auto p = static_cast<unsigned char>(hex[j - 1]), q = static_cast<unsigned char>(hex[j]);
    const int a = HexValue(p), b = HexValue(q);
    if (a < 0) return base::Fail(InvalidByte(p));
    if (b < 0) return base::Fail(InvalidByte(q));
    decoded.push_back(static_cast<char>((a << 4) | b));
  }
  if (hex.size() % 2 == 1) {
    // A bad digit is the earlier fault, so it is named before the length.
    const auto last = static_cast<unsigned char>(hex[j - 1]);
    if (HexValue(last) < 0) return base::Fail(InvalidByte(last));
    return base::Fail("encoding/hex: odd length hex string");
  }
  return {};
}

std::vector<std::string> normalizeRoles(const std::vector<std::string>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) {
    if (r.empty()) continue;
    out.push_back(TrimSpace(r));
  }
  return out;
}

base::Result<Params> parseParams(std::string_view arg) {
  if (arg.empty() || arg.size() > kMaxArgLen)
    return base::Fail(fmt::format("parseParams() = arg len must be more 0 and less {}, but current size {}",
                                  kMaxArgLen, arg.size()));
  // Hex never contains '-', so a login such as "a-b" arrives as 612d62 and does not disturb the
  // split. A '-' in a role does, and is refused as a fourth field.
  const auto fields = Split(arg, '-');
  if (fields.size() != 3)
    return base::Fail(fmt::format(
        "parseParams() = invalid number of parameters: it should be 3 parameters "
        "<hex-encoded path>-<hex-encoded username>-<roles>, but {} fields came",
        fields.size()));
  if (fields[0].empty()) return base::Fail("parseParams() = the script path field cannot be empty");
  if (fields[1].empty()) return base::Fail("parseParams() = the wplogin field cannot be empty");
  if (fields[2].empty()) return base::Fail("parseParams() = the roles field cannot be empty");

  std::vector<std::string> raw;
  for (auto r : Split(fields[2], ',')) raw.emplace_back(r);
  Params p;
  p.roles = normalizeRoles(raw);
  // Only a field made of commas alone gets here with no role. The roles are looked at before the
  // hex is decoded, so this error comes ahead of a bad digit.
  if (p.roles.empty()) return base::Fail(fmt::format("parseParams() = Not found roles in {}", arg));

  if (auto st = DecodeHex(fields[0], p.scriptPath); !st)
    return base::Fail(
        fmt::format("parseParams() = failed to decode script path: {}, received: {}", st.error(), p.scriptPath));
  // A path is a C string to the system: a NUL byte would silently cut it.
  if (p.scriptPath.find('\0') != std::string::npos)
    return base::Fail("parseParams() = the script path contains a NUL byte");
  if (auto st = DecodeHex(fields[1], p.wpLogin); !st)
    return base::Fail(
        fmt::format("parseParams() = failed to decode wp login: {}, received: {}", st.error(), p.wpLogin));
  return p;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (auto elem : Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the name before it but not another "..", so "../../a" keeps both. With
      // nothing to cancel it is dropped under "/", whose parent is "/" itself, and kept in a
      // relative path.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays on, so that "/x.php" gives "/"; without it the empty rest would clean to ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

base::Result<std::optional<std::string>> findWPConfig(std::string_view scriptPath) {
  std::string dir = DirPath(scriptPath);
  for (;;) {
    const std::string candidate = CleanPath(dir + "/wp-config.php");
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return std::optional<std::string>(candidate);
    } else if (const int err = errno; err != ENOENT) {
      // Errors other than a missing file, such as a denied permission, end the search. Climbing on
      // could return a file further up in place of a nearer one that could not be examined.
      return base::Fail(base::Errorf("error accessing {}: {}", candidate, base::PathError("stat", candidate, err)));
    }
    std::string parent = DirPath(dir);
    // For /var/www/x.php the search looks in /var/www and /var, then stops. A relative path stops
    // after ".", which is its own parent.
    if (parent == dir || parent == "/") return std::optional<std::string>();
    dir = std::move(parent);
  }
}

// Names are compared byte for byte, so letter case matters. An empty list gives false.
bool HasAnyRole(const std::vector<std::string>& roles, const std::set<std::string>& capabilities) {
  for (const auto& r : roles)
    if (capabilities.contains(r)) return true;
  return false;
}

}  // namespace quillgate

/*
 * Turns text into address and prefix values and back, and converts 128-bit numbers to and from
 * decimal. The first separator in a text picks the IPv4 or IPv6 parser, and both hand their bytes
 * to the factory functions, which set the family. Both families share one sixteen-byte array, so
 * code that reads the bytes must check the family first. A prefix is checked when it is
 * constructed and stays invalid if its parts do not fit.
 */
#include "tarrowind/common/ip/addr.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarrowind::common::ip {
namespace {

// An IPv4 address is stored behind these bytes, so it has the same sixteen bytes as its mapped
// IPv6 form; only kind_ tells the two apart.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Zones end up in texts handed to other programs, so only the characters
// of interface names and numeric indexes are taken.
bool ValidZone(std::string_view z) {
  if (z.empty()) return false;
  return std::ranges::all_of(z, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// Four decimal octets, each 0..255 without a leading zero.
bool ParseIPv4Fields(std::string_view s, uint8_t* out) {
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A further digit after a lone zero is a leading zero: "0" passes, "01" does not.
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      // Refuses a leading, trailing or doubled dot, so each field stored below has had at least
      // one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the bytes from the left and notes in ellipsis the byte offset where "::" stood; the groups
// after it are moved to the end once their number is known. `out` is written only on success.
bool ParseIPv6(std::string_view s, Addr& out) {
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (!ValidZone(zone)) return false;
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      out = Addr::From16(ip).WithZone(std::string(zone));
      return true;
    }
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = HexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;  // more than four digits in a group
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    // No hex digit where a group must start, as in ":1" or "1:::2".
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // Dotted-decimal tail: only in place of the last two groups.
      if (ellipsis < 0 && i != 12) return false;
      // After "::" the dotted tail may start at any group, but it still needs four free bytes.
      if (i + 4 > 16) return false;
      // The text has not been advanced past this group yet, so its digits, just read as hex, are
      // read again as decimal.
      if (!ParseIPv4Fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group must be followed by a colon and something more; "1:" ends here.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Sixteen bytes are full but text remains, such as a ninth group.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13
    // are zeroed. Going from the back keeps an overlapping move from overwriting bytes not yet
    // copied.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  out = Addr::From16(ip).WithZone(std::string(zone));
  return true;
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::V4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.b_ = b;
  return a;
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin());
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  // Only IPv6 carries a zone; for other kinds it is dropped.
  a.zone_ = Is6() ? std::move(zone) : std::string();
  return a;
}

uint128 Addr::Value() const {
  uint128 v = 0;
  if (Is4()) {
    for (int i = 12; i < 16; ++i) v = (v << 8) | b_[i];
  } else if (Is6()) {
    for (uint8_t x : b_) v = (v << 8) | x;
  }
  return v;
}

namespace {

// "a.b.c.d" of the last four bytes; every alert and list entry prints its
// address, so this is written by hand rather than through a format string.
void AppendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    const unsigned v = b[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so 105 keeps its middle zero.
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
}

}  // namespace

std::string Addr::String() const {
  if (Is4()) {
    std::string s;
    AppendDotted(s, &b_[12]);
    return s;
  }
  if (!Is6()) return "invalid IP";
  std::string s;
  if (Is4In6()) {
    s = "::ffff:";
    AppendDotted(s, &b_[12]);
  } else {
    auto group = [&](int g) { return (b_[2 * g] << 8) | b_[2 * g + 1]; };
    // The first longest run of two or more zero groups becomes "::".
    int zs = -1, ze = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > ze - zs) zs = i, ze = j;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zs) {
        s += "::";
        // The loop's increment then lands on ze, the first group after the run. That group gets no
        // colon of its own, since "::" already supplies it.
        g = ze - 1;
        continue;
      }
      if (g > 0 && g != ze) s += ':';
      fmt::format_to(std::back_inserter(s), "{:x}", group(g));
    }
  }
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

Prefix::Prefix(const Addr& addr, int bits) {
  // Returning early leaves the default bits_ of -1, which marks the prefix invalid.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone("");
  bits_ = bits;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

base::Result<Addr> ParseAddr(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> b{};
      if (ParseIPv4Fields(text, b.data())) return Addr::From4(b);
      break;
    }
    if (c == ':') {
      Addr a;
      if (ParseIPv6(text, a)) return a;
      break;
    }
    if (c == '%') break;
  }
  return base::Fail(fmt::format("ParseAddr({}): unable to parse IP", text));
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  auto bad = [&] { return base::Fail(fmt::format("netip.ParsePrefix({}): invalid prefix", text)); };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr || !addr->Zone().empty()) return bad();
  std::string_view bits = text.substr(slash + 1);
  // Plain decimal only: no sign, no leading zero, no spaces.
  if (bits.empty() || bits.size() > 3) return bad();
  if (bits.size() > 1 && bits[0] == '0') return bad();
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  if (n > addr->BitLen()) return bad();
  return Prefix(*addr, n);
}

std::string Uint128ToDecimal(uint128 v) {
  if (v == 0) return "0";
  // The largest value, 2^128 - 1, has 39 digits; the buffer is filled from its end.
  char buf[40];
  int i = sizeof buf;
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - i);
}

bool DecimalToUint128(std::string_view text, uint128& out) {
  if (text.empty()) return false;
  constexpr uint128 kMax = ~uint128{0};
  uint128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. `out` stays
    // untouched on failure.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace tarrowind::common::ip

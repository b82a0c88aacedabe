#pragma once
// Address and prefix values with the strict text rules the stored packed
// forms depend on: IPv4 is four decimal octets without leading zeros, IPv6 is
// any RFC 4291 form with an optional zone on a bare address, and a prefix has
// a plain decimal length. Printing follows RFC 5952.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarrowind::common::ip {

using uint128 = unsigned __int128;

class Addr {
 public:
  Addr() = default;  // the invalid (zero) address
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32, 128, or 0 for the invalid address.
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d) and the 4-byte form of IPv4.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  std::array<uint8_t, 4> As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  // The address's unsigned value over its own bit length.
  uint128 Value() const;

  // Canonical text; "invalid IP" for the invalid address.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  enum class Kind : uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // Invalid when the address is invalid or bits is outside 0..BitLen().
  // A zone on the address is dropped.
  Prefix(const Addr& addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  // "address/length" with host bits kept; "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

base::Result<Addr> ParseAddr(std::string_view text);
base::Result<Prefix> ParsePrefix(std::string_view text);

// Decimal text of an unsigned 128-bit value, and its strict inverse (digits
// only, no sign, below 2^128).
std::string Uint128ToDecimal(uint128 v);
bool DecimalToUint128(std::string_view text, uint128& out);

}  // namespace tarrowind::common::ip

#pragma once
// The IP family of every firewall object, with the texts and numbers it is
// known by in messages, set names, JSON records and database columns.
#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarrowind::common::firewall {

class Protocol {
 public:
  constexpr Protocol() = default;
  constexpr explicit Protocol(int value) : value_(value) {}
  constexpr int Value() const { return value_; }

  // "IPv4" / "IPv6", for error and log texts.
  std::string String() const;
  // 4 / 6, as stored in database columns.
  int Int() const;
  // "ipv4" / "ipv6": the family part of kernel set names.
  std::string AsIPSetNamePart() const;
  std::string AsVersionString() const;
  // The JSON text form, "ipv4" / "ipv6".
  base::Result<std::string> MarshalText() const;
  // Case-insensitive "ipv4" / "ipv6"; on failure the value stays as it was.
  base::Status UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(Protocol, Protocol) = default;

 private:
  int value_ = 0;
};

inline constexpr Protocol IPv4{0};
inline constexpr Protocol IPv6{1};

base::Result<Protocol> ProtocolFromVersionInt(int version);
base::Result<Protocol> ProtocolFromVersionString(std::string_view version);

// The error of a family value that no conversion can produce; raised as
// std::logic_error where only a programming error can lead.
[[noreturn]] void UnsupportedProtocol(Protocol p);

}  // namespace tarrowind::common::firewall

template <>
struct fmt::formatter<tarrowind::common::firewall::Protocol> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tarrowind::common::firewall::Protocol p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};

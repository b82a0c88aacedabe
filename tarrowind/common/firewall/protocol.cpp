/*
 * Converts an IP family to and from its texts and numbers. A Protocol can hold any int, so the
 * conversions out of it compare against IPv4 and IPv6 and treat other values as errors. The plain
 * getters throw through UnsupportedProtocol, while MarshalText and the parsing functions return a
 * failure for the caller to handle.
 */
#include "tarrowind/common/firewall/protocol.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace tarrowind::common::firewall {

void UnsupportedProtocol(Protocol p) {
  // The raw number is formatted, not p itself: the fmt formatter calls String(), which would come
  // back here for a bad value and recurse without end.
  throw std::logic_error(fmt::format("unsupported Protocol type: {}", p.Value()));
}

std::string Protocol::String() const {
  if (*this == IPv4) return "IPv4";
  if (*this == IPv6) return "IPv6";
  UnsupportedProtocol(*this);
}

int Protocol::Int() const {
  if (*this == IPv4) return 4;
  if (*this == IPv6) return 6;
  UnsupportedProtocol(*this);
}

std::string Protocol::AsIPSetNamePart() const {
  if (*this == IPv4) return "ipv4";
  if (*this == IPv6) return "ipv6";
  UnsupportedProtocol(*this);
}

std::string Protocol::AsVersionString() const { return AsIPSetNamePart(); }

base::Result<std::string> Protocol::MarshalText() const {
  if (*this == IPv4) return "ipv4";
  if (*this == IPv6) return "ipv6";
  return base::Fail(fmt::format("unsupported Protocol type: {}", value_));
}

base::Status Protocol::UnmarshalText(std::string_view text) {
  // The lowering is done on a copy, so the failure text can quote the caller's own spelling.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "ipv4") {
    *this = IPv4;
  } else if (lower == "ipv6") {
    *this = IPv6;
  } else {
    return base::Fail(fmt::format("invalid protocol value: {}", text));
  }
  return {};
}

base::Result<Protocol> ProtocolFromVersionInt(int version) {
  if (version == 4) return IPv4;
  if (version == 6) return IPv6;
  return base::Fail(fmt::format("unsupported IP version: {}", version));
}

// Unlike UnmarshalText this is case-sensitive: "IPv6" fails.
base::Result<Protocol> ProtocolFromVersionString(std::string_view version) {
  if (version == "ipv4") return IPv4;
  if (version == "ipv6") return IPv6;
  return base::Fail(fmt::format("invalid version string: {}", version));
}

}  // namespace tarrowind::common::firewall

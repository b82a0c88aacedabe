#pragma once
// The agent's one representation of an address or network, with the pair of
// signed 64-bit numbers under which the database keeps it. The packed forms
// are a stored format: rows written earlier are read back through them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "tarrowind/common/ip/addr.h"

namespace tarrowind::common::ip {

// Shared sentinels: "invalid IP address" and "invalid IP version".
const base::Error& ErrInvalidAddress();
const base::Error& ErrInvalidVersion();

struct IPNetwork {
  ip::Addr Address;        // as parsed, zone and host bits kept
  ip::Prefix Prefix;       // zone dropped, effective length, host bits kept
  ip::Addr Netmask;        // the mask of the effective length
  int64_t PackedAddress = 0;
  int64_t PackedNetmask = 0;
  int Version = 0;       // 4 or 6

  // "address/length" rebuilt from the packed pair and Version alone; empty
  // when they do not convert back.
  std::string PackedNetworkString() const;
  // True for a full-length prefix (IPv4 /32, IPv6 /128).
  bool NoHostMask() const;
  // The plain address for a full-length prefix, else PackedNetworkString.
  std::string ToString() const;
};

// Parses an address or network; bare IPv4 means /32, bare IPv6 /64, and
// IPv6 lengths above 64 are cut to 64. None when the text is neither.
std::optional<IPNetwork> NewPackedIPNetwork(std::string_view text);

struct ParsedNet {
  Addr address;
  Prefix prefix;
};
base::Result<ParsedNet> ParseIPNet(std::string_view text, int default_v4_bits, int default_v6_bits);

// The mask of a prefix's length in its family; none for an invalid prefix.
std::optional<Addr> PrefixToNetmask(const Prefix& p);

struct NumericAddr {
  std::string number;  // decimal text of the unsigned value
  int version = 0;
};
base::Result<NumericAddr> InetAtoNS(const Addr& a);
base::Result<int64_t> PackNS(std::string_view number, int version);
base::Result<std::string> UnpackNS(int64_t packed, int version);
struct VersionedAddr {
  Addr address;
  int version = 0;
};
base::Result<VersionedAddr> InetNStoA(std::string_view number);

// "ipv4" or "ipv6" (IPv4-mapped IPv6 counts as IPv6).
base::Result<std::string> DetermineIPVersion(std::string_view text);

// One entry of a list file: the entry to use (an IPv4 "/32" suffix dropped)
// and its version text.
struct IPLine {
  std::string entry;
  std::string version;
};
base::Result<IPLine> ProcessIPLine(std::string_view text);

// An IPv6 address's /64 network text; an IPv4 address's canonical text;
// text that is no address comes back unchanged.
std::string IPv6To64Network(std::string_view text);

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// stands for; any other address as it is. Sensors pass on what a log wrote,
// and the mapped form would otherwise be a /64 of IPv6 that no IPv4 packet
// ever matches.
Addr Unmap(const Addr& a);
// An address text with an IPv4-mapped address written as IPv4 (its zone
// dropped); any other text as it is.
std::string UnmapText(std::string_view text);

// Whether the network holds the address (same family, same leading bits).
bool PrefixContains(const Prefix& p, const Addr& a);
// Whether the two networks share an address.
bool PrefixesOverlap(const Prefix& a, const Prefix& b);
// The network with its host bits cleared, as the kernel and ipset keep it;
// an invalid prefix as it is.
Prefix Masked(const Prefix& p);
// An address of the host itself inside the network: a loopback address
// (127.0.0.0/8, ::1) or one of the host's interfaces, which are looked up
// at most every few seconds. None when the network holds none.
std::optional<Addr> OwnAddressIn(const Prefix& p);
// Makes the next OwnAddressIn look at the interfaces again, for a change
// that must count at once.
void ForgetOwnAddresses();

// The address's bytes: none for the invalid address, 4 for IPv4, else 16.
std::vector<uint8_t> AddrToIP(const Addr& a);

// An address text and its version text, "ipv4" or "ipv6".
struct IPRecord {
  std::string IP;
  std::string IPVersion;
};

}  // namespace tarrowind::common::ip

// Every printed mention reads IPv4("10.0.0.0/24"), whatever the format spec.
template <>
struct fmt::formatter<tarrowind::common::ip::IPNetwork> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  fmt::format_context::iterator format(const tarrowind::common::ip::IPNetwork& n,
                                       fmt::format_context& ctx) const;
};

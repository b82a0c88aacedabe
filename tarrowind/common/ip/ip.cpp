/*
 * Tests and masks prefixes, finds the host's own addresses within a prefix, and converts addresses
 * to and from signed 64-bit packed numbers. Text is parsed into an address and a prefix, from
 * which the netmask and both packed numbers are derived; the network text is later rebuilt from
 * the packed numbers and the version alone. An IPv6 address packs only its upper 64 bits, which is
 * why IPv6 prefixes are held to /64 at most on that path. Interface addresses are cached
 * process-wide behind a mutex.
 */
#include "tarrowind/common/ip/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/textfmt.h"

namespace tarrowind::common::ip {

const base::Error& ErrInvalidAddress() {
  static const base::Error& e = base::Error::Sentinel("invalid IP address");
  return e;
}

const base::Error& ErrInvalidVersion() {
  static const base::Error& e = base::Error::Sentinel("invalid IP version");
  return e;
}

// Gives the IPv4 address inside ::ffff:a.b.c.d, losing any zone; other addresses come back
// unchanged.
Addr Unmap(const Addr& a) {
  if (!a.Is4In6()) return a;
  return Addr::From4(a.As4());
}

std::string UnmapText(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::string(text);
  auto a = ParseAddr(text);
  if (!a || !a->Is4In6()) return std::string(text);
  return Unmap(*a).String();
}

bool PrefixContains(const Prefix& p, const Addr& a) {
  // The families must match: an IPv4 prefix does not contain a mapped IPv6 address unless the
  // caller unmaps it first.
  if (!p.IsValid() || !a.IsValid() || p.addr().Is4() != a.Is4()) return false;
  // IPv4 sits in the last four of the sixteen bytes.
  const int skip = a.Is4() ? 96 : 0;
  const auto& x = p.addr().As16();
  const auto& y = a.As16();
  // Only the leading bits are compared, so host bits set in the prefix do not matter, and /0
  // matches its whole family.
  for (int bit = 0; bit < p.Bits(); ++bit) {
    const int i = skip + bit;
    const int shift = 7 - (i % 8);
    if (((x[i / 8] >> shift) & 1) != ((y[i / 8] >> shift) & 1)) return false;
  }
  return true;
}

bool PrefixesOverlap(const Prefix& a, const Prefix& b) {
  return PrefixContains(a, b.addr()) || PrefixContains(b, a.addr());
}

Prefix Masked(const Prefix& p) {
  if (!p.IsValid()) return p;
  auto b = p.addr().As16();
  for (int bit = (p.addr().Is4() ? 96 : 0) + p.Bits(); bit < 128; ++bit)
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  const Addr a = p.addr().Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(a, p.Bits());
}

namespace {

std::vector<Addr> InterfaceAddresses() {
  std::vector<Addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface entry can come without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(Addr::From4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.push_back(Addr::From16(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The host's interface addresses as last looked up.
struct OwnAddresses {
  std::mutex mu;
  std::vector<Addr> list;
  // Unset means the list must be read before use; the mutex guards this and the list.
  std::optional<std::chrono::steady_clock::time_point> read;
};
OwnAddresses& Own() {
  static OwnAddresses o;
  return o;
}

}  // namespace

// Returns one of the host's addresses inside the prefix, or none. Loopback is answered first,
// without the lock or the interface list.
std::optional<Addr> OwnAddressIn(const Prefix& p) {
  if (!p.IsValid()) return std::nullopt;
  static const Prefix kLoop4(Addr::From4({127, 0, 0, 0}), 8);
  static const Addr kLoop6 = Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Overlapping 127.0.0.0/8 at all is enough: all of it is the host's.
  if (PrefixesOverlap(kLoop4, p)) return kLoop4.addr();
  if (PrefixContains(p, kLoop6)) return kLoop6;
  // A flood of alerts asks for every one of them: the interfaces are not
  // read from the kernel each time.
  constexpr auto kFresh = std::chrono::seconds(5);
  auto& own = Own();
  std::lock_guard lk(own.mu);
  // Taken under the lock, so it is not older than a read time stored by a thread this one waited
  // for.
  const auto now = std::chrono::steady_clock::now();
  if (!own.read || now - *own.read >= kFresh) {
    own.list = InterfaceAddresses();
    own.read = now;
  }
  for (const auto& a : own.list)
    if (PrefixContains(p, a)) return a;
  return std::nullopt;
}

// Makes the next look-up that gets past the loopback tests read the interfaces again, whatever the
// age of the list.
void ForgetOwnAddresses() {
  auto& own = Own();
  std::lock_guard lk(own.mu);
  own.read.reset();
}

// Yields the address as written together with its prefix. A bare address gets the default length
// for its family; a default outside the family's range gives an invalid prefix, not an error.
base::Result<ParsedNet> ParseIPNet(std::string_view text, int default_v4_bits, int default_v6_bits) {
  // An address never holds a slash, so the text is one or the other.
  if (text.find('/') != std::string_view::npos) {
    auto p = ParsePrefix(text);
    if (!p) return base::Fail(ErrInvalidAddress());
    // Narrows the prefix only: "2001:db8::1/128" keeps the address 2001:db8::1 but gets a /64
    // prefix.
    if (p->addr().Is6() && p->Bits() > 64) return ParsedNet{p->addr(), ip::Prefix(p->addr(), 64)};
    return ParsedNet{p->addr(), *p};
  }
  auto a = ParseAddr(text);
  if (!a) return base::Fail(ErrInvalidAddress());
  int bits = a->Is4() ? default_v4_bits : default_v6_bits;
  return ParsedNet{*a, ip::Prefix(*a, bits)};
}

std::optional<Addr> PrefixToNetmask(const Prefix& p) {
  if (!p.IsValid()) return std::nullopt;
  int bits = p.Bits();
  if (p.addr().Is4()) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. A /20 shifts by
    // 12 and gives 255.255.240.0.
    uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return Addr::From4({static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                        static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)});
  }
  std::array<uint8_t, 16> b{};
  // Takes eight bits per byte: /60 gives seven bytes of 0xff, then 0xf0, and the rest stay zero.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8)
    b[i] = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
  return Addr::From16(b);
}

base::Result<NumericAddr> InetAtoNS(const Addr& a) {
  if (!a.IsValid()) return base::Fail(ErrInvalidAddress());
  return NumericAddr{Uint128ToDecimal(a.Value()), a.Is4() ? 4 : 6};
}

base::Result<int64_t> PackNS(std::string_view number, int version) {
  uint128 n = 0;
  if (!DecimalToUint128(number, n)) return base::Fail(ErrInvalidAddress());
  switch (version) {
    case 4:
      return static_cast<int64_t>(static_cast<uint64_t>(n));
    case 6:
      // Keeps the upper half only, and a set top bit makes the result negative: fe80::1 packs to
      // -108086391056891904.
      return static_cast<int64_t>(static_cast<uint64_t>(n >> 64));
    default:
      return base::Fail(ErrInvalidVersion());
  }
}

base::Result<std::string> UnpackNS(int64_t packed, int version) {
  switch (version) {
    case 4:
      return std::to_string(packed);
    case 6:
      // The lower half comes back as zero, so a packed fe80::1 returns as the number of fe80::.
      return Uint128ToDecimal(static_cast<uint128>(static_cast<uint64_t>(packed)) << 64);
    default:
      return base::Fail(ErrInvalidVersion());
  }
}

// The family is judged by size alone: a number below 2^32 becomes IPv4, so the number of ::1 comes
// back as 0.0.0.1.
base::Result<VersionedAddr> InetNStoA(std::string_view number) {
  // Digits only: a negative number (a corrupt IPv4 row) must not come back
  // as some other address.
  uint128 n = 0;
  if (!DecimalToUint128(number, n)) return base::Fail(ErrInvalidAddress());
  if (n >> 32 != 0) {
    std::array<uint8_t, 16> b{};
    for (int i = 15; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n);
    return VersionedAddr{Addr::From16(b), 6};
  }
  auto v = static_cast<uint32_t>(n);
  return VersionedAddr{Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}),
                       4};
}

namespace {

// The packed number of an address: what PackNS(InetAtoNS(a)) gives, computed
// without the decimal text.
int64_t Pack(const Addr& a) {
  uint128 v = a.Value();
  return static_cast<int64_t>(static_cast<uint64_t>(a.Is4() ? v : v >> 64));
}

// InetNStoA(UnpackNS(packed, version)) without the decimal text; none when
// the version is unknown or the value comes back in the other family.
std::optional<Addr> Unpack(int64_t packed, int version) {
  uint128 n;
  if (version == 4) {
    if (packed < 0) return std::nullopt;  // no decimal number of an address
    n = static_cast<uint128>(packed);
  } else if (version == 6) {
    n = static_cast<uint128>(static_cast<uint64_t>(packed)) << 64;
  } else {
    return std::nullopt;
  }
  // Version 4 must fit in 32 bits and version 6 must exceed them. An IPv6 address whose upper 64
  // bits are zero, such as ::1, therefore gives none.
  if ((n >> 32 != 0) != (version == 6)) return std::nullopt;
  if (version == 4) {
    auto v = static_cast<uint32_t>(n);
    return Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)});
  }
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n);
  return Addr::From16(b);
}

// Leading one bits of a contiguous mask; 0 for a mask with a hole.
int MaskLength(const Addr& mask, int version) {
  uint128 v = mask.Value();
  int bits = version == 4 ? 32 : 128;
  // Moves an IPv4 mask to the top, so that both families are counted from bit 127 down.
  if (bits == 32) v <<= 96;
  int ones = std::countl_one(static_cast<uint64_t>(v >> 64));
  // The lower half counts only if the upper half is all ones.
  if (ones == 64) ones += std::countl_one(static_cast<uint64_t>(v));
  if (ones > bits) ones = bits;
  uint128 expect = ones == 0 ? 0 : ~uint128{0} << (128 - ones);
  return v == expect ? ones : 0;
}

}  // namespace

std::optional<IPNetwork> NewPackedIPNetwork(std::string_view text) {
  // A bare IPv4 address becomes a /32, a bare IPv6 address a /64.
  auto parsed = ParseIPNet(text, 32, 64);
  if (!parsed) return std::nullopt;
  IPNetwork n;
  n.Address = std::move(parsed->address);
  n.Version = n.Address.Is4() ? 4 : 6;
  n.PackedAddress = Pack(n.Address);
  n.Prefix = std::move(parsed->prefix);
  auto mask = PrefixToNetmask(n.Prefix);
  if (!mask) return std::nullopt;
  n.Netmask = *mask;
  // With at most 64 mask bits for IPv6, the packed upper half holds the whole mask.
  n.PackedNetmask = Pack(n.Netmask);
  return n;
}

// Uses only the packed numbers and the version, so an IPv6 address loses its lower half:
// 2001:db8::1 gives "2001:db8::/64". IPv4 keeps its host bits. The text is empty when either
// number does not unpack.
std::string IPNetwork::PackedNetworkString() const {
  auto addr = Unpack(PackedAddress, Version);
  if (!addr) return "";
  auto mask = Unpack(PackedNetmask, Version);
  if (!mask) return "";
  // Qualified because the member named Prefix hides the type here.
  return ip::Prefix(*addr, MaskLength(*mask, Version)).String();
}

// Networks built by NewPackedIPNetwork have at most /64 for IPv6, so among those only an IPv4 /32
// qualifies.
bool IPNetwork::NoHostMask() const { return Prefix.IsValid() && Prefix.Bits() == Prefix.addr().BitLen(); }

std::string IPNetwork::ToString() const { return NoHostMask() ? Address.String() : PackedNetworkString(); }

base::Result<std::string> DetermineIPVersion(std::string_view text) {
  if (auto p = ParsePrefix(text)) return std::string(p->addr().Is4() ? "ipv4" : "ipv6");
  if (auto a = ParseAddr(text)) return std::string(a->Is4() ? "ipv4" : "ipv6");
  return base::Fail(fmt::format("invalid IP address or CIDR: {}", text));
}

base::Result<IPLine> ProcessIPLine(std::string_view text) {
  auto version = DetermineIPVersion(text);
  if (!version) return base::Fail(fmt::format("invalid IP or network: {}", text));
  // Only for IPv4, where /32 is a single address; for IPv6 it is a real network. Otherwise the
  // text stays as written.
  if (*version == "ipv4" && text.ends_with("/32")) text.remove_suffix(3);
  return IPLine{std::string(text), *version};
}

// Zeroes the last eight bytes: "2001:db8::1" gives "2001:db8::/64". IPv4 comes back without a
// length, and text that is no bare address, a prefix included, comes back unchanged.
std::string IPv6To64Network(std::string_view text) {
  auto a = ParseAddr(text);
  if (!a) return std::string(text);
  if (a->Is4()) return a->String();
  auto b = a->As16();
  std::fill(b.begin() + 8, b.end(), 0);
  return Prefix(Addr::From16(b), 64).String();
}

// The length shows the family: 4 bytes for IPv4, 16 for IPv6 including mapped addresses, and none
// for the invalid address.
std::vector<uint8_t> AddrToIP(const Addr& a) {
  if (!a.IsValid()) return {};
  if (a.Is4()) {
    auto b = a.As4();
    return {b.begin(), b.end()};
  }
  const auto& b = a.As16();
  return {b.begin(), b.end()};
}

}  // namespace tarrowind::common::ip

// Prints the network text even for a single IPv4 address, so the /32 that ToString leaves out
// appears here.
fmt::format_context::iterator fmt::formatter<tarrowind::common::ip::IPNetwork>::format(
    const tarrowind::common::ip::IPNetwork& n, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "IPv{}({})", n.Version, base::Quote(n.PackedNetworkString()));
}

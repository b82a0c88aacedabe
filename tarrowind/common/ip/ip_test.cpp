/*
 * Checks the address conversions on fixed tables and on seeded random input, following a text
 * through parsing, packing into the signed pair and rebuilding as text. The tables pin exact
 * stored numbers, so a changed packed form shows up here before it makes existing rows unreadable.
 * The random tests compare the direct packing and rebuilding with the slower route through decimal
 * text, InetAtoNS with PackNS one way and UnpackNS with InetNStoA the other. Most tests share no
 * state; only OwnAddressIn depends on the machine that runs them.
 */
#include "tarrowind/common/ip/ip.h"

#include <random>

#include <gtest/gtest.h>

namespace tarrowind::common::ip {
namespace {

// The two expected texts differ only for a full-length IPv4 prefix, where to_string drops the
// "/32" that packed_string keeps.
struct PackedCase {
  const char* text;
  int64_t address;
  int64_t netmask;
  int version;
  const char* to_string;
  const char* packed_string;
};

TEST(IPNetworkTest, PackedForms) {
  const PackedCase cases[] = {
      {"1.2.3.4", 16909060, 4294967295, 4, "1.2.3.4", "1.2.3.4/32"},
      {"10.0.0.5/24", 167772165, 4294967040, 4, "10.0.0.5/24", "10.0.0.5/24"},
      {"0.0.0.0/0", 0, 0, 4, "0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255", 4294967295, 4294967295, 4, "255.255.255.255", "255.255.255.255/32"},
      {"2001:db8::1", 2306139568115548160, -1, 6, "2001:db8::/64", "2001:db8::/64"},
      {"2001:db8:1:2:3:4:5:6/48", 2306139568115613698, -65536, 6, "2001:db8:1:2::/48",
       "2001:db8:1:2::/48"},
      {"2001:db8::/96", 2306139568115548160, -1, 6, "2001:db8::/64", "2001:db8::/64"},
      {"2001:db8::1/128", 2306139568115548160, -1, 6, "2001:db8::/64", "2001:db8::/64"},
      {"fe80::1", -108086391056891904, -1, 6, "fe80::/64", "fe80::/64"},
      {"fe80::/10", -108086391056891904, -18014398509481984, 6, "fe80::/10", "fe80::/10"},
      {"8000::/1", INT64_MIN, INT64_MIN, 6, "8000::/1", "8000::/1"},
      {"2001:DB8:0:0:1::/64", 2306139568115548160, -1, 6, "2001:db8::/64", "2001:db8::/64"},
      // Upper 64 bits all zero: the packed pair does not convert back.
      {"::1", 0, -1, 6, "", ""},
      {"::ffff:1.2.3.4", 0, -1, 6, "", ""},
      {"2001:db8::/0", 2306139568115548160, 0, 6, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = NewPackedIPNetwork(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the optional; a failure ends
    // the whole test, not just this case.
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->PackedAddress, c.address);
    EXPECT_EQ(n->PackedNetmask, c.netmask);
    EXPECT_EQ(n->Version, c.version);
    EXPECT_EQ(n->ToString(), c.to_string);
    EXPECT_EQ(n->PackedNetworkString(), c.packed_string);
  }
}

TEST(IPNetworkTest, RecordFields) {
  auto n = NewPackedIPNetwork("10.0.0.5/24");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Prefix.String(), "10.0.0.5/24");  // host bits kept
  EXPECT_EQ(n->Netmask.String(), "255.255.255.0");
  EXPECT_FALSE(n->NoHostMask());

  n = NewPackedIPNetwork("1.2.3.4");
  ASSERT_TRUE(n);
  // The bare IPv4 text was given length 32, so the full-length test holds and ToString may leave
  // the suffix out.
  EXPECT_TRUE(n->NoHostMask());
  EXPECT_EQ(fmt::format("{}", *n), "IPv4(\"1.2.3.4/32\")");
  // The width and alignment are accepted but have no effect: the output is not padded to 40
  // characters.
  EXPECT_EQ(fmt::format("{:>40}", *n), "IPv4(\"1.2.3.4/32\")");

  n = NewPackedIPNetwork("2001:db8::1/128");
  ASSERT_TRUE(n);
  // The /128 was cut to /64 while parsing, so an IPv6 host does not count as full length and its
  // netmask covers the upper half only.
  EXPECT_FALSE(n->NoHostMask());
  EXPECT_EQ(n->Netmask.String(), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(fmt::format("{}", *n), "IPv6(\"2001:db8::/64\")");

  // The zone stays on the address only.
  n = NewPackedIPNetwork("fe80::1%eth0");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Address.String(), "fe80::1%eth0");
  EXPECT_EQ(n->Prefix.String(), "fe80::1/64");
  EXPECT_EQ(n->ToString(), "fe80::/64");

  // A default-built value has Version 0, which no conversion accepts, so the quoted part is empty
  // and printing still works.
  EXPECT_EQ(fmt::format("{}", IPNetwork{}), "IPv0(\"\")");
}

TEST(IPNetworkTest, RejectedTexts) {
  const char* bad[] = {
      "", "abc", "010.0.0.1", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..2.3", "1.2.3.4.", " 1.2.3.4",
      "1.2.3.4 ", "1.2.3.4\n", "1.2.3.4%eth0", "1.2.3.4/33", "1.2.3.4/024", "1.2.3.4/+4", "1.2.3.4/-1",
      "1.2.3.4/", "/24", "1.2.3.4/2 4", "fe80::1%eth0/64", "fe80::1%", "fe80::1%eth0;rm", "fe80::1%a b",
      "fe80::1%eth\n0", "fe80::1%\x01", "%eth0", "2001:db8::/129", "12345::", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7", "1::2::3", ":::", "1:2:3:4:5:6:7:8::", "::1:", ":1::", "::ffff:1.2.3",
      "1:2:3:4:5:6:7:1.2.3.4", "::ffff:01.2.3.4", "::1.2.3.4:5", "g::",
  };
  for (const char* t : bad) {
    // PrintToString escapes the newline and control bytes, so a failing case can be told apart in
    // the test log.
    SCOPED_TRACE(::testing::PrintToString(std::string(t)));
    EXPECT_FALSE(NewPackedIPNetwork(t).has_value());
    auto r = ParseIPNet(t, 32, 64);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidAddress()));
    EXPECT_FALSE(DetermineIPVersion(t).has_value());
  }
}

TEST(IPNetworkTest, CanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first longest run
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single zero group stays
      {"::", "::"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4"},
      {"fe80::1%Eth_0.1-x", "fe80::1%Eth_0.1-x"},
      {"0.0.0.0", "0.0.0.0"},
      {"9.10.99.100", "9.10.99.100"},
      {"255.201.110.101", "255.201.110.101"},
      {"::ffff:255.0.9.10", "::ffff:255.0.9.10"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto a = ParseAddr(in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), out);
  }
}

TEST(IPNetworkTest, ParseIPNetDefaults) {
  // A text without a length takes the default of its own family, here 24 for IPv4 and 48 for IPv6;
  // the caller's 48 is used as given.
  auto r = ParseIPNet("192.0.2.1", 24, 48);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prefix.String(), "192.0.2.1/24");
  r = ParseIPNet("2001:db8::1%eth0", 24, 48);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address.String(), "2001:db8::1%eth0");
  EXPECT_EQ(r->prefix.String(), "2001:db8::1/48");
  // A default outside the family's range gives an invalid prefix, and no mask.
  r = ParseIPNet("192.0.2.1", 33, 64);
  // Parsing still succeeds here, so a caller that passes its own defaults has to check the prefix
  // separately.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->prefix.IsValid());
  EXPECT_FALSE(PrefixToNetmask(r->prefix).has_value());
}

TEST(IPNetworkTest, PrefixToNetmask) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0/0", "0.0.0.0"},       {"1.0.0.0/1", "128.0.0.0"},    {"1.0.0.0/23", "255.255.254.0"},
      {"1.0.0.0/32", "255.255.255.255"}, {"::/0", "::"},            {"::/1", "8000::"},
      {"::/10", "ffc0::"},            {"::/127", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"::/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto m = PrefixToNetmask(*ParsePrefix(in));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->String(), out);
  }
}

TEST(IPNetworkTest, NumericConversions) {
  EXPECT_EQ(InetAtoNS(*ParseAddr("1.2.3.4"))->number, "16909060");
  EXPECT_EQ(InetAtoNS(*ParseAddr("::ffff:1.2.3.4"))->version, 6);
  EXPECT_EQ(InetAtoNS(*ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"))->number,
            "340282366920938463463374607431768211455");
  EXPECT_TRUE(InetAtoNS(Addr()).error().Is(ErrInvalidAddress()));

  // For version 6 the number is cut to its upper 64 bits: 2^128 - 1 leaves 64 ones, which is -1
  // when signed, and 2^64 in the next check leaves 1.
  EXPECT_EQ(*PackNS("340282366920938463463374607431768211455", 6), -1);
  EXPECT_EQ(*PackNS("18446744073709551616", 6), 1);
  EXPECT_TRUE(PackNS("12", 5).error().Is(ErrInvalidVersion()));
  EXPECT_TRUE(PackNS("1x", 4).error().Is(ErrInvalidAddress()));
  // This is 2^128, one more than the largest address, and must be refused rather than wrap to 0.
  EXPECT_TRUE(PackNS("340282366920938463463374607431768211456", 6).error().Is(ErrInvalidAddress()));

  // Unpacking puts the 64 bits back in the upper half with zeros below, giving 2^128 - 2^64 and
  // not the 2^128 - 1 that was packed above.
  EXPECT_EQ(*UnpackNS(-1, 6), "340282366920938463444927863358058659840");
  EXPECT_EQ(*UnpackNS(16909060, 4), "16909060");
  EXPECT_TRUE(UnpackNS(1, 0).error().Is(ErrInvalidVersion()));

  // The number alone decides the family: below 2^32 it reads as IPv4, from 2^32 = 4294967296 on as
  // IPv6. An IPv6 row whose upper half is zero therefore comes back as IPv4 and fails the version
  // check when rebuilt.
  auto a = InetNStoA("1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address.String(), "0.0.0.1");
  EXPECT_EQ(a->version, 4);
  a = InetNStoA("4294967296");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address.String(), "::1:0:0");
  EXPECT_EQ(a->version, 6);
  for (const char* bad : {"", "x", "-1", "+1", "1 ", "340282366920938463463374607431768211456"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(InetNStoA(bad).error().Is(ErrInvalidAddress()));
  }
}

TEST(IPNetworkTest, RowsReadBack) {
  struct Row {
    int64_t address, netmask;
    int version;
    const char* want;
  };
  const Row rows[] = {
      {4294967040, 4294967040, 4, "255.255.255.0/24"},
      {167772165, 4278255360, 4, "10.0.0.5/0"},  // non-contiguous mask counts as 0
      {16909060, 4294967295, 5, ""},
      {16909060, 4294967295, 0, ""},
      {-1, 4294967295, 4, ""},           // corrupt negative IPv4 address
      {4294967296, 4294967295, 4, ""},   // needs more than 32 bits
      {2306139568115548160, 0, 6, ""},   // /0 mask comes back as IPv4
      {2306139568115548160, -65536, 6, "2001:db8::/48"},
      {2306139568115613698, -65536, 6, "2001:db8:1:2::/48"},
      {-108086391056891904, -18014398509481984, 6, "fe80::/10"},
      {2306139568115548160, 0x7fffffffffffffff, 6, "2001:db8::/0"},  // hole in the mask
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.address << " " << r.netmask << " v" << r.version);
    // Only the stored columns are filled in; Address, Prefix and Netmask stay at their defaults,
    // so the text must come from the packed pair and Version.
    IPNetwork n;
    n.PackedAddress = r.address;
    n.PackedNetmask = r.netmask;
    n.Version = r.version;
    EXPECT_EQ(n.PackedNetworkString(), r.want);
    EXPECT_EQ(n.ToString(), r.want);
  }
}

TEST(IPNetworkTest, TextHelpers) {
  struct Case {
    const char* in;
    const char* entry;
    const char* version;
  };
  const Case lines[] = {
      {"192.0.2.7/32", "192.0.2.7", "ipv4"},     {"192.0.2.7", "192.0.2.7", "ipv4"},
      {"192.0.2.7/24", "192.0.2.7/24", "ipv4"},  {"2001:db8::/128", "2001:db8::/128", "ipv6"},
      {"::ffff:1.2.3.4/32", "::ffff:1.2.3.4/32", "ipv6"}, {"fe80::1%eth0", "fe80::1%eth0", "ipv6"},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.in);
    auto r = ProcessIPLine(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entry, c.entry);
    EXPECT_EQ(r->version, c.version);
  }
  EXPECT_EQ(ProcessIPLine("abc").error().Message(), "invalid IP or network: abc");
  EXPECT_EQ(DetermineIPVersion("abc").error().Message(), "invalid IP address or CIDR: abc");

  EXPECT_EQ(IPv6To64Network("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(IPv6To64Network("fe80::1%eth0"), "fe80::/64");
  EXPECT_EQ(IPv6To64Network("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(IPv6To64Network("not an address"), "not an address");
  // A network is not a bare address, so it passes through untouched.
  EXPECT_EQ(IPv6To64Network("192.0.2.0/24"), "192.0.2.0/24");

  EXPECT_TRUE(AddrToIP(Addr()).empty());
  EXPECT_EQ(AddrToIP(*ParseAddr("1.2.3.4")), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(AddrToIP(*ParseAddr("::ffff:1.2.3.4")).size(), 16u);
}

// Random addresses print and parse back to themselves; random damage to
// valid texts never crashes and never yields text that does not parse again.
TEST(IPNetworkTest, UnmapAndContainment) {
  // The mapped form is recognised by value, not spelling: c000:29b is the bytes 192, 0, 2, 155. A
  // mapped text with a length is no address and stays as it is.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"::ffff:192.0.2.155", "192.0.2.155"},
                                                                         {"::FFFF:c000:29b", "192.0.2.155"},
                                                                         {"192.0.2.155", "192.0.2.155"},
                                                                         {"2001:db8::1", "2001:db8::1"},
                                                                         {"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/120"},
                                                                         {"not an address", "not an address"}})
    EXPECT_EQ(UnmapText(in), out) << in;
  auto p = [](const char* t) { return *ParsePrefix(t); };
  auto a = [](const char* t) { return *ParseAddr(t); };
  EXPECT_TRUE(PrefixContains(p("198.51.100.0/24"), a("198.51.100.255")));
  // A /25 from .0 ends at .127, so .128 is the first address outside.
  EXPECT_FALSE(PrefixContains(p("198.51.100.0/25"), a("198.51.100.128")));
  EXPECT_TRUE(PrefixContains(p("0.0.0.0/0"), a("203.0.113.1")));
  EXPECT_FALSE(PrefixContains(p("::/0"), a("203.0.113.1")));  // another family
  EXPECT_TRUE(PrefixContains(p("2001:db8::/64"), a("2001:db8::ffff:1")));
  EXPECT_FALSE(PrefixContains(p("2001:db8::/64"), a("2001:db8:0:1::1")));
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{{"198.51.100.77/25", "198.51.100.0/25"},
                                                                         {"198.51.100.255/31", "198.51.100.254/31"},
                                                                         {"198.51.100.77/32", "198.51.100.77/32"},
                                                                         {"203.0.113.1/0", "0.0.0.0/0"},
                                                                         {"2001:db8::ffff:1/64", "2001:db8::/64"},
                                                                         {"2001:db8::1/127", "2001:db8::/127"}})
    EXPECT_EQ(Masked(p(in)).String(), out) << in;
  EXPECT_EQ(OwnAddressIn(p("127.9.0.0/16")), a("127.0.0.0"));
  EXPECT_EQ(OwnAddressIn(p("64.0.0.0/2")), a("127.0.0.0"));
  EXPECT_EQ(OwnAddressIn(p("::/64")), a("::1"));
  // This range is reserved for documentation; the check relies on no interface of the test machine
  // having an address in it.
  EXPECT_EQ(OwnAddressIn(p("203.0.113.0/24")), std::nullopt);
}

TEST(IPNetworkTest, RandomRoundTrips) {
  // The fixed seed makes every run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> b{};
    // At least a quarter of the bytes are forced to zero, so that runs of zero groups turn up and
    // the "::" shortening is exercised.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    Addr a = i % 2 ? Addr::From16(b) : Addr::From4({b[0], b[1], b[2], b[3]});
    auto back = ParseAddr(a.String());
    ASSERT_TRUE(back) << a.String();
    ASSERT_EQ(*back, a) << a.String();
    // The + 1 lets the full length, 32 or 128, be drawn as well as 0.
    std::string text = a.String() + "/" + std::to_string(rng() % (a.BitLen() + 1));
    for (int k = rng() % 3; k > 0; --k) {
      static const char kChars[] = "0123456789abcdefABCDEF:./% x\n";
      // The position may be one past the end: an insert then appends, and the other two cases skip
      // it.
      size_t pos = rng() % (text.size() + 1);
      switch (rng() % 3) {
        // The - 1 leaves out the array's closing zero byte.
        case 0: text.insert(pos, 1, kChars[rng() % (sizeof kChars - 1)]); break;
        case 1: if (pos < text.size()) text.erase(pos, 1); break;
        default: if (pos < text.size()) text[pos] = kChars[rng() % (sizeof kChars - 1)]; break;
      }
    }
    // A damaged text may be rejected; if it still parses, its results must hold together.
    if (auto n = NewPackedIPNetwork(text)) {
      // The packed pair is what the decimal steps define.
      auto ns = InetAtoNS(n->Address);
      ASSERT_EQ(n->PackedAddress, PackNS(ns->number, ns->version).value()) << text;
      ASSERT_EQ(n->Version, ns->version) << text;
      auto ms = InetAtoNS(n->Netmask);
      ASSERT_EQ(n->PackedNetmask, PackNS(ms->number, ms->version).value()) << text;
      ASSERT_TRUE(ParsePrefix(n->Prefix.String())) << text;
      std::string s = n->ToString();
      ASSERT_TRUE(s.empty() || ParseIPNet(s, 32, 64)) << text;
      ASSERT_EQ(s.find_first_of(" \n%"), std::string::npos) << text;
    }
  }
}

// Rows read back agree with the rebuild through the decimal steps.
TEST(IPNetworkTest, RandomRowsMatchDecimalSteps) {
  // The reference rebuild, step by step through decimal text; any failed step or a change of
  // family gives empty text.
  auto by_decimal = [](int64_t address, int64_t netmask, int version) -> std::string {
    auto as = UnpackNS(address, version);
    auto mst = UnpackNS(netmask, version);
    if (!as || !mst) return "";
    auto a = InetNStoA(*as);
    auto m = InetNStoA(*mst);
    if (!a || !m || a->version != version || m->version != version) return "";
    // An IPv4 mask is moved to the top of the 128 bits so that one loop counts the leading ones of
    // both families.
    uint128 v = m->address.Value() << (version == 4 ? 96 : 0);
    int len = 0;
    while (len < (version == 4 ? 32 : 128) && (v >> 127) == 1) v <<= 1, ++len;
    if (v != 0) len = 0;
    auto p = ParsePrefix(a->address.String() + "/" + std::to_string(len));
    return p ? p->String() : "";
  };
  std::mt19937_64 rng(7);
  const int versions[] = {4, 6, 6, 0};
  for (int i = 0; i < 20000; ++i) {
    IPNetwork n;
    n.Version = versions[i % 4];
    int shift = static_cast<int>(rng() % 65);
    // IPv4 values are drawn below 2^33, so about half need more than 32 bits and must give empty
    // text.
    n.PackedAddress = static_cast<int64_t>(n.Version == 4 ? rng() % (uint64_t{1} << 33) : rng());
    // Shifting a 64-bit value by 64 is undefined in C++, so the all-zero mask is set apart.
    n.PackedNetmask = shift == 64 ? 0 : static_cast<int64_t>(~uint64_t{0} << shift);
    if (n.Version == 4) n.PackedNetmask = n.PackedNetmask & 0xffffffff;
    // Every seventh row gets an arbitrary mask, set after the 32-bit cut so that IPv4 rows also
    // meet oversized and negative values.
    if (i % 7 == 0) n.PackedNetmask = static_cast<int64_t>(rng());
    ASSERT_EQ(n.PackedNetworkString(), by_decimal(n.PackedAddress, n.PackedNetmask, n.Version))
        << n.PackedAddress << " " << n.PackedNetmask << " v" << n.Version;
  }
}

}  // namespace
}  // namespace tarrowind::common::ip

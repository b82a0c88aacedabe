/*
 * Checks that netlink conntrack messages decode into an Event with the right type, addresses,
 * ports, status and timeout, and that malformed ones fail with the expected text. Input comes from
 * two sources: captured payloads written as hex, which FromHex turns into bytes, and payloads
 * built attribute by attribute with Pack, Nest and Payload. Decode pairs such bytes with a header
 * and runs Event::Unmarshal on them. The last test cuts and alters the captures at random, and the
 * text forms of status, event type and addresses are checked without a message.
 */
#include "gustmoor/internal/message/message.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace gustmoor::internal::message {
namespace {

// Takes two digits per step, so "0a00" gives the bytes 10 and 0. An odd last digit is dropped, and
// std::stoi throws when a pair yields no number, so a mistyped capture stops the test.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Payloads of new-connection events received from the kernel in a private
// namespace: two inserted with the conntrack tool, one for a ping (no ports)
// and one real TCP connection on loopback.
constexpr std::string_view kTCP4 =
    "020000003400018014000180080001000a000001080002000a0000021c00028005000100060000000600020004d2000006000300005000"
    "003400028014000180080001000a000002080002000a0000011c000280050001000600000006000200005000000600030004d200000800"
    "0c003d1c4d20080003000000000c080007000000003c300004802c00018005000100030000000500020000000000050003000000000006"
    "0004000a000000060005000a0000001c0018800800010000000000080002000000000008000300000000000800080000000000";
// The family byte is 0a here, and the addresses are attributes 3 and 4 with 16 bytes each (length
// 0x14 = 20 with the header), where the IPv4 captures use 1 and 2 with 4 bytes.
constexpr std::string_view kTCP6 =
    "0a0000004c0001802c0001801400030020010db80000000000000000000000011400040020010db80000000000000000000000021c0002"
    "8005000100060000000600020004d200000600030001bb00004c0002802c0001801400030020010db80000000000000000000000021400"
    "040020010db80000000000000000000000011c00028005000100060000000600020001bb00000600030004d2000008000c0071b0606308"
    "00030000000008080007000000003c300004802c000180050001000300000005000200000000000500030000000000060004000a000000"
    "060005000a0000001c0018800800010000000000080002000000000008000300000000000800080000000000";
// The protocol tuple holds attributes 1, 4, 5 and 6 but neither 2 nor 3, which carry the ports in
// the other captures, so decoding ends with the missing port error.
constexpr std::string_view kICMP =
    "020000003c00018014000180080001000a000001080002000a000002240002800500010001000000060004000005000005000500080000"
    "0005000600000000003c00028014000180080001000a000002080002000a00000124000280050001000100000006000400000500000500"
    "050000000000050006000000000008000c001904f45d0800030000000008080007000000003c1c00188008000100000000000800020000"
    "00000008000300000000000800080000000000";
// Both addresses are 7f000001, so only the ports tell the directions apart: ddea is 56810 and dacd
// is 56013, and the reply tuple has them swapped. Reading the wrong tuple would show up in the
// ports.
constexpr std::string_view kLoopback =
    "020000003400018014000180080001007f000001080002007f0000011c000280050001000600000006000200ddea000006000300dacd00"
    "003400028014000180080001007f000001080002007f0000011c000280050001000600000006000200dacd000006000300ddea00000800"
    "0c003b43775c08000300000000080800070000000078300004802c0001800500010001000000050002000a000000050003000000000006"
    "000400030000000600050000000000";

// Type 0x100 has the subsystem, 1 for conntrack, in its high byte and message 0 in its low byte.
// Flags 0x600 are the netlink create (0x400) and exclusive (0x200) bits, which make the event a
// new connection rather than an update. Length stays 0, and decoding succeeds all the same.
Header NewHeader(uint16_t flags = 0x600) { return Header{.Length = 0, .Type = 0x100, .Flags = flags}; }

base::Result<Event> Decode(const std::vector<uint8_t>& payload, Header h = NewHeader()) {
  Event e;
  // The error is passed on as it came, so a test can compare its text or look for a wrapped cause
  // with Is. A half-filled event does not get out.
  if (auto st = e.Unmarshal(NetlinkMessage{h, payload}); !st) return base::Fail(st.error());
  return e;
}

TEST(Event, DecodesCapturedKernelMessages) {
  struct Case {
    std::string_view name, hex, src, dst;
    uint16_t sport, dport;
    std::string status;
    uint32_t timeout;
  };
  // The expected values can be read off the hex. In kTCP4 the port 04d2 is 1234 and 0050 is 80,
  // the status 0000000c is 4 + 8, ASSURED and CONFIRMED, and the timeout 0000003c is 60.
  const Case cases[] = {
      {"tcp4", kTCP4, "10.0.0.1", "10.0.0.2", 1234, 80, "ASSURED|CONFIRMED", 60},
      {"tcp6", kTCP6, "2001:db8::1", "2001:db8::2", 1234, 443, "CONFIRMED", 60},
      {"loopback", kLoopback, "127.0.0.1", "127.0.0.1", 56810, 56013, "CONFIRMED", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Decode(FromHex(c.hex));
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->Type.String(), "[NEW]");
    EXPECT_EQ(e->Flow.SrcIpOrig.String(), c.src);
    EXPECT_EQ(e->Flow.DstIpOrig.String(), c.dst);
    EXPECT_EQ(e->Flow.SrcIpOrig.len, 16);  // IPv4 too, in mapped form
    EXPECT_EQ(e->Flow.SrcPortOrig, c.sport);
    EXPECT_EQ(e->Flow.DstPortOrig, c.dport);
    EXPECT_EQ(e->Flow.Status.String(), c.status);
    EXPECT_EQ(e->Flow.Timeout, c.timeout);
    // The kernel assigns the id, so it is only checked for being set.
    EXPECT_NE(e->Flow.Id, 0u);
  }
  auto icmp = Decode(FromHex(kICMP));
  ASSERT_FALSE(icmp);
  // Unmarshal puts its own words in front of the cause, and Is must still find it beneath them.
  // That lets a connection without ports be told from a broken message.
  EXPECT_TRUE(icmp.error().Is(ZeroDstPortErr()));
  EXPECT_EQ(icmp.error().Message(), "failed to unmarshal flow: original destination port is missing");
}

TEST(Event, TypeFromHeader) {
  auto payload = FromHex(kTCP4);
  struct Case {
    uint16_t type, flags;
    std::string want;  // event text, or the error
  };
  // The payload is the same valid one throughout, so the header alone decides. For message 0
  // either of the bits 0x400 and 0x200 is enough for [NEW], and neither gives [UPDATE]. 0x101
  // fails on its low byte 1, and 0x200 on its high byte 2.
  const Case cases[] = {
      {0x100, 0x600, "[NEW]"},
      {0x100, 0x400, "[NEW]"},
      {0x100, 0x200, "[NEW]"},
      {0x100, 0x000, "[UPDATE]"},
      {0x102, 0x000, "[DESTROY]"},
      {0x101, 0x600, "failed to unmarshal event type: unsupported event type: 1"},
      {0x200, 0x600, "failed to unmarshal event type: unsupported conntrack subsystem"},
  };
  for (const auto& c : cases) {
    Header h{.Type = c.type, .Flags = c.flags};
    auto e = Decode(payload, h);
    EXPECT_EQ(e ? e->Type.String() : e.error().Message(), c.want) << std::hex << c.type << " " << c.flags;
  }
}

// Builds attributes: length and type in host order, value, padding.
struct Attr {
  uint16_t type;
  std::vector<uint8_t> value;
  // Sets the 0x8000 bit of the type, which marks a value that itself holds attributes.
  bool nested = false;
};
std::vector<uint8_t> Pack(const std::vector<Attr>& attrs) {
  std::vector<uint8_t> out;
  for (const auto& a : attrs) {
    // The length counts the 4-byte header and the value but not the padding: a port gives length 6
    // and takes up 8 bytes.
    uint16_t len = 4 + a.value.size(), type = a.type | (a.nested ? 0x8000 : 0);
    out.insert(out.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(type), uint8_t(type >> 8)});
    out.insert(out.end(), a.value.begin(), a.value.end());
    // Every attribute starts on a multiple of 4, so rounding up the total size pads just the
    // newest one, with zeros: (6 + 3) & ~3 = 8. The last child is padded too, and a parent's
    // length includes that.
    out.resize((out.size() + 3) & ~size_t{3});
  }
  return out;
}
Attr Nest(uint16_t type, const std::vector<Attr>& kids) { return {type, Pack(kids), true}; }
// Values go high byte first, as conntrack sends them, while Pack writes length and type low byte
// first: port 80 becomes 00 50.
std::vector<uint8_t> Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// Types 1 and 2 are the IPv4 source and destination, 3 and 4 the IPv6 ones. The value sizes are
// not checked, so a test can pass one that does not fit the type.
Attr IPTuple(std::vector<uint8_t> src, std::vector<uint8_t> dst, uint16_t srcType = 1, uint16_t dstType = 2) {
  return Nest(1, {{srcType, src}, {dstType, dst}});
}
// Protocol 6 is TCP. Each child takes 8 bytes with padding, so the tuple is 4 + 24 = 28 bytes
// long, the 1c00 seen in the TCP captures.
Attr ProtoTuple(uint16_t sport, uint16_t dport) { return Nest(2, {{1, {6}}, {2, Be16(sport)}, {3, Be16(dport)}}); }

std::vector<uint8_t> Payload(const std::vector<Attr>& attrs) {
  // Family 2 is IPv4, followed by version 0 and a zero resource id. AddressForms sends IPv6
  // attributes under this same family, so it is the attribute type that decides how an address is
  // read.
  auto p = Bytes({2, 0, 0, 0});
  auto a = Pack(attrs);
  p.insert(p.end(), a.begin(), a.end());
  return p;
}

TEST(Event, AddressForms) {
  // The nines are filler that would appear in the result if the wrong bytes were used.
  auto v4in16 = Bytes({10, 1, 2, 3, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  // A 16-byte IPv4 value is read from its first four bytes.
  auto e = Decode(Payload({Nest(1, {IPTuple(v4in16, Bytes({10, 0, 0, 9})), ProtoTuple(5, 80)})}));
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Flow.SrcIpOrig.String(), "10.1.2.3");
  EXPECT_EQ(e->Flow.DstIpOrig.String(), "10.0.0.9");
  // A 4-byte IPv6 value stays four bytes long.
  e = Decode(Payload({Nest(1, {IPTuple(Bytes({1, 2, 3, 4}), Bytes({5, 6, 7, 8}), 3, 4), ProtoTuple(5, 80)})}));
  ASSERT_TRUE(e) << e.error().Message();
  // The text would look the same for an IPv4 value, so it is the length that shows the address was
  // not widened to 16 bytes.
  EXPECT_EQ(e->Flow.SrcIpOrig.len, 4);
  EXPECT_EQ(e->Flow.SrcIpOrig.String(), "1.2.3.4");
  // The reply tuple is skipped and a later forward tuple wins.
  e = Decode(Payload({Nest(1, {IPTuple(Bytes({1, 1, 1, 1}), Bytes({2, 2, 2, 2})), ProtoTuple(5, 80)}),
                      Nest(2, {IPTuple(Bytes({7, 7, 7, 7}), Bytes({8, 8, 8, 8})), ProtoTuple(6, 81)}),
                      Nest(1, {IPTuple(Bytes({3, 3, 3, 3}), Bytes({4, 4, 4, 4})), ProtoTuple(7, 82)}),
                      {12, Be32(77)}}));
  ASSERT_TRUE(e) << e.error().Message();
  // Each tuple has its own addresses and destination port (80, 81, 82), so the values show which
  // one was kept.
  EXPECT_EQ(e->Flow.SrcIpOrig.String(), "3.3.3.3");
  EXPECT_EQ(e->Flow.DstPortOrig, 82);
  EXPECT_EQ(e->Flow.Id, 77u);
}

TEST(Event, RejectsMalformedMessages) {
  auto v4 = Bytes({10, 0, 0, 1});
  auto good = Nest(1, {IPTuple(v4, v4), ProtoTuple(1, 80)});
  // A copy of the good tuple whose type is written as 1 instead of 0x8001.
  auto notNested = good;
  notNested.nested = false;
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::string want;
  };
  // An empty want stands for any text with "invalid attribute" in it. Those rows break the
  // framing: an attribute claims 8 bytes with 6 left, a length of 2 is below the 4-byte header,
  // one byte trails the last attribute, or a child claims 12 bytes where 5 exist. An IP tuple with
  // three children fails with the same text as one with a single child.
  std::vector<Case> cases = {
      {"short header", Bytes({2, 0, 0}), "failed to unmarshal header: expected message length is 4 bytes"},
      {"attribute longer than the message", [&] { auto p = Payload({good, {3, Be32(1)}}); p.resize(p.size() - 2); return p; }(), ""},
      {"attribute length below its header", Bytes({2, 0, 0, 0, 2, 0, 1, 0}), ""},
      {"stray bytes after the attributes", [&] { auto p = Payload({good}); p.push_back(1); return p; }(), ""},
      {"forward tuple not nested", Payload({notNested, {3, Be32(8)}}), "failed to unmarshal flow: nested expected"},
      {"tuple with one child", Payload({Nest(1, {IPTuple(v4, v4)})}),
       "failed to unmarshal flow: failed to unpack tuple: at least two children wanted"},
      {"IP tuple with one child", Payload({Nest(1, {Nest(1, {{1, v4}}), ProtoTuple(1, 80)})}),
       "failed to unmarshal flow: failed to unpack IP tuple: at least two children wanted"},
      {"IP tuple with three children", Payload({Nest(1, {Nest(1, {{1, v4}, {2, v4}, {2, v4}}), ProtoTuple(1, 80)})}),
       "failed to unmarshal flow: failed to unpack IP tuple: at least two children wanted"},
      {"address of 5 bytes", Payload({Nest(1, {IPTuple(Bytes({1, 2, 3, 4, 5}), v4), ProtoTuple(1, 80)})}),
       "failed to unmarshal flow: binary attribute data has incorrect size"},
      {"empty protocol tuple", Payload({Nest(1, {IPTuple(v4, v4), Nest(2, {})})}),
       "failed to unmarshal flow: failed to unpack Proto tuple: at least 1 child wanted"},
      {"protocol number only", Payload({Nest(1, {IPTuple(v4, v4), Nest(2, {{1, {6}}})})}),
       "failed to unmarshal flow: original destination port is missing"},
      {"port of 4 bytes", Payload({Nest(1, {IPTuple(v4, v4), Nest(2, {{3, Be32(80)}})})}),
       "failed to unmarshal flow: netlink: attribute 3 is not a uint16; length: 4"},
      {"status of 2 bytes", Payload({good, {3, Be16(1)}}),
       "failed to unmarshal flow: netlink: attribute 3 is not a uint32; length: 2"},
      {"no forward tuple", Payload({{3, Be32(8)}}), "failed to unmarshal flow: original source IP is missing"},
      {"truncated nesting", Payload({Nest(1, {{1, Bytes({12, 0, 1, 0, 0})}, ProtoTuple(1, 80)})}), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default header is a valid one for a new connection, so the failure has to come from the
    // payload.
    auto e = Decode(c.payload);
    ASSERT_FALSE(e);
    if (c.want.empty()) {
      EXPECT_NE(e.error().Message().find("invalid attribute"), std::string::npos) << e.error().Message();
    } else {
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
}

TEST(Texts, StatusEventTypeAndAddresses) {
  EXPECT_EQ(status{0x6}.String(), "SEEN_REPLY|ASSURED");
  EXPECT_EQ(status{0}.String(), "");
  // 0x4001 is OFFLOAD and EXPECTED. The bits 0x8000 and 0x80000000 have no name and leave no trace
  // in the text.
  EXPECT_EQ(status{0x4001 | 0x8000 | 0x80000000}.String(), "EXPECTED|OFFLOAD");
  EXPECT_EQ(eventType{0}.String(), "UNKNOWN");
  EXPECT_EQ(eventType{4}.String(), "UNKNOWN");
  struct Case {
    std::vector<uint8_t> raw;
    std::string want;
  };
  // Of equal runs of zero groups the first is shortened, so 2001:db8:0:0:1:0:0:1 becomes
  // 2001:db8::1:0:0:1, and a single zero group stays 0. A mapped IPv4 address prints dotted, and a
  // length that fits neither family prints as ? and its hex.
  const Case cases[] = {
      {{}, "<nil>"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {{0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "1:0:1:1:1:1:1:1"},
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "::1:0:0:1:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "192.0.2.1"},
      {{1, 2, 3}, "?010203"},
  };
  for (const auto& c : cases) EXPECT_EQ(IP::Raw(c.raw).String(), c.want);
}

// Random bytes and random cuts of real messages must fail or decode, never
// read outside the buffer (the sanitizer build checks the latter).
TEST(Event, SurvivesRandomInput) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  const std::vector<uint8_t> seeds[] = {FromHex(kTCP4), FromHex(kTCP6), FromHex(kICMP), FromHex(kLoopback)};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> p = seeds[i % 4];
    // The + 1 lets the size run from 0 up to the full length, so some rounds keep the whole
    // message.
    p.resize(rng() % (p.size() + 1));
    // Overwrites up to three bytes. The test for an empty buffer keeps the remainder from dividing
    // by zero.
    for (int k = rng() % 4; k > 0 && !p.empty(); --k) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    // A new event for each round, so an address left from an earlier one cannot satisfy the check
    // below.
    Event e;
    auto st = e.Unmarshal(NetlinkMessage{NewHeader(), p});
    if (st) {
      EXPECT_FALSE(e.Flow.SrcIpOrig.Empty());
    }
  }
}

}  // namespace
}  // namespace gustmoor::internal::message

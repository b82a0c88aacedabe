/*
 * Pins the exact texts and numbers of both families, and which conversions return a failure and
 * which throw for other values.
 */
#include "tarrowind/common/firewall/protocol.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarrowind::common::firewall {
namespace {

TEST(Protocol, TextsAndNumbers) {
  EXPECT_EQ(IPv4.String(), "IPv4");
  EXPECT_EQ(IPv6.String(), "IPv6");
  EXPECT_EQ(IPv4.Int(), 4);
  EXPECT_EQ(IPv6.Int(), 6);
  EXPECT_EQ(IPv4.AsIPSetNamePart(), "ipv4");
  EXPECT_EQ(IPv6.AsVersionString(), "ipv6");
  EXPECT_EQ(IPv6.MarshalText().value(), "ipv6");
  EXPECT_EQ(Protocol(7).MarshalText().error().Message(), "unsupported Protocol type: 7");
  // 2 is the first value past IPv6, which is stored as 1.
  EXPECT_THROW(Protocol(2).String(), std::logic_error);
}

TEST(Protocol, Conversions) {
  Protocol p = IPv4;
  ASSERT_TRUE(p.UnmarshalText("IPv6"));
  EXPECT_EQ(p, IPv6);
  // p holds IPv6 from the step before, so the last comparison shows that a failed parse leaves it
  // untouched.
  auto bad = p.UnmarshalText("v6");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid protocol value: v6");
  EXPECT_EQ(p, IPv6);

  EXPECT_EQ(ProtocolFromVersionString("ipv4").value(), IPv4);
  // The spelling that UnmarshalText took above is refused here.
  EXPECT_EQ(ProtocolFromVersionString("IPv6").error().Message(), "invalid version string: IPv6");
  EXPECT_EQ(ProtocolFromVersionInt(6).value(), IPv6);
  EXPECT_EQ(ProtocolFromVersionInt(5).error().Message(), "unsupported IP version: 5");
}

}  // namespace
}  // namespace tarrowind::common::firewall

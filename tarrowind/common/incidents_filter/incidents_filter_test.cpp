/*
 * Runs one table of address texts through both the single check and the list filter, so the two
 * cannot disagree unnoticed.
 */
#include "tarrowind/common/incidents_filter/incidents_filter.h"

#include <gtest/gtest.h>

namespace tarrowind::common::incidents_filter {
namespace {

TEST(IncidentsFilterTest, KeepsPlainAddressesInOrder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3.4", true},        {"2001:db8::1", true},    {"fe80::1%eth0", true}, {"::ffff:1.2.3.4", true},
      {"10.0.0.0/8", false},    {"01.2.3.4", false},      {"1.2.3.04", false},    {"", false},
      {"example.com", false},   {"1.2.3", false},         {"256.1.1.1", false},   {"fe80::1%", false},
      {"2001:db8::/64", false}, {"1.2.3.4%eth0", false},  {" 1.2.3.4", false},
      // Outside text may carry a NUL; what follows it must not be cut off.
      {std::string("1.2.3.4\0/8", 10), false},         {std::string("::1\0x", 5), false},
  };
  std::vector<messages::Incident> in;
  std::vector<std::string> want;
  for (const auto& [ip, keep] : cases) {
    messages::Incident inc;
    inc.AttackersIP = ip;
    in.push_back(inc);
    // Filled in input order, so the final comparison also proves that the filter does not reorder.
    if (keep) want.push_back(ip);
    EXPECT_EQ(IsPlainIPAddress(ip), keep) << ip;
  }
  std::vector<std::string> got;
  for (const auto& inc : CorrectAttackersIPOnly(in)) got.push_back(inc.AttackersIP);
  EXPECT_EQ(got, want);

  // The second incident keeps its empty address, so both must go and an empty list must come back.
  std::vector<messages::Incident> bad(2);
  bad[0].AttackersIP = "10.0.0.0/24";
  EXPECT_TRUE(CorrectAttackersIPOnly(bad).empty());
}

}  // namespace
}  // namespace tarrowind::common::incidents_filter

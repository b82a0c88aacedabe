#include "tarrowind/common/version.h"

#include <gtest/gtest.h>

namespace tarrowind::common {
namespace {

TEST(CompareLooseVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.4.21", "1.4.18", 1},
      {"v1.8.7", "1.8.7", -1},  // a letter loses to a digit
      {"1.2.3rc1", "1.2.3", 1},
      {"1.2.10a", "1.2.9a", -1},  // mixed parts compare by character
      {"1.8", "1.8.0", -1},
      {"1_8", "1.8", 0},
      {"1.8-A", "1.8-a", 0},
      {"..1..8..", "1.8", 0},
      {"", "", 0},
      {"", "0", -1},
      {"1.8.7", "1.8.7", 0},
      {"010", "10", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // capped at the largest value
      {"1.a", "1.b", -1},
      {"1.6.0", "1.4.21", 1},
      {"v1.8.7 (nf_tables)", "v1.8.7 (legacy)", 1},
      {"2.0é", "2.0e", 1},  // non-ASCII letters are part characters
      {"2.0É", "2.0é", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(CompareLooseVersions(c.a, c.b), c.want);
    EXPECT_EQ(CompareLooseVersions(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace tarrowind::common

#pragma once
// For tests that run the real iptables tools once per variant in the test
// sandbox; the legacy tools need the kernel's legacy xtables, which some
// kernels lack, and are then skipped with the reason.
#include <string>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/firewall/builder.h"
#include "tarrowind/common/firewall/firewall.h"

namespace tarrowind::common::firewall {

class VariantTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    if (GetParam() == kVariantLegacy &&
        qtel::testing::RunCommand({FindExecutable("iptables-legacy"), "-t", "filter", "-L", "-n"}).status != 0)
      GTEST_SKIP() << "this kernel has no legacy xtables (iptables-legacy fails)";
  }
};

inline std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
  return info.param.empty() ? std::string("default") : info.param;
}

}  // namespace tarrowind::common::firewall

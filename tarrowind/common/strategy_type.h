#pragma once
#include <string>
#include <string_view>

namespace tarrowind::common {

// The firewall strategy as text; the agent uses the three values below.
using StrategyType = std::string;
inline constexpr std::string_view kStrategyUnknown = "UNKNOWN";
inline constexpr std::string_view kStrategyPrimaryIDS = "PRIMARY_IDS";
inline constexpr std::string_view kStrategyCSFCoop = "CSF_COOP";

}  // namespace tarrowind::common

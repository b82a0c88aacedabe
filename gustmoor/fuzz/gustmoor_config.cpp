// The merged YAML configuration as the DoS protector reads it (sections
// ENHANCED_DOS and ERROR_REPORTING).
#include "base/fuzz/fuzz.h"
#include "gustmoor/cmd/srv/config.h"

namespace gustmoor::fuzz::config {
namespace {

using namespace ::qtel::fuzz;

void Run(std::string_view in) {
  const auto& scratch = Scratch::Get();
  scratch.Write("merged.config", in);
  cmd::srv::mainConfig cfg;
  cfg.confPath = scratch.Path("merged.config");
  if (!cmd::srv::getAgentConfig(cfg)) return;
  // A disabled detector may keep any time frame; a running one is bounded.
  QTEL_FUZZ_CHECK(!cfg.enabled || (cfg.timeFrame >= 1 && cfg.timeFrame <= cmd::srv::kMaxSeconds),
                  "a running detector took a time frame beyond a day");
  for (const auto& [port, limit] : cfg.portLimits) (void)cfg.LimitFor(port);
}

Seeds MakeSeeds(const std::string&) {
  return {
      ReadFile(std::string(QTEL_SOURCE_DIR) + "/examples/quorvantel-merged.config"),
      "ENHANCED_DOS:\n  enabled: true\n  timeframe: 60\n  default_limit: 100\n  port_limits:\n    80: 200\n"
      "    \"443\": 300\n    70000: 1\nERROR_REPORTING:\n  enabled: yes\n",
      "ENHANCED_DOS:\n  timeframe: 86401\n", "ENHANCED_DOS:\n  port_limits: [1, 2]\n", "ENHANCED_DOS: &e\n  x: *e\n",
      ",", "- a\n,\n", "ENHANCED_DOS:\n  default_limit: 9223372036854775808\n",
  };
}

QTEL_FUZZ_TARGET("gustmoor_config", Run, MakeSeeds);

}  // namespace
}  // namespace gustmoor::fuzz::config

// The merged YAML configuration, every section the agent decodes, and the
// access-logger settings read through the same reader.
#include "base/fuzz/fuzz.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/fuzz/common.h"

namespace tarrowind::fuzz::merged_config {
namespace {

using namespace ::qtel::fuzz;
namespace cr = common::config_reader;

// Decodes one file into each section type through a single reader. The results are dropped, as a
// missing or badly typed section is an ordinary outcome for arbitrary text; a run fails only if a
// call crashes or lets an exception out.
void Run(std::string_view in) {
  const auto& scratch = Scratch::Get();
  // Has to come before the sections are read, so that they come from this input and not from the
  // one before it.
  scratch.Write("merged.config", in);
  cr::ConfigReader r(scratch.Path("merged.config"));
  (void)r.GetSection<cr::Firewall>("FIREWALL");
  (void)r.GetSection<cr::CalverNet>("CALVERNET");
  (void)r.GetSection<cr::WebServices>("WEB_SERVICES");
  (void)r.GetSection<cr::NetworkInterface>("NETWORK_INTERFACE");
  (void)r.GetSection<cr::EnhancedDos>("ENHANCED_DOS");
  (void)r.GetSection<cr::Dos>("DOS");
  (void)r.GetSection<cr::ModSecBlockBySeverity>("MOD_SEC_BLOCK_BY_SEVERITY");
  (void)r.GetSection<cr::ModSecBlockByCustomRule>("MOD_SEC_BLOCK_BY_CUSTOM_RULE");
  (void)r.GetSection<cr::ControlPanel>("CONTROL_PANEL");
  (void)r.GetSection<cr::IncidentLogging>("INCIDENT_LOGGING");
  (void)r.GetSection<cr::SMTPBlocking>("SMTP_BLOCKING");
  (void)r.GetSection<cr::CpHulk>("CPHULK");
  (void)r.GetSection<cr::NFlogGroups>("groups");
  (void)r.GetSection<cr::Rules>("rules");
}

// Starts from the example configuration in the source tree, found through QTEL_SOURCE_DIR, so the
// samples directory passed in is not needed.
Seeds MakeSeeds(const std::string&) {
  // Several seeds are about YAML aliases. In the a0, a1, a2 chain each step refers to the previous
  // one three times, so a2 stands for 3 * 3 = 9 copies of "x", and every further step would triple
  // that. The "&d" seed makes DOS contain itself, which a reader that follows aliases without a
  // limit would never finish. Others hold stray commas, empty documents and a binary tag where a
  // mapping is expected.
  Seeds out = {
      ReadFile(std::string(QTEL_SOURCE_DIR) + "/examples/quorvantel-merged.config"),
      "DOS:\n  default_limit: 10\n  enabled: true\n  interval: 60\n  port_limits:\n    \"80\": 100\n    \"443\": 200\n"
      "FIREWALL:\n  port_blocking_mode: allow\n  TCP_IN_IPv4: [22, \"80-90\", 443]\n  block_port_scan: yes\n"
      "MOD_SEC_BLOCK_BY_CUSTOM_RULE:\n  \"900\": {check_period: 60, max_incidents: 3}\n"
      "CPHULK:\n  path: /var/log/cphulk.log\n  interval: 30s\nINCIDENT_LOGGING: {limit: 9223372036854775807, num_days: 7}\n",
      "base: &b 9\nDOS:\n  default_limit: *b\n",
      "a0: &a0 [\"x\"]\na1: &a1 [*a0, *a0, *a0]\na2: &a2 [*a1, *a1, *a1]\nDOS: {port_limits: *a2}\n",
      "DOS: &d\n  port_limits: *d\n",
      ",", "- a\n,\n", "DOS:\n  default_limit: 3\n,\n", "---\n---\n", "DOS: !!binary AAAA\n",
      "rules:\n  qutel-1: {id: 1, name: x, severity: 2}\ngroups: {ipv4: 5, ipv6: 6}\n",
  };
  return out;
}

QTEL_FUZZ_TARGET("merged_config", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::merged_config

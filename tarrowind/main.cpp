// tarrowind: the agent daemon. "clear-firewall" as the first argument removes
// the agent's firewall objects and exits; anything else runs the daemon.
#include <string_view>

#include "tarrowind/daemon.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == tarrowind::kClearFirewallArg) tarrowind::RunClearFirewall();
  tarrowind::RunDaemon();
}

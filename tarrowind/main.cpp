// tarrowind: the agent daemon. "clear-firewall" as the first argument removes
// the agent's firewall objects and exits; anything else runs the daemon.
#include <malloc.h>

#include <cstdlib>
#include <string_view>

#include "tarrowind/daemon.h"

int main(int argc, char** argv) {
  // glibc gives each new thread an arena of its own, up to eight per core;
  // with the agent's many mostly idle threads that is resident memory spent
  // on contention it does not have. MALLOC_ARENA_MAX still overrides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, tarrowind::kMallocArenas);
  if (argc > 1 && std::string_view(argv[1]) == tarrowind::kClearFirewallArg) tarrowind::RunClearFirewall();
  tarrowind::RunDaemon();
}

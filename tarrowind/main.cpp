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
  // Under attack the agent now and then holds a buffer of several megabytes
  // (an aggregation flush written for the outbound queue, its row read back
  // from the database). glibc's sliding threshold would serve the next ones
  // from the heap once one had been freed, up to 32 MiB, and memory in the
  // heap stays resident after it is freed; fixed thresholds bound what a
  // heap keeps. The variables still override.
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, tarrowind::kMallocMmapThreshold);
  if (!std::getenv("MALLOC_TRIM_THRESHOLD_")) mallopt(M_TRIM_THRESHOLD, tarrowind::kMallocTrimThreshold);
  if (argc > 1 && std::string_view(argv[1]) == tarrowind::kClearFirewallArg) tarrowind::RunClearFirewall();
  tarrowind::RunDaemon();
}

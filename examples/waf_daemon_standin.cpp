// Answers every look-up on the WAF daemon's socket with an empty list until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

#include "tarrowind/subsys/morl/fakedaemon.h"
#include "tarrowind/subsys/morl/morl.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  namespace morl = tarrowind::subsys::morl;
  morl::testing::FakeDaemon daemon(morl::kSocketPath,
                                   morl::testing::FakeDaemon::Always(morl::testing::FakeDaemon::Answer({})));
  std::printf("WAF daemon stand-in listening on %s\n", morl::kSocketPath);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

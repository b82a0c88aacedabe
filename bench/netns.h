#pragma once
// Benchmarks that make real rules and sets do so in a network namespace of
// their own, so that what they create lives and dies with the process.
#include <sched.h>

#include <cstdio>

#include <benchmark/benchmark.h>

namespace qtel::bench {

// Call before any thread starts. False, after saying why, where it cannot
// (it needs root).
inline bool EnterOwnNetns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return false;
  }
  return true;
}

// The whole main of a benchmark that needs nothing else set up.
inline int RunInOwnNetns(int argc, char** argv) {
  if (!EnterOwnNetns()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qtel::bench

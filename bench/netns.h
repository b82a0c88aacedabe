#pragma once
// Benchmarks that make real rules and sets do so in a network namespace of
// their own, so that what they create lives and dies with the process.
#include <sched.h>

#include <cstdio>

#include <benchmark/benchmark.h>

#include "base/testing/sandbox.h"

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

// The whole main of a benchmark that runs in the test sandbox (private network
// and mount namespaces, the product's fixed paths of its own).
inline int RunInSandbox(int argc, char** argv) {
  qtel::testing::EnterSandbox();
  if (!qtel::testing::SandboxActive()) {
    std::fprintf(stderr, "needs the private namespace sandbox: %s\n", qtel::testing::SandboxUnavailableReason().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qtel::bench

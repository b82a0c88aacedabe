#pragma once
// Tests that use the real firewall tools or the product's fixed paths run in
// private network and mount namespaces. The test main enters them before any
// thread starts; child processes (whole-program tests) inherit them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qtel::testing {

// Paths that get a fresh, empty, writable directory inside the sandbox.
const std::vector<std::string>& SandboxedPaths();

// Set in the environment of a test's own child process that runs inside its
// parent's sandbox.
inline constexpr const char* kInheritedSandboxEnv = "QTEL_SANDBOX_INHERITED";

// Enters the namespaces. Must run before any thread is started. Returns an
// empty text on success, else why the sandbox is not available.
std::string EnterSandbox();

bool SandboxActive();
const std::string& SandboxUnavailableReason();

}  // namespace qtel::testing

// Skips the current test with the reason when the sandbox is not active.
#define QTEL_REQUIRE_SANDBOX()                                                          \
  do {                                                                                  \
    if (!::qtel::testing::SandboxActive())                                              \
      GTEST_SKIP() << "needs the private namespace sandbox: "                           \
                   << ::qtel::testing::SandboxUnavailableReason();                       \
  } while (0)

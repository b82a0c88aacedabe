// Test main for sandboxed tests: namespaces first, then GoogleTest.
#include <cstring>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing) qtel::testing::EnterSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "base/heap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* kChildMark = "QTEL_HEAP_TEST_CHILD";

// Runs only in the process that RunWithoutThreadCaches executed: it started
// with the tunable set, and a second call neither executes again nor hands
// the tunable on to the programs it starts. The exit status tells the parent.
TEST(Heap, ExecutedChild) {
  if (!std::getenv(kChildMark)) GTEST_SKIP() << "run by RunsItselfOnceWithoutThreadCaches";
  const char* t = std::getenv("GLIBC_TUNABLES");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t), "glibc.malloc.tcache_count=0");
  std::string self = "/proc/self/exe", filter = "--gtest_filter=Heap.ExecutedChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  base::RunWithoutThreadCaches(argv);
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);
}

TEST(Heap, RunsItselfOnceWithoutThreadCaches) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("GLIBC_TUNABLES");
    setenv(kChildMark, "1", 1);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=Heap.ExecutedChild";
    char* argv[] = {self.data(), filter.data(), nullptr};
    base::RunWithoutThreadCaches(argv);
    _exit(99);  // not executed
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "99: the process did not execute itself; 1: the executed one failed";

  // Tunables of the caller's own are left alone, and nothing is executed.
  setenv("GLIBC_TUNABLES", "glibc.malloc.check=0", 1);
  char* none[] = {nullptr};
  base::RunWithoutThreadCaches(none);
  EXPECT_STREQ(std::getenv("GLIBC_TUNABLES"), "glibc.malloc.check=0");
  unsetenv("GLIBC_TUNABLES");
}

}  // namespace

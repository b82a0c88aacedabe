#include "tarrowind/stderrlog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/children.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/process.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind {
namespace {

using namespace std::chrono_literals;

// Whether `pid` ends within `limit`: reaped here once it came to this
// process, or already reaped by the exiting process's own wait (the kill
// may come just before its end). One still running then is killed.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0)) return true;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// A command still running when the agent exits (one cut off at the stop
// deadline) is ended with it, on the normal and on the fatal way out.
TEST(ExitProcess, EndsTheCommandsStillRunning) {
  // What the exiting process leaves behind comes to this one.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Forked as it is: the child writes where this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* name;
    void (*exit)();
    int status;
  } cases[] = {
      {"exit", [] { ExitProcess(0); }, 0},
      {"fatal", [] { logger::S()->Fatal("Unable to cleanup PID file: test"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtel::testing::TempDir dir;
    const std::string pidfile = dir / "pid";
    auto run_then_exit = [&] {
      std::thread([&] {
        common::ProcessSpec spec;
        spec.path = "/bin/sh";
        spec.args = {"-c", "echo $$ > " + pidfile + ".tmp && mv " + pidfile + ".tmp " + pidfile + " && exec sleep 30"};
        (void)common::RunProcess(spec);
      }).detach();
      // Held from just after the spawn, which the shell may outrun.
      while (!std::filesystem::exists(pidfile) || base::HeldChildren() == 0) std::this_thread::sleep_for(5ms);
      c.exit();
    };
    EXPECT_EXIT(run_then_exit(), ::testing::ExitedWithCode(c.status), "");
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(EndsWithin(child, 5000ms)) << "the command outlived the agent";
  }
}

}  // namespace
}  // namespace tarrowind

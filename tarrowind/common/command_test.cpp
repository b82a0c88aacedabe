/*
 * Runs real programs through Command and checks the output, the error text and the error's type
 * for the ways a run can end. The cases need common tools such as sh, cat, env and sleep along
 * PATH, and Linux's /proc. Two of them alter process-wide state, the SIGCHLD action and an
 * environment variable, and undo it before they end.
 */
#include "tarrowind/common/command.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace tarrowind::common {
namespace {

using namespace std::chrono_literals;
using base::Context;

TEST(CommandTest, ProgramNotFound) {
  // Three ways to fail the lookup: no match along PATH, a path that stat cannot find, and a path
  // that is a directory.
  for (const char* name : {"qtel-no-such-program", "/nonexistent/dir/prog", "/tmp"}) {
    SCOPED_TRACE(name);
    auto r = NewCommand().WithName(name).Execute(Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(r.error->As<ExitError>(), nullptr);  // nothing was run
  }
  // Only a failed search along PATH carries ErrNotFound; a name with a slash reports the reason
  // from the file check instead.
  auto r = NewCommand().WithName("qtel-no-such-program").Execute(Context::Background());
  EXPECT_TRUE(r.error->Is(ErrNotFound()));
  EXPECT_EQ(r.error->Message(), "exec: \"qtel-no-such-program\": executable file not found in $PATH");
}

// The script writes to both streams in turn, so two separate buffers would lose the order. The
// output is kept although the run fails.
TEST(CommandTest, CombinedOutputInArrivalOrderAndExitStatus) {
  auto r = NewCommand()
               .WithName("sh")
               .WithArgs("-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3")
               .Execute(Context::Background());
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "exit status 3");
  ASSERT_NE(r.error->As<ExitError>(), nullptr);
  EXPECT_EQ(r.error->As<ExitError>()->exit_code, 3);

  r = NewCommand().WithName("true").Execute(Context::Background());
  EXPECT_TRUE(r.ok());
}

TEST(CommandTest, DeadlineKillsChildAndReportsDeadlineExceeded) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; the run must not wait for it.
  auto r = NewCommand()
               .WithName("sh")
               .WithArgs("-c", "echo started; sleep 5 & sleep 5")
               .WithDeadline(300ms)
               .Execute(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.output, "started\n");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.error->Message(), "context deadline exceeded");
  EXPECT_GE(took, 300ms);
  // Both sleeps last 5s, so ending in under 3s shows that neither was waited for.
  EXPECT_LT(took, 3s);

  // A deadline that is not reached changes nothing.
  r = NewCommand().WithName("sh").WithArgs("-c", "exit 2").WithDeadline(5s).Execute(Context::Background());
  EXPECT_EQ(r.error->Message(), "exit status 2");

  // Without a deadline, the caller's cancellation shows as the kill itself.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 200ms);
  // The command has no deadline of its own, so the context's 200ms limit is not turned into
  // ErrDeadlineExceeded.
  r = NewCommand().WithName("sleep").WithArgs("30").Execute(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "signal: killed");
  EXPECT_EQ(r.error->As<ExitError>()->signal, SIGKILL);
}

TEST(CommandTest, AChildWhoseEndCannotBeLearntIsAFailure) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid has no
  // status to give: the run must not pass for a success.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  auto r = NewCommand().WithName("sh").WithArgs("-c", "echo ran; exit 7").Execute(Context::Background());
  // Restored before the assertions, since a failing ASSERT leaves the function and later tests
  // would inherit the ignored signal.
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.ok()) << r.output;
  EXPECT_EQ(r.error->Message(), "wait: no child processes");
  EXPECT_EQ(r.error->As<ExitError>(), nullptr);
}

TEST(CommandTest, ArgumentZeroIsResolvedPath) {
  auto cat = LookPath("cat");
  ASSERT_TRUE(cat);
  EXPECT_EQ((*cat)[0], '/');
  auto r = NewCommand().WithName("cat").WithArgs("/proc/self/cmdline").Execute(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // The length is explicit because the text holds NULs: 1, then 18 characters of path, then 1 make
  // 20.
  EXPECT_EQ(r.output, *cat + std::string("\0/proc/self/cmdline\0", 20));
  // Arguments reach the program as they are; no shell sees them.
  r = NewCommand().WithName("echo").WithArgs("a b", "$HOME", "; true").Execute(Context::Background());
  EXPECT_EQ(r.output, "a b $HOME ; true\n");
}

TEST(CommandTest, EnvironmentAndDirectory) {
  setenv("QTEL_COMMAND_TEST", "inherited", 1);
  auto r = NewCommand().WithName("env").Execute(Context::Background());
  EXPECT_NE(r.output.find("QTEL_COMMAND_TEST=inherited\n"), std::string::npos);

  // The name is looked up along the agent's own PATH, so env is found although the child's
  // environment has no PATH.
  r = NewCommand().WithName("env").WithEnv("ONLY=this").Execute(Context::Background());
  EXPECT_EQ(r.output, "ONLY=this\n");
  // Without arguments WithEnv still sets an empty list, which differs from never calling it: the
  // child gets no variables at all.
  r = NewCommand().WithName("env").WithEnv().Execute(Context::Background());
  EXPECT_EQ(r.output, "");
  unsetenv("QTEL_COMMAND_TEST");

  qtel::testing::TempDir dir;
  r = NewCommand().WithName("pwd").WithDir(dir.path()).Execute(Context::Background());
  EXPECT_EQ(r.output, dir.path() + "\n");
}

TEST(CommandTest, NewProcessGroup) {
  // Fields 1 and 5 of /proc/self/stat: the process and its group.
  auto group_of = [](const CommandOutput& r) {
    // Splitting on blanks works because the second field, "(cat)", holds none.
    std::istringstream in(r.output);
    std::string pid, comm, state, ppid, pgrp;
    in >> pid >> comm >> state >> ppid >> pgrp;
    return std::pair{pid, pgrp};
  };
  auto own = NewCommand().WithName("cat").WithArgs("/proc/self/stat").WithNewProcessGroup().Execute(
      Context::Background());
  auto [pid, pgrp] = group_of(own);
  EXPECT_EQ(pid, pgrp);
  auto shared = NewCommand().WithName("cat").WithArgs("/proc/self/stat").Execute(Context::Background());
  EXPECT_EQ(group_of(shared).second, std::to_string(getpgrp()));
}

}  // namespace
}  // namespace tarrowind::common

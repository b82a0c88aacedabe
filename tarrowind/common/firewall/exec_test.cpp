/*
 * Runs small standard programs through Exec to check input, output, line streaming, deadlines and
 * failures to start or to wait.
 */
#include "tarrowind/common/firewall/exec.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tarrowind::common::firewall {
namespace {

using namespace std::chrono_literals;

TEST(Exec, InputOutputAndEndings) {
  // A child that exits without reading a large input: no SIGPIPE here.
  ExecRequest ignore;
  ignore.program = "true";
  // 4 MiB is more than a pipe holds by default, so the write is still under way when the child
  // exits.
  ignore.stdin_text = std::string(4 << 20, 'x');
  EXPECT_TRUE(Exec(ignore).Ok());

  ExecRequest cat;
  cat.program = "sh";
  cat.args = {"-c", "cat; echo err >&2; exit 3"};
  cat.stdin_text = "a\nb\n";
  cat.combine_output = false;
  auto r = Exec(cat);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.Describe(), "exit status 3");

  std::vector<std::string> lines;
  ExecRequest stream;
  stream.program = "printf";
  stream.args = {"one\\r\\ntwo\\nlast"};
  stream.on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return base::Status{};
  };
  EXPECT_TRUE(Exec(stream).Ok());
  // The "\r" before a newline is dropped, and the last line arrives although no newline ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last"}));

  ExecRequest slow;
  slow.program = "sleep";
  slow.args = {"30"};
  slow.deadline = base::Clock::now() + 200ms;
  auto start = base::Clock::now();
  auto t = Exec(slow);
  EXPECT_TRUE(t.timed_out);
  // The wide margin tolerates a slow machine yet still proves that the 30-second sleep was cut
  // short.
  EXPECT_LT(base::Clock::now() - start, 5s);

  ExecRequest absent;
  absent.program = "qtel-no-such-program";
  auto missing = Exec(absent);
  EXPECT_TRUE(missing.not_found);
  EXPECT_FALSE(missing.Ok());
}

TEST(Exec, AChildWhoseEndCannotBeLearntIsAFailure) {
  // With SIGCHLD ignored the kernel reaps children itself, so waiting for one fails with ECHILD
  // and its status is lost.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  ExecRequest req;
  req.program = "true";
  auto r = Exec(req);
  // Restored before the checks, so that later tests can wait for their children again.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Describe(), "wait: no child processes");
}

}  // namespace
}  // namespace tarrowind::common::firewall

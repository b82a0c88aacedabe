/*
 * Makes a subscription fail for want of a thread and checks that SIGTERM keeps its default action,
 * then subscribes for real and reads a raised SIGHUP back from the queue.
 */
#include "tarrowind/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace tarrowind {
namespace {

TEST(SignalQueue, NoWayToCarrySignalsIsAnErrorAndLeavesThemAlone) {
  if (!qtel::testing::NoNewThreads::Possible()) GTEST_SKIP() << "thread creation cannot be made to fail here";
  base::Result<std::shared_ptr<SignalQueue>> q;
  {
    qtel::testing::NoNewThreads guard;
    q = SignalQueue::Subscribe();
  }
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message().rfind("cannot create thread: ", 0), 0u) << q.error().Message();
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "a failed subscription must not swallow SIGTERM";

  auto ok = SignalQueue::Subscribe();
  ASSERT_TRUE(ok) << ok.error().Message();
  // Without a live subscription the default action of SIGHUP would end the test process here.
  raise(SIGHUP);
  EXPECT_EQ((*ok)->Wait(), SIGHUP);
}

}  // namespace
}  // namespace tarrowind

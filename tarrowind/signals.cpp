#include "tarrowind/signals.h"

#include "base/oserror.h"
#include "base/taskgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarrowind {
namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

base::Result<std::shared_ptr<SignalQueue>> SignalQueue::Subscribe() {
  std::shared_ptr<SignalQueue> q(new SignalQueue());
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC) != 0)
    return base::Fail(base::Errorf("signal pipe: {}", base::ErrnoError(errno)));
  // A thread of its own turns the bytes the handler writes into queue
  // entries; it is started before the handlers, so that a failure leaves the
  // signals as they were.
  auto reader = base::StartThread([q] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = read(g_pipe[0], &b, 1);
      if (n == 1) {
        q->queue_.TrySend(b);  // a full queue absorbs the signal
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  });
  if (!reader) return base::Fail(reader.error());
  reader->detach();
  // The handler only writes to the pipe. Handlers reset on exec, so children
  // see the defaults.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
  return q;
}

int SignalQueue::Wait() { return queue_.Recv().value_or(SIGTERM); }

const char* SignalDescription(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
  }
  return "signal";
}

}  // namespace tarrowind

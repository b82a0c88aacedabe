#pragma once
// The daemon's end signals on a queue that holds one: the first SIGINT,
// SIGTERM or SIGHUP waits there until start-up is done; later ones are
// absorbed while the queue is full and never cut the shutdown short.
#include <memory>

#include "base/channel.h"
#include "base/error.h"

namespace tarrowind {

class SignalQueue {
 public:
  // From now on the three signals no longer end the process by themselves.
  // Fails, leaving the signals as they were, when the pipe or the thread
  // that carries them cannot be made.
  static base::Result<std::shared_ptr<SignalQueue>> Subscribe();
  // Blocks until a signal arrives; returns its number.
  int Wait();

  base::Channel<int>& queue() { return queue_; }

 private:
  SignalQueue() = default;
  base::Channel<int> queue_{1};
};

// "hangup", "interrupt", "terminated", as signals describe themselves.
const char* SignalDescription(int signo);

}  // namespace tarrowind

#pragma once
// Turns a burst of events about one thing into one call, made once the
// burst has been quiet for a fixed delay (trailing edge), per key.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/textfmt.h"

namespace tarrowind::common::dedup {

// Actions of different keys run concurrently, on at most kMaxRunning
// threads per handler; more wait for a free one.
inline constexpr size_t kMaxRunning = 4;

class Handler {
 public:
  using Action = std::function<void(const std::string& key)>;
  Handler(base::Duration delay, Action handler);
  // Cancels what is pending and waits for actions still running.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Schedules the action for `key` one full delay from now, replacing any
  // earlier schedule of the key.
  void Handle(const std::string& key);
  // Cancels every pending schedule; running actions go on.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<Handler> NewDedupHandler(base::Duration delay, Handler::Action handler);

}  // namespace tarrowind::common::dedup

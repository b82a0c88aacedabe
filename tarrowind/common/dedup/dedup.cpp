/*
 * Runs an action once per key after a quiet delay. Handle restarts the key's timer, the timer
 * calls Fire, and Fire posts the action to a worker pool, which drops the key's entry afterwards.
 * One mutex guards the map, the generations and the closed flag.
 */
#include "tarrowind/common/dedup/dedup.h"

#include <mutex>

#include "base/sync.h"
#include "base/taskgroup.h"
#include "base/timer.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::dedup {

struct Handler::State : std::enable_shared_from_this<State> {
  struct Entry {
    base::Timer timer;
    // Bumped by every Handle, so that a run does not drop a schedule made
    // while it was running.
    uint64_t generation = 0;
  };

  Action handler;
  base::Duration delay;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Entry>> data;
  base::WaitGroup running;
  bool closed = false;  // the owner is going away

  void Fire(const std::string& key, uint64_t generation) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      running.Add();
    }
    // The timer thread must not wait: the action runs on a worker.
    auto posted = pool.Post([self = shared_from_this(), key, generation] {
      self->handler(key);
      {
        std::lock_guard lk(self->mu);
        auto it = self->data.find(key);
        // Handle makes generation 1 and its run starts; a second Handle makes it 2; the first run
        // then finds 2, not 1, and leaves the new timer alone.
        if (it != self->data.end() && it->second->generation == generation) {
          self->data.erase(it);
        }
      }
      self->running.Done();
    });
    if (!posted) {
      logger::S()->Errorf("dedup: unable to run the action for {}: {}", key, posted.error());
      running.Done();
    }
  }

  // Declared last, so it is destroyed before the map and mutex its tasks use.
  base::WorkerPool pool{kMaxRunning};
};

Handler::Handler(base::Duration delay, Action handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->delay = delay;
}

Handler::~Handler() {
  {
    std::lock_guard lk(state_->mu);
    // Set under the lock, so a timer firing now either sees it or is already counted in running.
    // The block ends before Stop, which takes the same lock.
    state_->closed = true;
  }
  Stop();
  state_->running.Wait();
}

void Handler::Handle(const std::string& key) {
  std::lock_guard lk(state_->mu);
  auto& entry = state_->data[key];
  if (!entry) entry = std::make_unique<State::Entry>();
  entry->timer.Stop();
  uint64_t generation = ++entry->generation;
  // A strong pointer would make a cycle: the state owns the timer, whose callback would own the
  // state.
  std::weak_ptr<State> weak = state_;
  entry->timer.StartAfter(state_->delay, [weak, key, generation] {
    if (auto s = weak.lock()) s->Fire(key, generation);
  });
}

void Handler::Stop() {
  std::lock_guard lk(state_->mu);
  for (auto& [key, entry] : state_->data) entry->timer.Stop();
}

std::unique_ptr<Handler> NewDedupHandler(base::Duration delay, Handler::Action handler) {
  return std::make_unique<Handler>(delay, std::move(handler));
}

}  // namespace tarrowind::common::dedup

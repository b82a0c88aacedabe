#pragma once
// Connection slots of a local socket server: at most a number of connections
// are served at once. Once every slot is taken, connections that have waited
// a while for their peer's next message are closed, so that peers that only
// hold a connection open cannot keep new ones (with work to do) out.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/gofmt.h"

namespace tarrowind::common::unixsock {

class ConnSlots {
 public:
  // One served connection's mark: idle while its reader waits for the
  // first byte of the next message.
  class Entry {
   public:
    void SetIdle(bool idle) { idleSince_ = idle ? base::Clock::now().time_since_epoch().count() : 0; }

   private:
    friend class ConnSlots;
    std::atomic<base::Clock::rep> idleSince_{0};
    std::function<void()> close_;
  };

  ConnSlots(int max, base::Duration full_idle) : free_(max < 1 ? 1 : max), fullIdle_(full_idle) {}

  // Waits for a free slot, closing idle connections while none is free;
  // false once `ctx` ends.
  bool Acquire(const base::Context& ctx);
  void Release();
  // Wakes the waiters of Acquire (after `ctx` ended).
  void Wake();

  // Lists a served connection; `close` ends it (shuts its socket down, so
  // that its reader sees the end). Unregister before the socket is closed.
  std::shared_ptr<Entry> Register(std::function<void()> close);
  void Unregister(const std::shared_ptr<Entry>& e);

 private:
  void CloseIdle();

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  const base::Duration fullIdle_;
  std::mutex liveMu_;
  std::map<Entry*, std::shared_ptr<Entry>> live_;
};

}  // namespace tarrowind::common::unixsock

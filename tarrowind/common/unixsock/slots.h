#pragma once
// Connection slots of a local socket server. A connection takes a slot (a
// thread of a small pool) only while it has bytes to read or work to
// finish; one that waits for its peer is parked in one poll set, so that
// any number of idle peers cannot make a connection with work wait.
// Connections held without a slot are bounded: beyond the bound the one
// parked longest is closed, so that idle peers cannot take every
// descriptor either.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/fdio.h"
#include "base/textfmt.h"
#include "base/taskgroup.h"

namespace tarrowind::common::unixsock {

class ConnSlots {
 public:
  // What a connection's turn in a slot ended with.
  enum class Next {
    kWait,   // nothing more to read for now: parked until bytes or the end arrive
    kAgain,  // more may be read at once, after the connections waiting for a slot
    kEnd,    // done: the connection is let go
  };

  // One connection of the server.
  class Conn {
   public:
    virtual ~Conn() = default;
    virtual int Fd() const = 0;
    // Runs in a slot: reads what has arrived and handles it, never waiting
    // for the peer.
    virtual Next Serve() = 0;
    // What the task that watches parked connections does when one has
    // bytes, without a slot and without ever waiting; kAgain hands it to
    // a slot. Spares a thread's wake-up for a short message.
    virtual Next ServeWithoutSlot() { return Next::kAgain; }
    // When a parked connection is given up unread; none: never.
    virtual std::optional<base::Clock::time_point> IdleDeadline() const { return std::nullopt; }
    // Given up without its turn (its deadline passed, the bound, the stop):
    // end it so that whoever else holds it sees it closed.
    virtual void Abandon() {}
  };

  struct Limits {
    int maxServed = 128;
    // Connections held without a slot (parked or waiting for one); 0: a
    // quarter of the process's descriptor limit, at least maxServed.
    size_t maxHeld = 0;
  };

  explicit ConnSlots(Limits limits);
  // Stops and waits.
  ~ConnSlots();
  ConnSlots(const ConnSlots&) = delete;
  ConnSlots& operator=(const ConnSlots&) = delete;

  // Starts the task that watches parked connections.
  base::Status Start();
  // Gives the connection its turn as soon as a slot is free.
  void Serve(std::shared_ptr<Conn> c);
  // Gives it its turn once it has bytes to read (or its peer ended).
  void Park(std::shared_ptr<Conn> c);
  // Waits until a new connection can be held without giving up one that
  // waits for a slot; false once `ctx` ends or the slots stop.
  bool WaitRoom(const base::Context& ctx);
  // Abandons every held connection; later ones are abandoned at once.
  void Stop();
  // Waits until no connection has a slot.
  void Wait();

  size_t MaxHeld() const { return maxHeld_; }

 private:
  struct ParkedConn {
    std::shared_ptr<Conn> conn;
    uint64_t id;
  };
  void Run(std::shared_ptr<Conn> c);
  void Poll();
  // Ends the poller's wait at once.
  void WakePoller();
  // Gives up the longest parked while more than the bound are held; the
  // caller abandons what it returns, without the lock.
  void TrimLocked(std::vector<std::shared_ptr<Conn>>& out);
  void UnparkLocked(std::list<ParkedConn>::iterator it);

  const int maxServed_;
  const size_t maxHeld_;
  std::unique_ptr<base::WorkerPool> pool_;
  base::UniqueFd ep_;
  base::UniqueFd wake_;
  std::thread poller_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  // The poller waits without a time limit while nothing is parked (no
  // deadline to look after); the first connection parked then wakes it.
  bool pollerUntimed_ = false;
  int free_;
  int serving_ = 0;
  std::deque<std::shared_ptr<Conn>> ready_;
  std::list<ParkedConn> parked_;  // longest parked first
  std::unordered_map<uint64_t, std::list<ParkedConn>::iterator> byId_;
  uint64_t nextId_ = 1;  // 0 marks the wake-up descriptor
};

}  // namespace tarrowind::common::unixsock

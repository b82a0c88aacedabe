#pragma once
// The in-process queue through which plugins hand envelopes to the plugin
// manager. Plugins see only its sending side; once shutdown begins it refuses
// items, and in debug mode it stamps transaction and message identifiers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::bus {

enum class SendResult { Queued, Full, Refused };

// The sending side: true when the item was queued.
template <class T>
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Send(T item) = 0;
  // For the sources of outside input (sockets, followed logs): waits while
  // the bus holds as much unhandled work as it takes, so that a flood waits
  // at its source instead of in memory; false when `ctx` ends or the bus
  // stops first. Work that handlers pass on uses Send, which never waits
  // for that room, so handlers cannot wait on each other.
  virtual bool SendWhenRoom(T item, const base::Context& ctx) {
    (void)ctx;
    return Send(std::move(item));
  }
  // SendWhenRoom without the wait: Full leaves `item` with the caller.
  virtual SendResult TrySend(T& item) { return Send(item) ? SendResult::Queued : SendResult::Refused; }
  // False once the bus refuses whatever is sent: work whose only end is an
  // item on the bus (a slow look-up before an alert) is not worth doing.
  virtual bool Accepting() const { return true; }
};

// The receiving end of the bus queue; read by one task.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // The next item; none when `ctx` ended first, or once the queue is closed
  // and empty.
  std::optional<T> Recv(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      readable_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++readers_waiting_;
    readable_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    --readers_waiting_;
    if (ctx.Done() || items_.empty()) return std::nullopt;
    return PopLocked(lk);
  }
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lk);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  template <class>
  friend class MessageBus;

  T PopLocked(std::unique_lock<std::mutex>& lk) {
    T v = std::move(items_.front());
    items_.pop_front();
    const bool wake = writers_waiting_ > 0;
    lk.unlock();
    if (wake) writable_.notify_one();
    return v;
  }
  // Waits for room; false once `stop` is set (checked first, so that a
  // closing bus never takes another item) or the queue is closed.
  bool Push(T& v, const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    ++writers_waiting_;
    writable_.wait(lk, [&] { return stop.load() || closed_ || items_.size() < capacity_; });
    --writers_waiting_;
    if (stop.load() || closed_) return false;
    items_.push_back(std::move(v));
    const bool wake = readers_waiting_ > 0;
    lk.unlock();
    if (wake) readable_.notify_one();
    return true;
  }
  void WakeAll() {
    std::lock_guard lk(mu_);
    writable_.notify_all();
    readable_.notify_all();
  }
  // Closes the queue and hands back what it still held.
  std::deque<T> CloseQueue() {
    std::lock_guard lk(mu_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
    return std::exchange(items_, {});
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::deque<T> items_;
  bool closed_ = false;
  int readers_waiting_ = 0, writers_waiting_ = 0;  // spares wake-ups nobody waits for
};

template <class T>
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Queue<T>& Listen() = 0;
};

// A short identifier: prefix, "_id_" and the nanoseconds within the current
// second of the wall clock, cut to their last 8 digits. Not unique.
std::string GenShortHash(std::string_view prefix);

// Whether DEBUG asks for identifier stamping (exactly "true").
bool StampingRequested();

namespace detail {
template <class T>
std::string ItemTypeName() {
  if constexpr (requires { std::pointer_traits<T>::element_type::kTypeName; })
    return "*" + std::string(std::pointer_traits<T>::element_type::kTypeName);
  else
    return typeid(T).name();
}
}  // namespace detail

// T is a shared reference to an item with TransactionID, SetTransactionID,
// MessageID and SetMessageID.
template <class T>
class MessageBus final : public Writer<T>, public Listener<T> {
 public:
  explicit MessageBus(size_t capacity)
      : queue_(capacity),
        debug_(StampingRequested()),
        logger_(logger::Named(fmt::format("MessageBus[{}]", detail::ItemTypeName<T>()))) {}

  base::Status Start() {
    if (done_.load()) return base::Fail("can't start closed message bus");
    logger_->Debug("Now is active");
    active_.store(true);
    return {};
  }

  void Stop() {
    active_.store(false);
    WakeRoom();
  }

  // Looks at every item before it is queued; an item it refuses is logged at
  // error level and not sent. Set before Start.
  void SetCheck(std::function<base::Status(const T&)> check) { check_ = std::move(check); }

  // Hands every accepted item to `sink` on the sender's thread instead of
  // queueing it for a reader: an owner that keeps its own queue of work
  // spares each item a hand-off to a reading thread. The queue and its
  // capacity are then unused; the pending limit still holds. Set before
  // Start.
  void DeliverTo(std::function<void(T)> sink) { sink_ = std::move(sink); }

  // How many sent items may wait for their handling before SendWhenRoom
  // waits; 0: no bound. Set before Start.
  void SetPendingLimit(int64_t limit) { pending_limit_ = limit; }
  // `n` items sent earlier are being handled (or were dropped): they no
  // longer count against the pending limit.
  void Release(int64_t n) {
    std::lock_guard lk(room_mu_);
    pending_ -= n;
    if (pending_ < pending_limit_) room_.notify_all();
  }
  int64_t Pending() const {
    std::lock_guard lk(room_mu_);
    return pending_;
  }

  bool SendWhenRoom(T item, const base::Context& ctx) override {
    if (pending_limit_ > 0) {
      std::unique_lock lk(room_mu_);
      // Only a sender that has to wait needs to hear of the end of `ctx`:
      // a registration per send would cost every item an allocation and a
      // lock shared by all of the sender's threads.
      std::shared_ptr<base::Context::Registration> reg;
      if (pending_ >= pending_limit_) {
        lk.unlock();
        reg = ctx.OnDone([this] { WakeRoom(); });
        lk.lock();
      }
      room_.wait(lk, [&] { return pending_ < pending_limit_ || ctx.Done() || !active_.load() || closing_.load(); });
      if (pending_ >= pending_limit_) {
        lk.unlock();
        if (active_.load()) logger_->Warn("Going to close. Dropping messages");
        return false;
      }
      // The room is taken under the lock that saw it: every sender woken by
      // one release would otherwise see the same room and go through.
      ++pending_;
      lk.unlock();
      return Deliver(std::move(item), true);
    }
    return Send(std::move(item));
  }

  SendResult TrySend(T& item) override {
    if (!active_.load()) return SendResult::Refused;
    if (pending_limit_ > 0) {
      {
        std::lock_guard lk(room_mu_);
        if (pending_ >= pending_limit_) return SendResult::Full;
        ++pending_;
      }
      return Deliver(item, true) ? SendResult::Queued : SendResult::Refused;
    }
    return Send(item) ? SendResult::Queued : SendResult::Refused;
  }

  bool Send(T item) override { return Deliver(std::move(item), false); }

  Queue<T>& Listen() override { return queue_; }

  // Gives back the items that were accepted and never received: they are
  // discarded, and the owner accounts for them.
  base::Result<std::deque<T>> Close() {
    if (active_.load()) return base::Fail("can't close active message bus, stop first");
    closing_.store(true);
    WakeRoom();
    queue_.WakeAll();
    // Senders waiting for room give up on seeing `closing_`, and nothing is
    // queued after it is set; those that queued just before it are waited
    // for, so the queue is taken whole.
    senders_.Wait();
    auto left = queue_.CloseQueue();
    done_.store(true);
    logger_->Info("Closed");
    return left;
  }

  bool Accepting() const override { return active_.load(); }

 private:
  // `counted`: the item's room is already taken from the pending limit.
  bool Deliver(T item, bool counted) {
    auto uncount = [&] {
      if (counted) Release(1);
    };
    if (!active_.load()) {
      uncount();
      return false;
    }
    if (check_) {
      if (auto st = check_(item); !st) {
        uncount();
        logger_->Errorf("refusing to send: {}", st.error());
        return false;
      }
    }
    senders_.Add();
    struct Out {
      base::WaitGroup& wg;
      ~Out() { wg.Done(); }
    } out{senders_};
    if (debug_) Stamp(item);
    if (pending_limit_ > 0 && !counted) {
      std::lock_guard lk(room_mu_);
      ++pending_;
    }
    if (sink_ && !closing_.load()) {
      sink_(std::move(item));
      return true;
    }
    if (!sink_ && queue_.Push(item, closing_)) return true;
    if (pending_limit_ > 0) Release(1);
    logger_->Warn("Going to close. Dropping messages");
    return false;
  }

  void Stamp(T& item) {
    if (item->TransactionID().empty()) item->SetTransactionID(GenShortHash("tx"));
    if (!item->MessageID().empty()) logger_->Warn("unexpected message ID: " + item->MessageID());
    std::string id = GenShortHash("msg");
    logger_->Debugf("Transaction ID: {}, Message ID: {}", item->TransactionID(), id);
    item->SetMessageID(std::move(id));
  }

  void WakeRoom() {
    std::lock_guard lk(room_mu_);
    room_.notify_all();
  }

  Queue<T> queue_;
  // Items sent and not yet released by the reader, while a limit is set.
  mutable std::mutex room_mu_;
  std::condition_variable room_;
  int64_t pending_ = 0;
  int64_t pending_limit_ = 0;
  std::atomic<bool> active_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> closing_{false};
  const bool debug_;
  base::WaitGroup senders_;
  std::shared_ptr<logger::Logger> logger_;
  std::function<base::Status(const T&)> check_;
  std::function<void(T)> sink_;
};

}  // namespace tarrowind::common::bus

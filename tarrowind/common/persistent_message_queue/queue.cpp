#include "tarrowind/common/persistent_message_queue/queue.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/timer.h"
#include "base/unixtime.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::persistent_message_queue {

namespace {

base::Result<db::DB*> WriteHandle(db::Database& d) {
  if (!d.RW()) return base::Fail("database is not initialised");
  return d.RW().get();
}

}  // namespace

PersistentMessagesQueue::PersistentMessagesQueue(int bufferLimit, db::Database& database)
    : bufferLimit_(bufferLimit), buffer_(bufferLimit > 0 ? bufferLimit : 1), db_(database) {}

PersistentMessagesQueue::~PersistentMessagesQueue() {
  done_.Close();
  WakeMonitor();
  if (monitor_.joinable()) monitor_.join();
}

std::unique_ptr<PersistentMessagesQueue> New(int bufferLimit, db::Database& database) {
  return std::make_unique<PersistentMessagesQueue>(bufferLimit, database);
}

void PersistentMessagesQueue::Put(std::vector<uint8_t> message, int64_t timestamp) {
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(message));
  PutMany(std::move(one), timestamp);
}

void PersistentMessagesQueue::PutMany(std::vector<std::vector<uint8_t>> messages, int64_t timestamp,
                                      std::vector<std::string> methods) {
  if (timestamp <= 0) timestamp = base::UnixNow();
  std::vector<MessageToSend> spill;
  size_t taken = 0;
  bool buffered = false;
  {
    // Checked under the mutex that Stop takes to close the queue: a message
    // either lands before Stop drains the buffer or is refused.
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!active_) break;
      MessageToSend m{timestamp, std::move(messages[i])};
      if (i < methods.size()) m.Method = std::move(methods[i]);
      ++taken;
      if (buffer_.TrySendOrKeep(m)) {
        buffered = true;
        continue;
      }
      logger::S()->Info("queue is full, push messages to storage");
      auto shed = DrainLocked();
      for (auto& s : shed) spill.push_back(std::move(s));
      spill.push_back(std::move(m));
    }
  }
  if (buffered) WakeMonitor();
  for (size_t i = taken; i < messages.size(); ++i)
    logger::S()->Warnf("queue closed, abort pushing messages: [{}]", fmt::join(messages[i], " "));
  if (!spill.empty() && !Store(spill)) StorageFailed(spill);
}

base::Status PersistentMessagesQueue::PersistNow(std::vector<uint8_t> message, int64_t timestamp) {
  if (!active_) return base::Fail("persistent message queue is closed");
  if (timestamp <= 0) timestamp = base::UnixNow();
  std::vector<MessageToSend> one = {MessageToSend{timestamp, std::move(message)}};
  auto st = Store(one);
  if (!st) StorageFailed(one);
  return st;
}

std::vector<MessageToSend> PersistentMessagesQueue::DrainLocked() {
  std::vector<MessageToSend> out;
  size_t n = buffer_.Size();
  for (size_t i = 0; i < n; ++i) {
    auto m = buffer_.TryRecv();
    if (!m) break;
    if (m->ID != 0) {
      loaded_.erase(m->ID);
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<int64_t> PersistentMessagesQueue::LoadedLocked() const {
  std::vector<int64_t> ids(loaded_.begin(), loaded_.end());
  ids.insert(ids.end(), finished_.begin(), finished_.end());
  return ids;
}

void PersistentMessagesQueue::DeleteFinishedLocked() {
  if (finished_.empty()) return;
  auto rw = WriteHandle(db_);
  auto st = rw ? db::DeleteMessages(**rw, finished_) : base::Status(std::unexpected(rw.error()));
  if (!st) {
    logger::S()->Errorf("Failed to delete sent messages: {}", st.error());
    return;
  }
  for (int64_t id : finished_) known_.erase(id);
  finished_.clear();
}

void PersistentMessagesQueue::Finish(const MessageToSend& m) {
  if (m.ID == 0) return;
  std::lock_guard lk(mu_);
  loaded_.erase(m.ID);
  finished_.push_back(m.ID);
  DeleteFinishedLocked();
}

void PersistentMessagesQueue::Retry(const MessageToSend& m, std::vector<uint8_t> message) {
  if (m.ID == 0) {
    Put(std::move(message), m.Timestamp);
    return;
  }
  auto rw = WriteHandle(db_);
  auto st = rw ? db::UpdateMessage(**rw, m.ID, message) : base::Status(std::unexpected(rw.error()));
  // The row keeps its old bytes when this fails; only its count of tries
  // is then behind.
  if (!st) logger::S()->Errorf("Failed to update message in messages_to_send: {}", st.error());
  std::lock_guard lk(mu_);
  loaded_.erase(m.ID);
}

void PersistentMessagesQueue::StorageFailed(const std::vector<MessageToSend>& msgs) {
  if (onStorageFailCallback_ && !msgs.empty()) onStorageFailCallback_(msgs);
}

base::Status PersistentMessagesQueue::Store(const std::vector<MessageToSend>& msgs) {
  auto log = logger::S();
  log->Debugf("Push {} messages to the storage", msgs.size());
  // Taken before the transaction: the refill holds the mutex while it waits
  // for the write connection.
  std::vector<int64_t> skip;
  {
    std::lock_guard lk(mu_);
    skip = LoadedLocked();
  }
  auto rw = WriteHandle(db_);
  if (!rw) {
    log->Errorf("failed to start tx: {}", rw.error());
    return std::unexpected(rw.error());
  }
  auto tx = (*rw)->Begin();
  if (!tx) {
    log->Errorf("failed to start tx: {}", tx.error());
    return std::unexpected(tx.error());
  }
  std::vector<int64_t> ids;
  if (auto st = db::InsertManyMessagesTx(*tx, msgs, &ids); !st) {
    log->Errorf("Can't push messages to messages_to_send: {}", st.error());
    (void)tx->Rollback();
    return st;
  }
  storageEmpty_ = false;
  WakeMonitor();
  std::vector<MessageToSend> dropped;
  // The limit is enforced inside the same transaction, so it holds at commit.
  // Loaded rows are not dropped: their messages are about to leave.
  int64_t count = StorageSize(&*tx);
  std::vector<int64_t> droppedIds;
  if (count > storageLimit_) {
    auto popped = db::PopOldestMessagesTx(*tx, static_cast<int>(count - storageLimit_), skip, &droppedIds);
    if (popped) dropped = std::move(*popped);
    else log->Errorf("Failed to get oldest messages: {}", popped.error());
  }
  if (auto st = tx->Commit(); !st) {
    log->Errorf("Error on push messages to messages_to_send: {}", st.error());
    return st;
  }
  {
    // Only committed rows are known: the IDs of rolled-back ones come again.
    std::lock_guard lk(mu_);
    // Rows deleted behind the queue's back would stay here: the table's
    // rows with a known method are never many more than the table holds.
    if (known_.size() > static_cast<size_t>(4 * storageLimit_)) known_.clear();
    for (size_t i = 0; i < ids.size() && i < msgs.size(); ++i)
      if (!msgs[i].Method.empty()) known_[ids[i]] = msgs[i].Method;
    for (size_t i = 0; i < droppedIds.size() && i < dropped.size(); ++i) {
      if (auto it = known_.find(droppedIds[i]); it != known_.end()) {
        dropped[i].Method = std::move(it->second);
        known_.erase(it);
      }
    }
  }
  if (onDropMsgCallback_ && !dropped.empty()) onDropMsgCallback_(dropped);
  return {};
}

int64_t PersistentMessagesQueue::StorageSize(db::Tx* tx) {
  if (storageEmpty_) return 0;
  base::Result<int64_t> n = 0;
  if (tx) {
    n = db::CountAllMessagesTx(*tx);
  } else if (!db_.RO()) {
    n = base::Fail("database is not initialised");
  } else {
    auto c = db::CountAllMessages(*db_.RO());
    if (c.error) n = std::unexpected(*c.error);
    else n = c.count;
  }
  if (!n) {
    logger::S()->Errorf("Can't get messages_to_send count: {}", n.error());
    return 0;
  }
  if (*n == 0) storageEmpty_ = true;
  return *n;
}

void PersistentMessagesQueue::FillBufferFromDB() {
  std::lock_guard lk(mu_);
  if (!active_ || buffer_.Size() != 0) return;
  DeleteFinishedLocked();
  if (StorageSize() == 0) return;
  auto rw = WriteHandle(db_);
  // Half the buffer, so that new messages still fit beside the loaded
  // ones; at least one, or a buffer of one would never be refilled.
  int n = std::max(1, bufferLimit_ / 2);
  auto loaded = rw ? db::ReadOldestMessages(**rw, n, LoadedLocked())
                   : base::Result<std::vector<MessageToSend>>(std::unexpected(rw.error()));
  if (!loaded) {
    logger::S()->Errorf("Error loading messages from DB: {}", loaded.error());
    return;
  }
  size_t placed = 0;
  for (; placed < loaded->size(); ++placed) {
    // Rows not placed stay where they are and come with a later refill.
    loaded_.insert((*loaded)[placed].ID);
    if (!buffer_.TrySendOrKeep((*loaded)[placed])) {
      loaded_.erase((*loaded)[placed].ID);
      logger::S()->Warnf("Buffer full, stopping message loading: {} of {} messages unplaced",
                         loaded->size() - placed, loaded->size());
      break;
    }
  }
  logger::S()->Debugf("Loaded {} messages from the storage", placed);
}

void PersistentMessagesQueue::Tick(const std::function<bool()>& ready) {
  if (!ready || ready()) {
    FillBufferFromDB();
    return;
  }
  std::vector<MessageToSend> msgs;
  {
    std::lock_guard lk(mu_);
    msgs = DrainLocked();
  }
  if (msgs.empty() || Store(msgs)) return;
  std::vector<MessageToSend> lost;
  {
    std::lock_guard lk(mu_);
    for (auto& m : msgs)
      if (!buffer_.TrySendOrKeep(m)) lost.push_back(std::move(m));
  }
  StorageFailed(lost);
}

void PersistentMessagesQueue::WakeMonitor() {
  // Taken so that a monitor between its look and its sleep cannot miss it.
  { std::lock_guard lk(idle_mu_); }
  idle_cv_.notify_one();
}

void PersistentMessagesQueue::SleepWhileIdle() {
  // With the buffer empty and none of this queue's messages in the table, a
  // tick has nothing to load or to spill: an idle agent would wake for
  // nothing every period.
  std::unique_lock lk(idle_mu_);
  idle_cv_.wait(lk, [&] { return !storageEmpty_ || buffer_.Size() != 0 || done_.Closed(); });
}

void PersistentMessagesQueue::StartBufferMonitor(base::Duration period, std::function<bool()> ready) {
  if (monitor_.joinable() || done_.Closed()) return;
  wg_.Add(1);
  monitor_ = std::thread([this, period, ready = std::move(ready)] {
    logger::S()->Info("Start PersistentMessagesQueue monitor");
    for (;;) {
      SleepWhileIdle();
      if (done_.WaitUntil(base::TickAfter(period))) break;
      Tick(ready);
    }
    wg_.Done();
  });
}

base::Status PersistentMessagesQueue::Stop() {
  std::call_once(stopOnce_, [this] {
    if (!active_) return;
    auto log = logger::S();
    log->Info("Close PersistentMessagesQueue");
    done_.Close();
    WakeMonitor();
    if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
    wg_.Wait();
    std::vector<MessageToSend> msgs;
    {
      std::lock_guard lk(mu_);
      active_ = false;
      msgs = DrainLocked();
      DeleteFinishedLocked();
    }
    if (!msgs.empty()) {
      log->Infof("Push {} messages to the storage", msgs.size());
      auto rw = WriteHandle(db_);
      auto st = rw ? db::InsertManyMessages(**rw, msgs) : base::Status(std::unexpected(rw.error()));
      if (!st) {
        log->Errorf("Failed to save buffer messages to DB: {}", st.error());
        StorageFailed(msgs);
      } else {
        storageEmpty_ = false;
      }
    }
    buffer_.Close();
    log->Info("Closed PersistentMessagesQueue");
  });
  return {};
}

}  // namespace tarrowind::common::persistent_message_queue

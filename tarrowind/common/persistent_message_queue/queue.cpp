#include "tarrowind/common/persistent_message_queue/queue.h"

#include <algorithm>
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
  std::vector<MessageToSend> rows;
  rows.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    rows.push_back(MessageToSend{timestamp, std::move(messages[i])});
    if (i < methods.size()) rows.back().Method = std::move(methods[i]);
  }
  PutRows(std::move(rows));
}

void PersistentMessagesQueue::PutRows(std::vector<MessageToSend> rows) {
  std::vector<MessageToSend> spill;
  size_t taken = 0;
  bool buffered = false;
  {
    // Checked under the mutex that Stop takes to close the queue: a message
    // either lands before Stop drains the buffer or is refused.
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!active_) break;
      MessageToSend m = std::move(rows[i]);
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
  for (size_t i = taken; i < rows.size(); ++i)
    logger::S()->Warnf("queue closed, abort pushing messages: [{}]", fmt::join(rows[i].Message, " "));
  if (!spill.empty() && !Store(spill)) StorageFailed(spill);
}

base::Status PersistentMessagesQueue::PersistNow(std::vector<uint8_t> message, int64_t timestamp,
                                                std::string message_id, bool in_order) {
  if (!active_) return base::Fail("persistent message queue is closed");
  if (timestamp <= 0) timestamp = base::UnixNow();
  std::vector<MessageToSend> one = {MessageToSend{timestamp, std::move(message)}};
  one[0].MessageID = std::move(message_id);
  one[0].InOrder = in_order;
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
  {
    std::lock_guard lk(knownMu_);
    for (int64_t id : finished_) {
      known_.erase(id);
      inOrder_.erase(id);
    }
  }
  finished_.clear();
}

namespace {
// A fresh copy holds the entries in blocks made now, next to each other, and
// sized for what is there; the old blocks and buckets go with the old one.
template <class C>
void CopyIntoFresh(C& c) {
  C fresh(c.begin(), c.end());
  c.swap(fresh);
}
}  // namespace

void PersistentMessagesQueue::GiveBackMemory() {
  {
    std::lock_guard lk(mu_);
    CopyIntoFresh(loaded_);
    finished_.shrink_to_fit();
  }
  std::lock_guard lk(knownMu_);
  CopyIntoFresh(known_);
  CopyIntoFresh(inOrder_);
}

size_t PersistentMessagesQueue::KnownBucketsForTesting() {
  std::lock_guard lk(knownMu_);
  return known_.bucket_count();
}

void PersistentMessagesQueue::Finish(const MessageToSend& m) {
  if (m.ID == 0) return;
  std::lock_guard lk(mu_);
  loaded_.erase(m.ID);
  finished_.push_back(m.ID);
  DeleteFinishedLocked();
}

void PersistentMessagesQueue::KeepID(const MessageToSend& m) {
  if (m.ID == 0 || m.MessageID.empty()) return;
  auto rw = WriteHandle(db_);
  auto st = rw ? db::SetMessageID(**rw, m.ID, m.MessageID) : base::Status(std::unexpected(rw.error()));
  if (!st) logger::S()->Errorf("Failed to keep the message id in messages_to_send: {}", st.error());
}

void PersistentMessagesQueue::Retry(const MessageToSend& m, std::vector<uint8_t> message) {
  if (m.ID == 0) {
    // Queued again as it was, id and all.
    MessageToSend again{m.Timestamp, std::move(message)};
    again.MessageID = m.MessageID;
    again.Method = m.Method;
    std::vector<MessageToSend> one;
    one.push_back(std::move(again));
    PutRows(std::move(one));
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
  if (msgs.empty()) return;
  // The owner only counts them; the loss itself must show in the log.
  logger::S()->Errorf("Dropped {} messages that could not be stored", msgs.size());
  if (onStorageFailCallback_) onStorageFailCallback_(msgs);
}

namespace {

// Which rows go when `limit` must hold after the new messages join the
// table: the oldest, by timestamp and then by ID, of the table's rows
// (`oldest`: the first of them, oldest first, without those that must stay)
// and the new messages, which would get larger IDs than every row. The
// result lists them oldest first: an index into `oldest`, or into `msgs`
// plus the size of `oldest`.
std::vector<size_t> Evicted(const std::vector<db::MessageKey>& oldest, const std::vector<MessageToSend>& msgs,
                            int64_t drop) {
  std::vector<size_t> fresh(msgs.size());
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = i;
  std::stable_sort(fresh.begin(), fresh.end(), [&](size_t a, size_t b) {
    return static_cast<double>(msgs[a].Timestamp) < static_cast<double>(msgs[b].Timestamp);
  });
  std::vector<size_t> out;
  size_t o = 0, f = 0;
  while (static_cast<int64_t>(out.size()) < drop && (o < oldest.size() || f < fresh.size())) {
    if (f == fresh.size() ||
        (o < oldest.size() && oldest[o].Timestamp <= static_cast<double>(msgs[fresh[f]].Timestamp))) {
      out.push_back(o++);
    } else {
      out.push_back(oldest.size() + fresh[f++]);
    }
  }
  return out;
}

}  // namespace

base::Status PersistentMessagesQueue::Store(const std::vector<MessageToSend>& msgs) {
  auto log = logger::S();
  log->Debugf("Push {} messages to the storage", msgs.size());
  // Taken before the transaction: the refill holds the mutex while it waits
  // for the write connection.
  EnsureColumns();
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
  // The limit is enforced inside the same transaction, so it holds at commit.
  // The table ends as if the messages were inserted and the oldest rows then
  // deleted, but room is made first: the new rows then fill the pages the
  // old ones leave, and the commit writes each page once instead of new
  // pages beside emptied ones. A new message that would go at once is not
  // written at all. Loaded rows are not dropped: their messages are about
  // to leave.
  Room room;
  if (auto made = MakeRoom(*tx, msgs, skip); made) room = std::move(*made);
  else log->Errorf("Failed to get oldest messages: {}", made.error());
  std::vector<const MessageToSend*> kept;
  kept.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i)
    if (room.goes.empty() || !room.goes[i]) kept.push_back(&msgs[i]);
  std::vector<int64_t> ids;
  base::Status inserted;
  if (room.firstId > 0) {
    inserted = db::InsertMessagesWithIDsTx(*tx, kept, room.firstId);
    for (size_t i = 0; i < kept.size(); ++i) ids.push_back(room.firstId + static_cast<int64_t>(i));
  } else {
    inserted = db::InsertManyMessagesTx(*tx, msgs, &ids);
  }
  if (!inserted) {
    log->Errorf("Can't push messages to messages_to_send: {}", inserted.error());
    (void)tx->Rollback();
    return inserted;
  }
  if (auto st = tx->Commit(); !st) {
    log->Errorf("Error on push messages to messages_to_send: {}", st.error());
    return st;
  }
  if (storedHook_) storedHook_();
  // Only after the commit: a count on another connection that ran before it
  // found the table empty. Either it sees this commit counted, or it took
  // the table as empty before the flag is cleared here, and then the wake
  // reaches a monitor that went to sleep on that.
  ++storedCommits_;
  storageEmpty_ = false;
  WakeMonitor();
  {
    // Only committed rows are known: the IDs of rolled-back ones come again.
    std::lock_guard lk(knownMu_);
    // Rows deleted behind the queue's back would stay here: the table's
    // rows with a known method are never many more than the table holds.
    if (known_.size() > static_cast<size_t>(4 * storageLimit_)) known_.clear();
    for (size_t i = 0; i < ids.size() && i < kept.size(); ++i) {
      if (!kept[i]->Method.empty()) known_[ids[i]] = kept[i]->Method;
      if (kept[i]->InOrder) inOrder_.insert(ids[i]);
    }
    for (int64_t id : room.droppedIds) {
      known_.erase(id);
      inOrder_.erase(id);
    }
  }
  if (!room.dropped.empty()) {
    log->Warnf("Dropped {} oldest messages to keep messages_to_send at {} rows", room.dropped.size(), storageLimit_);
    if (onDropMsgCallback_) onDropMsgCallback_(room.dropped);
  }
  return {};
}

base::Result<PersistentMessagesQueue::Room> PersistentMessagesQueue::MakeRoom(db::Tx& tx,
                                                                             const std::vector<MessageToSend>& msgs,
                                                                             const std::vector<int64_t>& skip) {
  auto count = db::CountAllMessagesTx(tx);
  if (!count) {
    // Read as an empty table, as a count that fails is everywhere.
    logger::S()->Errorf("Can't get messages_to_send count: {}", count.error());
    return Room{};
  }
  const int64_t drop = *count + static_cast<int64_t>(msgs.size()) - storageLimit_;
  if (drop <= 0) return Room{};
  auto oldest = db::OldestMessageKeysTx(tx, static_cast<int>(std::min<int64_t>(drop, *count)), skip);
  if (!oldest) return std::unexpected(oldest.error());
  // The IDs the new rows would have had: a new row never takes the ID of
  // one that is gone, which a message still held by the owner may carry.
  auto maxId = db::MaxMessageIDTx(tx);
  if (!maxId) return std::unexpected(maxId.error());
  const auto evicted = Evicted(*oldest, msgs, drop);
  // Only the owner's drop callback reads the dropped rows, and then only
  // for the method; the bytes of a row are read when its method is not
  // known.
  std::vector<std::string> methods(oldest->size());
  {
    std::lock_guard lk(knownMu_);
    for (size_t i = 0; i < oldest->size(); ++i)
      if (auto it = known_.find((*oldest)[i].ID); it != known_.end()) methods[i] = it->second;
  }
  Room room;
  room.goes.assign(msgs.size(), false);
  for (size_t k : evicted) {
    if (k >= oldest->size()) {
      room.dropped.push_back(msgs[k - oldest->size()]);
      room.dropped.back().ID = 0;
      room.goes[k - oldest->size()] = true;
      continue;
    }
    const auto& key = (*oldest)[k];
    MessageToSend m;
    m.Timestamp = static_cast<int64_t>(key.Timestamp);  // toward zero
    m.Method = methods[k];
    if (onDropMsgCallback_ && m.Method.empty()) {
      auto bytes = db::MessageBytesTx(tx, key.ID);
      if (!bytes) return std::unexpected(bytes.error());
      m.Message = std::move(*bytes);
    }
    room.dropped.push_back(std::move(m));
    room.droppedIds.push_back(key.ID);
  }
  const bool all = static_cast<int64_t>(room.droppedIds.size()) == *count;
  if (auto st = all ? db::DeleteAllMessagesTx(tx) : db::DeleteMessagesTx(tx, room.droppedIds); !st)
    return std::unexpected(st.error());
  room.firstId = *maxId + 1;
  return room;
}

void PersistentMessagesQueue::EnsureColumns() {
  if (columnsOk_) return;
  auto rw = WriteHandle(db_);
  auto st = rw ? db::EnsureMessageColumns(**rw) : base::Status(std::unexpected(rw.error()));
  if (!st) {
    logger::S()->Errorf("Can't add the message columns to messages_to_send: {}", st.error());
    return;
  }
  columnsOk_ = true;
}

void PersistentMessagesQueue::LoadInOrder() {
  EnsureColumns();
  const uint64_t commits = storedCommits_;
  auto rw = WriteHandle(db_);
  auto ids = rw ? db::InOrderMessageIDs(**rw) : base::Result<std::vector<int64_t>>(std::unexpected(rw.error()));
  if (!ids) {
    logger::S()->Errorf("Can't read stored gateway messages: {}", ids.error());
    return;
  }
  std::lock_guard lk(knownMu_);
  // What another writer removed goes; a row stored meanwhile, which the
  // query may not have seen, must stay.
  if (storedCommits_ == commits) inOrder_.clear();
  inOrder_.insert(ids->begin(), ids->end());
}

size_t PersistentMessagesQueue::InOrderStored() {
  std::lock_guard lk(knownMu_);
  return inOrder_.size();
}

int64_t PersistentMessagesQueue::StorageSize(db::Tx* tx) {
  if (storageEmpty_) return 0;
  const uint64_t commits = storedCommits_;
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
  if (*n == 0) {
    if (emptyCountHook_) emptyCountHook_();
    storageEmpty_ = true;
    // A store that committed meanwhile clears the flag itself once it has
    // committed; one that committed before the flag was set is seen here.
    if (storedCommits_ != commits) storageEmpty_ = false;
  }
  return *n;
}

void PersistentMessagesQueue::FillBufferFromDB() {
  std::lock_guard lk(mu_);
  if (!active_ || buffer_.Size() != 0) return;
  DeleteFinishedLocked();
  if (StorageSize() == 0) return;
  EnsureColumns();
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
      EnsureColumns();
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

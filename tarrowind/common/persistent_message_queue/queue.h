#pragma once
// A bounded in-memory queue of outbound messages that spills to the
// messages_to_send table when full or when its owner is not ready, loads the
// oldest stored messages back when the owner is ready again, keeps the table
// at 1000 rows by dropping the oldest, and saves what is buffered on Stop.
// A stored message stays in the table while it is loaded: its row goes only
// when the owner has finished with it, so a crash sends it again at worst.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/models/message.h"

namespace tarrowind::common::persistent_message_queue {

using db::models::MessageToSend;
using OnDropMsgCallbackFunc = std::function<void(const std::vector<MessageToSend>&)>;

class PersistentMessagesQueue {
 public:
  // Stores through `database` (the process-wide one by default).
  explicit PersistentMessagesQueue(int bufferLimit, db::Database& database = db::Instance());
  ~PersistentMessagesQueue();
  PersistentMessagesQueue(const PersistentMessagesQueue&) = delete;
  PersistentMessagesQueue& operator=(const PersistentMessagesQueue&) = delete;

  // Queues a message; a full buffer goes to the table together with it. A
  // timestamp of 0 or less means now. After Stop the message is dropped.
  void Put(std::vector<uint8_t> message, int64_t timestamp);
  // Put of each message in turn, except that what the buffer sheds on the
  // way goes to the table in one transaction: the same rows, in the same
  // order, for one commit.
  // With `methods` (one per message, or none), the owner says the method of
  // each message it wrote itself; a row dropped later beyond the storage
  // limit then comes to the drop callback with its method known.
  void PutMany(std::vector<std::vector<uint8_t>> messages, int64_t timestamp, std::vector<std::string> methods = {});
  // Stores one message in the table at once, with the id it went out under
  // so far (empty: none yet) and whether its gateway keeps order.
  base::Status PersistNow(std::vector<uint8_t> message, int64_t timestamp, std::string message_id = {},
                          bool in_order = false);
  // The buffer the owner receives from; closed after Stop.
  base::Channel<MessageToSend>& Listen() { return buffer_; }
  // Every period: refill from the table when `ready` (none counts as ready),
  // else move the buffer into the table.
  void StartBufferMonitor(base::Duration period, std::function<bool()> ready = {});
  // Loads the oldest stored messages that are not loaded yet into an empty
  // buffer; their rows stay until Finish.
  void FillBufferFromDB();
  // The owner is done with a message it received (sent, or refused for
  // good): its row, if it has one, is deleted.
  void Finish(const MessageToSend& m);
  // The owner gave a message it received the id it goes out under: a stored
  // one keeps it in its row, before it is sent, so that no attempt of it,
  // after a restart either, goes out under another.
  void KeepID(const MessageToSend& m);
  // The owner could not send a message it received: a stored one gets its new
  // bytes in its row and waits there to be loaded again; one held in memory
  // only is queued again as by Put.
  void Retry(const MessageToSend& m, std::vector<uint8_t> message);
  // Stops the monitor, saves the buffer and closes it; once only.
  base::Status Stop();
  // After a flood: the sets kept per stored row grew with it, and the
  // entries still in them lie spread over the heap pages it used. They are
  // copied into sets of their present size, so those pages can go back.
  void GiveBackMemory();
  // The buckets of the set of rows with a known method.
  size_t KnownBucketsForTesting();
  void Wait() { wg_.Wait(); }
  const base::StopSignal& Done() const { return done_; }

  // Learns which stored rows hold messages of a gateway that keeps order:
  // the owner calls it before it sends, and again now and then while it
  // waits for them (another queue on the table may drop rows). Rows this
  // queue stores or finishes are known without it.
  void LoadInOrder();
  // How many rows hold messages of a gateway that keeps order, without
  // asking the database.
  size_t InOrderStored();

  int64_t StorageSize(db::Tx* tx = nullptr);
  int64_t BufferSize() const { return static_cast<int64_t>(buffer_.Size()); }
  int64_t QueueSize() { return StorageSize() + BufferSize(); }
  bool Empty() { return QueueSize() == 0; }

  void SetDropMsgCallback(OnDropMsgCallbackFunc f) { onDropMsgCallback_ = std::move(f); }
  void SetStorageFailCallback(OnDropMsgCallbackFunc f) { onStorageFailCallback_ = std::move(f); }

  static constexpr int kStorageLimit = 1000;

  // Runs when a count has found the table empty, before the queue takes it
  // as such: a test stores a message at that very moment.
  void SetEmptyCountHookForTesting(std::function<void()> f) { emptyCountHook_ = std::move(f); }
  // Runs when a store has committed, before the queue takes note of it: a
  // test holds the store there while a count takes the table as empty.
  void SetStoredHookForTesting(std::function<void()> f) { storedHook_ = std::move(f); }

 private:
  // Adds the columns of ids and order to a table made before them, once it
  // can be written: a start on a read-only disk tries again later.
  void EnsureColumns();
  // PutMany of whole rows: ids and methods are kept.
  void PutRows(std::vector<MessageToSend> rows);
  base::Status Store(const std::vector<MessageToSend>& msgs);
  // What Store makes room with: the rows deleted (oldest first, new
  // messages that go at once among them), which of the new messages go at
  // once (empty: none), and the ID the first kept new row takes (0: the
  // engine chooses, as no room was made).
  struct Room {
    std::vector<MessageToSend> dropped;
    std::vector<int64_t> droppedIds;
    std::vector<bool> goes;
    int64_t firstId = 0;
  };
  // Inside Store's transaction: deletes the rows that must go for the
  // storage limit to hold once `msgs` are in. On failure nothing is dropped.
  base::Result<Room> MakeRoom(db::Tx& tx, const std::vector<MessageToSend>& msgs, const std::vector<int64_t>& skip);
  // Takes the buffer's messages that are held in memory only; stored ones
  // are left to their rows.
  std::vector<MessageToSend> DrainLocked();
  std::vector<int64_t> LoadedLocked() const;
  void DeleteFinishedLocked();
  void StorageFailed(const std::vector<MessageToSend>& msgs);
  void Tick(const std::function<bool()>& ready);
  void WakeMonitor();
  void SleepWhileIdle();

  const int bufferLimit_;
  const int storageLimit_ = kStorageLimit;
  base::Channel<MessageToSend> buffer_;
  base::StopSignal done_;
  OnDropMsgCallbackFunc onDropMsgCallback_;
  OnDropMsgCallbackFunc onStorageFailCallback_;
  std::atomic<bool> active_{true};
  std::atomic<bool> storageEmpty_{false};
  std::atomic<bool> columnsOk_{false};
  // Commits of stores so far: a count that saw none of a store committed
  // while it ran must not leave the table taken as empty.
  std::atomic<uint64_t> storedCommits_{0};
  std::function<void()> emptyCountHook_;
  std::function<void()> storedHook_;
  std::mutex mu_;
  // Rows whose messages are in the buffer or with the owner.
  std::unordered_set<int64_t> loaded_;
  // The methods of rows stored from messages whose method was known. A
  // lock of its own, which Store takes inside its transaction: one who
  // holds it waits for nothing.
  std::mutex knownMu_;
  std::unordered_map<int64_t, std::string> known_;
  // Rows of messages of a gateway that keeps order; under knownMu_.
  std::unordered_set<int64_t> inOrder_;
  // Rows of finished messages whose deletion failed; tried again at refills.
  std::vector<int64_t> finished_;
  base::WaitGroup wg_;
  std::once_flag stopOnce_;
  std::thread monitor_;
  // The monitor sleeps on these while it has nothing to do.
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  db::Database& db_;
};

std::unique_ptr<PersistentMessagesQueue> New(int bufferLimit, db::Database& database = db::Instance());

}  // namespace tarrowind::common::persistent_message_queue

#pragma once
// File-change notification on Linux (inotify): watch files and directories,
// receive create, write, remove, rename and attribute events, and errors, in
// the order the kernel reported them. Where no inotify instance can be had
// (the user's instances are used up by other programs), the watcher looks at
// the watched paths periodically instead and reports what changed between
// two looks.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace base::fsnotify {

enum Op : uint32_t {
  Create = 1,
  Write = 2,
  Remove = 4,
  Rename = 8,
  Chmod = 16,
  // A file opened for writing was closed: its writer is done with it.
  CloseWrite = 32,
};
inline constexpr uint32_t kAllOps = Create | Write | Remove | Rename | Chmod;

// "CREATE|WRITE".
std::string OpString(uint32_t ops);

struct Event {
  std::string name;  // the watched path (cleaned), or it joined with the entry
  uint32_t op = 0;
  bool Has(Op o) const { return (op & o) != 0; }
  // `CREATE        "/path"`.
  std::string String() const;
};

// What the watcher delivers: an event or an error (a lost-event overflow).
using Notification = std::variant<Event, Error>;

// How often a polling watcher looks.
inline constexpr Clock::duration kPollPeriod = std::chrono::seconds(1);

class Watcher {
 public:
  // An inotify watcher, or a polling one when the kernel has no instance
  // left for this user (Polling() then tells why).
  static Result<std::unique_ptr<Watcher>> New();
  // A watcher that looks every `period`, whatever inotify could give.
  static Result<std::unique_ptr<Watcher>> NewPolling(Clock::duration period = kPollPeriod);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches a file or the entries of a directory for `ops`. Adding a path
  // again replaces its operations. Paths are cleaned ("/a/b/" is "/a/b").
  Status Add(const std::string& path, uint32_t ops = kAllOps);
  Status Remove(const std::string& path);
  bool Watching(const std::string& path) const;

  // The next notification; empty once the watcher is closed or `ctx` ended.
  std::optional<Notification> Next(const Context& ctx = Context::Background());
  // The same, also empty once `deadline` passed: a reader that wakes on a
  // clock waits for it itself, without a timer and a worker to wake it.
  std::optional<Notification> NextUntil(Clock::time_point deadline, const Context& ctx = Context::Background());

  // Stops watching and closes the queue; readers see its end. Idempotent.
  void Close();

  // Why this watcher polls rather than being told by the kernel; empty for
  // an inotify watcher.
  const std::optional<Error>& Polling() const { return polling_; }

  // What a look finds of one path.
  struct Stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    uint32_t mode = 0;
  };

 private:
  Watcher(int fd, int wake_fd, std::optional<Error> polling, Clock::duration period);
  void ReadLoop();
  void PollLoop();
  void Deliver(Notification n);

  // A path a polling watcher looks at, with what the last look found.
  struct Polled {
    uint32_t ops = 0;
    Stamp self;
    bool dir = false;
    std::map<std::string, Stamp> entries;
  };
  // Compares one path with its last look; appends the events and updates
  // the look. False when the path itself went (its watch ends).
  bool Look(const std::string& path, Polled& w, std::vector<Event>& out);

  const int fd_;  // -1 for a polling watcher
  const int wake_fd_;
  std::optional<Error> polling_;  // set before the watcher is handed out
  const Clock::duration period_;
  std::map<std::string, Polled> polled_;  // path -> its last look
  mutable std::mutex mu_;
  std::map<int, std::string> paths_;  // watch descriptor -> path
  std::map<std::string, int> wds_;    // path -> its current watch descriptor
  Channel<Notification> queue_{256};
  WithCancelResult closing_;
  std::once_flag close_once_;
  std::thread reader_;
};

}  // namespace base::fsnotify

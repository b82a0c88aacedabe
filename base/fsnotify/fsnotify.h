#pragma once
// File-change notification on Linux (inotify): watch files and directories,
// receive create, write, remove, rename and attribute events, and errors, in
// the order the kernel reported them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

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

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> New();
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

 private:
  Watcher(int fd, int wake_fd);
  void ReadLoop();
  void Deliver(Notification n);

  const int fd_;
  const int wake_fd_;
  mutable std::mutex mu_;
  std::map<int, std::string> paths_;  // watch descriptor -> path
  std::map<std::string, int> wds_;    // path -> its current watch descriptor
  Channel<Notification> queue_{256};
  WithCancelResult closing_;
  std::once_flag close_once_;
  std::thread reader_;
};

}  // namespace base::fsnotify

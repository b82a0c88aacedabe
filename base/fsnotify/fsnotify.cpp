#include "base/fsnotify/fsnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/oserror.h"

namespace base::fsnotify {
namespace {

uint32_t MaskFor(uint32_t ops) {
  uint32_t m = 0;
  if (ops & Create) m |= IN_CREATE | IN_MOVED_TO;
  if (ops & Write) m |= IN_MODIFY;
  if (ops & Remove) m |= IN_DELETE | IN_DELETE_SELF;
  if (ops & Rename) m |= IN_MOVED_FROM | IN_MOVE_SELF;
  if (ops & Chmod) m |= IN_ATTRIB;
  if (ops & CloseWrite) m |= IN_CLOSE_WRITE;
  return m;
}

uint32_t OpsOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= Create;
  if (mask & IN_MODIFY) op |= Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= Rename;
  if (mask & IN_ATTRIB) op |= Chmod;
  if (mask & IN_CLOSE_WRITE) op |= CloseWrite;
  return op;
}

// The path as events name it: "a//b/" and "a/b" are one watch.
std::string Clean(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

}  // namespace

std::string OpString(uint32_t ops) {
  static const std::pair<Op, const char*> kNames[] = {{Create, "CREATE"}, {Write, "WRITE"},  {Remove, "REMOVE"},
                                                      {Rename, "RENAME"}, {Chmod, "CHMOD"}, {CloseWrite, "CLOSE_WRITE"}};
  std::string s;
  for (auto [o, name] : kNames) {
    if (!(ops & o)) continue;
    if (!s.empty()) s += '|';
    s += name;
  }
  return s;
}

std::string Event::String() const { return fmt::format("{:<13} {}", OpString(op), Quote(name)); }

Result<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Errorf("inotify_init1: {}", ErrnoError(errno)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("eventfd: {}", ErrnoError(err)));
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::Watcher(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd), closing_(WithCancel(Context::Background())) {
  reader_ = std::thread([this] { ReadLoop(); });
}

Watcher::~Watcher() {
  Close();
  ::close(fd_);
  ::close(wake_fd_);
}

void Watcher::Close() {
  std::call_once(close_once_, [this] {
    closing_.cancel();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    queue_.Close();
  });
}

Status Watcher::Add(const std::string& given, uint32_t ops) {
  const std::string path = Clean(given);
  std::lock_guard lk(mu_);
  if (closing_.ctx.Done()) return Fail("fsnotify: watcher already closed");
  int wd = ::inotify_add_watch(fd_, path.c_str(), MaskFor(ops));
  if (wd < 0) return Fail(ErrnoError(errno));
  paths_[wd] = path;
  wds_[path] = wd;
  return {};
}

Status Watcher::Remove(const std::string& given) {
  const std::string path = Clean(given);
  std::lock_guard lk(mu_);
  auto it = wds_.find(path);
  if (it == wds_.end()) return Fail(fmt::format("fsnotify: can't remove non-existent watch: {}", path));
  int wd = it->second;
  wds_.erase(it);
  paths_.erase(wd);
  // The kernel may have dropped it already (the file is gone).
  if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return Fail(ErrnoError(errno));
  return {};
}

bool Watcher::Watching(const std::string& path) const {
  std::lock_guard lk(mu_);
  return wds_.contains(Clean(path));
}

std::optional<Notification> Watcher::Next(const Context& ctx) { return queue_.Recv(ctx); }
std::optional<Notification> Watcher::NextUntil(Clock::time_point deadline, const Context& ctx) {
  return queue_.RecvUntil(deadline, ctx);
}

void Watcher::Deliver(Notification n) { queue_.Send(std::move(n), closing_.ctx); }

void Watcher::ReadLoop() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Deliver(Errorf("poll: {}", ErrnoError(errno)));
      // No more events will come: readers get the error, then the end.
      queue_.Close();
      return;
    }
    if (p[1].revents || closing_.ctx.Done()) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Deliver(Errorf("inotify read: {}", ErrnoError(errno)));
      queue_.Close();
      return;
    }
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        Deliver(Error("fsnotify: queue or buffer overflow"));
        continue;
      }
      std::string name;
      {
        std::lock_guard lk(mu_);
        auto it = paths_.find(ev->wd);
        if (it == paths_.end()) continue;  // removed meanwhile
        name = it->second;
        if (ev->mask & IN_IGNORED) {
          // The kernel dropped the watch (the path was deleted or unmounted).
          auto w = wds_.find(name);
          if (w != wds_.end() && w->second == ev->wd) wds_.erase(w);
          paths_.erase(it);
          continue;
        }
      }
      if (ev->len > 0) {
        std::string entry(ev->name);  // NUL-padded
        name = name == "." ? entry : name == "/" ? name + entry : name + "/" + entry;
      }
      uint32_t op = OpsOf(ev->mask);
      if (op != 0) Deliver(Event{std::move(name), op});
    }
  }
}

}  // namespace base::fsnotify

/*
 * Reports file changes through a queue, from inotify or, when inotify can't be had for lack of
 * resources or polling was asked for, from comparing snapshots at intervals. The constructor
 * starts one thread, which runs ReadLoop or PollLoop depending on whether fd_ is valid and passes
 * what it finds to Deliver; Next and NextUntil take it from the queue. Add and Remove change the
 * watch tables under mu_, the lock under which the thread reads them. Close stops and joins the
 * thread before it closes the queue.
 */
#include "base/fsnotify/fsnotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/oserror.h"

namespace base::fsnotify {
namespace {

// A move has two halves: the name it leaves counts as Rename and the name it arrives at as Create.
// Moving a to b inside a watched directory gives Rename for a and Create for b.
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
  // Normalised by text alone, without looking at links: ./a/../b becomes b, and an empty path ends
  // up as a dot.
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// `follow`: a link is judged by what it points to, as a watch is.
Watcher::Stamp StampOf(int dirfd, const char* name, bool follow) {
  struct stat st {};
  Watcher::Stamp s;
  // On failure errno is left as fstatat set it; Add reads it to say why.
  if (::fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = Nanos(st.st_mtim);
  s.ctime_ns = Nanos(st.st_ctim);
  s.mode = st.st_mode;
  return s;
}

// The entries of a directory as they stand; links are not followed.
std::map<std::string, Watcher::Stamp> Entries(const std::string& dir) {
  std::map<std::string, Watcher::Stamp> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto s = StampOf(::dirfd(d), e->d_name, false);
    if (s.exists) out.emplace(std::move(name), s);
  }
  ::closedir(d);
  return out;
}

// What became of a file between two looks: written, or only its attributes.
uint32_t Changed(const Watcher::Stamp& was, const Watcher::Stamp& now) {
  // Tested first, since a write moves ctime as well. Whether the writer has closed the file can't
  // be seen from stamps, so both ops are reported.
  if (was.size != now.size || was.mtime_ns != now.mtime_ns) return Write | CloseWrite;
  if (was.ctime_ns != now.ctime_ns || was.mode != now.mode) return Chmod;
  return 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir == "/" ? dir + name : dir + "/" + name;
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
  if (fd < 0) {
    const int err = errno;
    // The instances are counted per user and limited by
    // fs.inotify.max_user_instances: other programs may have taken all of
    // them. Looking periodically still sees every change, a little later.
    if (err == EMFILE || err == ENFILE || err == ENOMEM) {
      auto w = NewPolling(kPollPeriod);
      // Replaces the reason NewPolling filled in with the failure that led here. The thread
      // already runs, but PollLoop doesn't read polling_.
      if (w) (*w)->polling_.emplace(Errorf("inotify_init1: {}", ErrnoError(err)));
      return w;
    }
    return Fail(Errorf("inotify_init1: {}", ErrnoError(err)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("eventfd: {}", ErrnoError(err)));
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake, std::nullopt, kPollPeriod));
}

Result<std::unique_ptr<Watcher>> Watcher::NewPolling(Clock::duration period) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Errorf("eventfd: {}", ErrnoError(errno)));
  return std::unique_ptr<Watcher>(new Watcher(-1, wake, Error("polling chosen"), period));
}

Watcher::Watcher(int fd, int wake_fd, std::optional<Error> polling, Clock::duration period)
    : fd_(fd),
      wake_fd_(wake_fd),
      polling_(std::move(polling)),
      period_(period),
      closing_(WithCancel(Context::Background())) {
  reader_ = std::thread([this] { fd_ >= 0 ? ReadLoop() : PollLoop(); });
}

Watcher::~Watcher() {
  // The thread must be joined before its descriptors are closed, or it could poll a number that
  // has been reused.
  Close();
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

void Watcher::Close() {
  std::call_once(close_once_, [this] {
    // The order matters: the cancelled context and the eventfd tell the thread to stop, the join
    // waits for it, and only then is the queue closed, when the thread can no longer send.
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
  if (fd_ < 0) {
    Polled w;
    w.ops = ops;
    w.self = StampOf(AT_FDCWD, path.c_str(), true);
    if (!w.self.exists) return Fail(ErrnoError(errno));
    w.dir = S_ISDIR(w.self.mode);
    // The entries present now are the baseline, so they don't show up as Create at the next look.
    if (w.dir) w.entries = Entries(path);
    polled_[path] = std::move(w);
    return {};
  }
  // mu_ is held from before the watch exists until both maps know it, so an event that arrives at
  // once waits in ReadLoop for its path instead of being dropped as unknown.
  int wd = ::inotify_add_watch(fd_, path.c_str(), MaskFor(ops));
  if (wd < 0) return Fail(ErrnoError(errno));
  paths_[wd] = path;
  wds_[path] = wd;
  return {};
}

Status Watcher::Remove(const std::string& given) {
  const std::string path = Clean(given);
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (polled_.erase(path) == 0) return Fail(fmt::format("fsnotify: can't remove non-existent watch: {}", path));
    return {};
  }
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
  return fd_ < 0 ? polled_.contains(Clean(path)) : wds_.contains(Clean(path));
}

std::optional<Notification> Watcher::Next(const Context& ctx) { return queue_.Recv(ctx); }
std::optional<Notification> Watcher::NextUntil(Clock::time_point deadline, const Context& ctx) {
  return queue_.RecvUntil(deadline, ctx);
}

void Watcher::Deliver(Notification n) { queue_.Send(std::move(n), closing_.ctx); }

void Watcher::ReadLoop() {
  // Aligned because the events are used in place. A read hands over whole events only, so one is
  // never split between two reads.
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
      // len counts the padded name, so this is the full stride, and it is taken before any
      // continue below. With a 16-byte header, a len of 16 moves off by 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow belongs to no watch, so it has to be handled before the wd lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        Deliver(Error("fsnotify: queue or buffer overflow"));
        continue;
      }
      std::string name;
      {
        // Held for the lookup only; Deliver runs after it is released, so a delivery that has to
        // wait doesn't hold up Add or Remove.
        std::lock_guard lk(mu_);
        auto it = paths_.find(ev->wd);
        if (it == paths_.end()) continue;  // removed meanwhile
        name = it->second;
        if (ev->mask & IN_IGNORED) {
          // The kernel dropped the watch (the path was deleted or unmounted).
          auto w = wds_.find(name);
          // The path may have been added again under a new wd: if wds_ now says 4, the late notice
          // for 3 must not erase it.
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

namespace base::fsnotify {

// Compares the watched path with its last snapshot, appends the differences to out and returns
// false when the watch is finished and the caller must erase it. Runs under mu_, as it rewrites w.
bool Watcher::Look(const std::string& path, Polled& w, std::vector<Event>& out) {
  auto emit = [&](std::string name, uint32_t op) {
    // Snapshots show changes of kinds nobody asked for, so the filter that inotify applies through
    // its mask is applied here.
    op &= w.ops;
    if (op != 0) out.push_back(Event{std::move(name), op});
  };
  const Stamp now = StampOf(AT_FDCWD, path.c_str(), true);
  if (!now.exists || now.dev != w.self.dev || now.ino != w.self.ino) {
    // Gone, or something else stands at the path: the kernel would have
    // dropped the watch too.
    emit(path, Op::Remove);
    return false;
  }
  if (!w.dir) {
    emit(path, Changed(w.self, now));
    w.self = now;
    return true;
  }
  w.self = now;
  auto entries = Entries(path);
  std::map<std::pair<uint64_t, uint64_t>, std::string> added;  // (dev, ino) -> new name
  for (const auto& [name, s] : entries)
    if (!w.entries.contains(name)) added.emplace(std::make_pair(s.dev, s.ino), name);
  std::set<std::pair<uint64_t, uint64_t>> before;
  for (const auto& [name, s] : w.entries) before.emplace(s.dev, s.ino);
  // Went first, then came, then changed: the order inotify reports a move,
  // a replacement and the writes after it in.
  for (const auto& [name, was] : w.entries) {
    auto it = entries.find(name);
    if (it != entries.end() && it->second.ino == was.ino && it->second.dev == was.dev) continue;
    // A name still present with another identity was replaced: it gets no event in this loop, only
    // the Create of the next one.
    if (it == entries.end()) {
      // The same inode under a new name means a move inside this directory; a move out of it can't
      // be told from a deletion and gives Remove.
      auto moved = added.find({was.dev, was.ino});
      emit(Join(path, name), moved != added.end() ? Op::Rename : Op::Remove);
    }
  }
  for (const auto& [name, s] : entries) {
    auto was = w.entries.find(name);
    if (was == w.entries.end() || was->second.ino != s.ino || was->second.dev != s.dev) {
      emit(Join(path, name), Create);
      // A new file written to before this look saw it; one moved here
      // (renamed, or moved over another) was written elsewhere.
      if (s.size > 0 && !S_ISDIR(s.mode) && !before.contains({s.dev, s.ino}))
        emit(Join(path, name), Write | CloseWrite);
      continue;
    }
    // Subdirectories are skipped, since adding or deleting entries inside one changes its times.
    if (!S_ISDIR(s.mode)) emit(Join(path, name), Changed(was->second, s));
  }
  w.entries = std::move(entries);
  return true;
}

void Watcher::PollLoop() {
  for (;;) {
    pollfd p = {wake_fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(period_).count());
    // At least 1 ms: a period of 0.5 ms truncates to 0, which would make poll return at once and
    // the loop spin. An interrupted poll just looks early, with revents still 0.
    if (::poll(&p, 1, std::max(ms, 1)) < 0 && errno != EINTR) {
      Deliver(Errorf("poll: {}", ErrnoError(errno)));
      queue_.Close();
      return;
    }
    if (p.revents || closing_.ctx.Done()) return;
    std::vector<Event> events;
    {
      std::lock_guard lk(mu_);
      for (auto it = polled_.begin(); it != polled_.end();) {
        if (Look(it->first, it->second, events)) ++it;
        else it = polled_.erase(it);
      }
    }
    for (auto& e : events) Deliver(std::move(e));
  }
}

}  // namespace base::fsnotify

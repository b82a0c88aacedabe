#include "tarrowind/common/firewall/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/oserror.h"
#include "tarrowind/common/command.h"

extern char** environ;

namespace tarrowind::common::firewall {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool Pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

base::Error ErrnoError(const std::string& what, int err) { return base::Error::Wrap(base::ErrnoError(err), what); }

// Hands complete lines of `buf` to the handler; keeps the unfinished rest.
base::Status FeedLines(std::string& buf, bool at_end, const std::function<base::Status(std::string_view)>& fn) {
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return base::Fail(base::ErrTokenTooLong());
    if (auto st = fn(line); !st) {
      buf.erase(0, nl + 1);
      return st;
    }
    start = nl + 1;
  }
  buf.erase(0, start);
  if (buf.size() > kMaxLine) return base::Fail(base::ErrTokenTooLong());
  if (at_end && !buf.empty()) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    auto st = fn(line);
    buf.clear();
    return st;
  }
  return {};
}

}  // namespace

std::string ExecResult::Describe() const {
  if (start_error) return start_error->Message();
  if (exit_status >= 0) return fmt::format("exit status {}", exit_status);
  return "signal: killed";
}

ExecResult Exec(const ExecRequest& req) {
  ExecResult res;
  auto found = common::LookPath(req.program);
  if (!found) {
    res.not_found = found.error().Is(common::ErrNotFound());
    res.start_error = found.error();
    return res;
  }
  std::string path = *found;

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  bool feed_text = req.stdin_fd < 0 && req.stdin_text.has_value();
  if ((feed_text && !Pipe(in_r, in_w)) || !Pipe(out_r, out_w) || (!req.combine_output && !Pipe(err_r, err_w))) {
    res.start_error = ErrnoError("pipe", errno);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (req.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, req.stdin_fd, 0);
  } else if (feed_text) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, req.combine_output ? out_w.fd : err_w.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(path.data());
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in_r.Close();
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    res.not_found = rc == ENOENT;
    res.start_error = ErrnoError(fmt::format("fork/exec {}", path), rc);
    return res;
  }

  // A child that exits without reading its input must not end this
  // process with SIGPIPE: the signal is held back on this thread while it
  // writes, and one that fell due is taken before the mask is restored.
  struct PipeSignalGuard {
    sigset_t pipe, old;
    PipeSignalGuard() {
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    ~PipeSignalGuard() {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(&pipe, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } pipe_guard;

  std::string_view to_write = feed_text ? std::string_view(*req.stdin_text) : std::string_view();
  if (feed_text && to_write.empty()) in_w.Close();
  if (in_w.fd >= 0) fcntl(in_w.fd, F_SETFL, fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

  std::string line_buf;
  bool killed = false;
  auto kill_child = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };

  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0, i_out = -1, i_err = -1, i_in = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    int timeout = -1;
    if (req.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - base::Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        kill_child();
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill_child();
      res.line_error = ErrnoError("poll", errno);
      break;
    }
    if (pr == 0) continue;  // the deadline check above ends the run
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.fd, to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.Close();
    }
    for (int idx : {i_out, i_err}) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& fd = idx == i_out ? out_r : err_r;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        fd.Close();
        if (idx == i_out && req.on_line && !res.line_error) {
          if (auto st = FeedLines(line_buf, true, req.on_line); !st) res.line_error = st.error();
        }
        continue;
      }
      if (idx == i_err) {
        res.err.append(buf, r);
      } else if (req.on_line) {
        line_buf.append(buf, r);
        if (auto st = FeedLines(line_buf, false, req.on_line); !st) {
          res.line_error = st.error();
          kill_child();
          out_r.Close();
          err_r.Close();
        }
      } else {
        res.out.append(buf, r);
      }
    }
  }
  in_w.Close();
  out_r.Close();
  err_r.Close();

  int status = 0;
  for (;;) {
    // A child that closed its output but goes on running still meets the deadline.
    int flags = req.deadline && !killed ? WNOHANG : 0;
    pid_t w = ::waitpid(pid, &status, flags);
    if (w < 0 && errno == EINTR) continue;
    if (w != 0) break;
    if (base::Clock::now() >= *req.deadline) {
      res.timed_out = true;
      kill_child();
      continue;
    }
    ::usleep(5000);
  }
  if (WIFEXITED(status)) res.exit_status = WEXITSTATUS(status);
  else res.exit_status = -1;
  return res;
}

}  // namespace tarrowind::common::firewall

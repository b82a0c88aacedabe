/*
 * Starts one outside program with posix_spawn and drives its pipes, deadline and cancellation from
 * a single poll loop until the child is reaped. Output chunks are collected in the result or cut
 * into lines by a helper that keeps an unfinished tail between reads. A deadline, an ended Context
 * or a failing line handler kills the child but does not leave the loop, which goes on until the
 * wait has an outcome. What is left in the pipes is then drained without blocking, and the last
 * unfinished line is handed over.
 */
#include "tarrowind/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/children.h"
#include "base/fdio.h"
#include "base/linereader.h"
#include "base/oserror.h"

extern char** environ;

namespace tarrowind::common {
namespace {

using base::UniqueFd;

constexpr size_t kMaxLine = 64 * 1024;

// Close-on-exec is set as the pipe is made, so a program started meanwhile by another thread
// cannot inherit an end and hold the pipe open. On failure errno is left for the caller.
bool Pipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.Reset(p[0]);
  w.Reset(p[1]);
  return true;
}

// Hands complete lines of `buf` to the handler; keeps the unfinished rest.
base::Status FeedLines(std::string& buf, bool at_end, const std::function<base::Status(std::string_view)>& fn) {
  // With "a\r\nb\nc" the handler gets "a" and "b", start ends at 5, and "c" stays in the buffer
  // for the next chunk.
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return base::Fail(base::LineTooLong(kMaxLine));
    if (auto st = fn(line); !st) {
      // The refused line is consumed with its newline; the text after it stays in the buffer.
      buf.erase(0, nl + 1);
      return st;
    }
    start = nl + 1;
  }
  buf.erase(0, start);
  // Bounds memory when a child writes on and on without a newline: a rest of 65536 bytes is kept,
  // 65537 is an error.
  if (buf.size() > kMaxLine) return base::Fail(base::LineTooLong(kMaxLine));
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

bool ProcessResult::Exited() const { return status && WIFEXITED(*status); }
// A real exit code lies in 0 to 255, so -1 cannot be mistaken for one.
int ProcessResult::ExitCode() const { return Exited() ? WEXITSTATUS(*status) : -1; }

std::string ProcessResult::Describe() const {
  if (start_error) return start_error->Message();
  if (wait_error) return wait_error->Message();
  if (!status) return "signal: killed";
  if (WIFEXITED(*status)) return fmt::format("exit status {}", WEXITSTATUS(*status));
  std::string name = strsignal(WTERMSIG(*status));
  // strsignal gives "Killed"; only the first letter is lowered, for "signal: killed".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string s = "signal: " + name;
  if (WCOREDUMP(*status)) s += " (core dumped)";
  return s;
}

ProcessResult RunProcess(const ProcessSpec& spec) {
  ProcessResult res;
  // A Context that has already ended starts nothing, and its error is stored twice so that
  // Describe() reports it too.
  if (auto e = spec.ctx.Err()) {
    res.cancelled = *e;
    res.start_error = *e;
    return res;
  }

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  // A descriptor wins over a text. An empty text still counts as one: the child gets a pipe at its
  // end, not /dev/null.
  const bool feed_text = spec.stdin_fd < 0 && spec.stdin_text.has_value();
  if ((feed_text && !Pipe(in_r, in_w)) || !Pipe(out_r, out_w) || (!spec.combine_output && !Pipe(err_r, err_w))) {
    res.start_errno = errno;
    res.start_error = base::Errorf("pipe: {}", base::ErrnoError(errno));
    return res;
  }

  std::vector<std::string> argv_store{spec.path};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_store, so it must be complete before they are taken and outlive
  // the spawn.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, spec.stdin_fd, 0);
  else if (feed_text)
    posix_spawn_file_actions_adddup2(&fa, in_r.Get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 survive the exec, while the pipe ends they come from close there.
  posix_spawn_file_actions_adddup2(&fa, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, spec.combine_output ? out_w.Get() : err_w.Get(), 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  // A blocked signal stays blocked across exec, so the child is given an empty mask.
  posix_spawnattr_setsigmask(&attr, &none);
  // Dispositions the agent sets for itself must not leak into programs.
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // The error is the return value, not errno. The path is used as given, without a PATH search.
  int rc = posix_spawn(&pid, spec.path.c_str(), &fa, &attr, argv.data(), envp_ptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while the parent held a write end, its reads would never
  // see end of file, and while it held in_r, writing to a child that has gone would not give
  // EPIPE.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (rc != 0) {
    res.start_errno = rc;
    res.start_error = base::PathError("fork/exec", spec.path, rc);
    return res;
  }

  // A pidfd turns readable when the child ends, which lets poll wait for that along with the
  // pipes.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // Ended with the agent if it is still running then; released after the
  // reap below (declared after the pidfd, so released before it closes).
  base::ChildHold hold(pid, pidfd.Get());
  UniqueFd done_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Turns the end of the Context into a readable descriptor, which wakes the poll. The callback
  // holds only the number, so the registration must go before done_fd closes.
  auto reg = spec.ctx.OnDone([fd = done_fd.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  });

  std::optional<base::PipeSignalGuard> pipe_guard;  // a child that does not read gives EPIPE
  std::string_view to_write = feed_text ? std::string_view(*spec.stdin_text) : std::string_view();
  if (feed_text) {
    pipe_guard.emplace();
    // Non-blocking, because a large text could fill the pipe while the child itself is stuck on a
    // full output pipe that nobody reads.
    if (to_write.empty()) in_w.Reset();
    else fcntl(in_w.Get(), F_SETFL, fcntl(in_w.Get(), F_GETFL) | O_NONBLOCK);
  }

  std::string line_buf;
  bool killed = false;
  auto kill_child = [&] {
    if (!killed) ::kill(pid, SIGKILL);  // the child only; what it started is left alone
    killed = true;
  };
  // With combined output and a line handler, standard error lines reach the handler as well, since
  // both streams share one pipe. Only the first handler error is kept, and closing the descriptor
  // stops further lines.
  auto take = [&](UniqueFd& fd, bool is_err, const char* buf, size_t n) {
    if (is_err) {
      res.err.append(buf, n);
    } else if (spec.on_line) {
      line_buf.append(buf, n);
      if (auto st = FeedLines(line_buf, false, spec.on_line); !st && !res.line_error) {
        res.line_error = st.error();
        kill_child();
        fd.Reset();
      }
    } else {
      res.out.append(buf, n);
    }
  };

  char buf[65536];
  bool exited = false;
  int status = 0;
  while (!exited) {
    pollfd fds[5];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_done = -1, i_pid = -1;
    if (out_r.Valid()) fds[i_out = n++] = {out_r.Get(), POLLIN, 0};
    if (err_r.Valid()) fds[i_err = n++] = {err_r.Get(), POLLIN, 0};
    if (in_w.Valid()) fds[i_in = n++] = {in_w.Get(), POLLOUT, 0};
    // The eventfd is never read back, so after a kill it is left out; otherwise it would stay
    // readable and make the loop spin.
    if (done_fd.Valid() && !killed) fds[i_done = n++] = {done_fd.Get(), POLLIN, 0};
    if (pidfd.Valid()) fds[i_pid = n++] = {pidfd.Get(), POLLIN, 0};
    int timeout = pidfd.Valid() ? -1 : 20;  // without a pidfd the child is looked at now and then
    if (!done_fd.Valid() && !killed) timeout = 20;
    if (spec.deadline && !killed) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*spec.deadline - base::Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        kill_child();
        continue;
      }
      // With a pidfd and 1500 ms left the timeout is 1500; without one it stays 20. The cap keeps
      // a distant deadline within an int, and the loop simply comes round again.
      timeout = timeout < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : std::min(timeout, static_cast<int>(std::min<long long>(left, 1 << 30)));
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      if (!res.line_error) res.line_error = base::Errorf("poll: {}", base::ErrnoError(errno));
      kill_child();
      pid_t w;
      while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (w == pid) res.status = status;
      else res.wait_error = base::Errorf("wait: {}", base::ErrnoError(errno));
      break;
    }
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.Get(), to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
      // A partial write keeps the rest for a later round. A child that stops reading only ends the
      // feeding and is not reported as an error.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.Reset();
    }
    for (int idx : {i_out, i_err}) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      UniqueFd& fd = idx == i_out ? out_r : err_r;
      // One read per stream and round, so a talkative child cannot hold off the deadline check. A
      // hang-up is read too, as data may still be waiting before the end of file.
      ssize_t r = ::read(fd.Get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        fd.Reset();
        continue;
      }
      take(fd, idx == i_err, buf, static_cast<size_t>(r));
    }
    if (i_done >= 0 && (fds[i_done].revents & POLLIN)) {
      res.cancelled = spec.ctx.Err().value_or(base::ErrCanceled());
      kill_child();
    }
    if (!done_fd.Valid() && !killed && spec.ctx.Done()) {
      res.cancelled = spec.ctx.Err().value_or(base::ErrCanceled());
      kill_child();
    }
    if (!pidfd.Valid() || (i_pid >= 0 && (fds[i_pid].revents & POLLIN))) {
      // Gives 0 while the child still runs, which is the usual answer when there is no pidfd and
      // this is tried in every round.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        res.status = status;
      } else if (w < 0 && errno != EINTR) {
        // The child is gone without a status for us (SIGCHLD ignored, or
        // reaped elsewhere): how it ended is unknown, so this is a failure.
        res.wait_error = base::Errorf("wait: {}", base::ErrnoError(errno));
        exited = true;
      }
    }
  }
  reg.reset();
  hold.Release();
  in_w.Reset();
  // What the child wrote before it ended is in the pipes already; programs it
  // left running may keep them open, so nothing more is waited for.
  for (UniqueFd* fd : {&out_r, &err_r}) {
    if (!fd->Valid()) continue;
    // Without this the read would block for as long as a leftover program holds the write end; now
    // an empty pipe ends the loop.
    fcntl(fd->Get(), F_SETFL, fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
    ssize_t r;
    while (fd->Valid() && (r = ::read(fd->Get(), buf, sizeof buf)) > 0) take(*fd, fd == &err_r, buf, static_cast<size_t>(r));
  }
  // For "a\nb" the "b" is handed over only here. This also happens after a timeout or
  // cancellation, so the handler may get a line that the kill cut short.
  if (spec.on_line && !res.line_error) {
    if (auto st = FeedLines(line_buf, true, spec.on_line); !st) res.line_error = st.error();
  }
  return res;
}

}  // namespace tarrowind::common

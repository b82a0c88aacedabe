#include "tarrowind/common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/oserror.h"

extern char** environ;

namespace tarrowind::common {
namespace {

// Empty when `path` is an executable file, else why not.
std::string CheckExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fmt::format("stat {}: {}", path, base::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if ((st.st_mode & 0111) == 0) return "permission denied";
  return "";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string StatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  std::string name = strsignal(WTERMSIG(status));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string s = "signal: " + name;
  if (WCOREDUMP(status)) s += " (core dumped)";
  return s;
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e("executable file not found in $PATH");
  return e;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto why = CheckExecutable(name); !why.empty())
      return base::Fail(fmt::format("exec: {}: {}", base::Quote(name), why));
    return name;
  }
  if (!name.empty()) {
    const char* path_env = std::getenv("PATH");
    std::string_view rest = path_env ? path_env : "";
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Relative entries would make the program depend on the working
      // directory; they are never searched.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (CheckExecutable(candidate).empty()) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return base::Fail(base::Error::WithCauses(
      fmt::format("exec: {}: {}", base::Quote(name), ErrNotFound().Message()), {ErrNotFound()}));
}

CommandOutput Command::Execute(const base::Context& parent) const {
  auto path = LookPath(name);
  if (!path) return {"", path.error()};

  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (deadline > base::Duration::zero()) {
    auto r = base::WithTimeout(parent, deadline);
    ctx = r.ctx;
    cancel = r.cancel;
  }
  struct CancelOnExit {
    base::CancelFunc& c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};
  if (auto e = ctx.Err()) return {"", *e};

  std::vector<std::string> argv_store{*path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (env) {
    env_store = *env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {"", base::Error(fmt::format("pipe: {}", base::ErrnoText(errno)))};
  Fd rd(pipefd[0]), wr(pipefd[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Dispositions the agent sets for itself must not leak into programs.
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (newpgid) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp_ptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.reset();
  if (rc != 0) {
    return {"", base::PathError("fork/exec", *path, rc)};
  }

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  Fd done_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto reg = ctx.OnDone([fd = done_fd.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  });

  std::string out;
  char buf[8192];
  bool eof = false, killed = false, exited = false;
  int status = 0;
  while (!exited) {
    pollfd fds[3] = {{eof ? -1 : rd.get(), POLLIN, 0}, {done_fd.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int n = poll(fds, 3, pidfd.get() >= 0 ? -1 : 20);
    if (n < 0 && errno != EINTR) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = read(rd.get(), buf, sizeof buf);
      if (r > 0)
        out.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR)
        eof = true;
    }
    if (!killed && (fds[1].revents & POLLIN)) {
      kill(pid, SIGKILL);  // the child only; what it started is left alone
      killed = true;
    }
    if (pidfd.get() < 0 || (fds[2].revents & POLLIN)) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) exited = true;
    }
  }
  reg.reset();
  // What the child wrote before it ended is in the pipe already; programs it
  // left running may keep the pipe open, so nothing more is waited for.
  if (!eof) {
    fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    ssize_t r;
    while ((r = read(rd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(out), std::nullopt};
  if (deadline > base::Duration::zero()) {
    if (auto e = ctx.Err(); e && e->Is(base::ErrDeadlineExceeded())) return {std::move(out), base::ErrDeadlineExceeded()};
  }
  ExitError ee;
  if (WIFEXITED(status))
    ee.exit_code = WEXITSTATUS(status);
  else
    ee.signal = WTERMSIG(status);
  return {std::move(out), base::Error::Typed<ExitError>(StatusText(status), ee)};
}

}  // namespace tarrowind::common

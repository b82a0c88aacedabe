/*
 * Gives tests their scratch files, child processes, polling and /proc readings, plus objects that
 * create a hard-to-reach condition in the constructor and undo it in the destructor. Children
 * start in two ways: RunCommand forks, gathers output to end of file and then reaps, while
 * SpawnTestChild runs this same test binary again and passes the sandbox marker, so that
 * EnterSandbox in the child keeps the parent's namespaces. Wakeups and ThreadsAsleep both find
 * their threads through ThreadDirs.
 */
#include "base/testing/testutil.h"

#include "base/testing/sandbox.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qtel::testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/qtel-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `base` is the real directory name only after this
  // call.
  if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of a destructor, which would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  // The close-on-exec flag is not copied by dup2, so the command keeps the write end only as its
  // descriptors 1 and 2.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execvp(args[0], args.data());
    // _exit skips atexit handlers; with exit, a failed exec would run the sandbox's Cleanup in the
    // child. 127 is the shell's status for a command not found.
    _exit(127);
  }
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return {};
  }
  // While the parent still held a write end, the read loop below would never see end of file.
  close(pipefd[1]);
  CommandResult r;
  char buf[4096];
  ssize_t n;
  // The output is drained before waitpid, because a command that fills the pipe blocks until
  // someone reads and would never exit.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.output.append(buf, n);
  close(pipefd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command ended by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

CommandResult Shell(const std::string& line) { return RunCommand({"/bin/sh", "-c", line}); }

pid_t SpawnTestChild(const std::string& test, const std::vector<std::string>& env, int report) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added: `report` is copied to 3 before 1 and 2 are replaced, so
  // it may itself be 1 or 2.
  if (report >= 0) posix_spawn_file_actions_adddup2(&fa, report, 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The caller's entries come first because getenv returns the first match, so they win over
  // inherited variables of the same name.
  std::vector<std::string> env_s = env;
  if (SandboxActive()) env_s.push_back(std::string(kInheritedSandboxEnv) + "=1");
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  // Pointers are taken only once env_s is complete; a later push_back could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool RunTestChildUntilReady(const std::string& test, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = SpawnTestChild(test, env, fds[1]);
  // With the parent's write end closed, a child that dies without reporting makes the read return
  // 0 instead of blocking.
  close(fds[1]);
  char buf[2];
  // The child should send both bytes in one write: a read that returns 1 counts as not ready.
  const bool ready = pid > 0 && read(fds[0], buf, 2) == 2;
  close(fds[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ready;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still 0, which asks the kernel to choose a port; getsockname then tells which. The
  // result is 0 when either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last check counts a condition that came true during the final sleep, and means `cond` runs
  // at least once even with a zero timeout.
  return cond();
}

// Gives an empty string when the file cannot be opened. Reading to the end also suits /proc files,
// whose reported size is 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> ThreadDirs(std::string_view thread) {
  std::vector<std::string> dirs;
  std::error_code ec;
  // comm ends in a newline, hence the one added to the name, and the kernel keeps only 15 bytes of
  // a thread name, so a longer `thread` matches nothing. A thread that exits meanwhile reads as
  // empty text.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (thread.empty() || ReadFile((t.path() / "comm").string()) == std::string(thread) + "\n")
      dirs.push_back(t.path().string());
  return dirs;
}

int64_t Wakeups(std::string_view thread) {
  int64_t total = 0;
  for (const auto& t : ThreadDirs(thread)) {
    std::istringstream status(ReadFile(t + "/status"));
    // Matching at the line start leaves out nonvoluntary_ctxt_switches. Threads that have exited
    // no longer count, so the sum can fall.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::atoll(line.c_str() + line.find(':') + 1);
  }
  return total;
}

bool ThreadsAsleep(std::string_view thread) {
  const auto dirs = ThreadDirs(thread);
  return !dirs.empty() && std::all_of(dirs.begin(), dirs.end(), [](const std::string& t) {
    // The state follows the name, which may hold spaces and parentheses.
    const std::string stat = ReadFile(t + "/stat");
    // In "7 (a) b) S 1" the last ')' ends the name, and the state is two characters further on. A
    // thread that has gone gives empty text and counts as not asleep.
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
  });
}

std::string BinaryDir() {
  const char* d = getenv("QTEL_BINARY_DIR");
  return d && *d ? d : QTEL_DEFAULT_BINARY_DIR;
}
std::string SourceDir() {
  const char* d = getenv("QTEL_SOURCE_DIR");
  return d && *d ? d : QTEL_DEFAULT_SOURCE_DIR;
}
std::string SamplesDir() {
  const char* d = getenv("QTEL_SAMPLES_DIR");
  // Going through SourceDir lets QTEL_SOURCE_DIR move the samples as well.
  return d && *d ? d : SourceDir() + "/testdata/samples";
}

NoNewThreads::NoNewThreads() {
  static_assert(sizeof(pthread_attr_t) <= sizeof saved_);
  auto* old = reinterpret_cast<pthread_attr_t*>(saved_);
  pthread_getattr_default_np(old);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // 1 << 46 bytes is 64 TiB. std::thread takes the process-wide default attributes, so this
  // reaches threads started by any code while the object lives.
  pthread_attr_setstacksize(&huge, size_t{1} << 46);
  pthread_setattr_default_np(&huge);
  pthread_attr_destroy(&huge);
}

NoNewThreads::~NoNewThreads() {
  auto* old = reinterpret_cast<pthread_attr_t*>(saved_);
  pthread_setattr_default_np(old);
  pthread_attr_destroy(old);
}

bool NoNewThreads::Possible() {
  // The guard restores the defaults on both returns.
  NoNewThreads guard;
  try {
    std::thread([] {}).join();
    return false;
  } catch (...) {
    return true;
  }
}

struct GuardedFifo::State {
  std::atomic<bool> done{false}, released{false};
  std::thread guard;
};

GuardedFifo::GuardedFifo(std::string path, std::chrono::milliseconds patience) : state_(std::make_shared<State>()) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
  // The thread holds a plain pointer to the state, which stays valid because the destructor joins
  // before state_ is released.
  state_->guard = std::thread([st = state_.get(), path, patience] {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!st->done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < until) continue;
      // Fails at once while no reader waits.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // The open has let a blocked reader go on, and the close that follows gives it end of
        // file.
        st->released = true;
        ::close(fd);
      }
    }
  });
}

GuardedFifo::~GuardedFifo() {
  // `done` must be set before the join, since the guard loop has no other way out.
  state_->done = true;
  state_->guard.join();
}

bool GuardedFifo::Released() const { return state_->released; }

}  // namespace qtel::testing

namespace qtel::testing {

SilentNameServer::SilentNameServer(int timeout_s, int attempts) {
  WriteFile(dir_ / "hosts", "127.0.0.1 localhost\n::1 localhost\n");
  WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.53\noptions timeout:" + std::to_string(timeout_s) +
                                      " attempts:" + std::to_string(attempts) + "\n");
  // Non-blocking, so that Queries can drain what has arrived and stop.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(0x7f000035);  // 127.0.0.53
  // The socket is bound before anything is mounted, so a failure here leaves /etc untouched.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why_ = std::string("cannot bind 127.0.0.53:53: ") + std::strerror(errno);
    return;
  }
  for (const char* dst : {"/etc/hosts", "/etc/resolv.conf"}) {
    // substr(5) drops "/etc/", so "/etc/hosts" is served from "hosts" in dir_.
    const std::string src = dir_ / std::string(dst).substr(5);
    if (::mount(src.c_str(), dst, nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("cannot bind-mount ") + dst + ": " + std::strerror(errno);
      return;
    }
    // Only mounts that succeeded are listed, so the destructor also undoes a half-finished setup.
    mounted_.push_back(dst);
  }
}

SilentNameServer::~SilentNameServer() {
  // Members are destroyed after this body, so the files are unmounted before dir_ deletes their
  // sources.
  for (const auto& m : mounted_) ::umount(m.c_str());
  if (fd_ >= 0) ::close(fd_);
}

int SilentNameServer::Queries() {
  char buf[2048];
  while (fd_ >= 0 && ::recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
  return queries_;
}

}  // namespace qtel::testing

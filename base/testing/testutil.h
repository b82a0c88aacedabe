#pragma once
// Small helpers shared by tests: temporary directories, running commands,
// free ports, waiting for a condition, reading files.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qtel::testing {

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string output;  // standard output and standard error, interleaved
};
// Runs argv (no shell) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);
// Runs a shell line; only for test set-up with fixed texts.
CommandResult Shell(const std::string& line);

// This test program started again as a child process that runs only the
// tests of the filter `test`, with `env` ("KEY=value") added to the
// environment; its standard output and error go to /dev/null, and `report`,
// when not -1, becomes its descriptor 3. Gives the child's process id, or -1.
// For tests that kill a process in the middle of its work.
pid_t SpawnTestChild(const std::string& test, const std::vector<std::string>& env, int report = -1);
// SpawnTestChild, waited for until the child has written two bytes to its
// descriptor 3, then killed: for a state that only a killed process leaves
// behind (an open write-ahead log, for one). Whether the child got there.
bool RunTestChildUntilReady(const std::string& test, const std::vector<std::string>& env);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// While it lives, every new thread fails to start (its stack cannot be
// mapped), so tests can show that a failed thread creation is handled.
// Possible() tells whether this process can be made to fail that way.
class NoNewThreads {
 public:
  NoNewThreads();
  ~NoNewThreads();
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  static bool Possible();

 private:
  unsigned char saved_[64];  // the default thread attributes
};

// In the sandbox only: /etc/hosts knows localhost alone and /etc/resolv.conf
// names one name server, a UDP socket on 127.0.0.53 that takes queries and
// never answers (each attempt waits `timeout_s`, `attempts` times). The
// files come back when it dies. Ready() is false when it could not be set up
// (Why() says why).
class SilentNameServer {
 public:
  explicit SilentNameServer(int timeout_s = 30, int attempts = 5);
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  // Queries received so far.
  int Queries();

 private:
  TempDir dir_;
  std::vector<std::string> mounted_;
  int fd_ = -1;
  int queries_ = 0;
  std::string why_;
};

// A FIFO at `path` for showing that a reader refuses it unread. Should a
// reader wait on it instead, the FIFO is opened for writing after
// `patience` (and again while readers wait), so that the test fails
// (Released() is true) instead of hanging.
class GuardedFifo {
 public:
  explicit GuardedFifo(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~GuardedFifo();
  GuardedFifo(const GuardedFifo&) = delete;
  GuardedFifo& operator=(const GuardedFifo&) = delete;
  bool Released() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// How often the threads of this process (only those named `thread`, when
// given) have gone to sleep so far (the sum of their voluntary context
// switches): what an idle process should not pile up.
int64_t Wakeups(std::string_view thread = {});
// The /proc directories of this process's threads named `thread` (of every
// thread when it is empty).
std::vector<std::string> ThreadDirs(std::string_view thread = {});
// True when there are threads named `thread` in this process and every one
// of them sleeps (waits in the kernel for something to happen) rather than
// runs or waits for a CPU.
bool ThreadsAsleep(std::string_view thread);

// The build directory and the source tree, for finding built programs and fixtures.
std::string BinaryDir();
std::string SourceDir();
// The third-party samples: QTEL_SAMPLES_DIR, else testdata/samples of the source tree.
std::string SamplesDir();

}  // namespace qtel::testing

#pragma once
// The queue directory reader: watches the directory, follows every queue file
// addressed to it like a growing log, hands each record with the method from
// the file's name to a handler, removes queues that are full or outdated and
// keeps a resume file for live queues it has to leave.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fsnotify/fsnotify.h"
#include "base/textfmt.h"
#include "tarrowind/fgw/fqueue.h"
#include "tarrowind/fgw/fs.h"
#include "tarrowind/fgw/settings.h"

namespace tarrowind::fgw {

// The identifier the agent's reader carries: queues must name it as their
// destination.
inline constexpr const char* kAgentReaderID = "quorvantel_gw";

// Called once per record, one record at a time per queue file and
// concurrently for different files. The payload is valid only during the
// call; a handler that keeps it copies it.
using MessageHandleFunc = std::function<void(const std::string& method, std::string_view payload)>;

class Reader {
 public:
  virtual ~Reader() = default;
  // "handler is nil", "reader already running", or a failure of the
  // directory watch. A base directory that cannot be made is logged and
  // made, and watched, once it can be.
  virtual base::Status Start(MessageHandleFunc handler) = 0;
  // The counters by name; reading resets all but the two concurrency values.
  virtual std::map<std::string, uint64_t> Statistics() = 0;
  // Stops and waits for every task; stopping a stopped reader does nothing.
  virtual base::Status Stop() = 0;
};

// "already processing": a second hand-off of a file that a worker has.
const base::Error& ErrAlreadyProcessing();
// A base directory that cannot be made yet.
const base::Error& ErrDirNotMade();
// How often a base directory that cannot be made yet is tried again.
inline constexpr base::Duration kDirRetryPeriod = std::chrono::seconds(5);

class FsReader : public Reader {
 public:
  ~FsReader() override;
  base::Status Start(MessageHandleFunc handler) override;
  std::map<std::string, uint64_t> Statistics() override;
  base::Status Stop() override;

  const EnvConfig& Settings() const { return cfg_; }
  // Where good news goes (a base directory made at last): not to the error
  // output, which reports each line. The debug output until set; set before
  // Start.
  void SetInfoLog(LogFunc info) { info_ = std::move(info); }
  // Where a state the reader works around goes (no base directory yet, no
  // file-change notification): a warning, not a failure to report. The
  // error output until set; set before Start.
  void SetWarnLog(LogFunc warn) { warn_ = std::move(warn); }

 private:
  friend base::Result<std::shared_ptr<FsReader>> NewFsReader(std::string, LogFunc, LogFunc,
                                                             std::shared_ptr<FileSystem>, const LookupFn&);
  FsReader(std::string id, LogFunc debug, LogFunc error, std::shared_ptr<FileSystem> fs, EnvConfig cfg);

  using WakeChannel = base::Channel<char>;

  // Ends the tasks and releases the watch; the caller holds life_mu_.
  void Teardown();
  void WatcherTask(base::Context stop);
  void PollerTask(base::Context stop);
  // Makes the base directory and watches it; ErrDirNotMade while it cannot
  // be made.
  base::Status WatchDir();
  // Handles `first` (when given), then what the work channel brings.
  void WorkerTask(base::Context stop, std::optional<FQueue> first);
  void DrainAvailableLogs();
  void HandOff(FQueue q);
  base::Status HandleFile(const FQueue& q, const base::Context& stop);
  void ReportFailure(const FQueue& q, const base::Error& err);
  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) {
    debug_(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    (info_ ? info_ : debug_)(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) {
    (warn_ ? warn_ : error_)(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void ErrorInfo(fmt::format_string<A...> f, A&&... a) {
    error_(fmt::format(f, std::forward<A>(a)...));
  }

  const std::string id_;
  const EnvConfig cfg_;
  const std::string dir_;
  const base::Duration read_delay_, poll_period_, fast_retry_delay_, backoff_start_, backoff_max_;
  LogFunc debug_, error_, info_, warn_;
  std::shared_ptr<FileSystem> fs_;
  MessageHandleFunc handler_;

  std::mutex life_mu_;  // one Start or Stop at a time
  std::mutex stop_mu_;  // guards stop_ and watcher_
  std::optional<base::WithCancelResult> stop_;
  std::unique_ptr<base::fsnotify::Watcher> watcher_;
  // The base directory is made and watched; written by Start before the
  // tasks run, then by the poller alone.
  std::atomic<bool> watching_ = false;
  std::string said_dir_failure_;
  std::shared_ptr<base::Channel<FQueue>> work_;
  std::thread watcher_task_, poller_task_;
  // Workers start as queues arrive, up to FsMaxConcurrentQueues, and stay
  // until the reader stops: an idle agent holds no thread (each a stack and
  // a malloc arena) for queues it does not have.
  std::mutex workers_mu_;  // guards workers_ and idle_workers_
  std::vector<std::thread> workers_;
  // Workers waiting for a queue that no hand-off has claimed yet.
  size_t idle_workers_ = 0;
  base::Context workers_stop_ = base::Context::Background();

  std::mutex read_mu_;  // guards read_map_
  std::map<std::string, std::shared_ptr<WakeChannel>> read_map_;

  // Queue files whose header failure was reported, by path, with the file
  // and the failure: the same file failing the same way is not reported
  // again.
  std::mutex broken_mu_;
  std::map<std::string, std::pair<uint64_t, std::string>> broken_;

  struct Counters {
    std::atomic<uint64_t> messages_processed{0}, queues_processed{0}, queues_cleaned{0}, queues_failed{0},
        full_queues{0}, expired_queues{0}, current_concurrent{0}, max_concurrent{0}, overflow{0}, foreign{0};
  } counters_;
};

// Loads the settings ("failed to load environment configuration: %w") and
// wraps the error callback for reporting. The reader does not run yet.
base::Result<std::shared_ptr<FsReader>> NewFsReader(std::string id, LogFunc debug, LogFunc error,
                                                    std::shared_ptr<FileSystem> fs = OsFS(),
                                                    const LookupFn& lookup = GetEnv);

}  // namespace tarrowind::fgw

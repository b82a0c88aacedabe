#pragma once
// The service token: read from the file the companion agent keeps, reloaded
// whenever that file changes, and renewed through the companion agent when
// it is 22 hours old.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/taskgroup.h"
#include "base/error.h"
#include "base/fsnotify/fsnotify.h"
#include "base/textfmt.h"
#include "tarrowind/common/rpc/rpc.h"

namespace tarrowind::common::token {

inline constexpr base::Duration kTokenExpirationThreshold = std::chrono::hours(22);
// The next check after a fresh token comes half an hour after it turns old.
inline constexpr base::Duration kRecheckMargin = std::chrono::minutes(30);
inline constexpr base::Duration kMaxRetryDelay = std::chrono::seconds(60);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class TokenManager {
 public:
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // Sets up the watch and starts the tasks; returns at once.
  void Start();
  // Ends every task and waits for them. The token stays readable.
  void Stop();

  // The current token; empty when there is none.
  std::string GetToken() const;
  // Asks the companion agent to renew the token; reloads it on success.
  base::Status RefreshToken();

  // The age check: renews an old token and returns the delay until the next
  // check.
  base::Duration CheckTokenExpirationAndRefresh();

 private:
  friend base::Result<std::unique_ptr<TokenManager>> NewTokenManager(base::Duration, std::string,
                                                                     std::shared_ptr<rpc::AgentCommunicator>, WallClock);
  TokenManager(base::Duration check_interval, std::string token_path, std::shared_ptr<rpc::AgentCommunicator> comm,
               std::unique_ptr<base::fsnotify::Watcher> watcher, WallClock now);

  void LoadToken();
  // Watches the token file's directory, so that a file replaced by rename
  // is seen as well as one written in place.
  base::Status Watch();
  void StartWaiting();
  // The token file that was missing is there: logged and loaded.
  void FileDetected();
  void WaitingTask();
  void EventTask();
  void ExpiryTask();
  void Spawn(void (TokenManager::*task)());

  const base::Duration check_interval_;
  const std::string token_path_;
  const std::string token_dir_;
  std::shared_ptr<rpc::AgentCommunicator> agent_comm_;
  std::unique_ptr<base::fsnotify::Watcher> watcher_;
  WallClock now_;
  int refresh_failures_ = 0;  // the expiry task's alone

  mutable std::shared_mutex mu_;  // guards token_
  std::string token_;

  base::WithCancelResult stop_;
  std::mutex tasks_mu_;  // guards waiting_, stopped_
  // At most the event, expiry and waiting tasks; finished ones are joined
  // when the next one starts.
  base::TaskGroup tasks_{base::Context::Background(), {.max_tasks = 3, .on_crash = {}}};
  bool waiting_ = false;
  bool stopped_ = false;
  // The file was missing at Start and its directory is watched for it.
  std::atomic<bool> awaiting_file_{false};
};

// Creates the file-change watcher; reads no file.
base::Result<std::unique_ptr<TokenManager>> NewTokenManager(
    base::Duration files_wait_interval, std::string token_path, std::shared_ptr<rpc::AgentCommunicator> agent_comm,
    WallClock now = [] { return std::chrono::system_clock::now(); });

}  // namespace tarrowind::common::token

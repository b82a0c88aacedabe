#pragma once
// Plugin "ConfigWatcher": when the local settings file or the drop-in
// directory changes, asks the companion agent to apply the settings again and
// hands its answer to the rules manager as an UpdateRules envelope.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fsnotify/fsnotify.h"
#include "base/sync.h"
#include "tarrowind/common/dedup/dedup.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::configwatcher {

inline constexpr const char* kName = "ConfigWatcher";

class ConfigWatcher : public Plugin {
 public:
  ~ConfigWatcher() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  const std::string& SystemConfDir() const { return system_conf_dir_; }
  const std::string& LocalConfFile() const { return local_conf_file_; }

 private:
  friend base::Result<std::shared_ptr<ConfigWatcher>> New(base::Duration, const std::string&, const std::string&,
                                                          const std::string&,
                                                          std::shared_ptr<common::rpc::AgentCommunicator>);
  ConfigWatcher(base::Duration delay, std::string app_conf_dir, std::string system_conf_dir,
                std::string local_conf_file, std::shared_ptr<common::rpc::AgentCommunicator> comm,
                std::unique_ptr<base::fsnotify::Watcher> watcher);

  void WatchLoop();
  bool Counts(const base::fsnotify::Event& ev) const;
  void React(const std::string& path);

  std::unique_ptr<base::fsnotify::Watcher> watcher_;
  const std::string app_conf_dir_;
  const std::string system_conf_dir_;
  const std::string local_conf_file_;
  std::shared_ptr<Writer> bus_;
  std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator_;
  std::shared_ptr<logger::Logger> logger_;
  base::WithCancelResult done_;

  std::mutex mu_;  // guards stopped_ against reactions beginning
  bool stopped_ = false;
  base::WaitGroup wg_;  // the watch task and reactions in progress
  std::thread watch_task_;
  // Last, so that it goes first: its destruction waits for running reactions.
  std::unique_ptr<common::dedup::Handler> dedup_handler_;
};

// Creates the file-change watcher and the debounce handler; watches nothing yet.
base::Result<std::shared_ptr<ConfigWatcher>> New(base::Duration delay, const std::string& app_conf_dir,
                                                 const std::string& system_conf_dir_name,
                                                 const std::string& local_conf_file_name,
                                                 std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator);

}  // namespace tarrowind::plugins::configwatcher

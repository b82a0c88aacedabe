#pragma once
// Plugin "CPHULK": follows cPanel's brute-force protection log and turns
// each "Login Blocked" line into an incident; incidents travel in batches.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/filetail/filetail.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::sensor::cphulk {

inline constexpr const char* kName = "CPHULK";
inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(10);

// The hosting panel's name ("cPanel", "Plesk", ...), asked at Start.
using HostingPanelFn = std::function<std::string()>;
// This host's panel, as the control-panel detection finds it.
std::string HostingPanelName();

// The incident of one log line, or none when the line is not a block line.
base::Result<std::optional<messages::Incident>> ParseLine(const std::string& raw);
// The line without non-printable, non-ASCII and "<", ">", ";" characters.
std::string CleanLine(const std::string& raw);

class CpHulk : public Plugin, public WithIntake {
 public:
  CpHulk(std::shared_ptr<common::config_reader::ConfigReader> config, HostingPanelFn hosting_panel);
  ~CpHulk() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // The log is followed no further; what was read and not yet on the bus
  // stays behind the saved offset and is read again at the next start.
  void StopIntake() override { Stop(); }
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

 private:
  void Work();
  void HandleLine(const common::filetail::LineRef& line);
  void SendBatch();

  std::string path_;
  std::shared_ptr<common::config_reader::ConfigReader> config_;
  HostingPanelFn hosting_panel_;
  std::shared_ptr<Writer> bus_;
  base::WithCancelResult stop_ = base::WithCancel(base::Context::Background());
  std::thread worker_;
  base::StopSignal worker_done_;
  std::atomic<bool> stopped_{false};  // Stop runs once: at the end of the intake
  std::shared_ptr<common::filetail::FileTailer> tailer_;
  uint64_t taken_ = 0;     // the last line taken from the follower
  bool refused_ = false;   // a batch the bus did not take
  base::Duration interval_ = kDefaultInterval;
  std::vector<messages::Incident> batch_;
  std::shared_ptr<logger::Logger> log_;
};

// What the agent's plugin list calls.
std::shared_ptr<CpHulk> New(std::shared_ptr<common::config_reader::ConfigReader> config,
                            HostingPanelFn hosting_panel = HostingPanelName);

}  // namespace tarrowind::plugins::sensor::cphulk

#pragma once
// Plugin "control_panel_protector": when the maker's correlation server
// reports hosting-panel accounts as compromised, asks the companion agent to
// force a password reset of each, if the server's settings allow it, and
// records each reset as an incident.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::controlpanelprotector {

inline constexpr const char* kName = "control_panel_protector";

class ControlPanelProtectorPlugin : public Plugin {
 public:
  ControlPanelProtectorPlugin(std::shared_ptr<common::rpc::AgentCommunicator> agent,
                              std::shared_ptr<common::config_reader::ConfigReader> reader);

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override {}
  void Wait() override {
    failures_.Flush();
    disabled_.Flush();
    resets_.Flush();
    incidents_->Flush();
  }
  std::vector<MessageSubscriber> Subscribers() override;

  void ProcessPasswordResetMessage(const messages::Envelope& env);

 private:
  // `shown`: the name as log lines show it.
  base::Status ForceResetUserPassword(const std::string& username, const std::string& shown);
  // `shown`: the name as the incident's texts show it.
  void SendIncident(const std::string& shown, const std::string& txid);

  std::shared_ptr<Writer> bus_;
  std::shared_ptr<common::rpc::AgentCommunicator> agentCommunicator_;
  std::shared_ptr<common::config_reader::ConfigReader> configReader_;
  std::shared_ptr<logger::Logger> logger_;
  // The account names are the correlation server's: a server that sends
  // resets without end gets a few error lines and a count, as its other
  // commands do.
  logger::LineLimiter failures_{logger_, "the correlation server's password resets"};
  // Its resets while they are off: the line that says so, once per command.
  logger::LineLimiter disabled_{logger_, "password resets skipped as they are disabled", 10, std::chrono::minutes(1),
                                logger::Level::Info};
  // Its resets that go ahead: each name's info line; and, a kind of its own,
  // the manager's line about the incident that records each.
  logger::LineLimiter resets_{logger_, "accounts whose password is reset", 10, std::chrono::minutes(1),
                              logger::Level::Info};
  std::shared_ptr<logger::LineLimiter> incidents_ = std::make_shared<logger::LineLimiter>(
      logger_, "incidents that record password resets", 10, std::chrono::minutes(1), logger::Level::Info);
};

std::shared_ptr<ControlPanelProtectorPlugin> New(std::shared_ptr<common::rpc::AgentCommunicator> agent,
                                                 std::shared_ptr<common::config_reader::ConfigReader> reader);

}  // namespace tarrowind::plugins::controlpanelprotector

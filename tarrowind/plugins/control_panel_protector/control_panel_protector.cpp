/*
 * Turns one password-reset message into a request to the companion agent for each username and an
 * incident for each request that succeeds. The callback from Subscribers leads to
 * ProcessPasswordResetMessage, which checks the content and the settings before it calls
 * ForceResetUserPassword and then SendIncident for a name. The line limiters are shared by all
 * messages, so a flood of them can't flood the log. Start must run before the first message,
 * because SendIncident uses the bus stored there.
 */
#include "tarrowind/plugins/control_panel_protector/control_panel_protector.h"

#include <chrono>

#include "base/textfmt.h"

namespace tarrowind::plugins::controlpanelprotector {

using messages::MessageType;

ControlPanelProtectorPlugin::ControlPanelProtectorPlugin(std::shared_ptr<common::rpc::AgentCommunicator> agent,
                                                         std::shared_ptr<common::config_reader::ConfigReader> reader)
    : agentCommunicator_(std::move(agent)),
      configReader_(std::move(reader)),
      logger_(logger::Named("ControlPanelProtectorPlugin")) {}

std::shared_ptr<ControlPanelProtectorPlugin> New(std::shared_ptr<common::rpc::AgentCommunicator> agent,
                                                 std::shared_ptr<common::config_reader::ConfigReader> reader) {
  return std::make_shared<ControlPanelProtectorPlugin>(std::move(agent), std::move(reader));
}

base::Status ControlPanelProtectorPlugin::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  return {};
}

std::vector<MessageSubscriber> ControlPanelProtectorPlugin::Subscribers() {
  // The callback holds a bare pointer to the plugin, which must therefore outlive the
  // subscription.
  return {{MessageType::EnduserPasswordReset, [this](messages::Envelope env) { ProcessPasswordResetMessage(env); }}};
}

void ControlPanelProtectorPlugin::ProcessPasswordResetMessage(const messages::Envelope& env) {
  const auto* msg = env.Content.As<messages::MessageEnduserPasswordReset>();
  if (!msg) {
    logger_->Errorf("Malformed message content: {}", env.Content.Print());
    return;
  }
  // Asked for on each message and not kept in the plugin.
  auto cp = configReader_->GetSection<common::config_reader::ControlPanel>("CONTROL_PANEL");
  if (!cp) {
    // Once for each state of the file, not for every message.
    if (configReader_->NewFailure("control panel protector", cp.error()))
      logger_->Errorf("Failed to read CONTROL_PANEL config: {}", cp.error());
    return;
  }
  if (!cp->CompromisedUserPasswordReset) {
    if (disabled_.Allow()) logger_->Info("compromised_user_password_reset is disabled, skipping");
    return;
  }
  // An absent list of names is not an error; there is just nothing to reset.
  if (!msg->Usernames) return;
  for (const auto& name : *msg->Usernames) {
    // The companion agent gets the name as the server sent it; logs and the
    // incident get it escaped and clipped, so that a name can neither forge
    // a line nor fill the logs, the error reports and the database.
    const std::string shown = base::EscapeClip(name);
    // A failure ends the work for this name alone: it gets no incident, and the loop goes on with
    // the next.
    if (auto st = ForceResetUserPassword(name, shown); !st) {
      if (failures_.Allow()) logger_->Errorf("Failed to reset password for user {}: {}", shown, st.error());
      continue;
    }
    SendIncident(shown, env.TxID);
  }
}

base::Status ControlPanelProtectorPlugin::ForceResetUserPassword(const std::string& username,
                                                                 const std::string& shown) {
  if (resets_.Allow()) logger_->Infof("force resetting password for user: {}", shown);
  common::rpc::AgentPayload req{{"enduser", "password", "reset"}, nlohmann::json{{"username", username}}};
  // The answer's content is not looked at: success means that SendRequest reported no error.
  if (auto r = agentCommunicator_->SendRequest(req, false); !r)
    return base::Fail(base::Errorf("failed to send request to RPC socket: {}", r.error()));
  // The level is checked first so that the request is not encoded again for a line that would be
  // dropped.
  if (logger_->Enabled(logger::Level::Debug))
    logger_->Debugf("successfully sent of message to reset password: {}",
                    base::EscapeClip(common::rpc::EncodePayload(req).value_or(std::string())));
  return {};
}

void ControlPanelProtectorPlugin::SendIncident(const std::string& shown, const std::string& txid) {
  messages::Incident inc;
  inc.Rule = "1";
  inc.Retries = 0;
  inc.Severity = 15;  // an OSSEC-style level: the most severe
  inc.PluginID = kName;
  inc.Name = "cPanel account password reset for user " + shown;
  inc.Message = "cPanel account " + shown + " is compromised. Password reset.";
  // Whole seconds since the Unix epoch as decimal text, fractions cut off; it is the time the
  // incident is made, not that of the server's message.
  inc.Timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto env = std::make_shared<messages::Envelope>();
  env->Type = MessageType::SensorIncident;
  // The content is a list even for one incident. Each name gets its own envelope, so three
  // successful resets send three.
  env->Content = std::vector<messages::Incident>{std::move(inc)};
  // Carries over the identifier of the message that caused the reset, which ties the incident to
  // it.
  env->TxID = txid;
  // Shared ownership keeps the limiter alive for as long as an envelope still refers to it.
  env->LineLimit = incidents_;
  bus_->Send(std::move(env));
}

}  // namespace tarrowind::plugins::controlpanelprotector

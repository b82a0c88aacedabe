#pragma once
// Plugin "CorrelationClient": owns the channel to the maker's correlation
// server and acts on the server's commands, one at a time in arrival order,
// by a request to the companion agent or an envelope for the plugins that
// own the work.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/clienttel/correlation_client/connector.h"
#include "tarrowind/plugins/clienttel/correlation_client/persistent_connector/persistent_connector.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::clienttel::correlationclient {

inline constexpr const char* kName = "CorrelationClient";

class CorrelationClient : public Plugin {
 public:
  CorrelationClient(std::shared_ptr<Connector> connector, std::shared_ptr<common::rpc::AgentCommunicator> agent,
                    std::shared_ptr<logger::Logger> log);
  ~CorrelationClient() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // Acts on one server message.
  void ProcessMessage(const schema::ServerMessage& m);

 private:
  void HandleIncomingMessages();
  base::Status Request(std::vector<std::string> command, nlohmann::json params);

  std::shared_ptr<Connector> connector_;
  std::shared_ptr<common::rpc::AgentCommunicator> agent_;
  std::shared_ptr<logger::Logger> log_;
  // A server that sends failing commands without end gets a few error lines
  // and a count, not a line each.
  logger::LineLimiter failures_{log_, "the correlation server's commands"};
  // The plugin manager's lines about the envelopes its commands become.
  std::shared_ptr<logger::LineLimiter> handled_ = std::make_shared<logger::LineLimiter>(
      log_, "the correlation server's commands handled", 10, std::chrono::minutes(1), logger::Level::Info);
  std::shared_ptr<Writer> bus_;
  base::WithCancelResult done_;
  std::thread consumer_;
};

// The plugin over a persistent connector with `o` (its logger is set here).
std::shared_ptr<CorrelationClient> New(persistentconnector::Options o,
                                       std::shared_ptr<common::rpc::AgentCommunicator> agent);

// As the agent's plugin set-up builds it. Cannot fail.
std::shared_ptr<CorrelationClient> New(std::string host, std::string port, bool use_ssl,
                                       base::Duration backoff_max_interval, base::Duration backoff_max_elapsed_time,
                                       double backoff_multiplier, base::Duration connect_timeout,
                                       std::shared_ptr<common::rpc::AgentCommunicator> agent,
                                       persistentconnector::IdentityProvider identity);

// The text form of a server message in error lines: &{Method Payload Meta}.
std::string PrintServerMessage(const schema::ServerMessage& m);

}  // namespace tarrowind::plugins::clienttel::correlationclient

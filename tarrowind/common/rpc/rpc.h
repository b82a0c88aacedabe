#pragma once
// The link to the companion agent: one JSON request line per connection over
// its Unix socket, and, when asked, the reply text.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/textfmt.h"

namespace tarrowind::common::rpc {

// The companion agent's socket.
inline constexpr const char* kDefaultSocketPath = "/run/rovovazerarurod/simple_rpc.sock";
// How long a waiting request gives the whole reply.
inline constexpr base::Duration kReplyTimeout = std::chrono::seconds(20);

struct AgentPayload {
  std::vector<std::string> Command;  // "command"
  nlohmann::json Params;             // "params"; null when not given
};

class AgentCommunicator {
 public:
  virtual ~AgentCommunicator() = default;
  // Sends the request; with `wait`, returns the raw reply (its newline kept).
  virtual base::Result<std::string> SendRequest(const AgentPayload& payload, bool wait) = 0;
};

// Opens nothing: a missing socket shows at the first request.
std::shared_ptr<AgentCommunicator> NewAgentCommunicator(std::string socket_path,
                                                        base::Duration reply_timeout = kReplyTimeout);

// The request line without its newline, keys in the order "command", "params".
base::Result<std::string> EncodePayload(const AgentPayload& payload);

}  // namespace tarrowind::common::rpc

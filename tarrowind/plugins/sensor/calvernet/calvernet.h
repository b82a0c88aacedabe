#pragma once
// Plugin "CalverNetSensor": the web shield reports solved captchas on a Unix
// socket that the agent makes for it; each solved captcha becomes an unblock
// request for the visitor's address.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fdio.h"
#include "base/sync.h"
#include "tarrowind/common/unixsock/slots.h"
#include "tarrowind/common/unixsock/unixsock.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::sensor::calvernet {

inline constexpr const char* kName = "CalverNetSensor";

// Bounds on the connections: each one read at once has a thread, so
// without them a local peer could exhaust the agent's threads or
// descriptors.
struct Limits {
  int maxConnections = 128;
  // Connections held while the web shield writes nothing (beyond it the
  // one idle longest is closed); 0: a quarter of the descriptor limit.
  size_t maxIdleConnections = 0;
  // A socket file that was removed (or its directory) is made again. The
  // kernel says when; where its directory cannot be watched, the file is
  // looked for this often.
  base::Duration socketCheckInterval = std::chrono::seconds(10);
};

class CalverNetSensor : public Plugin, public WithIntake, public std::enable_shared_from_this<CalverNetSensor> {
 public:
  // `user` owns the socket file (its user and primary group); the socket's
  // directory stays the agent's, as other sockets share it.
  CalverNetSensor(std::string socket_path, std::string user, Limits limits = {});
  ~CalverNetSensor() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // The web shield's stream is read no further; a steady stream would
  // otherwise keep the stop waiting for the bus to be quiet.
  void StopIntake() override { Stop(); }
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // One frame's body.
  void ProcessMessage(std::string_view body);

 private:
  friend class ShieldConn;
  void AcceptConnections();
  // Makes the socket file again when it is gone, on a new listener that
  // takes the old one's descriptor; true then. `event`: the watch may have
  // events, which may not concern the file.
  bool CheckSocketFile(bool event);
  common::unixsock::Options SocketOptions() const;

  const std::string socketPath_;
  const std::string user_;
  std::mutex mu_;
  bool started_ = false;
  base::UniqueFd listener_;
  // Says when to look at the socket file; the timed look is only for when
  // it cannot.
  std::unique_ptr<common::unixsock::SocketFileWatch> socketWatch_;
  const base::Duration checkInterval_;
  std::optional<uid_t> owner_;
  std::optional<gid_t> group_;
  std::shared_ptr<Writer> bus_;
  base::WithCancelResult stop_ = base::WithCancel(base::Context::Background());
  base::WaitGroup wg_;
  common::unixsock::ConnSlots slots_;
};

std::shared_ptr<CalverNetSensor> New(std::string socket_path, std::string user, Limits limits = {});

}  // namespace tarrowind::plugins::sensor::calvernet

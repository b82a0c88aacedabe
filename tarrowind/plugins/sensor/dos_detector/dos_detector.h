#pragma once
// Plugin "DosDetector": at the configured interval it counts the host's
// established TCP connections per remote address and local port and reports
// every pair above its limit as an incident. It runs while the firewall
// strategy is PRIMARY_IDS (and from start-up until a strategy is known).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::sensor::dosdetector {

inline constexpr const char* kName = "DosDetector";

// One socket of the host's connection table.
struct Connection {
  std::string remote;  // address text
  int localPort = 0;
  std::string status;  // "ESTABLISHED", ...; TCP only
};
// The TCP sockets of the host (IPv4 and IPv6): the established ones from
// the kernel's socket diagnostics, or, where those are missing, all of
// TableConnections.
base::Result<std::vector<Connection>> HostConnections();
// Every TCP socket of the host read from /proc/net/tcp and tcp6.
base::Result<std::vector<Connection>> TableConnections();
// How many TCP sockets of both families the host's network namespace
// holds, from /proc/net/sockstat and sockstat6: every established
// connection among them, listeners and others too.
base::Result<int64_t> TCPSocketsInUse();
// The address of every interface, as text in the form of `remote` above.
base::Result<std::vector<std::string>> LocalIPAddresses();

class DosDetector : public Plugin, public WithIntake, public std::enable_shared_from_this<DosDetector> {
 public:
  // `retry` is how often a missing or bad configuration is read again.
  explicit DosDetector(std::shared_ptr<common::config_reader::ConfigReader> config,
                       base::Duration retry = std::chrono::seconds(5));
  ~DosDetector() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // No further look at the connection table once the agent stops.
  void StopIntake() override { Stop(); }
  std::vector<MessageSubscriber> Subscribers() override;
  void Wait() override;

  void CheckStrategy(const messages::Envelope& env);
  // One check of the connection table. Its reports wait while the bus holds
  // as much unhandled work as it takes, until `ctx` ends.
  void CheckConnections(const base::Context& ctx = base::Context::Background());

 private:
  void Work(base::Context ctx);

  std::shared_ptr<common::config_reader::ConfigReader> config_;
  const base::Duration retry_;
  std::mutex mu_;
  bool active_ = false;
  std::shared_ptr<Writer> bus_;
  base::CancelFunc cancel_;
  base::WaitGroup wg_;
};

std::shared_ptr<DosDetector> New(std::shared_ptr<common::config_reader::ConfigReader> config);

}  // namespace tarrowind::plugins::sensor::dosdetector

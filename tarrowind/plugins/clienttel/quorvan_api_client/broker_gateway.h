#pragma once
// The broker gateway for the broker's whole life: a broker that comes up
// after the agent started, or is restarted on another port, hands the
// gateway a new connection, and consuming goes on over it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/natsbus/server.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/gateway.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

class GWBrokerSlot : public GWMonitor {
 public:
  // Makes the gateway that consumes over one connection.
  using Make = std::function<std::shared_ptr<GWMonitor>(common::natsbus::Connection)>;
  // `first`: the connection of the start-up; none when the broker was not
  // there yet.
  GWBrokerSlot(Make make, common::natsbus::Connection first, std::shared_ptr<logger::Logger> log);
  // Starts the gateway over the start-up's connection; its failure is the
  // start's.
  base::Status Start(GWHandler handler, GWReporters reporters) override;
  base::Status Stop() override;
  // Consumes over `nc` from now on, in place of the connection before it;
  // nothing once stopped. A gateway that fails to start is logged. Waits
  // for nothing the old gateway does (its handler may be waiting for the
  // API): the old connection is closed first, and the old gateway ends in
  // the background; Stop waits for it.
  void Attach(common::natsbus::Connection nc);

 private:
  const Make make_;
  const std::shared_ptr<logger::Logger> log_;
  std::mutex mu_;
  std::shared_ptr<GWMonitor> current_;
  common::natsbus::Connection conn_;  // current_'s
  bool started_ = false;
  bool stopped_ = false;
  // Replaced gateways, each stopped on a thread of its own.
  struct Retiring {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<GWMonitor> unstopped;  // no thread could be had
  };
  std::vector<Retiring> retiring_;
  GWHandler handler_;
  GWReporters reporters_;
};

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

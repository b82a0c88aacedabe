#pragma once
// Keeps the local broker running for the agent's whole life: a broker that
// could not be had at start-up is tried again, and one that ends by itself
// is started again, each with a growing pause between tries. The agent's
// sensors and blocking never wait for it.
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/natsbus/server.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::natsbus {

struct Backoff {
  base::Duration first = std::chrono::seconds(1);
  base::Duration most = std::chrono::minutes(1);
  // A broker that ran this long before it ended is restarted after `first`
  // again.
  base::Duration healthy = std::chrono::minutes(1);
  // How often a running broker is looked at where the kernel cannot tell
  // when it ends (no process descriptor).
  base::Duration poll = std::chrono::milliseconds(500);
};

class Supervisor {
 public:
  Supervisor(std::shared_ptr<logger::Logger> log, Config cfg, Backoff backoff = {});
  // Stop.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The consumer's connection to a started server, made before Watch: one
  // that closes while its broker still runs is replaced as a restart's is.
  base::Result<Connection> ConnectConsumer(Server& server);
  // Watches a started server from now on. Called once, or RetryLater.
  void Watch(std::unique_ptr<Server> server);
  // No broker could be had at start-up: one is made and started in the
  // background until it runs, then watched.
  void RetryLater();
  // Given a fresh in-process connection whenever the consumer has none to
  // the running broker: the first broker after a start-up without one,
  // every restarted one, on its old port or another (a connection never
  // reconnects by itself), and the same broker again when the consumer's
  // connection to it closed while it runs (cut by the network or by the
  // broker; at once the first time, and with a growing pause while it keeps
  // closing). Called at once when that is so already.
  // Calls come one at a time, in order, on the keeper's thread: the
  // consumer takes the connection without waiting on anything.
  void OnNewAddress(std::function<void(Connection)> consume);
  // The running broker's figures; "natsbus: server is not running" while
  // there is none.
  base::Result<ServerStats> Stats();
  // The agent stops: no broker is started or restarted from now on, and the
  // running one serves its clients until Stop.
  void EndRestarts();
  // Ends the tries and the watch and stops the broker, within about the
  // broker's shutdown time: a try still under way is left to end by itself
  // and stops what it started. Idempotent.
  void Stop();

 struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarrowind::common::natsbus

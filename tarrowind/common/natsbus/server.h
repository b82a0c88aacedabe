#pragma once
// The local message broker that other programs of the product publish API
// messages to. The broker is Debian's nats-server, run as a supervised child
// that listens on loopback only, demands a fresh random token and keeps the
// persistent stream "API_OUTBOUND" that the agent's API client consumes.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nats/nats.h>

#include "base/error.h"
#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/common/natsbus/bpf_guard.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::natsbus {

inline constexpr const char* kStreamName = "API_OUTBOUND";
inline constexpr const char* kStreamSubjects = "quorvan.api.>";
inline constexpr const char* kConsumerName = "api-client";

struct Config {
  std::string StoreDir = "/var/quorvantel/nats";
  int64_t MaxStoreSize = 268435456;
  int64_t MaxMemorySize = 16777216;
  base::Duration StartupTimeout{};   // 10 s when 0 or less
  base::Duration ShutdownTimeout = std::chrono::seconds(5);  // 10 s when 0 or less
  uint16_t Port = 44222;
  std::string TokenFilePath = "/var/run/quorvantel/nats.token";
  std::string AddrFilePath = "/var/run/quorvantel/nats.addr";  // empty: none
  bool EnableBPFGuard = true;
  int32_t MaxPayload = 10485760;  // 10485760 when 0 or less
  // Where the guard attaches; empty fields keep the host's defaults.
  GuardHost Guard;
};

struct ServerStats {
  bool Healthy = false;
  int64_t MemBytes = 0;
  uint64_t StoreBytes = 0;
  int64_t StoreMaxBytes = 0;
  uint64_t APIErrorsTotal = 0;
  bool StreamFound = false;
  uint64_t StreamMsgs = 0;
  uint64_t StreamBytes = 0;
  int64_t StreamMaxMsgs = 0;
  int64_t StreamMaxBytes = 0;
  bool ConsumerFound = false;
  uint64_t ConsumerNumPending = 0;
  int ConsumerNumAckPending = 0;
  int ConsumerNumRedelivered = 0;

  double StreamFullRatio() const;
};

// A client connection; closed and released when the last owner lets go.
using Connection = std::shared_ptr<natsConnection>;

// The broker process: started, waited on for readiness, stopped.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Status Start() = 0;
  // True once a client holding the token can connect, within `timeout`.
  virtual bool ReadyForConnections(base::Duration timeout) = 0;
  // The port it listens on, once ready; 0 when it reported none.
  virtual uint16_t ListenPort() const = 0;
  virtual void Shutdown() = 0;
  // Waits for the process to end; false when `timeout` passed first.
  virtual bool WaitForShutdown(base::Duration timeout) = 0;
  virtual pid_t Pid() const = 0;
  // True once the process has ended (it is reaped then).
  virtual bool Exited() = 0;
  // The broker's last line of output, to tell why it did not come up.
  virtual std::string LastOutput() = 0;
  // Readable once the process has ended; -1 when the kernel gives none.
  virtual int ExitFd() const { return -1; }
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<logger::Logger> log, Config cfg);
  ~Server();

  // A failed start shuts down what it began and removes the private
  // directory (with the run's token) at once.
  base::Status Start();
  // `on_closed`, when given, is called once, on a thread of the client
  // library, when the connection closes while someone still holds it: the
  // broker went away, or the connection was cut while the broker runs. It
  // must not wait on anything.
  base::Result<Connection> InternalConnect(std::function<void()> on_closed = {});
  base::Result<ServerStats> Stats();
  // Stops the broker and removes every file of the run, the private
  // directory included: the agent ends with an explicit exit, so nothing may
  // be left to destructors.
  void Stop();

  // True once the broker has ended by itself, without Stop.
  bool BrokerExited();
  // Why it ended, as far as it said: its last line of output.
  std::string LastBrokerOutput();
  // Readable once the broker has ended by itself; -1 when there is no such
  // descriptor, and the broker must be looked at now and then instead.
  int ExitFd();
  // Starts an ended broker again with the token and over the store it had,
  // on the port it had; with that port taken, on one the system chooses, as
  // the start does, and the address file says so. The agent's connections
  // to the ended broker stay closed: new ones are made to this one.
  base::Status Restart();

  uint16_t ActualPort() const { return actual_port_.load(); }
  const std::string& AuthToken() const { return auth_token_; }

 private:
  Server() = default;
  base::Status StartSteps();
  void RemovePrivateDir();
  base::Status BringUp();
  // Starts the broker and waits until clients can connect; one that does
  // not come up has said why, if it said anything, and is shut down.
  base::Result<std::unique_ptr<Engine>> Launch(std::unique_ptr<Engine> engine);
  // `first`, configured for `port`; when it does not come up there, a broker
  // on a port of the system's choosing.
  base::Result<std::unique_ptr<Engine>> LaunchOrFallBack(std::unique_ptr<Engine> first, uint16_t port);
  base::Status WriteFiles();
  // The connection the statistics are asked over, kept between samples: a
  // connection per sample costs both sides a hand-shake and the client two
  // threads every time.
  base::Result<Connection> StatsConnection();
  void CleanupAfterFailedStart();
  void RemoveFiles();

  std::unique_ptr<Engine> ns_;
  Config cfg_;
  std::shared_ptr<logger::Logger> log_;
  std::string auth_token_;
  std::atomic<uint16_t> actual_port_{0};
  std::unique_ptr<BPFGuard> bpf_guard_;
  std::mutex mu_;
  bool stopped_ = false;
  std::mutex stats_mu_;
  Connection stats_conn_;
  std::string private_dir_;
  int owner_lock_ = -1;  // flock held on the private directory's lock file
};

// Provisions the stream and its durable consumer over `js`: creates what is
// missing, updates an existing stream to these limits, and leaves an
// existing consumer as it is.
base::Status EnsureAPIOutboundStream(jsCtx* js, int64_t max_msgs, int64_t max_bytes, base::Duration max_age,
                                     int32_t max_msg_size);

// Connects to a broker on loopback with a token (for local publishers and
// tests). The connection is closed for good when the broker goes away or the
// connection is cut: it never connects again by itself. `on_closed` as for
// InternalConnect; letting go of the connection's last holder closes it
// without calling it.
base::Result<Connection> Connect(uint16_t port, const std::string& token, base::Duration timeout,
                                 std::function<void()> on_closed = {});

}  // namespace tarrowind::common::natsbus

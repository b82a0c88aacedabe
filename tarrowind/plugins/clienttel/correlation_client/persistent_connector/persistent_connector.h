#pragma once
// The long-lived connection to the maker's correlation server. The server
// pushes commands as JSON lines; the connector greets it with "PING" after
// every connect, hands each command to its one consumer, acknowledges the
// ones that carry a sequence number once the consumer has taken them, and
// reconnects with an exponential back-off after failures, for ever.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/clienttel/correlation_client/connector.h"
#include "tarrowind/plugins/clienttel/correlation_client/persistent_connector/conn.h"
#include "tarrowind/plugins/clienttel/correlation_client/persistent_connector/handover.h"
#include "tarrowind/plugins/clienttel/schema/schema.h"

namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector {

// The identity every outbound line carries.
using IdentityProvider = std::function<schema::Identity()>;

// The first pause of every back-off series.
inline constexpr base::Duration kInitialInterval = std::chrono::milliseconds(500);
// A server line longer than this ends the connection: far beyond any
// command, and bounded so that a stream without newlines cannot take the
// agent's memory.
inline constexpr size_t kMaxLineBytes = 16 << 20;
// A connection that stayed up this long counts as a working one: when it
// ends, the back-off starts again from its first pause. One that ends
// sooner, whatever it brought, is paced like a failed dial, so that a server
// that closes after every line is not dialled again at once, each time with
// the server's identity.
inline constexpr base::Duration kStableConnection = std::chrono::seconds(30);

// A text from the server as log lines show it, escaped and clipped: a line
// feed in it must not forge a log line, and a command of megabytes must not
// become a line of megabytes in every log file and error report.
std::string ClipServerText(std::string_view text);

struct Options {
  std::string host;
  std::string port;
  bool use_ssl = true;
  base::Duration backoff_max_interval = std::chrono::minutes(5);
  base::Duration backoff_max_elapsed_time = std::chrono::hours(3);
  double backoff_multiplier = 2;
  base::Duration connect_timeout = std::chrono::seconds(30);
  IdentityProvider identity;
  std::shared_ptr<logger::Logger> logger;
  // Trusted certificates instead of the system's roots (tests).
  std::string ca_file;
  KeepAlive keepalive;
  size_t max_line = kMaxLineBytes;
  base::Duration stable_connection = kStableConnection;
};

class PersistentConnector : public Connector {
 public:
  explicit PersistentConnector(Options o);
  // Closes and waits for the receive loop.
  ~PersistentConnector() override;
  PersistentConnector(const PersistentConnector&) = delete;
  PersistentConnector& operator=(const PersistentConnector&) = delete;

  // Starts the receive loop, which connects in its first round.
  base::Status Open() override;
  std::optional<ServerMessageRef> Listen(const base::Context& ctx) override;
  // Ends the loop's waits and the connection; a message the loop still
  // offers is dropped (logged as unread) and never acknowledged.
  void Close() override;
  void WaitClosed() override;

  // "host:port" as dialled.
  const std::string& Address() const { return address_; }
  bool Connected() const { return connected_.load(); }

  // Writes an acknowledgement of `seq`. Fails when it could not be written,
  // also when no connection is up; only a written one counts as data sent.
  base::Status SendAck(int64_t seq);

 private:
  void MessageLoop();
  // False after the server's "ERROR", which closes the connection.
  bool HandleLine(std::string_view text);
  base::Status Connect();
  void CloseServerConn();
  void WaitBackoff();
  base::Result<std::string> BuildFrame(const schema::ClientMessage& m) const;

  const Options opts_;
  const std::string address_;
  std::shared_ptr<logger::Logger> log_;
  // Lines the server sends that cannot be read: one error line each would
  // let a misbehaving server fill the error log.
  logger::LineLimiter badLines_{log_, "lines of the correlation server"};
  base::WithCancelResult stop_;  // ends dials, reads, writes and back-off waits
  Handover<ServerMessageRef> messages_;
  base::ExponentialBackoff backoff_;  // the loop's alone
  std::shared_ptr<const TLSContext> tls_;  // the loop's alone; loaded at the first TLS dial
  base::Clock::time_point connected_at_{};  // the loop's alone

  std::atomic<bool> active_{false};
  std::atomic<bool> connected_{false};
  std::mutex conn_mu_;  // taking up a new connection, acknowledgement writes, closing
  std::shared_ptr<Conn> conn_;

  std::mutex loop_mu_;  // guards loop_
  std::thread loop_;
};

// The connector as the correlation client builds it.
std::shared_ptr<PersistentConnector> NewPersistentConnector(Options o);

}  // namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector

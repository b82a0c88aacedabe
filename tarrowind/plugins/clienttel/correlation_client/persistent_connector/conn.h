#pragma once
// One connection to the correlation server: plain TCP or TLS over it, read
// line by line and written whole. Every call waits on a Context, so another
// task can end a blocked read by cancelling it, and TCP keep-alive with a
// user time-out turns a peer that vanished into a read or write error instead
// of a wait for ever.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fdio.h"
#include "base/textfmt.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector {

// When a silent connection is probed and given up. The defaults find a
// vanished server within about two minutes; the server itself may be silent
// for hours, so there is no read deadline.
struct KeepAlive {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{15};
  int count = 4;
  // Unacknowledged data (or unanswered probes) for this long ends the connection.
  std::chrono::milliseconds user_timeout{std::chrono::minutes(2)};
};

// The TLS settings and trusted certificates of a client, loaded once and
// shared by all its connections: loading the whole trust store takes about
// a tenth of a second, far more than a handshake.
class TLSContext {
 public:
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // Trusts the system's roots (which SSL_CERT_FILE and SSL_CERT_DIR change),
  // or only the certificates in `ca_file` when it is given (tests).
  static base::Result<std::shared_ptr<const TLSContext>> Load(const std::string& ca_file);

 private:
  friend class Conn;
  TLSContext() = default;
  SSL_CTX* ctx_ = nullptr;
};

struct DialOptions {
  // TLS over the connection when set; plain TCP without.
  std::shared_ptr<const TLSContext> tls;
  // Covers the TCP connect and the TLS handshake.
  base::Duration connect_timeout = std::chrono::seconds(30);
  KeepAlive keepalive;
};

// "line longer than <n> bytes": a line past the reader's limit.
const base::Error& ErrLineTooLong();

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port; with TLS the server's certificate must chain to a
  // trusted root and name `host` (a name or an IP address).
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& host,
                                                  const std::string& port, const DialOptions& opts);

  struct Line {
    std::string text;  // up to and including the newline, or what came before the end
    bool eof = false;  // the stream ended before a newline
  };
  // The next line. The stream's end gives the bytes read so far with `eof`;
  // a line longer than `max` bytes fails with ErrLineTooLong().
  base::Result<Line> ReadLine(const base::Context& ctx, size_t max);

  // Writes all of `data`.
  base::Status Write(const base::Context& ctx, std::string_view data);

 private:
  Conn() = default;
  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t len);

  base::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;  // read but not yet returned
  bool eof_ = false;
};

}  // namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector

#pragma once
// A stand-in for the maker's correlation server in tests: a line server over
// plain TCP or TLS on 127.0.0.1, with certificates made by the openssl
// program for each test.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarrowind::plugins::clienttel::correlationclient::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Certs {
  std::string ca_file;  // the authority that signed the server's certificate
  std::string cert_file;
  std::string key_file;
};

// A new certificate authority and a server certificate it signed for the
// given DNS names and IP addresses, as files in `dir` named after `prefix`.
Certs MakeCerts(const std::string& dir, const std::string& prefix, const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ips);

// One accepted connection.
class Peer {
 public:
  Peer(int fd, SSL* ssl);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The client's next line without its newline; empty at the end of the
  // stream or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s);
  // True when the client closed the connection within `timeout`.
  bool ClosedByClient(std::chrono::milliseconds timeout = 10s);
  bool Send(std::string_view data);
  // Ends the connection in order (TLS goodbye, then FIN).
  void Close();
  // Ends it with a reset, as a crashed server does (plain TCP only).
  void Reset();

 private:
  // Reads more; 0 at the end, -1 on error or time-out.
  int Fill(std::chrono::milliseconds timeout);

  int fd_;
  SSL* ssl_;
  std::string buf_;
  bool eof_ = false;
};

class FakeServer {
 public:
  // TLS with `certs`' certificate and key; plain TCP without.
  explicit FakeServer(std::optional<Certs> certs = std::nullopt);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string Port() const { return std::to_string(port_); }
  // The next connection whose handshake passed.
  std::shared_ptr<Peer> Accept(std::chrono::milliseconds timeout = 10s);
  // When each TCP connection came, failed handshakes included.
  std::vector<Clock::time_point> ConnectTimes() const;
  int FailedHandshakes() const;

 private:
  void AcceptLoop();

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Peer>> ready_;
  std::vector<std::shared_ptr<Peer>> all_;
  std::vector<Clock::time_point> times_;
  int failed_ = 0;
  std::thread thread_;
};

}  // namespace tarrowind::plugins::clienttel::correlationclient::testing

/*
 * Plays the server's end of the line protocol: a background thread accepts connections, does the
 * TLS handshake when a certificate was given, and queues each one as a Peer, which the test takes
 * with Accept and then reads, writes and ends itself. The mutex guards the queue, the peer list,
 * the connect times and the failure count, which both threads use. A byte written to a pipe stops
 * the thread. MakeCerts has to run before a TLS server is built, because the constructor loads the
 * files it writes.
 */
#include "tarrowind/plugins/clienttel/correlation_client/testing/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/testing/testutil.h"

namespace tarrowind::plugins::clienttel::correlationclient::testing {
namespace {

// Needs at least two arguments, as the error text names the program and its subcommand.
void Run(const std::vector<std::string>& argv) {
  auto r = qtel::testing::RunCommand(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.output);
}

// A client that gives up mid-write must not end the test with SIGPIPE: the
// signal is held back while the fake writes, and one that fell due is taken.
struct NoPipeSignal {
  // The earlier mask is kept, so guards can nest: ~FakeServer holds one while Close makes another,
  // and the inner one restores a mask that still blocks SIGPIPE.
  sigset_t pipe, old;
  NoPipeSignal() {
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
  }
  ~NoPipeSignal() {
    // A zero time-out only collects what is already pending. It must happen before the old mask
    // returns, or the pending signal would be delivered at that moment.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

}  // namespace

Certs MakeCerts(const std::string& dir, const std::string& prefix, const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ips) {
  const std::string p = dir + "/" + prefix;
  Certs c{p + "-ca.pem", p + "-server.pem", p + "-server.key"};
  // -nodes leaves the keys unencrypted, so openssl asks for no pass phrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // -x509 makes a self-signed certificate, the authority; the next command leaves it out and gets
  // only a signing request.
  Run(with({"openssl", "req", "-x509"}, with(ec, {"-keyout", p + "-ca.key", "-out", c.ca_file, "-days", "2", "-subj",
                                                  "/CN=" + prefix + " test authority"})));
  Run(with({"openssl", "req"}, with(ec, {"-keyout", c.key_file, "-out", p + "-server.csr", "-subj", "/CN=server"})));
  std::string san = "subjectAltName=";
  bool first = true;
  // Appended piece by piece: GCC 12's optimiser warns falsely about a
  // literal joined to a temporary string here.
  auto add = [&](std::string_view kind, const std::string& n) {
    if (!first) san += ',';
    san += kind;
    san += n;
    first = false;
  };
  for (const auto& n : dns_names) add("DNS:", n);
  for (const auto& n : ips) add("IP:", n);
  qtel::testing::WriteFile(p + "-ext.cnf", san + "\n");
  Run({"openssl", "x509", "-req", "-in", p + "-server.csr", "-CA", c.ca_file, "-CAkey", p + "-ca.key",
       "-CAcreateserial", "-out", c.cert_file, "-days", "2", "-extfile", p + "-ext.cnf"});
  return c;
}

// Takes ownership of both; ssl is null for plain TCP.
Peer::Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

Peer::~Peer() {
  if (ssl_) SSL_free(ssl_);
  // Reset leaves -1 here, so a descriptor it has closed is not closed again.
  if (fd_ >= 0) ::close(fd_);
}

int Peer::Fill(std::chrono::milliseconds timeout) {
  NoPipeSignal guard;
  char chunk[4096];
  // Decrypted bytes may already wait inside the TLS library, where poll on the socket cannot see
  // them; polling first could time out with data at hand.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  }
  int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::read(fd_, chunk, sizeof chunk));
  if (n > 0) {
    buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }
  if (ssl_) ERR_clear_error();
  // A read error, such as a reset by the client, also counts as the end of the stream.
  eof_ = true;
  return 0;
}

std::optional<std::string> Peer::ReadLine(std::chrono::milliseconds timeout) {
  // One deadline for the whole call, so a line that trickles in cannot extend the wait.
  const auto until = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before reading, so lines that arrived together come out one by one,
    // even after the stream has ended.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (eof_ || left.count() <= 0 || Fill(left) <= 0) return std::nullopt;
  }
}

bool Peer::ClosedByClient(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Data that arrives meanwhile does not end the wait; it stays buffered for a later ReadLine.
    if (left.count() <= 0 || (Fill(left) < 0 && !eof_)) return false;
  }
  return true;
}

bool Peer::Send(std::string_view data) {
  NoPipeSignal guard;
  if (ssl_) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void Peer::Close() {
  // Shuts the socket down but leaves the descriptor to the destructor, so ~FakeServer can call
  // this again for a peer the test has already ended.
  if (fd_ < 0) return;
  NoPipeSignal guard;
  if (ssl_) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_RDWR);
}

void Peer::Reset() {
  // Lingering for zero seconds makes close send a reset instead of a FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
  eof_ = true;
}

FakeServer::FakeServer(std::optional<Certs> certs) {
  if (certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("fake server: cannot load the certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake server: cannot listen");
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe");
  // Started last, as the thread uses the socket, the pipe and the TLS context.
  thread_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  // Once the thread has ended, no new peer can appear while the list is closed and cleared.
  thread_.join();
  {
    std::lock_guard lk(mu_);
    NoPipeSignal guard;
    for (auto& p : all_) p->Close();
    ready_.clear();
    all_.clear();
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Each SSL object holds its own reference to the context, so a Peer the test still keeps can
  // outlive the server.
  if (ctx_) SSL_CTX_free(ctx_);
}

void FakeServer::AcceptLoop() {
  // Signal masks are per thread, so this one needs its own guard for the handshake's writes.
  NoPipeSignal guard;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lk(mu_);
      // Noted before the handshake, so failed ones are timed too.
      times_.push_back(Clock::now());
    }
    SSL* ssl = nullptr;
    if (ctx_) {
      // Handshakes run one at a time on this thread; without a limit, a silent client would block
      // later connections and the join in the destructor.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        std::lock_guard lk(mu_);
        ++failed_;
        cv_.notify_all();
        continue;
      }
      // Zero lifts the limit again; from here on Peer does its own waiting with poll.
      timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    auto peer = std::make_shared<Peer>(fd, ssl);
    std::lock_guard lk(mu_);
    ready_.push_back(peer);
    all_.push_back(peer);
    cv_.notify_all();
  }
}

std::shared_ptr<Peer> FakeServer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // A failed handshake also wakes the waiter, and the predicate sends it back to wait for the rest
  // of the time.
  if (!cv_.wait_for(lk, timeout, [&] { return !ready_.empty(); })) return nullptr;
  auto p = ready_.front();
  ready_.pop_front();
  return p;
}

std::vector<Clock::time_point> FakeServer::ConnectTimes() const {
  std::lock_guard lk(mu_);
  return times_;
}

int FakeServer::FailedHandshakes() const {
  std::lock_guard lk(mu_);
  return failed_;
}

}  // namespace tarrowind::plugins::clienttel::correlationclient::testing

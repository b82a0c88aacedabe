/*
 * Opens a TCP connection, puts TLS on it when a TLSContext is given, and carries newline-ended
 * text over it. Dial finishes connect and handshake before it hands out a Conn; from then on a
 * null ssl_ is what sends ReadSome and Write down the plain path. The TLS paths share one pattern:
 * clear the error queue, make the call, and on a want-read or want-write result wait for the
 * socket and repeat the call. ReadLine keeps bytes beyond the returned line in buf_ for its next
 * call.
 */
#include "tarrowind/plugins/clienttel/correlation_client/persistent_connector/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/fdio.h"
#include "base/oserror.h"

namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector {
namespace {

constexpr size_t kReadChunk = 4096;

// Takes the oldest queued error and discards the rest, so that nothing is left over for a later
// call on this thread.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

base::Status SetOpt(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return base::Fail(base::Errorf("setsockopt {}: {}", what, base::ErrnoError(errno)));
  return {};
}

// Idle and interval go to the kernel in seconds, the user time-out in milliseconds. With the
// defaults, probing gives up after 60 + 4 * 15 = 120 seconds, the same two minutes as the user
// time-out.
base::Status SetKeepAlive(int fd, const KeepAlive& k) {
  if (auto st = SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !st) return st;
  if (auto st = SetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()), "TCP_KEEPIDLE"); !st) return st;
  if (auto st = SetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()), "TCP_KEEPINTVL"); !st)
    return st;
  if (auto st = SetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, k.count, "TCP_KEEPCNT"); !st) return st;
  return SetOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.user_timeout.count()), "TCP_USER_TIMEOUT");
}

// What a failed TLS call means, for the error text.
std::string SSLFailure(SSL* ssl, int rc, int err) {
  if (err == SSL_ERROR_SSL) {
    // Asked first because the verify result names the exact reason, such as an expired
    // certificate, where the queue holds only a general failure.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    }
    return OpenSSLError();
  }
  if (err == SSL_ERROR_SYSCALL) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    if (ERR_peek_error() != 0) return OpenSSLError();
    if (rc == 0 || e == 0) return "unexpected end of stream";
    return base::ErrnoText(e);
  }
  if (err == SSL_ERROR_ZERO_RETURN) return "connection closed by the peer";
  return fmt::format("TLS error {}", err);
}

// TLS writes to the socket itself, without MSG_NOSIGNAL: a peer that is gone
// must give an error, not end the agent with SIGPIPE.
using base::PipeSignalGuard;

// Waits for what a non-blocking TLS call asked for.
base::Status WaitFor(const base::Context& ctx, int fd, int err, base::Deadline deadline) {
  // The direction comes from the error, not from the caller's operation: a TLS read may have to
  // send first, and a write may have to receive.
  return base::WaitFd(ctx, fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline);
}

}  // namespace

const base::Error& ErrLineTooLong() {
  static const base::Error& e = base::Error::Sentinel("line too long");
  return e;
}

TLSContext::~TLSContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

base::Result<std::shared_ptr<const TLSContext>> TLSContext::Load(const std::string& ca_file) {
  ERR_clear_error();
  // The private constructor rules out make_shared. Owning the object from here lets the destructor
  // free ctx_ on the error returns below.
  std::shared_ptr<TLSContext> t(new TLSContext);
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!t->ctx_) return base::Fail("tls: " + OpenSSLError());
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  // An OpenSSL client does not verify by default; with this the handshake fails on a certificate
  // that does not check out.
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, nullptr);
  // A server that drops the TCP connection without a TLS goodbye ends the
  // stream like a plain one; the last line, if whole, is still read.
  SSL_CTX_set_options(t->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(t->ctx_)
                                     : SSL_CTX_load_verify_locations(t->ctx_, ca_file.c_str(), nullptr);
  if (loaded != 1) return base::Fail("tls: loading the trusted certificates: " + OpenSSLError());
  return std::shared_ptr<const TLSContext>(std::move(t));
}

Conn::~Conn() {
  // No close_notify: the connection is given up, not ended by agreement.
  if (ssl_) SSL_free(ssl_);
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& host,
                                               const std::string& port, const DialOptions& opts) {
  uint16_t port_no = 0;
  // The whole string must be a number from 1 to 65535: "443" passes, while "443x", "0", "70000"
  // and "https" are refused.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_no);
  if (ec != std::errc() || end != port.data() + port.size() || port_no == 0)
    return base::Fail(fmt::format("dial tcp {}:{}: unknown port", host, port));

  // One point in time for both phases: if connecting uses 20 of 30 seconds, the handshake has 10
  // left.
  const auto deadline = base::DeadlineAfter(opts.connect_timeout);
  auto fd = base::DialTCP(ctx, host, port_no, deadline);
  if (!fd) return base::Fail(fd.error());

  std::unique_ptr<Conn> c(new Conn);
  c->fd_ = std::move(*fd);
  if (auto st = SetKeepAlive(c->fd_.Get(), opts.keepalive); !st) return base::Fail(st.error());
  if (!opts.tls) return c;

  ERR_clear_error();
  // SSL_new takes its own reference to the SSL_CTX, so the connection may outlive the TLSContext
  // it came from.
  c->ssl_ = SSL_new(opts.tls->ctx_);
  if (!c->ssl_) return base::Fail("tls: " + OpenSSLError());
  SSL_set_fd(c->ssl_, c->fd_.Get());

  // The certificate must name the host dialled: an address as an IP entry,
  // a name as a DNS entry (also sent as the server name).
  X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
  if (IsIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return base::Fail("tls: " + OpenSSLError());
  } else {
    // "*.example.com" may still match, but a wildcard inside a label, as in "f*.example.com", does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(c->ssl_, host.c_str()) != 1 || SSL_set1_host(c->ssl_, host.c_str()) != 1)
      return base::Fail("tls: " + OpenSSLError());
  }

  PipeSignalGuard guard;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a stale entry would make a mere
    // wait look like a failure.
    ERR_clear_error();
    int rc = SSL_connect(c->ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(c->ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitFor(ctx, c->fd_.Get(), err, deadline); !st)
        return base::Fail(base::Errorf("tls handshake: {}", st.error()));
      continue;
    }
    return base::Fail(fmt::format("tls handshake: {}", SSLFailure(c->ssl_, rc, err)));
  }
  return c;
}

// Returns as soon as some bytes are there; 0 means the end of the stream, which ReadLine records
// in eof_.
base::Result<size_t> Conn::ReadSome(const base::Context& ctx, char* buf, size_t len) {
  if (!ssl_) return base::Read(ctx, fd_.Get(), std::span<char>(buf, len));
  PipeSignalGuard guard;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_read(ssl_, buf, static_cast<int>(len));
    if (rc > 0) return static_cast<size_t>(rc);
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitFor(ctx, fd_.Get(), err, {}); !st) return base::Fail(st.error());
      continue;
    }
    return base::Fail("read: " + SSLFailure(ssl_, rc, err));
  }
}

base::Result<Conn::Line> Conn::ReadLine(const base::Context& ctx, size_t max) {
  // Bytes before `scanned` are known to hold no newline, so each round searches only new ones.
  // With "ab" buffered and "c\nd" arriving, the search starts at 2, "abc\n" is returned and "d"
  // stays.
  for (size_t scanned = 0;;) {
    if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
      Line l{buf_.substr(0, nl + 1), false};
      buf_.erase(0, nl + 1);
      return l;
    }
    scanned = buf_.size();
    // Checked before each further read, so the buffer never grows past max + kReadChunk bytes.
    if (buf_.size() > max)
      return base::Fail(base::Error::WithCauses(fmt::format("line longer than {} bytes", max), {ErrLineTooLong()}));
    // Reached only when no whole line is left, so buffered lines come out before the end is
    // reported. eof_ stays set: later calls return an empty text with eof and do not read again.
    if (eof_) {
      Line l{std::move(buf_), true};
      buf_.clear();
      return l;
    }
    char chunk[kReadChunk];
    auto n = ReadSome(ctx, chunk, sizeof chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) eof_ = true;
    buf_.append(chunk, *n);
  }
}

// After an error part of `data` may already have been sent, so the peer may hold a cut-off line.
base::Status Conn::Write(const base::Context& ctx, std::string_view data) {
  if (!ssl_) return base::WriteAll(ctx, fd_.Get(), data);
  PipeSignalGuard guard;
  while (!data.empty()) {
    ERR_clear_error();
    int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (rc > 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // `data` is left unchanged here because OpenSSL requires an unfinished SSL_write to be
      // repeated with the same buffer and length.
      if (auto st = WaitFor(ctx, fd_.Get(), err, {}); !st) return st;
      continue;
    }
    return base::Fail("write: " + SSLFailure(ssl_, rc, err));
  }
  return {};
}

}  // namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector

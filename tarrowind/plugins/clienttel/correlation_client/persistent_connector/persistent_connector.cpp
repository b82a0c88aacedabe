#include "tarrowind/plugins/clienttel/correlation_client/persistent_connector/persistent_connector.h"

#include <chrono>

#include <fmt/format.h>

#include "base/httpclient/httpclient.h"
#include "base/taskgroup.h"
#include "tarrowind/plugins/health/health.h"

namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector {
namespace {

base::ExponentialBackoff::Options BackoffOptions(const Options& o) {
  base::ExponentialBackoff::Options b;
  b.initial_interval = kInitialInterval;
  b.randomization_factor = 0.5;
  b.multiplier = o.backoff_multiplier;
  b.max_interval = o.backoff_max_interval;
  b.max_elapsed_time = o.backoff_max_elapsed_time;
  return b;
}

std::string_view TrimNewlinesAndSpaces(std::string_view s) {
  const auto first = s.find_first_not_of("\n ");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("\n ") - first + 1);
}

}  // namespace

std::string ClipServerText(std::string_view text) {
  return base::EscapeClip(text, base::httpclient::kBodyInErrorsBytes);
}

PersistentConnector::PersistentConnector(Options o)
    : opts_(std::move(o)),
      address_(fmt::format("{}:{}", opts_.host, opts_.port)),
      log_(opts_.logger ? opts_.logger : logger::Named("CorrelationClient")),
      stop_(base::WithCancel(base::Context::Background())),
      backoff_(BackoffOptions(opts_)) {}

PersistentConnector::~PersistentConnector() {
  Close();
  WaitClosed();
}

base::Status PersistentConnector::Open() {
  std::lock_guard lk(loop_mu_);
  if (loop_.joinable() || stop_.ctx.Done()) return {};
  if (!opts_.use_ssl)
    log_->Warnf(
        "TLS to the correlation server is switched off (QUORVANTEL_CLIENTTEL_USE_SSL): the server at {} is not "
        "verified and the server identity and credentials travel in the clear",
        address_);
  active_ = true;
  auto t = base::StartThread([this] { MessageLoop(); });
  if (!t) {
    active_ = false;
    return base::Fail(t.error());
  }
  loop_ = std::move(*t);
  return {};
}

std::optional<ServerMessageRef> PersistentConnector::Listen(const base::Context& ctx) { return messages_.Recv(ctx); }

void PersistentConnector::Close() {
  active_ = false;
  stop_.cancel();
  CloseServerConn();
  messages_.Close();
}

void PersistentConnector::WaitClosed() {
  std::lock_guard lk(loop_mu_);
  if (loop_.joinable()) loop_.join();
  badLines_.Flush();
}

base::Result<std::string> PersistentConnector::BuildFrame(const schema::ClientMessage& m) const {
  auto j = m.MarshalJSON();
  if (!j) return base::Fail(base::Errorf("failed to marshal message: {}", j.error()));
  return *j + "\n";
}

base::Status PersistentConnector::Connect() {
  const auto& ctx = stop_.ctx;
  DialOptions d;
  d.connect_timeout = opts_.connect_timeout;
  d.keepalive = opts_.keepalive;
  if (opts_.use_ssl) {
    // Loaded once for the connector's life; a failure is tried again at the
    // next dial.
    if (!tls_) {
      auto t = TLSContext::Load(opts_.ca_file);
      if (!t) return base::Fail(base::Errorf("failed to dial {}: {}", address_, t.error()));
      tls_ = std::move(*t);
    }
    d.tls = tls_;
  }
  // Without the lock: the name look-up and the handshake may take up to the
  // connect time-out, and Close must not wait for a name server that never
  // answers. Close ends the dial through the context instead.
  auto c = Conn::Dial(ctx, opts_.host, opts_.port, d);
  if (!c) return base::Fail(base::Errorf("failed to dial {}: {}", address_, c.error()));
  std::lock_guard lk(conn_mu_);
  // Closed meanwhile: the connection would outlive Close.
  if (auto e = ctx.Err()) return base::Fail(base::Errorf("failed to dial {}: {}", address_, *e));
  conn_ = std::move(*c);
  connected_ = true;
  connected_at_ = base::Clock::now();

  auto drop = [&] {
    connected_ = false;
    conn_.reset();
  };
  auto hello = BuildFrame(schema::NewClientMessage("PING", opts_.identity()));
  if (!hello) {
    drop();
    return base::Fail(hello.error());
  }
  log_->Debugf("sending {} message to the server", "PING");
  if (auto st = conn_->Write(ctx, *hello); !st) {
    drop();
    return base::Fail(base::Errorf("failed to write {}: {}", "PING", st.error()));
  }
  return {};
}

base::Status PersistentConnector::SendAck(int64_t seq) {
  auto m = schema::NewClientMessage("ACK", opts_.identity());
  m.SetPerSeq(seq);
  auto frame = BuildFrame(m);
  if (!frame) return base::Fail(frame.error());

  std::lock_guard lk(conn_mu_);
  // Nothing written is no acknowledgement: the server will send the
  // message again, which is what it must do.
  if (!connected_ || !conn_) return base::Fail("not connected to the server");
  if (auto st = conn_->Write(stop_.ctx, *frame); !st) return st;
  health::ServerDataSent(std::chrono::system_clock::now());
  return {};
}

void PersistentConnector::CloseServerConn() {
  std::lock_guard lk(conn_mu_);
  connected_ = false;
  log_->Info("closing connection to the server");
  // The receive loop may still be reading it; the socket closes when the
  // loop lets go, and a read in progress ends with the stop or the error.
  conn_.reset();
  log_->Info("connection to the server closed");
}

void PersistentConnector::WaitBackoff() {
  auto next = backoff_.Next();
  // Once the series has run out of time the channel still retries, at the
  // longest pause.
  const base::Duration pause = next ? *next : opts_.backoff_max_interval;
  log_->Debugf("waiting {} before retrying", base::FormatDuration(pause));
  stop_.ctx.WaitFor(pause);
}

bool PersistentConnector::HandleLine(std::string_view text) {
  const auto trimmed = TrimNewlinesAndSpaces(text);
  if (trimmed.empty()) return true;
  auto msg = schema::ServerMessage::Decode(trimmed);
  if (!msg) {
    if (badLines_.Allow()) log_->Errorf("failed to decode message: {}", ClipServerText(msg.error().Message()));
    return true;
  }
  health::ServerDataReceived(std::chrono::system_clock::now());
  log_->Debugf("got {} message from server", ClipServerText(msg->Method));

  if (msg->Method == "ERROR") {
    log_->Warnf("server responded with method {}", "ERROR");
    CloseServerConn();
    return false;
  }
  if (msg->Method == "ACK") return true;

  const auto seq = msg->meta.PerSeq;
  const std::string method = msg->Method;
  if (!messages_.Send(std::make_shared<const schema::ServerMessage>(std::move(*msg)))) {
    log_->Warnf("Unread message: {}", ClipServerText(method));
    return true;
  }
  if (seq) {
    if (auto st = SendAck(*seq); !st) {
      log_->Errorf("{} failed to send message: {}", "ACK", st.error());
      // A line cut short leaves the stream unusable; the next round
      // connects afresh.
      if (connected_) CloseServerConn();
    }
  }
  return true;
}

void PersistentConnector::MessageLoop() {
  log_->Info("Message waiting loop started");
  // Called when the current connection has ended. After a connection that
  // stayed up, the series starts again and an orderly end (the stream's end,
  // the server's "ERROR") is followed by a new dial at once; any other end,
  // and every end of a connection that did not stay up, waits its turn in
  // the series.
  auto ended = [&](bool orderly) {
    if (base::Clock::now() - connected_at_ >= opts_.stable_connection) {
      backoff_.Reset();
      if (orderly) return;
    }
    if (active_) WaitBackoff();
  };
  while (active_) {
    if (!connected_) {
      if (auto st = Connect(); !st) {
        if (!active_) break;
        log_->Warnf("failed to connect: {}", st.error());
        WaitBackoff();
        continue;
      }
    }
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(conn_mu_);
      conn = conn_;
    }
    if (!conn) continue;  // closed by Close meanwhile

    auto line = conn->ReadLine(stop_.ctx, opts_.max_line);
    if (!line) {
      CloseServerConn();
      // Closed by Close: nothing more to read, and no reason to wait.
      if (stop_.ctx.Done()) continue;
      log_->Warnf("failed to read message from server: {}", line.error());
      ended(false);
      continue;
    }
    const bool eof = line->eof;
    if (eof) CloseServerConn();
    conn.reset();

    if (!HandleLine(line->text) || eof) {
      ended(true);
    } else if (!connected_) {
      ended(false);  // an acknowledgement could not be written
    }
  }
  log_->Info("Message waiting loop exited");
}

std::shared_ptr<PersistentConnector> NewPersistentConnector(Options o) {
  return std::make_shared<PersistentConnector>(std::move(o));
}

}  // namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector

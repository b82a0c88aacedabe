/*
 * Send makes one HTTP attempt through SendMessageToServer, ReplyOutcome maps the reply to an error
 * class, and PauseFor maps the class to a pause. RunPause carries that pause out on its own
 * thread, while isWaiting_ makes callers of Ready and WaitReady hold back until EndPause clears
 * it. Send does not look at isWaiting_ itself, so its callers have to wait first. readMu_ covers
 * what the waiters watch and pauseMu_ the thread handle. Exit is final, as done_ is never
 * reopened.
 */
#include "tarrowind/plugins/clienttel/quorvan_api_client/sender.h"

#include <nlohmann/json.hpp>

#include "base/textfmt.h"
#include "base/httpclient/httpclient.h"
#include "base/jsonlimit/jsonlimit.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/http.h"
#include "tarrowind/plugins/health/health.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

namespace {
constexpr base::Duration kBackoffInitial = std::chrono::milliseconds(500);
constexpr base::Duration kBackoffMax = std::chrono::minutes(30);

base::Error Joined(const base::Error& cls, base::Error detail) { return base::Error::Join({cls, std::move(detail)}); }

// The record without its identity credential, for the log; the method and
// payload clipped like every other text that travels to or from a server.
std::string PrintWithoutCredential(const schema::ClientMessage& m) {
  auto payload = m.payload();
  constexpr size_t kMax = base::httpclient::kBodyInErrorsBytes;
  return fmt::format("{{Ver:{} ServerID:{} MessageID:{} Method:{} RpmVer:{} Payload:{}}}", m.Ver, m.ServerID,
                     m.MessageID, base::ClipText(m.Method, kMax), m.RpmVer,
                     base::ClipText(payload ? *payload : payload.error().Message(), kMax));
}
}  // namespace

// Each sentinel is built on first use and never deleted, so references to it stay valid even while
// other statics are destroyed at exit.
#define QTEL_SENTINEL(Name, Text)            \
  const base::Error& Name() {                \
    static const base::Error* e = new base::Error(Text); \
    return *e;                               \
  }
QTEL_SENTINEL(ErrTokenNotFound, "kxid token not found")
QTEL_SENTINEL(ErrAPIConnection, "error on api connection")
QTEL_SENTINEL(ErrAPIResponse, "error on api response")
QTEL_SENTINEL(ErrRateLimit, "api rate limit")
QTEL_SENTINEL(ErrMalformedRequest, "api request malformed")
QTEL_SENTINEL(ErrUnauthorized, "unauthorized kxid token")
QTEL_SENTINEL(ErrAPIRequest, "error on api request")
#undef QTEL_SENTINEL

bool ValidMethod(std::string_view method) {
  // SendMessageToServer puts the method into the URL path unescaped, so characters such as "/",
  // "?" or a space must be refused here.
  if (method.empty()) return false;
  for (char c : method)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

APIBackoff::APIBackoff() : current_(kBackoffInitial), rng_(std::random_device{}()) {}

base::Duration APIBackoff::Next() {
  std::lock_guard lk(mu_);
  double c = static_cast<double>(current_.count());
  std::uniform_real_distribution<double> dist(c - 0.1 * c, c + 0.1 * c);
  auto d = base::Duration(static_cast<base::Duration::rep>(dist(rng_)));
  // Doubles after the draw, so the first pause is 450 to 550 ms and the second 900 to 1100 ms.
  // From 1024 s the next step would be 2048 s and is held at 1800 s; the 10 % spread still applies
  // there, so a draw can reach 1980 s.
  current_ = current_ * 2 > kBackoffMax ? kBackoffMax : current_ * 2;
  return d;
}

void APIBackoff::Reset() {
  std::lock_guard lk(mu_);
  current_ = kBackoffInitial;
}

APISender::APISender(SenderOptions o) : opts_(std::move(o)), rng_(std::random_device{}()) {
  if (!opts_.log) opts_.log = logger::Named("APIClient");
  if (!opts_.sleep) opts_.sleep = [](base::Duration d, const base::StopSignal& exit) { exit.WaitFor(d); };
}

APISender::~APISender() {
  // Exit comes first, or the join could wait out a whole pause. The join is needed because the
  // thread uses this object's members and a joinable std::thread must not be destroyed.
  Exit();
  std::lock_guard lk(pauseMu_);
  if (pause_.joinable()) pause_.join();
}

base::Status APISender::SendMessageToServer(const schema::ClientMessage& msg) {
  std::string token = opts_.tokens ? opts_.tokens->GetToken() : std::string();
  if (token.empty()) return base::Fail(ErrTokenNotFound());
  opts_.log->Debugf("sending {} message to the server", msg.Method);
  if (!ValidMethod(msg.Method)) return base::Fail(base::Errorf("invalid API method {}", base::Quote(msg.Method)));
  auto body = msg.MarshalJSON();
  if (!body) return base::Fail(body.error());
  PostRequest req;
  req.url = fmt::format("{}/api/v2/send-message/{}", opts_.api_url, msg.Method);
  req.body = std::move(*body);
  req.headers = {"Content-Type: application/json", "X-Auth: " + token};
  req.timeout = opts_.http_timeout;
  req.max_reply_bytes = kMaxReplyBytes;
  req.cancel = &cancel_;
  auto reply = Post(req);
  if (!reply) return base::Fail(Joined(ErrAPIConnection(), reply.error()));
  return ReplyOutcome(*reply);
}

base::Status ReplyOutcome(const PostReply& reply) {
  switch (reply.status) {
    // Only 200 goes on to the body; the other codes are judged by status alone. A 404, for
    // example, becomes ErrAPIRequest with the code in its text.
    case 200:
      break;
    case 429:
      return base::Fail(ErrRateLimit());
    case 400:
      return base::Fail(ErrMalformedRequest());
    case 401:
      return base::Fail(ErrUnauthorized());
    default:
      if (reply.status >= 500) return base::Fail(ErrAPIRequest());
      return base::Fail(Joined(ErrAPIRequest(), base::Errorf("Unexpected status code: {}", reply.status)));
  }
  if (reply.body_too_large)
    return base::Fail(Joined(ErrAPIResponse(), base::Errorf("reply body larger than {} bytes", kMaxReplyBytes)));
  const std::string& text = reply.body;
  // Text nested too deeply never reaches the parser and becomes a discarded value, which is also
  // what parse returns for invalid JSON with exceptions off, so one check below covers both.
  nlohmann::json j = base::jsonlimit::TextTooDeep(text) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                                         : nlohmann::json::parse(text, nullptr, false);
  auto unexpected = [&](std::string_view why) {
    return base::Fail(Joined(ErrAPIResponse(), base::Errorf("Unexpected response {}: body {}", why,
                                                            base::ClipText(text, base::httpclient::kBodyInErrorsBytes))));
  };
  if (j.is_discarded()) return unexpected("invalid JSON");
  if (!j.is_object()) return unexpected(fmt::format("json: cannot unmarshal {} into the API response", j.type_name()));
  std::string status, message;
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return unexpected("json: cannot unmarshal status into a string");
    status = it->get<std::string>();
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return unexpected("json: cannot unmarshal msg into a string");
    message = it->get<std::string>();
  }
  // A missing or null status leaves the string empty and so fails here too: a 200 alone is not
  // success.
  if (status != "ok")
    return base::Fail(Joined(ErrAPIResponse(), base::Errorf("Unexpected response status: {} {}",
                                                            base::ClipText(status, base::httpclient::kBodyInErrorsBytes),
                                                            base::ClipText(message, base::httpclient::kBodyInErrorsBytes))));
  return {};
}

APISender::Pause APISender::PauseFor(const base::Error& e) {
  if (e.Is(ErrTokenNotFound())) return Pause::kTokenWait;
  if (e.Is(ErrRateLimit())) return Pause::kRateLimit;
  if (e.Is(ErrUnauthorized())) return Pause::kTokenRenewal;
  if (e.Is(ErrMalformedRequest())) return Pause::kNone;
  // Connection, response and request errors, and errors of no class: retrying
  // at once would only repeat them.
  return Pause::kBackoff;
}

SendOutcome APISender::Send(const schema::ClientMessage& msg) {
  if (Exited()) return SendOutcome::kFailed;
  auto st = SendMessageToServer(msg);
  if (st) {
    // Only an accepted message takes the back-off to its start; a successful token renewal does
    // not.
    backoff_.Reset();
    opts_.log->Infof("message sent {{'method:' '{}', 'messageId': '{}'}}", msg.Method, msg.MessageID);
    health::ServerDataSent(std::chrono::system_clock::now());
    return SendOutcome::kSent;
  }
  const base::Error& err = st.error();
  if (err.Is(ErrMalformedRequest())) {
    opts_.log->Errorf("Malformed message, failed to send it to the server: {}", PrintWithoutCredential(msg));
    // Final, and no send failure: the message itself was at fault, and the
    // error statistics count what the API could not take.
    return SendOutcome::kMalformed;
  }
  Pause p = PauseFor(err);
  if (p == Pause::kTokenRenewal)
    opts_.log->Warn("Detected unauthorized KXID token error (401) - initiating token refresh");
  // Of several callers failing at once, only the one whose exchange returns false starts a pause.
  // The others just report their failure, and their error class does not alter the running pause.
  if (p != Pause::kNone && !isWaiting_.exchange(true)) {
    if (p == Pause::kTokenRenewal) opts_.log->Info("Starting KXID token refresh task");
    // Assigning to a joinable std::thread would end the program, so the old one is joined first.
    // Holding pauseMu_ during the join cannot deadlock, as RunPause never takes it.
    std::lock_guard lk(pauseMu_);
    if (pause_.joinable()) pause_.join();  // the previous pause has cleared its flag: it is ending
    pause_ = std::thread([this, p] { RunPause(p); });
  }
  if (opts_.errors) opts_.errors->RecordGroupedError(kErrorGroup, err.Message());
  opts_.log->Warnf("{} failed to send message to the server: {}", msg.Method, err);
  return SendOutcome::kFailed;
}

void APISender::Sleep(base::Duration d) {
  if (Exited()) return;
  opts_.sleep(d, done_);
}

void APISender::RunPause(Pause p) {
  switch (p) {
    case Pause::kBackoff:
      Sleep(backoff_.Next());
      break;
    case Pause::kRateLimit: {
      // The upper bound is inclusive, hence the minus one: pauses run from 870 s to just under 930
      // s. rng_ needs no lock because only the pause thread draws from it, and Send joins the old
      // thread before starting another.
      std::uniform_int_distribution<int64_t> jitter(0, kRateLimitJitter.count() - 1);
      Sleep(kRateLimitPause + base::Duration(jitter(rng_)));
      break;
    }
    case Pause::kTokenWait:
      opts_.log->Info("Loop for waiting server KXID token started");
      for (;;) {
        // Sleeps before looking, so a token that arrives at once is noticed only after a full
        // interval, 30 s by default.
        Sleep(opts_.token_check_interval);
        if (Exited()) {
          opts_.log->Debug("Exit from KXID token waiting loop. Terminated.");
          break;
        }
        if (opts_.tokens && !opts_.tokens->GetToken().empty()) {
          opts_.log->Info("Got server KXID token");
          break;
        }
      }
      break;
    case Pause::kTokenRenewal:
      opts_.log->Info("Starting KXID token refresh process");
      for (;;) {
        // Tries at once, before any sleep. A null token source counts as a failed refresh, so the
        // loop then ends only through Exit.
        auto st = opts_.tokens ? opts_.tokens->RefreshToken() : base::Status(base::Fail("agent communicator is not available"));
        if (st) {
          opts_.log->Info("KXID token refresh completed successfully");
          break;
        }
        opts_.log->Errorf("Failed to refresh KXID token: {}, will retry with backoff", st.error());
        // Shares its interval with the API-error pauses, so after earlier API errors the first
        // wait here may be longer than 500 ms.
        Sleep(backoff_.Next());
        if (Exited()) {
          opts_.log->Debug("Exit from KXID token refresh loop. Terminated.");
          break;
        }
      }
      break;
    case Pause::kNone:
      break;
  }
  EndPause();
}

void APISender::EndPause() {
  {
    // Cleared under readMu_ so that the change cannot fall between a waiter's predicate check and
    // its sleep, which would lose the notification.
    std::lock_guard lk(readMu_);
    isWaiting_.store(false);
  }
  readyCond_.notify_all();
}

void APISender::Ready() {
  std::unique_lock lk(readMu_);
  readyCond_.wait(lk, [&] { return !isWaiting_.load() || Exited(); });
}

void APISender::WaitReady(const base::StopSignal& stop) {
  std::unique_lock lk(readMu_);
  // The condition variable does not watch stop: close it first, then call WakeWaiters, or the
  // waiter sleeps on.
  readyCond_.wait(lk, [&] { return !isWaiting_.load() || Exited() || stop.Closed(); });
}

void APISender::WakeWaiters() {
  // Taken so that a waiter between its look and its wait cannot miss it.
  { std::lock_guard lk(readMu_); }
  readyCond_.notify_all();
}

// A snapshot taken without the lock: another thread's failed Send can start a pause right after
// this returns true.
bool APISender::IsReady() const { return !isWaiting_.load() && !Exited(); }

void APISender::Exit() {
  {
    // Closed under the lock for the same reason as in EndPause. A sleeping pause sees done_,
    // waiters need the notification, and a request in flight sees only cancel_.
    std::lock_guard lk(readMu_);
    done_.Close();
  }
  readyCond_.notify_all();
  cancel_.store(true);
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

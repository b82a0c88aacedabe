#pragma once
// Posts one message at a time to the maker's HTTP API and sorts every failure
// into a few classes. A class may pause the sender (a back-off after API
// errors, a long sleep after a rate limit, a wait for the service token, a
// token renewal); while a pause runs the sender is not ready and its callers
// hold back.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/http.h"
#include "tarrowind/plugins/clienttel/schema/schema.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

// The error classes; callers test them by identity.
const base::Error& ErrTokenNotFound();      // "kxid token not found"
const base::Error& ErrAPIConnection();      // "error on api connection"
const base::Error& ErrAPIResponse();        // "error on api response"
const base::Error& ErrRateLimit();          // "api rate limit"
const base::Error& ErrMalformedRequest();   // "api request malformed"
const base::Error& ErrUnauthorized();       // "unauthorized kxid token"
const base::Error& ErrAPIRequest();         // "error on api request"

inline constexpr const char* kErrorGroup = "APIClient";
// Longest reply body read; the API answers with a small status object.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr base::Duration kRateLimitPause = std::chrono::seconds(870);
inline constexpr base::Duration kRateLimitJitter = std::chrono::seconds(60);

// The API's reply to one message as its error class, or success.
base::Status ReplyOutcome(const PostReply& reply);

// The service token and its renewal.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::string GetToken() const = 0;
  virtual base::Status RefreshToken() = 0;
};

// The API-error back-off: 500 ms doubling up to 30 minutes, each draw within
// 10 % of the current interval; it never gives up.
class APIBackoff {
 public:
  APIBackoff();
  base::Duration Next();
  void Reset();

 private:
  std::mutex mu_;
  base::Duration current_;
  std::mt19937_64 rng_;
};

// Waits `d` or until `exit` closes.
using SleepFn = std::function<void(base::Duration d, const base::StopSignal& exit)>;

// What became of one message.
enum class SendOutcome {
  kSent,       // accepted by the API
  kMalformed,  // refused as malformed (400): final, never sent again
  kFailed,     // not sent; try again
};

struct SenderOptions {
  std::shared_ptr<TokenSource> tokens;
  common::error_stats::GroupedErrorRecorder* errors = nullptr;
  std::shared_ptr<logger::Logger> log;
  base::Duration http_timeout = std::chrono::seconds(60);
  std::string api_url;
  base::Duration token_check_interval = std::chrono::seconds(30);
  // Every pause sleeps through this (tests replace it to skip long pauses).
  SleepFn sleep;
};

class APISender {
 public:
  explicit APISender(SenderOptions o);
  ~APISender();
  APISender(const APISender&) = delete;
  APISender& operator=(const APISender&) = delete;

  SendOutcome Send(const schema::ClientMessage& msg);
  // Blocks while a pause runs; returns at once after Exit.
  void Ready();
  // Ready, but also ends once `stop` is closed and WakeWaiters called.
  void WaitReady(const base::StopSignal& stop);
  void WakeWaiters();
  bool IsReady() const;
  // Ends every pause, wakes every waiter and cancels requests in flight.
  void Exit();

  // One request; no pause, no counting (the classes above, or an error of
  // no class).
  base::Status SendMessageToServer(const schema::ClientMessage& msg);

 private:
  enum class Pause { kNone, kBackoff, kRateLimit, kTokenWait, kTokenRenewal };
  static Pause PauseFor(const base::Error& e);
  void RunPause(Pause p);
  void EndPause();
  bool Exited() const { return done_.Closed(); }
  void Sleep(base::Duration d);

  SenderOptions opts_;
  base::StopSignal done_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex readMu_;
  std::condition_variable readyCond_;
  std::atomic<bool> isWaiting_{false};
  APIBackoff backoff_;
  std::mutex pauseMu_;
  std::thread pause_;
  std::mt19937_64 rng_;
};

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

namespace tarrowind::plugins::clienttel::quorvanapiclient {
// An API method as it may appear in a URL: upper-case letters, digits and
// "_", not empty.
bool ValidMethod(std::string_view method);
}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

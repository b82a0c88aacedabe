#pragma once
// One HTTP exchange through libcurl, set up the same way for every HTTP
// client of the programs: the proxy chosen from the environment, an overall
// time-out, cancellation by a context or a flag, a bounded reply body (or a
// sink that takes it piece by piece) and transport failures that callers
// put into their own messages.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"

namespace base::httpclient {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> GetEnv(const char* name);

// The proxy for a request to `url`: HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http (a value without a scheme means http://),
// none for localhost and loopback addresses and for hosts that NO_PROXY or
// no_proxy names ("*", host names that also cover their subdomains, a
// leading "." for subdomains only, addresses and CIDR networks, each
// optionally with ":port").
std::optional<std::string> ProxyFromEnvironment(std::string_view url, const EnvLookup& env = GetEnv);

// Sets libcurl up for the process, once; Perform does it itself, a program
// may do it early.
void Init();

enum class Method { kGet, kPost };

struct Request {
  Method method = Method::kPost;
  std::string url;
  std::string body;                  // sent with kPost
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one of curl's own
  std::string user_agent;            // none when empty
  base::Duration timeout{};          // for the whole exchange; none when zero
  // Ends the exchange early when done / when it turns true.
  const base::Context* ctx = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Keeps the handle, and so its connections, for the next exchange of the
  // same thread.
  bool keep_alive = false;
  // Reply bodies are read up to this size into Reply::body; more ends the
  // exchange with what was read (Reply::body_too_large).
  size_t max_body = 1 << 20;
  // When set, takes the body instead, piece by piece, with the reply's
  // status; false ends the exchange (a kStopped failure).
  std::function<bool(long status, std::string_view piece)> sink;
  const EnvLookup* env = nullptr;  // GetEnv when absent
  // Reply headers to keep in Reply::headers, by name (any letter case).
  std::vector<std::string> reply_headers;
};

struct Failure {
  enum Kind {
    kSetup,     // no exchange was made (no handle)
    kCanceled,  // the context ended or the flag turned true
    kTimeout,   // the time-out passed
    kStopped,   // the sink asked to stop
    kOther,     // anything else of the transport
  };
  Kind kind = kOther;
  // The context's own error (so that callers can test it), or the
  // transport's words.
  Error error{""};
};

struct Reply {
  long status = 0;  // 0 when no reply came
  std::string body;
  bool body_too_large = false;  // cut at Request::max_body
  // The value of each header of Request::reply_headers that the reply had
  // (the first, when it had several), under the name as requested.
  std::map<std::string, std::string> headers;
  std::optional<Failure> failure;
  bool ok() const { return !failure; }
};

Reply Perform(const Request& req);

// How much of a reply body an error text or log line shows (base::ClipText):
// enough to see what the server meant, never a megabyte in every log line,
// error report and statistics entry.
inline constexpr size_t kBodyInErrorsBytes = 256;

// How long a Retry-After header value asks to wait from `now`: a number of
// seconds or an HTTP date (a date already past asks for no wait). Nothing
// for a value that is neither.
std::optional<Duration> RetryAfter(std::string_view value,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The failure named by the request's method and address,
// `POST "<url>": <why>`, wrapping `why`.
Error URLError(const Request& req, const Error& why);

}  // namespace base::httpclient

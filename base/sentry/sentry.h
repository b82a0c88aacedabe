#pragma once
// A small client of the Sentry protocol: DSN parsing, events with tags,
// breadcrumbs, exceptions and stack traces, envelopes posted over HTTPS by
// one background sender with a bounded queue, sampling hooks, optional
// transactions, and a flush bounded by a deadline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace base::sentry {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;

// {scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}/{project_id}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;
  std::string host;
  int port = 0;  // 0: the scheme's default
  std::string path;  // prefix before the project, "" or "/x/y"
  std::string project_id;
  std::string text;  // as given

  static Result<Dsn> Parse(std::string_view text);
  // Where envelopes are posted: {scheme}://{host}[:{port}]{path}/api/{project}/envelope/
  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader(std::string_view client_name) const;
};

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view LevelName(Level l);  // "debug", "info", "warning", "error", "fatal"

struct Frame {
  std::string function;
  std::string module;  // the binary or library the frame is in
  uint64_t instruction_addr = 0;
  uint64_t module_offset = 0;  // instruction_addr within the module, for addr2line
};
// Frames oldest first, as the protocol orders them.
struct Stacktrace {
  std::vector<Frame> frames;
};
// The calling thread's stack, leaving out `skip` innermost frames besides
// this function's own.
Stacktrace CurrentStacktrace(int skip = 0);
// Two lines per frame, innermost first: "function\n\tmodule+0xoffset".
std::string FormatStacktrace(const Stacktrace& st);

struct Exception {
  std::string type;
  std::string value;
  std::optional<Stacktrace> stacktrace;
};
// An error and the errors it wraps (following the first cause), at most
// `depth` links, ordered innermost cause first as the protocol wants.
std::vector<Exception> ExceptionsFromError(const Error& err, int depth = 10);

struct Breadcrumb {
  SystemTime timestamp{};
  std::string type;  // "default" when empty
  std::string category;
  std::string message;
  Level level = Level::Info;
  nlohmann::json data;  // object or null
};

struct User {
  std::string id;
};

struct Event {
  std::string event_id;  // 32 hex digits; filled when empty
  SystemTime timestamp{};  // filled with now when zero
  Level level = Level::Error;
  std::string message;
  std::string logger;
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  std::vector<Exception> exceptions;  // innermost cause first
  std::optional<Stacktrace> stacktrace;  // the thread's stack when no exception
  User user;
  std::vector<Breadcrumb> breadcrumbs;
  std::string release;
  std::string environment;
  std::string server_name;

  nlohmann::json ToJson() const;
};

// Tags, the user and breadcrumbs that are added to every event sent with it.
// Safe for use from several threads.
class Scope {
 public:
  explicit Scope(size_t max_breadcrumbs = 100) : max_breadcrumbs_(max_breadcrumbs) {}
  Scope(const Scope& other);
  Scope& operator=(const Scope&) = delete;

  void SetTag(std::string key, std::string value);
  void SetTags(const std::map<std::string, std::string>& tags);
  void SetUser(User u);
  // The oldest breadcrumb goes when more than the maximum are kept.
  void AddBreadcrumb(Breadcrumb b);
  void ClearBreadcrumbs();
  // Adds the scope's items to the event; the event's own tags win.
  void Apply(Event& ev) const;

 private:
  mutable std::mutex mu_;
  size_t max_breadcrumbs_;
  std::map<std::string, std::string> tags_;
  std::optional<User> user_;
  std::deque<Breadcrumb> breadcrumbs_;
};

struct ClientOptions {
  std::string dsn;
  std::string release;
  std::string environment;
  std::string server_name;
  // Events without an exception get the capturing thread's stack.
  bool attach_stacktrace = false;
  // Share of events sent, 0 to 1.
  double sample_rate = 1.0;
  bool enable_tracing = false;
  // Share of transactions sent, 0 to 1, when tracing is enabled.
  double traces_sample_rate = 0.0;
  // Envelopes waiting to be sent; a full queue drops new ones.
  size_t queue_size = 100;
  // Last step before an event is queued; returning nothing drops it.
  std::function<std::optional<Event>(Event)> before_send;
  // Longest time one HTTP request may take.
  Duration http_timeout = std::chrono::seconds(30);
  // Name sent in the auth header and the event's sdk entry.
  std::string client_name = "quorvantel.native/1.0";
};

class Transaction;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails on a malformed DSN or sample rates outside [0,1].
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const { return options_; }
  const Dsn& GetDsn() const { return dsn_; }

  // Completes the event (scope, release, environment, server name, stack,
  // sampling, before_send) and queues it. Returns the event id, or an empty
  // text when the event was dropped.
  std::string CaptureEvent(Event ev, const Scope* scope = nullptr);
  std::string CaptureMessage(std::string message, Level level, const Scope* scope = nullptr);
  std::string CaptureException(const Error& err, const Scope* scope = nullptr);

  // Waits until every queued envelope was sent (true) or `timeout` passed.
  bool Flush(Duration timeout);
  // Stops the sender after waiting up to `timeout` for the queue; requests
  // still running are abandoned. Later captures are dropped.
  void Close(Duration timeout = Duration::zero());

  // A transaction that is sent when finished, if tracing is on and it was
  // sampled.
  Transaction StartTransaction(std::string name, std::string op);

  // Envelopes given up because the queue was full, the sender stopped or
  // the service asked for a pause.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  friend class Transaction;
  explicit Client(ClientOptions options, Dsn dsn);
  bool Enqueue(std::string envelope);
  std::string Envelope(const std::string& event_id, std::string_view type, const std::string& payload) const;
  void Run();
  bool Post(const std::string& body);
  bool Sample(double rate);
  // Whether the service asked for no envelopes until a time still to come.
  bool Paused() const;

  ClientOptions options_;
  Dsn dsn_;
  std::string url_;
  std::string auth_;

  std::mutex mu_;
  std::condition_variable cv_;  // work arrived or stop
  std::condition_variable idle_cv_;  // queue drained
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::atomic<uint64_t> dropped_{0};
  // Steady-clock time, in its ticks, before which nothing is sent.
  std::atomic<int64_t> paused_until_{0};
  std::thread sender_;
};

// Timing of one unit of work, sent as a transaction when finished.
class Transaction {
 public:
  Transaction() = default;
  bool Sampled() const { return sampled_; }
  const std::string& TraceId() const { return trace_id_; }
  void SetTag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  // Sent in the trace context's "data".
  void SetData(std::string key, nlohmann::json value) { data_[std::move(key)] = std::move(value); }
  // "ok", "internal_error", ... Sends it once; later calls do nothing.
  void Finish(std::string status = "ok");

 private:
  friend class Client;
  std::weak_ptr<Client> client_;
  bool sampled_ = false;
  bool finished_ = false;
  std::string name_, op_, trace_id_, span_id_;
  SystemTime start_{};
  std::map<std::string, std::string> tags_;
  nlohmann::json data_ = nlohmann::json::object();
};

// The process-wide hub: one bound client and one scope, for reports that are
// not tied to a client of their own. Nothing is sent while no client is bound.
class Hub {
 public:
  static Hub& Current();
  void BindClient(std::shared_ptr<Client> client);
  std::shared_ptr<Client> GetClient() const;
  Scope& GetScope() { return scope_; }
  std::string CaptureEvent(Event ev);
  std::string CaptureException(const Error& err);
  std::string CaptureMessage(std::string message, Level level = Level::Info);
  // True when there is no client or everything was sent in time.
  bool Flush(Duration timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

// A new random 32-hex-digit identifier (event and trace ids).
std::string NewId32();

// How long a 429 reply with these headers asks the client to send nothing:
// the longest "retry_after" of the service's own rate-limit header, else the
// standard Retry-After, else a minute; never more than an hour.
Duration RateLimitPause(const std::map<std::string, std::string>& headers);

}  // namespace base::sentry

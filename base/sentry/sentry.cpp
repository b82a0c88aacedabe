/*
 * Turns errors, messages and transactions into JSON envelopes and posts them from one background
 * thread per client. A capture, made directly or through Hub with its scope, completes the event
 * on the caller's thread and puts it in a bounded queue, from which Run takes envelopes for Post
 * to send. mu_ guards the queue, and in_flight_ covers the envelope being sent, so that Flush can
 * wait for both. A 429 reply starts a pause during which envelopes are dropped and counted, not
 * saved up. Close stops the thread and discards what is still queued.
 */
#include "base/sentry/sentry.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/httpclient/httpclient.h"
#include "base/symbols/symbols.h"

namespace base::sentry {

namespace {

std::string Rfc3339(SystemTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds towards zero, so times before 1970 leave a negative remainder. One microsecond
  // before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac 999999, printed as
  // 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::mt19937_64& Rng() {
  // One generator per thread needs no lock; each is seeded once, on its thread's first use.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

std::string NewId16() {
  // Padding keeps the length fixed: 255 becomes fourteen zeros and "ff".
  return fmt::format("{:016x}", Rng()());
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // The demangled text is allocated with malloc and must be freed here. Names that are not
  // mangled, such as main, fail with a non-zero status and are returned unchanged.
  if (status == 0 && d != nullptr) {
    std::string s(d);
    std::free(d);
    return s;
  }
  return name;
}

nlohmann::json StackJson(const Stacktrace& st) {
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& f : st.frames) {
    nlohmann::json j = {{"function", f.function}, {"instruction_addr", fmt::format("0x{:x}", f.instruction_addr)}};
    if (!f.module.empty()) j["package"] = f.module;
    frames.push_back(std::move(j));
  }
  return {{"frames", std::move(frames)}};
}

constexpr const char* kRateLimitsHeader = "X-Sentry-Rate-Limits";
constexpr const char* kRetryAfterHeader = "Retry-After";
// The pause after a refusal that does not say how long.
constexpr Duration kDefaultRateLimitPause = std::chrono::seconds(60);
// The longest pause a refusal gets: a service that asks for days or years
// (or sends a wrong date) would otherwise silence reports until a restart.
constexpr Duration kLongestRateLimitPause = std::chrono::hours(1);

// The pause the reply asks for. The service's own rate-limit header has
// entries "seconds:categories:scope..." separated by commas; every category
// is taken as this client's, as it sends almost only events.
Duration AskedRateLimitPause(const std::map<std::string, std::string>& headers) {
  // The longest pause among the entries wins. "60:error,2700::org" passes "60" and then "2700" to
  // RetryAfter. If no entry can be read, the Retry-After header is tried next, and after that the
  // default applies.
  if (auto it = headers.find(kRateLimitsHeader); it != headers.end()) {
    std::optional<Duration> longest;
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      // rest loses one entry and its comma on each turn and becomes empty after the last one,
      // which ends the loop.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (auto d = httpclient::RetryAfter(entry.substr(0, entry.find(':'))); d && (!longest || *d > *longest))
        longest = d;
    }
    if (longest) return *longest;
  }
  if (auto it = headers.find(kRetryAfterHeader); it != headers.end()) {
    if (auto d = httpclient::RetryAfter(it->second)) return *d;
  }
  return kDefaultRateLimitPause;
}

}  // namespace

Duration RateLimitPause(const std::map<std::string, std::string>& headers) {
  // Asking for two hours gives one hour; shorter pauses pass unchanged.
  return std::min(AskedRateLimitPause(headers), kLongestRateLimitPause);
}

std::string NewId32() { return fmt::format("{:016x}{:016x}", Rng()(), Rng()()); }

// ---- Dsn ----

Result<Dsn> Dsn::Parse(std::string_view text) {
  // The DSN carries the key, so it is never part of the message.
  auto bad = [](std::string_view why) { return Fail(fmt::format("sentry: invalid DSN: {}", why)); };
  Dsn d;
  d.text = std::string(text);
  // The text is split from the outside in: scheme, authority up to the first slash, then path. The
  // authority is split at its last '@' into keys and host.
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return bad("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  auto colon = userinfo.find(':');
  // Without a colon, substr takes the whole userinfo as the public key and the secret stays empty.
  d.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return bad("missing public key");
  std::string_view host = hostport, port;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket.
  // The brackets stay in host because EnvelopeUrl puts it into the URL as it is.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("malformed host");
    host = hostport.substr(0, close + 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return bad("malformed host");
      port = hostport.substr(close + 2);
    }
  } else if (auto c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  if (host.empty()) return bad("missing host");
  d.host = std::string(host);
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is
    // refused only by the ptr test. ec catches numbers too large for an int.
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) return bad("invalid port");
    d.port = p;
  }
  // Query and fragment are not part of a DSN's path.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The last segment is the project and what precedes it a prefix: "/sub/42/" has lost its final
  // slash by now and gives path "/sub" and project "42", while "/42" gives an empty path. A lone
  // "/" has become empty and is refused.
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return bad("missing project id");
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return bad("missing project id");
  return d;
}

std::string Dsn::EnvelopeUrl() const {
  std::string hp = host;
  if (port != 0) hp += fmt::format(":{}", port);
  // The prefix goes before the API part: "/sub" and project 42 end the URL in
  // "/sub/api/42/envelope/".
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, hp, path, project_id);
}

std::string Dsn::AuthHeader(std::string_view client_name) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, public_key);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  // A value that no case matches is reported as an error.
  return "error";
}

// ---- stacks and exceptions ----

Stacktrace CurrentStacktrace(int skip) {
  // On stacks deeper than 64 calls the outermost frames are lost, not the ones near the capture.
  void* addrs[64];
  int n = backtrace(addrs, 64);
  auto symbols = base::symbols::Resolve(std::span<void* const>(addrs, static_cast<size_t>(std::max(n, 0))));
  // Frames up to this function's own are left out; a sanitizer's
  // interceptor of backtrace may come before it.
  int first = 1;
  // When none of the first entries starts at this function, first stays 1, which takes entry 0 to
  // be this function.
  for (int i = 0; i < n && i < 4; ++i) {
    if (symbols[i].start == reinterpret_cast<uintptr_t>(&CurrentStacktrace)) {
      first = i + 1;
      break;
    }
  }
  Stacktrace st;
  // Frames are stored outermost first. With n 10, first 1 and skip 1 the loop runs from 9 down to
  // 2, leaving out this function and its caller. A skip beyond the stack's depth gives an empty
  // trace.
  for (int i = n - 1; i >= first + skip; --i) {
    Frame f;
    f.instruction_addr = reinterpret_cast<uintptr_t>(addrs[i]);
    const auto& sym = symbols[i];
    if (!sym.module.empty()) {
      f.function = Demangle(sym.name.empty() ? nullptr : sym.name.c_str());
      // The offset does not depend on where the module was loaded, so it can be compared between
      // runs.
      f.module_offset = f.instruction_addr - sym.module_base;
      std::string_view m(sym.module);
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
      f.module = std::string(m.substr(m.rfind('/') + 1));
    } else {
      f.function = "??";
    }
    st.frames.push_back(std::move(f));
  }
  return st;
}

std::string FormatStacktrace(const Stacktrace& st) {
  std::string out;
  // Walks backwards to print the innermost call first, the reverse of the stored order.
  for (auto it = st.frames.rbegin(); it != st.frames.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{}\n\t{}+0x{:x}", it->function, it->module, it->module_offset);
  }
  return out;
}

std::vector<Exception> ExceptionsFromError(const Error& err, int depth) {
  std::vector<Exception> out;
  const Error* e = &err;
  // Follows just the first cause at each level, for at most depth errors in all, so further causes
  // are not reported.
  for (int i = 0; i < depth; ++i) {
    out.push_back(Exception{i == 0 ? "base::Error" : "base::Error (cause)", e->Message(), std::nullopt});
    if (e->Causes().empty()) break;
    e = &e->Causes().front();
  }
  // The root cause goes first and err itself last. CaptureException relies on this when it
  // attaches the stack to the last entry.
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- Event ----

nlohmann::json Event::ToJson() const {
  nlohmann::json j;
  j["event_id"] = event_id;
  j["timestamp"] = Rfc3339(timestamp);
  j["level"] = LevelName(level);
  j["platform"] = "native";
  // Optional fields are left out when empty instead of being sent as empty values.
  if (!message.empty()) j["message"] = {{"formatted", message}};
  if (!logger.empty()) j["logger"] = logger;
  if (!tags.empty()) j["tags"] = tags;
  if (!extra.is_null() && !extra.empty()) j["extra"] = extra;
  if (!release.empty()) j["release"] = release;
  if (!environment.empty()) j["environment"] = environment;
  if (!server_name.empty()) j["server_name"] = server_name;
  if (!user.id.empty()) j["user"] = {{"id", user.id}};
  if (!exceptions.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& e : exceptions) {
      nlohmann::json x = {{"type", e.type}, {"value", e.value}};
      if (e.stacktrace) x["stacktrace"] = StackJson(*e.stacktrace);
      values.push_back(std::move(x));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (stacktrace) {
    // A stack that belongs to no exception is sent as that of a single, current thread.
    j["threads"] = {{"values", nlohmann::json::array({{{"current", true}, {"stacktrace", StackJson(*stacktrace)}}})}};
  }
  if (!breadcrumbs.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& b : breadcrumbs) {
      nlohmann::json x = {{"timestamp", Rfc3339(b.timestamp)},
                          {"type", b.type.empty() ? "default" : b.type},
                          {"level", LevelName(b.level)}};
      if (!b.category.empty()) x["category"] = b.category;
      if (!b.message.empty()) x["message"] = b.message;
      if (!b.data.is_null() && !b.data.empty()) x["data"] = b.data;
      values.push_back(std::move(x));
    }
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  return j;
}

// ---- Scope ----

Scope::Scope(const Scope& other) {
  // Only the source needs locking, as nobody else can see the new scope yet. The mutex cannot be
  // copied, so the members are copied by hand.
  std::lock_guard lk(other.mu_);
  max_breadcrumbs_ = other.max_breadcrumbs_;
  tags_ = other.tags_;
  user_ = other.user_;
  breadcrumbs_ = other.breadcrumbs_;
}

void Scope::SetTag(std::string key, std::string value) {
  std::lock_guard lk(mu_);
  tags_[std::move(key)] = std::move(value);
}

void Scope::SetTags(const std::map<std::string, std::string>& tags) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : tags) tags_[k] = v;
}

void Scope::SetUser(User u) {
  std::lock_guard lk(mu_);
  user_ = std::move(u);
}

void Scope::AddBreadcrumb(Breadcrumb b) {
  // A default timestamp means "not set" and is replaced by the present time.
  if (b.timestamp == SystemTime{}) b.timestamp = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  // A limit of 0 turns breadcrumbs off; otherwise the oldest ones make room for the new.
  if (max_breadcrumbs_ == 0) return;
  breadcrumbs_.push_back(std::move(b));
  while (breadcrumbs_.size() > max_breadcrumbs_) breadcrumbs_.pop_front();
}

void Scope::ClearBreadcrumbs() {
  std::lock_guard lk(mu_);
  breadcrumbs_.clear();
}

void Scope::Apply(Event& ev) const {
  std::lock_guard lk(mu_);
  // emplace leaves existing keys alone, so a tag set on the event wins over the scope's tag of the
  // same name. The user follows the same rule.
  for (const auto& [k, v] : tags_) ev.tags.emplace(k, v);
  if (user_ && ev.user.id.empty()) ev.user = *user_;
  if (!breadcrumbs_.empty()) {
    // The scope's breadcrumbs go before the event's own, without sorting by time.
    std::vector<Breadcrumb> merged(breadcrumbs_.begin(), breadcrumbs_.end());
    merged.insert(merged.end(), ev.breadcrumbs.begin(), ev.breadcrumbs.end());
    ev.breadcrumbs = std::move(merged);
  }
}

// ---- Client ----

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto dsn = Dsn::Parse(options.dsn);
  if (!dsn) return Fail(dsn.error());
  // NaN fails both comparisons and is refused as well.
  auto in01 = [](double r) { return r >= 0.0 && r <= 1.0; };
  if (!in01(options.sample_rate)) return Fail("sentry: sample rate must be in [0,1]");
  if (!in01(options.traces_sample_rate)) return Fail("sentry: traces sample rate must be in [0,1]");
  // Enqueue refuses once the size reaches the limit, so a limit of 0 would drop everything.
  if (options.queue_size == 0) options.queue_size = 1;
  httpclient::Init();
  std::shared_ptr<Client> c(new Client(std::move(options), std::move(*dsn)));
  // Started only after construction, so Run sees a complete client. The raw pointer is deliberate:
  // a shared one held by the thread would keep the client alive and its destructor from ever
  // running. Close joins the thread before the members go away.
  c->sender_ = std::thread([raw = c.get()] { raw->Run(); });
  return c;
}

Client::Client(ClientOptions options, Dsn dsn) : options_(std::move(options)), dsn_(std::move(dsn)) {
  url_ = dsn_.EnvelopeUrl();
  auth_ = "X-Sentry-Auth: " + dsn_.AuthHeader(options_.client_name);
}

Client::~Client() { Close(); }

bool Client::Sample(double rate) {
  // Rates of 1 and 0 are settled without a random draw, so they are exact.
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(Rng()) < rate;
}

std::string Client::CaptureEvent(Event ev, const Scope* scope) {
  // Sampled first, so an event left out costs no further work.
  if (!Sample(options_.sample_rate)) return "";
  if (ev.event_id.empty()) ev.event_id = NewId32();
  if (ev.timestamp == SystemTime{}) ev.timestamp = std::chrono::system_clock::now();
  // The order sets the precedence: the event's own values, then the scope's, then the options'
  // defaults below.
  if (scope != nullptr) scope->Apply(ev);
  if (ev.release.empty()) ev.release = options_.release;
  if (ev.environment.empty()) ev.environment = options_.environment;
  if (ev.server_name.empty()) ev.server_name = options_.server_name;
  // Skips one frame, so the trace begins at the caller of this function.
  if (options_.attach_stacktrace && ev.exceptions.empty() && !ev.stacktrace) ev.stacktrace = CurrentStacktrace(1);
  if (options_.before_send) {
    // Runs on the capturing thread, after all defaults are filled in, and may change the event or
    // drop it. Dropped events are not counted in dropped_.
    auto kept = options_.before_send(std::move(ev));
    if (!kept) return "";
    ev = std::move(*kept);
  }
  nlohmann::json j = ev.ToJson();
  // A client name "app/1.2" is sent as name "app" and version "1.2"; without a slash the version
  // is "0".
  j["sdk"] = {{"name", options_.client_name.substr(0, options_.client_name.find('/'))},
              {"version", options_.client_name.find('/') == std::string::npos
                              ? std::string("0")
                              : options_.client_name.substr(options_.client_name.find('/') + 1)}};
  // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so odd
  // text in a message cannot make a capture fail.
  std::string payload = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!Enqueue(Envelope(ev.event_id, "event", payload))) return "";
  // An id means the event was queued, not that it was delivered.
  return ev.event_id;
}

std::string Client::CaptureMessage(std::string message, Level level, const Scope* scope) {
  Event ev;
  ev.message = std::move(message);
  ev.level = level;
  return CaptureEvent(std::move(ev), scope);
}

std::string Client::CaptureException(const Error& err, const Scope* scope) {
  Event ev;
  ev.level = Level::Error;
  ev.exceptions = ExceptionsFromError(err);
  // The last entry is err itself. The stack shows where the error was captured, not where it
  // arose.
  if (!ev.exceptions.empty()) ev.exceptions.back().stacktrace = CurrentStacktrace(1);
  return CaptureEvent(std::move(ev), scope);
}

std::string Client::Envelope(const std::string& event_id, std::string_view type, const std::string& payload) const {
  nlohmann::json header = {{"event_id", event_id}, {"sent_at", Rfc3339(std::chrono::system_clock::now())},
                           {"dsn", dsn_.text}};
  // The length is the payload's size in bytes without the newline added after it, so the payload
  // must be serialised before this header.
  nlohmann::json item = {{"type", type}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

bool Client::Paused() const {
  // The steady clock keeps a pause unaffected by changes to the system time.
  return std::chrono::steady_clock::now().time_since_epoch().count() < paused_until_.load();
}

bool Client::Enqueue(std::string envelope) {
  {
    std::lock_guard lk(mu_);
    // A full queue refuses the new envelope and keeps the older ones; the caller is never made to
    // wait for space.
    if (stopping_ || queue_.size() >= options_.queue_size || Paused()) {
      dropped_++;
      return false;
    }
    queue_.push_back(std::move(envelope));
  }
  cv_.notify_one();
  return true;
}

bool Client::Flush(Duration timeout) {
  std::unique_lock lk(mu_);
  // An empty queue is not enough, because Run removes an envelope before sending it.
  return idle_cv_.wait_for(lk, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void Client::Close(Duration timeout) {
  // Envelopes are still accepted and sent during this wait; what remains after it is dropped and
  // counted.
  if (timeout > Duration::zero()) Flush(timeout);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped_ += queue_.size();
    queue_.clear();
  }
  // Post hands this flag to its request as the cancel flag, so that the join below need not wait
  // for a slow reply.
  abort_ = true;
  cv_.notify_all();
  // A thread cannot join itself, so the join is skipped when the sender is the one closing. A
  // repeated Close finds nothing left to join.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
  // Clearing the queue may have met a Flush condition with no send finishing to announce it.
  idle_cv_.notify_all();
}

void Client::Run() {
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so nothing more is sent once the client is stopping.
      if (stopping_) break;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the removal; otherwise Flush could see an empty queue and
      // nothing in flight while this envelope is still unsent.
      in_flight_++;
    }
    // Queued before the service asked for a pause: given up like the
    // envelopes made during it.
    if (Paused()) {
      dropped_++;
    } else {
      // Sent without holding mu_, so captures can go on queueing during a slow request. An
      // envelope that fails is not queued again.
      Post(body);
    }
    {
      std::lock_guard lk(mu_);
      in_flight_--;
    }
    idle_cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  in_flight_ = 0;
}

bool Client::Post(const std::string& body) {
  namespace hc = httpclient;
  hc::Request req;
  req.method = hc::Method::kPost;
  req.url = url_;
  req.body = body;
  req.headers = {"Content-Type: application/x-sentry-envelope", auth_};
  req.user_agent = options_.client_name;
  req.timeout = options_.http_timeout;
  req.cancel = &abort_;
  req.sink = [](long, std::string_view) { return true; };  // the reply's body is not needed
  req.reply_headers = {kRateLimitsHeader, kRetryAfterHeader};
  auto reply = hc::Perform(req);
  if (reply.status == 429) {
    const int64_t until = DeadlineAfter(RateLimitPause(reply.headers)).time_since_epoch().count();
    int64_t seen = paused_until_.load();
    // The pause can only grow: a later end already stored is left alone. A failed exchange reloads
    // seen, and the loop then decides afresh.
    while (seen < until && !paused_until_.compare_exchange_weak(seen, until)) {
    }
  }
  return reply.ok() && reply.status >= 200 && reply.status < 300;
}

// ---- transactions ----

Transaction Client::StartTransaction(std::string name, std::string op) {
  Transaction t;
  // The weak reference lets the client go while a transaction is open; Finish then sends nothing.
  t.client_ = weak_from_this();
  // Decided once at the start, and independent of the sample rate for events.
  t.sampled_ = options_.enable_tracing && Sample(options_.traces_sample_rate);
  t.name_ = std::move(name);
  t.op_ = std::move(op);
  t.trace_id_ = NewId32();
  t.span_id_ = NewId16();
  t.start_ = std::chrono::system_clock::now();
  return t;
}

void Transaction::Finish(std::string status) {
  if (finished_) return;
  // Set even when nothing is sent, so a second Finish has no effect.
  finished_ = true;
  auto c = client_.lock();
  if (!c || !sampled_) return;
  std::string id = NewId32();
  nlohmann::json j = {
      {"event_id", id},
      {"type", "transaction"},
      {"transaction", name_},
      {"platform", "native"},
      {"start_timestamp", Rfc3339(start_)},
      {"timestamp", Rfc3339(std::chrono::system_clock::now())},
      {"contexts", {{"trace", {{"trace_id", trace_id_}, {"span_id", span_id_}, {"op", op_}, {"status", status}}}}},
  };
  if (!tags_.empty()) j["tags"] = tags_;
  if (!data_.empty()) j["contexts"]["trace"]["data"] = data_;
  const auto& o = c->Options();
  if (!o.release.empty()) j["release"] = o.release;
  if (!o.environment.empty()) j["environment"] = o.environment;
  if (!o.server_name.empty()) j["server_name"] = o.server_name;
  // Goes straight to the queue: scope data, before_send and the event sample rate do not apply,
  // but the queue limit and the pause do.
  c->Enqueue(c->Envelope(id, "transaction", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// ---- Hub ----

Hub& Hub::Current() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit. The client
  // it holds is therefore not closed by the hub at exit; call Flush to get queued reports out.
  static auto* h = new Hub();
  return *h;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::lock_guard lk(mu_);
  client_ = std::move(client);
}

std::shared_ptr<Client> Hub::GetClient() const {
  // The copy keeps the client alive for the caller even if another is bound meanwhile, and the
  // capture itself runs without this lock.
  std::lock_guard lk(mu_);
  return client_;
}

std::string Hub::CaptureEvent(Event ev) {
  auto c = GetClient();
  // Without a client the event is dropped and the id is empty, so callers need not check whether
  // reporting is set up.
  return c ? c->CaptureEvent(std::move(ev), &scope_) : "";
}

std::string Hub::CaptureException(const Error& err) {
  auto c = GetClient();
  return c ? c->CaptureException(err, &scope_) : "";
}

std::string Hub::CaptureMessage(std::string message, Level level) {
  auto c = GetClient();
  return c ? c->CaptureMessage(std::move(message), level, &scope_) : "";
}

bool Hub::Flush(Duration timeout) {
  auto c = GetClient();
  // With no client there is nothing to wait for, which counts as success.
  return c ? c->Flush(timeout) : true;
}

}  // namespace base::sentry

/*
 * Carries out single HTTP exchanges with libcurl, picks the proxy from the environment and reads
 * retry delays. Perform looks up the name of the first hop itself, hands the addresses to libcurl,
 * then runs the transfer with callbacks that fill the Reply and watch for cancellation. One
 * deadline spans the look-up and the transfer. Failures come back in the Reply, sorted by kind.
 * Threads share the cache of looked-up names under its mutex, while a kept handle belongs to one
 * thread.
 */
#include "base/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/lookup.h"

namespace base::httpclient {

void Init() {
  // libcurl's global set-up has to come before the first handle; threads that arrive together wait
  // here until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 may be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  // A variable set to nothing counts as unset, so the lower-case name still gets its turn.
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

struct HostPort {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string port;  // explicit or the scheme's default
  bool explicit_port = false;
};

// Reads just what proxy choice and look-up need. After the scheme, "user@[::1]:8443/x" gives host
// "::1" and port "8443". Text without "://" or with an unclosed bracket gives nothing.
std::optional<HostPort> SplitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HostPort hp;
  hp.scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The path is cut off first, so that an '@' or ':' in it is not taken for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = Lower(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') hp.port = std::string(rest.substr(1));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    hp.host = Lower(rest.substr(0, colon));
    hp.port = std::string(rest.substr(colon + 1));
  } else {
    hp.host = Lower(rest);
  }
  // Noted before the default is filled in, because FirstHop uses another default for proxies. A
  // bare trailing colon counts as no port.
  hp.explicit_port = !hp.port.empty();
  if (hp.port.empty()) hp.port = hp.scheme == "https" ? "443" : "80";
  return hp;
}

struct IPAddr {
  int family = 0;
  unsigned char bytes[16] = {};
};

// Accepts numeric addresses only, so an empty result also means "this is a name". An IPv4 address
// fills the first 4 bytes and the rest are not used.
std::optional<IPAddr> ParseIP(const std::string& s) {
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ParseIP(host);
  if (!ip) return false;
  // The whole 127 block is loopback, not just its first address.
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes, v6loop, 16) == 0;
}

bool InNetwork(const IPAddr& ip, const IPAddr& net, int bits) {
  if (ip.family != net.family) return false;
  // Whole bytes are compared first, then the remaining bits under a mask. For 17 bits, whole is 2,
  // rest is 1 and the mask 0x80, so third bytes 128 and 200 agree while 100 does not.
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes, net.bytes, whole) != 0) return false;
  // Needed for full-length prefixes as well: with 128 bits, bytes[whole] would lie past the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (ip.bytes[whole] & mask) == (net.bytes[whole] & mask);
}

// Tries the comma-separated entries in turn until one matches: "*", a network with a prefix
// length, an address, or a name, the last two with an optional port. Entries are lowered because
// target.host already is.
bool NoProxyMatches(const std::string& list, const HostPort& target) {
  auto target_ip = ParseIP(target.host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = Lower(Trim(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIP(entry.substr(0, slash));
      int bits = -1;
      auto tail = std::string_view(entry).substr(slash + 1);
      auto r = std::from_chars(tail.data(), tail.data() + tail.size(), bits);
      // The range check on bits keeps InNetwork inside the 16 address bytes.
      if (net && target_ip && r.ec == std::errc() && bits >= 0 && bits <= (net->family == AF_INET ? 32 : 128) &&
          InNetwork(*target_ip, *net, bits))
        return true;
      continue;
    }
    std::string host = entry, port;
    if (!entry.empty() && entry.front() == '[') {
      auto close = entry.find(']');
      host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    // target.port holds the scheme's default when the URL names none, so an entry with port 443
    // also matches an https URL without a port.
    if (!port.empty() && port != target.port) continue;
    if (auto ip = ParseIP(host)) {
      // Compares the parsed bytes, so two spellings of one IPv6 address match.
      if (target_ip && InNetwork(*target_ip, *ip, ip->family == AF_INET ? 32 : 128)) return true;
      continue;
    }
    // "*.example.com" turns into ".example.com", which matches "a.example.com" but not
    // "example.com" itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) {
      if (target.host.ends_with(host)) return true;
      continue;
    }
    // A plain name covers itself and its subdomains. The added dot keeps "example.com" from
    // matching "notexample.com".
    if (target.host == host || target.host.ends_with("." + host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An empty result means a direct connection: for an unreadable URL, a scheme other than http and
// https, no proxy set, a loopback host, or a NO_PROXY match.
std::optional<std::string> ProxyFromEnvironment(std::string_view url, const EnvLookup& env) {
  auto target = SplitURL(url);
  if (!target) return std::nullopt;
  std::optional<std::string> proxy;
  if (target->scheme == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (target->scheme == "http") {
    // Under CGI the request's Proxy: header arrives as HTTP_PROXY.
    auto cgi = env("REQUEST_METHOD");
    proxy = (cgi && !cgi->empty()) ? env("http_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
    // FirstSet already passes over empty values, but the direct read under CGI does not.
    if (proxy && proxy->empty()) proxy.reset();
  }
  if (!proxy) return std::nullopt;
  if (IsLoopback(target->host)) return std::nullopt;
  if (auto no = FirstSet(env, "NO_PROXY", "no_proxy"); no && NoProxyMatches(*no, *target)) return std::nullopt;
  // SplitURL, which later reads the proxy's host, needs a scheme.
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  return proxy;
}

namespace {

// One handle per thread for exchanges that keep their connections open
// (keep-alive) instead of a new connection per exchange.
struct ThreadHandle {
  CURL* curl = nullptr;
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
  CURL* Get() {
    if (!curl) {
      curl = curl_easy_init();
    } else {
      // Clears the previous request's options, with their pointers into data since freed, but
      // keeps the open connections.
      curl_easy_reset(curl);
    }
    return curl;
  }
};

// What Collect needs during a transfer. sink_stopped lets Perform tell a sink that wanted no more
// from other write errors.
struct Receive {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  Reply* reply = nullptr;
  bool started = false;
  bool sink_stopped = false;
};

// libcurl's write callback. Returning anything but the block's length makes the transfer end with
// CURLE_WRITE_ERROR, which Perform then sorts out by the flags set here.
size_t Collect(char* data, size_t size, size_t n, void* p) {
  auto* r = static_cast<Receive*>(p);
  const size_t len = size * n;
  if (r->req->sink) {
    if (!r->started) {
      // Read at the first block, since the sink is given the status along with the data.
      curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &r->reply->status);
      r->started = true;
    }
    if (r->req->sink(r->reply->status, std::string_view(data, len))) return len;
    r->sink_stopped = true;
    return 0;  // ends the exchange
  }
  std::string& body = r->reply->body;
  const size_t max = r->req->max_body;
  // With max 10, a body of 8 and a block of 5, 2 bytes are kept and the reply is marked. A body of
  // exactly max passes. The size never exceeds max, so the subtraction cannot wrap.
  if (body.size() + len > max) {
    body.append(data, max - body.size());
    r->reply->body_too_large = true;
    return 0;  // ends the exchange; what was read is kept
  }
  body.append(data, len);
  return len;
}

int StopWhenCanceled(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this again and again during the transfer, also while no data moves; a non-zero
  // return ends it with CURLE_ABORTED_BY_CALLBACK.
  const auto* req = static_cast<const Request*>(p);
  if (req->ctx && req->ctx->Done()) return 1;
  if (req->cancel && req->cancel->load()) return 1;
  return 0;
}

// Why the exchange was canceled, when it was.
std::optional<Error> CanceledBy(const Request& req) {
  // When both are set, the context's own reason wins over the plain flag.
  if (req.ctx) {
    if (auto e = req.ctx->Err()) return e;
  }
  if (req.cancel && req.cancel->load()) return ErrCanceled();
  return std::nullopt;
}

// The host and port libcurl connects to first: the proxy's when there is
// one (libcurl's default proxy port is 1080, 443 for an https proxy), else
// the URL's.
std::optional<HostPort> FirstHop(const std::string& url, const std::optional<std::string>& proxy) {
  if (!proxy) return SplitURL(url);
  auto hp = SplitURL(*proxy);
  // Replaces the port 80 that SplitURL fills in for schemes other than https.
  if (hp && !hp->explicit_port) hp->port = hp->scheme == "https" ? "443" : "1080";
  return hp;
}

// Answers of earlier look-ups, for as long as libcurl would keep its own.
constexpr auto kLookupCacheTTL = std::chrono::seconds(60);
// Keyed by host alone, as the port is added when the entry for libcurl is built.
struct LookupCache {
  std::mutex mu;
  struct Entry {
    std::vector<std::string> addrs;
    Clock::time_point at;
  };
  std::map<std::string, Entry> entries;
};
LookupCache& Lookups() {
  static auto* c = new LookupCache;
  return *c;
}

// The name looked up here, where the request's context, flag and time-out
// end the wait, instead of by libcurl, whose resolver task cannot be cut
// short: the result goes to libcurl as a CURLOPT_RESOLVE entry.
Result<std::string> ResolveEntry(const Request& req, const HostPort& hop, Deadline deadline) {
  auto& cache = Lookups();
  std::vector<std::string> addrs;
  {
    // The lock is not held during the look-up, so a slow name does not block other threads. Two
    // threads may then look up the same name, and the later answer stays.
    std::lock_guard lk(cache.mu);
    auto it = cache.entries.find(hop.host);
    if (it != cache.entries.end() && Clock::now() - it->second.at < kLookupCacheTTL) addrs = it->second.addrs;
  }
  if (addrs.empty()) {
    auto r = LookupHost(req.ctx ? *req.ctx : Context::Background(), hop.host, deadline, req.cancel);
    // Failures are not cached, so the next request asks again.
    if (!r) return Fail(r.error());
    addrs = std::move(*r);
    std::lock_guard lk(cache.mu);
    // A simple bound on memory: at 64 names the whole cache is emptied.
    if (cache.entries.size() >= 64) cache.entries.clear();
    cache.entries[hop.host] = {addrs, Clock::now()};
  }
  // Builds "host:port:A,[B]", the form CURLOPT_RESOLVE takes, with an IPv6 address such as B in
  // brackets.
  std::string entry = fmt::format("{}:{}:", hop.host, hop.port);
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) entry += ',';
    entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
  }
  return entry;
}

}  // namespace

// Takes a number of seconds or an HTTP date. Nothing is returned for an empty or unreadable value,
// which differs from a zero wait.
std::optional<Duration> RetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string v = Trim(value);
  if (v.empty()) return std::nullopt;
  // Only pure digits are read as seconds; text such as "-5" goes on to the date parser.
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // More digits than fit: as long as can be said.
    if (ec == std::errc::result_out_of_range || secs > std::numeric_limits<int64_t>::max() / 1000000000)
      return Duration::max();
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  const time_t at = curl_getdate(v.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // Counted in seconds first: the clock cannot hold a date after 2262.
  const auto since = now.time_since_epoch();
  const auto wholeSecs = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t ahead = static_cast<int64_t>(at) - wholeSecs.count();
  // A date already reached means no wait.
  if (ahead <= 0) return Duration::zero();
  if (ahead > std::numeric_limits<int64_t>::max() / 1000000000) return Duration::max();
  // Takes off the part of the current second already gone: at 100.25 s, a date at 103 s gives 3 -
  // 0.25 = 2.75 s.
  return std::chrono::seconds(ahead) - std::chrono::duration_cast<Duration>(since - wholeSecs);
}

Error URLError(const Request& req, const Error& why) {
  return Errorf("{} {}: {}", req.method == Method::kGet ? "GET" : "POST", Quote(req.url), why);
}

// Cleanup frees the lists on each return after it is set up. An HTTP error status such as 404 is
// not a failure here: the caller reads reply.status.
Reply Perform(const Request& req) {
  Reply reply;
  // A request already canceled costs neither a handle nor a look-up.
  if (auto why = CanceledBy(req)) {
    reply.failure = Failure{Failure::kCanceled, *why};
    return reply;
  }
  Init();
  CURL* curl = nullptr;
  if (req.keep_alive) {
    // Connections are therefore reused just between keep-alive requests on the same thread.
    thread_local ThreadHandle handle;
    curl = handle.Get();
  } else {
    curl = curl_easy_init();
  }
  if (!curl) {
    reply.failure = Failure{Failure::kSetup, Error("cannot allocate an HTTP handle")};
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* resolve = nullptr;
  struct Cleanup {
    CURL* c;
    curl_slist* h;
    // A reference, because the list is still null when the guard is made and is filled after the
    // look-up.
    curl_slist*& r;
    bool keep;
    ~Cleanup() {
      curl_slist_free_all(h);
      if (!keep) curl_easy_cleanup(c);
      curl_slist_free_all(r);
    }
  } cleanup{curl, headers, resolve, req.keep_alive};

  auto proxy = ProxyFromEnvironment(req.url, req.env ? *req.env : EnvLookup(GetEnv));
  // Stays empty for a time-out of zero or less, which means no limit. It starts before the
  // look-up, and the transfer gets what is left, at least 1 ms, since libcurl takes 0 as no limit.
  Deadline deadline;
  if (req.timeout.count() > 0) deadline = DeadlineAfter(req.timeout);
  // Numeric addresses need no look-up. A URL that cannot be split also goes on, so that libcurl
  // reports what is wrong with it.
  if (auto hop = FirstHop(req.url, proxy); hop && !hop->host.empty() && !ParseIP(hop->host)) {
    auto entry = ResolveEntry(req, *hop, deadline);
    if (!entry) {
      const auto* kind = entry.error().As<DNSError>();
      // Asked first, because a look-up ended by cancellation also arrives here as an error.
      if (auto c = CanceledBy(req)) {
        reply.failure = Failure{Failure::kCanceled, *c};
      } else if (kind && kind->is_timeout) {
        reply.failure = Failure{Failure::kTimeout, Error::WithCauses(fmt::format("Resolving timed out: {}",
                                                                                 entry.error().Message()),
                                                                     {entry.error()})};
      } else {
        reply.failure = Failure{Failure::kOther, Error::WithCauses(fmt::format("Could not resolve host: {}: {}",
                                                                               hop->host, entry.error().Message()),
                                                                   {entry.error()})};
      }
      return reply;
    }
    resolve = curl_slist_append(nullptr, entry->c_str());
  }
  Receive rx{curl, &req, &reply};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // An empty proxy also keeps libcurl from choosing one by itself.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (req.method == Method::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!req.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, req.user_agent.c_str());
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  // What the look-up left of the time-out.
  if (deadline)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count())));
  // Other schemes, such as file, are refused. Redirects are not followed, so a 3xx reply comes
  // back as it is.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (req.ctx || req.cancel) {
    // libcurl leaves the progress callback off by default, and without this StopWhenCanceled would
    // not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenCanceled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &req);
  }

  CURLcode rc = curl_easy_perform(curl);
  // Without a call to the sink the status has not been read yet; it stays 0 if no response came.
  if (!rx.started) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  for (const auto& name : req.reply_headers) {
    curl_header* h = nullptr;
    // Index 0 takes the first header of that name, and -1 the last request of the transfer.
    if (reply.status != 0 && curl_easy_header(curl, name.c_str(), 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h)
      reply.headers[name] = h->value;
  }
  // A body cut at max_body counts as a usable reply, told apart by body_too_large.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reply.body_too_large)) return reply;
  // libcurl does not fill the buffer for each error, hence the general text as a fallback.
  Error why(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (auto c = CanceledBy(req)) {
      reply.failure = Failure{Failure::kCanceled, *c};
      return reply;
    }
  }
  if (rc == CURLE_WRITE_ERROR && rx.sink_stopped) {
    reply.failure = Failure{Failure::kStopped, why};
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    reply.failure = Failure{Failure::kTimeout, why};
  } else {
    reply.failure = Failure{Failure::kOther, why};
  }
  return reply;
}

}  // namespace base::httpclient

/*
 * Runs two optional HTTP servers for local use, one with profiling pages and one with Prometheus
 * metrics, each switched on by an environment variable. Start reads the variable,
 * ValidateLoopbackAddr accepts or refuses the address, and Endpoint binds it and serves on a
 * detached thread. Handlers must be registered before Listen, and Serve must come before Stop; the
 * returned Stopper does the stopping and keeps the Endpoint alive. Connections run on
 * ConnectionTasks, while a separate task finds late requests through the process's own descriptor
 * table and ends their reading side.
 */
#include "tarrowind/common/endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <thread>

#include "base/textfmt.h"
#include "base/taskgroup.h"
#include "base/symbols/symbols.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common {

namespace {

using logger::Err;
using logger::F;

// Bounds the wait in Endpoint::Stop. A handler that can take longer needs a stop flag of its own,
// as the CPU profile has, whose default is 30 seconds.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A client that sends part of a request, or keeps a connection open without
// one, holds its connection only this long.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr time_t kKeepAliveSeconds = 2;
// The whole request must have arrived this long after its connection was
// seen: a client that sends a byte now and then, each within the read
// time-out, would otherwise hold a connection task for as long as it likes.
constexpr auto kRequestDeadline = std::chrono::seconds(3);
// A connection is first noticed up to one period after it opens, and ended at the first check past
// the deadline, so the 3 seconds can stretch by about two periods, to some 3.4.
constexpr auto kDeadlineCheckPeriod = std::chrono::milliseconds(200);
// Connections served at once, each on a task of its own, so that slow ones
// do not keep a scrape waiting; more wait for a task to end.
constexpr int kMaxConnectionTasks = 128;

// One task per connection up to the bound, instead of a small fixed pool in
// which a few idle clients hold every worker.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  // `busy` counts the connections being served.
  explicit ConnectionTasks(std::shared_ptr<std::atomic<int>> busy) : busy_(std::move(busy)) {}

  // A connection joins the queue only when all tasks are taken, and a task leaves only when the
  // queue is empty. So waiting_ is non-empty only while running_ is at the bound, and running_ ==
  // 0 means that nothing is left to serve.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (running_ >= kMaxConnectionTasks) {
        waiting_.push_back(std::move(fn));
        return;
      }
      ++running_;
    }
    // The lambda copies fn instead of moving it, since the fallback below still needs it when no
    // thread could be started.
    auto t = base::StartThread([this, fn]() mutable { Run(std::move(fn)); });
    if (t) {
      t->detach();
      return;
    }
    // running_ already counts this call, and Run takes it back. No further connection is accepted
    // until it returns.
    Run(std::move(fn));  // no task to be had: served by the accepting task
  }
  // Waits for every task; the server has stopped accepting.
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  // Serves one connection after another until the queue is empty. Taking over a waiting one leaves
  // running_ as it is, because the same task goes on.
  void Run(std::function<void()> fn) {
    for (;;) {
      ++*busy_;
      fn();
      --*busy_;
      // Held only to the end of this pass, so the next connection is served without the lock.
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        --running_;
        // Notified under the lock, so that shutdown cannot return, and the queue be destroyed,
        // before this call is over.
        cv_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }
  // Shared with the deadline task of Endpoint, which skips its checks while the count is zero.
  std::shared_ptr<std::atomic<int>> busy_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

// A connection's peer as "address|port", the address in its usual text.
std::string PeerKey(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  // The text must equal what ReadRequests::Add builds from the request's remote address and port,
  // or Has would not find the peer and a slow reply would be cut off. Any other address family
  // gives "|0".
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  return std::string(buf) + "|" + std::to_string(port);
}

// The peers of connections whose request has been read whole: their reply
// may take as long as its handler needs. Nothing may end their reading side
// any more, or the server would take the connection for closed and drop
// the reply.
class ReadRequests {
 public:
  // Called once the request is whole: before routing for a request without a body to wait for, and
  // from the POST handler for one whose body has just been read.
  void Add(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    peers_.insert(req.remote_addr + "|" + std::to_string(req.remote_port));
  }
  bool Has(const std::string& peer) const {
    std::lock_guard lk(mu_);
    return peers_.count(peer) > 0;
  }
  // Forgets every peer but those of `open` connections.
  void Keep(const std::set<std::string>& open) {
    std::lock_guard lk(mu_);
    // Keeps the set from growing with each new client port, and a later connection from the same
    // address and port from passing as already read.
    std::erase_if(peers_, [&](const std::string& p) { return open.count(p) == 0; });
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> peers_;
};

// Calls `fn` with the descriptor and peer of every connection accepted on
// `port`.
template <class Fn>
void ForEachConnection(int port, Fn fn) {
  // Each open descriptor of a Linux process has an entry here named by its number, which finds the
  // connections without help from the HTTP library.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Passes over names that are not wholly a number, such as "." and "..", and the descriptor of
    // this very scan.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    // Fails for files, pipes and whatever else is not a socket.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    // Stays -1 for sockets without a port, such as Unix ones, and so matches no real port.
    int local_port = -1;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (local_port != port) continue;
    // The listener has no peer; an accepted connection has.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    fn(static_cast<int>(fd), PeerKey(peer));
  }
  ::closedir(d);
}

// Ends the reading side of every connection accepted on `port`: a
// connection waiting for a request sees its end at once, while a reply being
// written still goes out.
void EndReadsOfConnections(int port) {
  ForEachConnection(port, [](int fd, const std::string&) { ::shutdown(fd, SHUT_RD); });
}

// Ends the reading side of connections on `port` whose request has not
// arrived whole within the deadline. A connection serves one request, so the
// deadline runs from its start.
class RequestDeadlines {
 public:
  RequestDeadlines(int port, std::shared_ptr<ReadRequests> read) : port_(port), read_(std::move(read)) {}

  // Called again and again from one task, so seen_ needs no lock; only read_ is shared with the
  // serving tasks and locks itself.
  void Check(std::chrono::steady_clock::time_point now) {
    std::map<std::string, Seen> current;
    std::set<std::string> open;
    ForEachConnection(port_, [&](int fd, const std::string& peer) {
      open.insert(peer);
      std::string key = std::to_string(fd) + "/" + peer;
      auto it = seen_.find(key);
      Seen s = it == seen_.end() ? Seen{now, false} : it->second;
      // A connection first seen at 10.0 s is left alone at 12.9 s and ended by the first check
      // from 13.0 s on, unless its request has been read by then.
      if (!s.ended && now - s.since >= kRequestDeadline && !read_->Has(peer)) {
        ::shutdown(fd, SHUT_RD);
        // Remembered so that later checks do not shut the same connection down again while it is
        // closing.
        s.ended = true;
      }
      current.emplace(std::move(key), s);
    });
    // Replaced as a whole, so connections that have gone drop out by not being copied.
    seen_ = std::move(current);
    read_->Keep(open);
  }

 private:
  struct Seen {
    std::chrono::steady_clock::time_point since;
    bool ended;
  };
  const int port_;
  std::shared_ptr<ReadRequests> read_;
  std::map<std::string, Seen> seen_;  // by descriptor and peer
};

// Cuts white space at both ends and keeps it inside: for " a b " b is 1 and e is 3, which gives
// the three characters "a b". Text of nothing but white space gives an empty string.
std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// An unset variable and a blank one both give an empty string, which Start takes as switched off.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? Trimmed(v) : std::string();
}

base::Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return base::Error(std::string(why));
  return base::Errorf("address {}: {}", addr, why);
}

// host and port of "host:port" or "[v6]:port", refusing what the usual
// network address grammar refuses.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port. In "[::1]:6060" it is at 5 and the closing bracket at 4, so
  // the host is "::1" and the port "6060".
  const auto i = hp.rfind(':');
  // Also the way out for empty input, where AddrError leaves out the address.
  if (i == std::string_view::npos) return base::Fail(AddrError(hp, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return base::Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return base::Fail(AddrError(hp, kMissingPort));
    // The port's colon must follow the bracket directly. "[::1]:60:60" has its last colon further
    // on and a colon after the bracket, hence too many; "[::1]x:60" has no port where one belongs.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return base::Fail(AddrError(hp, kTooManyColons));
      return base::Fail(AddrError(hp, kMissingPort));
    }
    host = hp.substr(1, end - 1);
    // j steps over the opening bracket and k over the closing one, so the checks below find only
    // further, misplaced brackets.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1", which could not
    // be told from a longer address.
    if (host.find(':') != std::string_view::npos) return base::Fail(AddrError(hp, kTooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos)
    return base::Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos)
    return base::Fail(AddrError(hp, "unexpected ']' in address"));
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

// Puts back the brackets that SplitHostPort takes off, since a host with a colon would otherwise
// be ambiguous.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool EqualFoldLocalhost(std::string_view h) {
  constexpr std::string_view kLocal = "localhost";
  // Equal lengths are needed before the loop may index both texts.
  if (h.size() != kLocal.size()) return false;
  for (size_t i = 0; i < h.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h[i])) != kLocal[i]) return false;
  return true;
}

// The canonical text of a loopback address, nothing for another address,
// or an error when the host is no address at all.
std::optional<std::optional<std::string>> LoopbackText(const std::string& host) {
  in_addr v4{};
  if (host.find(':') == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const bool loop = (ntohl(v4.s_addr) >> 24) == 127;
    if (!loop) return std::optional<std::string>{};
    char buf[INET_ADDRSTRLEN];
    return std::optional<std::string>{inet_ntop(AF_INET, &v4, buf, sizeof buf)};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr m{};
    std::memcpy(&m, &v6.s6_addr[12], 4);
    if ((ntohl(m.s_addr) >> 24) != 127) return std::optional<std::string>{};
    char buf[INET_ADDRSTRLEN];
    return std::optional<std::string>{inet_ntop(AF_INET, &m, buf, sizeof buf)};
  }
  if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::optional<std::string>{};
  char buf[INET6_ADDRSTRLEN];
  return std::optional<std::string>{inet_ntop(AF_INET6, &v6, buf, sizeof buf)};
}

// One HTTP endpoint on its own listener and task. Requests are dispatched by
// exact path before the server's own (pattern-based) routing is reached;
// only a POST to a known path, whose body that routing reads, goes on to it.
class Endpoint {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  Endpoint() : srv_(std::make_shared<httplib::Server>()) {
    // Bodies are lists of addresses at most.
    srv_->set_payload_max_length(1 << 20);
    // Address reuse only: a shared port would let a second endpoint on the
    // same address start and take half of the requests.
    srv_->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    srv_->set_read_timeout(kReadTimeoutSeconds, 0);
    srv_->set_keep_alive_timeout(kKeepAliveSeconds);
    // One request per connection: the request deadline runs from the
    // connection's start.
    srv_->set_keep_alive_max_count(1);
    // The factory captures the counter and not the Endpoint, since a detached thread may keep the
    // server for longer than the Endpoint lives.
    auto busy = busy_;
    // The server takes ownership of the queue it gets from here.
    srv_->new_task_queue = [busy] { return new ConnectionTasks(busy); };
  }

  // Registering a path again replaces its handler. Must be called before Listen, which copies the
  // routes; a later one would not be served.
  void Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

  // Listens on the normalised address; the actual address, or the error.
  base::Result<std::string> Listen(const std::string& addr) {
    auto hp = SplitHostPort(addr);
    if (!hp) return base::Fail(hp.error());
    auto [host, port_text] = *hp;
    int port = 0;
    if (!port_text.empty()) {
      for (char c : port_text)
        if (c < '0' || c > '9') return base::Fail(base::Errorf("listen tcp {}: unknown port", addr));
      port = std::atoi(port_text.c_str());
      // Five digits can still be too large: "70000" passes the length test and fails the second
      // one.
      if (port_text.size() > 5 || port > 65535)
        return base::Fail(base::Errorf("listen tcp {}: invalid port", addr));
    }
    // Copied into the handler, so that the serving tasks read a map that no one changes and that
    // does not depend on the Endpoint's lifetime.
    auto routes = routes_;
    auto read = read_;
    srv_->set_pre_routing_handler(
        [routes, read](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
          // The path comes without its query, so "/debug/pprof/heap?debug=1" finds the same route
          // as the bare path.
          auto it = routes.find(req.path);
          // A POST to a known path still has its body to come, so it stays under the request
          // deadline for now. Everything else is answered right here and must be marked first, as
          // its handler may run for longer than the deadline.
          if (it == routes.end() || req.method != "POST") read->Add(req);
          if (it == routes.end()) {
            res.status = 404;
            res.set_content("404 page not found\n", "text/plain; charset=utf-8");
          } else if (req.method == "POST") {
            // The server reads a request's body only after this handler:
            // a POST to a known path goes on to the server's routing, which
            // then sees only that exact path.
            return httplib::Server::HandlerResponse::Unhandled;
          } else {
            it->second(req, res);
          }
          return httplib::Server::HandlerResponse::Handled;
        });
    for (const auto& [path, handler] : routes_)
      srv_->Post(path, [read, handler](const httplib::Request& req, httplib::Response& res) {
        // The body is in by now, so from here on the handler may take its time.
        read->Add(req);
        handler(req, res);
      });
    if (port == 0) {
      port = srv_->bind_to_any_port(host);
      if (port < 0) return base::Fail(base::Errorf("listen tcp {}: bind: address unavailable", addr));
    } else if (!srv_->bind_to_port(host, port)) {
      return base::Fail(base::Errorf("listen tcp {}: bind: address already in use", addr));
    }
    // The port actually bound, also when the system chose it. The deadline task and Stop find the
    // connections by this number.
    port_ = port;
    return JoinHostPort(EqualFoldLocalhost(host) ? "127.0.0.1" : host, std::to_string(port));
  }

  // Serves on a task of its own; `failed` runs when serving ends otherwise
  // than through Stop.
  void Serve(std::function<void()> started, std::function<void()> failed) {
    // Captures copies and shared pointers, not the Endpoint itself.
    auto st = deadlines_.Go("request deadlines", [port = port_, read = read_, busy = busy_](const base::Context& ctx) {
      RequestDeadlines deadlines(port, read);
      while (!ctx.WaitFor(kDeadlineCheckPeriod)) {
        // Nothing to look at while no connection is served.
        if (busy->load() > 0) deadlines.Check(std::chrono::steady_clock::now());
      }
    });
    // Requests are still answered; only a client that sends slowly holds its
    // connection longer.
    if (!st) logger::L()->Errorw("Request deadlines are not checked", {Err(st.error())});
    // The thread below is detached and can outlive the Endpoint when Stop gives up, so it shares
    // ownership of what it uses.
    auto srv = srv_;
    auto stopping = stopping_;
    auto done = std::make_shared<std::promise<void>>();
    // Set before the thread starts. Stop waits on this future, so it may be called only after
    // Serve.
    done_ = done->get_future().share();
    std::thread([srv, stopping, done, started = std::move(started), failed = std::move(failed)] {
      started();
      const bool ok = srv->listen_after_bind();
      // stopping is set before the server is told to stop, which keeps an intended end from being
      // reported as a failure.
      if (!ok && !stopping->load()) failed();
      done->set_value();
    }).detach();
  }

  // Graceful stop within the grace period; false when it did not end in time.
  // Connections idle or in the middle of a request end at once; replies being
  // written are finished.
  bool Stop() {
    // The deadline task is ended first, so that from here on only the loop below shuts connections
    // down.
    deadlines_.Cancel();
    deadlines_.Wait();
    stopping_->store(true);
    auto srv = srv_;
    // Runs on a thread of its own, so that a slow stop can neither delay the loop below nor
    // outlast the grace period.
    std::thread([srv] { srv->stop(); }).detach();
    const auto until = std::chrono::steady_clock::now() + kShutdownGrace;
    for (;;) {
      // Again until serving has ended: a connection accepted meanwhile too.
      EndReadsOfConnections(port_);
      // Doubles as the pause between rounds: up to 20 ms each, and an immediate return once
      // serving has ended.
      if (done_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

 private:
  std::shared_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::map<std::string, Handler> routes_;
  // Shared with the serving thread, which reads it after the server has returned.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> done_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ReadRequests> read_ = std::make_shared<ReadRequests>();
  // Closes the connections whose request is late.
  base::TaskGroup deadlines_;
};

// --- profiles -----------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  // Reads to the end of the stream and does not ask for the size first, since files under /proc
  // report a size of 0. A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ThreadInfo {
  std::string tid, name, state, kernel_stack;
};

std::vector<ThreadInfo> Threads(bool with_stacks) {
  std::vector<ThreadInfo> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    // Passes over "." and ".."; the remaining names are thread ids.
    if (e->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = e->d_name;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    t.name = Trimmed(ReadFile(base + "/comm"));
    const std::string stat = ReadFile(base + "/stat");
    // The name stands in parentheses and may itself hold spaces or a ")", so the search starts
    // from the end. In "12 (a) b) S 1" the last ")" is followed by a space and then the state, S.
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) t.state = stat.substr(p + 2, 1);
    // Left empty when the kernel does not let the process read it.
    if (with_stacks) t.kernel_stack = ReadFile(base + "/stack");
    out.push_back(std::move(t));
  }
  closedir(d);
  return out;
}

void Text(httplib::Response& res, std::string body) {
  // Keeps a browser from guessing another type, such as HTML, for plain text that holds names and
  // command lines.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

// Gives def when the parameter is absent and -1 when it is malformed, so that a caller can refuse
// the latter. Signs and blanks are malformed too, and six digits at most keep atoi well inside an
// int.
int QueryInt(const httplib::Request& req, const char* name, int def) {
  if (!req.has_param(name)) return def;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(v.c_str());
}

// The names double as links on the index page, so each one needs a handler of the same name in
// Register.
const std::vector<std::pair<const char*, const char*>>& ProfileIndex() {
  static const std::vector<std::pair<const char*, const char*>> list = {
      {"allocs", "Heap figures of the allocator."},
      {"block", "Blocking profile (not sampled by this program)."},
      {"cmdline", "The command line of the program."},
      {"heap", "Heap figures of the allocator."},
      {"mutex", "Lock contention profile (not sampled by this program)."},
      {"profile", "CPU profile; ?seconds=N (30 by default)."},
      {"symbol", "Symbol look-up: POST addresses, one per '+'."},
      {"threadcreate", "The threads of the program."},
      {"threads", "Every thread with its state and kernel stack."},
      {"trace", "Execution trace (not available in this program)."},
  };
  return list;
}

// The profiler is one per process, so a single lock covers all requests for it.
std::mutex cpu_profile_mu;

// The CPU profiler's library, loaded when the first profile is asked for:
// linked in, it and what it pulls in would stay mapped in every agent,
// which seldom runs one.
struct CPUProfilerLib {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};

const CPUProfilerLib* LoadCPUProfiler() {
  // Loaded once, with the first caller doing the work and others waiting for it. A failure is
  // remembered as well, so a library installed later is found only after a restart.
  static const CPUProfilerLib lib = [] {
    CPUProfilerLib l;
    void* h = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    l.start = reinterpret_cast<int (*)(const char*)>(dlsym(h, "ProfilerStart"));
    l.stop = reinterpret_cast<void (*)()>(dlsym(h, "ProfilerStop"));
    // Both functions or neither: a profile that could be started but not stopped would run on.
    if (l.start == nullptr || l.stop == nullptr) l = {};
    return l;
  }();
  return lib.start ? &lib : nullptr;
}

void CPUProfile(const httplib::Request& req, httplib::Response& res, const std::shared_ptr<std::atomic<bool>>& stop) {
  const int seconds = QueryInt(req, "seconds", 30);
  // Catches both 0 and the -1 that QueryInt gives for malformed text.
  if (seconds <= 0) {
    res.status = 400;
    Text(res, "bad seconds\n");
    return;
  }
  // Tried and not waited for, so a second request fails at once instead of holding its connection
  // for the length of the first profile. The lock is held until the reply has been built.
  std::unique_lock lock(cpu_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    Text(res, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  char path[] = "/tmp/qtel-cpu-XXXXXX";
  // Creates the file under a unique name, written back into path. The descriptor is closed
  // straight away because the profiler opens the file by name.
  const int fd = mkstemp(path);
  if (fd < 0) {
    res.status = 500;
    Text(res, "Could not enable CPU profiling: no temporary file\n");
    return;
  }
  close(fd);
  const CPUProfilerLib* profiler = LoadCPUProfiler();
  // A zero from start means failure; the empty file then has to be removed here.
  if (profiler == nullptr || !profiler->start(path)) {
    unlink(path);
    res.status = 500;
    Text(res, "Could not enable CPU profiling\n");
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Sleeps in short steps, so that a stop request ends the profile within about 100 ms and the
  // server can finish inside its grace period. The samples taken so far are still sent.
  while (std::chrono::steady_clock::now() < until && !stop->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must come before the file is read, as the profile is complete only after the profiler has
  // stopped.
  profiler->stop();
  std::string body = ReadFile(path);
  unlink(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(body), "application/octet-stream");
}

void Symbol(const httplib::Request& req, httplib::Response& res) {
  // Sent for every method. A GET gets this line alone, which tells a client that symbols can be
  // looked up.
  std::string out = "num_symbols: 1\n";
  if (req.method == "POST") {
    std::vector<void*> addrs;
    std::string_view body = req.body;
    while (!body.empty()) {
      const auto plus = body.find('+');
      std::string word(body.substr(0, plus));
      body = plus == std::string_view::npos ? std::string_view{} : body.substr(plus + 1);
      // Base 0 accepts hexadecimal with its prefix as well as decimal: "0x10+32" gives the
      // addresses 16 and 32. A word that is not a number gives 0 and is dropped.
      const auto addr = std::strtoull(word.c_str(), nullptr, 0);
      if (addr != 0) addrs.push_back(reinterpret_cast<void*>(addr));
    }
    // The names are used by position, one for each address; an address without a name is left out
    // of the reply.
    const auto names = base::symbols::Resolve(addrs);
    for (size_t i = 0; i < addrs.size(); ++i)
      if (!names[i].name.empty()) out += fmt::format("{:#x} {}\n", reinterpret_cast<uintptr_t>(addrs[i]), names[i].name);
  }
  Text(res, std::move(out));
}

void HeapFigures(httplib::Response& res) {
  // One snapshot of the allocator's totals, used for both the heap and the allocs page. There are
  // no samples by call site.
  const struct mallinfo2 m = mallinfo2();
  Text(res, fmt::format("heap profile: allocator figures\n"
                        "# arena_bytes {}\n# mmapped_bytes {}\n# in_use_bytes {}\n# free_bytes {}\n"
                        "# releasable_bytes {}\n",
                        m.arena, m.hblkhd, m.uordblks, m.fordblks, m.keepcost));
}

// Must run before the endpoint listens. The stop flag goes to the CPU profile alone, the one
// handler here that waits.
void Register(Endpoint& ep, const std::shared_ptr<std::atomic<bool>>& stop) {
  ep.Handle("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    std::string html =
        "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
        "Types of profiles available:\n<table>\n";
    // The links are relative: since the page's own path ends in a slash, "heap" leads to
    // /debug/pprof/heap.
    for (const auto& [name, what] : ProfileIndex())
      html += fmt::format("<tr><td><a href=\"{0}?debug=1\">{0}</a></td><td>{1}</td></tr>\n", name, what);
    html += "</table>\n</body>\n</html>\n";
    res.set_content(std::move(html), "text/html; charset=utf-8");
  });
  ep.Handle("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmd = ReadFile("/proc/self/cmdline");
    // The kernel ends each argument with a zero byte. Only the last one is dropped; those between
    // the arguments stay in the reply.
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    Text(res, std::move(cmd));
  });
  ep.Handle("/debug/pprof/profile",
            [stop](const httplib::Request& req, httplib::Response& res) { CPUProfile(req, res, stop); });
  ep.Handle("/debug/pprof/symbol", Symbol);
  ep.Handle("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    Text(res, "execution traces are not available in this program\n");
  });
  ep.Handle("/debug/pprof/allocs", [](const httplib::Request&, httplib::Response& res) { HeapFigures(res); });
  ep.Handle("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) { HeapFigures(res); });
  for (const char* name : {"/debug/pprof/block", "/debug/pprof/mutex"})
    ep.Handle(name, [](const httplib::Request&, httplib::Response& res) {
      Text(res, "no samples: this program does not sample this profile\n");
    });
  ep.Handle("/debug/pprof/threadcreate", [](const httplib::Request&, httplib::Response& res) {
    // Stacks are not asked for, which saves reading one more file per thread.
    const auto ts = Threads(false);
    std::string out = fmt::format("threadcreate profile: total {}\n", ts.size());
    for (const auto& t : ts) out += fmt::format("{} {}\n", t.tid, t.name);
    Text(res, std::move(out));
  });
  ep.Handle("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    const auto ts = Threads(true);
    std::string out = fmt::format("threads: total {}\n", ts.size());
    for (const auto& t : ts)
      out += fmt::format("\nthread {} [{}] state {}:\n{}", t.tid, t.name, t.state, t.kernel_stack);
    Text(res, std::move(out));
  });
}

// --- metrics -------------------------------------------------------------------------

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Any type other than Counter is stored as a gauge, so this serves those two types only.
prometheus::ClientMetric Value(prometheus::MetricType type, double v,
                               std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (type == prometheus::MetricType::Counter)
    m.counter.value = v;
  else
    m.gauge.value = v;
  return m;
}

// Appends a family that holds a single sample. Values pass through as double, which is exact for
// whole numbers up to 2^53.
void One(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help, prometheus::MetricType type,
         double v, std::vector<prometheus::ClientMetric::Label> labels = {}) {
  auto f = Family(std::move(name), std::move(help), type);
  f.metric.push_back(Value(type, v, std::move(labels)));
  out.push_back(std::move(f));
}

// Figures of the program's own run time: threads and the allocator.
class RuntimeCollector : public prometheus::Collectable {
 public:
  // Reads the figures afresh at each scrape and keeps no state, so concurrent scrapes need no lock
  // here.
  std::vector<prometheus::MetricFamily> Collect() const override {
    using T = prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    const struct mallinfo2 m = mallinfo2();
    One(out, "cxx_threads", "Number of threads of the process.", T::Gauge, static_cast<double>(Threads(false).size()));
    One(out, "cxx_heap_in_use_bytes", "Bytes of heap memory in use.", T::Gauge, static_cast<double>(m.uordblks));
    One(out, "cxx_heap_free_bytes", "Bytes of heap memory held but free.", T::Gauge, static_cast<double>(m.fordblks));
    One(out, "cxx_heap_mapped_bytes", "Bytes of memory mapped for large blocks.", T::Gauge,
        static_cast<double>(m.hblkhd));
    return out;
  }
};

// Boot time in seconds since the epoch, from the "btime" line of /proc/stat, or 0 when there is
// none. Process start times are counted from it.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double v = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> v;
      return v;
    }
    // Skips the rest of the line, so that the next word read is again a key. The limit is generous
    // because the interrupt line can be very long.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// CPU time, memory, descriptors and start time of the process, under the
// "proc" namespace.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using T = prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    const std::string stat = ReadFile("/proc/self/stat");
    // The last ")" ends the command name, which may contain spaces and parentheses and would shift
    // the fields if the line were simply split.
    const auto p = stat.rfind(')');
    // Without the stat line the whole group is left out and no zeros are reported.
    if (p == std::string::npos) return out;
    std::istringstream in(stat.substr(p + 2));
    std::vector<std::string> f;
    // f[0] is field 3, so field n is f[n - 3]: user CPU time, field 14, is f[11]. A field beyond
    // the end reads as 0.
    for (std::string w; in >> w;) f.push_back(w);
    // Fields after the command name, counted from the process state (3).
    auto field = [&](size_t n) { return n - 3 < f.size() ? std::strtod(f[n - 3].c_str(), nullptr) : 0.0; };
    // The kernel counts CPU and start times in ticks and resident memory in pages. With 100 ticks
    // a second, 250 ticks are 2.5 seconds.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    One(out, "proc_process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", T::Counter,
        (field(14) + field(15)) / tick);
    size_t fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (auto* e = readdir(d))
        if (e->d_name[0] != '.') ++fds;
      closedir(d);
      if (fds > 0) --fds;  // the directory's own descriptor
    }
    One(out, "proc_process_open_fds", "Number of open file descriptors.", T::Gauge, static_cast<double>(fds));
    // Zeroed first, so a failed call reports 0 and not a stray value.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    One(out, "proc_process_max_fds", "Maximum number of open file descriptors.", T::Gauge,
        static_cast<double>(rl.rlim_cur));
    One(out, "proc_process_virtual_memory_bytes", "Virtual memory size in bytes.", T::Gauge, field(23));
    // An unlimited address space is reported as -1.
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    One(out, "proc_process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
        T::Gauge, as.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(as.rlim_cur));
    One(out, "proc_process_resident_memory_bytes", "Resident memory size in bytes.", T::Gauge, field(24) * page);
    // Field 22 counts ticks from boot to the start of the process, so adding the boot time gives
    // seconds since the epoch.
    One(out, "proc_process_start_time_seconds", "Start time of the process since unix epoch in seconds.", T::Gauge,
        BootTime() + field(22) / tick);
    return out;
  }
};

// The counts kept for the operator alone (error_stats' local counters).
class LocalCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    // The names and help texts come from the counters themselves, so a counter added to that list
    // shows up here without further work.
    for (const auto* c : error_stats::LocalCounters())
      One(out, c->Name(), c->Help(), prometheus::MetricType::Counter, static_cast<double>(c->Value()));
    return out;
  }
};

class PoolCollector : public prometheus::Collectable {
 public:
  // src must hold a function, since calling an empty one throws; PromHTTPStart adds this collector
  // only when it has one.
  explicit PoolCollector(PoolStatsSource src) : src_(std::move(src)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    using T = prometheus::MetricType;
    // Called once per scrape, so all the figures below come from the same PoolStats value.
    const PoolStats s = src_();
    const std::vector<prometheus::ClientMetric::Label> l = {{"db_name", "db"}};
    std::vector<prometheus::MetricFamily> out;
    One(out, "go_sql_max_open_connections", "Maximum number of open connections to the database.", T::Gauge,
        static_cast<double>(s.max_open), l);
    One(out, "go_sql_open_connections", "The number of established connections both in use and idle.", T::Gauge,
        static_cast<double>(s.open), l);
    One(out, "go_sql_in_use_connections", "The number of connections currently in use.", T::Gauge,
        static_cast<double>(s.in_use), l);
    One(out, "go_sql_idle_connections", "The number of idle connections.", T::Gauge, static_cast<double>(s.idle),
        l);
    One(out, "go_sql_wait_count_total", "The total number of connections waited for.", T::Counter,
        static_cast<double>(s.wait_count), l);
    One(out, "go_sql_wait_duration_seconds_total", "The total time blocked waiting for a new connection.",
        T::Counter, s.wait_seconds, l);
    One(out, "go_sql_max_idle_closed_total", "The total number of connections closed due to SetMaxIdleConns.",
        T::Counter, static_cast<double>(s.max_idle_closed), l);
    One(out, "go_sql_max_idle_time_closed_total",
        "The total number of connections closed due to SetConnMaxIdleTime.", T::Counter,
        static_cast<double>(s.max_idle_time_closed), l);
    One(out, "go_sql_max_lifetime_closed_total",
        "The total number of connections closed due to SetConnMaxLifetime.", T::Counter,
        static_cast<double>(s.max_lifetime_closed), l);
    return out;
  }

 private:
  PoolStatsSource src_;
};

// The log texts in which the two servers differ. These are bare pointers that get copied into
// callbacks running much later, so they must point to string literals.
struct Messages {
  const char* refused;
  logger::Level refused_level;
  const char* listen_failed;
  const char* serving;
  const char* serve_failed;
  const char* shutdown_failed;
  const char* stopped;
};

// Gives a Stopper only when the server is listening. A switched-off, refused or unbindable address
// gives nothing, and the program goes on without the endpoint.
std::optional<Stopper> Start(const char* variable, const Messages& msg, std::shared_ptr<Endpoint> ep,
                             std::shared_ptr<std::atomic<bool>> stop_work) {
  const std::string value = Env(variable);
  if (value.empty()) return std::nullopt;
  auto log = logger::L();
  // Checked before any socket is opened, so a refused address is never bound.
  auto addr = ValidateLoopbackAddr(value);
  if (!addr) {
    // Logs the value as it was set, next to the reason, so that the setting can be found and
    // corrected.
    log->Log(msg.refused_level, msg.refused, {F("address", value), Err(addr.error())});
    return std::nullopt;
  }
  auto actual = ep->Listen(*addr);
  if (!actual) {
    log->DPanicw(msg.listen_failed, {Err(actual.error())});
    return std::nullopt;
  }
  // The callbacks run on the serving thread, possibly after this function has returned, so they
  // take copies.
  ep->Serve([log, msg, a = *actual] { log->Infow(msg.serving, {F("address", a)}); },
            [log, msg] { log->DPanicw(msg.serve_failed, {Err(base::Error("http: Server closed unexpectedly"))}); });
  // Holding ep here is what keeps the Endpoint alive between start and stop.
  return Stopper([ep, log, msg, stop_work] {
    // Comes before Stop, so that a CPU profile in progress winds down while Stop waits; the other
    // order would let it use up the grace period.
    if (stop_work) stop_work->store(true);
    if (!ep->Stop()) log->DPanicw(msg.shutdown_failed, {Err(base::Error("context deadline exceeded"))});
    log->Info(msg.stopped);
  });
}

}  // namespace

base::Result<std::string> ValidateLoopbackAddr(std::string_view value) {
  auto hp = SplitHostPort(value);
  if (!hp) return base::Fail(base::Errorf("expected host:port (e.g. 127.0.0.1:6060): {}", hp.error()));
  const auto& [host, port] = *hp;
  // An address such as ":6060" splits without error but would listen on every interface.
  if (host.empty()) return base::Fail(base::Error("empty host binds all interfaces; use 127.0.0.1 or [::1]"));
  if (auto lt = LoopbackText(host)) {
    // The host is an address but not a loopback one, so the check for a name below does not apply.
    if (!*lt)
      return base::Fail(
          base::Errorf("host {} is not a loopback address; use 127.0.0.1 or [::1]", base::Quote(host)));
    return JoinHostPort(**lt, port);
  }
  // The one name accepted, in any case, and returned as written. Other names are refused without
  // being looked up.
  if (EqualFoldLocalhost(host)) return JoinHostPort(host, port);
  return base::Fail(
      base::Errorf("host {} is not a loopback address; use 127.0.0.1, [::1], or localhost", base::Quote(host)));
}

std::optional<Stopper> ProfilerStart() {
  auto ep = std::make_shared<Endpoint>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Has to precede Start, which listens and thereby fixes the set of routes.
  Register(*ep, stop);
  static const Messages msg = {
      "Pprof server, refusing to start: pprof exposes runtime internals without authentication and must bind to a "
      "loopback address",
      logger::Level::Warn,
      "Pprof server, failed to listen on TCP port",
      "Pprof HTTP server",
      "Pprof server, failed to start HTTP server",
      "Pprof server, failed to shut down HTTP server",
      "Pprof HTTP server stopped",
  };
  return Start("PPROF_ENABLE", msg, ep, stop);
}

// An empty db_stats is allowed and just leaves out the pool figures.
std::optional<Stopper> PromHTTPStart(PoolStatsSource db_stats) {
  auto registry = std::make_shared<prometheus::Registry>();
  // Filled here and only read once the handler has it. The order of the collectors is the order of
  // the families in the reply.
  auto collectors = std::make_shared<std::vector<std::shared_ptr<prometheus::Collectable>>>();
  collectors->push_back(std::make_shared<RuntimeCollector>());
  collectors->push_back(std::make_shared<ProcessCollector>());
  collectors->push_back(std::make_shared<LocalCollector>());
  if (db_stats) collectors->push_back(std::make_shared<PoolCollector>(std::move(db_stats)));
  auto& errors = prometheus::BuildCounter()
                     .Name("promhttp_metric_handler_errors_total")
                     .Help("Total number of internal errors encountered by the promhttp metric handler.")
                     .Register(*registry);
  // Both causes are added up front, so that each is exported as 0 before any error has happened.
  auto* encoding_errors = &errors.Add({{"cause", "encoding"}});
  auto* gathering_errors = &errors.Add({{"cause", "gathering"}});
  // The registry is itself a collector, for the two error counters. Being held in this list also
  // keeps it alive for as long as the handler uses the raw pointers to them.
  collectors->push_back(registry);

  auto ep = std::make_shared<Endpoint>();
  ep->Handle("/metrics", [collectors, encoding_errors, gathering_errors](const httplib::Request&,
                                                                        httplib::Response& res) {
    std::vector<prometheus::MetricFamily> families;
    // One failing collector fails the whole scrape with a 500; the families gathered before it are
    // not sent.
    try {
      for (const auto& c : *collectors) {
        auto f = c->Collect();
        families.insert(families.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
      }
    } catch (const std::exception& e) {
      // Shows from the next successful scrape on, since this reply carries only the error.
      gathering_errors->Increment();
      res.status = 500;
      Text(res, std::string("An error has occurred while gathering metrics:\n\n") + e.what() + "\n");
      return;
    }
    // Handled apart from gathering, so that the two causes are counted separately.
    try {
      res.set_content(prometheus::TextSerializer().Serialize(families), "text/plain; version=0.0.4; charset=utf-8");
    } catch (const std::exception& e) {
      encoding_errors->Increment();
      res.status = 500;
      Text(res, std::string("An error has occurred while serializing metrics:\n\n") + e.what() + "\n");
    }
  });
  static const Messages msg = {
      "Prometheus exporter, refusing to start: address must bind to loopback only",
      logger::Level::Error,
      "Prometheus exporter, failed to listen on TCP port",
      "Prometheus exporter",
      "Prometheus exporter, failed to start HTTP server",
      "Prometheus exporter, failed to shut down HTTP server",
      "Prometheus exporter stopped",
  };
  // No stop flag: this handler has no waiting loop that would need to be cut short.
  return Start("PROMHTTP_ENABLE", msg, ep, nullptr);
}

}  // namespace tarrowind::common

/*
 * Counts new connections per destination port and source address in a sliding window and reports a
 * pair that reaches its port's limit to a Unix socket as JSON lines. ctCache::update does the
 * counting and calls a send function while holding the cache lock; AlertSender::Func supplies one
 * that merely queues, leaving the slow socket work to worker threads. These send through
 * sendAlertsUntil, which works in short time slices and asks for its deadline again before each,
 * so that Stop() can cut a send short. A periodic clean-up removes pairs that have gone quiet.
 */
#include "gustmoor/cmd/srv/counter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/textfmt.h"
#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {
namespace {

using Seconds = std::chrono::seconds;

// The records are read by a JSON decoder that escapes these in the product's
// other writers; do the same.
std::string EscapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

std::string Record(const std::string& method, const std::string& addr, const std::string& port, int64_t n,
                   int64_t timeFrame, int64_t ts) {
  nlohmann::ordered_json j;
  j["attackers_ip"] = addr;
  j["connections"] = n;
  j["message"] = fmt::format("Denial of Service (DoS) attack was discovered from {}: {} connections per {} seconds to {} port.",
                             addr, n, timeFrame, port);
  j["method"] = method;
  j["name"] = "Enhanced DoS detection";
  j["plugin_id"] = "enhanced_dos";
  j["port"] = port;
  j["timestamp"] = ts;
  j["rule"] = "enhanced_dos";
  // dump() throws on text that is not valid UTF-8, which sendAlertsUntil catches. The newline ends
  // the record, so that a reader can split the stream.
  return EscapeHTML(j.dump()) + "\n";
}

}  // namespace

size_t ctCache::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a over the 18 bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// Puts the port in the first two bytes, high byte first, and the address after it: port 443 gives
// 01 BB. An address shorter than the space leaves zeros behind it, so equal pairs give equal keys
// byte for byte.
ctCache::Key ctCache::MakeKey(uint16_t port, const internal::message::IP& ip) {
  Key k{};
  k[0] = static_cast<uint8_t>(port >> 8);
  k[1] = static_cast<uint8_t>(port);
  if (ip.len) std::memcpy(k.data() + 2, ip.bytes.data(), ip.len);
  return k;
}

// Entries are whole-second offsets from `base` with a count, oldest first, and `total` is kept
// equal to the sum of the counts. An entry exactly `window` old is dropped: with a 30 second
// window, offset 0 goes once `now` reaches base + 30 s.
void ctCache::Moments::DropOlderThan(TimePoint now, base::Clock::duration window) {
  while (!seconds.empty() && now - (base + Seconds(seconds.front().first)) >= window) {
    total -= seconds.front().second;
    seconds.pop_front();
  }
}

// Keeps one entry per second instead of one per connection, so memory follows the window and not
// the traffic. With the first connection at 10.2 s, others at 10.9 and 12.1 truncate to offsets 0
// and 1, leaving (0,2) and (1,1) with a total of 3. `base` moves only when nothing is stored,
// since the offsets depend on it.
void ctCache::Moments::Push(TimePoint t) {
  if (total == 0 && seconds.empty()) base = t;
  int64_t second = std::chrono::duration_cast<Seconds>(t - base).count();
  // A clock that stepped back adds to the newest second.
  if (!seconds.empty() && second <= seconds.back().first) {
    ++seconds.back().second;
  } else {
    seconds.emplace_back(second, 1);
  }
  ++total;
}

ctCache::ctCache(std::shared_ptr<const mainConfig> cfg_, std::shared_ptr<const localIface> li_, sendAlertsFunc send,
                 std::function<TimePoint()> now, bool cleanup)
    : cfg(std::move(cfg_)), li(std::move(li_)), send_(std::move(send)), now_(std::move(now)) {
  ids.reserve(1024);
  seen.reserve(1024);
  if (!cleanup) return;
  // The thread uses `this`, so close() has to join it before the members go; the destructor sees
  // to that.
  cleanupTask = std::thread([this] {
    RunGuarded([this] {
      // A window below one second is refused for a running detector; a
      // disabled one still gets a period.
      auto period = Seconds(std::clamp<int64_t>(cfg->timeFrame, 1, kMaxSeconds));
      while (!stopCleanup.WaitFor(period)) performCleanup();
    });
  });
}

ctCache::~ctCache() { close(); }

void ctCache::close() {
  stopCleanup.Close();
  if (cleanupTask.joinable()) cleanupTask.join();
}

size_t ctCache::Pairs() const {
  std::lock_guard lk(mu);
  return ids.size();
}

size_t ctCache::Slots() const {
  std::lock_guard lk(mu);
  size_t n = 0;
  for (const auto& [k, m] : ids) n += m.seconds.size();
  return n;
}

void ctCache::update(const internal::message::Event& ev) {
  if (ev.Type.value != internal::message::eventType::New) return;
  const Flow& flow = ev.Flow;
  if (cfg->skipLocals && li && li->isLocal(flow.SrcIpOrig)) return;
  Key key = MakeKey(flow.DstPortOrig, flow.SrcIpOrig);
  // Read before the lock is taken, so two threads may push in the reverse of their clock order;
  // Push allows for that.
  TimePoint now = now_();

  std::lock_guard lk(mu);
  auto [it, inserted] = ids.try_emplace(key);
  Moments& m = it->second;
  if (inserted) {
    // The first connection of a pair is never reported.
    m.Push(now);
    return;
  }
  m.DropOlderThan(now, Seconds(cfg->timeFrame));
  // Counts earlier connections only, as this one is pushed at the end: with a limit of 5, the
  // sixth connection within the window is the first to be reported, with n = 5.
  int64_t n = m.Count();
  if (n >= cfg->LimitFor(flow.DstPortOrig)) {
    auto last = seen.find(key);
    // The comparison is strict: with a blind time of 10 seconds, a report at 0 s still mutes the
    // pair at 10 s. Muted connections are counted but do not extend the blind time.
    if (last == seen.end() || now > last->second + Seconds(cfg->blindTime)) {
      send_(flow, cfg->sockPath, n, cfg->timeFrame);
      seen[key] = now;
    }
  }
  m.Push(now);
}

void ctCache::performCleanup() {
  TimePoint now = now_();
  std::lock_guard lk(mu);
  for (auto it = ids.begin(); it != ids.end();) {
    it->second.DropOlderThan(now, Seconds(cfg->timeFrame));
    if (it->second.Count() == 0) {
      // Forgets the last report too. The pair's next connection then counts as its first, which is
      // not reported.
      seen.erase(it->first);
      it = ids.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = seen.begin(); it != seen.end();) {
    // Past the blind time an entry no longer mutes anything, so dropping it changes no decision in
    // update().
    if (!ids.contains(it->first) || now - it->second > Seconds(cfg->blindTime)) it = seen.erase(it);
    else ++it;
  }
}

std::shared_ptr<ctCacher> newCache(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<const localIface> li,
                                   sendAlertsFunc send) {
  return std::make_shared<ctCache>(std::move(cfg), std::move(li), std::move(send));
}

std::string infoJson(const Flow& flow, int64_t n, int64_t timeFrame, int64_t unixMicros) {
  std::string addr = flow.SrcIpOrig.String(), port = std::to_string(flow.DstPortOrig);
  return Record("ALERT", addr, port, n, timeFrame, unixMicros) + Record("INCIDENT", addr, port, n, timeFrame, unixMicros);
}

namespace {

// Sets the socket's send time-out, which also bounds a Unix-socket connect
// that waits for room in the listener's backlog.
void SetSendTimeout(int fd, base::Clock::duration d) {
  // A zero time-out means no time-out at all to the socket, so less than a millisecond is rounded
  // up to one.
  auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1000);
  timeval tv{.tv_sec = static_cast<time_t>(us / 1000000), .tv_usec = static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// How long the next wait may take: a slice, so that a deadline brought
// forward by a stop is seen soon; nothing once it has passed.
std::optional<base::Clock::duration> NextSlice(const std::function<base::Clock::time_point()>& deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  auto left = deadline() - base::Clock::now();
  if (left <= base::Clock::duration::zero()) return std::nullopt;
  return std::min<base::Clock::duration>(left, kSlice);
}

}  // namespace

void sendAlerts(const Flow& flow, const std::string& sockPath, int64_t n, int64_t timeFrame) {
  const auto deadline = base::Clock::now() + kSendWait;
  sendAlertsUntil(flow, sockPath, n, timeFrame, [deadline] { return deadline; });
}

void sendAlertsUntil(const Flow& flow, const std::string& sockPath, int64_t n, int64_t timeFrame,
                     const std::function<base::Clock::time_point()>& deadline) {
  std::string addr = flow.SrcIpOrig.String(), port = std::to_string(flow.DstPortOrig);
  Log().Infof("Detected attack from {} to {}.", addr, port);
  if (sockPath.empty()) {
    Log().Debugf("Sending alerts is disabled, doing nothing.");
    return;
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log().Debugf("Could not connect to {}: {}.", base::Quote(sockPath), fmt::format("dial unix {}: socket: {}", sockPath, ErrnoText(errno)));
    return;
  }
  // An agent that stops taking connections must not hold a sender for ever.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // EINVAL stands when the path does not fit. The strict size test leaves room for a closing zero
  // byte, which the zeroed `sa` supplies.
  int rc = -1, err = EINVAL;
  if (sockPath.size() < sizeof sa.sun_path) {
    std::memcpy(sa.sun_path, sockPath.data(), sockPath.size());
    for (;;) {
      auto slice = NextSlice(deadline);
      if (!slice) {
        err = ETIMEDOUT;
        break;
      }
      SetSendTimeout(fd, *slice);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      err = errno;
      // EAGAIN means that the slice ran out while the backlog was full; the loop tries again and
      // NextSlice decides when to give up.
      if (rc == 0 || (err != EINTR && err != EAGAIN)) break;
    }
  }
  if (rc != 0) {
    Log().Debugf("Could not connect to {}: {}.", base::Quote(sockPath), fmt::format("dial unix {}: connect: {}", sockPath, ErrnoText(err)));
    ::close(fd);
    return;
  }

  auto ts = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  std::string buf;
  try {
    buf = infoJson(flow, n, timeFrame, ts);
  } catch (const std::exception& e) {
    Log().Errorf("Could not encode {} to JSON: {}.", "ALERT", e.what());
    buf.clear();
  }
  for (size_t off = 0; off < buf.size();) {
    auto slice = NextSlice(deadline);
    if (!slice) {
      Log().Errorf("Could not write to socket: {}.", fmt::format("write unix {}: {}", sockPath, ErrnoText(ETIMEDOUT)));
      break;
    }
    SetSendTimeout(fd, *slice);
    // send() may take only part of the buffer, so `off` tracks what is left. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a SIGPIPE that would by default end the process.
    ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) {
      Log().Errorf("Could not write to socket: {}.", fmt::format("write unix {}: {}", sockPath, ErrnoText(errno)));
      break;
    }
    off += static_cast<size_t>(w);
  }
  // The records were handed over; a failed close loses nothing.
  if (::close(fd) != 0) Log().Errorf("Unable close connection, {}.", fmt::format("close unix {}: {}", sockPath, ErrnoText(errno)));
}

AlertSender::AlertSender(size_t tasks, size_t sources) : AlertSender(tasks, sources, nullptr) {}

AlertSender::AlertSender(size_t tasks, size_t sources, sendAlertsFunc send)
    : limit_(std::max<size_t>(sources, 1)), send_(std::move(send)) {
  for (size_t i = 0; i < tasks; ++i) {
    tasks_.emplace_back([this] {
      RunGuarded([this] {
        while (auto job = Next()) {
          if (send_) {
            send_(job->flow, job->sockPath, job->n, job->timeFrame);
            continue;
          }
          // Fixed once per job, whereas stopDeadline_ is loaded before every slice, so Stop() also
          // shortens a send that has already begun.
          const auto own = base::Clock::now() + kSendWait;
          sendAlertsUntil(job->flow, job->sockPath, job->n, job->timeFrame, [this, own] {
            return std::min(own, base::Clock::time_point(base::Clock::duration(stopDeadline_.load())));
          });
        }
      });
    });
  }
}

AlertSender::~AlertSender() { Stop(); }

size_t AlertSender::SourceKeyHash::operator()(const SourceKey& k) const noexcept {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// The length is part of the key, so addresses of different lengths never match even with the same
// bytes. The port is left out: waiting alerts for one source share a slot whatever port they name.
AlertSender::SourceKey AlertSender::KeyOf(const Flow& flow) {
  SourceKey k{};
  std::memcpy(k.data(), flow.SrcIpOrig.bytes.data(), 16);
  k[16] = flow.SrcIpOrig.len;
  return k;
}

std::optional<AlertSender::Job> AlertSender::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !order_.empty(); });
  if (closed_) return std::nullopt;
  auto it = pending_.find(order_.front());
  order_.pop_front();
  Job job = std::move(it->second);
  // Removed before sending, so an alert for the same source that arrives meanwhile is queued as a
  // new job.
  pending_.erase(it);
  return job;
}

void AlertSender::Start(const Flow& flow, const std::string& sockPath, int64_t n, int64_t timeFrame) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto key = KeyOf(flow);
    if (auto it = pending_.find(key); it != pending_.end()) {
      // The newer figures replace the waiting ones and keep their place in `order_`, so a busy
      // source takes one slot and is accepted even when the queue is full.
      it->second = Job{flow, sockPath, n, timeFrame};
      return;
    }
    if (pending_.size() < limit_) {
      pending_.emplace(key, Job{flow, sockPath, n, timeFrame});
      order_.push_back(key);
      cv_.notify_one();
      return;
    }
  }
  Log().Errorf("Too many alerts in flight, dropped the alert for {} to {} port.", flow.SrcIpOrig.String(),
               flow.DstPortOrig);
}

void AlertSender::Stop() {
  // A second caller returns at once, possibly before the workers have ended.
  if (stopping_.exchange(true)) return;
  // Reports still pending are dropped; those being sent get a short while.
  stopDeadline_.store((base::Clock::now() + kStopWait).time_since_epoch().count());
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped_ += static_cast<int64_t>(pending_.size());
    pending_.clear();
    order_.clear();
  }
  // All workers must wake, as each has to see closed_ before it can be joined.
  cv_.notify_all();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  if (auto n = dropped_.load(); n > 0) Log().Infof("Dropped {} queued alerts at stop.", n);
}

sendAlertsFunc AlertSender::Func() {
  // Captures `this`, so the sender must outlive every copy of the function.
  return [this](const Flow& f, const std::string& s, int64_t n, int64_t tf) { Start(f, s, n, tf); };
}

}  // namespace gustmoor::cmd::srv

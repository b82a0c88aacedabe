#pragma once
// The flood detector: counts new connections per destination port and source
// address within the configured time frame and reports each pair that reaches
// its port's limit, at most once per blind time.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/sync.h"
#include "gustmoor/cmd/srv/config.h"
#include "gustmoor/cmd/srv/localiface.h"
#include "gustmoor/internal/message/message.h"

namespace gustmoor::cmd::srv {

using Flow = internal::message::Flow;
using TimePoint = base::Clock::time_point;

// Starts one report: (flow, socket path, connections counted, time frame).
using sendAlertsFunc = std::function<void(const Flow&, const std::string&, int64_t, int64_t)>;

class ctCacher {
 public:
  virtual ~ctCacher() = default;
  virtual void update(const internal::message::Event& ev) = 0;
  virtual void close() = 0;
};

class ctCache : public ctCacher {
 public:
  // Destination port (2 bytes, big-endian) and source address (16 bytes).
  using Key = std::array<uint8_t, 18>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  // `now` is the clock; the clean-up task starts only when `cleanup` is set.
  ctCache(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<const localIface> li, sendAlertsFunc send,
          std::function<TimePoint()> now = base::Clock::now, bool cleanup = true);
  ~ctCache() override;

  void update(const internal::message::Event& ev) override;
  void close() override;
  void performCleanup();

  static Key MakeKey(uint16_t port, const internal::message::IP& ip);
  size_t Pairs() const;
  // Slots that the pairs' moments take, all pairs together.
  size_t Slots() const;

 private:
  // Moments of a pair, counted per second since the pair's first moment, so
  // that a pair's memory follows the time frame rather than the rate: a
  // second's moments age out together, when the first of them would.
  struct Moments {
    TimePoint base{};
    std::deque<std::pair<int64_t, int64_t>> seconds;  // (second since base, moments), oldest first
    int64_t total = 0;
    int64_t Count() const { return total; }
    void DropOlderThan(TimePoint now, base::Clock::duration window);
    void Push(TimePoint t);
  };

  std::shared_ptr<const mainConfig> cfg;
  std::shared_ptr<const localIface> li;
  std::unordered_map<Key, Moments, KeyHash> ids;
  std::unordered_map<Key, TimePoint, KeyHash> seen;
  mutable std::mutex mu;
  base::StopSignal stopCleanup;
  std::thread cleanupTask;
  sendAlertsFunc send_;
  std::function<TimePoint()> now_;
};

std::shared_ptr<ctCacher> newCache(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<const localIface> li,
                                   sendAlertsFunc send);

// The two records for one report, each a JSON object and a line feed.
std::string infoJson(const Flow& flow, int64_t n, int64_t timeFrame, int64_t unixMicros);

// How long one report may take to connect and write.
inline constexpr auto kSendWait = std::chrono::seconds(5);
// How long reports being sent at a stop may still take.
inline constexpr auto kStopWait = std::chrono::seconds(1);

// Connects to the agent's socket and writes the records; logs every failure.
// Gives up after kSendWait.
void sendAlerts(const Flow& flow, const std::string& sockPath, int64_t n, int64_t timeFrame);
// As sendAlerts, giving up once `deadline()` has passed; the deadline is read
// again at least every tenth of a second, so it may be brought forward.
void sendAlertsUntil(const Flow& flow, const std::string& sockPath, int64_t n, int64_t timeFrame,
                     const std::function<base::Clock::time_point()>& deadline);

// Runs reports in a few tasks of their own, so that a slow or stuck agent
// never holds up counting. While reports wait, each source keeps one pending
// report, its newest (a later one takes the place of the waiting one), so a
// slow agent delays reports rather than losing sources; only sources beyond
// `sources` waiting at once are dropped and logged.
class AlertSender {
 public:
  // Sends with sendAlertsUntil, bounded by kSendWait and a stop.
  AlertSender(size_t tasks, size_t sources);
  AlertSender(size_t tasks, size_t sources, sendAlertsFunc send);
  ~AlertSender();
  // Never waits.
  void Start(const Flow& flow, const std::string& sockPath, int64_t n, int64_t timeFrame);
  // Drops what is still pending (and logs how many), gives reports being
  // sent kStopWait to finish, then ends the tasks.
  void Stop();
  sendAlertsFunc Func();

 private:
  struct Job {
    Flow flow;
    std::string sockPath;
    int64_t n, timeFrame;
  };
  using SourceKey = std::array<uint8_t, 17>;  // address bytes and length
  struct SourceKeyHash {
    size_t operator()(const SourceKey& k) const noexcept;
  };
  static SourceKey KeyOf(const Flow& flow);
  std::optional<Job> Next();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SourceKey> order_;  // sources with a pending report, oldest first
  std::unordered_map<SourceKey, Job, SourceKeyHash> pending_;
  bool closed_ = false;
  sendAlertsFunc send_;  // none: sendAlertsUntil
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> dropped_{0};
  std::atomic<base::Clock::rep> stopDeadline_{base::Clock::time_point::max().time_since_epoch().count()};
  std::vector<std::thread> tasks_;
};

}  // namespace gustmoor::cmd::srv

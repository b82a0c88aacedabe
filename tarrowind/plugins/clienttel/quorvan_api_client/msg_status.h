#pragma once
// Best-effort delivery stages of traced gateway messages, posted one record
// at a time to the local product proxy.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

inline constexpr const char* kStageGwReceived = "resident-gw-received";
inline constexpr const char* kStageSent = "resident-sent";
inline constexpr size_t kStatusQueueSize = 128;
inline constexpr base::Duration kStatusPostTimeout = std::chrono::seconds(5);

// This agent run's reporter identity: a random UUID and a record counter.
struct Gen {
  std::string ID;
  std::atomic<uint64_t> counter{0};
  uint64_t Next() { return counter.fetch_add(1); }
};
std::string NewUUID();

struct StatusRecord {
  double timestamp = 0;
  std::string reporter_id;
  uint64_t reporter_increment = 0;
  std::string message_reporter_id;
  uint64_t message_reporter_increment = 0;
  std::string message_type;
  std::string stage;
  std::string kxid;
  std::string ToJSON() const;
};

class MsgStatusPublisher {
 public:
  // Starts the worker. `kxid_path` is the agent identity file.
  MsgStatusPublisher(std::string proxy_url, std::shared_ptr<logger::Logger> log,
                     std::string kxid_path = "/var/quorvantel/kxid");
  ~MsgStatusPublisher();

  // Queues one record when tracing applies; never blocks.
  void report(const std::string& message_reporter_id, uint64_t message_reporter_increment, const std::string& method,
              const char* stage, Gen& gen);
  void stop();
  void Wait();

 private:
  std::string KXID();
  void Worker();
  void Post(const StatusRecord& r);

  const std::string proxyURL_;
  std::shared_ptr<logger::Logger> log_;
  const std::string kxidPath_;
  std::mutex kxidMu_;
  std::string kxid_;
  base::Channel<StatusRecord> queue_{kStatusQueueSize};
  // Cancelled at stop: the worker sleeps on the queue and this together.
  base::WithCancelResult stop_ = base::WithCancel(base::Context::Background());
  std::once_flag stopOnce_;
  std::mutex joinMu_;
  std::thread worker_;
};

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

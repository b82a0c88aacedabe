#pragma once
// The gateways through which other local programs hand messages for the
// maker's API to the API client: the file queues and, when the embedded
// broker runs, its persistent stream.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "base/error.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/natsbus/server.h"
#include "tarrowind/fgw/reader.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

// What a gateway knows of a message besides its method and bytes.
struct GWOrigin {
  // The message's own id, the same on every delivery of it; empty: each
  // send gets a fresh one.
  std::string message_id;
  // The gateway hands messages over in the order they were published, and
  // what the durable queue holds is older: it goes out first.
  bool in_order = false;
  // Closed once the gateway has been replaced while the message was in
  // hand: it is acknowledged no more and comes again, under the same id,
  // from the gateway that took over. The handler lets it go instead of
  // sending or storing it. None: the gateway is never replaced.
  const base::StopSignal* retired = nullptr;
};

// Called for every gateway message; the bytes are valid during the call only.
using GWHandler = std::function<void(const std::string& method, std::string_view data, const GWOrigin& origin)>;
using MetricsFn = std::function<void(std::vector<messages::GeneralMetricsPayload>)>;

// Where the statistics reports go: `periodic` while the agent runs, `final`
// for the last one, made while the agent stops and the bus takes nothing.
struct GWReporters {
  MetricsFn periodic;
  MetricsFn final;
};

class GWMonitor {
 public:
  virtual ~GWMonitor() = default;
  virtual base::Status Start(GWHandler handler, GWReporters reporters) = 0;
  virtual base::Status Stop() = 0;
  // Another gateway takes over: this one hands out nothing more, and the
  // handler is told to let the message in hand go. Waits for nothing; Stop
  // still follows.
  virtual void Retire() {}
};

// The file-queue gateway.
class GWFsMonitor : public GWMonitor {
 public:
  GWFsMonitor(std::shared_ptr<fgw::Reader> reader, base::Duration stat_period);
  ~GWFsMonitor() override;
  base::Status Start(GWHandler handler, GWReporters reporters) override;
  base::Status Stop() override;

  // One report's metrics: every counter of the reader.
  std::vector<messages::GeneralMetricsPayload> Report();

 private:
  std::shared_ptr<fgw::Reader> r_;
  const base::Duration statPeriod_;
  base::StopSignal stop_;
  std::thread stats_;
};

// Builds the file-queue reader for the agent's destination name with the
// agent's logger; its settings come from the environment.
base::Result<std::shared_ptr<GWFsMonitor>> NewAPIGwServer(base::Duration stat_period);

// The lost total of the stream: the messages between the consumer's
// acknowledgement floor and the stream's first stored message.
uint64_t LostTotal(uint64_t first_seq, uint64_t ack_floor);

using ServerStatsFn = std::function<base::Result<common::natsbus::ServerStats>()>;

struct ServerGauges {
  int samples = 0;
  int64_t memBytesMax = 0;
  uint64_t storeBytesMax = 0;
  int64_t storeMaxBytes = 0;
  double streamFullRatioMax = 0;
  uint64_t pendingMax = 0;
  uint64_t pendingLast = 0;
  int ackPendingMax = 0;
  int redeliveredMax = 0;
  int unhealthySample = 0;
  uint64_t apiErrorsBaseline = 0;
  uint64_t apiErrorsLatest = 0;
  bool apiErrorsSeen = false;

  void Add(const common::natsbus::ServerStats& s);
  // The ten server metrics, and the gauges reset for the next period; empty
  // when the period had no sample.
  std::vector<messages::GeneralMetricsPayload> TakeMetrics();
};

// The broker gateway: consumes the stream through the durable consumer while
// the sender is ready.
class GWNatsMonitor : public GWMonitor {
 public:
  GWNatsMonitor(common::natsbus::Connection nc, std::shared_ptr<logger::Logger> log, std::function<bool()> sender_ready,
                ServerStatsFn server_stats, base::Duration stat_period);
  ~GWNatsMonitor() override;
  base::Status Start(GWHandler handler, GWReporters reporters) override;
  base::Status Stop() override;
  void Retire() override;

  // While the sender is not ready, the consumer sleeps in `wait` (given the
  // gateway's stop signal) until it is, instead of looking again every
  // second; `wake` ends such a wait after the stop signal closed. Before
  // Start.
  void WaitForReadiness(std::function<void(const base::StopSignal&)> wait, std::function<void()> wake) {
    waitReady_ = std::move(wait);
    wakeReady_ = std::move(wake);
  }

  // Newly lost messages since the previous call (the first call sets the
  // baseline and gives 0).
  uint64_t CollectLost();
  std::vector<messages::GeneralMetricsPayload> Report();
  // One server sample into the gauges.
  void Sample();

  // Tests only: the loss detection's state.
  uint64_t LastLostTotal() const { return lastLostTotal_; }

 private:
  void Consume();
  // Renews the acknowledgement wait of every fetched message not yet
  // acknowledged, so that a batch outlasts a long sender pause. Without a
  // batch in hand it sleeps until one comes or the gateway stops.
  void KeepBatchAlive();
  void EndKeepAlive();
  void Sampler();
  void Stats();

  common::natsbus::Connection nc_;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::shared_ptr<logger::Logger> logger_;
  std::function<bool()> senderReady_;
  std::function<void(const base::StopSignal&)> waitReady_;
  std::function<void()> wakeReady_;
  ServerStatsFn serverStats_;
  std::mutex gaugesMu_;
  ServerGauges gauges_;
  const base::Duration statPeriod_;
  base::StopSignal stop_;
  base::StopSignal retired_;
  std::once_flag stopOnce_;
  std::vector<std::thread> wg_;
  std::atomic<uint64_t> messagesProcessed_{0};
  std::atomic<uint64_t> messagesErrored_{0};
  // The fetched messages not yet acknowledged, and how often they are
  // renewed: well within the consumer's acknowledgement wait.
  std::mutex batchMu_;
  std::condition_variable batchCv_;
  std::vector<natsMsg*> unacked_;
  bool keeperIdle_ = false;  // waits for a batch, not for a renewal
  bool keeperEnd_ = false;
  base::Duration keepAlive_{};
  uint64_t lastLostTotal_ = 0;
  bool lostBaselineSeen_ = false;
  GWHandler handler_;
  GWReporters reporters_;
};

// Both gateways as one.
class GWDualMonitor : public GWMonitor {
 public:
  GWDualMonitor(std::shared_ptr<GWMonitor> fgw, std::shared_ptr<GWMonitor> nats)
      : fgw_(std::move(fgw)), nats_(std::move(nats)) {}
  base::Status Start(GWHandler handler, GWReporters reporters) override;
  base::Status Stop() override;

 private:
  std::shared_ptr<GWMonitor> fgw_;
  std::shared_ptr<GWMonitor> nats_;
};

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

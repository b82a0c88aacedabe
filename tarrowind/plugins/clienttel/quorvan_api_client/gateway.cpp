#include "tarrowind/plugins/clienttel/quorvan_api_client/gateway.h"

#include <fmt/format.h>

#include <uuid/uuid.h>

#include <algorithm>

#include "base/timer.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

using messages::GeneralMetricsPayload;
namespace nb = common::natsbus;

namespace {
constexpr size_t kSubjectPrefixLen = 12;
// One message per pull request. A request for more stays open at the broker
// once the first messages are handed over, and what the broker delivers to
// it later waits in the client library, out of the gateway's reach: when the
// sender pauses meanwhile, those messages outlast the acknowledgement wait
// and come a second time.
constexpr int kFetchBatch = 1;
// How long one pull request waits for the first message. The broker answers
// it as soon as a message is there, so the wait costs no delay; every
// request that runs out only wakes the agent and the broker to ask again,
// which is most of what an idle consumer costs them. A stop or a hand-over
// ends the wait at once (see Stop and Retire), a broker that goes away ends
// it with the connection, and the broker drops a request whose connection
// has closed before it hands it a message.
constexpr int64_t kFetchWaitMs = 5 * 60 * 1000;
constexpr base::Duration kNotReadyWait = std::chrono::seconds(1);
constexpr base::Duration kSamplePeriod = std::chrono::seconds(60);
// The consumer's acknowledgement wait when the broker does not say.
constexpr base::Duration kDefaultAckWait = std::chrono::seconds(30);
// Ids of broker messages are name-based UUIDs in this namespace.
constexpr uuid_t kMessageIDSpace = {0x6f, 0x1c, 0x2a, 0x9e, 0x3b, 0x7d, 0x4e, 0x52,
                                    0x9a, 0x8f, 0x0d, 0x4c, 0x7b, 0x1e, 0x5a, 0x23};

void Emit(const MetricsFn& f, std::vector<GeneralMetricsPayload> m) {
  if (f) f(std::move(m));
}

std::string NatsError(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return last && *last ? last : natsStatus_GetText(s);
}

// The id a broker message keeps on every delivery: made from its place in
// the stream and the time the stream took it, so that a message delivered
// again reaches the API as the same message. Empty when the message does not
// say where it comes from.
std::string StableMessageID(natsMsg* m) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) != NATS_OK || !meta) return {};
  const std::string name =
      fmt::format("{}/{}/{}", meta->Stream ? meta->Stream : "", meta->Sequence.Stream, meta->Timestamp);
  jsMsgMetaData_Destroy(meta);
  uuid_t u;
  uuid_generate_sha1(u, kMessageIDSpace, name.data(), name.size());
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}
}  // namespace

// --- file queues -------------------------------------------------------------

GWFsMonitor::GWFsMonitor(std::shared_ptr<fgw::Reader> reader, base::Duration stat_period)
    : r_(std::move(reader)), statPeriod_(stat_period) {}

GWFsMonitor::~GWFsMonitor() { Stop(); }

base::Result<std::shared_ptr<GWFsMonitor>> NewAPIGwServer(base::Duration stat_period) {
  auto log = logger::S();
  auto reader = fgw::NewFsReader(
      fgw::kAgentReaderID, [log](std::string_view m) { log->Debug(m); }, [log](std::string_view m) { log->Error(m); });
  if (!reader) return base::Fail(reader.error());
  (*reader)->SetInfoLog([log](std::string_view m) { log->Info(m); });
  (*reader)->SetWarnLog([log](std::string_view m) { log->Warn(m); });
  return std::make_shared<GWFsMonitor>(*reader, stat_period);
}

std::vector<GeneralMetricsPayload> GWFsMonitor::Report() {
  std::vector<GeneralMetricsPayload> out;
  for (const auto& [name, count] : r_->Statistics())
    out.push_back({"tarrowind.api_gw_stat." + name, static_cast<double>(count)});
  return out;
}

base::Status GWFsMonitor::Start(GWHandler handler, GWReporters reporters) {
  auto st =
      r_->Start([handler](const std::string& method, std::string_view payload) { handler(method, payload, {}); });
  if (!st) return st;
  stats_ = std::thread([this, reporters] {
    while (!stop_.WaitFor(statPeriod_)) Emit(reporters.periodic, Report());
    Emit(reporters.final, Report());
  });
  return {};
}

base::Status GWFsMonitor::Stop() {
  stop_.Close();
  if (stats_.joinable()) stats_.join();
  return r_->Stop();
}

// --- broker ---------------------------------------------------------------------

uint64_t LostTotal(uint64_t first_seq, uint64_t ack_floor) {
  if (first_seq != 0 && ack_floor + 1 < first_seq) return first_seq - ack_floor - 1;
  return 0;
}

void ServerGauges::Add(const nb::ServerStats& s) {
  ++samples;
  memBytesMax = std::max(memBytesMax, s.MemBytes);
  storeBytesMax = std::max(storeBytesMax, s.StoreBytes);
  storeMaxBytes = s.StoreMaxBytes;
  double ratio = 0;
  if (s.StreamMaxMsgs >= 1) ratio = static_cast<double>(s.StreamMsgs) / static_cast<double>(s.StreamMaxMsgs);
  if (s.StreamMaxBytes > 0)
    ratio = std::max(ratio, static_cast<double>(s.StreamBytes) / static_cast<double>(s.StreamMaxBytes));
  streamFullRatioMax = std::max(streamFullRatioMax, ratio);
  if (!s.Healthy) ++unhealthySample;
  if (s.ConsumerFound) {
    pendingMax = std::max(pendingMax, s.ConsumerNumPending);
    ackPendingMax = std::max(ackPendingMax, s.ConsumerNumAckPending);
    redeliveredMax = std::max(redeliveredMax, s.ConsumerNumRedelivered);
    pendingLast = s.ConsumerNumPending;
  }
  if (!apiErrorsSeen) {
    apiErrorsBaseline = s.APIErrorsTotal;
    apiErrorsSeen = true;
  }
  apiErrorsLatest = s.APIErrorsTotal;
}

std::vector<GeneralMetricsPayload> ServerGauges::TakeMetrics() {
  if (samples == 0) return {};
  double storeRatio = storeMaxBytes > 0 ? static_cast<double>(storeBytesMax) / static_cast<double>(storeMaxBytes) : 0;
  double apiErrors = apiErrorsLatest > apiErrorsBaseline ? static_cast<double>(apiErrorsLatest - apiErrorsBaseline) : 0;
  std::vector<GeneralMetricsPayload> m = {
      {"tarrowind.nats_server_stat.mem_bytes_max", static_cast<double>(memBytesMax)},
      {"tarrowind.nats_server_stat.store_bytes_max", static_cast<double>(storeBytesMax)},
      {"tarrowind.nats_server_stat.store_full_ratio_max", storeRatio},
      {"tarrowind.nats_server_stat.api_errors", apiErrors},
      {"tarrowind.nats_server_stat.healthy", unhealthySample == 0 ? 1.0 : 0.0},
      {"tarrowind.nats_gw_stat.stream_full_ratio_max", streamFullRatioMax},
      {"tarrowind.nats_gw_stat.consumer_pending_max", static_cast<double>(pendingMax)},
      {"tarrowind.nats_gw_stat.consumer_pending_last", static_cast<double>(pendingLast)},
      {"tarrowind.nats_gw_stat.consumer_ack_pending_max", static_cast<double>(ackPendingMax)},
      {"tarrowind.nats_gw_stat.consumer_redelivered_max", static_cast<double>(redeliveredMax)},
  };
  ServerGauges next;
  next.apiErrorsBaseline = apiErrorsLatest;
  next.apiErrorsLatest = apiErrorsLatest;
  next.apiErrorsSeen = true;
  *this = next;
  return m;
}

GWNatsMonitor::GWNatsMonitor(nb::Connection nc, std::shared_ptr<logger::Logger> log, std::function<bool()> sender_ready,
                             ServerStatsFn server_stats, base::Duration stat_period)
    : nc_(std::move(nc)),
      logger_(log ? std::move(log) : logger::Named("GWNats")),
      senderReady_(std::move(sender_ready)),
      serverStats_(std::move(server_stats)),
      statPeriod_(stat_period) {}

GWNatsMonitor::~GWNatsMonitor() {
  Stop();
  if (sub_) natsSubscription_Destroy(sub_);
  if (js_) jsCtx_Destroy(js_);
}

base::Status GWNatsMonitor::Start(GWHandler handler, GWReporters reporters) {
  handler_ = std::move(handler);
  reporters_ = std::move(reporters);
  if (!nc_) return base::Fail("nats: no connection");
  if (natsStatus s = natsConnection_JetStream(&js_, nc_.get(), nullptr); s != NATS_OK)
    return base::Fail(base::Errorf("nats: jetstream context: {}", NatsError(s)));
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = nb::kStreamName;
  so.Consumer = nb::kConsumerName;
  jsErrCode jerr{};
  if (natsStatus s = js_PullSubscribe(&sub_, js_, nb::kStreamSubjects, nb::kConsumerName, nullptr, &so, &jerr);
      s != NATS_OK) {
    sub_ = nullptr;
    return base::Fail(base::Errorf("nats: pull subscribe {}/{}: {}", nb::kStreamName, nb::kConsumerName, NatsError(s)));
  }
  base::Duration ackWait = kDefaultAckWait;
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js_, nb::kStreamName, nb::kConsumerName, nullptr, &jerr) == NATS_OK && ci) {
    if (ci->Config && ci->Config->AckWait > 0) ackWait = std::chrono::nanoseconds(ci->Config->AckWait);
    jsConsumerInfo_Destroy(ci);
  }
  keepAlive_ = ackWait / 3;
  CollectLost();
  wg_.emplace_back([this] { Consume(); });
  wg_.emplace_back([this] { KeepBatchAlive(); });
  wg_.emplace_back([this] { Stats(); });
  if (serverStats_) wg_.emplace_back([this] { Sampler(); });
  return {};
}

void GWNatsMonitor::Consume() {
  while (!stop_.Closed()) {
    if (senderReady_ && !senderReady_()) {
      if (waitReady_) waitReady_(stop_);
      else stop_.WaitFor(kNotReadyWait);
      continue;
    }
    natsMsgList list{};
    jsErrCode jerr{};
    natsStatus s = natsSubscription_Fetch(&list, sub_, kFetchBatch, kFetchWaitMs, &jerr);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      if (stop_.Closed()) return;
      // The broker went away, or the connection was cut while it runs: a
      // connection never goes back by itself. The broker's keeper hands over
      // a new one, to the broker that runs or to the one it starts again.
      if (natsConnection_IsClosed(nc_.get())) {
        logger_->Warn("nats consumer: connection to the broker closed, waiting for a new one");
        stop_.Wait();
        return;
      }
      logger_->Warnf("nats consumer fetch error: {}", NatsError(s));
      stop_.WaitFor(std::chrono::seconds(1));
      continue;
    }
    // The handler may wait out a sender pause far longer than the
    // acknowledgement wait; the fetched messages are kept alive meanwhile,
    // or the broker would deliver them again.
    {
      std::lock_guard lk(batchMu_);
      unacked_.assign(list.Msgs, list.Msgs + list.Count);
      if (keeperIdle_ && !unacked_.empty()) batchCv_.notify_one();
    }
    // On every way out of the round the messages leave the keep-alive before
    // they are released.
    struct Release {
      GWNatsMonitor& gw;
      natsMsgList& list;
      ~Release() {
        {
          std::lock_guard lk(gw.batchMu_);
          gw.unacked_.clear();
        }
        natsMsgList_Destroy(&list);
      }
    } release{*this, list};
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      if (natsStatus ps = natsMsg_InProgress(m, nullptr); ps != NATS_OK)
        logger_->Warnf("nats message in-progress signal failed: {}", NatsError(ps));
      std::string subject = natsMsg_GetSubject(m) ? natsMsg_GetSubject(m) : "";
      std::string method = subject.size() > kSubjectPrefixLen ? subject.substr(kSubjectPrefixLen) : subject;
      const char* data = natsMsg_GetData(m);
      handler_(method, std::string_view(data ? data : "", static_cast<size_t>(natsMsg_GetDataLength(m))),
               GWOrigin{StableMessageID(m), true, &retired_});
      // Replaced meanwhile: the message comes again from the new gateway.
      if (retired_.Closed()) return;
      messagesProcessed_.fetch_add(1);
      {
        std::lock_guard lk(batchMu_);
        std::erase(unacked_, m);
      }
      if (natsStatus as = natsMsg_Ack(m, nullptr); as != NATS_OK) {
        messagesErrored_.fetch_add(1);
        logger_->Warnf("nats message ack failed: {}", NatsError(as));
      }
    }
  }
}

void GWNatsMonitor::KeepBatchAlive() {
  std::unique_lock lk(batchMu_);
  while (!keeperEnd_) {
    if (unacked_.empty()) {
      // Idle: nothing to renew, so no period runs either. A batch's first
      // renewal comes one period after it is seen, well within the wait the
      // broker started at its delivery.
      keeperIdle_ = true;
      batchCv_.wait(lk, [&] { return keeperEnd_ || !unacked_.empty(); });
      keeperIdle_ = false;
    }
    // A batch handled meanwhile does not wake the keeper: the renewal then
    // finds nothing to renew, or the next batch.
    if (batchCv_.wait_for(lk, keepAlive_, [&] { return keeperEnd_; })) return;
    for (natsMsg* m : unacked_)
      if (natsStatus s = natsMsg_InProgress(m, nullptr); s != NATS_OK)
        logger_->Warnf("nats message in-progress signal failed: {}", NatsError(s));
  }
}

void GWNatsMonitor::EndKeepAlive() {
  {
    std::lock_guard lk(batchMu_);
    keeperEnd_ = true;
  }
  batchCv_.notify_all();
}

uint64_t GWNatsMonitor::CollectLost() {
  // Without its broker each request would wait out its time-out (the last
  // report at a stop, twice); the loss is counted once it is back.
  if (natsConnection_Status(nc_.get()) != NATS_CONN_STATUS_CONNECTED) return 0;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  if (natsStatus s = js_GetStreamInfo(&si, js_, nb::kStreamName, nullptr, &jerr); s != NATS_OK) {
    logger_->Warnf("nats loss stat: stream info: {}", NatsError(s));
    return 0;
  }
  uint64_t first = si->State.FirstSeq;
  jsStreamInfo_Destroy(si);
  jsConsumerInfo* ci = nullptr;
  if (natsStatus s = js_GetConsumerInfo(&ci, js_, nb::kStreamName, nb::kConsumerName, nullptr, &jerr); s != NATS_OK) {
    logger_->Warnf("nats loss stat: consumer info: {}", NatsError(s));
    return 0;
  }
  uint64_t floor = ci->AckFloor.Stream;
  jsConsumerInfo_Destroy(ci);
  uint64_t total = LostTotal(first, floor);
  if (!lostBaselineSeen_) {
    lostBaselineSeen_ = true;
    lastLostTotal_ = total;
    if (total != 0)
      logger_->Warnf(
          "nats: {} message(s) were dropped from {} before being acked prior to this start (baseline only, not reported "
          "as a delta)",
          total, nb::kStreamName);
    return 0;
  }
  uint64_t prev = lastLostTotal_;
  lastLostTotal_ = total;
  if (total > prev) {
    logger_->Errorf("nats: {} message(s) dropped from {} before delivery (stream firstSeq={}, consumer ackFloor={})",
                    total - prev, nb::kStreamName, first, floor);
    return total - prev;
  }
  return 0;
}

void GWNatsMonitor::Sample() {
  auto s = serverStats_();
  if (!s) {
    if (s.error().Message() != "natsbus: server is not running")
      logger_->Warnf("nats server stats sample failed: {}", s.error());
    return;
  }
  std::lock_guard lk(gaugesMu_);
  gauges_.Add(*s);
}

void GWNatsMonitor::Sampler() {
  do {
    Sample();
  } while (!stop_.WaitUntil(base::TickAfter(kSamplePeriod)));
}

std::vector<GeneralMetricsPayload> GWNatsMonitor::Report() {
  std::vector<GeneralMetricsPayload> m = {
      {"tarrowind.nats_gw_stat.messages_processed", static_cast<double>(messagesProcessed_.exchange(0))},
      {"tarrowind.nats_gw_stat.messages_errored", static_cast<double>(messagesErrored_.exchange(0))},
      {"tarrowind.nats_gw_stat.messages_lost", static_cast<double>(CollectLost())},
  };
  std::lock_guard lk(gaugesMu_);
  for (auto& g : gauges_.TakeMetrics()) m.push_back(std::move(g));
  return m;
}

void GWNatsMonitor::Stats() {
  while (!stop_.WaitFor(statPeriod_)) Emit(reporters_.periodic, Report());
  Emit(reporters_.final, Report());
}

void GWNatsMonitor::Retire() {
  retired_.Close();
  stop_.Close();
  EndKeepAlive();
  if (wakeReady_) wakeReady_();
}

base::Status GWNatsMonitor::Stop() {
  std::call_once(stopOnce_, [this] { stop_.Close(); });
  EndKeepAlive();
  if (wakeReady_) wakeReady_();
  if (!sub_) {
    for (auto& t : wg_)
      if (t.joinable()) t.join();
    wg_.clear();
    return {};
  }
  natsSubscription* sub = sub_;
  // Unsubscribing ends a fetch that waits for messages at once (it fails, and
  // the consumer task sees the stop); the batch in hand is still
  // acknowledged, which needs the connection, not the subscription. A drain
  // would wait for what arrives after the last fetch until its time-out.
  // Messages delivered here and not acknowledged go to the durable consumer
  // again.
  natsStatus s = natsSubscription_Unsubscribe(sub);
  for (auto& t : wg_)
    if (t.joinable()) t.join();
  wg_.clear();
  sub_ = nullptr;
  natsSubscription_Destroy(sub);
  if (s != NATS_OK && s != NATS_INVALID_SUBSCRIPTION && s != NATS_CONNECTION_CLOSED)
    return base::Fail(base::Errorf("nats: unsubscribe: {}", NatsError(s)));
  return {};
}

// --- both ------------------------------------------------------------------------

base::Status GWDualMonitor::Start(GWHandler handler, GWReporters reporters) {
  if (auto st = fgw_->Start(handler, reporters); !st) return st;
  if (auto st = nats_->Start(handler, reporters); !st) {
    (void)fgw_->Stop();
    return st;
  }
  return {};
}

base::Status GWDualMonitor::Stop() {
  auto a = nats_->Stop();
  auto b = fgw_->Stop();
  if (a && b) return {};
  std::vector<base::Error> errs;
  if (!a) errs.push_back(a.error());
  if (!b) errs.push_back(b.error());
  return base::Fail(base::Error::Join(std::move(errs)));
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

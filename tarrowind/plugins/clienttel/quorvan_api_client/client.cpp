#include "tarrowind/plugins/clienttel/quorvan_api_client/client.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/jsonlimit/jsonlimit.h"
#include "base/unixtime.h"
#include "tarrowind/common/persistent_message_queue/msg.h"
#include "tarrowind/plugins/feature_flags/flags.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

namespace pmq = common::persistent_message_queue;
using common::db::models::MessageToSend;
using messages::MessageType;

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<std::pair<MessageType, const char*>>& Subscriptions() {
  static const std::vector<std::pair<MessageType, const char*>> subs = {
      {MessageType::SensorIncidentList, "INCIDENT_LIST"},
      {MessageType::SensorIncidentLocalList, "INCIDENT_LIST"},
      {MessageType::SensorAlert, "ALERT"},
      {MessageType::CaptchaDosAlert, "CAPTCHA_DOS_ALERT"},
      {MessageType::GroupIPSync, "GROUP_SYNC"},
      {MessageType::ClientUnblock, "UNBLOCK"},
      {MessageType::GeneralMetrics, "GENERAL_METRICS"},
  };
  return subs;
}

// The envelope's content as the JSON a queued row carries (incident lists
// and alerts are written straight from their records, see Encode).
base::Result<nlohmann::json> ContentJSON(const messages::Content& c) {
  if (auto* v = c.As<messages::CaptchaDosAlertMessage>()) return nlohmann::json(messages::ToJSON(*v));
  if (auto* v = c.As<messages::MessageGroupIpSyncOut>()) return nlohmann::json(messages::ToJSON(*v));
  if (auto* v = c.As<messages::MessageClientUnblockRequest>()) return nlohmann::json(messages::ToJSON(*v));
  if (auto* v = c.As<std::vector<messages::GeneralMetricsPayload>>()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& m : *v) arr.push_back(nlohmann::json(messages::ToJSON(m)));
    return arr;
  }
  if (c.Empty()) return nlohmann::json(nullptr);
  return base::Fail(base::Errorf("json: unsupported type: {}", c.Type().name()));
}

base::Result<std::vector<uint8_t>> EncodeAlert(const std::string& method, const messages::MessageSensorAlert& alert) {
  auto text = pmq::AlertMessage(method, alert);
  if (!text) return std::unexpected(text.error());
  return Bytes(*text);
}

// The stored form of one message other than an alert. For an aggregation
// flush this is a text of several megabytes: it is written item by item,
// straight into the bytes the queue keeps.
base::Result<std::vector<uint8_t>> Encode(const std::string& method, const std::string& txid,
                                          const messages::Content& c) {
  if (auto* list = c.As<std::vector<messages::Incident>>()) return pmq::IncidentListMessage(method, *list);
  auto content = ContentJSON(c);
  if (!content) return std::unexpected(content.error());
  pmq::Msg msg;
  msg.Method = method;
  msg.Content = std::move(*content);
  msg.TransID = txid;
  auto text = msg.ToJSON();
  if (!text) return std::unexpected(text.error());
  return Bytes(*text);
}

// Stored rows hold every number as a double; whole numbers go out as
// integers, as the product has always written them ("5", not "5.0").
void WholeNumbersAsIntegers(nlohmann::json& j) {
  std::vector<nlohmann::json*> todo{&j};
  while (!todo.empty()) {
    auto* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) *v = static_cast<int64_t>(d);
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

bool Retired(const GWOrigin& o) { return o.retired && o.retired->Closed(); }

std::string MapMethod(const std::string& m) {
  if (m == "INCIDENT_LOCAL_LIST") return "INCIDENT_LIST";
  if (m == "INCIDENT_LOCAL_UNREPORTABLE_LIST") return "";
  return m;
}

}  // namespace

APIClient::APIClient(Options o, std::function<std::shared_ptr<GWMonitor>(APISender&)> make_gateway)
    : opts_(std::move(o)), log_(logger::Named(kName)), stopCtx_(base::WithCancel(base::Context::Background())) {
  messageQueue_ = std::make_shared<pmq::PersistentMessagesQueue>(
      opts_.queue_buffer_limit, opts_.database ? *opts_.database : common::db::Instance());
  SenderOptions so;
  so.tokens = opts_.tokens;
  so.errors = opts_.errors;
  so.log = log_;
  so.http_timeout = opts_.http_timeout;
  so.api_url = opts_.api_url;
  so.token_check_interval = opts_.token_check_interval;
  so.sleep = opts_.sleep;
  sender_ = std::make_shared<APISender>(std::move(so));
  senderStats_ = std::make_shared<APISenderClientStats>(logger::Named("APISenderStats"), opts_.stats_flush_interval);
  msgStatus_ = std::make_shared<MsgStatusPublisher>(opts_.proxy_url, log_, opts_.kxid_path);
  gwReporterGen_.ID = NewUUID();
  gwMonitor_ = make_gateway(*sender_);
  messages::AllowContent<messages::MessageGroupIpSyncOut>(MessageType::GroupIPSync);
}

APIClient::~APIClient() {
  Stop();
  Wait();
}

schema::Identity APIClient::CurrentIdentity() const { return opts_.identity ? opts_.identity() : schema::FileIdentity(); }

std::vector<MessageSubscriber> APIClient::Subscribers() {
  std::vector<MessageSubscriber> out;
  auto queue = messageQueue_;
  auto log = log_;
  for (const auto& [type, method] : Subscriptions()) {
    std::string m = method;
    out.push_back({type, [queue, log, m](messages::Envelope env) {
                     std::vector<std::vector<uint8_t>> rows;
                     // What a row dropped later would be decoded for: the
                     // method. The rows written here are well-formed, so it
                     // is known now, unless nesting deeper than a decode
                     // reads makes the row undecodable.
                     std::vector<std::string> methods;
                     // `free_form`: the content holds a JSON value of any
                     // depth; without one an alert's text nests a few
                     // levels at most and need not be measured.
                     auto add = [&](base::Result<std::vector<uint8_t>> bytes, bool free_form) {
                       if (!bytes) {
                         log->Debugf("error on marshal message: {}", bytes.error());
                         return;
                       }
                       const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                       methods.push_back(free_form && base::jsonlimit::TextTooDeep(text) ? std::string() : m);
                       rows.push_back(std::move(*bytes));
                     };
                     // Alerts that travel together are reported one by one,
                     // as each would be on its own; what of them the buffer
                     // cannot hold reaches the table in one transaction.
                     if (auto* alerts = env.Content.As<std::vector<messages::MessageSensorAlert>>()) {
                       rows.reserve(alerts->size());
                       methods.reserve(alerts->size());
                       for (const auto& a : *alerts) add(EncodeAlert(m, a), !a.Data.is_null());
                     } else if (auto* alert = env.Content.As<messages::MessageSensorAlert>()) {
                       add(EncodeAlert(m, *alert), !alert->Data.is_null());
                     } else {
                       add(Encode(m, env.TxID, env.Content), true);
                     }
                     if (!rows.empty()) queue->PutMany(std::move(rows), base::UnixNow(), std::move(methods));
                   }});
  }
  return out;
}

std::pair<bool, std::vector<uint8_t>> APIClient::ProcessMessage(const MessageToSend& row) {
  std::string_view text(reinterpret_cast<const char*>(row.Message.data()), row.Message.size());
  auto msg = pmq::Msg::FromJSON(text);
  if (!msg) {
    log_->Warnf("error on unmarshal message: {}", msg.error());
    return {true, {}};
  }
  std::string method = MapMethod(msg->Method);
  if (method.empty()) return {true, {}};
  if (!ValidMethod(method)) {
    log_->Warnf("invalid API method {}, message dropped", base::Quote(method));
    return {true, {}};
  }
  auto cm = schema::NewClientMessage(method, CurrentIdentity());
  if (!row.MessageID.empty()) cm.MessageID = row.MessageID;
  if (!msg->RawContent.empty()) {
    cm.RawPayload = msg->RawContent;
  } else {
    nlohmann::json content = msg->Content;  // the row is stored again when the send fails
    WholeNumbersAsIntegers(content);
    cm.Payload = nlohmann::ordered_json(content);
  }
  switch (sender_->Send(cm)) {
    case SendOutcome::kSent:
      senderStats_->IncSuccess(method);
      return {true, {}};
    case SendOutcome::kMalformed:
      // Delivered as far as the API is concerned: counted as sent.
      senderStats_->IncSuccess(method);
      return {true, {}};
    case SendOutcome::kFailed:
      break;
  }
  msg->ApiRetriesCount++;
  senderStats_->IncRetry(method);
  auto again = msg->ToJSON();
  if (!again) {
    log_->Warnf("error on marshal message: {}", again.error());
    return {true, {}};
  }
  return {false, Bytes(*again)};
}

void APIClient::IncidentReportLoop() {
  log_->Debug("start listening for incoming incidents");
  for (;;) {
    sender_->Ready();
    if (done_.Closed()) break;
    auto row = messageQueue_->Listen().Recv(stopCtx_.ctx);
    if (!row) break;
    // Every attempt goes out under one id, kept with the row before the
    // first, so that the API can tell a message it has seen, after a
    // time-out or a restart too.
    if (row->MessageID.empty()) {
      row->MessageID = NewUUID();
      messageQueue_->KeepID(*row);
    }
    auto [finished, bytes] = ProcessMessage(*row);
    if (finished) {
      messageQueue_->Finish(*row);
    } else {
      messageQueue_->Retry(*row, std::move(bytes));
    }
  }
  log_->Debug("incidentReportLoop stopped");
}

void APIClient::PersistGWMessage(const std::string& method, std::string_view data, const std::string& message_id,
                                 bool in_order) {
  pmq::Msg msg;
  msg.Method = method;
  msg.RawContent = std::string(data);
  auto bytes = msg.ToJSON();
  if (!bytes) {
    log_->Warnf("error on marshal message: {}", bytes.error());
    return;
  }
  if (auto st = messageQueue_->PersistNow(Bytes(*bytes), base::UnixNow(), message_id, in_order); !st)
    log_->Errorf("failed to persist undelivered gw message: {}", st.error());
}

void APIClient::WaitTurn(const GWOrigin& origin) {
  // Only the stored messages of its own gateway go first: bus rows, however
  // many wait, are not waited for.
  auto recheck = base::Clock::now() + opts_.refill_period;
  for (;;) {
    // A gateway that is replaced wakes its handler from a pause.
    if (origin.retired) sender_->WaitReady(*origin.retired);
    else sender_->Ready();
    if (done_.Closed() || Retired(origin) || !origin.in_order || messageQueue_->InOrderStored() == 0) return;
    done_.WaitFor(kQueueCheckPeriod);
    if (base::Clock::now() >= recheck) {
      // Another writer of the table may have dropped some.
      messageQueue_->LoadInOrder();
      recheck = base::Clock::now() + opts_.refill_period;
    }
  }
}

void APIClient::GWProcessMessage(const std::string& method, std::string_view data, const GWOrigin& origin) {
  // The method becomes part of the request's URL.
  if (!ValidMethod(method)) {
    log_->Warnf("invalid gateway method {}, message dropped", base::Quote(method));
    return;
  }
  // Bytes that are not JSON can be neither sent nor stored; trying would only
  // pause the sender for every other message. They go into the request as
  // they are, so the whole text must be JSON, not only what comes before a
  // NUL byte.
  if (!base::jsonlimit::IsJSONText(data)) {
    log_->Warnf("error on marshal message: {}", "gateway payload is not valid JSON");
    senderStats_->IncFail(method);
    return;
  }
  auto cm = schema::NewClientMessage(method, CurrentIdentity());
  if (!origin.message_id.empty()) cm.MessageID = origin.message_id;
  cm.RawPayload = std::string(data);

  std::string reporterID;
  uint64_t reporterIncrement = 0;
  if (featureflags::IsEnabled("mqtt_tracking", false)) {
    auto j = nlohmann::json::parse(data, nullptr, false);
    bool ok = j.is_object();
    if (ok) {
      if (auto it = j.find("message_reporter_id"); it != j.end() && !it->is_null()) {
        ok = it->is_string();
        if (ok) reporterID = it->get<std::string>();
      }
      if (auto it = j.find("message_reporter_increment"); ok && it != j.end() && !it->is_null()) {
        ok = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
        if (ok) reporterIncrement = it->get<uint64_t>();
      }
    }
    if (!ok) {
      log_->Warnf("msg-status: unmarshal FGW data failed: {}, dataLen={}", "json: cannot unmarshal into reporterFields",
                  data.size());
      reporterID.clear();
      reporterIncrement = 0;
    }
    msgStatus_->report(reporterID, reporterIncrement, method, kStageGwReceived, gwReporterGen_);
  }

  for (int attempt = 0; attempt < kGWAttempts; ++attempt) {
    WaitTurn(origin);
    // Its gateway was replaced: the broker delivers it again, under the same
    // id, to the one that took over. Stored too, it would go out twice.
    if (Retired(origin)) {
      log_->Debug("gateway replaced, message left to the broker");
      return;
    }
    if (done_.Closed()) {
      log_->Debug("stop requested, exiting");
      PersistGWMessage(method, data, cm.MessageID, origin.in_order);
      return;
    }
    switch (sender_->Send(cm)) {
      case SendOutcome::kSent:
        msgStatus_->report(reporterID, reporterIncrement, method, kStageSent, gwReporterGen_);
        senderStats_->IncSuccess(method);
        return;
      case SendOutcome::kMalformed:
        senderStats_->IncSuccess(method);
        return;
      case SendOutcome::kFailed:
        senderStats_->IncRetry(method);
        break;
    }
  }
  if (Retired(origin)) return;
  if (!done_.Closed()) senderStats_->IncFail(method);
  PersistGWMessage(method, data, cm.MessageID, origin.in_order);
}

void APIClient::PersistMetrics(std::vector<messages::GeneralMetricsPayload> metrics) {
  auto content = ContentJSON(messages::Content(std::move(metrics)));
  if (!content) return;
  pmq::Msg msg;
  msg.Method = "GENERAL_METRICS";
  msg.Content = std::move(*content);
  auto bytes = msg.ToJSON();
  if (!bytes) {
    log_->Debugf("error on marshal message: {}", bytes.error());
    return;
  }
  if (auto st = messageQueue_->PersistNow(Bytes(*bytes), base::UnixNow()); !st)
    log_->Errorf("failed to persist gateway statistics: {}", st.error());
}

void APIClient::CountDropped(const std::vector<MessageToSend>& rows, bool storage_fail) {
  for (const auto& row : rows) {
    // A flood drops a row per alert: the rows this client wrote itself are
    // not read again for their method.
    auto method = !row.Method.empty()
                      ? base::Result<std::string>(row.Method)
                      : pmq::Msg::MethodOf(
                            std::string_view(reinterpret_cast<const char*>(row.Message.data()), row.Message.size()));
    if (!method) {
      log_->Warnf("error on unmarshal message: {}", method.error());
      continue;
    }
    if (method->empty()) continue;
    if (storage_fail) {
      senderStats_->IncStorageFail(*method);
    } else {
      senderStats_->IncFail(*method);
    }
  }
}

base::Status APIClient::Start(std::shared_ptr<Writer> bus) {
  bus_ = bus;
  // Also adds the columns of ids and order to a table made before them.
  messageQueue_->LoadInOrder();
  drain_ = std::thread([this] { IncidentReportLoop(); });
  GWReporters reporters;
  reporters.periodic = [bus](std::vector<messages::GeneralMetricsPayload> m) { SendMetrics(*bus, std::move(m)); };
  // The bus no longer takes envelopes while the plugins stop: the last
  // report goes straight to the table.
  reporters.final = [this](std::vector<messages::GeneralMetricsPayload> m) { PersistMetrics(std::move(m)); };
  if (auto st = gwMonitor_->Start(
          [this](const std::string& method, std::string_view data, const GWOrigin& origin) {
            GWProcessMessage(method, data, origin);
          },
          reporters);
      !st)
    return base::Fail(base::Errorf("failed to start api gw server: {}", st.error()));
  messageQueue_->SetDropMsgCallback([this](const std::vector<MessageToSend>& rows) { CountDropped(rows, false); });
  messageQueue_->SetStorageFailCallback([this](const std::vector<MessageToSend>& rows) { CountDropped(rows, true); });
  if (auto st = senderStats_->Start(bus); !st) {
    log_->Errorf("failed to start sender stats: {}", st.error());
    return st;
  }
  auto sender = sender_;
  messageQueue_->StartBufferMonitor(opts_.refill_period, [sender] { return sender->IsReady(); });
  return {};
}

void APIClient::Stop() {
  std::call_once(stopOnce_, [this] {
    done_.Close();
    stopCtx_.cancel();
    sender_->Exit();
    if (auto st = gwMonitor_->Stop(); !st) log_->Errorf("failed to stop gw reader: {}", st.error());
    JoinDrain();
    (void)messageQueue_->Stop();
    (void)senderStats_->Stop();
    msgStatus_->stop();
  });
}

void APIClient::JoinDrain() {
  std::lock_guard lk(joinMu_);
  if (drain_.joinable()) drain_.join();
}

void APIClient::Wait() {
  JoinDrain();
  messageQueue_->Wait();
  msgStatus_->Wait();
}

void APIClient::GiveBackMemory() { messageQueue_->GiveBackMemory(); }

base::Result<std::shared_ptr<APIClient>> New(Options o) {
  auto fs = NewAPIGwServer(o.gw_stat_period);
  if (!fs) return base::Fail(fs.error());
  auto gw = *fs;
  return std::make_shared<APIClient>(std::move(o), [gw](APISender&) { return gw; });
}

std::shared_ptr<GWNatsMonitor> NewBrokerGateway(common::natsbus::Connection nc, APISender& sender,
                                                ServerStatsFn stats, base::Duration stat_period) {
  auto gw = std::make_shared<GWNatsMonitor>(std::move(nc), logger::Named("GWNats"),
                                            [&sender] { return sender.IsReady(); }, std::move(stats), stat_period);
  gw->WaitForReadiness([&sender](const base::StopSignal& stop) { sender.WaitReady(stop); },
                       [&sender] { sender.WakeWaiters(); });
  return gw;
}

base::Result<std::shared_ptr<APIClient>> NewWithNATS(Options o, common::natsbus::Connection nc, ServerStatsFn stats) {
  auto fs = NewAPIGwServer(o.gw_stat_period);
  if (!fs) return base::Fail(fs.error());
  auto gw = *fs;
  auto period = o.gw_stat_period;
  std::shared_ptr<GWBrokerSlot> slot;
  auto client = std::make_shared<APIClient>(std::move(o), [&](APISender& sender) {
    slot = std::make_shared<GWBrokerSlot>(
        [&sender, stats, period](common::natsbus::Connection c) {
          return NewBrokerGateway(std::move(c), sender, stats, period);
        },
        nc, logger::Named("GWNats"));
    return std::make_shared<GWDualMonitor>(gw, slot);
  });
  client->brokerSlot_ = std::move(slot);
  return client;
}

void APIClient::AttachBroker(common::natsbus::Connection nc) {
  if (brokerSlot_) brokerSlot_->Attach(std::move(nc));
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

/*
 * Turns stages of message handling into status records and posts them as JSON to the local proxy
 * from a background thread. `report` filters and stamps a record on the caller's thread and only
 * queues it, so the caller never waits for HTTP. `Worker` takes the records one by one and sends
 * each once; a failed POST is logged and not repeated. `stop` ends the worker's loop and `Wait`
 * joins it, in that order.
 */
#include "tarrowind/plugins/clienttel/quorvan_api_client/msg_status.h"

#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include "base/oserror.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/http.h"
#include "tarrowind/plugins/feature_flags/flags.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

namespace {
// An unreadable file and one of nothing but whitespace both give an empty string. For " ab\n", b
// is 1 and e is 2, so two characters from index 1 are kept.
std::string ReadTrimmed(const std::string& path) {
  auto text = base::ReadRegularFile(path, static_cast<size_t>(-1));
  if (!text) return {};
  const std::string& s = *text;
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text and the terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string StatusRecord::ToJSON() const {
  nlohmann::ordered_json j;
  j["timestamp"] = timestamp;
  j["reporter_id"] = reporter_id;
  j["reporter_increment"] = reporter_increment;
  j["message_reporter_id"] = message_reporter_id;
  j["message_reporter_increment"] = message_reporter_increment;
  j["message_type"] = message_type;
  j["stage"] = stage;
  j["kxid"] = kxid;
  // Invalid UTF-8 is replaced; the default handler would throw, here on the worker thread.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MsgStatusPublisher::MsgStatusPublisher(std::string proxy_url, std::shared_ptr<logger::Logger> log,
                                       std::string kxid_path)
    : proxyURL_(std::move(proxy_url)), log_(std::move(log)), kxidPath_(std::move(kxid_path)) {
  kxid_ = ReadTrimmed(kxidPath_);
  worker_ = std::thread([this] { Worker(); });
}

MsgStatusPublisher::~MsgStatusPublisher() {
  stop();
  Wait();
}

std::string MsgStatusPublisher::KXID() {
  std::lock_guard lk(kxidMu_);
  // Read again on each call while still empty; once found, the value stays.
  if (kxid_.empty()) kxid_ = ReadTrimmed(kxidPath_);
  return kxid_;
}

void MsgStatusPublisher::report(const std::string& message_reporter_id, uint64_t message_reporter_increment,
                                const std::string& method, const char* stage, Gen& gen) {
  if (message_reporter_id.empty()) return;
  if (!featureflags::IsEnabled("mqtt_tracking", false)) return;
  if (!featureflags::MQTTTrackedMethods().contains(method)) return;
  std::string kxid = KXID();
  if (kxid.empty()) return;
  StatusRecord r;
  r.timestamp = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.reporter_id = gen.ID;
  // Taken after all the filters, so a skipped report uses up no number, while one dropped at a
  // full queue leaves a gap.
  r.reporter_increment = gen.Next();
  r.message_reporter_id = message_reporter_id;
  r.message_reporter_increment = message_reporter_increment;
  r.message_type = method;
  r.stage = stage;
  r.kxid = std::move(kxid);
  if (!queue_.TrySend(std::move(r))) log_->Warnf("msg-status: queue full, dropping stage={} type={}", stage, method);
}

void MsgStatusPublisher::Worker() {
  for (;;) {
    auto r = queue_.Recv(stop_.ctx);
    // Records still queued at the stop are not posted.
    if (!r || stop_.ctx.Done()) return;
    Post(*r);
  }
}

void MsgStatusPublisher::Post(const StatusRecord& r) {
  PostRequest req;
  req.url = fmt::format("{}/api/v1/mqtt-publish", proxyURL_);
  req.body = r.ToJSON();
  req.headers = {"Content-Type: application/json"};
  if (auto key = GetEnv("QUORVAN_PROXY_API_KEY"); key && !key->empty()) req.headers.push_back("X-API-Key: " + *key);
  // No cancel flag is set, so `Wait` may last until a running POST ends or times out.
  req.timeout = kStatusPostTimeout;
  req.max_reply_bytes = 64 << 10;
  auto reply = quorvanapiclient::Post(req);
  if (!reply) {
    log_->Warnf("msg-status: POST failed stage={} type={}: {}", r.stage, r.message_type, reply.error());
    return;
  }
  if (reply->status != 200)
    log_->Warnf("msg-status: POST stage={} type={} status={}", r.stage, r.message_type, reply->status);
}

void MsgStatusPublisher::stop() {
  std::call_once(stopOnce_, [this] { stop_.cancel(); });
}

void MsgStatusPublisher::Wait() {
  std::lock_guard lk(joinMu_);
  // Joining itself would fail, hence the id check; a repeated call finds nothing joinable.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient

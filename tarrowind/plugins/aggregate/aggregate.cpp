#include "tarrowind/plugins/aggregate/aggregate.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/unixtime.h"
#include "tarrowind/common/incidents_filter/incidents_filter.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/persistent_message_queue/msg.h"

namespace tarrowind::plugins::aggregate {

using messages::Incident;
using messages::MessageType;

namespace {

// The queued form of one group: both reportable groups go out under the
// method of the reported list.
base::Result<std::string> EncodeSaved(const std::vector<Incident>& list) {
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (const auto& inc : list) {
    auto j = messages::ToJSON(inc);
    if (!j) return std::unexpected(j.error());
    content.push_back(std::move(*j));
  }
  common::persistent_message_queue::Msg msg;
  msg.Method = kIncidentList;
  msg.Content = nlohmann::json::parse(content.dump());
  return msg.ToJSON();
}

MessageType TypeOf(const std::string& method) {
  if (method == kIncidentList) return MessageType::SensorIncidentList;
  if (method == kIncidentLocalList) return MessageType::SensorIncidentLocalList;
  return MessageType::SensorIncidentLocalUnreportableList;
}

}  // namespace

const std::vector<std::string>& LocalTags() {
  static const std::vector<std::string> tags = {"noshow"};
  return tags;
}

bool HasLocalTag(const Incident& inc) {
  if (!inc.Tag) return false;
  for (const auto& t : *inc.Tag)
    if (std::find(LocalTags().begin(), LocalTags().end(), t) != LocalTags().end()) return true;
  return false;
}

bool UsesOssecLevel(std::string_view plugin_id) {
  return plugin_id == "ossec" || plugin_id == "CPHULK" || plugin_id == "control_panel_protector";
}

int64_t OssecLevelToSeverity(int64_t level) {
  switch (level) {
    case 1: return 7;
    case 2: return 6;
    case 3: return 5;
    case 4: case 5: return 4;
    case 6: case 7: case 8: case 9: case 10: case 11: return 3;
    case 12: case 13: return 2;
    case 14: return 1;
    case 15: return 0;
    default: return 7;
  }
}

std::string GetIncidentMethod(const Incident& inc, int reporting_severity) {
  // The address decides first: an incident with an address is reported
  // whatever its tags say.
  if (!inc.AttackersIP.empty()) return kIncidentList;
  if (HasLocalTag(inc)) return kIncidentLocalList;
  const int64_t severity = UsesOssecLevel(inc.PluginID) ? OssecLevelToSeverity(inc.Severity) : inc.Severity;
  if (severity > reporting_severity) return kIncidentLocalUnreportableList;
  return kIncidentLocalList;
}

AggregatePlugin::AggregatePlugin(const common::config::AggregateConfig& cfg,
                                 std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                                 common::db::Database& database)
    : timeout_(cfg.Interval),
      reportingSeverity_(cfg.ReportingSeverity),
      maxEvents_(cfg.MaxEvents),
      checker_(std::move(checker)),
      persistentMQ_(common::persistent_message_queue::New(cfg.QueueBufferLimit, database)) {}

AggregatePlugin::~AggregatePlugin() {
  stop_.Close();
  if (run_.joinable()) run_.join();
}

std::shared_ptr<AggregatePlugin> New(const common::config::AggregateConfig& cfg,
                                     std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                                     common::db::Database& database) {
  return std::make_shared<AggregatePlugin>(cfg, std::move(checker), database);
}

base::Status AggregatePlugin::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  run_ = std::thread([this] { Run(); });
  return {};
}

void AggregatePlugin::Stop() { stop_.Close(); }

void AggregatePlugin::Wait() {
  if (run_.joinable()) done_.Wait();
}

std::vector<MessageSubscriber> AggregatePlugin::Subscribers() {
  return {{MessageType::SensorIncident, [this](messages::Envelope env) { Accumulate(env); }}};
}

void AggregatePlugin::Accumulate(const messages::Envelope& env) {
  const auto* incidents = env.Content.As<std::vector<Incident>>();
  if (!incidents) return;

  // The checker may ask the WAF daemon; it is asked before the lock is taken.
  std::vector<std::pair<AggregateKey, Incident>> copies;
  copies.reserve(incidents->size());
  for (const auto& in : *incidents) {
    Incident inc = in;
    if (!common::ip::ParseAddr(inc.AttackersIP)) {
      inc.AttackersIP.clear();
    } else if (checker_) {
      auto allowed = checker_->IsAttackersIPWhitelisted(inc.AttackersIP);
      if (allowed) {
        inc.IpWhitelisted = *allowed;
      } else {
        logger::S()->Errorf("error on checking whitelist: {}", allowed.error());
        inc.IpWhitelisted = false;
      }
    }
    AggregateKey key{inc.AttackersIP, inc.Name, inc.PluginID, inc.Rule, inc.Severity, inc.Domain};
    copies.emplace_back(std::move(key), std::move(inc));
  }

  int dropped = 0;
  {
    std::lock_guard lk(eventsLock_);
    for (auto& [key, inc] : copies) {
      if (auto it = events_.find(key); it != events_.end()) {
        ++it->second.Retries;
      } else if (maxEvents_ <= 0 || static_cast<int64_t>(events_.size()) < maxEvents_) {
        inc.Retries = 1;
        events_.emplace(key, std::move(inc));
      } else {
        ++dropped;
      }
    }
  }
  if (dropped > 0)
    logger::S()->Debugf("aggregate: dropped {} new events, events map at capacity ({})", dropped, maxEvents_);
}

AggregatePlugin::Groups AggregatePlugin::TakeGroups() {
  std::map<AggregateKey, Incident> taken;
  {
    std::lock_guard lk(eventsLock_);
    taken.swap(events_);
  }
  Groups groups;
  for (auto& [key, inc] : taken) groups[GetIncidentMethod(inc, reportingSeverity_)].push_back(std::move(inc));
  return groups;
}

void AggregatePlugin::ProcessQueue() {
  // The map is taken out under the lock and sent without it: a send waits
  // while the bus is full, and the handlers that would empty the bus may be
  // the very accumulations that need the lock.
  auto groups = TakeGroups();
  for (auto& [method, list] : groups) {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = TypeOf(method);
    if (method == kIncidentList) {
      env->Content = common::incidents_filter::CorrectAttackersIPOnly(list);
    } else {
      env->Content = std::move(list);
    }
    bus_->Send(std::move(env));
  }
}

void AggregatePlugin::SaveQueue() {
  auto groups = TakeGroups();
  if (groups.empty()) return;
  for (auto& [method, list] : groups) {
    if (method == kIncidentLocalUnreportableList) continue;
    auto text = EncodeSaved(list);
    if (!text) {
      logger::S()->Debugf("error on marshal message: {}", text.error());
      continue;
    }
    persistentMQ_->Put(std::vector<uint8_t>(text->begin(), text->end()), base::UnixNow());
  }
  (void)persistentMQ_->Stop();
}

void AggregatePlugin::Run() {
  logger::S()->Info("Plugin Aggregate started");
  // The next flush comes one full interval after the end of this one.
  while (!stop_.WaitFor(timeout_)) ProcessQueue();
  SaveQueue();
  logger::S()->Info("Plugin Aggregate has finished");
  done_.Close();
}

}  // namespace tarrowind::plugins::aggregate

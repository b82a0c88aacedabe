/*
 * Merges repeated incidents in memory and passes them on in groups, using one background thread
 * beside the bus handlers. Handlers enter through Accumulate, which builds a key per incident and
 * either raises the count of a held entry or packs a new one into events_. The thread begun by
 * Start wakes after each interval, swaps the map out, unpacks and classifies its entries, and
 * sends one message per group. Once the stop signal closes, the same grouping feeds persistentMQ_
 * instead of the bus. eventsLock_ guards just the map, and Wait returns after the final save.
 */
#include "tarrowind/plugins/aggregate/aggregate.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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
base::Result<std::vector<uint8_t>> EncodeSaved(const std::vector<Incident>& list) {
  return common::persistent_message_queue::IncidentListMessage(kIncidentList, list);
}

MessageType TypeOf(const std::string& method) {
  if (method == kIncidentList) return MessageType::SensorIncidentList;
  if (method == kIncidentLocalList) return MessageType::SensorIncidentLocalList;
  return MessageType::SensorIncidentLocalUnreportableList;
}

// The packed form: counts, and texts as a count of bytes and the bytes.
void PutCount(std::string& out, size_t n) {
  // The count has a fixed width of eight bytes, so the text "abc" takes 11 bytes in the buffer.
  const uint64_t v = n;
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Copies the count out with memcpy because it may sit at any offset, unaligned. The caller must
// know that eight bytes remain; this holds as long as Unpack reads in the order the constructor
// writes.
size_t TakeCount(std::string_view& in) {
  uint64_t v = 0;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return static_cast<size_t>(v);
}

void PutText(std::string& out, std::string_view s) {
  PutCount(out, s.size());
  out.append(s);
}

std::string_view TakeText(std::string_view& in) {
  const size_t n = TakeCount(in);
  // The result points into the packed buffer, so it must be copied before that buffer goes away.
  auto s = in.substr(0, n);
  in.remove_prefix(n);
  return s;
}

// Bits of flags_. The two "has" bits tell an absent list from an empty one, since both are packed
// with a count of 0.
enum : uint8_t {
  kAccessDenied = 1,
  kIpWhitelisted = 2,
  kHasTag = 4,
  kHasHeaders = 8,
};

}  // namespace

PendingIncident::PendingIncident(const Incident& inc, bool whitelisted) : statusCode_(inc.StatusCode) {
  if (inc.AccessDenied) flags_ |= kAccessDenied;
  if (whitelisted) flags_ |= kIpWhitelisted;
  if (inc.Tag) flags_ |= kHasTag;
  if (inc.Advanced.Headers) flags_ |= kHasHeaders;
  // The order of these ten texts is the format: nothing in the buffer names them, so Unpack must
  // list the same fields in the same order.
  for (std::string_view s : {std::string_view(inc.Message), std::string_view(inc.TransactionID),
                             std::string_view(inc.ModsecVersion), std::string_view(inc.EngineMode),
                             std::string_view(inc.Timestamp), std::string_view(inc.Advanced.Uri),
                             std::string_view(inc.Advanced.HttpMethod), std::string_view(inc.Maturity),
                             std::string_view(inc.File), std::string_view(inc.Accuracy)})
    PutText(packed_, s);
  // The count is written even without tags, so that Unpack can read it unconditionally and stay in
  // step with what follows.
  PutCount(packed_, inc.Tag ? inc.Tag->size() : 0);
  if (inc.Tag)
    for (const auto& t : *inc.Tag) PutText(packed_, t);
  PutCount(packed_, inc.Advanced.Headers ? inc.Advanced.Headers->size() : 0);
  if (inc.Advanced.Headers)
    for (const auto& [name, value] : *inc.Advanced.Headers) {
      PutText(packed_, name);
      PutText(packed_, value);
    }
  // Growth by appending can leave spare capacity, which would be held for as long as the incident
  // waits.
  packed_.shrink_to_fit();
  if (!inc.Data.is_null()) data_ = std::make_unique<nlohmann::ordered_json>(inc.Data);
}

Incident PendingIncident::Unpack(const AggregateKey& key) const {
  Incident inc;
  // The address comes from the key, so an address that Accumulate cleared stays empty here.
  inc.AttackersIP = key.AttackerIP;
  inc.Name = key.Name;
  inc.PluginID = key.PluginID;
  inc.Rule = key.Rule;
  inc.Severity = key.Severity;
  inc.Domain = key.Domain;
  inc.Retries = Retries;
  inc.StatusCode = statusCode_;
  inc.AccessDenied = flags_ & kAccessDenied;
  inc.IpWhitelisted = flags_ & kIpWhitelisted;
  // Reading moves this view forward and leaves packed_ as it is.
  std::string_view in = packed_;
  for (std::string* s : {&inc.Message, &inc.TransactionID, &inc.ModsecVersion, &inc.EngineMode, &inc.Timestamp,
                         &inc.Advanced.Uri, &inc.Advanced.HttpMethod, &inc.Maturity, &inc.File, &inc.Accuracy})
    *s = TakeText(in);
  const size_t tags = TakeCount(in);
  if (flags_ & kHasTag) {
    inc.Tag.emplace();
    for (size_t i = 0; i < tags; ++i) inc.Tag->emplace_back(TakeText(in));
  }
  const size_t headers = TakeCount(in);
  if (flags_ & kHasHeaders) {
    inc.Advanced.Headers.emplace();
    for (size_t i = 0; i < headers; ++i) {
      // The name is taken in a statement of its own because the order in which function arguments
      // are evaluated is unspecified; two takes in one call could swap name and value.
      std::string name(TakeText(in));
      inc.Advanced.Headers->emplace_back(std::move(name), std::string(TakeText(in)));
    }
  }
  if (data_) inc.Data = *data_;
  return inc;
}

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

// Turns the scale round: a higher level is more severe, a lower result is more severe. Levels
// outside 1 to 15 get 7, the least severe.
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
  // With a threshold of 4, "ossec" level 12 becomes 2 and stays local, while level 3 becomes 5 and
  // is unreportable. A severity equal to the threshold is still reportable.
  const int64_t severity = UsesOssecLevel(inc.PluginID) ? OssecLevelToSeverity(inc.Severity) : inc.Severity;
  if (severity > reporting_severity) return kIncidentLocalUnreportableList;
  return kIncidentLocalList;
}

// The checker may be null; the incident's own whitelist flag then stands.
AggregatePlugin::AggregatePlugin(const common::config::AggregateConfig& cfg,
                                 std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                                 common::db::Database& database)
    : timeout_(cfg.Interval),
      reportingSeverity_(cfg.ReportingSeverity),
      maxEvents_(cfg.MaxEvents),
      checker_(std::move(checker)),
      persistentMQ_(common::persistent_message_queue::New(cfg.QueueBufferLimit, database)) {}

// The thread uses this object's members, so it must have ended before they are destroyed. Closing
// the signal also makes it save what is still held.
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
  // Set before the thread starts, because its flushes use bus_ without a lock.
  bus_ = std::move(bus);
  run_ = std::thread([this] { Run(); });
  return {};
}

// Signals and returns at once; the last save runs on the plugin's thread, and Wait blocks until it
// is over.
void AggregatePlugin::Stop() { stop_.Close(); }

void AggregatePlugin::Wait() {
  // Without a started thread nobody would close done_, and the wait would not end.
  if (run_.joinable()) done_.Wait();
}

void AggregatePlugin::GiveBackMemory() { persistentMQ_->GiveBackMemory(); }

std::vector<MessageSubscriber> AggregatePlugin::Subscribers() {
  return {{MessageType::SensorIncident, [this](messages::Envelope env) { Accumulate(env); }}};
}

void AggregatePlugin::Accumulate(const messages::Envelope& env) {
  const auto* incidents = env.Content.As<std::vector<Incident>>();
  if (!incidents) return;

  // The checker may ask the WAF daemon; it is asked before the lock is taken.
  // Only the key and the whitelist answer are worked out per incident; the
  // rest is packed only for a key that is new.
  struct Seen {
    AggregateKey key;
    bool whitelisted;
  };
  std::vector<Seen> seen;
  seen.reserve(incidents->size());
  for (const auto& inc : *incidents) {
    // Starts from the incident's own flag; a checker's answer for a parsed address replaces it.
    Seen s{{inc.AttackersIP, inc.Name, inc.PluginID, inc.Rule, inc.Severity, inc.Domain}, inc.IpWhitelisted};
    if (!common::ip::ParseAddr(inc.AttackersIP)) {
      s.key.AttackerIP.clear();
    } else if (checker_) {
      auto allowed = checker_->IsAttackersIPWhitelisted(inc.AttackersIP);
      if (allowed) {
        s.whitelisted = *allowed;
      } else {
        logger::S()->Errorf("error on checking whitelist: {}", allowed.error());
        // A failed check counts as not whitelisted, even if the incident arrived with the flag
        // set.
        s.whitelisted = false;
      }
    }
    seen.push_back(std::move(s));
  }

  int dropped = 0;
  {
    std::lock_guard lk(eventsLock_);
    for (size_t i = 0; i < seen.size(); ++i) {
      auto& [key, whitelisted] = seen[i];
      // Repeats are looked up before capacity is checked, so a full map still counts them. A
      // repeat adds to Retries alone: its message, timestamp and whitelist answer are not kept.
      if (auto it = events_.find(key); it != events_.end()) {
        ++it->second.Retries;
      } else if (maxEvents_ <= 0 || static_cast<int64_t>(events_.size()) < maxEvents_) {
        // seen and incidents run in parallel, so index i finds the record behind this key. A limit
        // of 0 or less means no limit.
        events_.emplace(std::move(key), PendingIncident((*incidents)[i], whitelisted));
      } else {
        ++dropped;
      }
    }
  }
  if (dropped > 0)
    logger::S()->Debugf("aggregate: dropped {} new events, events map at capacity ({})", dropped, maxEvents_);
}

AggregatePlugin::Groups AggregatePlugin::TakeGroups() {
  std::map<AggregateKey, PendingIncident> taken;
  {
    std::lock_guard lk(eventsLock_);
    // The swap takes constant time, so handlers wait little however many incidents are held, and
    // they go on with an empty map.
    taken.swap(events_);
  }
  // Each packed incident goes as soon as it is unpacked: the map and its
  // unpacked copy are never held whole side by side. An incident with an
  // address is always reported, so that list's length is known: grown by
  // doubling it would hold its records twice for a moment.
  Groups groups;
  size_t reported = 0;
  for (const auto& [key, pending] : taken) reported += key.AttackerIP.empty() ? 0 : 1;
  // Indexing creates the group, so without the check an interval with no addresses would still
  // send an empty list.
  if (reported > 0) groups[kIncidentList].reserve(reported);
  for (auto it = taken.begin(); it != taken.end(); it = taken.erase(it)) {
    auto inc = it->second.Unpack(it->first);
    groups[GetIncidentMethod(inc, reportingSeverity_)].push_back(std::move(inc));
  }
  return groups;
}

void AggregatePlugin::ProcessQueue() {
  // The map is taken out under the lock and sent without it: a send waits
  // while the bus is full, and the handlers that would empty the bus may be
  // the very accumulations that need the lock.
  auto groups = TakeGroups();
  // An interval without incidents yields no groups and so sends nothing.
  for (auto& [method, list] : groups) {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = TypeOf(method);
    if (method == kIncidentList) {
      env->Content = common::incidents_filter::CorrectAttackersIPOnly(std::move(list));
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
    // Unreportable incidents are not kept across a stop, so at most two messages are queued here.
    if (method == kIncidentLocalUnreportableList) continue;
    auto text = EncodeSaved(list);
    if (!text) {
      logger::S()->Debugf("error on marshal message: {}", text.error());
      continue;
    }
    persistentMQ_->Put(std::move(*text), base::UnixNow());
  }
  (void)persistentMQ_->Stop();
}

void AggregatePlugin::Run() {
  logger::S()->Info("Plugin Aggregate started");
  // The next flush comes one full interval after the end of this one.
  while (!stop_.WaitFor(timeout_)) ProcessQueue();
  SaveQueue();
  logger::S()->Info("Plugin Aggregate has finished");
  // Closed last, so that whoever returns from Wait finds the save finished.
  done_.Close();
}

}  // namespace tarrowind::plugins::aggregate

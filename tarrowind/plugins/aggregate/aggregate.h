#pragma once
// Plugin "Aggregate": collects the incidents the sensors put on the bus,
// merges repeats of one incident within an interval into one record with a
// repeat count, marks incidents from allowed addresses, and once per
// interval sends what it holds as up to three lists: reportable incidents
// with an address, local ones and local unreportable ones. What it holds
// when the agent stops goes into the outbound message table, so that the
// API client sends it after the next start.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/persistent_message_queue/queue.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::aggregate {

inline constexpr const char* kName = "Aggregate";

// The method groups, each sent as its own message type.
inline constexpr const char* kIncidentList = "INCIDENT_LIST";
inline constexpr const char* kIncidentLocalList = "INCIDENT_LOCAL_LIST";
inline constexpr const char* kIncidentLocalUnreportableList = "INCIDENT_LOCAL_UNREPORTABLE_LIST";

// Incidents with one of these tags are never shown to the user.
const std::vector<std::string>& LocalTags();
bool HasLocalTag(const messages::Incident& inc);

// Plugins whose incidents carry an OSSEC-style level (1 to 15) in Severity.
bool UsesOssecLevel(std::string_view plugin_id);
// An OSSEC-style level on the 0 (most severe) to 7 scale.
int64_t OssecLevelToSeverity(int64_t level);

// The group an aggregated incident is sent in.
std::string GetIncidentMethod(const messages::Incident& inc, int reporting_severity);

// What makes two incidents one.
struct AggregateKey {
  std::string AttackerIP, Name, PluginID, Rule;
  int64_t Severity = 0;
  std::string Domain;
  auto operator<=>(const AggregateKey&) const = default;
};

// One merged incident while it waits for the flush: its key holds the
// address, name, plugin, rule, severity and domain, and everything else of
// the first incident is packed into one buffer, so that a pending incident
// costs about what its texts take rather than a whole record.
class PendingIncident {
 public:
  // `whitelisted` stands for the incident's own flag.
  PendingIncident(const messages::Incident& inc, bool whitelisted);
  // The incident as it came, with the key's fields and the count of merges.
  messages::Incident Unpack(const AggregateKey& key) const;

  int64_t Retries = 1;

 private:
  std::string packed_;
  int64_t statusCode_ = 0;
  uint8_t flags_ = 0;
  std::unique_ptr<nlohmann::ordered_json> data_;  // rare: only when set
};

class AggregatePlugin : public Plugin, public WithMemoryGiveBack {
 public:
  // The queue writes into `database` at stop.
  AggregatePlugin(const common::config::AggregateConfig& cfg,
                  std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                  common::db::Database& database = common::db::Instance());
  ~AggregatePlugin() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  void Wait() override;
  void GiveBackMemory() override;
  std::vector<MessageSubscriber> Subscribers() override;

  // Merges the incidents of one SensorIncident envelope.
  void Accumulate(const messages::Envelope& env);

 private:
  using Groups = std::map<std::string, std::vector<messages::Incident>>;
  void Run();
  Groups TakeGroups();
  void ProcessQueue();
  void SaveQueue();

  const base::Duration timeout_;
  const int reportingSeverity_;
  const int maxEvents_;
  std::shared_ptr<common::whitelist::AttackersIPChecker> checker_;
  std::unique_ptr<common::persistent_message_queue::PersistentMessagesQueue> persistentMQ_;

  std::mutex eventsLock_;
  std::map<AggregateKey, PendingIncident> events_;

  std::shared_ptr<Writer> bus_;
  base::StopSignal stop_;
  base::StopSignal done_;
  std::thread run_;
  std::shared_ptr<logger::Logger> log_;
};

std::shared_ptr<AggregatePlugin> New(const common::config::AggregateConfig& cfg,
                                     std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                                     common::db::Database& database = common::db::Instance());

}  // namespace tarrowind::plugins::aggregate

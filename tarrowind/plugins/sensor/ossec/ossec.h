#pragma once
// Plugin "ossec": follows OSSEC's JSON alerts file and puts every alert at
// or above the minimum level, whose rule nobody disabled, on the bus as an
// incident of its own.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/sync.h"
#include "tarrowind/common/cache/sharedrules/sharedrules.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/filetail/filetail.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::sensor::ossec {

inline constexpr const char* kName = "ossec";
inline constexpr const char* kDefaultSourceFile = "/var/ossec/logs/alerts/alerts.json";

struct Config {
  int MinSeverity = 3;
  std::string SourceFile = kDefaultSourceFile;
};

// The keys of an alert line the sensor uses.
struct LogEntry {
  int64_t Level = 0;
  std::string Comment;
  int64_t SidID = 0;
  std::string SrcIP;
  std::string FullLog;
};

// Decodes the first JSON value of `text` (what follows it is ignored).
base::Status DecodeJSONValue(const std::string& text, LogEntry& out);

struct CommentParts {
  std::optional<std::vector<std::string>> tags;
  std::string name;
};
// "[web, attack] SQL injection" -> tags and name.
base::Result<CommentParts> ProcessCommentStrict(const std::string& comment, std::string* name_on_error = nullptr);
CommentParts ProcessComment(const std::string& comment);

class OsSecSensor : public Plugin, public WithIntake {
 public:
  OsSecSensor(Config config, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
              std::shared_ptr<common::db::DB> read_only_db);
  ~OsSecSensor() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // The log is followed no further; what was read and not yet on the bus
  // stays behind the saved offset and is read again at the next start.
  void StopIntake() override { Stop(); }
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // The incident of one alert line, or none when the line is dropped.
  std::optional<messages::Incident> Handle(const common::filetail::Line& line);

 private:
  void Work();

  const Config config_;
  std::shared_ptr<common::cache::sharedrules::API> shared_rules_;
  std::shared_ptr<common::db::DB> ro_;
  std::shared_ptr<Writer> bus_;
  std::atomic<bool> active_{false};
  base::WithCancelResult stop_ = base::WithCancel(base::Context::Background());
  std::shared_ptr<common::filetail::FileTailer> tailer_;
  std::thread worker_;
  base::StopSignal worker_done_;
  std::shared_ptr<logger::Logger> log_;
};

// What the agent's plugin list calls.
std::shared_ptr<OsSecSensor> New(Config config, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
                                 std::shared_ptr<common::db::DB> read_only_db);

}  // namespace tarrowind::plugins::sensor::ossec

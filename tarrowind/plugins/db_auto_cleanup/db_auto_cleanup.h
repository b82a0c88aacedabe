#pragma once
// Plugin "DBAutoCleanup": once a period, in one transaction, removes the
// incident rows that are too old or too many and the list rows whose
// expiration has passed: allow-list rows at once, gray, splash-screen and
// automatic block-list rows once they have been expired for the configured
// number of days. Rows only: kernel set entries carry their own timeouts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::dbautocleanup {

inline constexpr const char* kName = "DBAutoCleanup";
inline constexpr const char* kSection = "INCIDENT_LOGGING";

// "undefined config value"
const base::Error& ErrUndefinedConfigValue();

// Deletes the incident rows at or before `days` calendar days ago and, of
// the newer ones, all but the `limit` latest; gives the count, or -1 and
// the error.
struct CountResult {
  int64_t count = 0;
  std::optional<base::Error> error;
};
CountResult DeleteOldRecordsFromIncidentTable(common::db::Tx& tx, int days, int64_t limit,
                                              std::chrono::system_clock::time_point now =
                                                  std::chrono::system_clock::now());

// Deletes expired list rows: WHITE rows expired at or before `whitelist_cutoff`,
// GRAY, GRAY_SPLASHSCREEN and automatic BLACK rows expired at or before
// `other_cutoff`. Both cutoffs zero: nothing is done.
CountResult DeleteExpiredRecordsFromIPListTable(common::db::Tx& tx, std::chrono::system_clock::time_point whitelist_cutoff,
                                                std::chrono::system_clock::time_point other_cutoff);

// `now` moved back by `days` calendar days in local time.
std::chrono::system_clock::time_point DaysBack(std::chrono::system_clock::time_point now, int days);

class DBAutoCleanup : public Plugin {
 public:
  // Cleans through `database` (the process-wide one by default).
  explicit DBAutoCleanup(common::db::Database& database = common::db::Instance());
  ~DBAutoCleanup() override;

  DBAutoCleanup& WithCleanupPeriod(base::Duration period);
  DBAutoCleanup& WithConfigReader(std::shared_ptr<common::config_reader::ConfigReader> reader);

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  void Wait() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }

  // One clean-up pass.
  void Worker();

 private:
  base::Status ReadConfigValues();
  void Loop();

  std::shared_ptr<common::config_reader::ConfigReader> cfgr_;
  int numOfDays_ = 0;
  int64_t incidentLimit_ = 0;
  base::Duration cleanupPeriod_ = std::chrono::hours(1);
  base::StopSignal done_;
  std::once_flag startOnce_, stopOnce_;
  std::thread loop_;
  common::db::Database& db_;
};

std::shared_ptr<DBAutoCleanup> New(common::db::Database& database = common::db::Instance());

}  // namespace tarrowind::plugins::dbautocleanup

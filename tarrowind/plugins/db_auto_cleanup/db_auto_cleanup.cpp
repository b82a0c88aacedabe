/*
 * Each pass reads its limits from the configuration again, then trims the incident and iplist
 * tables inside one transaction, so a failed deletion in either rolls back both. The thread begun
 * by Start waits out the period, calls Worker and waits again until Stop closes the signal; Wait
 * joins it. Set the period and the reader before Start, because the thread reads them without a
 * lock.
 */
#include "tarrowind/plugins/db_auto_cleanup/db_auto_cleanup.h"

#include <ctime>

#include <fmt/format.h>

#include "tarrowind/common/db/sql.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::dbautocleanup {

using std::chrono::system_clock;

namespace {

int64_t Unix(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

const base::Error& ErrUndefinedConfigValue() {
  static const base::Error& e = base::Error::Sentinel("undefined config value");
  return e;
}

// Only the day of the month is changed; mktime carries it across months. In a common year, 3 March
// less 5 days gives day -2, which becomes 26 February at the same local time.
system_clock::time_point DaysBack(system_clock::time_point now, int days) {
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;  // the offset of the day moved to, not of today
  const std::time_t back = std::mktime(&tm);
  // The trip through time_t loses the fraction of a second, so the difference from `now` is added
  // back.
  return system_clock::from_time_t(back) + (now - system_clock::from_time_t(t));
}

// The inner query picks the rows to keep and everything else goes. With a limit of 2 and newer
// rows aged 3, 2 and 1 seconds, the one aged 3 is deleted; if no row is newer than the cutoff, the
// table is emptied.
const common::db::Statement kDeleteOldIncidents(
    "DELETE FROM incident WHERE id NOT IN "
    "(SELECT id FROM incident WHERE timestamp > ? ORDER BY timestamp DESC LIMIT ?)");

CountResult DeleteOldRecordsFromIncidentTable(common::db::Tx& tx, int days, int64_t limit,
                                              system_clock::time_point now) {
  const int64_t cutoff = Unix(DaysBack(now, days));
  auto r = tx.Exec(kDeleteOldIncidents, cutoff, limit);
  if (!r) return {-1, r.error()};
  return {r->rows_affected, std::nullopt};
}

CountResult DeleteExpiredRecordsFromIPListTable(common::db::Tx& tx, system_clock::time_point whitelist_cutoff,
                                                system_clock::time_point other_cutoff) {
  // One zero cutoff alone does not stop the work: it becomes the bound 0, and as rows with
  // expiration 0 are not copied below, no row with a positive expiration falls under it.
  if (whitelist_cutoff == system_clock::time_point{} && other_cutoff == system_clock::time_point{}) return {};
  const std::string table = fmt::format(
      "iplist_temp_deleted_records_{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock::now().time_since_epoch()).count());
  // Drops the table on every return from here on, inside the caller's still open transaction. A
  // temporary table belongs to the connection and would otherwise outlive the commit. IF EXISTS
  // covers a failed CREATE.
  struct Dropper {
    common::db::Tx& tx;
    const std::string& table;
    ~Dropper() {
      if (auto r = tx.Exec("DROP TABLE IF EXISTS temp." + table); !r)
        logger::S()->Debugf("Failed to drop SQL temporary table {}: {}", base::Quote(table), r.error());
    }
  } dropper{tx, table};

  // Manual BLACK rows and rows without an expiration are not copied, so the DELETE below cannot
  // match them.
  auto made = tx.Exec("CREATE TEMP TABLE " + table +
                      " AS SELECT network_address, netmask, version, listname, expiration FROM main.iplist "
                      "WHERE expiration IS NOT NULL AND expiration != 0 AND "
                      "(listname IN ('WHITE', 'GRAY', 'GRAY_SPLASHSCREEN') OR (listname = 'BLACK' AND manual = 0))");
  if (!made) return {0, made.error()};
  // The first placeholder takes `other_cutoff` and the second `whitelist_cutoff`, the reverse of
  // the parameter order. Matching on listname too keeps the same address on another list.
  auto r = tx.Exec("DELETE FROM main.iplist WHERE EXISTS (SELECT 1 FROM temp." + table +
                       " t WHERE t.network_address = iplist.network_address AND t.netmask = iplist.netmask "
                       "AND t.version = iplist.version AND t.listname = iplist.listname AND "
                       "((t.expiration <= ? AND t.listname IN ('GRAY', 'GRAY_SPLASHSCREEN', 'BLACK')) OR "
                       "(t.expiration <= ? AND t.listname = 'WHITE')))",
                   Unix(other_cutoff), Unix(whitelist_cutoff));
  if (!r) return {0, r.error()};
  return {r->rows_affected, std::nullopt};
}

DBAutoCleanup::DBAutoCleanup(common::db::Database& database) : db_(database) {}

// Joins here if Wait was not called, since destroying a joinable std::thread ends the process.
DBAutoCleanup::~DBAutoCleanup() {
  done_.Close();
  if (loop_.joinable()) loop_.join();
}

std::shared_ptr<DBAutoCleanup> New(common::db::Database& database) {
  return std::make_shared<DBAutoCleanup>(database);
}

DBAutoCleanup& DBAutoCleanup::WithCleanupPeriod(base::Duration period) {
  cleanupPeriod_ = period;
  return *this;
}

DBAutoCleanup& DBAutoCleanup::WithConfigReader(std::shared_ptr<common::config_reader::ConfigReader> reader) {
  cfgr_ = std::move(reader);
  return *this;
}

base::Status DBAutoCleanup::Start(std::shared_ptr<Writer>) {
  std::call_once(startOnce_, [this] {
    logger::S()->Info("Plugin DB auto cleanup started");
    loop_ = std::thread([this] { Loop(); });
  });
  return {};
}

void DBAutoCleanup::Stop() {
  std::call_once(stopOnce_, [this] { done_.Close(); });
}

void DBAutoCleanup::Wait() {
  if (loop_.joinable()) loop_.join();
  logger::S()->Info("Plugin DB auto cleanup has finished");
}

// The wait comes first, so the first pass runs a full period after Start, not at once.
void DBAutoCleanup::Loop() {
  // A pass runs to its end before the stop signal is looked at again.
  while (!done_.WaitFor(cleanupPeriod_)) Worker();
}

base::Status DBAutoCleanup::ReadConfigValues() {
  if (!cfgr_) return base::Fail("no configuration reader");
  auto s = cfgr_->GetSection<common::config_reader::IncidentLogging>(kSection);
  if (!s) return std::unexpected(s.error());
  // Zero counts as unset: a limit of 0 would keep no incident at all. Both values are checked
  // before either field is assigned, so a half-filled section changes nothing.
  if (s->Limit == 0) return base::Fail(base::Errorf("{}: {}.limit", ErrUndefinedConfigValue(), kSection));
  if (s->NumDays == 0) return base::Fail(base::Errorf("{}: {}.num_days", ErrUndefinedConfigValue(), kSection));
  incidentLimit_ = s->Limit;
  numOfDays_ = s->NumDays;
  return {};
}

void DBAutoCleanup::Worker() {
  auto log = logger::S();
  if (auto st = ReadConfigValues(); !st) {
    // Said once for each state of the file, not at every pass.
    if (!cfgr_ || cfgr_->NewFailure("incident clean-up", st.error())) log->Errorf("Failed to read config: {}", st.error());
    return;
  }
  cfgr_->ForgetFailure("incident clean-up");
  const auto& rw = db_.RW();
  if (!rw) {
    log->Errorf("Failed to connect to DB: {}", "database is not initialised");
    return;
  }
  if (auto st = rw->Ping(); !st) {
    log->Errorf("Failed to connect to DB: {}", st.error());
    return;
  }
  auto tx = rw->Begin();
  if (!tx) {
    log->Errorf("Failed to begin DB transaction: {}", tx.error());
    return;
  }
  const auto now = system_clock::now();
  auto incidents = DeleteOldRecordsFromIncidentTable(*tx, numOfDays_, incidentLimit_, now);
  if (incidents.error) {
    log->Errorf("Failed to remove old records from 'incident' table: {}", *incidents.error);
    (void)tx->Rollback();
    return;
  }
  // Nothing is final before the commit, hence "scheduled": a later failure undoes these deletions.
  log->Infof("Scheduled to remove {} old records from 'incident' table", incidents.count);

  // With 30 days configured, a WHITE row that expired a minute ago goes now, while a GRAY one
  // stays until it has been expired for 30 days.
  auto lists = DeleteExpiredRecordsFromIPListTable(*tx, now, DaysBack(now, numOfDays_));
  if (lists.error) {
    log->Errorf("Failed to remove expired whitelist records from 'iplist' table: {}", *lists.error);
    (void)tx->Rollback();
    return;
  }
  log->Infof("Scheduled to expire {} whitelist records from 'iplist' table", lists.count);

  if (auto st = tx->Commit(); !st) {
    log->Errorf("Failed to commit database changes: {}", st.error());
    (void)tx->Rollback();
  }
}

}  // namespace tarrowind::plugins::dbautocleanup

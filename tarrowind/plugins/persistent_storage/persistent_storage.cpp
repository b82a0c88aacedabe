#include "tarrowind/plugins/persistent_storage/persistent_storage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>
#include <thread>

#include "base/unixtime.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/aggregate/aggregate.h"

namespace tarrowind::plugins::persistent_storage {

using messages::Incident;
using messages::MessageType;

namespace {

// A signed decimal integer and nothing else; anything else is the time of
// writing.
int64_t TimestampOf(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return base::UnixNow();
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return base::UnixNow();
  return v;
}

struct CountGuard {
  std::atomic<int64_t>& n;
  explicit CountGuard(std::atomic<int64_t>& c) : n(c) { ++n; }
  ~CountGuard() { --n; }
};

}  // namespace

PersistentStoragePlugin::PersistentStoragePlugin(std::shared_ptr<common::db::DB> conn, base::Duration pull_delay,
                                                 std::shared_ptr<const common::ip::GeoGetterAPI> geo,
                                                 std::shared_ptr<common::whitelist::AttackersIPChecker> checker)
    : conn_(std::move(conn)), pullDelay_(pull_delay), geo_(std::move(geo)), checker_(std::move(checker)) {}

base::Result<std::shared_ptr<PersistentStoragePlugin>> New(
    std::shared_ptr<common::db::DB> conn, base::Duration pull_delay,
    std::shared_ptr<const common::ip::GeoGetterAPI> geo,
    std::shared_ptr<common::whitelist::AttackersIPChecker> checker) {
  if (!conn) return base::Fail("Bad DB connection");
  // Without a database that can be written the incidents still go to the
  // servers and the attackers are still blocked; each row that cannot be
  // stored is logged. Refusing here would end the agent's start.
  if (auto st = conn->Ping(); !st)
    logger::S()->Warnf("Incidents cannot be stored until the database can be opened: {}", st.error());
  return std::make_shared<PersistentStoragePlugin>(std::move(conn), pull_delay, std::move(geo), std::move(checker));
}

base::Status PersistentStoragePlugin::Start(std::shared_ptr<Writer>) {
  logger::S()->Info("Plugin Persistent Storage started");
  return {};
}

void PersistentStoragePlugin::Stop() { logger::S()->Info("Plugin Persistent Storage has finished"); }

void PersistentStoragePlugin::Wait() {
  // A zero delay would spin.
  const auto delay = pullDelay_ > base::Duration::zero() ? pullDelay_ : std::chrono::milliseconds(1);
  while (count_.load() > 0) std::this_thread::sleep_for(delay);
}

std::vector<MessageSubscriber> PersistentStoragePlugin::Subscribers() {
  auto cb = [this](messages::Envelope env) { RecordIncident(env); };
  return {{MessageType::SensorIncidentList, cb},
          {MessageType::SensorIncidentLocalList, cb},
          {MessageType::SensorIncidentLocalUnreportableList, cb}};
}

std::optional<std::string> PersistentStoragePlugin::GetCountryCode(const std::string& address) const {
  auto a = common::ip::ParseAddr(address);
  if (!a || !geo_) return std::nullopt;
  auto id = geo_->GetCountryCode(common::ip::AddrToIP(*a));
  if (!id) return std::nullopt;
  return std::to_string(*id);
}

void PersistentStoragePlugin::RecordIncident(const messages::Envelope& env) {
  CountGuard guard(count_);
  const auto* incidents = env.Content.As<std::vector<Incident>>();
  if (!incidents) return;

  std::vector<const Incident*> selected;
  for (const auto& inc : *incidents) {
    if (aggregate::HasLocalTag(inc)) continue;
    if (!inc.AttackersIP.empty() && checker_) {
      // A failed check answers "not allowed".
      auto allowed = checker_->IsAttackersIPWhitelisted(inc.AttackersIP);
      if (allowed && *allowed) continue;
    }
    selected.push_back(&inc);
  }
  const bool with_country = env.Type == MessageType::SensorIncidentList;
  // A flush of an attack holds thousands of incidents: a commit each would
  // cost far more than the rows. Transactions of a bounded size keep other
  // writers from waiting long for the database.
  for (size_t from = 0; from < selected.size(); from += kRowsPerTransaction) {
    const auto part = std::span(selected).subspan(from, std::min(kRowsPerTransaction, selected.size() - from));
    auto committed = [&]() -> base::Status {
      auto tx = conn_->Begin();
      if (!tx) return std::unexpected(tx.error());
      for (const auto* inc : part) Write(*tx, *inc, with_country);
      return tx->Commit();
    }();
    if (committed) continue;
    logger::S()->Errorf("{}", committed.error());
    // Nothing of this part was kept: each row is tried on its own, as it
    // would have been without a transaction.
    for (const auto* inc : part) Write(*conn_, *inc, with_country);
  }
}

namespace {
const common::db::Statement kInsertIncident(
    "INSERT INTO incident (plugin, rule, timestamp, retries, name, description, abuser, domain, country_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
const common::db::Statement kInsertIncidentWithSeverity(
    "INSERT INTO incident (plugin, rule, timestamp, retries, severity, name, description, abuser, domain, "
    "country_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}  // namespace

void PersistentStoragePlugin::Write(common::db::Querier& db, const Incident& inc, bool with_country) {
  const int64_t ts = TimestampOf(inc.Timestamp);
  std::optional<std::string> country = with_country ? GetCountryCode(inc.AttackersIP) : std::nullopt;
  base::Result<common::db::ExecResult> r;
  // Severity -1 means "none": the column keeps its default.
  if (inc.Severity == -1) {
    r = db.Exec(kInsertIncident, inc.PluginID, inc.Rule, ts, inc.Retries, inc.Name, inc.Message, inc.AttackersIP,
                inc.Domain, country);
  } else {
    r = db.Exec(kInsertIncidentWithSeverity, inc.PluginID, inc.Rule, ts, inc.Retries, inc.Severity, inc.Name,
                inc.Message, inc.AttackersIP, inc.Domain, country);
  }
  if (!r) logger::S()->Errorf("{}", r.error());
}

}  // namespace tarrowind::plugins::persistent_storage

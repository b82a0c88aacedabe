#include "tarrowind/plugins/sensor/disabled_rules.h"

#include "tarrowind/common/db/sql.h"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace tarrowind::plugins::sensor {

namespace {

const common::db::Statement kDisabledRuleId(
    "SELECT id FROM nonresident.disabled_rules WHERE plugin = ? AND rule_id = ? LIMIT 1", "nonresident");
const common::db::Statement kDisabledRuleDomains(
    "SELECT COUNT(*) FROM nonresident.disabled_rules_domains WHERE disabled_rule_id_id = ? AND domain = ?",
    "nonresident");

// The answer of the database; none when it could not be asked.
std::optional<bool> AskDatabase(const std::shared_ptr<common::db::DB>& ro, const std::string& plugin,
                                const std::string& rule_id, const std::string& domain) {
  if (!ro) return std::nullopt;
  auto tx = ro->Begin();
  if (!tx) return std::nullopt;  // destroying an open transaction rolls it back
  int64_t id = 0;
  auto found = tx->QueryRow(kDisabledRuleId, plugin, rule_id).Scan(id);
  if (!found) {
    if (!found.error().Is(common::db::ErrNoRows())) return std::nullopt;
    return tx->Commit() ? std::optional<bool>(false) : std::nullopt;
  }
  int64_t count = 0;
  if (!domain.empty()) {
    if (!tx->QueryRow(kDisabledRuleDomains, id, domain).Scan(count)) {
      return std::nullopt;
    }
  }
  if (!tx->Commit()) return std::nullopt;
  return domain.empty() || count > 0;
}

// Every own-rule detection asks, and the answers change only when another
// program writes the tables. SQLite's data_version of the attached file moves
// with every commit made through any other connection (every connection of
// the handle shares one cache, so one counter); an answer holds while it
// stands still. The counter starts again when the pools let go of every
// connection after a storage fault, so answers also hold only while the
// pools were not reset. Failures are not kept: the next question asks again.
struct Version {
  uint64_t resets = 0;
  int64_t data = 0;
  bool operator==(const Version&) const = default;
};
struct AnswerCache {
  std::mutex mu;
  std::weak_ptr<common::db::DB> db;  // whose answers these are
  Version version;
  std::unordered_map<std::string, bool> answers;
};
// The domain is the attacker's Host header: the answers are bounded.
constexpr size_t kMaxCachedAnswers = 4096;

AnswerCache& Answers() {
  static AnswerCache cache;
  return cache;
}

// The version that the DisabledByUserPin of this thread stands on, read at
// its first question.
struct Pinned {
  const void* db = nullptr;  // the pin's handle; null without a pin
  Version version;
  bool read = false;
};
thread_local Pinned pinned;

// The tables' version as the handle sees it now, or as pinned on this thread.
bool ReadVersion(const std::shared_ptr<common::db::DB>& ro, Version& version) {
  const bool pin = pinned.db != nullptr && pinned.db == ro.get();
  if (pin && pinned.read) {
    version = pinned.version;
    return true;
  }
  // Read first: a reset between the two reads then shows at the next question.
  version.resets = common::db::ConnectionResets();
  if (!ro->QueryRow("PRAGMA nonresident.data_version").Scan(version.data)) return false;
  if (pin) pinned = {pinned.db, version, true};
  return true;
}

bool CachedRuleDisabledByUser(const std::shared_ptr<common::db::DB>& ro, const std::string& plugin,
                              const std::string& rule_id, const std::string& domain) {
  if (!ro) return false;
  Version version;
  if (!ReadVersion(ro, version))
    return AskDatabase(ro, plugin, rule_id, domain).value_or(false);
  std::string key;
  key.reserve(plugin.size() + rule_id.size() + domain.size() + 2);
  key.append(plugin).push_back('\0');
  key.append(rule_id).push_back('\0');
  key.append(domain);
  auto& c = Answers();
  auto same_db = [&] { return !c.db.owner_before(ro) && !ro.owner_before(c.db) && !c.db.expired(); };
  {
    std::lock_guard lk(c.mu);
    if (!same_db() || c.version != version) {
      c.answers.clear();
      c.db = ro;
      c.version = version;
    }
    if (auto it = c.answers.find(key); it != c.answers.end()) return it->second;
  }
  auto answer = AskDatabase(ro, plugin, rule_id, domain);
  if (!answer) return false;
  std::lock_guard lk(c.mu);
  // Asked after the version was read: a change in between moves the version,
  // and the next question starts afresh.
  if (same_db() && c.version == version) {
    if (c.answers.size() >= kMaxCachedAnswers) c.answers.clear();
    c.answers.emplace(std::move(key), *answer);
  }
  return *answer;
}

}  // namespace

IsRuleDisabledByUserFn IsRuleDisabledByUser = CachedRuleDisabledByUser;

DisabledByUserPin::DisabledByUserPin(const std::shared_ptr<common::db::DB>& ro)
    : prevDb_(pinned.db),
      prevResets_(pinned.version.resets),
      prevVersion_(pinned.version.data),
      prevRead_(pinned.read) {
  // Read at the first question: a burst without one asks nothing.
  pinned = {ro.get(), {}, false};
}

DisabledByUserPin::~DisabledByUserPin() { pinned = {prevDb_, {prevResets_, prevVersion_}, prevRead_}; }

bool QueryRuleDisabledByUser(const std::shared_ptr<common::db::DB>& ro, const std::string& plugin,
                             const std::string& rule_id, const std::string& domain) {
  return AskDatabase(ro, plugin, rule_id, domain).value_or(false);
}

}  // namespace tarrowind::plugins::sensor

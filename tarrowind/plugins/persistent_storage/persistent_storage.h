#pragma once
// Plugin "PersistentStorage": the local incident history. Every incident of
// the aggregated lists goes into the incident table, except those never to
// be shown and those whose attacker address is allowed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/textfmt.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/geo.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::persistent_storage {

inline constexpr const char* kName = "PersistentStorage";
// Incidents of one list written per transaction at most.
inline constexpr size_t kRowsPerTransaction = 500;

class PersistentStoragePlugin : public Plugin {
 public:
  PersistentStoragePlugin(std::shared_ptr<common::db::DB> conn, base::Duration pull_delay,
                          std::shared_ptr<const common::ip::GeoGetterAPI> geo,
                          std::shared_ptr<common::whitelist::AttackersIPChecker> checker);

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // Returns once no handler is writing.
  void Wait() override;
  std::vector<MessageSubscriber> Subscribers() override;

  void RecordIncident(const messages::Envelope& env);
  // The decimal country identifier of an address; none when the text is no
  // address or the country is unknown.
  std::optional<std::string> GetCountryCode(const std::string& address) const;

 private:
  void Write(common::db::Querier& db, const messages::Incident& inc, bool with_country);

  std::atomic<int64_t> count_{0};
  std::shared_ptr<common::db::DB> conn_;
  const base::Duration pullDelay_;
  std::shared_ptr<const common::ip::GeoGetterAPI> geo_;
  std::shared_ptr<common::whitelist::AttackersIPChecker> checker_;
};

// Fails with "Bad DB connection" without a handle, or with the handle's ping
// error.
base::Result<std::shared_ptr<PersistentStoragePlugin>> New(
    std::shared_ptr<common::db::DB> conn, base::Duration pull_delay,
    std::shared_ptr<const common::ip::GeoGetterAPI> geo,
    std::shared_ptr<common::whitelist::AttackersIPChecker> checker);

}  // namespace tarrowind::plugins::persistent_storage

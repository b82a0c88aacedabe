#pragma once
// Plugin "WhitelistPanelLogin": an address that OSSEC saw log in to the
// hosting control panel goes on the allow list for a while, in the database
// and, through the rules manager, in the kernel sets.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::whitelist_panel_login {

inline constexpr const char* kName = "WhitelistPanelLogin";
inline constexpr const char* kComment = "Whitelisted for 3 hours due to successful panel login";

// OSSEC rule -> whether the entry gets full access.
const std::map<std::string, bool, std::less<>>& PanelLoginRules();

class WhitelistPanelLoginPlugin : public Plugin {
 public:
  // `ttl_seconds`: how long an entry lasts.
  explicit WhitelistPanelLoginPlugin(int64_t ttl_seconds, common::db::Database& database = common::db::Instance());

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  void Wait() override;
  std::vector<MessageSubscriber> Subscribers() override;

  void Consume(const messages::Envelope& env);
  // The entry of one incident, none when it is no panel login or is left
  // alone, or the error that kept it from being recorded.
  base::Result<std::optional<messages::ToBlock>> WhitelistPanelsLogin(const messages::Incident& inc);

 private:
  common::db::Database& db_;
  std::shared_ptr<Writer> bus_;
  const int64_t ttl_;
};

std::shared_ptr<WhitelistPanelLoginPlugin> New(int64_t ttl_seconds, common::db::Database& database = common::db::Instance());

}  // namespace tarrowind::plugins::whitelist_panel_login

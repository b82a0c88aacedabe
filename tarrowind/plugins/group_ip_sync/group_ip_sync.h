#pragma once
// Plugin "GroupIPSyncPlugin": applies the list entries that the maker's
// servers push for the server's group to the iplist table (scope "group",
// manual) and asks the rules manager, one entry per envelope, to change the
// kernel sets to match.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/textfmt.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::groupipsync {

inline constexpr const char* kName = "GroupIPSyncPlugin";
// How long the block of a replacement waits for the rules manager to have
// applied the unblock of the entry it replaces.
inline constexpr base::Duration kDefaultApplyWait = std::chrono::seconds(45);

class GroupIPSyncPlugin : public Plugin {
 public:
  explicit GroupIPSyncPlugin(common::db::Database& database = common::db::Instance(),
                             base::Duration apply_wait = kDefaultApplyWait);

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override {}
  void Wait() override {
    entryErrors_.Flush();
    entryLines_.Flush();
    applied_->Flush();
  }
  std::vector<MessageSubscriber> Subscribers() override;

  void DoProcess(const messages::Envelope& env);

 private:
  class Push;
  // A push holds as many entries as the server likes, each with its own
  // lines: each kind is written at most ten a minute and the rest counted,
  // to the process-wide logger as it is when the count is written.
  // Error lines about the entries; one error report per push (DoProcess).
  logger::LineLimiter entryErrors_{nullptr, "the group list entries the server pushed that failed"};
  // The info line about each entry applied.
  logger::LineLimiter entryLines_{nullptr, "the group list entries the server pushed", 10, std::chrono::minutes(1),
                                  logger::Level::Info};
  // The manager's line about each envelope that applies an entry.
  std::shared_ptr<logger::LineLimiter> applied_ = std::make_shared<logger::LineLimiter>(
      nullptr, "the envelopes that apply group list entries", 10, std::chrono::minutes(1), logger::Level::Info);
  common::db::Database& db_;
  const base::Duration applyWait_;
  std::shared_ptr<Writer> bus_;
};

std::shared_ptr<GroupIPSyncPlugin> New(common::db::Database& database = common::db::Instance(),
                                       base::Duration apply_wait = kDefaultApplyWait);

}  // namespace tarrowind::plugins::groupipsync

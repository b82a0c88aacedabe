#pragma once
// Plugin "Alert": decides which incidents become alerts, that is requests to
// block the attacker. Incidents of allowed addresses are dropped, those of
// verified search-engine crawlers put their address on the allow list for a
// while, and the rest go to the processor of their sensor; each positive
// decision is sent as an alert with the block parameters of the address's
// repeat depth.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/textfmt.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/resolver/resolver.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/plugins/plugin.h"
#include "tarrowind/subsys/alertblocks/alertblocks.h"
#include "tarrowind/subsys/csf/csf.h"

namespace tarrowind::plugins::alert {

inline constexpr const char* kName = "Alert";

class IncidentProcessor {
 public:
  virtual ~IncidentProcessor() = default;
  virtual std::string PluginId() const = 0;
  // True when the incident is to raise an alert.
  virtual bool Process(const common::ip::Addr& ip, const messages::Incident& inc) = 0;
  // Drops what no later incident can count on any more.
  virtual void GiveBackMemory() {}
  // Whether its answer depends on the merged configuration.
  virtual bool ReadsConfiguration() const { return true; }
};

// OSSEC alerts at or above the minimum level, and port scans when the
// firewall blocks them; none while CSF's login-failure daemon reports to us.
class OssecProcessor : public IncidentProcessor {
 public:
  OssecProcessor(common::config::AlertConfig::OssecGroup cfg,
                 std::shared_ptr<common::config_reader::ConfigReader> reader,
                 std::shared_ptr<common::strategy::Strategy> strategy);
  std::string PluginId() const override { return "ossec"; }
  bool Process(const common::ip::Addr& ip, const messages::Incident& inc) override;
  // Whether csf.conf has a BLOCK_REPORT line naming the block-report script.
  bool IsBlockReportScriptInstalled() const;

 private:
  const common::config::AlertConfig::OssecGroup cfg_;
  std::shared_ptr<common::config_reader::ConfigReader> reader_;
  std::shared_ptr<common::strategy::Strategy> strategy_;
  std::unique_ptr<RE2> blockReportPattern_;
};

// The arrival times of one key's recent incidents, oldest first.
struct IPRule {
  std::string ip;  // the parsed address's text
  std::string rule;
  auto operator<=>(const IPRule&) const = default;
};
struct ThresholdParams {
  int Limit = 0;
  base::Duration Timeout{};
};
class protectedMap {
 public:
  using Clock = std::chrono::steady_clock;
  // Counts an arrival at `now`; true when the key reached the limit within
  // the timeout (its window then starts afresh).
  bool IsOverLimit(const IPRule& key, const ThresholdParams& p, Clock::time_point now);
  size_t Size() const;
  // Drops the windows that no arrival after `now` can count on. Counting
  // sweeps only every so many arrivals, so the windows of a flood would
  // stay once the arrivals end.
  void Sweep(Clock::time_point now);

 private:
  struct Window {
    std::deque<Clock::time_point> times;
    base::Duration timeout{};
  };
  void SweepLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<IPRule, Window> windows_;
  uint64_t calls_ = 0;
};

// Audit incidents counted per address and rule in sliding windows: a custom
// rule's own limits, else the severity limits.
class ModSecProcessor : public IncidentProcessor {
 public:
  using Clock = protectedMap::Clock;
  explicit ModSecProcessor(std::shared_ptr<common::config_reader::ConfigReader> reader,
                           std::function<Clock::time_point()> now = Clock::now);
  std::string PluginId() const override { return "modsec"; }
  bool Process(const common::ip::Addr& ip, const messages::Incident& inc) override;
  void GiveBackMemory() override;

 private:
  protectedMap highSeverityEvents_, customRuleEvents_;
  std::function<Clock::time_point()> nowFn_;
  std::shared_ptr<common::config_reader::ConfigReader> configReader_;
};

class DosDetectorProcessor : public IncidentProcessor {
 public:
  std::string PluginId() const override { return "sv_dos"; }
  bool Process(const common::ip::Addr&, const messages::Incident&) override { return true; }
  bool ReadsConfiguration() const override { return false; }
};

// CSF's login-failure daemon: its address leaves CSF's own lists first.
class LFDProcessor : public IncidentProcessor {
 public:
  explicit LFDProcessor(std::shared_ptr<subsys::csf::API> csf) : csf_(std::move(csf)) {}
  std::string PluginId() const override { return "lfd"; }
  bool Process(const common::ip::Addr& ip, const messages::Incident& inc) override;

 private:
  std::shared_ptr<subsys::csf::API> csf_;
};

// Whether an address may be tested as a crawler at all: global unicast, not
// private, not in the shared address space 100.64.0.0/10.
bool IsPubliclyRoutable(const common::ip::Addr& ip);
// A reverse name (trailing dot removed) of one of the crawler domains.
bool NameMatchesDomain(std::string_view name, std::string_view domain);

// A crawler is recognised by forward-confirmed reverse DNS against the
// crawler domains kept in the database.
class WhitelistSearchBots {
 public:
  WhitelistSearchBots(std::shared_ptr<common::resolver::ResolverAPI> resolver,
                      std::shared_ptr<common::db::DB> read_only_db)
      : resolver_(std::move(resolver)), readOnlyDB_(std::move(read_only_db)) {}
  std::string PluginId() const { return "WhitelistSearchBots"; }
  bool Process(const common::ip::Addr& ip, const messages::Incident& inc);

 private:
  std::shared_ptr<common::resolver::ResolverAPI> resolver_;
  std::shared_ptr<common::db::DB> readOnlyDB_;
};

class Alert : public Plugin, public WithMemoryGiveBack {
 public:
  Alert(common::db::Database& database, std::shared_ptr<common::config_reader::ConfigReader> reader,
        std::shared_ptr<common::strategy::Strategy> strategy, std::shared_ptr<subsys::csf::API> csf,
        std::shared_ptr<subsys::alertblocks::Blocks> blocks,
        std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
        std::shared_ptr<const common::config::AlertConfig> cfg);

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override {}
  void Wait() override {}
  std::vector<MessageSubscriber> Subscribers() override;

  void Consume(const messages::Envelope& env);
  void GiveBackMemory() override;

 private:
  // The incident stays in the envelope being handled, which outlives the list.
  struct alertToSend {
    common::ip::Addr ip;
    const messages::Incident& incident;
  };
  // The incident with the block parameters of its address's depth, read
  // once per address for the alerts of one envelope (`depths`).
  messages::MessageSensorAlert MakeAlert(const common::ip::Addr& ip, const messages::Incident& inc,
                                         subsys::alertblocks::Blocks::DepthMemo& depths);
  void HandleWhitelistedBots(const std::vector<alertToSend>& bots, const std::string& txid);
  void Send(messages::MessageType type, messages::Content content, const std::string& txid);

  std::shared_ptr<subsys::alertblocks::Blocks> block_;
  std::shared_ptr<Writer> bus_;
  std::vector<std::unique_ptr<IncidentProcessor>> processors_;
  std::unique_ptr<LFDProcessor> lfdProcessor_;
  std::unique_ptr<WhitelistSearchBots> whitelistSearchBots_;
  const base::Duration whitelistSearchBotsTTL_;
  std::shared_ptr<common::whitelist::AttackersIPChecker> wl_;
  common::db::Database& db_;
  std::shared_ptr<common::config_reader::ConfigReader> reader_;
};

std::shared_ptr<Alert> New(common::db::Database& database, std::shared_ptr<common::config_reader::ConfigReader> reader,
                           std::shared_ptr<common::strategy::Strategy> strategy,
                           std::shared_ptr<subsys::csf::API> csf, std::shared_ptr<subsys::alertblocks::Blocks> blocks,
                           std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                           std::shared_ptr<const common::config::AlertConfig> cfg);

}  // namespace tarrowind::plugins::alert

#pragma once
// The agent's ordered plugin list. The order is both the start order and the
// order in which the subscribers of one envelope type are called, so every
// plugin has a fixed place in it; the list grows as the plugins are built.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/cache/sharedrules/sharedrules.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/ip/geo.h"
#include "tarrowind/common/ipset/portapi/portapi.h"
#include "tarrowind/common/natsbus/server.h"
#include "tarrowind/common/natsbus/supervisor.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/common/token/token.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/plugins/plugin.h"
#include "tarrowind/subsys/alertblocks/alertblocks.h"

namespace tarrowind {

// Its presence switches the firewall part of the agent off; tested once, at
// start-up, so a change takes effect at the next start.
inline constexpr const char* kFirewallDisabledMarker = "/var/quorvantel/firewall_disabled";

// What start-up has built and the plugins share. Absent broker members mean
// the broker is disabled.
struct PluginInputs {
  const common::config::AppConfig* cfg = nullptr;
  std::shared_ptr<common::rpc::AgentCommunicator> agentComm;
  std::shared_ptr<common::config_reader::ConfigReader> configReader;
  std::shared_ptr<common::ip::GeoGetter> geo;
  common::token::TokenManager* tokenManager = nullptr;
  std::shared_ptr<common::strategy::Strategy> strategy;
  std::shared_ptr<common::cache::sharedrules::API> disabledRules;
  common::natsbus::Connection brokerConn;
  std::function<base::Result<common::natsbus::ServerStats>()> brokerStats;
  // The broker's keeper when the broker is enabled: a broker that comes up
  // later, or moves to another port, is consumed over a new connection.
  common::natsbus::Supervisor* brokerKeeper = nullptr;
  // Blocked ports and their exemptions, for the generic sensor's port methods.
  std::shared_ptr<common::ipset::portapi::Api> portApi;
  // Block parameters by repeat depth, for the generic sensor and the alert plugin.
  std::shared_ptr<subsys::alertblocks::Blocks> blocks;
  // Whether an attacker's address is allowed, for the incident store, the
  // aggregation and the alert decision.
  std::shared_ptr<common::whitelist::AttackersIPChecker> whitelistChecker;
};

// The list, built but not started. An error names the plugin that could not
// be built; nothing else fails.
base::Result<std::vector<std::shared_ptr<plugins::Plugin>>> SetupPlugins(const PluginInputs& in);

// The firewall-dependent part of the list is left out while the marker exists.
bool FirewallEnabled();

}  // namespace tarrowind

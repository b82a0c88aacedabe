/*
 * Turns OSSEC incidents for two panel login rules into temporary WHITE entries. Each incident
 * envelope goes to Consume, which asks WhitelistPanelsLogin about its incidents one by one; that
 * call records the row in the database and returns the matching block entry. The entries of one
 * envelope leave together in one BlockUnblockList message. Start must have stored the bus before
 * an envelope yields an entry, as Consume sends through it.
 */
#include "tarrowind/plugins/whitelist_panel_login/whitelist_panel_login.h"

#include <chrono>

#include "tarrowind/common/db/iplist.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::whitelist_panel_login {

using messages::IpListType;
using messages::MessageType;

const std::map<std::string, bool, std::less<>>& PanelLoginRules() {
  static const std::map<std::string, bool, std::less<>> rules = {{"11006", false}, {"11009", true}};
  return rules;
}

WhitelistPanelLoginPlugin::WhitelistPanelLoginPlugin(int64_t ttl_seconds, common::db::Database& database)
    : db_(database), ttl_(ttl_seconds) {}

std::shared_ptr<WhitelistPanelLoginPlugin> New(int64_t ttl_seconds, common::db::Database& database) {
  return std::make_shared<WhitelistPanelLoginPlugin>(ttl_seconds, database);
}

base::Status WhitelistPanelLoginPlugin::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  logger::S()->Info("Plugin WhitelistPanelLoginPlugin Start");
  return {};
}

void WhitelistPanelLoginPlugin::Stop() { logger::S()->Info("Plugin WhitelistPanelLoginPlugin Stop"); }

void WhitelistPanelLoginPlugin::Wait() { logger::S()->Info("Plugin WhitelistPanelLoginPlugin Wait"); }

std::vector<MessageSubscriber> WhitelistPanelLoginPlugin::Subscribers() {
  return {{MessageType::SensorIncident, [this](messages::Envelope env) { Consume(env); }}};
}

base::Result<std::optional<messages::ToBlock>> WhitelistPanelLoginPlugin::WhitelistPanelsLogin(
    const messages::Incident& inc) {
  if (inc.PluginID != "ossec") return std::nullopt;
  auto rule = PanelLoginRules().find(inc.Rule);
  if (rule == PanelLoginRules().end()) return std::nullopt;
  auto log = logger::S();
  auto network = common::ip::NewPackedIPNetwork(inc.AttackersIP);
  if (!network) {
    log->Errorf("Malformed ip network: {}", inc.AttackersIP);
    // A malformed address is logged here and gives no entry rather than an error, so Consume does
    // not log it again.
    return std::nullopt;
  }
  // Looked up before the upsert, so that an address with a manual entry is neither rewritten nor
  // announced.
  auto manual = common::db::IsIPInListsManual(*db_.RO(), *network, 1);
  if (!manual) return std::unexpected(manual.error());
  if (*manual) {
    log->Infof("IP {} is already manually added to whitelist", inc.AttackersIP);
    return std::nullopt;
  }
  auto row = common::db::models::NewIpListModelFromStr(inc.AttackersIP, IpListType(messages::kWhite));
  if (!row) {
    log->Errorf("Malformed ip network: {}", row.error());
    return std::nullopt;
  }
  // An absolute time in Unix seconds: at 1700000000 with a ttl of 10800 the entry ends at
  // 1700010800.
  const int64_t expiration =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      ttl_;
  (*row)->WithComment(kComment)->WithExpiration(expiration);
  if (rule->second) (*row)->WithFullAccess();
  // The row is written before the entry is returned, so a failed write announces nothing on the
  // bus.
  if (auto r = common::db::UpsertInIpList(*db_.RW(), {*row}); !r) {
    log->Errorf("Unable to insert model in database: {}", r.error());
    return std::unexpected(r.error());
  }
  return messages::ToBlock{expiration, IpListType(messages::kWhite), *network, rule->second};
}

void WhitelistPanelLoginPlugin::Consume(const messages::Envelope& env) {
  const auto* incidents = env.Content.As<std::vector<messages::Incident>>();
  if (!incidents) return;
  messages::BlockUnblockListMessage msg;
  for (const auto& inc : *incidents) {
    auto block = WhitelistPanelsLogin(inc);
    // An error costs only its own incident; the loop goes on with the rest.
    if (!block) {
      logger::S()->Errorf("Error processing incident: {}", block.error());
    } else if (*block) {
      msg.BlockList.push_back(**block);
    }
  }
  if (msg.BlockList.empty()) return;
  auto out = std::make_shared<messages::Envelope>();
  out->Type = MessageType::BlockUnblockList;
  out->Content = std::move(msg);
  out->TxID = env.TxID;
  bus_->Send(std::move(out));
}

}  // namespace tarrowind::plugins::whitelist_panel_login

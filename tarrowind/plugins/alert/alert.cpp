#include "tarrowind/plugins/alert/alert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/textfmt.h"
#include "base/linereader.h"
#include "base/oserror.h"
#include "base/unixtime.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/common/strategy_type.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::alert {

using common::ip::Addr;
using messages::Incident;
using messages::MessageType;

namespace {

// Lines of csf.conf longer than this end the reading.
constexpr size_t kMaxLine = 64 * 1024;
// How often the window maps look for keys that can no longer count.
constexpr uint64_t kSweepEvery = 1024;

}  // namespace

// --- OSSEC -------------------------------------------------------------------

OssecProcessor::OssecProcessor(common::config::AlertConfig::OssecGroup cfg,
                               std::shared_ptr<common::config_reader::ConfigReader> reader,
                               std::shared_ptr<common::strategy::Strategy> strategy)
    : cfg_(std::move(cfg)), reader_(std::move(reader)), strategy_(std::move(strategy)) {
  blockReportPattern_ = std::make_unique<RE2>("^\\s*BLOCK_REPORT\\s*=\\s*\"" + RE2::QuoteMeta(cfg_.BlockReportScript) +
                                              "\".*$");
}

bool OssecProcessor::IsBlockReportScriptInstalled() const {
  auto text = base::ReadRegularFile(cfg_.CsfConfig, static_cast<size_t>(-1));
  if (!text) {
    logger::S()->Errorf("Failed to open CSF config file: {}", text.error());
    return false;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) {
      logger::S()->Errorf("Error reading CSF config file: {}", base::LineTooLong(kMaxLine));
      return false;
    }
    if (RE2::FullMatch(line, *blockReportPattern_)) return true;
  }
  return false;
}

bool OssecProcessor::Process(const Addr&, const Incident& inc) {
  if (strategy_ && strategy_->Value() == common::kStrategyCSFCoop && IsBlockReportScriptInstalled()) {
    logger::S()->Info("Reject ossec alert. CSF coop strategy is enabled");
    return false;
  }
  auto fw = reader_ ? reader_->GetSection<common::config_reader::Firewall>("FIREWALL")
                    : base::Result<common::config_reader::Firewall>(common::config_reader::Firewall{});
  if (!fw) {
    // Once for each state of the file, not for every alert.
    if (reader_->NewFailure("OSSEC alerts: FIREWALL", fw.error()))
      logger::S()->Errorf("Failed to get firewall config from config: {}", fw.error());
  } else if (inc.Rule == cfg_.ScanPortRule && fw->BlockPortScan) {
    return true;
  }
  return inc.Severity >= cfg_.MinAlertLevel;
}

// --- ModSecurity windows -------------------------------------------------------

bool protectedMap::IsOverLimit(const IPRule& key, const ThresholdParams& p, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (++calls_ % kSweepEvery == 0) SweepLocked(now);
  if (p.Limit <= 0) {
    // Such a key never raises an alert; it keeps nothing.
    windows_.erase(key);
    return false;
  }
  auto& w = windows_[key];
  w.timeout = p.Timeout;
  // Times older than the timeout can never be within it of a later arrival;
  // dropping them ahead gives the same answers as dropping them one per
  // arrival, and keeps idle windows small.
  while (!w.times.empty() && now - w.times.front() > p.Timeout) w.times.pop_front();
  w.times.push_back(now);
  // A window left longer by a lowered limit keeps its newest times.
  while (w.times.size() > static_cast<size_t>(p.Limit)) w.times.pop_front();
  if (w.times.size() != static_cast<size_t>(p.Limit)) return false;
  if (w.times.back() - w.times.front() <= p.Timeout) {
    w.times.clear();
    return true;
  }
  w.times.pop_front();
  return false;
}

void protectedMap::SweepLocked(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& kv) {
    const auto& w = kv.second;
    return w.times.empty() || now - w.times.back() > w.timeout;
  });
}

void protectedMap::Sweep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  SweepLocked(now);
}

size_t protectedMap::Size() const {
  std::lock_guard lk(mu_);
  return windows_.size();
}

ModSecProcessor::ModSecProcessor(std::shared_ptr<common::config_reader::ConfigReader> reader,
                                 std::function<Clock::time_point()> now)
    : nowFn_(std::move(now)), configReader_(std::move(reader)) {}

void ModSecProcessor::GiveBackMemory() {
  const auto now = nowFn_();
  highSeverityEvents_.Sweep(now);
  customRuleEvents_.Sweep(now);
}

bool ModSecProcessor::Process(const Addr& ip, const Incident& inc) {
  using common::config_reader::ModSecBlockByCustomRule;
  using common::config_reader::ModSecBlockBySeverity;
  auto sev = configReader_->GetSection<ModSecBlockBySeverity>("MOD_SEC_BLOCK_BY_SEVERITY");
  // Failures are said once for each state of the file, not for every incident.
  if (!sev) {
    if (configReader_->NewFailure("ModSecurity alerts: MOD_SEC_BLOCK_BY_SEVERITY", sev.error()))
      logger::S()->Errorf("Failed to get severity config from config: {}", sev.error());
    return false;
  }
  std::optional<common::config_reader::ModSecBlockRule> custom;
  // Both sections as the file stood at the one look above.
  if (auto rules = configReader_->GetSectionAlongside<ModSecBlockByCustomRule>("MOD_SEC_BLOCK_BY_CUSTOM_RULE");
      !rules) {
    if (configReader_->NewFailure("ModSecurity alerts: MOD_SEC_BLOCK_BY_CUSTOM_RULE", rules.error()))
      logger::S()->Errorf("Failed to get custom rules from config: {}", rules.error());
  } else if (auto it = rules->find(inc.Rule); it != rules->end()) {
    custom = it->second;
  }
  const IPRule key{ip.String(), inc.Rule};
  if (custom) {
    if (customRuleEvents_.IsOverLimit(key, {custom->MaxIncidents, std::chrono::seconds(custom->CheckPeriod)},
                                      nowFn_())) {
      logger::S()->Infof("Create alert ({}) for IP: {}, custom rule {} triggered", inc.TransactionID, ip.String(),
                         inc.Rule);
      return true;
    }
    return false;
  }
  if (sev->Enable && sev->SeverityLimit >= inc.Severity &&
      highSeverityEvents_.IsOverLimit(key, {sev->MaxIncidents, std::chrono::seconds(sev->CheckPeriod)}, nowFn_())) {
    logger::S()->Infof("Create alert ({}) for IP: {}, severity rule {} triggered", inc.TransactionID, ip.String(),
                       inc.Rule);
    return true;
  }
  return false;
}

// --- LFD -----------------------------------------------------------------------

bool LFDProcessor::Process(const Addr& ip, const Incident&) {
  logger::S()->Infof("Unblocking {} in CSF before creating an alert", ip.String());
  if (auto st = csf_->Unblock(ip.String()); !st) logger::S()->Errorf("Failed to unblock IP({}): {}", ip.String(), st.error());
  return true;
}

// --- search bots -----------------------------------------------------------------

bool IsPubliclyRoutable(const Addr& in) {
  const Addr ip = common::ip::Unmap(in);
  if (!ip.IsValid()) return false;
  if (ip.Is4()) {
    const auto b = ip.As4();
    if (b == std::array<uint8_t, 4>{0, 0, 0, 0} || b == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
    if (b[0] == 127 || b[0] >= 224) return false;          // loopback, multicast and above
    if (b[0] == 169 && b[1] == 254) return false;           // link-local
    if (b[0] == 10) return false;                           // private
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;   // private
    if (b[0] == 192 && b[1] == 168) return false;           // private
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;   // shared address space
    return true;
  }
  const auto& b = ip.As16();
  if (b == std::array<uint8_t, 16>{}) return false;                   // unspecified
  std::array<uint8_t, 16> loop{};
  loop[15] = 1;
  if (b == loop) return false;                                         // loopback
  if (b[0] == 0xff) return false;                                      // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;             // link-local
  if ((b[0] & 0xfe) == 0xfc) return false;                             // unique local
  return true;
}

bool NameMatchesDomain(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.front() == '.') return name.ends_with(domain);
  if (name == domain) return true;
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

bool WhitelistSearchBots::Process(const Addr& ip, const Incident&) {
  if (!IsPubliclyRoutable(ip)) return false;
  auto names = resolver_->LookupAddr(ip.String());
  if (!names || names->empty()) return false;
  auto domains = common::db::GetWhitelistedCrawlerDomains(*readOnlyDB_);
  if (domains.error) return false;
  auto log = logger::S();
  log->Debugf("WhitelistSearchBots: checking {} in domains {}", fmt::format("[{}]", fmt::join(*names, " ")),
              fmt::format("[{}]", fmt::join(domains.domains, " ")));
  for (std::string name : *names) {
    if (name.ends_with('.')) name.pop_back();
    for (const auto& domain : domains.domains) {
      if (!NameMatchesDomain(name, domain)) continue;
      auto addrs = resolver_->LookupIP(name);
      if (!addrs) {
        log->Debugf("WhitelistSearchBots: failed to resolve {}: {}", name, addrs.error());
        continue;
      }
      log->Debugf("WhitelistSearchBots: resolved {} to {}", name, fmt::format("[{}]", fmt::join(*addrs, " ")));
      for (const auto& text : *addrs) {
        auto a = common::ip::ParseAddr(text);
        if (a && a->As16() == ip.As16()) {
          log->Infof("Incident from {} domain search bot wil be ignored", domain);
          return true;
        }
      }
    }
  }
  return false;
}

// --- the plugin ----------------------------------------------------------------------

Alert::Alert(common::db::Database& database, std::shared_ptr<common::config_reader::ConfigReader> reader,
             std::shared_ptr<common::strategy::Strategy> strategy, std::shared_ptr<subsys::csf::API> csf,
             std::shared_ptr<subsys::alertblocks::Blocks> blocks,
             std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
             std::shared_ptr<const common::config::AlertConfig> cfg)
    : block_(std::move(blocks)),
      whitelistSearchBotsTTL_(cfg->SearchBots.WhitelistTTL),
      wl_(std::move(checker)),
      db_(database),
      reader_(reader) {
  processors_.push_back(std::make_unique<OssecProcessor>(cfg->Ossec, reader, std::move(strategy)));
  processors_.push_back(std::make_unique<ModSecProcessor>(reader));
  processors_.push_back(std::make_unique<DosDetectorProcessor>());
  lfdProcessor_ = std::make_unique<LFDProcessor>(std::move(csf));
  whitelistSearchBots_ = std::make_unique<WhitelistSearchBots>(
      std::make_shared<common::resolver::Resolver>(cfg->SearchBots.DNSResolverTimeout), database.RO());
}

std::shared_ptr<Alert> New(common::db::Database& database, std::shared_ptr<common::config_reader::ConfigReader> reader,
                           std::shared_ptr<common::strategy::Strategy> strategy,
                           std::shared_ptr<subsys::csf::API> csf, std::shared_ptr<subsys::alertblocks::Blocks> blocks,
                           std::shared_ptr<common::whitelist::AttackersIPChecker> checker,
                           std::shared_ptr<const common::config::AlertConfig> cfg) {
  return std::make_shared<Alert>(database, std::move(reader), std::move(strategy), std::move(csf), std::move(blocks),
                                 std::move(checker), std::move(cfg));
}

base::Status Alert::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  return {};
}

std::vector<MessageSubscriber> Alert::Subscribers() {
  return {{MessageType::SensorIncident, [this](messages::Envelope env) { Consume(env); }}};
}

void Alert::Send(MessageType type, messages::Content content, const std::string& txid) {
  auto env = std::make_shared<messages::Envelope>();
  env->Type = type;
  env->Content = std::move(content);
  env->TxID = txid;
  bus_->Send(std::move(env));
}

void Alert::GiveBackMemory() {
  for (auto& p : processors_) p->GiveBackMemory();
}

void Alert::Consume(const messages::Envelope& env) {
  auto log = logger::S();
  const auto* incidents = env.Content.As<std::vector<Incident>>();
  if (!incidents) {
    log->Errorf("Got unexpected message type: {}", env.Content.Empty() ? "<nil>" : env.Content.Type().name());
    return;
  }
  // Under attack an envelope holds a flood of incidents: the processors
  // judge all of them by the configuration as it stood when the first of
  // them needed it, rather than looking at the file once per incident.
  // Incidents no processor reading it judges (gustmoor's, allowed or
  // unparsable addresses) never look at the file.
  std::optional<common::config_reader::ConfigReader::Pass> pass;
  std::vector<alertToSend> sendList, botList;
  // Under attack an envelope holds many incidents of a few addresses: an
  // address found to be no crawler is not looked up in DNS again for the
  // same envelope.
  std::unordered_set<std::string> noCrawlers;
  // Copies with the address unmapped; the lists above hold references.
  std::deque<Incident> unmapped;
  for (size_t i = 0; i < incidents->size(); ++i) {
    // Once the bus refuses, no alert of this envelope can go out: the rest
    // is neither looked up nor judged, only counted.
    if (bus_ && !bus_->Accepting()) {
      log->Warnf("{} incident(s) were not judged for alerts: the bus no longer takes them at shutdown",
                 incidents->size() - i);
      return;
    }
    const Incident& reported = (*incidents)[i];
    auto ip = common::ip::ParseAddr(reported.AttackersIP);
    if (!ip) {
      log->Infof("Rejected: Failed to parse attacker IP: {}", base::EscapeClip(reported.AttackersIP));
      continue;
    }
    // An IPv4 client of a dual-stack socket, as logs write it: allowed,
    // counted and blocked as the IPv4 address it is.
    const Incident* incp = &reported;
    if (ip->Is4In6()) {
      *ip = common::ip::Unmap(*ip);
      incp = &unmapped.emplace_back(reported);
      unmapped.back().AttackersIP = ip->String();
    }
    const Incident& inc = *incp;
    // CSF forgets the address even when it turns out to be allowed.
    std::optional<bool> lfd;
    if (inc.PluginID == lfdProcessor_->PluginId()) lfd = lfdProcessor_->Process(*ip, inc);

    // The checker gives an error only with the answer "not allowed".
    if (auto allowed = wl_ ? wl_->IsAttackersIPWhitelisted(inc.AttackersIP) : base::Result<bool>(false);
        allowed && *allowed) {
      log->Infof("Rejected: IP {} is whitelisted", inc.AttackersIP);
      continue;
    }
    if (std::string key = ip->String(); !noCrawlers.contains(key)) {
      if (whitelistSearchBots_->Process(*ip, inc)) {
        botList.push_back({*ip, inc});
        continue;
      }
      noCrawlers.insert(std::move(key));
    }
    if (lfd) {
      if (*lfd) sendList.push_back({*ip, inc});
      continue;
    }
    for (const auto& p : processors_) {
      if (p->PluginId() != inc.PluginID) continue;
      if (reader_ && !pass && p->ReadsConfiguration()) pass.emplace(*reader_);
      if (p->Process(*ip, inc)) sendList.push_back({*ip, inc});
    }
  }
  // The alerts of one envelope travel together: a flood of incidents then
  // costs the bus, the gray list and the kernel sets one turn per envelope
  // rather than one per alert. Each alert is still reported on its own.
  subsys::alertblocks::Blocks::DepthMemo depths;
  if (sendList.size() == 1) {
    Send(MessageType::SensorAlert, MakeAlert(sendList.front().ip, sendList.front().incident, depths), env.TxID);
  } else if (!sendList.empty()) {
    std::vector<messages::MessageSensorAlert> alerts;
    alerts.reserve(sendList.size());
    for (const auto& a : sendList) alerts.push_back(MakeAlert(a.ip, a.incident, depths));
    Send(MessageType::SensorAlert, std::move(alerts), env.TxID);
  }
  HandleWhitelistedBots(botList, env.TxID);
}

messages::MessageSensorAlert Alert::MakeAlert(const Addr& ip, const Incident& inc,
                                              subsys::alertblocks::Blocks::DepthMemo& depths) {
  return messages::MessageSensorAlert{inc, block_->GetBlockParams(ip.String(), &depths)};
}

void Alert::HandleWhitelistedBots(const std::vector<alertToSend>& bots, const std::string& txid) {
  auto log = logger::S();
  const int64_t expiration = base::UnixNow() + std::chrono::duration_cast<std::chrono::seconds>(whitelistSearchBotsTTL_).count();
  std::vector<common::db::models::IpListModelPtr> rows;
  messages::BlockUnblockListMessage msg;
  for (const auto& bot : bots) {
    const std::string& address = bot.incident.AttackersIP;
    log->Infof("Rejected: Ignoring alert for search bot: {}", address);
    auto row = common::db::models::NewIpListModelFromStr(address, messages::IpListType(messages::kWhite));
    auto network = common::ip::NewPackedIPNetwork(address);
    if (!row || !network) {
      // One bad entry abandons the envelope's whole list.
      log->Errorf("Malformed ip network: {}", row ? base::Error("invalid address " + base::Quote(address)) : row.error());
      return;
    }
    (*row)->WithComment("Whitelisted for 24 hours as a search bot")->WithExpiration(expiration);
    log->Debugf("try to whitelist bot : {} incident: {}", address, messages::PlusV(bot.incident));
    log->Debugf("Whitelisting bot {} for 24 hours", address);
    rows.push_back(*row);
    msg.BlockList.push_back({expiration, messages::IpListType(messages::kWhite), *network, false});
  }
  if (!rows.empty()) {
    if (auto r = common::db::UpsertManyInIpList(*db_.RW(), rows); !r) {
      log->Errorf("Unable to insert models in database: {}", r.error());
      return;
    }
  }
  if (msg.BlockList.empty()) return;
  const std::string text = msg.String();
  Send(MessageType::BlockUnblockList, std::move(msg), txid);
  log->Debugf("Message sent to whitelist bots {} for 24 hours", text);
  std::vector<std::string> addresses;
  for (const auto& b : bots) addresses.push_back(b.incident.AttackersIP);
  log->Debugf("Ignored alerts for search bots: [{}]", fmt::join(addresses, " "));
}

}  // namespace tarrowind::plugins::alert

/*
 * Wires each rule set entity to what it works on. Most get a set object wrapped by ProviderOf, the
 * models behind the database lists get the process-wide Database, and entities whose rules depend
 * on settings also get the shared configuration. The first four come from builder functions that
 * take the caller's config directly.
 */
#include "tarrowind/common/firewall/ruleset/entity/all_entities.h"

#include <memory>

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/entity/country.h"
#include "tarrowind/common/firewall/ruleset/entity/gray.h"
#include "tarrowind/common/firewall/ruleset/entity/lists.h"
#include "tarrowind/common/firewall/ruleset/entity/portblocking.h"
#include "tarrowind/common/firewall/ruleset/entity/remote_proxy.h"
#include "tarrowind/common/ipecho/ipecho.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/common/ipset/model/sets.h"

namespace tarrowind::common::firewall::ruleset::entity {

std::vector<EntityPtr> AllEntities(const Config& config) {
  namespace model = ipset::model;
  // A copy, so that setters called on the caller's Config after this do not reach the entities
  // that keep it.
  auto cfg = std::make_shared<const Config>(config);
  // The database models below work on the process's one Database. The country entity is not given
  // it, as it asks db::Instance() itself at each run of its rules.
  db::Database& d = db::Instance();
  // A new entity goes where its rules should stand among those of equal priority, not simply at
  // the end. The list in apply_test.cpp follows the same order from IPSetStatic on and has to be
  // kept in step.
  return {
      NewInputPortBlockingDenyModeIPSet(config),
      NewOutputPortBlockingDenyModeIPSet(config),
      NewIPSetPortEntity(config),
      NewIPSetIgnoredByPortEntity(config),
      std::make_shared<IPSetStatic>(ProviderOf(model::NewIPSetStatic())),
      std::make_shared<IPSetQTELStatic>(ProviderOf(model::NewIPSetQTELStatic())),
      std::make_shared<IPSetWhitelistHostIPs>(
          ProviderOf(std::make_shared<model::IPSetWhitelistHostIPs>(ipecho::NewIPEchoAPI(APIBaseURL)))),
      std::make_shared<IPSetCustomWhitelist>(ProviderOf(std::make_shared<model::IPSetCustomWhite>())),
      std::make_shared<IPSetWhiteFullAccess>(ProviderOf(std::make_shared<model::IplistIPSetWhiteFullAccess>(d))),
      std::make_shared<IPSetWhite>(ProviderOf(std::make_shared<model::IplistIPSetWhite>(d))),
      std::make_shared<IPSetBlack>(ProviderOf(std::make_shared<model::IplistIPSetBlack>(d))),
      std::make_shared<IPSetCustomBlacklist>(ProviderOf(std::make_shared<model::IPSetCustomBlack>())),
      std::make_shared<IPSetIgnore>(ProviderOf(model::NewIPSetIgnore())),
      std::make_shared<IPSetRemoteProxy>(ProviderOf(model::NewIPSetRemoteProxy()), cfg),
      std::make_shared<IPSetStaticRemoteProxy>(ProviderOf(model::NewIPSetStaticRemoteProxy()), cfg),
      std::make_shared<IPSetGraySplashScreen>(ProviderOf(std::make_shared<model::IplistIPSetGraySplashscreen>(d)), cfg),
      std::make_shared<IPSetGray>(ProviderOf(std::make_shared<model::IplistIPSetGray>(d)), cfg),
      // The remote-list sync entities (white, drop, splashscreen, captcha,
      // iplist_records) take their place here.
      std::make_shared<IPSetNoRedirectPortEntity>(ProviderOf(model::NewSingleIPSetNoRedirectPort())),
      std::make_shared<IPSetCalvernetPortEntity>(cfg),
      std::make_shared<IPSetCountryEntity>(cfg),
  };
}

}  // namespace tarrowind::common::firewall::ruleset::entity

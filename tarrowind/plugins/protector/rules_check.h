#pragma once
// The periodic check of the agent's sets and rules: the one runner of the
// agent, "RulesManager Runner", run every check interval and at once on
// IpsetUpdate and RecreateRules envelopes.
#include <memory>

#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/plugins/script_runner/runner.h"

namespace tarrowind::plugins::protector {

// One check; returns the check interval.
base::Duration CheckRulesTick(const base::Context& ctx, common::ipset::libipset::LibipsetApi& api,
                              base::Duration interval, common::config_reader::ConfigReader& reader, bool useScript);

std::shared_ptr<scriptrunner::Runner> NewRunner(common::ipset::libipset::LibipsetApi* api, base::Duration interval,
                                                std::shared_ptr<common::config_reader::ConfigReader> reader,
                                                bool useScript);

}  // namespace tarrowind::plugins::protector

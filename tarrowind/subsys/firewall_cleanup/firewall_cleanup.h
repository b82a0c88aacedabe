#pragma once
// Removes everything the agent has put into the kernel firewall: the SMTP
// blocking chains and jumps, the agent's chains and hooks in every iptables
// tool variant present on the host, and every kernel set whose name begins
// with "qtel.".
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/ipset/libipset/libipset.h"

namespace tarrowind::subsys::firewall_cleanup {

inline constexpr const char* kSetPrefix = "qtel.";

// The legacy tools and then the nft tools, each when installed; the default
// tools when neither is.
std::vector<common::firewall::backend::IptablesBackend> Backends();

// Every step runs whatever the earlier ones returned, and each failure is
// logged; the result names everything that could not be removed, so that a
// caller never takes a partial clean-up for a complete one. `ctx` bounds only
// the wait for the ipset API's exclusive access, which is held throughout.
base::Status ClearAll(const base::Context& ctx, common::ipset::libipset::LibipsetApi& api);

}  // namespace tarrowind::subsys::firewall_cleanup

#pragma once
// The nftables rule-set generation of the current network namespace: the
// kernel counts up by one on every committed nftables transaction, whoever
// makes it. Two equal readings prove that no table of the nft-based iptables
// tools changed in between; the legacy tools' tables are not covered.
#include <cstdint>

#include "base/error.h"

namespace tarrowind::common::firewall::backend {

// Fails where the kernel has no nftables or the caller may not ask.
base::Result<uint32_t> ReadNftGeneration();

}  // namespace tarrowind::common::firewall::backend

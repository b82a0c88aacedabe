#pragma once
// Keeps only incidents whose attacker is one plain IP address; anything else
// (networks, host names, empty texts) cannot be blocked or reported.
#include <string_view>
#include <vector>

#include "tarrowind/messages/messages.h"

namespace tarrowind::common::incidents_filter {

// Filters in place: a flush of thousands of incidents is not copied.
std::vector<messages::Incident> CorrectAttackersIPOnly(std::vector<messages::Incident> incidents);

// Dotted IPv4 without leading zeros, or IPv6 with an optional non-empty zone.
bool IsPlainIPAddress(std::string_view text);

}  // namespace tarrowind::common::incidents_filter

#include "tarrowind/common/incidents_filter/incidents_filter.h"

#include <arpa/inet.h>

#include <string>

namespace tarrowind::common::incidents_filter {

bool IsPlainIPAddress(std::string_view text) {
  unsigned char buf[16];
  // inet_pton would stop at a NUL and pass what comes before it.
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    return inet_pton(AF_INET, std::string(text).c_str(), buf) == 1;
  }
  auto zone = text.find('%');
  if (zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return false;
    text = text.substr(0, zone);
  }
  return inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
}

std::vector<messages::Incident> CorrectAttackersIPOnly(std::vector<messages::Incident> incidents) {
  std::erase_if(incidents, [](const messages::Incident& inc) { return !IsPlainIPAddress(inc.AttackersIP); });
  return incidents;
}

}  // namespace tarrowind::common::incidents_filter

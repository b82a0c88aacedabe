#pragma once
// Test support: rules as one line each, "table chain priority words", for
// tables of expected rules.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarrowind/common/firewall/rules/rules.h"

namespace tarrowind::common::firewall::rules::testing {

using Lines = std::vector<std::string>;

inline std::string Line(const FirewallRule& r) {
  std::string s = fmt::format("{} {} {} {}", r.Table, r.Chain, r.Priority, r.Rule.String());
  if (r.InsertPosition != 0) s += fmt::format(" @{}", r.InsertPosition);
  return s;
}

inline Lines Text(const Sequence& seq) {
  Lines out;
  seq([&](const FirewallRule& r) {
    out.push_back(Line(r));
    return true;
  });
  return out;
}

// The rules a consumer gets that stops after the first `n`.
inline Lines FirstOf(const Sequence& seq, size_t n) {
  Lines out;
  seq([&](const FirewallRule& r) {
    out.push_back(Line(r));
    return out.size() < n;
  });
  return out;
}

}  // namespace tarrowind::common::firewall::rules::testing

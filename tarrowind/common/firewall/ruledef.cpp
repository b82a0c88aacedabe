/*
 * Builds iptables rule arguments as word lists. Small helpers make match parts and "-j" actions,
 * ComposeRule joins them with the matches first, and rules of a fixed shape are written out whole.
 * No method changes a RuleDef: Append and Prepend return new ones. No table or chain appears here;
 * the caller chooses those when it wraps the rule.
 */
#include "tarrowind/common/firewall/ruledef.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarrowind::common::firewall {
namespace {

// Sorting happens in the caller's vector and keeps duplicates: {443, 80, 80} becomes "80,80,443".
// An empty vector gives an empty string, so a caller that can't use an empty --dport has to check
// first.
std::string FormatPorts(std::vector<int>& ports) {
  std::sort(ports.begin(), ports.end());
  return fmt::format("{}", fmt::join(ports, ","));
}

RuleDef Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return RuleDef(std::move(a));
}

}  // namespace

std::string RuleDef::String() const { return fmt::format("{}", fmt::join(args_, " ")); }

RuleDef RuleDef::Append(const std::vector<std::string>& more) const { return Concat(args_, more); }

RuleDef RuleDef::Prepend(const std::vector<std::string>& first) const { return Concat(first, args_); }

RuleDef ComposeAction(const std::string& target, const Options& options) {
  std::vector<std::string> args{"-j", target};
  // Key order, not the order the caller wrote, fixes the output, so equal options give equal
  // rules. Underscores are replaced in the key alone: {"a_b", "c_d"} becomes --a-b c_d.
  for (const auto& [key, value] : options) {  // std::map: ascending byte order
    std::string flag = key;
    std::replace(flag.begin(), flag.end(), '_', '-');
    args.push_back("--" + flag);
    args.push_back(value);
  }
  return RuleDef(std::move(args));
}

RuleDef ComposeRule(const RuleDef& action, const std::vector<RuleDef>& matches) {
  std::vector<std::string> args;
  for (const auto& m : matches) args.insert(args.end(), m.Args().begin(), m.Args().end());
  return Concat(std::move(args), action.Args());
}

RuleDef IPSet(const std::string& set) { return {"-m", "set", "--match-set", set, "src"}; }

RuleDef IPSetRule(const std::string& set, const std::string& target) {
  return ComposeRule(ComposeAction(target), {IPSet(set)});
}

// The "!" inverts the set match: the rule hits sources that are not in the set, and rejects them
// by default.
RuleDef PortRule(const std::string& set, int port, const std::string& protocol, const std::string& action) {
  return {"-m", "set", "!", "--match-set", set, "src", "-p", protocol, "--dport", std::to_string(port),
          "-j", action.empty() ? "REJECT" : action};
}

RuleDef BlockDstPortList(std::vector<int>& ports, const std::string& action) {
  return {"-p", "tcp", "-m", "multiport", "--dport", FormatPorts(ports), "-j", action.empty() ? "DROP" : action};
}

RuleDef OpenDstPortsForSrcList(const std::string& set, std::vector<int>& ports, const std::string& action) {
  return {"-m", "set", "--match-set", set, "src", "-m", "multiport", "-p", "tcp",
          "--dport", FormatPorts(ports), "-j", action.empty() ? "ACCEPT" : action};
}

// The destination has a port but no address, so DNAT keeps the packet's address: a target_port of
// 52229 gives ":52229".
RuleDef ProtectedByCalvernet(int port, int target_port) {
  return {"-p", "tcp", "-m", "multiport", "--dport", std::to_string(port), "-j", "DNAT",
          "--to-destination", fmt::format(":{}", target_port)};
}

RuleDef RedirectToCaptcha(const std::string& set, int port, int captcha_port) {
  return {"-m", "set", "--match-set", set, "src", "-p", "tcp", "--dport", std::to_string(port),
          "-j", "DNAT", "--to-destination", fmt::format(":{}", captcha_port)};
}

// Unlike the other set matches here, this one looks up the destination address.
RuleDef StopRedirection(const std::string& set) {
  return {"-m", "set", "--match-set", set, "dst", "-p", "tcp", "-j", "RETURN"};
}

RuleDef OpenAllForSrcNet(const std::string& network) { return {"-s", network, "-j", "ACCEPT"}; }

bool ValidInterfaceName(std::string_view name) {
  constexpr size_t kIfNameSize = 16;  // IFNAMSIZ, with the terminating NUL
  // The limit counts the NUL, so 15 bytes pass and 16 fail.
  if (name.empty() || name.size() >= kIfNameSize || name == "." || name == "..") return false;
  // The kernel refuses "/", ":" and white space; a quote would change how the
  // restore tool splits the whole line.
  return name.find_first_of("/: \t\n\v\f\r\"'") == std::string_view::npos;
}

base::Result<RuleDef> Interface(const std::string& name) {
  if (!ValidInterfaceName(name)) return base::Fail(fmt::format("Network interface \"{}\" is not valid!", name));
  return RuleDef{"-i", name};
}

RuleDef NFLogAction(const std::string& group, const std::string& prefix) {
  return ComposeAction("NFLOG", {{"nflog_group", group}, {"nflog_prefix", prefix}});
}

// The owner match works on locally generated packets, so the rule belongs on an output path; uid 0
// limits it to root's sockets.
RuleDef SMTPTestRule() {
  return {"-p", "tcp", "--dport", "9999", "-m", "owner", "--uid-owner", "0", "-j", "ACCEPT"};
}

}  // namespace tarrowind::common::firewall

#pragma once
// Rule specifications: the arguments of one iptables rule without the chain
// operation, in the order the restore tool receives them. Every match and
// target of the agent's rule set is made by one of the helpers below.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarrowind::common::firewall {

class RuleDef {
 public:
  RuleDef() = default;
  RuleDef(std::initializer_list<std::string> args) : args_(args) {}
  explicit RuleDef(std::vector<std::string> args) : args_(std::move(args)) {}

  // The arguments joined by single blanks; an argument with blanks carries its
  // own double quotes.
  std::string String() const;
  const std::vector<std::string>& Args() const { return args_; }
  RuleDef Append(const std::vector<std::string>& more) const;
  RuleDef Prepend(const std::vector<std::string>& first) const;

  friend bool operator==(const RuleDef&, const RuleDef&) = default;

 private:
  std::vector<std::string> args_;
};

using Options = std::map<std::string, std::string>;

RuleDef ComposeAction(const std::string& target, const Options& options = {});
RuleDef ComposeRule(const RuleDef& action, const std::vector<RuleDef>& matches);
RuleDef IPSet(const std::string& set);
RuleDef IPSetRule(const std::string& set, const std::string& target);
RuleDef PortRule(const std::string& set, int port, const std::string& protocol, const std::string& action);
// Both sort `ports` in place.
RuleDef BlockDstPortList(std::vector<int>& ports, const std::string& action);
RuleDef OpenDstPortsForSrcList(const std::string& set, std::vector<int>& ports, const std::string& action);
RuleDef ProtectedByCalvernet(int port, int target_port);
RuleDef RedirectToCaptcha(const std::string& set, int port, int captcha_port);
RuleDef StopRedirection(const std::string& set);
RuleDef OpenAllForSrcNet(const std::string& network);
// Whether the kernel would accept `name` as an interface name (non-empty,
// at most 15 bytes, not "." or "..", no "/", ":" or white space) and the
// restore tool can take it as one word (no quote characters). A trailing "+"
// is iptables' wildcard and passes.
bool ValidInterfaceName(std::string_view name);
// "-i" and the name; fails for a name that ValidInterfaceName refuses.
base::Result<RuleDef> Interface(const std::string& name);
RuleDef NFLogAction(const std::string& group, const std::string& prefix);
RuleDef SMTPTestRule();

}  // namespace tarrowind::common::firewall

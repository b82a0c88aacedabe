#pragma once
// Small producers of rules for one named kernel set: what the set means to
// the firewall. The drop rule sends its sources to the log-and-drop chain of
// blocked sources, the log rule records them through NFLOG, the allow rules
// let them leave the agent's input chain of the filter and nat tables, and
// the two web-shield builders give the pieces that differ between the
// captcha and the splash-screen flavour of the gray lists.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/rules/rules.h"
#include "tarrowind/common/panel.h"

namespace tarrowind::common::firewall::rules {

inline constexpr int64_t kDefaultDropPriority = 10;
inline constexpr int64_t kDefaultAllowPriority = 8;

// -m set --match-set {set} src -j quorvantel_log_bl, filter INPUT_quorvantel.
struct DropRuleGenerator {
  std::string IpsetName;
  int64_t Priority = kDefaultDropPriority;
  // The rule is fixed here; the family does not change it.
  Sequence Generate(Protocol p) const;
};

// -m set --match-set {set} src -j NFLOG --nflog-group {group} --nflog-prefix
// {prefix}, filter INPUT_quorvantel; only while firewall logging is on, the
// access-logger settings enable the prefix and the family has an NFLOG group,
// all three asked each time the sequence runs.
struct LogRuleGenerator {
  std::string IpsetName;
  std::string Prefix;
  int64_t Priority = 0;
  Sequence Generate(Protocol p) const;
};

// The log rule of `LogGenerator`, then -m set --match-set {set} src -j RETURN
// in filter and in nat INPUT_quorvantel, all of one priority.
struct WhitelistRuleGenerator {
  std::string IpsetName;
  int64_t Priority = kDefaultAllowPriority;
  std::string LogPrefix;
  LogRuleGenerator LogGenerator;
  Sequence Generate(Protocol p) const;
};

// The drop rule at `priority`, or at 10 when it is 0.
Sequence DropRules(const std::string& set, Protocol p, int64_t priority = 0);
// The allow rules with the log rule of `log_prefix`, all at `priority`, or
// all at 8 when it is 0.
Sequence WhitelistRules(const std::string& set, Protocol p, const std::string& log_prefix, int64_t priority = 0);

// The log rule's words for a set: its match and the NFLOG action.
RuleDef SetLogRuleWords(const std::string& set, const std::string& group, const std::string& prefix);
// The NFLOG group of the family when a rule of `prefix` is to be logged now,
// else empty.
std::string LoggingGroup(Protocol p, const std::string& prefix);

// The pieces of the web-shield rules that differ between the flavours.
class CalvernetRuleBuilder {
 public:
  virtual ~CalvernetRuleBuilder() = default;
  // Lets the host itself reach the web-shield ports.
  virtual Sequence OpenCalvernetPortsForLocalhostRules(Protocol p) const = 0;
  // Turns every other source away from the web-shield ports. The maps are
  // the caller's; neither builder reads them.
  virtual Sequence BlockCalvernetPortsRules(const std::map<Port, Port>& redirect_map,
                                            const std::set<Port>& dest_ports) const = 0;
  // Sends the control-panel ports of every source to the web shield and
  // admits the redirected traffic in the guard chain.
  virtual Sequence RedirectPanelPorts(Protocol p) const = 0;
  // Logs and drops what the set's sources send beyond the web shield.
  virtual Sequence LogdropChainRules(const std::string& set) const = 0;
};

class CaptchaRuleBuilder : public CalvernetRuleBuilder {
 public:
  // Whether this builder gives the guard chain's localhost, block and panel
  // rules; only one entity of a rule set may.
  bool IncludeCalvernetPortsRules = false;
  // Control-panel port -> the web-shield port that serves it.
  std::map<Port, Port> PanelPorts;
  bool PanelProtection = false;
  bool CalvernetEnabled = false;
  // The configuration's traffic probe, asked once when the builder was made.
  bool ExpectsTraffic = false;

  Sequence OpenCalvernetPortsForLocalhostRules(Protocol p) const override;
  Sequence BlockCalvernetPortsRules(const std::map<Port, Port>& redirect_map,
                                    const std::set<Port>& dest_ports) const override;
  Sequence RedirectPanelPorts(Protocol p) const override;
  Sequence LogdropChainRules(const std::string& set) const override;
};

// The splash screen only admits and redirects: no rule of its own.
class SplashscreenRuleBuilder : public CalvernetRuleBuilder {
 public:
  Sequence OpenCalvernetPortsForLocalhostRules(Protocol) const override { return Empty(); }
  Sequence BlockCalvernetPortsRules(const std::map<Port, Port>&, const std::set<Port>&) const override {
    return Empty();
  }
  Sequence RedirectPanelPorts(Protocol) const override { return Empty(); }
  Sequence LogdropChainRules(const std::string&) const override { return Empty(); }
};

// Runs every rule of `seq` into `yield`; false when the consumer stopped.
bool YieldAll(const Sequence& seq, const Consumer& yield);

}  // namespace tarrowind::common::firewall::rules

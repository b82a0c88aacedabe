#pragma once
// Keeps local processes from opening outgoing connections to mail ports,
// except root, the allowed users and groups and, optionally, connections
// over loopback; optionally the blocked connections are redirected to the
// local host instead of rejected. Per IP family it owns the chain
// OUTPUT_quorvantel_SMTP of the filter table (and of the nat table where that
// is handled) and a jump to it at position 1 of OUTPUT; the agent's rule set
// never touches them.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/firewall/builder.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/subsys/csf/csf.h"

namespace tarrowind::subsys::smtp_blocking {

using common::firewall::IPTablesBuilder;
using common::firewall::Protocol;
using common::firewall::RuleDef;
// Section SMTP_BLOCKING of the merged configuration.
using SMTPSettings = common::config_reader::SMTPBlocking;

inline constexpr const char* kChain = "OUTPUT_quorvantel_SMTP";
inline constexpr const char* kSection = "SMTP_BLOCKING";
inline constexpr const char* kLogPrefix = "qutel-outgoing-blocked";
// The most ports one multiport match takes.
inline constexpr size_t kMaxPortsPerRule = 15;

// Two absent records are equal; lists compare element by element in order.
bool Equals(const std::optional<SMTPSettings>& a, const std::optional<SMTPSettings>& b);

// Where the restore batches come from: the default tool variant.
using BuilderFactory = std::function<base::Result<IPTablesBuilder>(Protocol)>;
base::Result<IPTablesBuilder> DefaultIPTablesBuilderFactory(Protocol p);

// One per IP family, for the life of the process.
class SMTPBlocking {
 public:
  explicit SMTPBlocking(Protocol p);

  Protocol IPVersion() const { return version_; }
  // Brings the chains and jumps in step with `s`; on success the settings
  // become the active ones.
  base::Status SyncRules(const SMTPSettings& s);
  // Removes the chains and jumps (every copy of a jump). A chain that is
  // still there afterwards is an error that names it. With `end`, every run
  // ends by then (IPTablesBuilder::EndBy).
  base::Status ResetRules(std::optional<base::Clock::time_point> end = std::nullopt);

  std::optional<SMTPSettings> ActiveSettings() const;
  // None makes the next state check synchronise again.
  void SetActiveSettings(std::optional<SMTPSettings> s);
  bool RulesWereReset() const;

  // The rules of the chain in each table for `s`.
  std::vector<RuleDef> FilterRules(const SMTPSettings& s) const;
  std::vector<RuleDef> NatRules(const SMTPSettings& s) const;
  bool NatHandled() const;
  // The jump is in filter OUTPUT (false when no batch can be made).
  bool FilterJumpPresent() const;

 private:
  base::Status SyncTable(IPTablesBuilder& b, const std::string& table, const SMTPSettings& cand,
                         const std::optional<SMTPSettings>& active);
  base::Status ResetTable(IPTablesBuilder& b, const std::string& table);
  base::Result<IPTablesBuilder> Builder() const;
  std::vector<RuleDef> OwnerRules(const SMTPSettings& s, const std::string& target, bool warn) const;

  friend void ResetForTests(BuilderFactory f);
  void ResetForTests(BuilderFactory f);

  const Protocol version_;
  const std::vector<std::string> panel_allow_users_;
  mutable std::mutex mu_;
  std::optional<SMTPSettings> candidate_;
  std::optional<SMTPSettings> active_;
  bool rules_were_reset_ = false;
  BuilderFactory factory_ = DefaultIPTablesBuilderFactory;
};

// The instance of IPv4 or IPv6, made on first use; null for other values.
SMTPBlocking* GetInstance(Protocol p);

// Set by the start-up and the clear-firewall mode before any use.
void Init(std::shared_ptr<common::config_reader::ConfigReader> reader, std::shared_ptr<csf::API> csf);

// The section; absent or unreadable (logged) gives disabled settings.
SMTPSettings ReadSMTPSettings();
// cPanel lets only one group send mail, or CSF blocks SMTP itself.
bool ConflictsExist();
// Whether the kernel has the owner match, learnt once per process from a
// test rule. Only the tool's refusal of the test rule is a "no" for good;
// any other failure (such as a time-out on the xtables lock) is returned,
// logged, and asked again at the next call.
base::Result<bool> IsSMTPBlockingSupported(const base::Context& ctx);
// Both change filter OUTPUT, where the rule set places its own jump behind
// the SMTP jump: each runs as one pass of the rule set's build lock.
base::Status SyncRulesForAllVersions(const base::Context& ctx, const SMTPSettings& s);
// With `end`, the wait for that lock and every run end by then.
base::Status ResetRulesForAllVersions(std::optional<base::Clock::time_point> end = std::nullopt);
base::Status CheckSMTPStateAndReset(const base::Context& ctx);
std::vector<std::optional<SMTPSettings>> GetActiveSettingsList();
bool IsSMTPSettingsChanged(const SMTPSettings& s);

// For tests: forget the probe's answer and both instances' state, and take
// batches from `f` (null: the default tools).
void ResetForTests(BuilderFactory f = nullptr);

}  // namespace tarrowind::subsys::smtp_blocking

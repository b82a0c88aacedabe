#pragma once
// Batches of iptables command lines for one IP family, applied through the
// family's restore tool in one run, with failures sorted into three kinds:
// temporary (the xtables lock, a short resource), a named failing line, or
// a plain failure with the tool's exit status and message.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/ruledef.h"

namespace tarrowind::common::firewall {

// The tool variant: "" for the default tools, "legacy" or "nft".
using Variant = std::string;
inline const Variant kVariantDefault = "";
inline const Variant kVariantLegacy = "legacy";
inline const Variant kVariantNft = "nft";

// Error kinds, found with OwnKind<T>(err) (a kind wrapped inside another
// error does not count).
struct IptablesError {
  Protocol protocol;
  std::string message;
};
struct IptablesTemporaryError {
  IptablesError error;
  // Another program held the xtables lock for as long as the run could wait.
  bool xtables_lock = false;
};
struct IptablesBatchCommandError {
  IptablesError error;
  std::string failed_command;
};
// A table, chain or rule argument that cannot be one argument of a restore
// line; nothing of its batch ran. Its text is that of an IptablesError.
struct IptablesRefusedValueError {
  IptablesError error;
};

base::Error NewIptablesError(Protocol p, std::string message);
base::Error NewIptablesTemporaryError(Protocol p, std::string message);
base::Error NewIptablesBatchCommandError(Protocol p, std::string failed_command, std::string message);

// The payload of kind T when `e` itself is of that kind, else null.
template <class T>
const T* OwnKind(const base::Error& e) {
  const T* p = e.As<T>();
  if (!p) return nullptr;
  for (const auto& c : e.Causes())
    if (c.As<T>() == p) return nullptr;
  return p;
}

bool IsIptablesBatchError(const base::Error& e);
// `e`, or any error it wraps, is a run that could not get the xtables lock
// in its time.
bool IsXtablesLockError(const base::Error& e);
bool IsIptablesRefusedValue(const base::Error& e);

class IPTablesBuilder {
 public:
  using Records = std::map<std::string, std::vector<std::string>>;

  void HasChain(const std::string& table, const std::string& chain);
  void CreateChain(const std::string& table, const std::string& chain);
  void DeleteChain(const std::string& table, const std::string& chain);
  void FlushChain(const std::string& table, const std::string& chain);
  void HasRule(const std::string& table, const std::string& chain, const RuleDef& spec);
  void AppendRule(const std::string& table, const std::string& chain, const RuleDef& spec);
  void InsertRule(const std::string& table, const std::string& chain, const RuleDef& spec, unsigned position);
  void DeleteRule(const std::string& table, const std::string& chain, const RuleDef& spec);

  // Runs the queued batch (nothing when empty) and empties the queue. A batch
  // in which a value was refused at queueing is not run at all.
  base::Status Apply();
  // Every later run ends by `end`, whatever it waits for: the tool waits for
  // the xtables lock only that long (a temporary error when another program
  // holds it to the end), and is killed at `end` if it still runs. A run
  // that would start at or after `end` fails at once, temporarily.
  void EndBy(base::Clock::time_point end) { end_ = end; }
  const std::optional<base::Clock::time_point>& EndsBy() const { return end_; }
  void Reset();
  Records GetRecords() const { return records_; }
  // The tables the queued lines touch; the restore tool commits each apart.
  size_t TableCount() const { return records_.size(); }

  Protocol protocol() const { return protocol_; }
  const std::string& cmd_name() const { return cmd_name_; }
  const std::vector<std::string>& cmd_args() const { return cmd_args_; }
  // The restore tool's input for the queued lines.
  std::string MakeApplyStdin() const;

 private:
  friend base::Result<IPTablesBuilder> NewBuilderForVariant(Protocol, const Variant&);
  IPTablesBuilder(Protocol p, std::string cmd, std::vector<std::string> args)
      : protocol_(p), cmd_name_(std::move(cmd)), cmd_args_(std::move(args)) {}
  void AddRecord(const std::string& table, std::string line);
  bool Admit(const std::string& table, const std::string& chain, const RuleDef* spec);
  base::Status Run(const std::string& batch) const;

  Protocol protocol_;
  std::string cmd_name_;
  std::vector<std::string> cmd_args_;
  Records records_;
  std::optional<base::Error> refused_;
  std::optional<base::Clock::time_point> end_;
};

base::Result<IPTablesBuilder> NewBuilderForVariant(Protocol p, const Variant& variant);
base::Result<IPTablesBuilder> NewBuilder(Protocol p);

base::Error MakeApplyError(Protocol p, std::optional<int> exit_status, std::string_view stderr_text,
                           std::string_view batch);
std::string VariantBinary(const std::string& tool, const Variant& variant);
bool HasWaitSupport(bool debian_like);
bool HasWaitSupportFor(bool debian_like, std::string_view iptables_version);

// Why `arg` cannot go into a restore line as one argument, or empty. White
// space is allowed only inside a leading and trailing double quote; an empty
// argument would vanish from the line and shift the ones after it.
std::string RefuseRestoreArg(std::string_view arg, bool quoting_allowed);

}  // namespace tarrowind::common::firewall

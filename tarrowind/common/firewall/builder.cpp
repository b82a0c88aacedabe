/*
 * Collects iptables commands by table, renders them as input for the restore tool, runs it and
 * sorts its failures into kinds that callers can tell apart. Every queuing method passes its
 * values through Admit first; one refused value makes the next Apply fail without running
 * anything. Apply empties the builder before the run, so it can be used again after success or
 * failure. MakeApplyError reads the tool's messages to separate a held lock, a passing shortage
 * and a failing batch line from other failures. Which binary is run and how long it waits for the
 * lock are settled in NewBuilderForVariant, though Run shortens that wait when a deadline is near.
 */
#include "tarrowind/common/firewall/builder.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fdio.h"
#include "base/textfmt.h"
#include "tarrowind/common/firewall/exec.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/text.h"
#include "tarrowind/common/os.h"
#include "tarrowind/common/version.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::firewall {
namespace {

constexpr size_t kBatchSummaryLimit = 2000;

// Bounds the length of the error text: up to 2000 bytes the batch is quoted whole, beyond that it
// is cut, possibly in the middle of a line.
std::string FormatApplyBatch(std::string_view batch) {
  if (batch.size() > kBatchSummaryLimit)
    return fmt::format("Failed to apply following rules:\n{}\n... [truncated]", batch.substr(0, kBatchSummaryLimit));
  return fmt::format("Failed to apply following rules:\n{}", batch);
}

std::string MakeChainRecord(std::string_view op, std::string_view chain) { return fmt::format("{} {}", op, chain); }

std::string MakeRuleRecord(std::string_view op, std::string_view chain, const RuleDef& spec) {
  return fmt::format("{} {} {}", op, chain, spec.String());
}

}  // namespace

// The text has to be formatted before `message` is moved into the typed part. That part keeps the
// bare message, without the family prefix.
base::Error NewIptablesError(Protocol p, std::string message) {
  std::string text = fmt::format("iptables {} error: {}", p.String(), message);
  return base::Error::Typed(std::move(text), IptablesError{p, std::move(message)});
}

namespace {

// A held lock and other passing failures share one type; only the flag separates them, and
// IsXtablesLockError relies on it.
base::Error TemporaryError(Protocol p, std::string message, bool xtables_lock) {
  std::string text = fmt::format("iptables {} temporary error: {}", p.String(), message);
  return base::Error::Typed(std::move(text), IptablesTemporaryError{{p, std::move(message)}, xtables_lock});
}

// The tools say so while they wait for the lock and when they give up.
bool HeldLockSaid(std::string_view stderr_text) {
  return stderr_text.find("holding the xtables lock") != std::string_view::npos;
}

base::Error NewXtablesLockError(Protocol p, std::string message) { return TemporaryError(p, std::move(message), true); }

// Whether another program holds the xtables lock now: a run killed while it
// waited for the lock has said nothing yet. Taken and let go at once when
// free, which a tool waiting for it does not notice.
bool XtablesLockHeld() {
  const char* named = std::getenv("XTABLES_LOCKFILE");
  // An empty variable counts as unset.
  const std::string path = named && *named ? named : "/run/xtables.lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  // Only EWOULDBLOCK shows that someone else holds the lock. Any other failure, like a file that
  // cannot be opened above, counts as not held.
  return ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

base::Error NewIptablesTemporaryError(Protocol p, std::string message) {
  return TemporaryError(p, std::move(message), false);
}

// `failed_command` is a single batch line where MakeApplyError could single one out, otherwise the
// quoted batch.
base::Error NewIptablesBatchCommandError(Protocol p, std::string failed_command, std::string message) {
  std::string text = fmt::format("iptables {} batch command error: {} - {}", p.String(), failed_command, message);
  return base::Error::Typed(std::move(text), IptablesBatchCommandError{{p, std::move(message)}, std::move(failed_command)});
}

bool IsIptablesBatchError(const base::Error& e) { return OwnKind<IptablesBatchCommandError>(e) != nullptr; }

// Searches the causes at any depth too, so a lock error is still recognised after callers have
// wrapped it in errors of their own.
bool IsXtablesLockError(const base::Error& e) {
  if (const auto* t = OwnKind<IptablesTemporaryError>(e); t && t->xtables_lock) return true;
  return std::any_of(e.Causes().begin(), e.Causes().end(), [](const base::Error& c) { return IsXtablesLockError(c); });
}
bool IsIptablesRefusedValue(const base::Error& e) { return OwnKind<IptablesRefusedValueError>(e) != nullptr; }

// Returns the reason for a refusal, or an empty string if the value may be used. Every command is
// one line of the tool's input, so a line break in a value would begin a command of its own, and a
// bare blank would begin another argument. With quoting allowed, "a b" in double quotes passes and
// the same text without them is refused.
std::string RefuseRestoreArg(std::string_view arg, bool quoting_allowed) {
  if (arg.empty()) return "is empty";
  // Taking the byte as unsigned matters: as a negative char, the bytes of non-ASCII text would
  // compare below 0x20 and be refused.
  auto is_ctl = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  for (unsigned char c : arg)
    if (is_ctl(c)) return "contains a control character";
  // The length test keeps a lone quote from counting as both the opening and the closing one; it
  // is then refused as stray.
  bool quoted = quoting_allowed && arg.size() >= 2 && arg.front() == '"' && arg.back() == '"';
  std::string_view inner = quoted ? arg.substr(1, arg.size() - 2) : arg;
  for (char c : inner) {
    if (c == ' ') {
      if (!quoting_allowed) return "contains white space";
      if (!quoted) return "contains white space outside double quotes";
    }
    // A quote would open or close a stretch of its own, and a backslash
    // escapes inside one: either changes where the argument ends.
    if (quoting_allowed && (c == '"' || (quoted && c == '\\'))) return "contains a stray quote or escape";
  }
  return "";
}

bool IPTablesBuilder::Admit(const std::string& table, const std::string& chain, const RuleDef* spec) {
  // After the first refusal nothing more is queued until Reset, and the first reason is the one
  // reported.
  if (refused_) return false;
  auto check = [&](std::string_view what, std::string_view value, bool quoting) {
    std::string why = RefuseRestoreArg(value, quoting);
    if (why.empty()) return true;
    std::string message = fmt::format("refused {} {}: {}", what, base::Quote(value), why);
    std::string text = fmt::format("iptables {} error: {}", protocol_.String(), message);
    refused_ = base::Error::Typed(std::move(text), IptablesRefusedValueError{{protocol_, std::move(message)}});
    return false;
  };
  if (!check("table", table, false) || !check("chain", chain, false)) return false;
  if (spec)
    for (const auto& a : spec->Args())
      if (!check("argument", a, true)) return false;
  return true;
}

// Records of one table run in the order they were queued, so a chain has to be created before
// rules are put into it. Order between tables is not kept, since each table becomes a section of
// its own.
void IPTablesBuilder::AddRecord(const std::string& table, std::string line) {
  records_[table].push_back(std::move(line));
}

// Listing serves as the test for existence: it changes nothing and fails if the chain is missing.
void IPTablesBuilder::HasChain(const std::string& table, const std::string& chain) {
  if (Admit(table, chain, nullptr)) AddRecord(table, MakeChainRecord("--list", chain));
}
void IPTablesBuilder::CreateChain(const std::string& table, const std::string& chain) {
  if (Admit(table, chain, nullptr)) AddRecord(table, MakeChainRecord("--new", chain));
}
void IPTablesBuilder::DeleteChain(const std::string& table, const std::string& chain) {
  if (Admit(table, chain, nullptr)) AddRecord(table, MakeChainRecord("--delete-chain", chain));
}
void IPTablesBuilder::FlushChain(const std::string& table, const std::string& chain) {
  if (Admit(table, chain, nullptr)) AddRecord(table, MakeChainRecord("--flush", chain));
}
void IPTablesBuilder::HasRule(const std::string& table, const std::string& chain, const RuleDef& spec) {
  if (Admit(table, chain, &spec)) AddRecord(table, MakeRuleRecord("--check", chain, spec));
}
void IPTablesBuilder::AppendRule(const std::string& table, const std::string& chain, const RuleDef& spec) {
  if (Admit(table, chain, &spec)) AddRecord(table, MakeRuleRecord("--append", chain, spec));
}
void IPTablesBuilder::InsertRule(const std::string& table, const std::string& chain, const RuleDef& spec,
                                 unsigned position) {
  if (Admit(table, chain, &spec))
    AddRecord(table, fmt::format("--insert {} {} {}", chain, position, spec.String()));
}
void IPTablesBuilder::DeleteRule(const std::string& table, const std::string& chain, const RuleDef& spec) {
  if (Admit(table, chain, &spec)) AddRecord(table, MakeRuleRecord("--delete", chain, spec));
}

// One appended rule gives three lines: "*filter", "--append INPUT -j ACCEPT" and "COMMIT".
// MakeApplyError maps the tool's line numbers back onto this layout, so an extra line in the input
// would make it name the wrong command.
std::string IPTablesBuilder::MakeApplyStdin() const {
  std::string out;
  for (const auto& [table, lines] : records_) {
    out += "*" + table + "\n";
    for (const auto& l : lines) out += l + "\n";
    out += "COMMIT\n";
  }
  return out;
}

void IPTablesBuilder::Reset() {
  records_.clear();
  refused_.reset();
}

base::Status IPTablesBuilder::Apply() {
  // Tested before the empty case: if the very first value was refused, records_ is empty and the
  // call would otherwise pass for a success.
  if (refused_) {
    base::Error e = *refused_;
    Reset();
    return base::Fail(e);
  }
  if (records_.empty()) return {};
  std::string batch = MakeApplyStdin();
  // Emptied before the run, so a failed batch is not sent again together with the next one.
  Reset();
  return Run(batch);
}

base::Status IPTablesBuilder::Run(const std::string& batch) const {
  ExecRequest req;
  req.program = cmd_name_;
  req.args = cmd_args_;
  req.stdin_text = batch;
  req.combine_output = false;
  if (end_) {
    // A deadline already reached is reported as a temporary error, without starting the tool.
    const auto left = *end_ - base::Clock::now();
    if (left <= base::Clock::duration::zero())
      return base::Fail(NewIptablesTemporaryError(protocol_, "no time was left to run the batch"));
    // The tool's own wait for the lock ends with the time left (whole
    // seconds, rounded up: the kill below is the exact bound).
    auto wait = std::find(req.args.begin(), req.args.end(), "--wait");
    // Changes the request's copy of the arguments; cmd_args_ keeps its own value for later runs.
    if (wait != req.args.end() && wait + 1 != req.args.end()) {
      const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
      int64_t own = 0;
      std::from_chars(wait[1].data(), wait[1].data() + wait[1].size(), own);
      // With 12.3 seconds left, a wait of 60 becomes 13; with 90 left, 60 stays. Time left is
      // above zero here, so the rounded value is at least 1. A wait that is zero or not a number
      // is replaced as well.
      if (own <= 0 || secs < own) wait[1] = std::to_string(secs);
    }
    req.deadline = end_;
  }
  ExecResult r = Exec(req);
  if (r.Ok()) return {};
  if (r.timed_out) {
    std::string text = "killed at the end of its time";
    if (auto said = TrimSpace(r.err); !said.empty()) text += fmt::format(" ({})", said);
    // The tool's own words are enough; only if it said nothing about the lock is the lock itself
    // tried. The answer decides whether callers see a lock error or a plain temporary one.
    if (!HeldLockSaid(r.err) && !XtablesLockHeld())
      return base::Fail(NewIptablesTemporaryError(protocol_, std::move(text)));
    return base::Fail(
        NewXtablesLockError(protocol_, "killed at the end of its time while another program held the xtables lock"));
  }
  // Only a bare name, which is looked up by the system, gets this message; a path that does not
  // exist falls through to the general error.
  if (r.not_found && cmd_name_.find('/') == std::string::npos)
    return base::Fail(fmt::format("command '{}' not found", cmd_name_));
  std::optional<int> status;
  // A tool that never started has no exit status, and the message then says "unknown".
  if (!r.start_error) status = r.exit_status;
  return base::Fail(MakeApplyError(protocol_, status, r.err, batch));
}

base::Error MakeApplyError(Protocol p, std::optional<int> exit_status, std::string_view stderr_text,
                           std::string_view batch) {
  // Both passing conditions are tested before the line numbers, so that a message which also names
  // a line is not taken for a fault in that command.
  if (HeldLockSaid(stderr_text)) return NewXtablesLockError(p, "Failed to acquire xtables lock");
  if (stderr_text.find("Resource temporarily unavailable") != std::string_view::npos)
    return NewIptablesTemporaryError(p, "Resource temporarily unavailable");

  // The last alternative is how the nft tools report a failure at commit
  // time ("line 3: CHAIN_DEL failed (Device or resource busy): chain X"),
  // for example deleting a chain that is still referenced.
  static const RE2 re(
      R"(line (\d+) failed|Error occurred at line: (\d+)|[:] chain .*? is incompatible, use 'nft' tool\.|line (\d+): [A-Z_]+ failed)");
  re2::StringPiece g1, g2, g3;
  if (RE2::PartialMatch(re2::StringPiece(stderr_text.data(), stderr_text.size()), re, &g1, &g2, &g3)) {
    // Groups that took no part in the match have null data. The "incompatible" alternative has no
    // group at all, so `g` stays empty and the failure ends up as the general error below.
    re2::StringPiece g = g1.data() ? g1 : g2.data() ? g2 : g3;
    std::string_view digits(g.data(), g.size());
    int n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for int fails the conversion, and n > 0 keeps lines[n - 1] from reaching
    // before the first line.
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() && n > 0) {
      auto lines = SplitLines(TrimSpace(batch));
      std::string failed;
      if (static_cast<size_t>(n) > lines.size() || lines[n - 1] == "COMMIT" || lines[n - 1].starts_with("*"))
        failed = FormatApplyBatch(batch);
      else
        failed = std::string(lines[n - 1]);
      return NewIptablesBatchCommandError(p, std::move(failed),
                                          fmt::format("Command failed at line {}: {}", n, TrimSpace(stderr_text)));
    }
  }
  std::string code = exit_status ? std::to_string(*exit_status) : "unknown";
  return NewIptablesError(p, fmt::format("iptables-restore failed with code {}: {}", code, stderr_text));
}

// The variant goes between the family and the rest of the name: for a variant V, "ip6tables-save"
// becomes "ip6tables-V-save". The cut leaves the dash before "save" in place. An unknown variant
// is logged and the plain name used, so a bad setting does not stop the caller.
std::string VariantBinary(const std::string& tool, const Variant& variant) {
  if (variant.empty()) return tool;
  if (variant != kVariantLegacy && variant != kVariantNft) {
    logger::S()->Warnf("unexpected iptables variant {}, falling back to the default binary {}", base::Quote(variant),
                       base::Quote(tool));
    return tool;
  }
  if (tool.starts_with("ip6tables-")) return "ip6tables-" + variant + tool.substr(std::string_view("ip6tables").size());
  if (tool.starts_with("iptables-")) return "iptables-" + variant + tool.substr(std::string_view("iptables").size());
  return tool;
}

// The bound itself counts as supported. A version between the two, such as 1.6.1, gets the option
// on other systems but not on Debian-like ones.
bool HasWaitSupportFor(bool debian_like, std::string_view version) {
  return CompareLooseVersions(version, debian_like ? "1.8.0" : "1.4.21") >= 0;
}

bool HasWaitSupport(bool debian_like) { return HasWaitSupportFor(debian_like, IptablesVersion()); }

base::Result<IPTablesBuilder> NewBuilderForVariant(Protocol p, const Variant& variant) {
  auto debian = IsDebianLike();
  if (!debian) return base::Fail(debian.error());
  std::string tool;
  if (p == IPv4) tool = "iptables-restore";
  else if (p == IPv6) tool = "ip6tables-restore";
  else return base::Fail(fmt::format("unsupported Protocol type: {}", p.Value()));
  // Without --noflush the restore tool would empty every table named in the batch before applying
  // it, along with rules that belong to other programs.
  std::vector<std::string> args{"--noflush", "--verbose"};
  if (HasWaitSupport(*debian)) {
    args.push_back("--wait");
    // Seconds to wait for the xtables lock; Run lowers it when less time is left.
    args.push_back("60");
  }
  return IPTablesBuilder(p, FindExecutable(VariantBinary(tool, variant)), std::move(args));
}

base::Result<IPTablesBuilder> NewBuilder(Protocol p) { return NewBuilderForVariant(p, kVariantDefault); }

}  // namespace tarrowind::common::firewall

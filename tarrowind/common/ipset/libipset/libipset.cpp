#include "tarrowind/common/ipset/libipset/libipset.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/common/firewall/text.h"
#include "tarrowind/subsys/libipset/session_runner.h"

namespace tarrowind::common::ipset::libipset {
namespace {

using firewall::SplitLines;
using firewall::TrimSpace;

constexpr std::string_view kSetMissing = "The set with the given name does not exist";
constexpr std::string_view kHashFull = "Hash is full, cannot add more elements";
constexpr std::string_view kNotInSet = "is NOT in set";
constexpr std::string_view kSecondSetMissing = "the second set does not exist";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer as strconv.Atoi reads it: optional sign, digits, nothing else.
base::Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    return base::Fail(fmt::format("strconv.Atoi: parsing {}: invalid syntax", base::Quote(s)));
  return v;
}

// ipset names the failing line of a restore as "Error in line N:".
int FailedLine(std::string_view text) {
  static const RE2 re(R"(Error in line (\d+):)");
  int n = 0;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &n) ? n : 0;
}

}  // namespace

class LibipsetApiImpl::Locked {
 public:
  explicit Locked(std::mutex& mu) : mu_(mu) {
    mu_.lock();
    logger::S()->Debug("Locked ipsetLock");
  }
  ~Locked() {
    mu_.unlock();
    logger::S()->Debug("Released ipsetLock");
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::mutex& mu_;
};

LibipsetApiImpl::LibipsetApiImpl(std::unique_ptr<subsys::libipset::Runner> runner) : runner_(std::move(runner)) {}

base::Status LibipsetApiImpl::Run(const base::Result<std::string>& text) {
  if (!text) return base::Fail(text.error());
  auto out = runner_->RunIpset(*text);
  if (out.error) return base::Fail(*out.error);
  return {};
}

base::Status LibipsetApiImpl::CreateHashSet(const HashSet& def) { return Run(cmd_builder_.CreateHashSet(def)); }

base::Status LibipsetApiImpl::CreateBitmapSet(const BitmapSet& def) { return Run(cmd_builder_.CreateBitmapSet(def)); }

base::Result<std::vector<std::string>> LibipsetApiImpl::ListSets() {
  auto out = runner_->RunIpset(cmd_builder_.ListSets());
  if (out.error) return base::Fail(*out.error);
  return Fields(out.output);
}

base::Status LibipsetApiImpl::FlushOrDestroy(const std::string& set, bool destroy) {
  auto flush = cmd_builder_.FlushSet(set);
  auto destroy_text = cmd_builder_.DeleteSet(set);
  if (!flush) return base::Fail(flush.error());
  Locked lock(ipset_lock_);
  auto names = ListSets();
  if (!names) return base::Fail(names.error());
  if (std::find(names->begin(), names->end(), set) == names->end()) {
    logger::S()->Debugf("set {} not found", set);
    return {};
  }
  if (!destroy) return Run(flush);
  (void)Run(flush);
  return Run(destroy_text);
}

base::Status LibipsetApiImpl::FlushSet(const std::string& set) { return FlushOrDestroy(set, false); }

base::Status LibipsetApiImpl::DestroySet(const std::string& set) { return FlushOrDestroy(set, true); }

base::Status LibipsetApiImpl::SwapSets(const std::string& a, const std::string& b) {
  auto swap = cmd_builder_.SwapSets(a, b);
  auto rename = cmd_builder_.RenameSet(a, b);
  if (!swap) return base::Fail(swap.error());
  Locked lock(ipset_lock_);
  auto st = Run(swap);
  if (st) return {};
  if (!Contains(st.error().Message(), kSecondSetMissing)) return st;
  logger::S()->Debugf("Swap failed due to missing set, attempting rename from {} to {}", a, b);
  auto rn = Run(rename);
  if (!rn) {
    logger::S()->Errorf("Unable to rename ipset: {}", rn.error());
    return rn;
  }
  return {};
}

base::Status LibipsetApiImpl::AddItem(const std::string& set, const std::string& entry, int64_t timeout) {
  auto text = cmd_builder_.AddItem(set, entry, timeout);
  if (!text) return base::Fail(text.error());
  Locked lock(ipset_lock_);
  auto st = Run(text);
  if (st) return {};
  if (Contains(st.error().Message(), kSetMissing)) {
    logger::S()->Warnf(
        "Catch {}. Skip executing, for {}content will be restored from persistent during the next check of iptables "
        "rules/ipsets.",
        kSetMissing, set);
    return {};
  }
  logger::S()->Errorf("Unable to execute ipset restore: {}", st.error());
  return st;
}

base::Status LibipsetApiImpl::DeleteItem(const std::string& set, const std::string& entry) {
  auto text = cmd_builder_.DeleteItem(set, entry);
  if (!text) return base::Fail(text.error());
  Locked lock(ipset_lock_);
  return Run(text);
}

base::Result<bool> LibipsetApiImpl::TestItem(const std::string& set, const std::string& entry) {
  auto text = cmd_builder_.TestItem(set, entry);
  if (!text) return base::Fail(text.error());
  Locked lock(ipset_lock_);
  auto st = Run(text);
  if (st) return true;
  if (Contains(st.error().Message(), kNotInSet) || Contains(st.error().Message(), kSetMissing)) return false;
  return base::Fail(st.error());
}

base::Result<BatchOutcome> LibipsetApiImpl::ExecuteBatch(const BatchBuilderAPI& batch) {
  std::optional<base::Error> refused;
  if (auto st = batch.Err(); !st) {
    refused = st.error();
    logger::S()->Errorf("ipset restore: refused steps left out of the batch: {}", st.error());
  }
  auto with_refusal = [&](BatchOutcome o) {
    if (refused) {
      o.complete = false;
      o.refused = refused;
    }
    return o;
  };
  if (batch.Size() == 0) return with_refusal(BatchOutcome{});

  Locked lock(ipset_lock_);
  // The builder's lines go to ipset as they are read: no second copy of a
  // large batch, and no second check of what each step checked already.
  auto restored = runner_->RunIpsetRestoreFrom(batch.Text());
  if (restored.file_error) return base::Fail(*restored.file_error);
  auto& out = restored.run;
  if (!out.error) return with_refusal(BatchOutcome{});
  const std::string& text = out.error->Message();
  BatchOutcome partial{false, FailedLine(text), std::string(TrimSpace(text))};
  if (Contains(text, kSetMissing)) {
    logger::S()->Warnf(
        "Catch {}. Skip executing, content will be restored from persistent during the next check of iptables "
        "rules/ipsets.",
        kSetMissing);
    return with_refusal(partial);
  }
  if (Contains(text, kHashFull)) {
    logger::S()->Errorf("ipset hash is full; entries added before the limit are preserved: {}", *out.error);
    return with_refusal(partial);
  }
  logger::S()->Errorf("Unable to execute ipset restore: {}", *out.error);
  return base::Fail(*out.error);
}

common::CommandOutput LibipsetApiImpl::ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) {
  Locked lock(ipset_lock_);
  return cmd.Execute(ctx);
}

base::Result<int64_t> LibipsetApiImpl::GetIpsetCount(const std::string& set) {
  auto terse = cmd_builder_.CountViaTerse(set);
  auto save = cmd_builder_.CountViaSave(set);
  if (!terse) return base::Fail(terse.error());
  Locked lock(ipset_lock_);

  auto out = runner_->RunIpset(*terse);
  base::Error terse_err("");
  if (out.error) {
    terse_err = *out.error;
  } else {
    bool found = false;
    for (auto line : SplitLines(out.output)) {
      if (!Contains(line, "Number of entries:")) continue;
      found = true;
      std::string_view last = line.substr(line.rfind(':') + 1);
      auto n = ParseInt(TrimSpace(last));
      if (n) return *n;
      terse_err = base::Errorf("failed to parse count from line '{}': {}", line, n.error());
      break;
    }
    if (!found) terse_err = base::Error("'Number of entries:' not found in ipset list output");
  }
  if (Contains(terse_err.Message(), kSetMissing)) return 0;

  logger::S()->Debugf("Failed to get count via terse for set {}: {}, trying alternative method", set, terse_err);
  int64_t count = 0;
  auto st = runner_->RunIpsetStream(*save, [&](std::string_view line) {
    auto t = TrimSpace(line);
    if (t.size() > 2 && t.starts_with("add")) ++count;
    return base::Status{};
  });
  if (!st) {
    logger::S()->Debugf("Failed to get count via save for set {}: {}", set, st.error());
    return base::Fail(st.error());
  }
  return count;
}

base::Result<std::map<std::string, int64_t>> LibipsetApiImpl::GetIpsetCounts() {
  Locked lock(ipset_lock_);
  auto terse = [&]() -> base::Result<std::map<std::string, int64_t>> {
    auto out = runner_->RunIpset(cmd_builder_.CountsViaTerse());
    if (out.error) return base::Fail(*out.error);
    std::map<std::string, int64_t> counts;
    if (out.output.empty()) return counts;
    std::optional<std::string> pending;
    size_t names = 0;
    for (auto line : SplitLines(out.output)) {
      if (line.starts_with("Name: ")) {
        pending = std::string(TrimSpace(line.substr(6)));
        ++names;
      } else if (line.starts_with("Number of entries: ") && pending) {
        auto n = ParseInt(TrimSpace(line.substr(19)));
        if (!n) return base::Fail(base::Errorf("parse entries count for {}: {}", base::Quote(*pending), n.error()));
        counts[*pending] = *n;
        pending.reset();
      }
    }
    if (names != counts.size())
      return base::Fail(fmt::format("entry counts missing for {} of {} sets in terse listing",
                                    names - counts.size(), names));
    return counts;
  }();
  if (terse) return terse;

  logger::S()->Debugf("Failed to list set counts via terse: {}, trying alternative method", terse.error());
  std::map<std::string, int64_t> counts;
  auto st = runner_->RunIpsetStream(cmd_builder_.CountsViaSave(), [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() >= 2) {
      if (f[0] == "add") ++counts[f[1]];
      else if (f[0] == "create") counts.try_emplace(f[1], 0);
    }
    return base::Status{};
  });
  if (!st) {
    logger::S()->Debugf("Failed to list set counts via save: {}", st.error());
    return base::Fail(st.error());
  }
  return counts;
}

base::Status LibipsetApiImpl::AcquireExclusive(const base::Context& ctx) {
  if (!exclusive_lock_.Send(0, ctx)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  logger::S()->Info("Took exclusive access to ipsets");
  return {};
}

void LibipsetApiImpl::ReleaseExclusive() {
  if (exclusive_lock_.TryRecv()) {
    logger::S()->Info("Released exclusive access to ipsets");
  } else {
    logger::S()->Warn("Attempted to release exclusive access without holding the lock");
  }
}

namespace {
std::once_flag g_once;
LibipsetApi* g_api = nullptr;
}  // namespace

void InitApi() { InitApi(std::make_unique<subsys::libipset::SessionRunner>()); }

void InitApi(std::unique_ptr<subsys::libipset::Runner> runner) {
  std::call_once(g_once, [&] { g_api = new LibipsetApiImpl(std::move(runner)); });
}

LibipsetApi* Api() { return g_api; }

}  // namespace tarrowind::common::ipset::libipset

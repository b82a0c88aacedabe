/*
 * Turns set operations into ipset command text, hands that text to a runner and reads the result
 * back from the output or error message. LibipsetApiImpl is the centre: its command builder makes
 * the text, the runner executes it, and one mutex guards the lists of kept changes and of sets
 * already reported missing. Failures are told apart by phrases in ipset's messages, so a missing
 * set, a full hash or a set in use can each be handled in its own way. Batches are streamed, and
 * resumed past lines whose set is absent. InitApi has to run before Api gives an object.
 */
#include "tarrowind/common/ipset/libipset/libipset.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/backoff.h"
#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/common/firewall/text.h"
#include "tarrowind/subsys/libipset/session_runner.h"

namespace tarrowind::common::ipset::libipset {
namespace {

using firewall::SplitLines;
using firewall::TrimSpace;

// These phrases are searched for inside ipset's messages, case included. The runner's errors carry
// no code that is checked here, so a change in the wording would turn a tolerated failure into an
// ordinary one.
constexpr std::string_view kSetMissing = "The set with the given name does not exist";
constexpr std::string_view kHashFull = "Hash is full, cannot add more elements";
constexpr std::string_view kNotInSet = "is NOT in set";
constexpr std::string_view kSecondSetMissing = "the second set does not exist";
constexpr std::string_view kSetInUse = "it is in use by a kernel component";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ipset refused to destroy a set because a rule or a list set still uses it.
bool IsSetInUse(const base::Error& e) { return Contains(e.Message(), kSetInUse); }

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

// A decimal integer: an optional sign, digits, nothing else.
base::Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  // from_chars accepts a minus sign but not a plus, so a leading plus is taken off first.
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end pointer must reach the end of the text, or "12abc" would pass as 12. A value too large
  // for int64_t fails through ec.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    return base::Fail(base::InvalidValueText("integer", s));
  return v;
}

// ipset names the failing line of a restore as "Error in line N:".
int FailedLine(std::string_view text) {
  // Compiled once, at the first call; later calls share it.
  static const RE2 re(R"(Error in line (\d+):)");
  int n = 0;
  // Zero stands for "no line known", which callers rely on as ipset counts lines from 1. A number
  // too large for an int also ends up here as zero.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &n) ? n : 0;
}

// The words of a restore line: its verb and the set it names.
std::pair<std::string_view, std::string_view> VerbAndSet(std::string_view line) {
  const size_t verb_end = line.find(' ');
  if (verb_end == std::string_view::npos) return {line, {}};
  std::string_view rest = line.substr(verb_end + 1);
  return {line.substr(0, verb_end), rest.substr(0, rest.find(' '))};
}

// The lines of a batch's restore input, one at a time, without their line
// feeds.
class LineReader {
 public:
  explicit LineReader(const BatchBuilderAPI& batch) : read_(batch.Text()) {}
  // Gives false only when the text has ended and nothing is left over. The line is built in the
  // string passed in, which is emptied first, so one string can serve a whole loop.
  bool Next(std::string& line) {
    line.clear();
    for (;;) {
      // Use up what the last read left before reading more. With "add a 1\nadd b" in the buffer,
      // the first call returns "add a 1" and leaves pos_ at 8, where the second call starts.
      if (pos_ < got_) {
        const char* start = buf_ + pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', got_ - pos_));
        if (nl) {
          line.append(start, static_cast<size_t>(nl - start));
          pos_ = static_cast<size_t>(nl - buf_) + 1;
          return true;
        }
        // The chunk ends in the middle of a line: keep this part and go on with the next chunk.
        // Lines may therefore be longer than the buffer.
        line.append(start, got_ - pos_);
        pos_ = got_;
      }
      got_ = read_(buf_, sizeof buf_);
      pos_ = 0;
      // A last line without a line feed still counts as a line.
      if (got_ == 0) return !line.empty();
    }
  }

 private:
  BatchBuilderAPI::TextReader read_;
  char buf_[16384];
  size_t got_ = 0, pos_ = 0;
};

// The batch's `n`-th line (1-based); empty when it has fewer.
std::string LineAt(const BatchBuilderAPI& batch, size_t n) {
  LineReader lines(batch);
  std::string line;
  // Reads from the top each time, so the cost grows with n; ExecuteBatch needs it only once per
  // failure. For n of 0 no line matches and the result is empty.
  for (size_t i = 1; lines.Next(line); ++i)
    if (i == n) return line;
  return {};
}

// The batch again as restore input from its line `from` (1-based) on,
// leaving out the lines that name a set in `missing` (a line creating such
// a set takes it off). Keeps the batch's own number of each line it hands
// over, for the line numbers ipset reports.
class Resumed {
 public:
  // The missing sets are held by reference and changed by Fill, so the caller's set must outlive
  // this object and reflects what the reading has done so far.
  Resumed(const BatchBuilderAPI& batch, size_t from, std::set<std::string, std::less<>>& missing)
      : lines_(batch), from_(from), missing_(missing) {}

  // Fills as much of the buffer as the remaining lines allow. A line that does not fit is
  // continued by the next call from pos_, and a return of 0 means the end.
  size_t Read(char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos_ == out_.size() && !Fill()) break;
      const size_t k = std::min(n - done, out_.size() - pos_);
      std::memcpy(buf + done, out_.data() + pos_, k);
      pos_ += k;
      done += k;
    }
    return done;
  }
  // The batch's own number of the `n`-th line handed over; 0 when unknown.
  size_t Original(size_t n) const { return n >= 1 && n <= handed_.size() ? handed_[n - 1] : 0; }

 private:
  // Loads the next line to hand over into out_. It counts the skipped lines too, since number_ has
  // to stay the batch's own numbering.
  bool Fill() {
    out_.clear();
    pos_ = 0;
    while (lines_.Next(line_)) {
      ++number_;
      if (number_ < from_) continue;
      auto [verb, set] = VerbAndSet(line_);
      if (verb == "create") {
        // From this line on the set exists, so the lines after it that name the set are handed
        // over again.
        if (auto it = missing_.find(set); it != missing_.end()) missing_.erase(it);
      } else if (missing_.contains(set)) {
        continue;
      }
      handed_.push_back(number_);
      out_.assign(line_).push_back('\n');
      return true;
    }
    return false;
  }

  LineReader lines_;
  const size_t from_;
  std::set<std::string, std::less<>>& missing_;
  std::vector<size_t> handed_;
  std::string line_, out_;
  size_t number_ = 0, pos_ = 0;
};

// ipset's text with the line number it gave (counted in the input it was
// handed) replaced by the batch's own.
std::string Renumbered(std::string_view text, int line, size_t original) {
  const std::string from = fmt::format("Error in line {}:", line);
  std::string out(text);
  if (auto at = out.find(from); at != std::string::npos)
    out.replace(at, from.size(), fmt::format("Error in line {}:", original));
  return out;
}

}  // namespace

std::string BatchOutcome::Incomplete(size_t lines) const {
  std::string where = failed_line > 0 ? fmt::format(" (line {} of {})", failed_line, lines) : "";
  return fmt::format("ipset did not apply the batch in full{}: {}", where, reason);
}

// Holds the mutex for a scope and logs both ends. Private helpers such as Keep and Made do not
// lock, so that methods can call them inside such a scope.
class LibipsetApiImpl::Locked {
 public:
  explicit Locked(base::FairMutex& mu) : mu_(mu) {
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
  base::FairMutex& mu_;
};

// A recorder of restore lines for one set. The api keeps a plain pointer to it in kept_ while the
// caller owns it, so the destructor must take that pointer out, and the api must outlive the
// recorder.
class LibipsetApiImpl::Changes : public SetChanges {
 public:
  Changes(LibipsetApiImpl& api, std::string set) : api_(api), set_(std::move(set)) {}
  ~Changes() override {
    Locked lock(api_.ipset_lock_);
    // Finds nothing when SwapSets has already taken the pointer out, which is harmless.
    std::erase(api_.kept_, this);
  }
  std::vector<std::string> Entries() const override {
    Locked lock(api_.ipset_lock_);
    std::vector<std::string> out;
    for (const auto& line : SplitLines(lines_)) {
      auto words = Fields(line);
      if (words.size() >= 3) out.push_back(std::move(words[2]));
    }
    return out;
  }

  LibipsetApiImpl& api_;
  const std::string set_;
  std::string lines_;  // restore lines, each ended by a line feed
};

LibipsetApiImpl::LibipsetApiImpl(std::unique_ptr<subsys::libipset::Runner> runner) : runner_(std::move(runner)) {}

std::unique_ptr<SetChanges> LibipsetApiImpl::KeepChanges(const std::string& set) {
  // Made before the lock is taken, so that if push_back throws, the lock is released before the
  // destructor of the new object asks for it.
  auto c = std::make_unique<Changes>(*this, set);
  Locked lock(ipset_lock_);
  kept_.push_back(c.get());
  return c;
}

void LibipsetApiImpl::Keep(std::string_view set, std::string_view line) {
  for (auto* c : kept_)
    if (c->set_ == set) c->lines_.append(line).push_back('\n');
}

void LibipsetApiImpl::KeepBatch(const BatchBuilderAPI& batch, size_t end) {
  // With nobody keeping changes, a large batch need not be read a second time.
  if (kept_.empty()) return;
  LineReader lines(batch);
  std::string line;
  for (size_t n = 1; (end == 0 || n < end) && lines.Next(line); ++n) {
    auto [verb, set] = VerbAndSet(line);
    if (verb == "add" || verb == "del") Keep(set, line);
  }
}

// Takes the builder's result as it is, so a refused value comes back as the error and no command
// is run.
base::Status LibipsetApiImpl::Run(const base::Result<std::string>& text) {
  if (!text) return base::Fail(text.error());
  auto out = runner_->RunIpset(*text);
  if (out.error) return base::Fail(*out.error);
  return {};
}

// The insertion succeeds only the first time, and that is the answer. The name stays recorded
// until Made removes it.
bool LibipsetApiImpl::NewlyMissing(std::string_view set) { return reportedMissing_.emplace(set).second; }

void LibipsetApiImpl::Made(std::string_view set) {
  if (auto it = reportedMissing_.find(set); it != reportedMissing_.end()) reportedMissing_.erase(it);
}

void LibipsetApiImpl::MadeByBatch(const BatchBuilderAPI& batch) {
  for (const auto& set : batch.Created()) Made(set);
}

base::Status LibipsetApiImpl::RunCreate(const base::Result<std::string>& text, std::string_view set) {
  auto st = Run(text);
  // Only a create that worked makes the set's absence news again; after a failed one the record
  // stays as it was.
  if (st) {
    std::lock_guard lock(ipset_lock_);
    Made(set);
  }
  return st;
}

base::Status LibipsetApiImpl::CreateHashSet(const HashSet& def) {
  return RunCreate(cmd_builder_.CreateHashSet(def), def.name());
}

base::Status LibipsetApiImpl::CreateBitmapSet(const BitmapSet& def) {
  return RunCreate(cmd_builder_.CreateBitmapSet(def), def.name());
}

// Takes no lock itself, because FlushOrDestroy calls it with the mutex already held.
base::Result<std::vector<std::string>> LibipsetApiImpl::ListSets() {
  auto out = runner_->RunIpset(cmd_builder_.ListSets());
  if (out.error) return base::Fail(*out.error);
  return Fields(out.output);
}

base::Status LibipsetApiImpl::FlushOrDestroy(const std::string& set, bool destroy) {
  auto flush = cmd_builder_.FlushSet(set);
  auto destroy_text = cmd_builder_.DeleteSet(set);
  if (!flush) return base::Fail(flush.error());
  // Listing and acting share one lock, so no other command that takes the mutex can come between
  // the check and the flush or destroy.
  Locked lock(ipset_lock_);
  auto names = ListSets();
  if (!names) return base::Fail(names.error());
  // An absent set counts as done: flushing or destroying it twice succeeds both times.
  if (std::find(names->begin(), names->end(), set) == names->end()) {
    logger::S()->Debugf("set {} not found", set);
    return {};
  }
  if (!destroy) return Run(flush);
  // Destroyed without a flush first: the kernel refuses to destroy a set that
  // a rule or a list set still uses, and such a set must keep its entries;
  // emptied, a set of open ports would close every port under its rules.
  return Run(destroy_text);
}

base::Status LibipsetApiImpl::FlushSet(const std::string& set) { return FlushOrDestroy(set, false); }

base::Status LibipsetApiImpl::DestroySet(const std::string& set) { return FlushOrDestroy(set, true); }

// The mutex is held from the swap to the replay of the kept lines, so no other change made under
// it can slip in between and be overwritten by an older one. After a swap, a holds b's former
// contents; after a rename, a no longer exists.
base::Status LibipsetApiImpl::SwapSets(const std::string& a, const std::string& b, SetChanges* changes) {
  auto swap = cmd_builder_.SwapSets(a, b);
  auto rename = cmd_builder_.RenameSet(a, b);
  if (!swap) return base::Fail(swap.error());
  Locked lock(ipset_lock_);
  // The cast is unchecked: changes must come from KeepChanges of this class.
  auto* kept = static_cast<Changes*>(changes);
  // Recording ends here, whether or not the swap then succeeds. After a failure the object still
  // holds its lines but gathers no more.
  if (kept) std::erase(kept_, kept);
  auto st = Run(swap);
  if (!st) {
    // Only an absent target leads to the rename; any other failure is returned with both sets as
    // they were.
    if (!Contains(st.error().Message(), kSecondSetMissing)) return st;
    logger::S()->Debugf("Swap failed due to missing set, attempting rename from {} to {}", a, b);
    if (auto rn = Run(rename); !rn) {
      logger::S()->Errorf("Unable to rename ipset: {}", rn.error());
      return rn;
    }
  }
  // Either way b exists now, so a later absence is to be logged again.
  Made(b);
  // A failed replay is logged but does not fail the call, because the new contents are already in
  // place.
  if (kept && !kept->lines_.empty()) {
    auto out = runner_->RunIpsetRestore(kept->lines_);
    if (out.file_error || out.run.error)
      logger::S()->Errorf("Failed to apply again the changes made to {} during its refill: {}", b,
                          out.file_error ? *out.file_error : *out.run.error);
  }
  return {};
}

base::Status LibipsetApiImpl::AddItem(const std::string& set, const std::string& entry, int64_t timeout) {
  auto text = cmd_builder_.AddItem(set, entry, timeout);
  if (!text) return base::Fail(text.error());
  Locked lock(ipset_lock_);
  auto st = Run(text);
  // Kept even when the set is absent: a refill under way may create it by its swap, and the entry
  // must then be in it. Other failures changed nothing and are not kept.
  if (st || Contains(st.error().Message(), kSetMissing)) Keep(set, *text);
  if (st) return {};
  if (Contains(st.error().Message(), kSetMissing)) {
    if (NewlyMissing(set))
      logger::S()->Warnf(
          "Catch {}. Skip executing, for {}content will be restored from persistent during the next check of "
          "iptables rules/ipsets.",
          kSetMissing, set);
    // For an absent set the caller sees success, unlike in DeleteItem, which hands the error back.
    return {};
  }
  logger::S()->Errorf("Unable to execute ipset restore: {}", st.error());
  return st;
}

base::Status LibipsetApiImpl::DeleteItem(const std::string& set, const std::string& entry) {
  auto text = cmd_builder_.DeleteItem(set, entry);
  if (!text) return base::Fail(text.error());
  Locked lock(ipset_lock_);
  auto st = Run(text);
  // The deletion is kept for an absent set too; otherwise a refill that read its source earlier
  // could bring the entry back.
  if (st || Contains(st.error().Message(), kSetMissing)) Keep(set, *text);
  return st;
}

base::Result<bool> LibipsetApiImpl::TestItem(const std::string& set, const std::string& entry) {
  auto text = cmd_builder_.TestItem(set, entry);
  if (!text) return base::Fail(text.error());
  Locked lock(ipset_lock_);
  auto st = Run(text);
  if (st) return true;
  // ipset reports a negative answer as a failed command, so these two messages mean "no" and
  // anything else is a real error.
  if (Contains(st.error().Message(), kNotInSet) || Contains(st.error().Message(), kSetMissing)) return false;
  return base::Fail(st.error());
}

base::Result<BatchOutcome> LibipsetApiImpl::ExecuteBatch(const BatchBuilderAPI& batch) {
  // A refusal does not stop the batch. It is remembered here and added to each outcome returned,
  // while the paths that return an error have it only in the log.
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
  // Done before the run, so that a set this batch creates is logged afresh if it turns out to be
  // absent in the loop below.
  MadeByBatch(batch);
  // The builder's lines go to ipset as they are read: no second copy of a
  // large batch, and no second check of what each step checked already.
  auto restored = runner_->RunIpsetRestoreFrom(batch.Text());
  BatchOutcome outcome;
  // After a line for a set that does not exist, the rest runs again
  // without that set's lines: the changes a batch makes in the sets that do
  // exist (a black-list entry beside an absent gray list) must not depend
  // on where the absent set's lines stand.
  std::set<std::string, std::less<>> missing;
  // Held by pointer because the runner's callback refers to it, and because its record of line
  // numbers is needed after the run to read the next error.
  std::unique_ptr<Resumed> resumed;
  for (;;) {
    if (restored.file_error) return base::Fail(*restored.file_error);
    const auto& out = restored.run;
    if (!out.error) break;
    const int line = FailedLine(out.error->Message());
    // The first run reads the batch itself, so its number holds as it is; later runs are counted
    // from their own first line and must be translated.
    const size_t original = !resumed ? static_cast<size_t>(line) : resumed->Original(line);
    const std::string text = resumed && original > 0 ? Renumbered(out.error->Message(), line, original)
                                                     : out.error->Message();
    // Only the first failure is described; later ones add to missing_sets or set full.
    if (outcome.complete) {
      outcome.complete = false;
      outcome.failed_line = static_cast<int>(original);
      outcome.reason = std::string(TrimSpace(text));
    }
    if (Contains(text, kSetMissing)) {
      // LineAt returns a temporary and the view points into it, so the name is copied within this
      // same statement. An unknown line gives an empty name.
      const std::string set(original > 0 ? VerbAndSet(LineAt(batch, original)).second : std::string_view());
      if (NewlyMissing(set))
        logger::S()->Warnf(
            "Catch {}. Skip executing, content will be restored from persistent during the next check of iptables "
            "rules/ipsets.",
            kSetMissing);
      // Without knowing the set, the lines after it stay undone.
      if (set.empty() || missing.contains(set)) {
        // Only lines before the failing one are known to have been dealt with. With no line
        // number, 1 keeps nothing.
        KeepBatch(batch, original > 0 ? original : 1);
        return with_refusal(std::move(outcome));
      }
      outcome.missing_sets.push_back(set);
      missing.insert(set);
      // Starts after the failing line: the earlier lines are already applied and would otherwise
      // run twice.
      resumed = std::make_unique<Resumed>(batch, original + 1, missing);
      restored = runner_->RunIpsetRestoreFrom([r = resumed.get()](char* buf, size_t n) { return r->Read(buf, n); });
      continue;
    }
    // Running the rest would not help a full set, so the batch ends here, but as an outcome with
    // full set and not as an error.
    if (Contains(text, kHashFull)) {
      logger::S()->Errorf("ipset hash is full; entries added before the limit are preserved: {}", text);
      outcome.full = true;
      KeepBatch(batch, original > 0 ? original : 1);
      return with_refusal(std::move(outcome));
    }
    logger::S()->Errorf("Unable to execute ipset restore: {}", text);
    // Even when the whole call fails, the lines before the failing one stay applied in the kernel,
    // so a refill has to know of them.
    KeepBatch(batch, original > 0 ? original : 1);
    return base::Fail(text);
  }
  // The whole batch has been gone through, so all its add and del lines are kept, including those
  // left out for absent sets.
  KeepBatch(batch, 0);
  return with_refusal(std::move(outcome));
}

common::CommandOutput LibipsetApiImpl::ProtectedScriptExecution(const base::Context& ctx, const common::Command& cmd) {
  // Commands that take this mutex wait until the outside command has ended, so a long script holds
  // them all up.
  Locked lock(ipset_lock_);
  return cmd.Execute(ctx);
}

// Asks for the header's count first, which needs no listing of entries, and counts the saved
// entries only if that fails. An absent set has 0 entries.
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
      // "Number of entries: 42" is cut after its last colon, trimmed and read as 42. A count that
      // cannot be read leads to the second method, not to an error.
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
  // Read line by line, so a large set is not held in memory as one text. The create line does not
  // start with "add" and is not counted.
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
  // A lambda, so that every failure of the terse way leaves through one result and leads to the
  // second way under the same lock.
  auto terse = [&]() -> base::Result<std::map<std::string, int64_t>> {
    auto out = runner_->RunIpset(cmd_builder_.CountsViaTerse());
    if (out.error) return base::Fail(*out.error);
    std::map<std::string, int64_t> counts;
    // No output means no sets, which is a valid answer and needs no second attempt.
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
    // A name without a count would silently drop a set from the result. With 3 names and 2 counts
    // the listing is rejected as "1 of 3", and the saved form is used.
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
      // The create line enters a set with 0, so empty sets appear too; try_emplace leaves a count
      // that is already there alone.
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

base::Status LibipsetApiImpl::ForEachMember(const std::string& set,
                                            const std::function<void(std::string_view, int64_t)>& each) {
  auto save = cmd_builder_.CountViaSave(set);
  if (!save) return base::Fail(save.error());
  Locked lock(ipset_lock_);
  auto st = runner_->RunIpsetStream(*save, [&](std::string_view line) {
    // "add <set> <entry>[ timeout <seconds>]..."
    auto words = Fields(line);
    // Skips the create line, whose own timeout option is the set's default and not what an entry
    // has left.
    if (words.size() < 3 || words[0] != "add") return base::Status{};
    int64_t timeout = 0;
    for (size_t i = 3; i + 1 < words.size(); ++i)
      if (words[i] == "timeout")
        if (auto n = ParseInt(words[i + 1])) timeout = *n;
    // Runs with the mutex held, so slow work here delays other commands. The entry view points
    // into a local word list and must be copied to be kept.
    each(words[2], timeout);
    return base::Status{};
  });
  if (!st && Contains(st.error().Message(), kSetMissing)) return {};
  return st;
}

base::Status LibipsetApiImpl::AcquireExclusive(const base::Context& ctx) {
  // The channel has room for one value, and a full channel means the slot is taken. Send waits for
  // room until the context ends, and the context's error is then returned.
  if (!exclusive_lock_.Send(0, ctx)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  logger::S()->Info("Took exclusive access to ipsets");
  return {};
}

void LibipsetApiImpl::ReleaseExclusive() {
  // Emptying the channel frees the slot. The value does not say who put it there, so only the one
  // who took the slot may call this.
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

std::vector<std::pair<std::string, base::Error>> DestroyUnhookedSets(LibipsetApi& api,
                                                                     const std::vector<std::string>& names,
                                                                     base::Duration patience) {
  // Final refusals gather in left over all attempts; held is rebuilt by each attempt, so it has
  // only the sets still in use, with their newest error.
  std::vector<std::pair<std::string, base::Error>> left, held;
  auto attempt = [&](const std::vector<std::string>& sets) {
    held.clear();
    for (const auto& name : sets) {
      auto st = api.DestroySet(name);
      if (st) continue;
      (IsSetInUse(st.error()) ? held : left).emplace_back(name, st.error());
    }
  };
  attempt(names);
  // Before the random spread of a fifth, the waits are 20, 40, 80, 160, 320 and then 500
  // milliseconds, so a quick release is noticed soon and a slow one is not polled hard.
  base::ExponentialBackoff pause({.initial_interval = std::chrono::milliseconds(20),
                                  .randomization_factor = 0.2,
                                  .multiplier = 2,
                                  .max_interval = std::chrono::milliseconds(500),
                                  .max_elapsed_time = patience});
  // The check of held comes first, so nothing sleeps once every set is settled. Next gives no
  // value when patience has run out, which ends the retries.
  for (std::optional<base::Clock::duration> wait; !held.empty() && (wait = pause.Next());) {
    std::this_thread::sleep_for(*wait);
    // The names are copied out because attempt clears held before it goes through its argument.
    std::vector<std::string> again;
    for (const auto& [name, e] : held) again.push_back(name);
    attempt(again);
  }
  left.insert(left.end(), held.begin(), held.end());
  return left;
}

void InitApi() { InitApi(std::make_unique<subsys::libipset::SessionRunner>()); }

void InitApi(std::unique_ptr<subsys::libipset::Runner> runner) {
  // call_once makes concurrent first calls wait for the one that builds the object. A runner
  // passed to a later call is destroyed unused.
  std::call_once(g_once, [&] { g_api = new LibipsetApiImpl(std::move(runner)); });
}

// A plain read without a lock, so InitApi must have finished before other threads call this.
LibipsetApi* Api() { return g_api; }

}  // namespace tarrowind::common::ipset::libipset

/*
 * Formats ipset commands and collects them into a batch for "ipset restore". Command writes one
 * line and hands it out only if its names and entries pass the checks; BatchBuilder stores
 * accepted lines and keeps the first refusal and a count for Err(). Storage is a list of
 * stretches, each with a shared head and tail and blocks of bodies, filled through Append().
 * Commands() and Text() both read it back through LineWalk and RenderLine(), where an end time
 * becomes the time left. The stretches must not change while a reader from Text() is in use.
 */
#include "tarrowind/common/ipset/libipset/command.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/unixtime.h"

namespace tarrowind::common::ipset::libipset {
namespace {

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn negative where
// char is signed and pass for control characters.
bool IsSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// An empty `why` means accepted. Otherwise the value is quoted, which keeps a line feed in it from
// breaking the message.
base::Status Check(std::string_view what, std::string_view value, std::string why) {
  if (why.empty()) return {};
  return base::Fail(fmt::format("refused ipset {} {}: {}", what, base::Quote(value), why));
}

base::Status CheckSet(std::string_view set) { return Check("set name", set, RefuseSetName(set)); }
base::Status CheckToken(std::string_view what, std::string_view v) { return Check(what, v, RefuseToken(v)); }

// Fills `format` when every check passed.
template <class... Checks>
base::Result<std::string> Text(std::string text, const Checks&... checks) {
  // Checks are looked at in the order given and the first failure is the one reported. The text
  // was formatted before this point; on a failure it is dropped and does not reach the caller.
  for (const base::Status* st : {&checks...})
    if (!*st) return base::Fail(st->error());
  return text;
}

}  // namespace

// Returns the reason, or an empty string when the value is fine. An empty value is refused because
// it would vanish from the line and let the next word take its place.
std::string RefuseToken(std::string_view value) {
  if (value.empty()) return "is empty";
  if (std::any_of(value.begin(), value.end(), [](char c) { return IsSpaceOrControl(c); }))
    return "contains white space or a control character";
  return "";
}

// The length is counted in bytes: 31 pass, 32 do not.
std::string RefuseSetName(std::string_view name) {
  if (auto why = RefuseToken(name); !why.empty()) return why;
  if (name.size() > kMaxSetNameLength) return fmt::format("longer than {} characters", kMaxSetNameLength);
  return "";
}

// The match is exact and case-sensitive: "IPv6" gives "inet".
std::string GetIpsetFamily(std::string_view version) { return version == "ipv6" ? "inet6" : "inet"; }

HashSet& HashSet::WithFamily(std::string_view version) {
  family_ = GetIpsetFamily(version);
  return *this;
}

std::optional<HashSet> NewHashSet(std::string name) {
  if (name.empty()) return std::nullopt;
  return HashSet(std::move(name));
}

std::optional<BitmapSet> NewBitmapSet(std::string name) {
  if (name.empty()) return std::nullopt;
  return BitmapSet(std::move(name));
}

namespace {
using AddTailBuffer = char[48];
// What follows the entry in an add line: "[ timeout <n>] -exist", the
// timeout capped; written into `buf`, which the result points into.
std::string_view AddTail(AddTailBuffer& buf, int64_t timeout) {
  // A timeout of 9999999 becomes 2147483. Zero writes no timeout words, which leaves the entry to
  // the set's own default, and the view then points at a literal instead of `buf`.
  timeout = std::min(timeout, kMaxTimeout);
  if (timeout == 0) return " -exist";
  std::memcpy(buf, " timeout ", 9);
  // The digits start after the 9 bytes of " timeout " and have 23 bytes of room, where an int64_t
  // needs at most 20. With the 7 bytes of " -exist" the text ends well inside the 48.
  char* end = std::to_chars(buf + 9, buf + 32, timeout).ptr;
  std::memcpy(end, " -exist", 7);
  return std::string_view(buf, static_cast<size_t>(end + 7 - buf));
}
}  // namespace

base::Result<std::string> Command::AddItem(std::string_view set, std::string_view entry, int64_t timeout) const {
  AddTailBuffer tail;
  std::string text = fmt::format("add {} {}", set, entry);
  text += AddTail(tail, timeout);
  return Text(std::move(text), CheckSet(set), CheckToken("entry", entry));
}

base::Result<std::string> Command::DeleteItem(std::string_view set, std::string_view entry) const {
  // With -exist ipset does not fail on an entry that is already gone, so one such line does not
  // stop a whole restore.
  return Text(fmt::format("del {} {} -exist", set, entry), CheckSet(set), CheckToken("entry", entry));
}

base::Result<std::string> Command::TestItem(std::string_view set, std::string_view entry) const {
  return Text(fmt::format("test {} {}", set, entry), CheckSet(set), CheckToken("entry", entry));
}

base::Result<std::string> Command::CreateHashSet(const HashSet& d) const {
  // The data type and family are free text and are checked like names. The numbers are formatted
  // from integers and cannot contain a blank.
  return Text(fmt::format("create {} hash:{} family {} maxelem {} timeout {} -exist", d.name(), d.data_type(),
                          d.family(), d.max_elem(), d.timeout()),
              CheckSet(d.name()), CheckToken("data type", d.data_type()), CheckToken("family", d.family()));
}

base::Result<std::string> Command::CreateBitmapSet(const BitmapSet& d) const {
  return Text(fmt::format("create {} bitmap:{} range {}-{} timeout {} -exist", d.name(), d.data_type(),
                          d.range_min(), d.range_max(), d.timeout()),
              CheckSet(d.name()), CheckToken("data type", d.data_type()));
}

base::Result<std::string> Command::CreateListSet(std::string_view name, int64_t size) const {
  return Text(fmt::format("create {} list:set size {} -exist", name, size), CheckSet(name));
}

base::Result<std::string> Command::FlushSet(std::string_view set) const {
  return Text(fmt::format("flush {}", set), CheckSet(set));
}

base::Result<std::string> Command::DeleteSet(std::string_view set) const {
  return Text(fmt::format("destroy {}", set), CheckSet(set));
}

base::Result<std::string> Command::SwapSets(std::string_view a, std::string_view b) const {
  // Both names are checked; if both are bad, the refusal names `a`.
  return Text(fmt::format("swap {} {}", a, b), CheckSet(a), CheckSet(b));
}

base::Result<std::string> Command::RenameSet(std::string_view from, std::string_view to) const {
  return Text(fmt::format("rename {} {}", from, to), CheckSet(from), CheckSet(to));
}

base::Result<std::string> Command::CountViaTerse(std::string_view set) const {
  // A terse listing prints the set's header without its entries, whereas the save form below
  // writes a line for each entry.
  return Text(fmt::format("list {} -terse", set), CheckSet(set));
}

base::Result<std::string> Command::CountViaSave(std::string_view set) const {
  return Text(fmt::format("save {}", set), CheckSet(set));
}

BatchBuilder NewBatch() { return BatchBuilder(); }

// A refused line is counted but not stored, so the batch goes on and the caller learns of it from
// Err(). Lines stored here have an empty head and tail, so neighbours of this kind share one
// stretch.
BatchBuilderAPI& BatchBuilder::Add(base::Result<std::string> line) {
  if (line) {
    Append("", "", *line);
  } else {
    if (!first_refused_) first_refused_ = line.error();
    ++refused_;
  }
  return *this;
}

BatchBuilderAPI& BatchBuilder::AddCreate(base::Result<std::string> line, std::string_view set) {
  // Recorded before the line is moved away, and only if it was accepted, so Created() names no set
  // that the batch does not create.
  if (line) created_.emplace_back(set);
  return Add(std::move(line));
}

namespace {
// Blocks start small (most batches are a few lines) and double up to a size
// below the allocator's threshold for mapping memory of its own, so they
// come from (and go back to) the heap it keeps.
constexpr size_t kFirstBlockSize = 256;
constexpr size_t kBlockSize = 64 * 1024 - 64;
}  // namespace

// Adds one line, opening a new stretch when head, tail or kind differ from the last one's. `head`
// and `tail` may point into the last stretch itself: the new Stretch copies them before push_back
// can move the vector.
void BatchBuilder::Append(std::string_view head, std::string_view tail, std::string_view body, bool until) {
  if (stretches_.empty() || stretches_.back().head != head || stretches_.back().tail != tail ||
      stretches_.back().until != until)
    stretches_.push_back(Stretch{std::string(head), std::string(tail), {}, until});
  auto& blocks = stretches_.back().blocks;
  // The 1 is the line feed. A line is kept within one block, so LineWalk can hand it out as a
  // view, and a block never grows past what it reserved.
  if (blocks.empty() || blocks.back().size() + body.size() + 1 > blocks.back().capacity()) {
    // Sizes run 256, 512, 1024 and so on up to 65472; a body too long for that gets a block of its
    // own length.
    const size_t size = blocks.empty() ? kFirstBlockSize : std::min(kBlockSize, 2 * blocks.back().capacity());
    blocks.emplace_back();
    blocks.back().reserve(std::max(size, body.size() + 1));
  }
  blocks.back().append(body).push_back('\n');
  ++lines_;
}

namespace {

constexpr std::string_view kTimeoutWord = " timeout ";

// The line of `st` with `body`, as it is handed over at `now`.
void RenderLine(const BatchBuilder::Stretch& st, std::string_view body, int64_t now, std::string& line) {
  line.assign(st.head);
  if (!st.until) {
    line.append(body);
  } else {
    // The last " timeout " is the one AddItemUntil() appended, since an accepted entry contains no
    // blank. With an end time of 1000 read at 940, the line gets "timeout 60"; read at 1005, it
    // gets "timeout 1".
    const size_t at = body.rfind(kTimeoutWord);
    int64_t expires = 0;
    std::from_chars(body.data() + at + kTimeoutWord.size(), body.data() + body.size(), expires);
    // One that ended meanwhile stays a second rather than for good; its
    // line keeps its place.
    const int64_t left = std::clamp<int64_t>(expires - now, 1, kMaxTimeout);
    line.append(body.substr(0, at)).append(kTimeoutWord);
    char digits[24];
    line.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, left).ptr - digits));
  }
  line.append(st.tail);
}

// Walks the lines of the stretches in order.
class LineWalk {
 public:
  // Keeps a reference, so the vector must outlive the walk and stay unchanged during it.
  explicit LineWalk(const std::vector<BatchBuilder::Stretch>& s) : s_(s) {}
  // The next line's stretch and body (without its line feed); false at the end.
  bool Next(const BatchBuilder::Stretch*& st, std::string_view& body) {
    while (si_ < s_.size()) {
      const auto& blocks = s_[si_].blocks;
      if (bi_ < blocks.size()) {
        const std::string& b = blocks[bi_];
        if (off_ < b.size()) {
          // The search succeeds because Append() ends each body with a line feed. An empty body
          // still counts as a line, as KeepPlace() needs.
          size_t nl = b.find('\n', off_);
          body = std::string_view(b).substr(off_, nl - off_);
          off_ = nl + 1;
          st = &s_[si_];
          return true;
        }
        ++bi_;
        off_ = 0;
        continue;
      }
      // The offset is already 0 here: it was reset when the last block ran out.
      ++si_;
      bi_ = 0;
    }
    return false;
  }

 private:
  const std::vector<BatchBuilder::Stretch>& s_;
  size_t si_ = 0, bi_ = 0, off_ = 0;
};

}  // namespace

const std::vector<std::string>& BatchBuilder::Commands() const {
  // Steps only add lines, so an equal count means the list is current. A rebuild reuses the same
  // vector, which ends references to its former strings.
  if (commands_.size() != lines_) {
    commands_.clear();
    commands_.reserve(lines_);
    LineWalk walk(stretches_);
    const Stretch* st = nullptr;
    std::string_view body;
    // One clock reading serves the whole list, and the timeouts stay as built until lines are
    // added. Text() reads the clock for each such line instead.
    const int64_t now = base::UnixNow();
    while (walk.Next(st, body)) {
      std::string line;
      line.reserve(st->head.size() + body.size() + st->tail.size());
      RenderLine(*st, body, now, line);
      commands_.push_back(std::move(line));
    }
  }
  return commands_;
}

// Renders one line at a time into the state, so the whole text is never in memory at once. A line
// that does not fit into `buf` is continued on the next call from `pos`.
BatchBuilderAPI::TextReader BatchBuilder::Text() const {
  struct State {
    explicit State(const std::vector<Stretch>& s) : walk(s) {}
    LineWalk walk;
    std::string line;  // the line being handed over
    size_t pos = 0;
  };
  // std::function needs a copyable target; through the shared pointer, copies of a reader share
  // one position.
  auto state = std::make_shared<State>(stretches_);
  return [state](char* buf, size_t n) -> size_t {
    size_t done = 0;
    while (done < n) {
      // Also true at the very start, when both are 0, which loads the first line. At the end it
      // stays true, so further calls keep answering 0.
      if (state->pos == state->line.size()) {
        const Stretch* st = nullptr;
        std::string_view body;
        if (!state->walk.Next(st, body)) break;
        // The clock is read as each line goes: a timeout is what is left
        // when ipset gets the line.
        RenderLine(*st, body, st->until ? base::UnixNow() : 0, state->line);
        // The line feed makes even an empty line one byte long, so it is handed over like the
        // others.
        state->line.push_back('\n');
        state->pos = 0;
      }
      size_t k = std::min(n - done, state->line.size() - state->pos);
      std::memcpy(buf + done, state->line.data() + state->pos, k);
      state->pos += k;
      done += k;
    }
    return done;
  };
}

base::Status BatchBuilder::Err() const {
  if (!first_refused_) return {};
  if (refused_ == 1) return base::Fail(*first_refused_);
  // After two refusals the text ends in "(and 1 more refused)".
  return base::Fail(base::Errorf("{} (and {} more refused)", *first_refused_, refused_ - 1));
}

// Copies the stretches as they are, without joining equal neighbours at the seam. The first
// refusal of `more` is taken only if this batch has none, which keeps it the first in line order.
BatchBuilder& BatchBuilder::AppendBatch(const BatchBuilder& more) {
  stretches_.insert(stretches_.end(), more.stretches_.begin(), more.stretches_.end());
  lines_ += more.lines_;
  if (!first_refused_) first_refused_ = more.first_refused_;
  refused_ += more.refused_;
  created_.insert(created_.end(), more.created_.begin(), more.created_.end());
  return *this;
}

BatchBuilder& BatchBuilder::KeepPlace() {
  // Stored as a lone line feed: Size() counts it and Commands() shows it as an empty string.
  Append("", "", "");
  return *this;
}

BatchBuilderAPI& BatchBuilder::AddItem(std::string_view set, std::string_view entry, int64_t timeout) {
  // The line of Command::AddItem, written in place: a fill adds one per entry.
  // Anything it would refuse takes its way, for the same refusal.
  if (set != checked_set_) {
    if (!RefuseSetName(set).empty()) return Add(cmd_builder_.AddItem(set, entry, timeout));
    checked_set_.assign(set);
  }
  if (!RefuseToken(entry).empty()) return Add(cmd_builder_.AddItem(set, entry, timeout));
  // A timeout goes with the entry, so that a fill whose entries each have
  // their own time left still shares one head and tail.
  AddTailBuffer tail;
  const std::string_view tail_text = AddTail(tail, timeout);
  constexpr std::string_view kExist = " -exist";
  std::string_view body = entry;
  // Longer than " -exist" means there is a timeout. From " timeout 60 -exist" the part " timeout
  // 60" moves to the body, and the stretch keeps " -exist" as its tail.
  if (tail_text.size() > kExist.size()) {
    body_.assign(entry).append(tail_text.substr(0, tail_text.size() - kExist.size()));
    body = body_;
  }
  // The head "add <set> " is built only when it differs from the last line's.
  if (!stretches_.empty()) {
    const auto& last = stretches_.back();
    // The 5 is "add " plus the blank after the name. Comparing the length first keeps set "S" from
    // matching a head for "S2"; whole lines have an empty tail and fail the first test.
    if (last.tail == kExist && last.head.size() == set.size() + 5 && last.head.starts_with("add ") &&
        std::string_view(last.head).substr(4, set.size()) == set) {
      Append(last.head, last.tail, body);
      return *this;
    }
  }
  Append(fmt::format("add {} ", set), kExist, body);
  return *this;
}
// Stores the end time itself in the body and marks the stretch, so that RenderLine() can work out
// the timeout later. Zero goes to AddItem() without a timeout, as there is no end to count down
// to.
BatchBuilder& BatchBuilder::AddItemUntil(std::string_view set, std::string_view entry, int64_t expires) {
  if (expires == 0) {
    AddItem(set, entry, 0);
    return *this;
  }
  if (set != checked_set_) {
    if (!RefuseSetName(set).empty()) {
      // Reached only for a name that is refused, so the timeout never gets into a line; the call
      // is made for its error. The same holds for the entry below.
      Add(cmd_builder_.AddItem(set, entry, std::max<int64_t>(expires - base::UnixNow(), 1)));
      return *this;
    }
    checked_set_.assign(set);
  }
  if (!RefuseToken(entry).empty()) {
    Add(cmd_builder_.AddItem(set, entry, std::max<int64_t>(expires - base::UnixNow(), 1)));
    return *this;
  }
  body_.assign(entry).append(kTimeoutWord);
  char digits[24];
  body_.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, expires).ptr - digits));
  if (!stretches_.empty()) {
    const auto& last = stretches_.back();
    // Only this method makes stretches marked `until`, so the mark already says that the head
    // starts with "add " and the tail is " -exist".
    if (last.until && last.head.size() == set.size() + 5 && std::string_view(last.head).substr(4, set.size()) == set) {
      Append(last.head, last.tail, body_, /*until=*/true);
      return *this;
    }
  }
  Append(fmt::format("add {} ", set), " -exist", body_, /*until=*/true);
  return *this;
}

BatchBuilderAPI& BatchBuilder::DeleteItem(std::string_view set, std::string_view entry) {
  return Add(cmd_builder_.DeleteItem(set, entry));
}
BatchBuilderAPI& BatchBuilder::CreateHashSet(const HashSet& def) {
  return AddCreate(cmd_builder_.CreateHashSet(def), def.name());
}
BatchBuilderAPI& BatchBuilder::CreateBitmapSet(const BitmapSet& def) {
  return AddCreate(cmd_builder_.CreateBitmapSet(def), def.name());
}
BatchBuilderAPI& BatchBuilder::CreateListSet(std::string_view name, int64_t size) {
  return AddCreate(cmd_builder_.CreateListSet(name, size), name);
}
BatchBuilderAPI& BatchBuilder::FlushSet(std::string_view set) { return Add(cmd_builder_.FlushSet(set)); }
BatchBuilderAPI& BatchBuilder::SwapSets(std::string_view a, std::string_view b) {
  return Add(cmd_builder_.SwapSets(a, b));
}
BatchBuilderAPI& BatchBuilder::DestroySet(std::string_view set) {
  // Two lines, checked one by one: a bad name therefore counts as two refusals.
  Add(cmd_builder_.FlushSet(set));
  return Add(cmd_builder_.DeleteSet(set));
}

}  // namespace tarrowind::common::ipset::libipset

#include "tarrowind/common/ipset/libipset/command.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace tarrowind::common::ipset::libipset {
namespace {

bool IsSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

base::Status Check(std::string_view what, std::string_view value, std::string why) {
  if (why.empty()) return {};
  return base::Fail(fmt::format("refused ipset {} {}: {}", what, base::Quote(value), why));
}

base::Status CheckSet(std::string_view set) { return Check("set name", set, RefuseSetName(set)); }
base::Status CheckToken(std::string_view what, std::string_view v) { return Check(what, v, RefuseToken(v)); }

// Fills `format` when every check passed.
template <class... Checks>
base::Result<std::string> Text(std::string text, const Checks&... checks) {
  for (const base::Status* st : {&checks...})
    if (!*st) return base::Fail(st->error());
  return text;
}

}  // namespace

std::string RefuseToken(std::string_view value) {
  if (value.empty()) return "is empty";
  if (std::any_of(value.begin(), value.end(), [](char c) { return IsSpaceOrControl(c); }))
    return "contains white space or a control character";
  return "";
}

std::string RefuseSetName(std::string_view name) {
  if (auto why = RefuseToken(name); !why.empty()) return why;
  if (name.size() > kMaxSetNameLength) return fmt::format("longer than {} characters", kMaxSetNameLength);
  return "";
}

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

base::Result<std::string> Command::AddItem(std::string_view set, std::string_view entry, int64_t timeout) const {
  timeout = std::min(timeout, kMaxTimeout);
  std::string text = fmt::format("add {} {}", set, entry);
  if (timeout != 0) text += fmt::format(" timeout {}", timeout);
  text += " -exist";
  return Text(std::move(text), CheckSet(set), CheckToken("entry", entry));
}

base::Result<std::string> Command::DeleteItem(std::string_view set, std::string_view entry) const {
  return Text(fmt::format("del {} {} -exist", set, entry), CheckSet(set), CheckToken("entry", entry));
}

base::Result<std::string> Command::TestItem(std::string_view set, std::string_view entry) const {
  return Text(fmt::format("test {} {}", set, entry), CheckSet(set), CheckToken("entry", entry));
}

base::Result<std::string> Command::CreateHashSet(const HashSet& d) const {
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
  return Text(fmt::format("swap {} {}", a, b), CheckSet(a), CheckSet(b));
}

base::Result<std::string> Command::RenameSet(std::string_view from, std::string_view to) const {
  return Text(fmt::format("rename {} {}", from, to), CheckSet(from), CheckSet(to));
}

base::Result<std::string> Command::CountViaTerse(std::string_view set) const {
  return Text(fmt::format("list {} -terse", set), CheckSet(set));
}

base::Result<std::string> Command::CountViaSave(std::string_view set) const {
  return Text(fmt::format("save {}", set), CheckSet(set));
}

BatchBuilder NewBatch() { return BatchBuilder(); }

BatchBuilderAPI& BatchBuilder::Add(base::Result<std::string> line) {
  if (line) {
    commands_.push_back(std::move(*line));
  } else {
    if (!first_refused_) first_refused_ = line.error();
    ++refused_;
  }
  return *this;
}

base::Status BatchBuilder::Err() const {
  if (!first_refused_) return {};
  if (refused_ == 1) return base::Fail(*first_refused_);
  return base::Fail(base::Errorf("{} (and {} more refused)", *first_refused_, refused_ - 1));
}

BatchBuilderAPI& BatchBuilder::AddItem(std::string_view set, std::string_view entry, int64_t timeout) {
  return Add(cmd_builder_.AddItem(set, entry, timeout));
}
BatchBuilderAPI& BatchBuilder::DeleteItem(std::string_view set, std::string_view entry) {
  return Add(cmd_builder_.DeleteItem(set, entry));
}
BatchBuilderAPI& BatchBuilder::CreateHashSet(const HashSet& def) { return Add(cmd_builder_.CreateHashSet(def)); }
BatchBuilderAPI& BatchBuilder::CreateBitmapSet(const BitmapSet& def) { return Add(cmd_builder_.CreateBitmapSet(def)); }
BatchBuilderAPI& BatchBuilder::CreateListSet(std::string_view name, int64_t size) {
  return Add(cmd_builder_.CreateListSet(name, size));
}
BatchBuilderAPI& BatchBuilder::FlushSet(std::string_view set) { return Add(cmd_builder_.FlushSet(set)); }
BatchBuilderAPI& BatchBuilder::SwapSets(std::string_view a, std::string_view b) {
  return Add(cmd_builder_.SwapSets(a, b));
}
BatchBuilderAPI& BatchBuilder::DestroySet(std::string_view set) {
  Add(cmd_builder_.FlushSet(set));
  return Add(cmd_builder_.DeleteSet(set));
}

}  // namespace tarrowind::common::ipset::libipset

/*
 * Works out which addresses and networks belong in the firewall's ipsets, from three kinds of
 * source: one subnets file for each country, directories of administrator-written .txt lists, and
 * an indexed directory of allow-list files. A set object stores only a name and a path;
 * ForEachEntry and Count read the files again on each call and keep the entries of the requested
 * IP family. How strict the reading is depends on the source: one bad line fails a country, while
 * in a custom list it is logged and skipped. IPSetCountry builds one set object for each country
 * code in the database and works through them in turn.
 */
#include "tarrowind/common/ipset/model/filesets.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/textfmt.h"
#include "base/oserror.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/dbquery/dbquery.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/whitelist/files.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::ipset::model {
namespace {


// The pattern is anchored at the end and the group cannot hold a dash, so only the last
// dash-separated part counts: "CountrySubnets-US.txt" gives "US". It is compiled once, on first
// use, and shared by later calls.
const RE2& CountryFileRE() {
  static const RE2 re(R"(-([A-Za-z0-9]+)\.txt$)");
  return re;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The names of a directory's entries that end in ".txt", in name order.
base::Result<std::vector<std::string>> TxtFiles(const std::string& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (!d) return base::Fail(base::PathError("open", directory, errno));
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name.ends_with(".txt")) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the files be read, and their warnings logged, in the
  // same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// --- country sets ------------------------------------------------------------------

base::Status CheckCountryCode(std::string_view code) {
  // Plain ASCII ranges keep the test independent of the locale. The code becomes part of a file
  // path and of a set name, so slashes, dots and spaces must not get through.
  const bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!plain)
    return base::Fail(fmt::format("invalid country code {}: only letters and digits are allowed",
                                  base::Quote(base::ClipText(code))));
  // This limit keeps the finished set name within the 31 characters ipset accepts; the code is the
  // only part of that name whose length varies.
  if (code.size() > kMaxCountryCodeLength)
    return base::Fail(fmt::format("invalid country code {}: longer than {} characters, the set name would exceed 31",
                                  base::Quote(base::ClipText(code)), kMaxCountryCodeLength));
  return {};
}

// Maps country code to file path, with the code's case kept as written in the file name. One name
// that does not match fails the whole call, with no partial map returned.
base::Result<std::map<std::string, std::string>> GetSubnetsFromFilePaths(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  for (const auto& path : paths) {
    const std::string base = std::filesystem::path(path).filename().string();
    std::string code;
    if (!RE2::PartialMatch(base, CountryFileRE(), &code))
      return base::Fail(fmt::format("file path {} does not match pattern -%s.txt", path));
    // When two paths carry the same code, the later one in the list wins.
    out[code] = path;
  }
  return out;
}

// Passes each non-blank line to fn as trimmed text plus "ipv4" or "ipv6". Lines are handed over as
// they are read, so fn may already have seen good entries when a later line fails the call. A
// false from fn ends the walk early and still counts as success.
base::Status IpsForCountry(const std::string& path,
                           const std::function<bool(const std::string&, const std::string&)>& fn) {
  auto file = whitelist::LineFile::Open(path);
  if (!file) return base::Fail(base::Errorf("failed to open subnets file {}: {}", path, file.error()));
  for (;;) {
    auto line = file->Next();
    if (!line) return base::Fail(base::Errorf("failed to read subnets file {}: {}", path, line.error()));
    // A successful read that holds no line means the end of the file, as opposed to the read error
    // above.
    if (!*line) return {};
    auto text = whitelist::TrimSpace(**line);
    if (text.empty()) continue;
    auto version = ip::DetermineIPVersion(text);
    if (!version)
      return base::Fail(fmt::format("failed to determine IP version for line '{}': invalid IP address or CIDR: {}",
                                    base::ClipText(text), base::ClipText(text)));
    // A line ipset would refuse fails the fill here, before any batch runs.
    auto entry = CheckEntry(text, *version == "ipv4" ? firewall::IPv4 : firewall::IPv6);
    if (!entry) return base::Fail(base::Errorf("unusable network in line '{}': {}", base::ClipText(text), entry.error()));
    if (!fn(std::string(text), *version)) return {};
  }
}

// The lambda copies p instead of moving it out, so the same option can be applied more than once.
CountrySingleOption WithSubnetsFile(std::string path) {
  return CountrySingleOption([p = std::move(path)](IPSetCountrySingleOptsData& o) { o.subnetsFile = p; });
}

// The base class is initialised before the members, so Lower(code) still reads the full code
// before it is moved into code_. The set name uses lower case while code_ keeps the caller's
// spelling.
IPSetCountrySingle::IPSetCountrySingle(std::string code, std::string subnets_file)
    : SingleIPSet("country-" + Lower(code), kCountryMaxElem),
      code_(std::move(code)),
      subnets_file_(std::move(subnets_file)) {}

base::Result<std::shared_ptr<IPSetCountrySingle>> NewIPSetCountrySingle(std::string code,
                                                                        std::initializer_list<CountrySingleOption> opts) {
  // The check has to come first, because the default path below is built from the code.
  if (auto st = CheckCountryCode(code); !st) return base::Fail(st.error());
  // The default path keeps the code's case: "US" leads to CountrySubnets-US.txt, although the
  // set's name part is "country-us". An option given by the caller replaces this path.
  auto o = ApplyOptions(IPSetCountrySingleOptsData{fmt::format("{}/CountrySubnets-{}.txt", kCountrySubnetsDir, code)},
                        opts);
  return std::make_shared<IPSetCountrySingle>(std::move(code), std::move(o.subnetsFile));
}

base::Status IPSetCountrySingle::Create(Protocol p) {
  if (auto st = CreateWithName(GetName(p), p); !st)
    return base::Fail(base::Errorf("failed to create country ipset: {}", st.error()));
  return {};
}

base::Status IPSetCountrySingle::ForEachEntry(Protocol p, const Add& add) const {
  const std::string family = p.AsVersionString();
  std::vector<std::string> entries;
  auto st = IpsForCountry(subnets_file_, [&](const std::string& entry, const std::string& version) {
    if (version == family) entries.push_back(entry);
    return true;
  });
  if (!st) return base::Fail(base::Errorf("failed to get ip records for country: {}", st.error()));
  for (const auto& e : entries) add(e);
  return {};
}

// Counts lines of the family, so a network listed twice counts twice. As in ForEachEntry, a bad
// line of either family fails the call.
base::Result<int64_t> IPSetCountrySingle::Count(Protocol p) const {
  const std::string family = p.AsVersionString();
  int64_t n = 0;
  auto st = IpsForCountry(subnets_file_, [&](const std::string&, const std::string& version) {
    if (version == family) ++n;
    return true;
  });
  if (!st) return base::Fail(base::Errorf("failed to load countries list: {}", st.error()));
  return n;
}

CountryOption WithCountrySubnets(std::map<std::string, std::string> subnets) {
  return CountryOption([s = std::move(subnets)](IPSetCountryOptsData& o) { o.countrySubnets = s; });
}

IPSetCountry::IPSetCountry(std::shared_ptr<db::DB> db, std::map<std::string, std::string> subnets)
    : db_(std::move(db)), subnets_(std::move(subnets)) {}

// The process-wide read-write database and an empty subnets map are the defaults; options are
// applied over them.
std::shared_ptr<IPSetCountry> NewIPSetCountry(std::initializer_list<CountryOption> opts) {
  auto o = ApplyOptions(IPSetCountryOptsData{db::Instance().RW(), {}}, opts);
  return std::make_shared<IPSetCountry>(std::move(o.db), std::move(o.countrySubnets));
}

// The codes are read from the database on each call, so a later call sees countries added or
// removed since. They are not checked here; Single does that through NewIPSetCountrySingle.
base::Result<std::vector<std::string>> IPSetCountry::Codes() const {
  if (!db_) return base::Fail("database is not open");
  auto rows = dbquery::New(*db_).ListCountryCodes(base::Context::Background());
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  for (auto& r : *rows) out.push_back(std::move(r.Code));
  return out;
}

// The lookup is case-sensitive: a map key "US" is not found for "us", which then gets the default
// path.
base::Result<std::shared_ptr<IPSetCountrySingle>> IPSetCountry::Single(const std::string& code) const {
  if (auto it = subnets_.find(code); it != subnets_.end()) return NewIPSetCountrySingle(code, {WithSubnetsFile(it->second)});
  return NewIPSetCountrySingle(code);
}

// Failures are logged, not returned: a failed code query gives an empty list, and a code that is
// refused costs only its own country. Reset below is stricter.
std::vector<IPSetRestorablePtr> IPSetCountry::GetAllIpsets() const {
  std::vector<IPSetRestorablePtr> out;
  auto codes = Codes();
  if (!codes) {
    logger::S()->Errorf("failed to list country codes: {}", codes.error());
    return out;
  }
  for (const auto& code : *codes) {
    auto single = Single(code);
    if (!single) {
      logger::S()->Errorf("Skipping country: {}", single.error());
      continue;
    }
    out.push_back(std::move(*single));
  }
  return out;
}

IPSetCountList IPSetCountry::GetIpsetsCount(Protocol p) const { return CountIPSets(GetAllIpsets(), p); }

// Stops at the first country that fails. Those before it have already been reset and stay so;
// those after it are untouched.
base::Status IPSetCountry::Reset(Protocol p) const {
  auto codes = Codes();
  if (!codes) return base::Fail(base::Errorf("failed to list country codes: {}", codes.error()));
  for (const auto& code : *codes) {
    auto single = Single(code);
    if (!single)
      return base::Fail(base::Errorf("failed to reset ipset for country {}: {}", base::ClipText(code), single.error()));
    // The model:: prefix is required, since inside the class the plain name Reset finds this
    // member function and not the free one.
    if (auto st = model::Reset(**single, p); !st)
      return base::Fail(base::Errorf("failed to reset ipset for country {}: {}", code, st.error()));
  }
  return {};
}

// --- custom-list sets ---------------------------------------------------------------

void IterateCustomListDir(const std::string& directory, int version,
                          const std::function<bool(const std::string&)>& fn) {
  // An unreadable directory is logged and looks to the caller like one with no entries, because
  // this function returns nothing.
  auto names = TxtFiles(directory);
  if (!names) {
    logger::S()->Errorf("Unable to read directory: {}.", names.error());
    return;
  }
  const Protocol family = version == 6 ? firewall::IPv6 : firewall::IPv4;
  for (const auto& name : *names) {
    const std::string path = directory + "/" + name;
    auto file = whitelist::LineFile::Open(path);
    if (!file) {
      logger::S()->Warnf("Error opening custom list file: <{}>", file.error());
      continue;
    }
    for (;;) {
      auto line = file->Next();
      if (!line) {
        logger::S()->Errorf("Error reading file: {}.", line.error());
        // Leaves this file only: entries already passed to fn stand, and the next file is still
        // read.
        break;
      }
      if (!*line) break;
      std::string_view text = **line;
      if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
      // Only spaces and line feeds: a tab left at an end makes the entry invalid.
      auto b = text.find_first_not_of(" \n");
      if (b == std::string_view::npos) continue;
      text = text.substr(b, text.find_last_not_of(" \n") - b + 1);
      auto net = ip::NewPackedIPNetwork(text);
      if (!net) {
        logger::S()->Warnf("Invalid custom list entry: <{}>, skipping", base::ClipText(text));
        continue;
      }
      if (net->Prefix.Bits() == 0) {
        logger::S()->Warnf("Unsupported netmask in custom list entry <{}>, skipping", base::ClipText(text));
        continue;
      }
      // Entries of the other family are normal in a mixed file and are passed over without a
      // warning. The checks above run first, so a malformed line is warned about in the IPv4 walk
      // and again in the IPv6 one.
      if (net->Version != version) continue;
      // What the set cannot hold (an address with a zone) would fail the
      // whole batch.
      if (!CheckEntry(text, family)) {
        logger::S()->Warnf("Invalid custom list entry: <{}>, skipping", base::ClipText(text));
        continue;
      }
      // A false from fn ends the whole walk, including the files not yet opened.
      if (!fn(std::string(text))) return;
    }
  }
}

// The type names both the directory and the set: "whitelist" gives /etc/quorvantel/whitelist here
// and the name part "whitelist.custom" in the constructor below.
std::string CustomListDirectory(std::string_view type) { return fmt::format("/etc/quorvantel/{}", type); }

IPSetCustom::IPSetCustom(std::string type, std::string directory)
    : SingleIPSet(type + ".custom", kCustomMaxElem), type_(std::move(type)), directory_(std::move(directory)) {}

IPSetCustomWhite::IPSetCustomWhite() : IPSetCustom("whitelist", CustomListDirectory("whitelist")) {}
IPSetCustomBlack::IPSetCustomBlack() : IPSetCustom("blacklist", CustomListDirectory("blacklist")) {}

// Reports success even when files or the directory could not be read; such trouble shows only in
// the log, and the set gets whatever was readable.
base::Status IPSetCustom::ForEachEntry(Protocol p, const Add& add) const {
  IterateCustomListDir(directory_, p.Int(), [&](const std::string& entry) {
    add(entry);
    return true;
  });
  return {};
}

base::Result<int64_t> IPSetCustom::Count(Protocol p) const {
  int64_t n = 0;
  IterateCustomListDir(directory_, p.Int(), [&](const std::string&) {
    ++n;
    return true;
  });
  return n;
}

// The set is created under the given name before it is filled, as lines that add to a missing set
// would be left out of the batch. The family and size limit match those of the final set.
base::Status IPSetCustom::RestoreWithName(const std::string& name, Protocol p) {
  auto def = libipset::HashSet(name).WithDataType("net").WithFamily(p.AsVersionString()).WithMaxElem(MaxElem()).WithTimeout(0);
  if (auto st = IpsetApi().CreateHashSet(def); !st) {
    logger::S()->Errorf("Unable to create temp ipset: {}.", st.error());
    // Nothing was filled: the set does not hold the lists.
    return base::Fail(base::Errorf("failed to create ipset: {}", st.error()));
  }
  if (auto st = SingleIPSet::RestoreWithName(name, p); !st) {
    logger::S()->Errorf("Unable to execute ipset restore: {}.", st.error());
    return st;
  }
  return {};
}

// --- static allow-list sets ------------------------------------------------------------

StaticOption WithWhitelistFilesPath(std::string path) {
  return StaticOption([p = std::move(path)](IPSetStaticOptsData& o) { o.whitelistFilesPath = p; });
}

IPSetStaticFiles::IPSetStaticFiles(std::string own_part, std::string directory, Selection selection)
    : SingleIPSet(std::move(own_part), kStaticMaxElem), directory_(std::move(directory)), selection_(selection) {}

base::Result<std::map<std::string, std::string>> IPSetStaticFiles::Load() const {
  const std::string index = (std::filesystem::path(directory_) / whitelist::kDescriptionFileName).string();
  auto description = whitelist::LoadFilesDescription(index);
  if (!description && description.error().As<whitelist::DescriptionMissing>()) {
    // A fresh host has no index until the maker's servers deliver the files:
    // the list is empty until then, which is no fault. Every count and fill
    // comes here, so this is no line for the administrator's log.
    logger::S()->Debugf("Failed to load description.json: {}", description.error());
    return std::map<std::string, std::string>{};
  }
  if (!description) {
    logger::S()->Errorf("Failed to load description.json: {}", description.error());
    return base::Fail(base::Errorf("failed to load description.json: {}", description.error()));
  }
  // Keyed by address text, so an address found in several files is kept once. Both families share
  // the map, and the callers below pick theirs by the version stored as the value.
  std::map<std::string, std::string> entries;
  auto keep = [&](const ip::IPRecord& r) {
    entries[r.IP] = r.IPVersion;
    return true;
  };
  // A listed file that is missing or unreadable is logged by name and left
  // out; the set holds what the other files give. Failing the whole load
  // would leave a set that does not exist yet empty for good (its count
  // could not be read either), and would keep addresses taken off the
  // readable lists allowed.
  switch (selection_) {
    // The third argument narrows the load to a group: it is empty here and "proxy" in the next
    // case.
    case Selection::kAllButOwn: (void)whitelist::LoadGlobalWhitelist(directory_, *description, "", keep); break;
    case Selection::kProxyGroup: (void)whitelist::LoadGlobalWhitelist(directory_, *description, "proxy", keep); break;
    case Selection::kOwnOnly: (void)whitelist::LoadGlobalQuorvanWhitelist(directory_, *description, keep); break;
  }
  return entries;
}

// Load finishes before the first add, so a failure to read the index adds nothing.
base::Status IPSetStaticFiles::ForEachEntry(Protocol p, const Add& add) const {
  auto entries = Load();
  if (!entries) return base::Fail(entries.error());
  const std::string family = p.AsVersionString();
  for (const auto& [text, version] : *entries)
    if (version == family) add(text);
  return {};
}

base::Result<int64_t> IPSetStaticFiles::Count(Protocol p) const {
  auto entries = Load();
  if (!entries) return base::Fail(entries.error());
  const std::string family = p.AsVersionString();
  int64_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise: two "ipv4" entries and one "ipv6" give 2
  // for IPv4.
  for (const auto& [text, version] : *entries) n += version == family;
  return n;
}

IPSetStatic::IPSetStatic(std::string directory)
    : IPSetStaticFiles("whitelist.static", std::move(directory), Selection::kAllButOwn) {}
IPSetStaticRemoteProxy::IPSetStaticRemoteProxy(std::string directory)
    : IPSetStaticFiles("remote_proxy_static", std::move(directory), Selection::kProxyGroup) {}
IPSetQTELStatic::IPSetQTELStatic(std::string directory)
    : IPSetStaticFiles("qtel_whitelist.static", std::move(directory), Selection::kOwnOnly) {}

// The setting is asked for on each call, and a failure to read it reaches the caller as an error,
// not as "disabled".
base::Result<bool> IPSetStaticRemoteProxy::IsEnabled() const { return IsKnownProxiesSupportEnabled(); }

namespace {
std::string StaticDir(std::initializer_list<StaticOption> opts) {
  // Shared by the three factories below, so without an option they read the same directory and
  // differ only in which of its files they select.
  return ApplyOptions(IPSetStaticOptsData{whitelist::kGlobalWhitelistDir}, opts).whitelistFilesPath;
}
}  // namespace

std::shared_ptr<IPSetStatic> NewIPSetStatic(std::initializer_list<StaticOption> opts) {
  return std::make_shared<IPSetStatic>(StaticDir(opts));
}
std::shared_ptr<IPSetStaticRemoteProxy> NewIPSetStaticRemoteProxy(std::initializer_list<StaticOption> opts) {
  return std::make_shared<IPSetStaticRemoteProxy>(StaticDir(opts));
}
std::shared_ptr<IPSetQTELStatic> NewIPSetQTELStatic(std::initializer_list<StaticOption> opts) {
  return std::make_shared<IPSetQTELStatic>(StaticDir(opts));
}

}  // namespace tarrowind::common::ipset::model

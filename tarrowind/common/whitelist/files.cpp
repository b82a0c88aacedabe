/*
 * Reads two kinds of allow-list from disk: address files named by a JSON index, and port files
 * found by listing a directory. Both are read line by line through LineFile, with "#" comments cut
 * off. For the address files, LoadFilesDescription decodes the index first, and the LoadGlobal
 * functions then pass the records of the chosen files to a callback that can stop the walk. For
 * the port files, LoadFromPath gathers everything into one map by protocol and port, then removes
 * duplicates and sorts. A bad line is logged and skipped in both, so one typing error does not
 * lose the rest of a file.
 */
#include "tarrowind/common/whitelist/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/textfmt.h"
#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::whitelist {

// --- line files ----------------------------------------------------------------------

LineFile::LineFile(int fd, std::string path)
    : fd_(fd),
      path_(std::move(path)),
      reader_(
          [fd, p = path_](char* buf, size_t len) -> base::Result<size_t> {
            // The callback holds its own copies of the descriptor and the path, not a pointer to
            // the LineFile, so it still works after the object is moved. A read broken off by a
            // signal is tried again and not reported as a failure.
            for (;;) {
              ssize_t n = ::read(fd, buf, len);
              if (n >= 0) return static_cast<size_t>(n);
              if (errno == EINTR) continue;
              return base::Fail(base::PathError("read", p, errno));
            }
          },
          base::LineReader::kMaxTokenSize) {}

LineFile::LineFile(LineFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), reader_(std::move(o.reader_)) {
  // Without this the moved-from object's destructor would close the descriptor that the new object
  // still reads from.
  o.fd_ = -1;
}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<LineFile> LineFile::Open(const std::string& path) {
  // Others write these files: a FIFO would stop every refill that reads it.
  auto fd = base::OpenRegularFile(path);
  if (!fd) return base::Fail(fd.error());
  // From here the LineFile owns the descriptor and closes it when destroyed.
  return LineFile(*fd, path);
}

base::Result<std::optional<std::string>> LineFile::Next() { return reader_.Next(); }

// The result is a view into the caller's text and lives no longer than that text. For " 22 " b is
// 1 and e is 2, so two characters from index 1 are kept; text of white space alone gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {

// The part of a line before its first "#", trimmed.
std::string_view Prepare(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return TrimSpace(line);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char can be negative
  // for bytes above 127, hence the cast first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// An entry a hash:net set can hold: ipset refuses a zone and a prefix length
// of 0, and one refused line fails the whole batch.
std::optional<std::string> EntryUnfitForSet(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    auto p = ip::ParsePrefix(entry);
    if (p && p->Bits() == 0) return fmt::format("unsupported prefix length 0: {}", base::ClipText(entry));
    return std::nullopt;
  }
  auto a = ip::ParseAddr(entry);
  if (a && !a->Zone().empty()) return fmt::format("address with a zone: {}", base::ClipText(entry));
  return std::nullopt;
}

const char* JsonKind(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::null: return "null";
    default: return "number";
  }
}

base::Error Unmarshal(const nlohmann::ordered_json& j, std::string_view into) {
  return base::Error(fmt::format("json: cannot unmarshal {} into {}", JsonKind(j), into));
}

// The value under `key`, matched without regard to letter case; an exact
// match wins, else the last key that matches.
const nlohmann::ordered_json* Field(const nlohmann::ordered_json& obj, std::string_view key) {
  // The pointer returned points into `obj`, so the document must outlive it. With the keys "NAME"
  // and "Name", a search for "name" gives the value of "Name"; null means no key matched.
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (base::EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

base::Result<FilesDescriptionItem> DecodeItem(const nlohmann::ordered_json& j) {
  FilesDescriptionItem item;
  // A null item, like a missing or null field further down, is no error and leaves the defaults in
  // place. Only a value of the wrong type fails, and DecodeDescription then rejects the whole
  // index.
  if (j.is_null()) return item;
  if (!j.is_object()) return base::Fail(Unmarshal(j, "FilesDescriptionItem"));
  if (const auto* name = Field(j, "name"); name && !name->is_null()) {
    if (!name->is_string()) return base::Fail(Unmarshal(*name, "FilesDescriptionItem.name (string)"));
    item.Name = name->get<std::string>();
  }
  if (const auto* groups = Field(j, "groups"); groups && !groups->is_null()) {
    if (!groups->is_array()) return base::Fail(Unmarshal(*groups, "FilesDescriptionItem.groups (list of strings)"));
    for (const auto& g : *groups) {
      if (g.is_null()) {
        // A null group is kept as an empty string, so the list has as many entries as the JSON
        // array.
        item.Groups.emplace_back();
        continue;
      }
      if (!g.is_string()) return base::Fail(Unmarshal(g, "FilesDescriptionItem.groups (string)"));
      item.Groups.push_back(g.get<std::string>());
    }
  }
  return item;
}

base::Result<FilesDescription> DecodeDescription(const std::string& text) {
  // Depth is checked on the raw text, so nesting that is too deep is refused before any tree is
  // built.
  if (base::jsonlimit::TextTooDeep(text)) return base::Fail("json: exceeded max depth");
  // The last argument turns exceptions off; a syntax error shows up as a discarded value instead,
  // which the next line must test before the value is used.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  FilesDescription d;
  if (j.is_null()) return d;
  if (!j.is_object()) return base::Fail(Unmarshal(j, "FilesDescription"));
  const auto* items = Field(j, "items");
  if (!items || items->is_null()) return d;
  if (!items->is_array()) return base::Fail(Unmarshal(*items, "FilesDescription.items (list of items)"));
  for (const auto& it : *items) {
    auto item = DecodeItem(it);
    if (!item) return base::Fail(item.error());
    d.Items.push_back(std::move(*item));
  }
  return d;
}

}  // namespace

// --- the static allow-list directory ---------------------------------------------------

base::Result<FilesDescription> LoadFilesDescription(const std::string& path) {
  struct stat st {};
  // Only a file that does not exist gets the typed error, so a caller can tell "no index" from
  // "broken index". Other stat failures fall through to the read, which reports its own cause.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return base::Fail(
        base::Error::Typed(fmt::format("description file {} does not exist", path), DescriptionMissing{}));
  // A FIFO would block the reader; the index is a small regular file.
  auto text = base::ReadRegularFile(path, 64 << 20);
  if (!text) return base::Fail(base::Errorf("failed to read description file {}: {}", path, text.error()));
  if (text->size() > (64u << 20))
    return base::Fail(fmt::format("failed to read description file {}: file is larger than 64 MiB", path));
  auto d = DecodeDescription(*text);
  if (!d) return base::Fail(base::Errorf("failed to parse description.json: {}", d.error()));
  return d;
}

// Group names must match exactly, letter case included, unlike the JSON keys in Field.
bool ItemMatchesGroup(const FilesDescriptionItem& item, std::string_view group) {
  return std::find(item.Groups.begin(), item.Groups.end(), group) != item.Groups.end();
}

// Keeps a name from the index inside its directory: "../x" fails on the slash, while "..x" is an
// ordinary name. A NUL, which JSON can carry as an escape, would end the path early once it is
// passed on as a C string.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Records reach `fn` as they are read, so when a read error is returned the callback may already
// have taken the earlier lines of the file.
base::Status LoadGlobalWhitelistFile(const std::string& path, const RecordFn& fn) {
  auto file = LineFile::Open(path);
  if (!file) return base::Fail(base::Errorf("failed to open file {}: {}", path, file.error()));
  for (int number = 1;; ++number) {
    auto line = file->Next();
    if (!line) return base::Fail(base::Errorf("error reading file {}: {}", path, line.error()));
    if (!*line) return {};
    auto text = Prepare(**line);
    if (text.empty()) continue;
    auto entry = ip::ProcessIPLine(text);
    std::optional<std::string> bad;
    if (!entry) bad = fmt::format("invalid IP or network: {}", base::ClipText(text));
    else bad = EntryUnfitForSet(entry->entry);
    if (bad) {
      logger::S()->Warnf("Invalid IP/network in {} line {}: {}", path, number, *bad);
      continue;
    }
    // A stop asked for by `fn` counts as success, so the status does not show it; a caller that
    // must know has to note it in its own callback.
    if (!fn(ip::IPRecord{std::move(entry->entry), std::move(entry->version)})) return {};
  }
}

namespace {

// Listed files found missing, each logged when it went missing: the sets are
// counted and filled again and again, and an index naming a file the host
// does not have would log it at every turn.
std::mutex g_missing_mu;
std::set<std::string, std::less<>> g_missing;

// Whether a failed load of `path` is to be logged; a load that succeeded
// (`failed` none) makes the next failure news again.
bool NewsOfLoad(const std::string& path, const base::Error* failed) {
  std::lock_guard lk(g_missing_mu);
  // The error comes wrapped by LoadGlobalWhitelistFile, so this test relies on base::Errorf
  // keeping the errno of its argument. Failures other than a missing file are logged each time.
  if (!failed || !base::IsErrno(*failed, ENOENT)) {
    g_missing.erase(path);
    return failed != nullptr;
  }
  // True only when the path was not yet in the set. A file that is missing, missing, loaded and
  // missing again is logged the first and the fourth time.
  return g_missing.insert(path).second;
}

}  // namespace

// A file that fails does not stop the ones after it; the errors are collected and returned joined.
// A missing file that is no longer logged is still among them.
base::Status LoadGlobalWhitelistFilteted(const std::string& directory, const FilesDescription& description,
                                         const ItemFilter& filter, const RecordFn& fn) {
  std::vector<base::Error> failed;
  bool stopped = false;
  for (const auto& item : description.Items) {
    if (stopped) break;
    if (!filter(item)) continue;
    // The index names files of its own directory only.
    if (!IsPlainFileName(item.Name)) {
      logger::S()->Warnf("Skipping description item {}: not a file name of {}", base::Quote(base::ClipText(item.Name)),
                         directory);
      continue;
    }
    const std::string path = JoinPath(directory, item.Name);
    // The wrapper notes that `fn` asked to stop, since the status of the file would look like a
    // normal end and the loop would go on to the next item.
    auto st = LoadGlobalWhitelistFile(path, [&](const ip::IPRecord& r) {
      if (fn(r)) return true;
      stopped = true;
      return false;
    });
    // Called after successful loads too, because that is what clears the mark of a file that was
    // missing before.
    if (NewsOfLoad(path, st ? nullptr : &st.error()))
      logger::S()->Errorf("Failed to load file {}: {}", path, st.error());
    if (!st) failed.push_back(st.error());
  }
  if (failed.empty()) return {};
  return base::Fail(base::Error::Join(std::move(failed)));
}

base::Status LoadGlobalWhitelist(const std::string& directory, const FilesDescription& description,
                                 std::string_view group, const RecordFn& fn) {
  return LoadGlobalWhitelistFilteted(
      directory, description,
      [&](const FilesDescriptionItem& item) {
        // An empty group selects every item except the Quorvan file, which is left out whatever
        // its groups say and is loaded by LoadGlobalQuorvanWhitelist alone.
        return item.Name != kQuorvanWhitelistFileName && (group.empty() || ItemMatchesGroup(item, group));
      },
      fn);
}

base::Status LoadGlobalQuorvanWhitelist(const std::string& directory, const FilesDescription& description,
                                        const RecordFn& fn) {
  return LoadGlobalWhitelistFilteted(
      directory, description, [](const FilesDescriptionItem& item) { return item.Name == kQuorvanWhitelistFileName; },
      fn);
}

// --- port allow-list files -------------------------------------------------------------

std::pair<std::vector<ip::IPRecord>, std::optional<base::Error>> ParseNetworks(std::string_view text) {
  std::vector<ip::IPRecord> valid;
  std::string invalid;
  while (true) {
    auto comma = text.find(',');
    auto element = TrimSpace(text.substr(0, comma));
    if (!element.empty()) {
      if (auto version = ip::DetermineIPVersion(element)) {
        valid.push_back(ip::IPRecord{std::string(element), *version});
      } else {
        if (!invalid.empty()) invalid += "; ";
        invalid += fmt::format("invalid IP/Network: {}", base::ClipText(element));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (invalid.empty()) return {std::move(valid), std::nullopt};
  return {std::move(valid), base::Error(std::move(invalid))};
}

base::Status ParsePortLine(std::string_view line, PortIPs& result) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return base::Fail("missing colon separator. Expected format: 'port:networks' or 'port:proto:networks'");
  auto port_text = TrimSpace(line.substr(0, colon));
  std::string_view digits = port_text;
  // std::from_chars takes no leading "+", so the sign is removed by hand. The digit test below
  // then refuses a second sign, as in "+-5", and the end test refuses "22x".
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  long long port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || ec != std::errc() || end != digits.data() + digits.size())
    return base::Fail(fmt::format("invalid port number: {}", base::ClipText(port_text)));
  // The sign is put back so that "-5" is reported as out of range and not as an invalid number.
  if (port_text.starts_with('-')) port = -port;
  if (port < 1 || port > 65535) return base::Fail(fmt::format("port {} out of valid range (1-65535)", port));

  auto rest = TrimSpace(line.substr(colon + 1));
  std::string proto = "all";
  std::string_view networks = rest;
  if (auto second = rest.find(':'); second != std::string_view::npos) {
    auto word = Lower(TrimSpace(rest.substr(0, second)));
    if (word == "tcp" || word == "udp" || word == "all") {
      proto = word;
      networks = rest.substr(second + 1);
    }
  }
  auto [records, invalid] = ParseNetworks(networks);
  if (invalid) logger::S()->Warn(invalid->Message());
  if (records.empty()) return base::Fail("no valid networks found");
  const int p = static_cast<int>(port);
  // A line for "all" is stored under both protocols. Records are appended, so several lines and
  // files can add to the same port.
  for (std::string_view word : {"tcp", "udp"}) {
    if (proto != "all" && proto != word) continue;
    auto& list = result[std::string(word)][p];
    list.insert(list.end(), records.begin(), records.end());
  }
  return {};
}

namespace {

// Failures are logged and not returned, and what was read before an error stays in `result`, so
// one unreadable file does not hold back the others.
void LoadPortFile(const std::string& path, PortIPs& result) {
  auto file = LineFile::Open(path);
  if (!file) {
    logger::S()->Errorf("failed to open file: {}", file.error());
    return;
  }
  for (int number = 1;; ++number) {
    auto line = file->Next();
    if (!line) {
      logger::S()->Errorf("error reading file: {}", line.error());
      return;
    }
    if (!*line) return;
    auto text = Prepare(**line);
    if (text.empty()) continue;
    if (auto st = ParsePortLine(text, result); !st)
      logger::S()->Errorf("Wrong IP/Subnet format in {}:{}. {}", path, number, st.error());
  }
}

void DeduplicateAndSort(PortIPs& result) {
  for (auto& [proto, ports] : result) {
    for (auto& [port, records] : ports) {
      std::set<std::string> seen;
      std::vector<ip::IPRecord> unique;
      for (auto& r : records)
        if (seen.insert(r.IP).second) unique.push_back(std::move(r));
      std::stable_sort(unique.begin(), unique.end(),
                       [](const ip::IPRecord& a, const ip::IPRecord& b) { return a.IP < b.IP; });
      records = std::move(unique);
    }
  }
}

}  // namespace

base::Result<PortIPs> WhitelistPortIPsDenyMode::Load() const { return LoadFromPath(kPortWhitelistDir); }

base::Result<PortIPs> WhitelistPortIPsDenyMode::LoadFromPath(const std::string& directory) const {
  // Both protocols are present from the start, so a directory that is absent or has no .txt files
  // gives two empty maps and not an error.
  PortIPs result{{"tcp", {}}, {"udp", {}}};
  std::vector<std::string> names;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next readdir call may overwrite the entry it points into.
      if (name.size() >= 4 && name.ends_with(".txt")) names.emplace_back(name);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting makes the load order, and so which of two duplicate records
  // is kept, the same on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) LoadPortFile(JoinPath(directory, name), result);
  DeduplicateAndSort(result);
  return result;
}

// Each call reads the files again. An unknown protocol is ignored and does not bring back the
// default of both, so asking for "icmp" alone gives 0.
int WhitelistPortIPsDenyMode::Count(std::initializer_list<std::string_view> protocols) const {
  auto loaded = Load();
  if (!loaded) return 0;
  std::vector<std::string> words;
  if (protocols.size() == 0) words = {"tcp", "udp"};
  for (auto p : protocols) {
    if (p == "all") {
      words.push_back("tcp");
      words.push_back("udp");
    } else if (p == "tcp" || p == "udp") {
      words.emplace_back(p);
    }
  }
  int n = 0;
  for (const auto& w : words) {
    auto it = loaded->find(w);
    if (it == loaded->end()) continue;
    for (const auto& [port, records] : it->second) n += static_cast<int>(records.size());
  }
  return n;
}

}  // namespace tarrowind::common::whitelist

#include "tarrowind/common/cache/csf/csf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/linereader.h"
#include "base/oserror.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::cache::csf {
namespace {

// The main file and four levels of Include below it.
constexpr int kMaxDepth = 5;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string CleanPath(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

// A plain address: no zone, as the files never carry one.
std::optional<ip::Addr> ParseIP(std::string_view text) {
  auto a = ip::ParseAddr(text);
  if (!a || !a->Zone().empty()) return std::nullopt;
  return *a;
}

// IPv4-mapped IPv6 addresses are the IPv4 address they carry.
bool HoldsUnmapped(const ip::Prefix& p, const ip::Addr& addr) { return ip::PrefixContains(p, ip::Unmap(addr)); }

struct NetData {
  std::set<std::string> addresses;   // canonical text of single addresses
  std::vector<ip::Prefix> networks;  // masked, in the order read

  bool InNetworks(const ip::Addr& a) const {
    for (const auto& n : networks)
      if (HoldsUnmapped(n, a)) return true;
    return false;
  }
};

// An address, or a network in address/length form.
base::Status ParseIPOrCIDRLineToData(std::string_view text, NetData& data) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = ParseIP(text);
    if (!a) return base::Fail("ip is not valid");
    data.addresses.insert(ip::Unmap(*a).String());
    return {};
  }
  std::string_view rest = text.substr(slash + 1);
  std::string_view bits = rest.substr(0, rest.find('/'));
  // Allowing everything is never what an allow line means.
  if (bits == "0") return base::Fail("ip is not valid");
  std::string_view addr_part = text.substr(0, slash);
  if (auto a = ParseIP(addr_part); a && bits == (a->Is4() ? "32" : "128")) {
    data.addresses.insert(ip::Unmap(*a).String());
    return {};
  }
  auto p = ip::ParsePrefix(text);
  if (!p) return base::Fail(base::Errorf("failed to parse network: {}", base::Error("invalid CIDR address: " + std::string(text))));
  // An IPv4-mapped network is the IPv4 network it carries, which is what
  // an address is compared with.
  if (p->addr().Is4In6() && p->Bits() >= 96) {
    if (p->Bits() == 96) return base::Fail("ip is not valid");
    *p = ip::Prefix(ip::Unmap(p->addr()), p->Bits() - 96);
  }
  data.networks.push_back(ip::Masked(*p));
  return {};
}

bool IsProtocol(std::string_view w) { return w == "tcp" || w == "udp" || w == "icmp"; }
bool IsDirection(std::string_view w) { return w == "in" || w == "out"; }

// Filter lines such as tcp|in|d=22|s=192.0.2.1; only an inbound rule for a
// destination port from a source allows that source.
base::Status ParseAdvancedIpFilterLine(std::string_view line, std::string_view sep, NetData& data) {
  if (line.find(std::string(sep) + "u=") != std::string_view::npos) return {};
  auto parts = Split(line, sep);
  if (parts.size() < 2) return base::Fail("unexpected sections count");
  std::string_view direction = "in", destination, source;
  switch (parts.size()) {
    case 2:
      if (IsProtocol(parts[0]) || IsDirection(parts[0])) {
        if (IsDirection(parts[0])) direction = parts[0];
        if (parts[1].starts_with("d=")) {
          destination = parts[1];
        } else if (parts[1].starts_with("s=")) {
          source = parts[1];
        } else {
          return base::Fail(fmt::format("unexpected line {}", base::Quote(line)));
        }
      } else if (parts[0].starts_with("d=") && parts[1].starts_with("s=")) {
        destination = parts[0];
        source = parts[1];
      } else {
        return base::Fail(fmt::format("expected destination or source but not found in line {}", base::Quote(line)));
      }
      break;
    case 3:
      if (IsProtocol(parts[0])) {
        destination = parts[1];
        source = parts[2];
      } else {
        direction = parts[0];
        destination = parts[1];
        source = parts[2];
      }
      break;
    case 4:
      direction = parts[1];
      destination = parts[2];
      source = parts[3];
      break;
    default:
      return base::Fail(fmt::format("unexpected parts count {} in line {}", parts.size(), base::Quote(line)));
  }
  if (direction != "in" || !destination.starts_with("d=") || !source.starts_with("s=")) return {};
  std::string_view value = source.substr(2);
  value = Trim(value.substr(0, value.find('=')));
  if (auto st = ParseIPOrCIDRLineToData(value, data); !st)
    return base::Fail(base::Errorf("failed to parse {}: {}", value, st.error()));
  return {};
}

base::Status ParseLine(std::string_view line, NetData& data) {
  if (line.find('|') != std::string_view::npos) return ParseAdvancedIpFilterLine(line, "|", data);
  if (line.find(':') == std::string_view::npos) return ParseIPOrCIDRLineToData(line, data);
  // A colon is either part of an IPv6 address or CSF's other field separator;
  // an IPv4-mapped address is written with colons too.
  if (auto a = ParseIP(Trim(line.substr(0, line.find('/')))); a && !a->Is4()) return ParseIPOrCIDRLineToData(line, data);
  return ParseAdvancedIpFilterLine(line, ":", data);
}

// Modification time and size as last seen; none for a missing file.
struct FileStamp {
  std::optional<std::pair<int64_t, int64_t>> mtime;  // seconds, nanoseconds
  int64_t size = -1;
};

// Tells whether any main or included file changed since it was last read.
class FileChecker {
 public:
  explicit FileChecker(const std::vector<std::string>& files) {
    for (const auto& f : files) files_.push_back(CleanPath(f));
  }

  const std::vector<std::string>& MainFiles() const { return files_; }

  void AddIncludedFile(const std::string& path) {
    std::string p = CleanPath(path);
    // Counts as changed until it has been read.
    if (included_.insert(p).second) recorded_[p] = FileStamp{};
  }

  void UpdateCheckedFile(const std::string& path) {
    std::string p = CleanPath(path);
    recorded_[p] = Stat(p);
  }

  // All main files when anything changed, else none.
  std::vector<std::string> GetFilesForRescanIfChanged() {
    auto changed = [&](const std::string& p) {
      if (!HasFileChanged(p)) return false;
      logger()->Debugf("File {} has changed, returning all main files for full rescan", p);
      return true;
    };
    for (const auto& f : files_)
      if (changed(f)) return files_;
    for (const auto& f : included_)
      if (changed(f)) return files_;
    return {};
  }

  void Reset() {
    included_.clear();
    recorded_.clear();
  }

 private:
  const std::shared_ptr<logger::Logger>& logger() {
    if (!logger_) logger_ = logger::Named("fileChecker");
    return logger_;
  }

  FileStamp Stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT) logger()->Errorf("Failed to get file {} stat: {}", path, base::PathError("stat", path, err));
      return {};
    }
    return {std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, static_cast<int64_t>(st.st_size)};
  }

  bool HasFileChanged(const std::string& path) {
    auto it = recorded_.find(path);
    if (it == recorded_.end()) return true;
    FileStamp now = Stat(path);
    const FileStamp& then = it->second;
    if (!now.mtime || !then.mtime || *now.mtime != *then.mtime) return true;
    return now.size != then.size;
  }

  std::vector<std::string> files_;
  std::set<std::string> included_;
  std::map<std::string, FileStamp> recorded_;
  std::shared_ptr<logger::Logger> logger_;
};

class Cache final : public APIWithLifecycle {
 public:
  explicit Cache(const std::vector<std::string>& files) : logger_(logger::Named("csfCache")), checker_(files) {}

  bool Contains(std::string_view text) const override {
    std::shared_lock lk(mu_);
    if (data_.addresses.contains(std::string(text))) return true;
    auto a = ParseIP(text);
    return a && data_.InNetworks(*a);
  }

  void Drop() override {
    std::lock_guard refresh(refresh_mu_);
    std::unique_lock lk(mu_);
    data_ = NetData{};
    checker_.Reset();
  }

  base::Result<std::vector<ip::IPNetwork>> WarmUp() override {
    std::lock_guard refresh(refresh_mu_);
    auto files = checker_.GetFilesForRescanIfChanged();
    if (files.empty()) return std::vector<ip::IPNetwork>{};

    NetData fresh;
    std::vector<std::string> failures;
    // Every file is read once per refresh, however many Include lines name
    // it: a file that includes itself a few times would otherwise be read
    // an exponential number of times within the depth limit. Included files
    // are read level by level, so each is read at the least depth it is
    // named at and the depth limit cuts no more than it must.
    std::set<std::string> seen;
    for (const auto& f : files) {
      std::deque<Included> next;
      if (!seen.insert(CleanPath(f)).second) continue;
      if (auto st = ParseFileData(f, 0, fresh, next); !st)
        failures.push_back(base::Errorf("failed to parse {}: {}", f, st.error()).Message());
      while (!next.empty()) {
        Included inc = std::move(next.front());
        next.pop_front();
        if (!seen.insert(CleanPath(inc.path)).second) continue;
        if (auto st = ParseFileData(inc.path, inc.depth, fresh, next); !st)
          logger_->Errorf("Failed to parse included file {}, deep {}: {}", inc.path, inc.depth, st.error());
      }
    }

    std::vector<ip::IPNetwork> added;
    {
      std::unique_lock lk(mu_);
      std::vector<std::string> texts;
      for (const auto& a : fresh.addresses) {
        if (a.empty() || data_.addresses.contains(a)) continue;
        if (auto parsed = ParseIP(a); parsed && data_.InNetworks(*parsed)) continue;
        texts.push_back(a);
      }
      for (const auto& n : fresh.networks) {
        std::string t = n.String();
        bool known = false;
        for (const auto& cur : data_.networks) known = known || cur.String() == t;
        if (!known) texts.push_back(t);
      }
      for (const auto& t : texts) {
        if (auto n = ip::NewPackedIPNetwork(t)) added.push_back(*n);
      }
      if (!added.empty()) {
        std::string list = "[ ";
        for (const auto& n : added) list += fmt::format("{}, ", n);
        list += "]";
        logger_->Debugf("Following IPs added to whitelist CSF-cache: {}", list);
      }
      // The files are the whole truth: an entry removed from them stops
      // being allowed, not only new entries start.
      data_ = std::move(fresh);
      if (!failures.empty()) logger_->Warnf("Failed to parse {} files: {}", failures.size(), base::FormatList(failures));
    }
    return added;
  }

 private:
  // A file named by an Include line, waiting to be read.
  struct Included {
    std::string path;  // as written
    int depth;
  };

  // Reads one file into `data`; the files it includes are appended to `next`.
  base::Status ParseFileData(const std::string& path, int depth, NetData& data, std::deque<Included>& next) {
    struct Record {
      FileChecker& checker;
      const std::string& path;
      ~Record() { checker.UpdateCheckedFile(path); }
    } record{checker_, path};

    if (depth >= kMaxDepth) return base::Fail(fmt::format("max deep reached for {}", path));
    // Anything but a regular file is refused unread: a FIFO would hold the
    // refresh (and its lock) until someone writes to it.
    auto fd = base::OpenRegularFile(path);
    if (!fd) {
      if (depth > 0 && base::IsErrno(fd.error(), ENOENT)) return {};
      return base::Fail(base::Errorf("failed to read file: {}", fd.error()));
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{*fd};

    auto reader = base::LineReader::FromFd(*fd, 65536);
    for (;;) {
      // A line too long or a failing read ends this file; what came before
      // still counts.
      auto next_line = reader.Next();
      if (!next_line || !*next_line) break;
      std::string_view line = **next_line;
      line = Trim(line.substr(0, line.find('#')));
      if (line.empty()) continue;

      auto words = Fields(line);
      if (words.size() == 2 && words[0] == "Include") {
        std::string included(words[1]);
        checker_.AddIncludedFile(included);
        next.push_back({std::move(included), depth + 1});
        continue;
      }
      if (auto st = ParseLine(line, data); !st)
        logger_->Warnf("Failed to parse line {}: {}, file={}", base::Quote(line), st.error(), path);
    }
    return {};
  }

  std::shared_ptr<logger::Logger> logger_;
  mutable std::shared_mutex mu_;
  NetData data_;
  // Refreshes and drops run one at a time; Contains never waits for a
  // refresh's file reading.
  std::mutex refresh_mu_;
  FileChecker checker_;
};

struct Global {
  std::mutex mu;
  std::shared_ptr<APIWithLifecycle> cache = std::make_shared<NoOpAPIWithLifecycle>();
  bool initialised = false;
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

}  // namespace

std::shared_ptr<APIWithLifecycle> New(const std::vector<std::string>& files) { return std::make_shared<Cache>(files); }

void InitCSFCache(const std::vector<std::string>& files) {
  Global& g = G();
  std::lock_guard lk(g.mu);
  if (g.initialised) return;
  g.cache = New(files);
  g.initialised = true;
}

std::shared_ptr<API> CacheAPI() {
  Global& g = G();
  std::lock_guard lk(g.mu);
  return g.cache;
}

std::shared_ptr<Lifecycle> CacheLifecycle() {
  Global& g = G();
  std::lock_guard lk(g.mu);
  return g.cache;
}

}  // namespace tarrowind::common::cache::csf

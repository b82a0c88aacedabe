#include "tarrowind/common/ipset/model/sets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/textfmt.h"
#include "base/oserror.h"
#include "base/unixtime.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipecho/ipecho.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/subsys/calvernet/calvernet.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::common::ipset::model {
// --- common single-set shape --------------------------------------------------------

std::string SingleIPSet::GetName(Protocol p) const { return SetName(p, own_part_); }

base::Status SingleIPSet::CreateWithName(const std::string& name, Protocol p) {
  auto def = libipset::HashSet(name).WithDataType("net").WithFamily(p.AsVersionString()).WithMaxElem(max_elem_).WithTimeout(0);
  if (auto st = IpsetApi().CreateHashSet(def); !st) return base::Fail(base::Errorf("failed to create ipset: {}", st.error()));
  return Fill(name, p, &def);
}

base::Result<int64_t> SingleIPSet::Count(Protocol p) const {
  int64_t n = 0;
  if (auto st = ForEachEntry(p, [&](std::string_view, int64_t) { ++n; }); !st) return base::Fail(st.error());
  return n;
}

base::Status SingleIPSet::RestoreWithName(const std::string& name, Protocol p) { return Fill(name, p, nullptr); }

base::Status SingleIPSet::Fill(const std::string& name, Protocol p, const libipset::HashSet* created) {
  auto batch = libipset::NewBatch();
  // ipset learns the set's type from a create line of the same batch and
  // otherwise asks the kernel again for every line, which doubles the time of
  // a large fill; with "-exist" the line leaves the set just created as it is.
  bool first = true;
  // A source larger than the set fills the set to its limit: refusing the
  // whole fill would keep the old contents for good, and with them entries
  // the source no longer has. What is left out is logged.
  int64_t added = 0, left_out = 0;
  std::string first_left_out;
  // The source is read to its end before anything reaches the kernel, so a
  // source failure never leaves a partial batch behind.
  auto st = ForEachEntry(p, [&](std::string_view entry, int64_t expires) {
    if (added == max_elem_) {
      if (left_out++ == 0) first_left_out = entry;
      return;
    }
    if (first && created) batch.CreateHashSet(*created);
    first = false;
    // The time left is taken as the line goes to ipset, not now: reading a
    // large source, and waiting for ipset, take a while.
    batch.AddItemUntil(name, entry, expires);
    ++added;
  });
  if (!st) return st;
  if (left_out > 0)
    logger::S()->Errorf("ipset {} is full: {} of {} entries left out, the set holds at most {} (first left out: {})",
                        GetName(p), left_out, added + left_out, max_elem_, first_left_out);
  return RunFill(batch);
}

// --- list-table sets ---------------------------------------------------------------

namespace {

// An entry in the form the kernel keeps it (host bits cleared), packed: a
// large set is compared without a text per entry.
struct EntryKey {
  std::array<uint8_t, 16> addr{};
  uint8_t bits = 0;
  auto operator<=>(const EntryKey&) const = default;
};

std::optional<EntryKey> KeyOf(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto a = ip::ParseAddr(text);
    if (!a) return std::nullopt;
    return EntryKey{a->As16(), static_cast<uint8_t>(a->BitLen())};
  }
  auto pf = ip::ParsePrefix(text);
  if (!pf) return std::nullopt;
  return EntryKey{ip::Masked(*pf).addr().As16(), static_cast<uint8_t>(pf->Bits())};
}

}  // namespace

std::string IplistTypeToIpsetName(std::string_view list_type, bool full_access) {
  if (list_type == messages::kGray) return "graylist";
  if (list_type == messages::kBlack) return "blacklist";
  if (list_type == messages::kWhite) return full_access ? "whitelist.full_access" : "whitelist";
  if (list_type == messages::kGraySplashscreen) return "graysplashlist";
  throw std::logic_error(fmt::format("unsupported IpListType type: {}", list_type));
}

IplistIPSet::IplistIPSet(db::Database& database, std::string list_type, bool full_access)
    : SingleIPSet(IplistTypeToIpsetName(list_type, full_access), kIplistMaxElem),
      db_(&database),
      list_type_(std::move(list_type)),
      full_access_(full_access) {}

base::Status IplistIPSet::ForEachEntry(Protocol p, const Add& add) const {
  const auto& ro = db_->RO();
  if (!ro) return base::Fail(fmt::format("failed to load quorvantel {}: database is not open", list_type_));
  std::optional<base::Error> failed;
  // The rows live at `now`.
  const int64_t now = base::UnixNow();
  db::SelectIPsFromIpListFiltered(*ro, list_type_, p.Int(), full_access_, now)([&](base::Result<db::IpExpiry> row) {
    if (!row) {
      failed = row.error();
      return false;
    }
    const std::string& text = row->ip;
    if (text.empty()) {
      logger::S()->Warnf("Skipping empty IP in iplist {}", list_type_);
      return true;
    }
    // Other programs of the product write this table too.
    auto entry = CheckEntry(text, p);
    if (!entry) {
      logger::S()->Warnf("Skipping invalid IP {} in iplist {}: {}", base::Quote(text), list_type_, entry.error());
      return true;
    }
    add(*entry, row->expiration);
    return true;
  });
  if (failed) return base::Fail(base::Errorf("failed to load quorvantel {}: {}", list_type_, *failed));
  if (full_access_) add(Loopback(p));
  return {};
}

base::Result<bool> IplistIPSet::MatchesRows(Protocol p) const {
  const std::string name = GetName(p);
  // Blocks and unblocks go on while the set and the rows are read, each
  // reaching the rows first and the set a moment later: the entries they
  // touch meanwhile are in flux, and are left out of the comparison.
  const auto changes = IpsetApi().KeepChanges(name);
  struct Held {
    EntryKey key;
    int32_t timeout = 0;
    int32_t want = 0;  // the time left of its first row
    bool matched = false;
  };
  std::vector<Held> held;
  if (auto n = IpsetApi().GetIpsetCount(name); n && *n > 0) held.reserve(static_cast<size_t>(*n));
  bool strange = false;  // an entry the set should never hold
  const int64_t started = base::UnixNow();
  auto listed = IpsetApi().ForEachMember(name, [&](std::string_view entry, int64_t timeout) {
    auto key = KeyOf(entry);
    if (!key) {
      strange = true;
      return;
    }
    held.push_back(Held{*key, static_cast<int32_t>(std::min(timeout, libipset::kMaxTimeout))});
  });
  if (!listed) return base::Fail(base::Errorf("failed to list {}: {}", name, listed.error()));
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.key < b.key; });
  auto find = [&](const EntryKey& key) -> Held* {
    auto it = std::lower_bound(held.begin(), held.end(), key, [](const Held& h, const EntryKey& k) { return h.key < k; });
    return it != held.end() && it->key == key ? &*it : nullptr;
  };

  // Rows without an entry; past a few, the set differs whatever arrives.
  constexpr size_t kMaxAbsent = 64;
  std::vector<EntryKey> absent;
  bool same = !strange;
  const int64_t read_at = base::UnixNow();
  auto read = ForEachEntry(p, [&](std::string_view entry, int64_t expires) {
    const int64_t left = expires == 0 ? 0 : expires - read_at;
    if (!same) return;
    auto key = KeyOf(entry);
    Held* h = key ? find(*key) : nullptr;
    if (!h) {
      if (!key || absent.size() == kMaxAbsent) same = false;
      else absent.push_back(*key);
      return;
    }
    if (h->matched) return;  // the same entry in another row
    h->matched = true;
    h->want = static_cast<int32_t>(std::min(left, libipset::kMaxTimeout));
  });
  if (!read) return base::Fail(read.error());
  if (!same) return false;

  std::vector<EntryKey> touched;
  for (const auto& e : changes->Entries())
    if (auto key = KeyOf(e)) touched.push_back(*key);
  std::sort(touched.begin(), touched.end());
  auto inFlux = [&](const EntryKey& k) { return std::binary_search(touched.begin(), touched.end(), k); };
  for (const auto& k : absent)
    if (!inFlux(k)) return false;
  // The kernel counts down while the rows are read: a timeout may be short
  // of its row's by that long.
  const int64_t slack = base::UnixNow() - started + 2;
  for (const auto& h : held) {
    const bool differs = !h.matched || (h.want == 0) != (h.timeout == 0) || h.timeout > h.want + slack ||
                         h.timeout < h.want - slack;
    if (differs && !inFlux(h.key)) return false;
  }
  return true;
}

IplistIPSetWhite::IplistIPSetWhite(db::Database& d) : IplistIPSet(d, std::string(messages::kWhite), false) {}
IplistIPSetBlack::IplistIPSetBlack(db::Database& d) : IplistIPSet(d, std::string(messages::kBlack), false) {}
IplistIPSetWhiteFullAccess::IplistIPSetWhiteFullAccess(db::Database& d)
    : IplistIPSet(d, std::string(messages::kWhite), true) {}
IplistIPSetGray::IplistIPSetGray(db::Database& d) : IplistIPSet(d, std::string(messages::kGray), false) {}
IplistIPSetGraySplashscreen::IplistIPSetGraySplashscreen(db::Database& d)
    : IplistIPSet(d, std::string(messages::kGraySplashscreen), false) {}

base::Result<bool> IplistIPSetGray::IsEnabled() const {
  auto cfg = CalverNetSection();
  if (!cfg) return base::Fail(cfg.error());
  if (!cfg->Enable) return false;
  return subsys::calvernet::ExpectsTraffic();
}

base::Result<bool> IplistIPSetGraySplashscreen::IsEnabled() const {
  auto cfg = CalverNetSection();
  if (!cfg) return base::Fail(cfg.error());
  if (!cfg->Enable || !cfg->SplashScreen) return false;
  return subsys::calvernet::ExpectsTraffic();
}

// --- ignore-list and remote-proxy sets --------------------------------------------------

namespace {

// Walks the one text column of a query's rows. A row that cannot be read is
// logged and skipped; `query_failed` names the query in its error.
base::Status ForEachText(db::DB& db, std::string_view sql, std::string_view query_failed,
                         const std::function<void(const std::string&)>& each, std::optional<int> version) {
  auto rows = version ? db.Query(sql, *version) : db.Query(sql);
  if (!rows) return base::Fail(base::Errorf("{}: {}", query_failed, rows.error()));
  while (rows->Next()) {
    std::string text;
    if (auto st = rows->Scan(text); !st) {
      logger::S()->Errorf("failed to scan network: {}", st.error());
      continue;
    }
    each(text);
  }
  if (auto st = rows->Err(); !st) return base::Fail(base::Errorf("error iterating rows: {}", st.error()));
  return {};
}

// What the two sets of networks other programs list are filled from.
const db::Statement kIgnoreNetworksQuery("SELECT ip FROM ignore_list WHERE version = ?");
const db::Statement kRemoteProxyNetworksQuery(
    "SELECT rp.network FROM remote_proxy rp INNER JOIN remote_proxy_group rpg ON rp.group_id = rpg.id "
    "WHERE rpg.enabled = 1");

}  // namespace

IPSetIgnore::IPSetIgnore(std::shared_ptr<db::DB> db) : SingleIPSet("ignorelist", kIgnoreMaxElem), db_(std::move(db)) {}

std::shared_ptr<IPSetIgnore> NewIPSetIgnore(std::initializer_list<DBOption> opts) {
  auto o = ApplyOptions(IPSetDBOptsData{db::Instance().RW()}, opts);
  return std::make_shared<IPSetIgnore>(o.db);
}

base::Status IPSetIgnore::ForEachEntry(Protocol p, const Add& add) const {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Errorf("failed to get ignore networks: {}", e)); };
  if (!db_) return wrap(base::Error("failed to query ignore networks: database is not open"));
  auto st = ForEachText(
      *db_, kIgnoreNetworksQuery, "failed to query ignore networks",
      [&](const std::string& text) {
        // Other programs of the product write this table.
        auto entry = CheckEntry(text, p);
        if (!entry) {
          logger::S()->Warnf("Skipping invalid ignore_list entry {}: {}", base::Quote(text), entry.error());
          return;
        }
        add(*entry);
      },
      p.Int());
  if (!st) return wrap(st.error());
  return {};
}

IPSetRemoteProxy::IPSetRemoteProxy(std::shared_ptr<db::DB> db)
    : SingleIPSet("remote_proxy", kRemoteProxyMaxElem), db_(std::move(db)) {}

std::shared_ptr<IPSetRemoteProxy> NewIPSetRemoteProxy(std::initializer_list<DBOption> opts) {
  auto o = ApplyOptions(IPSetDBOptsData{db::Instance().RW()}, opts);
  return std::make_shared<IPSetRemoteProxy>(o.db);
}

base::Result<bool> IPSetRemoteProxy::IsEnabled() const { return IsCalvernetIPSetEnabled(); }

base::Status IPSetRemoteProxy::ForEachEntry(Protocol p, const Add& add) const {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Errorf("failed to get remote proxy networks: {}", e)); };
  if (!db_) return wrap(base::Error("failed to query remote proxy networks: database is not open"));
  const std::string family = p.AsVersionString();
  auto st = ForEachText(
      *db_, kRemoteProxyNetworksQuery, "failed to query remote proxy networks",
      [&](const std::string& text) {
        auto version = ip::DetermineIPVersion(text);
        if (!version) {
          logger::S()->Warnf("invalid network {}: {}", text, version.error());
          return;
        }
        if (*version != family) return;
        auto entry = CheckEntry(text, p);
        if (!entry) {
          logger::S()->Warnf("invalid network {}: {}", text, entry.error());
          return;
        }
        add(*entry);
      },
      std::nullopt);
  if (!st) return wrap(st.error());
  return {};
}

// --- host-address allow set ----------------------------------------------------------

IPSetWhitelistHostIPs::IPSetWhitelistHostIPs(std::shared_ptr<ipecho::IPEchoAPI> echo)
    : SingleIPSet("whitelist.host_ips", kHostIPsMaxElem), echo_(std::move(echo)) {}

base::Status IPSetWhitelistHostIPs::ForEachEntry(Protocol p, const Add& add) const {
  const std::string family = p.AsVersionString();
  std::set<std::string> entries;
  auto keep = [&](const std::string& text, std::string_view source) {
    auto entry = CheckEntry(text, p);
    if (!entry) {
      logger::S()->Warnf("Skipping {} {}: {}", source, base::Quote(text), entry.error());
      return;
    }
    entries.insert(std::move(*entry));
  };

  // Interface addresses, IPv6 ones as their /64 network.
  struct ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) {
    logger::S()->Errorf("failed to get network interfaces: {}", base::ErrnoError(errno));
  } else {
    for (auto* ifa = ifs; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_addr) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      const int af = ifa->ifa_addr->sa_family;
      const void* raw = nullptr;
      if (af == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      else if (af == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      else continue;
      if (!::inet_ntop(af, raw, buf, sizeof buf)) continue;
      std::string text(buf);
      if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
      auto line = ip::ProcessIPLine(text);
      if (!line) {
        logger::S()->Warnf("failed to process IP line {}: {}", text, line.error());
        continue;
      }
      if (line->version == family) keep(ip::IPv6To64Network(line->entry), "interface address");
    }
    ::freeifaddrs(ifs);
  }

  // The public address the maker's API sees. Only one address is taken: a
  // network here would allow every address in it ahead of the block lists.
  if (echo_) {
    auto rec = echo_->GetIP(base::Context::Background(), family);
    if (!rec) {
      logger::S()->Debugf("Failed to get NAT IP from IPEcho API: {}", rec.error());
    } else if (auto a = ip::ParseAddr(rec->IP); !a || !a->Zone().empty()) {
      logger::S()->Warnf("Skipping IP echo answer {}: not a single address", base::Quote(rec->IP));
    } else {
      keep(ip::IPv6To64Network(rec->IP), "IP echo answer");
    }
  }

  // Name servers, as written.
  const std::string path(kResolvConfPath);
  if (FILE* f = std::fopen(path.c_str(), "re"); !f) {
    logger::S()->Warnf("failed to open {}: {}", path, base::PathError("open", path, errno));
  } else {
    static const RE2 re("^nameserver ([a-zA-Z0-9._:]+)");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    errno = 0;
    while ((n = ::getline(&line, &cap, f)) >= 0) {
      std::string_view l(line, static_cast<size_t>(n));
      if (l.ends_with('\n')) l.remove_suffix(1);
      if (l.ends_with('\r')) l.remove_suffix(1);
      std::string server;
      if (!RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re, &server)) continue;
      auto version = ip::DetermineIPVersion(server);
      if (!version) {
        logger::S()->Warnf("invalid IP in resolv.conf: {}: {}", server, version.error());
        continue;
      }
      if (*version == family) keep(server, "name server");
      errno = 0;
    }
    if (std::ferror(f)) logger::S()->Warnf("failed to read {}: {}", path, base::PathError("read", path, errno));
    std::free(line);
    std::fclose(f);
  }

  for (const auto& e : entries) add(e);
  return {};
}

// --- the IPSets collection --------------------------------------------------------------

std::vector<IPSetRestorablePtr> IPSets::GetAllIpsets() const {
  std::vector<IPSetRestorablePtr> out;
  for (const auto& m : members_) {
    auto enabled = m->IsEnabled();
    if (enabled && *enabled) out.push_back(m);
  }
  return out;
}

IPSetCountList IPSets::GetIpsetsCount(Protocol p) const { return CountIPSets(GetAllIpsets(), p); }

base::Status IPSets::Restore(Protocol p) const {
  std::vector<base::Error> failures;
  for (const auto& m : GetAllIpsets())
    if (auto st = m->Restore(p); !st) failures.push_back(base::Errorf("{}, {}", m->GetName(p), st.error()));
  if (failures.empty()) return {};
  return base::Fail(base::Error::Join(std::move(failures)));
}

std::shared_ptr<IPSets> NewIPSets(const std::string& api_url) {
  auto& database = db::Instance();
  return std::make_shared<IPSets>(std::vector<IPSetRestorablePtr>{
      NewIPSetStatic(),
      NewIPSetStaticRemoteProxy(),
      std::make_shared<IPSetWhitelistHostIPs>(ipecho::NewIPEchoAPI(api_url)),
      NewIPSetQTELStatic(),
      NewIPSetRemoteProxy(),
      std::make_shared<IplistIPSetWhite>(database),
      std::make_shared<IplistIPSetBlack>(database),
      std::make_shared<IplistIPSetGray>(database),
      std::make_shared<IplistIPSetGraySplashscreen>(database),
      std::make_shared<IplistIPSetWhiteFullAccess>(database),
      std::make_shared<IPSetCustomWhite>(),
      std::make_shared<IPSetCustomBlack>(),
      NewIPSetIgnore(),
  });
}

}  // namespace tarrowind::common::ipset::model

/*
 * Turns firewall settings, blocked-port rows and port allow-list files into the ipsets that rules
 * match on. In ALLOW mode each blocked port gets a set of the addresses exempt from the block; the
 * deny-mode classes load the configured open ports into bitmap sets and the allowed networks into
 * net,port sets. A further bitmap set holds the ports the web-shield detour must leave alone, and
 * is worked out under either mode. The fills written out here share one order: read and check the
 * source, flush the set, then load one batch. A source that cannot be read therefore leaves the
 * set's contents as they were.
 */
#include "tarrowind/common/ipset/model/portsets.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/ports.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/whitelist/files.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::ipset::model {
namespace {

// Highest port the parsers accept and the upper end of the bitmap sets. Tables indexed by port
// need one slot more than this, because port 0 is valid too.
constexpr int kMaxPort = 65535;

// One decimal port of at most five digits, nothing else.
std::optional<int> ParsePortNumber(std::string_view text) {
  // Five digits give at most 99999, so the conversion cannot overflow an int. A value such as
  // 65536 passes this test and is refused by the range test below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars succeeds on a valid prefix, so the end pointer has to be compared as well: "80a"
  // parses as 80 and stops at the "a". It also accepts a minus sign, and without the sign test
  // "-0" would pass as port 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || text.front() == '+')
    return std::nullopt;
  if (v > kMaxPort) return std::nullopt;
  return v;
}

// The null test comes before the dereference, so a call made before the reader is set up returns
// an error. Callers treat failure differently: IsPortBlockingModeAllow takes it as "not ALLOW",
// while GetPorts and GeneratePorts pass the error on.
base::Result<config_reader::Firewall> FirewallSection() {
  if (!ConfigReader()) return base::Fail("merged config reader not initialized");
  return ConfigReader()->GetSection<config_reader::Firewall>("FIREWALL");
}

// The result points into fw, so fw must outlive it. Null means that no list exists for the
// combination, for instance the protocol word "all"; GetPorts turns that into an empty list and
// not an error.
const std::vector<std::string>* ConfiguredList(const config_reader::Firewall& fw, TrafficDirection d, Protocol p,
                                               const NetworkPort& proto) {
  const bool v4 = p == firewall::IPv4, v6 = p == firewall::IPv6;
  const bool tcp = proto.value == "tcp", udp = proto.value == "udp";
  if (!(v4 || v6) || !(tcp || udp)) return nullptr;
  if (d == TrafficDirection::Input) {
    if (tcp) return v4 ? &fw.TCPInIPv4 : &fw.TCPInIPv6;
    return v4 ? &fw.UDPInIPv4 : &fw.UDPInIPv6;
  }
  if (tcp) return v4 ? &fw.TCPOutIPv4 : &fw.TCPOutIPv6;
  return v4 ? &fw.UDPOutIPv4 : &fw.UDPOutIPv6;
}

// Counts a port once however many ranges cover it: 80-82 and 81-90 give 11, not 13. The ranges
// must lie within 0 to kMaxPort, as those from CheckPortEntry do, because each port is used as an
// index unchecked.
int64_t DistinctPorts(const std::vector<PortRange>& ranges) {
  std::vector<bool> seen(kMaxPort + 1);
  int64_t n = 0;
  for (const auto& r : ranges)
    for (int port = r.first; port <= r.last; ++port)
      if (!seen[port]) seen[port] = true, ++n;
  return n;
}

// Spans the whole port range, so whatever CheckPortEntry accepts fits in the set. The deny-mode
// port sets and the no-redirect set are both created from this definition.
libipset::BitmapSet PortBitmap(const std::string& name) {
  return libipset::BitmapSet(name).WithDataType("port").WithRange(0, kMaxPort).WithTimeout(0);
}

}  // namespace

// --- port entries and protocol words ----------------------------------------------

base::Result<PortRange> CheckPortEntry(std::string_view entry) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("invalid port entry {}: {}", base::Quote(entry), why));
  };
  // The split is at the first hyphen, so any further hyphen ends up in the second half and fails
  // there: "1-2-3" becomes "1" and "2-3". A missing end, as in "-5" or "5-", leaves an empty half,
  // which is refused too.
  const auto dash = entry.find('-');
  if (dash == std::string_view::npos) {
    auto port = ParsePortNumber(entry);
    if (!port) return refuse("not a port from 0 to 65535");
    // A single port becomes a range of one, 80 giving {80, 80}, so callers loop over ranges
    // without a special case.
    return PortRange{*port, *port};
  }
  auto first = ParsePortNumber(entry.substr(0, dash));
  auto last = ParsePortNumber(entry.substr(dash + 1));
  if (!first || !last) return refuse("not a port or a range of two ports from 0 to 65535 joined by one hyphen");
  // Equal ends pass, so "80-80" is valid, while "90-80" is refused. Loops that run from first to
  // last rely on this order.
  if (*first > *last) return refuse("the range's first port is above its last");
  return PortRange{*first, *last};
}

base::Status CheckPort(int port) {
  if (port < 0 || port > kMaxPort) return base::Fail(fmt::format("invalid port {}: not from 0 to 65535", port));
  return {};
}

// The match is exact and case-sensitive, so "TCP" is refused. Other code here compares protocol
// words in the same lower-case form.
base::Status CheckProtocolWord(std::string_view word) {
  if (word == "all" || word == "tcp" || word == "udp") return {};
  return base::Fail(fmt::format("invalid protocol {}: not all, tcp or udp", base::Quote(word)));
}

// A bad entry does not stop the check. The entries and ranges kept run in parallel, the first with
// the original text for ipset and the second with the numbers for counting. For "80", "x" and
// "90-70", the result holds 80 alone and one error naming the other two. The error stays unset
// when nothing was refused.
CheckedPorts CheckPortEntries(const std::vector<std::string>& entries, std::string_view list) {
  CheckedPorts out;
  std::vector<std::string> refused;
  for (const auto& e : entries) {
    auto r = CheckPortEntry(e);
    if (!r) {
      refused.push_back(r.error().Message());
      continue;
    }
    out.entries.push_back(e);
    out.ranges.push_back(*r);
  }
  if (!refused.empty())
    out.refused = base::Error(fmt::format("{} entries refused: {}", list, fmt::join(refused, "; ")));
  return out;
}

// --- per-port ignore sets ----------------------------------------------------------

std::string PortIgnoreSetName(Protocol p, const NetworkPort& proto, int port) {
  // The word formatted here must stay the same as the one the IPSetPortSingle constructor gives
  // its base, or a rule using this name would refer to a different set. For tcp and 8080 it is
  // "ignored-by-tcp-8080", before SetName applies the family.
  return SetName(p, fmt::format("ignored-by-{}-{}", proto.value, port));
}

// The base is initialized before the members, so proto.value is still intact when the name is
// formatted and is moved into proto_ afterwards.
IPSetPortSingle::IPSetPortSingle(int port, NetworkPort proto, std::shared_ptr<db::DB> db)
    : SingleIPSet(fmt::format("ignored-by-{}-{}", proto.value, port), kPortIgnoreMaxElem),
      port_(port),
      proto_(std::move(proto)),
      db_(std::move(db)) {}

namespace {

// The exemption texts of one blocked row and family; a failed query or
// iteration ends the walk with its error.
base::Status WalkExemptions(const std::shared_ptr<db::DB>& db, int port, const NetworkPort& proto, Protocol p,
                            const std::function<void(const std::string&)>& each) {
  if (!db) return base::Fail("failed to query ignored IPs: database is not open");
  // The callback can only say whether to go on, so the error is carried out through this variable.
  // Rows seen before a failure have already been handed to the caller by then.
  std::optional<base::Error> failed;
  db::FetchIgnoredIPsForPortProto(*db, port, proto.value, p.Int())([&](base::Result<std::string> row) {
    if (!row) {
      failed = row.error();
      return false;
    }
    each(*row);
    return true;
  });
  if (failed) return base::Fail(*failed);
  return {};
}

}  // namespace

// A row that fails CheckEntry for this family costs only itself: it is logged and skipped, and the
// walk goes on. A failed query ends the walk with an error, possibly after some entries were
// already added.
base::Status IPSetPortSingle::ForEachEntry(Protocol p, const Add& add) const {
  auto st = WalkExemptions(db_, port_, proto_, p, [&](const std::string& text) {
    // The rows come from the port-blocking API, but other programs of the
    // product write the table too.
    auto entry = CheckEntry(text, p);
    if (!entry) {
      logger::S()->Warnf("Skipping invalid ignored_by_port_proto entry {}: {}", base::Quote(text), entry.error());
      return;
    }
    add(*entry);
  });
  if (!st) return base::Fail(base::Errorf("failed to get ignore IPs for port: {}", st.error()));
  return {};
}

// Runs the same walk that supplies the set's entries, so skipped rows are not counted. The partial
// count is dropped when the walk fails.
base::Result<int64_t> IPSetPortSingle::Count(Protocol p) const {
  int64_t n = 0;
  auto st = ForEachEntry(p, [&](std::string_view, int64_t) { ++n; });
  if (!st) {
    // The cause without the fill's own wrapping.
    const auto& causes = st.error().Causes();
    const base::Error cause = causes.empty() ? st.error() : causes.front();
    return base::Fail(base::Errorf("failed to get ignored IPs for port {}/{}: {}", port_, proto_.value, cause));
  }
  return n;
}

// A config that cannot be read gives false, just like any other mode, and the per-port ignore sets
// are then not listed at all.
bool IsPortBlockingModeAllow() {
  auto fw = FirewallSection();
  return fw && fw->PortBlockingMode == "ALLOW";
}

// One set for each blocked row, whose exemptions are not queried until the set is counted or
// filled. The return type has no room for an error, so a failed fetch is logged and yields an
// empty list.
std::vector<IPSetRestorablePtr> IPSetPort::Members() const {
  if (!IsPortBlockingModeAllow()) return {};
  if (!db_) return {};
  auto rows = db::FetchAllBlockedPortsDB(*db_);
  if (!rows) {
    logger::S()->Errorf("failed to fetch blocked ports: {}", rows.error());
    return {};
  }
  std::vector<IPSetRestorablePtr> out;
  for (const auto& r : *rows) out.push_back(std::make_shared<IPSetPortSingle>(r.Port, r.Proto, db_));
  return out;
}

std::vector<IPSetRestorablePtr> IPSetPort::GetAllIpsets() const { return Members(); }

IPSetCountList IPSetPort::GetIpsetsCount(Protocol p) const { return CountIPSets(Members(), p); }

// Takes its port and protocol pairs by family from FetchPortProtos, whereas IPSetPort builds a set
// for every blocked row.
std::vector<IPSetRestorablePtr> IPSetIgnoredByPort::Members(Protocol p) const {
  if (!IsPortBlockingModeAllow()) return {};
  if (!db_) return {};
  std::vector<IPSetRestorablePtr> out;
  std::optional<base::Error> failed;
  db::FetchPortProtos(*db_, p.Int())([&](base::Result<PortProtoPair> row) {
    if (!row) {
      failed = row.error();
      return false;
    }
    out.push_back(std::make_shared<IPSetPortSingle>(row->Port, row->Proto, db_));
    return true;
  });
  // Sets gathered before the failure are dropped as well, so callers get the complete list or an
  // empty one, not a part.
  if (failed) {
    logger::S()->Errorf("failed to fetch ignored by port port/proto pairs: {}", *failed);
    return {};
  }
  return out;
}

std::vector<IPSetRestorablePtr> IPSetIgnoredByPort::GetAllIpsets() const { return Members(firewall::IPv4); }

IPSetCountList IPSetIgnoredByPort::GetIpsetsCount(Protocol p) const { return CountIPSets(Members(p), p); }

// The read-write handle of the shared database instance is the starting value, and opts are
// applied over it.
std::shared_ptr<IPSetPort> NewIPSetPort(std::initializer_list<DBOption> opts) {
  return std::make_shared<IPSetPort>(ApplyOptions(IPSetDBOptsData{db::Instance().RW()}, opts).db);
}

std::shared_ptr<IPSetIgnoredByPort> NewIPSetIgnoredByPort(std::initializer_list<DBOption> opts) {
  return std::make_shared<IPSetIgnoredByPort>(ApplyOptions(IPSetDBOptsData{db::Instance().RW()}, opts).db);
}

// --- deny-mode port sets ----------------------------------------------------------------

std::string_view DirectionName(TrafficDirection d) { return d == TrafficDirection::Input ? "input" : "output"; }

// Returns raw text, with configured entries first and the built-in ports after them for tcp; udp
// has no built-in ports. Nothing is checked or de-duplicated here, so callers pass the result
// through CheckPortEntries.
base::Result<std::vector<std::string>> GetPorts(TrafficDirection d, Protocol p, const NetworkPort& proto) {
  auto fw = FirewallSection();
  if (!fw) return base::Fail(base::Errorf("reading FIREWALL config: {}", fw.error()));
  const auto* list = ConfiguredList(*fw, d, p, proto);
  if (!list) return std::vector<std::string>{};
  std::vector<std::string> out = *list;
  if (proto.value == "tcp") {
    const auto& builtin = d == TrafficDirection::Input ? kBuiltinInputTCPPorts : kBuiltinOutputTCPPorts;
    out.insert(out.end(), builtin.begin(), builtin.end());
  }
  return out;
}

// Makes the label that refusal messages carry, such as TCP_IN_IPv4, so that a bad entry can be
// traced to its list.
std::string PortListName(TrafficDirection d, Protocol p, const NetworkPort& proto) {
  std::string word = proto.value;
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
  return fmt::format("{}_{}_{}", word, d == TrafficDirection::Input ? "IN" : "OUT",
                     p == firewall::IPv4 ? "IPv4" : "IPv6");
}

std::string PortBlockingDenyModeIPSetManager::GetName(Protocol p) const {
  return SetName(p, fmt::format("{}-ports-{}", DirectionName(direction_), proto_.value));
}

// Counts ports, not entries: "80" and "1000-1002" add up to 4. Refused entries are left out, as
// they are in the fill, and do not make the count fail.
base::Result<int64_t> PortBlockingDenyModeIPSetManager::Count(Protocol p) const {
  auto ports = GetPorts(direction_, p, proto_);
  if (!ports) return base::Fail(ports.error());
  return DistinctPorts(CheckPortEntries(*ports, PortListName(direction_, p, proto_)).ranges);
}

// The set has to exist before the fill, which flushes it and adds to it by name. If the fill then
// fails, the error is returned and the new set stays in place.
base::Status PortBlockingDenyModeIPSetManager::CreateWithName(const std::string& name, Protocol p) {
  if (auto st = IpsetApi().CreateBitmapSet(PortBitmap(name)); !st)
    return base::Fail(base::Errorf("failed to create port ipset: {}", st.error()));
  return RestoreWithName(name, p);
}

base::Status PortBlockingDenyModeIPSetManager::RestoreWithName(const std::string& name, Protocol p) {
  // Reading comes before the flush, so an unreadable config returns early and the open ports
  // already in the set stay there.
  auto ports = GetPorts(direction_, p, proto_);
  if (!ports) return base::Fail(ports.error());
  // An entry ipset refuses would fail the whole batch after the flush and
  // leave the set of open ports empty; such entries are left out instead.
  auto checked = CheckPortEntries(*ports, PortListName(direction_, p, proto_));
  if (auto st = IpsetApi().FlushSet(name); !st)
    return base::Fail(base::Errorf("failed to flush port ipset: {}", st.error()));
  auto batch = libipset::NewBatch();
  for (const auto& e : checked.entries) batch.AddItem(name, e, 0);
  // With no valid entry there is nothing to load, and the flush above has already left the set
  // empty.
  if (!checked.entries.empty()) {
    if (auto st = RunFill(batch); !st) return base::Fail(base::Errorf("failed to restore port ipset: {}", st.error()));
  }
  // Refusals are reported last, once the valid entries are loaded. With "80" and "abc" configured,
  // port 80 is in the set and the caller still gets an error naming "abc", so an error from here
  // does not mean the set is empty.
  if (checked.refused) return base::Fail(*checked.refused);
  return {};
}

WhitelistedNetworksBlockingPortDenyModeIPSet::WhitelistedNetworksBlockingPortDenyModeIPSet(NetworkPort proto,
                                                                                           std::string directory)
    : proto_(std::move(proto)), directory_(std::move(directory)) {}

std::string WhitelistedNetworksBlockingPortDenyModeIPSet::GetName(Protocol p) const {
  return SetName(p, fmt::format("ports-ips-{}", proto_.value));
}

namespace {

// The "network,proto:port" elements of the allow-list files for the family.
base::Result<std::vector<std::string>> PortNetworkElements(const std::string& directory, const NetworkPort& proto,
                                                           Protocol p) {
  // The result is keyed by protocol, then by port. A protocol without entries gives an empty list,
  // while a load failure is returned as an error.
  auto loaded = whitelist::WhitelistPortIPsDenyMode().LoadFromPath(directory);
  if (!loaded) return base::Fail(loaded.error());
  std::vector<std::string> out;
  auto it = loaded->find(proto.value);
  if (it == loaded->end()) return out;
  const std::string family = p.AsVersionString();
  for (const auto& [port, records] : it->second) {
    for (const auto& rec : records) {
      // Records of the other family are passed over without a warning, since they belong to that
      // family's set. The string compared here is the same one the set is created with as its
      // family.
      if (rec.IPVersion != family) continue;
      // A network the set cannot hold (a prefix length of 0) would fail the
      // whole batch.
      if (auto e = CheckEntry(rec.IP, p); !e) {
        logger::S()->Warnf("Skipping port allow-list network {} for port {}: {}", base::Quote(rec.IP), port, e.error());
        continue;
      }
      // A network N allowed on tcp port 443 becomes "N,tcp:443". The same network listed under two
      // ports gives two elements, and each counts toward the set's size limit.
      out.push_back(fmt::format("{},{}:{}", rec.IP, proto.value, port));
    }
  }
  return out;
}

}  // namespace

// A load failure counts as 0 here, while RestoreWithName returns it as an error. Networks skipped
// as invalid are not counted.
base::Result<int64_t> WhitelistedNetworksBlockingPortDenyModeIPSet::Count(Protocol p) const {
  auto elements = PortNetworkElements(directory_, proto_, p);
  if (!elements) return 0;
  return static_cast<int64_t>(elements->size());
}

base::Status WhitelistedNetworksBlockingPortDenyModeIPSet::CreateWithName(const std::string& name, Protocol p) {
  // A hash set of this type holds one address family, so the IPv4 and IPv6 networks go into
  // separate sets.
  auto def = libipset::HashSet(name)
                 .WithDataType("net,port")
                 .WithFamily(p.AsVersionString())
                 .WithMaxElem(kPortNetworksMaxElem)
                 .WithTimeout(0);
  if (auto st = IpsetApi().CreateHashSet(def); !st)
    return base::Fail(base::Errorf("failed to create port-networks ipset: {}", st.error()));
  return RestoreWithName(name, p);
}

base::Status WhitelistedNetworksBlockingPortDenyModeIPSet::RestoreWithName(const std::string& name, Protocol p) {
  // Loaded before the flush, so a failure to read the files keeps the networks that are already in
  // the set.
  auto elements = PortNetworkElements(directory_, proto_, p);
  if (!elements) return base::Fail(elements.error());
  if (auto st = IpsetApi().FlushSet(name); !st)
    return base::Fail(base::Errorf("failed to flush port-networks ipset: {}", st.error()));
  // This test has to follow the flush: when the last network is removed from the files, the set
  // must still be emptied.
  if (elements->empty()) return {};
  auto batch = libipset::NewBatch();
  for (const auto& e : *elements) batch.AddItem(name, e, 0);
  if (auto st = RunFill(batch); !st)
    return base::Fail(base::Errorf("failed to restore port-networks ipset: {}", st.error()));
  return {};
}

// While disabled, this object lists no sets, and counting and restoring do nothing either,
// although ipsets_ stays filled.
std::vector<IPSetRestorablePtr> PortBlockingDenyModeIPSet::GetAllIpsets() const {
  if (!enabled()) return {};
  return ipsets_;
}

IPSetCountList PortBlockingDenyModeIPSet::GetIpsetsCount(Protocol p) const {
  if (!enabled()) return {};
  return CountIPSets(ipsets_, p);
}

// Every member is tried even after one fails, so a bad entry in the tcp list does not keep the udp
// or network sets from being refreshed. Each error is prefixed with its set's name, and all of
// them are joined into one.
base::Status PortBlockingDenyModeIPSet::Restore(Protocol p) const {
  if (!enabled()) return {};
  std::vector<base::Error> failures;
  for (const auto& m : ipsets_)
    if (auto st = m->Restore(p); !st) failures.push_back(base::Errorf("{}, {}", m->GetName(p), st.error()));
  if (failures.empty()) return {};
  return base::Fail(base::Error::Join(std::move(failures)));
}

InputPortBlockingDenyModeIPSet::InputPortBlockingDenyModeIPSet(std::string ports_dir)
    : PortBlockingDenyModeIPSet(TrafficDirection::Input) {
  // ipsets_ belongs to the base class, so it is assigned in the body and cannot go in the
  // initializer list. Restore works through the members in this order. ports_dir is copied because
  // two sets need it.
  ipsets_ = {
      std::make_shared<PortBlockingDenyModeIPSetManager>(TrafficDirection::Input, NetworkPort{"tcp"}),
      std::make_shared<PortBlockingDenyModeIPSetManager>(TrafficDirection::Input, NetworkPort{"udp"}),
      std::make_shared<WhitelistedNetworksBlockingPortDenyModeIPSet>(NetworkPort{"tcp"}, ports_dir),
      std::make_shared<WhitelistedNetworksBlockingPortDenyModeIPSet>(NetworkPort{"udp"}, ports_dir),
  };
}

OutputPortBlockingDenyModeIPSet::OutputPortBlockingDenyModeIPSet()
    : PortBlockingDenyModeIPSet(TrafficDirection::Output) {
  // Outgoing traffic has port sets only; the allow-list networks are built for the input direction
  // alone.
  ipsets_ = {
      std::make_shared<PortBlockingDenyModeIPSetManager>(TrafficDirection::Output, NetworkPort{"tcp"}),
      std::make_shared<PortBlockingDenyModeIPSetManager>(TrafficDirection::Output, NetworkPort{"udp"}),
  };
}

std::shared_ptr<InputPortBlockingDenyModeIPSet> NewInputPortBlockingDenyModeIPSet() {
  return std::make_shared<InputPortBlockingDenyModeIPSet>(whitelist::kPortWhitelistDir);
}

std::shared_ptr<OutputPortBlockingDenyModeIPSet> NewOutputPortBlockingDenyModeIPSet() {
  return std::make_shared<OutputPortBlockingDenyModeIPSet>();
}

// --- no-redirect port set ----------------------------------------------------------------

SingleIPSetNoRedirectPort::SingleIPSetNoRedirectPort(WSModeGetter mode, db::Database* database)
    : mode_(std::move(mode)), db_(database) {}

// Lets code that holds no set object find the same name that GetName returns.
std::string NoRedirectPortSetName(Protocol p) { return SetName(p, "no-redirect-port"); }

std::string SingleIPSetNoRedirectPort::GetName(Protocol p) const { return NoRedirectPortSetName(p); }

// Works out which of the redirected ports are closed to the public and so must skip the detour.
// Suppose 80 and 443 are redirected: with only 80 open in DENY mode the result is 443, and with
// 443/tcp and 80/udp blocked in ALLOW mode it is 443 again. The result is sorted and free of
// duplicates.
base::Result<std::vector<int>> SingleIPSetNoRedirectPort::GeneratePorts(Protocol p) const {
  auto fw = FirewallSection();
  if (!fw) return base::Fail(base::Errorf("failed to get firewall config: {}", fw.error()));

  // A mode that cannot be read counts as none, which redirects like any mode
  // but apache.
  std::optional<subsys::calvernet_mode::Mode> mode;
  if (mode_) {
    if (auto m = mode_(); m) mode = *m;
  }
  logger::S()->Infof("Current ws mode {}", mode ? subsys::calvernet_mode::ModeName(*mode) : "");
  const auto redirected =
      subsys::calvernet::RedirectedToCalvernetPorts(mode.value_or(subsys::calvernet_mode::Mode::Standalone));

  std::set<int> out;
  if (fw->PortBlockingMode.empty()) {
    // No mode set (a fresh host, or no FIREWALL section): port blocking
    // makes no rules then, so it closes no port the detour must spare.
  } else if (fw->PortBlockingMode == "DENY") {
    // Only the TCP lists matter here, just as the ALLOW branch looks only at "tcp" and "all" rows.
    // The built-in ports are added because GetPorts opens them in the deny-mode set too; without
    // them they would be taken for closed.
    std::vector<std::string> entries = p == firewall::IPv4 ? fw->TCPInIPv4 : fw->TCPInIPv6;
    entries.insert(entries.end(), kBuiltinInputTCPPorts.begin(), kBuiltinInputTCPPorts.end());
    // Entries that are no port or range open nothing (the deny-mode sets
    // refuse them by name).
    std::vector<bool> open(kMaxPort + 1);
    for (const auto& e : entries) {
      auto r = CheckPortEntry(e);
      if (!r) continue;
      for (int port = r->first; port <= r->last; ++port) open[port] = true;
    }
    // The port is used as an index unchecked, so the redirected ports must lie within 0 to
    // kMaxPort.
    for (auto port : redirected)
      if (!open[port]) out.insert(port);
  } else if (fw->PortBlockingMode == "ALLOW") {
    // An unreadable table fails the computation: taken as "nothing blocked",
    // it would empty the set and let the web-shield detour reach blocked ports.
    const auto ro = db_ ? db_->RO() : nullptr;
    if (!ro) return base::Fail("Couldn't fetch blacklisted ports: database is not open");
    auto rows = db::FetchAllBlockedPortsDB(*ro);
    if (!rows) {
      logger::S()->Errorf("Couldn't fetch blacklisted ports: {}", rows.error());
      return base::Fail(base::Errorf("Couldn't fetch blacklisted ports: {}", rows.error()));
    }
    // A block on udp alone does not close the port for tcp, so such rows are ignored. The family
    // plays no part in this branch, so IPv4 and IPv6 get the same ports.
    std::set<int> blocked;
    for (const auto& r : *rows)
      if (r.Proto.value == "all" || r.Proto.value == "tcp") blocked.insert(r.Port);
    for (auto port : redirected)
      if (blocked.contains(port)) out.insert(port);
  } else {
    // The comparison is exact, so "deny" ends up here too. The error stops RestoreWithName before
    // its flush, and the set keeps its contents.
    return base::Fail(fmt::format("unsupported port blocking mode: {}", fw->PortBlockingMode));
  }
  return std::vector<int>(out.begin(), out.end());
}

// Passes a failure on, so an unreadable source is not mistaken for an empty set.
base::Result<int64_t> SingleIPSetNoRedirectPort::Count(Protocol p) const {
  auto ports = GeneratePorts(p);
  if (!ports) return base::Fail(base::Errorf("Couldn't fetch ports: {}", ports.error()));
  return static_cast<int64_t>(ports->size());
}

base::Status SingleIPSetNoRedirectPort::CreateWithName(const std::string& name, Protocol p) {
  if (auto st = IpsetApi().CreateBitmapSet(PortBitmap(name)); !st)
    return base::Fail(base::Errorf("failed to create no-redirect-port ipset: {}", st.error()));
  return RestoreWithName(name, p);
}

base::Status SingleIPSetNoRedirectPort::RestoreWithName(const std::string& name, Protocol p) {
  // Computed before the flush; otherwise a failed database read would leave the set empty, which
  // GeneratePorts returns an error to prevent.
  auto ports = GeneratePorts(p);
  if (!ports) return base::Fail(base::Errorf("failed to generate restore ops: {}", ports.error()));
  if (auto st = IpsetApi().FlushSet(name); !st)
    return base::Fail(base::Errorf("failed to flush no-redirect-port ipset: {}", st.error()));
  // Checked after the flush, so a result without ports clears the set instead of leaving old ports
  // behind.
  if (ports->empty()) return {};
  auto batch = libipset::NewBatch();
  for (int port : *ports) batch.AddItem(name, std::to_string(port), 0);
  if (auto st = RunFill(batch); !st)
    return base::Fail(base::Errorf("failed to restore no-redirect-port ipset: {}", st.error()));
  return {};
}

// Changes the live set by one port without recomputing the list. The next restore of the set
// flushes it, so a port added here stays only if GeneratePorts yields it as well.
base::Status SingleIPSetNoRedirectPort::AddItem(int port, Protocol p) {
  if (auto st = IpsetApi().AddItem(GetName(p), std::to_string(port), 0); !st)
    return base::Fail(base::Errorf("failed to add port {} to no-redirect ipset: {}", port, st.error()));
  return {};
}

// Like AddItem, this lasts until the next restore, which puts the port back if GeneratePorts still
// yields it.
base::Status SingleIPSetNoRedirectPort::DeleteItem(int port, Protocol p) {
  if (auto st = IpsetApi().DeleteItem(GetName(p), std::to_string(port)); !st)
    return base::Fail(base::Errorf("failed to delete port {} from no-redirect ipset: {}", port, st.error()));
  return {};
}

IPSetCountList IPSetNoRedirectPort::GetIpsetsCount(Protocol p) const { return CountIPSets({ipset_}, p); }

// Prefixes the error with the set's name, in the same form as the deny-mode Restore, so messages
// from both read alike.
base::Status IPSetNoRedirectPort::Restore(Protocol p) const {
  if (auto st = ipset_->Restore(p); !st) return base::Fail(base::Errorf("{}, {}", ipset_->GetName(p), st.error()));
  return {};
}

std::shared_ptr<SingleIPSetNoRedirectPort> NewSingleIPSetNoRedirectPort() {
  // The set is given a plain pointer to the shared instance and does not own it. It asks for the
  // read-only handle at each computation, unlike the per-port sets, which keep a shared handle.
  return std::make_shared<SingleIPSetNoRedirectPort>(subsys::calvernet_mode::Get, &db::Instance());
}

std::shared_ptr<IPSetNoRedirectPort> NewIPSetNoRedirectPort() {
  return std::make_shared<IPSetNoRedirectPort>(NewSingleIPSetNoRedirectPort());
}

}  // namespace tarrowind::common::ipset::model

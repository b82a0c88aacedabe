#include "tarrowind/common/ipset/model/model.h"

#include <fmt/format.h>

#include <string>

#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/common/ipset/model/syncsets.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/common/strategy_type.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::ipset::model {
namespace {

std::shared_ptr<config_reader::ConfigReader> g_reader;
std::shared_ptr<strategy::Strategy> g_strategy;
std::vector<IPSetCollectionPtr> g_collections;

}  // namespace

std::string IPSetCount::String() const {
  return fmt::format("{}(db: {}, actual: {})", Name, ExpectedCount, ActualCount);
}

std::string IPSetCountList::String() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ", ";
    out += (*this)[i].String();
  }
  return out + "]";
}

std::string SetName(Protocol p, std::string_view own_part) {
  return fmt::format("qtel.{}.{}", p.AsIPSetNamePart(), own_part);
}

std::string Family(Protocol p) {
  if (p == firewall::IPv4) return "inet";
  if (p == firewall::IPv6) return "inet6";
  firewall::UnsupportedProtocol(p);
}

const std::string& Loopback(Protocol p) {
  static const std::string v4 = "127.0.0.1", v6 = "::1";
  if (p == firewall::IPv4) return v4;
  if (p == firewall::IPv6) return v6;
  firewall::UnsupportedProtocol(p);
}

libipset::LibipsetApi& IpsetApi() {
  libipset::InitApi();
  return *libipset::Api();
}

base::Result<config_reader::CalverNet> CalverNetSection() {
  const auto reader = ConfigReader();
  if (!reader) return base::Fail("merged config reader not initialized");
  // A section that read once reads as its last value while it cannot be
  // read (the reader's rule), so the sets stay those of the rules.
  auto s = reader->GetSection<config_reader::CalverNet>("CALVERNET");
  if (s) {
    reader->ForgetFailure("ipset model: CALVERNET");
    return s;
  }
  // Before any section read, the web shield is off, as the start's rule set
  // takes it: refusing to judge would keep every rule of the first pass out.
  if (reader->NewFailure("ipset model: CALVERNET", s.error()))
    logger::S()->Errorf("Failed to get calvernet config from config: {}", s.error());
  return config_reader::CalverNet{};
}

void Init(std::shared_ptr<config_reader::ConfigReader> reader, std::shared_ptr<strategy::Strategy> strategy) {
  g_reader = std::move(reader);
  g_strategy = std::move(strategy);
}

const std::shared_ptr<config_reader::ConfigReader>& ConfigReader() { return g_reader; }
const std::shared_ptr<strategy::Strategy>& StrategyHolder() { return g_strategy; }

void InitEntities(const std::string& api_url) {
  // The order is the order in which required sets are listed and outdated
  // sets found. The deny-mode port, per-port ignore and no-redirect port
  // collections come before the IPSets collection, the country, blocked-port
  // and remote-list collections after it.
  const auto& rw = db::Instance().RW();
  SetCollections({NewInputPortBlockingDenyModeIPSet(), NewOutputPortBlockingDenyModeIPSet(), NewIPSetIgnoredByPort(),
                  NewIPSetNoRedirectPort(), NewIPSets(api_url), NewIPSetCountry(), NewIPSetPort(),
                  NewIPSetSyncIPListRecords(rw), NewIPSetSyncIPListPurpose(rw)});
}

const std::vector<IPSetCollectionPtr>& Collections() { return g_collections; }

void SetCollections(std::vector<IPSetCollectionPtr> collections) { g_collections = std::move(collections); }

base::Result<bool> DefaultIsPortBlockingDenyMode() {
  if (!g_reader) return false;
  auto fw = g_reader->GetSection<config_reader::Firewall>("FIREWALL");
  if (!fw) return base::Fail(base::Errorf("reading FIREWALL config: {}", fw.error()));
  if (fw->PortBlockingMode != "DENY") return false;
  return !(g_strategy && g_strategy->Value() == kStrategyCSFCoop);
}

std::function<base::Result<bool>()> IsPortBlockingDenyMode = DefaultIsPortBlockingDenyMode;

bool IsCSFCoopStrategy() { return g_strategy && g_strategy->Value() == kStrategyCSFCoop; }

base::Status DestroySetByName(const std::string& name) { return IpsetApi().DestroySet(name); }

base::Status IPSetRestorable::Create(Protocol p) { return CreateWithName(GetName(p), p); }
base::Status IPSetRestorable::Destroy(Protocol p) { return DestroySetByName(GetName(p)); }
base::Status IPSetRestorable::Flush(Protocol p) { return FlushSetByName(GetName(p)); }
base::Status IPSetRestorable::Restore(Protocol p) { return RestoreWithName(GetName(p), p); }

base::Status IPSetRestorable::FlushAndRestore(Protocol p) {
  const std::string name = GetName(p);
  if (auto st = FlushSetByName(name); !st) return st;
  return RestoreWithName(name, p);
}

base::Status FlushSetByName(const std::string& name) { return IpsetApi().FlushSet(name); }

int64_t GetActualSetCount(const std::string& name) {
  auto n = IpsetApi().GetIpsetCount(name);
  if (!n) {
    logger::S()->Warnf("Can't get set count for {}: {}", name, n.error());
    return 0;
  }
  return *n;
}

IPSetCount CountIPSet(const IPSetRestorablePtr& s, Protocol p) {
  std::string name = s->GetName(p);
  int64_t expected = 0;
  // A count that fails (most read the merged configuration) is said once
  // for each state of that file, not at every check.
  const std::string site = "set count " + name;
  if (auto n = s->Count(p); n) {
    expected = *n;
    if (g_reader) g_reader->ForgetFailure(site);
  } else if (!g_reader || g_reader->NewFailure(site, n.error())) {
    logger::S()->Errorf("Can't get the expected count of {}: {}", name, n.error());
  }
  if (const int64_t cap = s->Capacity(); cap > 0 && expected > cap) expected = cap;
  const int64_t actual = GetActualSetCount(name);
  return IPSetCount{std::move(name), s, expected, actual};
}

IPSetCountList CountIPSets(const std::vector<IPSetRestorablePtr>& sets, Protocol p) {
  IPSetCountList out;
  for (const auto& s : sets) out.push_back(CountIPSet(s, p));
  return out;
}

base::Result<std::string> CheckEntry(std::string_view text, Protocol p) {
  const bool want4 = p == firewall::IPv4;
  if (!want4 && p != firewall::IPv6) firewall::UnsupportedProtocol(p);
  // Rows and list files written by hand or by other programs often carry
  // blanks around a valid address; refusing them would leave it unblocked.
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  if (auto first = text.find_first_not_of(kBlanks); first == std::string_view::npos) text = {};
  else text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::string canonical;
  bool is4 = false;
  if (text.find('/') != std::string_view::npos) {
    auto prefix = ip::ParsePrefix(text);
    if (!prefix) return base::Fail("not an address or network");
    // A hash:net set takes prefix lengths from 1 up; /0 would fail the batch.
    if (prefix->Bits() == 0) return base::Fail("a network of prefix length 0 cannot be held by the set");
    is4 = prefix->addr().Is4();
    // IPv4 text that parses (no leading zeros anywhere) is already in its
    // canonical form; a large list is mostly IPv4 and spares the formatting.
    canonical = is4 ? std::string(text) : prefix->String();
  } else {
    auto addr = ip::ParseAddr(text);
    if (!addr) return base::Fail("not an address or network");
    if (!addr->Zone().empty()) return base::Fail("an address with a zone cannot be held by the set");
    is4 = addr->Is4();
    canonical = is4 ? std::string(text) : addr->String();
  }
  if (is4 != want4) return base::Fail(fmt::format("not an {} address or network", want4 ? "IPv4" : "IPv6"));
  return canonical;
}

base::Status RunFill(const libipset::BatchBuilder& batch, bool* full) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Errorf("failed to execute batch ipset operations: {}", e)); };
  if (auto st = batch.Err(); !st) return wrap(st.error());
  auto outcome = IpsetApi().ExecuteBatch(batch);
  if (!outcome) return wrap(outcome.error());
  if (full && outcome->full && !outcome->refused && outcome->missing_sets.empty()) {
    *full = true;
    return {};
  }
  if (!outcome->complete) return wrap(base::Error(outcome->Incomplete(batch.Size())));
  return {};
}

}  // namespace tarrowind::common::ipset::model

/*
 * Turns parsed networks and caller text into database rows, and holds the process-wide country
 * look-up that fills their country column. A network passes through CountryOf into the fields of a
 * fresh row; the builders then change that same row and return a shared pointer to it, so that
 * calls chain. The country is read once, while the row is built, so a row made before InitRepo
 * installs a look-up keeps an unset country.
 */
#include <atomic>
#include <chrono>

#include "base/textfmt.h"
#include "base/unixtime.h"
#include "tarrowind/common/db/models/country.h"
#include "tarrowind/common/db/models/iplist.h"
#include "tarrowind/common/db/models/ports.h"

namespace tarrowind::common::db::models {

namespace {
// Created on first use and never deleted, so it stays valid even while other static objects are
// being destroyed. It starts with a NoOpRepo, which lets Repo() dereference it without a null
// check.
std::shared_ptr<const repo>& Current() {
  static auto* r = new std::shared_ptr<const repo>(std::make_shared<NoOpRepo>());
  return *r;
}
}  // namespace

// The old look-up is let go here, so a reference taken from Repo() earlier must not be used after
// this call.
void InitRepo(std::shared_ptr<const ip::GeoGetterAPI> geo) {
  if (geo) Current() = std::make_shared<repoImpl>(std::move(geo));
  else Current() = std::make_shared<NoOpRepo>();
}
const repo& Repo() { return *Current(); }

std::optional<std::string> CountryOf(const ip::IPNetwork& n) {
  // A network without a valid address has no bytes to look up, so it counts as a country that is
  // not known.
  if (!n.Address.IsValid()) return std::nullopt;
  auto c = Repo().GetCountryCode(ip::AddrToIP(n.Address));
  if (!c) return std::nullopt;
  return std::to_string(*c);
}

// ---- iplist ----

IpListModelPtr IpListModel::WithExpiration(int64_t v) { Expiration = v; return shared_from_this(); }
// Like the other builders, this needs a row that a shared_ptr already owns; on a plain object
// shared_from_this() throws std::bad_weak_ptr.
IpListModelPtr IpListModel::WithDeep(int64_t v) { Deep = v; return shared_from_this(); }
IpListModelPtr IpListModel::WithScope(ListScope v) { Scope = std::move(v); return shared_from_this(); }
IpListModelPtr IpListModel::WithComment(std::string v) { Comment = std::move(v); return shared_from_this(); }
IpListModelPtr IpListModel::WithImportedFrom(std::string v) { ImportedFrom = std::move(v); return shared_from_this(); }
// The flag builders can only switch a flag on. AutoWhitelisted and FullAccess are optional, so a
// row without the call keeps them unset, which differs from 0.
IpListModelPtr IpListModel::WithCaptchaPassed() { CaptchaPassed = 1; return shared_from_this(); }
IpListModelPtr IpListModel::WithManual() { Manual = 1; return shared_from_this(); }
IpListModelPtr IpListModel::WithAutoWhitelisted() { AutoWhitelisted = 1; return shared_from_this(); }
IpListModelPtr IpListModel::WithFullAccess() { FullAccess = 1; return shared_from_this(); }

IpListModelPtr NewIpListModelFromPipnet(const ip::IPNetwork& n, IpListType list) {
  auto m = std::make_shared<IpListModel>();
  m->CountryId = CountryOf(n);
  m->IpStr = n.ToString();
  m->ListName = std::move(list);
  m->Ctime = base::UnixNow();
  m->NetworkAddress = n.PackedAddress;
  m->Netmask = n.PackedNetmask;
  m->Version = n.Version;
  // New rows begin with the local scope; WithScope replaces it.
  m->Scope = ListScope(messages::kScopeLocal);
  return m;
}

base::Result<IpListModelPtr> NewIpListModelFromStr(std::string_view text, IpListType list) {
  auto n = ip::NewPackedIPNetwork(text);
  if (!n) return base::Fail(fmt::format("invalid address {}", base::Quote(text)));
  return NewIpListModelFromPipnet(*n, std::move(list));
}

// ---- ports ----

NetworkPort NewNetworkPort(std::string_view text) {
  // The match is exact and case-sensitive: "tcp" is kept, while "TCP" and "icmp" give the empty
  // word.
  if (text == "all" || text == "tcp" || text == "udp") return {std::string(text)};
  return {};
}

// Each inner pair begins with a string, so the JSON library builds an object and not an array:
// {"port":22,"proto":"tcp"}.
void to_json(nlohmann::json& j, const PortProtoPair& p) { j = {{"port", p.Port}, {"proto", p.Proto.value}}; }
void from_json(const nlohmann::json& j, PortProtoPair& p) {
  // A missing key falls back to 0 or the empty word; a value of the wrong JSON type throws.
  p.Port = j.value("port", 0);
  p.Proto = NetworkPort{j.value("proto", std::string())};
}

BlockedPortModelPtr NewBlockedPort() { return std::make_shared<BlockedPortModel>(); }
BlockedPortModelPtr BlockedPortModel::WithPort(int port) { Port = port; return shared_from_this(); }
BlockedPortModelPtr BlockedPortModel::WithNetworkPort(NetworkPort proto) { Proto = std::move(proto); return shared_from_this(); }
BlockedPortModelPtr BlockedPortModel::WithComment(std::string comment) { Comment = std::move(comment); return shared_from_this(); }

// PortProtoId stays 0 here, because the network alone does not tell which blocked port it belongs
// to. It has to be set before the row is written.
IgnoredByPortProtoModelPtr NewIgnoredByPortProtoModelFromPipnet(const ip::IPNetwork& n) {
  auto m = std::make_shared<IgnoredByPortProtoModel>();
  m->Ip = n.PackedNetworkString();
  m->NetworkAddress = n.PackedAddress;
  m->Netmask = n.PackedNetmask;
  m->Version = n.Version;
  m->CountryId = CountryOf(n);
  return m;
}
IgnoredByPortProtoModelPtr IgnoredByPortProtoModel::WithComment(std::string comment) { Comment = std::move(comment); return shared_from_this(); }
IgnoredByPortProtoModelPtr IgnoredByPortProtoModel::WithPortProtoId(int64_t id) { PortProtoId = id; return shared_from_this(); }

}  // namespace tarrowind::common::db::models

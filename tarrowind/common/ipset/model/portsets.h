#pragma once
// The sets of port blocking. In ALLOW mode every blocked port of the
// database has one set per family of the addresses still allowed on it; in
// DENY mode the open ports of each direction and the networks allowed per
// port live in sets of their own. In both modes the no-redirect set holds the
// closed ports that would otherwise be sent to the web shield, so that the
// detour does not open them.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/db/models/ports.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::common::config_reader {
struct Firewall;
}
namespace tarrowind::common::whitelist {
class WhitelistPortIPsDenyMode;
}

namespace tarrowind::common::ipset::model {

using db::models::NetworkPort;
using db::models::PortProtoPair;

// --- port entries and protocol words ----------------------------------------------

struct PortRange {
  int first = 0;
  int last = 0;
};

// A port entry as the FIREWALL lists hold it: one decimal port, or two joined
// by one hyphen with the first not above the second, each within 0-65535.
// Anything else fails with an error that names the entry.
base::Result<PortRange> CheckPortEntry(std::string_view entry);
// A port of a blocked row or a caller: 0-65535.
base::Status CheckPort(int port);
// A protocol word of a blocked row or a caller: "all", "tcp" or "udp".
base::Status CheckProtocolWord(std::string_view word);

// --- per-port ignore sets ----------------------------------------------------------

inline constexpr int64_t kPortIgnoreMaxElem = 65536;

// "qtel.<family>.ignored-by-<proto>-<port>".
std::string PortIgnoreSetName(Protocol p, const NetworkPort& proto, int port);

// The addresses still allowed on one blocked port and protocol word, one set
// per family, from the exemption rows of the database.
class IPSetPortSingle : public SingleIPSet {
 public:
  IPSetPortSingle(int port, NetworkPort proto, std::shared_ptr<db::DB> db);
  base::Result<int64_t> Count(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }
  int Port() const { return port_; }
  const NetworkPort& Proto() const { return proto_; }

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  int port_;
  NetworkPort proto_;
  std::shared_ptr<db::DB> db_;
};

// Whether FIREWALL port_blocking_mode is exactly "ALLOW" now (a read error
// counts as not).
bool IsPortBlockingModeAllow();

// One member per blocked row, while ALLOW mode holds.
class IPSetPort : public IPSetCollection {
 public:
  explicit IPSetPort(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  IPSetCountList GetIpsetsCount(Protocol p) const override;

 private:
  std::vector<IPSetRestorablePtr> Members() const;
  std::shared_ptr<db::DB> db_;
};

// One member per blocked row that has exemptions of the family, while ALLOW
// mode holds. GetAllIpsets lists the rows with IPv4 exemptions.
class IPSetIgnoredByPort : public IPSetCollection {
 public:
  explicit IPSetIgnoredByPort(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  IPSetCountList GetIpsetsCount(Protocol p) const override;

 private:
  std::vector<IPSetRestorablePtr> Members(Protocol p) const;
  std::shared_ptr<db::DB> db_;
};

// Both over the read-write handle of the process-wide database unless an
// option replaces it.
std::shared_ptr<IPSetPort> NewIPSetPort(std::initializer_list<DBOption> opts = {});
std::shared_ptr<IPSetIgnoredByPort> NewIPSetIgnoredByPort(std::initializer_list<DBOption> opts = {});

// --- deny-mode port sets ----------------------------------------------------------------

// The web shield's own ports, always open to incoming TCP in deny mode.
inline const std::vector<std::string> kBuiltinInputTCPPorts = {"52223", "52224", "52233", "52234"};
// Ports the product's own programs reach out to, always open to outgoing TCP.
inline const std::vector<std::string> kBuiltinOutputTCPPorts = {"44445", "55556", "7770-7800"};
inline constexpr int64_t kPortNetworksMaxElem = 65536;

enum class TrafficDirection { Input, Output };
// "input" or "output".
std::string_view DirectionName(TrafficDirection d);

// The port entries of one direction, family and protocol word: the
// configured list (TCP_IN_IPv4, ...), then for "tcp" the direction's built-in
// ports; empty for any other word. While FIREWALL cannot be read there are
// no entries to go by, which is an error: an empty list would close every
// port. A fill reads the section once, so a file that changes meanwhile
// cannot empty the set.
base::Result<std::vector<std::string>> GetPorts(TrafficDirection d, Protocol p, const NetworkPort& proto);
// The name of the configured list, for messages ("TCP_IN_IPv4", ...).
std::string PortListName(TrafficDirection d, Protocol p, const NetworkPort& proto);

// The port entries that pass CheckPortEntry, and one error naming the others.
struct CheckedPorts {
  std::vector<std::string> entries;
  std::vector<PortRange> ranges;
  std::optional<base::Error> refused;
};
CheckedPorts CheckPortEntries(const std::vector<std::string>& entries, std::string_view list);

// The open ports of one direction and protocol word, a bitmap:port set.
class PortBlockingDenyModeIPSetManager : public IPSetRestorable {
 public:
  PortBlockingDenyModeIPSetManager(TrafficDirection direction, NetworkPort proto)
      : direction_(direction), proto_(std::move(proto)) {}
  base::Result<int64_t> Count(Protocol p) const override;
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  // "qtel.<family>.<direction>-ports-<proto>".
  std::string GetName(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return IsPortBlockingDenyMode(); }
  // Replaces the set's content with the configured entries. Entries that are
  // no port or range never reach ipset: the others are filled and the call
  // fails naming them. While FIREWALL cannot be read the set keeps what it
  // holds: emptied, it would close every port.
  base::Status RestoreWithName(const std::string& name, Protocol p) override;

 private:
  TrafficDirection direction_;
  NetworkPort proto_;
};

// The networks allowed per port by the port allow-list files, as
// "network,proto:port" pairs of a hash:net,port set.
class WhitelistedNetworksBlockingPortDenyModeIPSet : public IPSetRestorable {
 public:
  WhitelistedNetworksBlockingPortDenyModeIPSet(NetworkPort proto, std::string directory);
  base::Result<int64_t> Count(Protocol p) const override;
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  // "qtel.<family>.ports-ips-<proto>".
  std::string GetName(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return IsPortBlockingDenyMode(); }
  base::Status RestoreWithName(const std::string& name, Protocol p) override;

 private:
  NetworkPort proto_;
  std::string directory_;
};

// The members of one direction; they yield nothing outside deny mode.
class PortBlockingDenyModeIPSet : public IPSetCollection {
 public:
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  // Every member, in deny mode or not: while the mode cannot be read, their
  // enabled test fails, and the housekeeping keeps sets it cannot judge.
  std::vector<IPSetRestorablePtr> GetMemberIpsets() const override { return ipsets_; }
  IPSetCountList GetIpsetsCount(Protocol p) const override;
  // Restore of every member, going on after a failure; the failures come
  // back joined, one line each. Nothing outside deny mode.
  base::Status Restore(Protocol p) const;
  base::Result<std::vector<std::string>> GetPorts(Protocol p, const NetworkPort& proto) const {
    return model::GetPorts(direction_, p, proto);
  }
  TrafficDirection Direction() const { return direction_; }

 protected:
  explicit PortBlockingDenyModeIPSet(TrafficDirection d) : direction_(d) {}
  // Deny mode known to hold; not while it cannot be read.
  bool enabled() const {
    auto deny = IsPortBlockingDenyMode();
    return deny && *deny;
  }
  TrafficDirection direction_;
  std::vector<IPSetRestorablePtr> ipsets_;
};

class InputPortBlockingDenyModeIPSet : public PortBlockingDenyModeIPSet {
 public:
  // `ports_dir`: the port allow-list directory.
  explicit InputPortBlockingDenyModeIPSet(std::string ports_dir);
};

class OutputPortBlockingDenyModeIPSet : public PortBlockingDenyModeIPSet {
 public:
  OutputPortBlockingDenyModeIPSet();
};

// Input: tcp ports, udp ports, tcp networks, udp networks; output: tcp and
// udp ports. The networks come from "/etc/quorvantel/whitelist/ports".
std::shared_ptr<InputPortBlockingDenyModeIPSet> NewInputPortBlockingDenyModeIPSet();
std::shared_ptr<OutputPortBlockingDenyModeIPSet> NewOutputPortBlockingDenyModeIPSet();

// --- no-redirect port set ----------------------------------------------------------------

// "qtel.<family>.no-redirect-port".
std::string NoRedirectPortSetName(Protocol p);

using WSModeGetter = std::function<base::Result<subsys::calvernet_mode::Mode>()>;

// The TCP ports that the agent sends to the web shield and port blocking
// closes, a bitmap:port set per family.
class SingleIPSetNoRedirectPort : public IPSetRestorable {
 public:
  // `database`: its read handle gives the blocked rows in ALLOW mode.
  SingleIPSetNoRedirectPort(WSModeGetter mode, db::Database* database);
  base::Result<int64_t> Count(Protocol p) const override;
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  // "qtel.<family>.no-redirect-port".
  std::string GetName(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }
  // Computes the ports first: when the configuration or the database cannot
  // be read the set keeps what it holds, since an emptied set would let the
  // web-shield detour reach closed ports.
  base::Status RestoreWithName(const std::string& name, Protocol p) override;
  base::Status AddItem(int port, Protocol p);
  base::Status DeleteItem(int port, Protocol p);
  // The ports the set must hold for the family, ascending; none while no
  // port-blocking mode is set. A mode other than "ALLOW" and "DENY" is an
  // error.
  base::Result<std::vector<int>> GeneratePorts(Protocol p) const;

 private:
  WSModeGetter mode_;
  db::Database* db_;
};

class IPSetNoRedirectPort : public IPSetCollection {
 public:
  explicit IPSetNoRedirectPort(std::shared_ptr<SingleIPSetNoRedirectPort> set) : ipset_(std::move(set)) {}
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override { return {ipset_}; }
  IPSetCountList GetIpsetsCount(Protocol p) const override;
  base::Status Restore(Protocol p) const;
  base::Status AddItem(int port, Protocol p) const { return ipset_->AddItem(port, p); }
  base::Status DeleteItem(int port, Protocol p) const { return ipset_->DeleteItem(port, p); }

 private:
  std::shared_ptr<SingleIPSetNoRedirectPort> ipset_;
};

// Both with the mode read from the web shield's mode file.
std::shared_ptr<SingleIPSetNoRedirectPort> NewSingleIPSetNoRedirectPort();
std::shared_ptr<IPSetNoRedirectPort> NewIPSetNoRedirectPort();

}  // namespace tarrowind::common::ipset::model

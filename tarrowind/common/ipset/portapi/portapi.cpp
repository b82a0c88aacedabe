/*
 * Blocks and unblocks ports, and exempts networks from a port's blocking, keeping database rows
 * and kernel ipsets in step. Each public operation hands a step to one shared runner, which checks
 * the input, opens a transaction and runs the step once per port and protocol pair. A step changes
 * its rows first and then, where sets are concerned, the kernel sets, noting each set change in a
 * journal shared by the whole call. The transaction commits after the last pair. A failing step or
 * commit rolls the rows back and plays the journal backwards, so a call is meant to take effect
 * for its whole list or not at all.
 */
#include "tarrowind/common/ipset/portapi/portapi.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/ports.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::ipset::portapi {

// The static reference is bound on the first call, so each later call hands out the same error
// object. The three functions below work the same way.
const base::Error& ErrInternalDatabase() {
  static const base::Error& e = base::Error::Sentinel("internal database error");
  return e;
}
const base::Error& ErrApi() {
  static const base::Error& e = base::Error::Sentinel("api error");
  return e;
}
const base::Error& ErrInvalidPortProto() {
  static const base::Error& e = base::Error::Sentinel("invalid port or protocol");
  return e;
}
const base::Error& ErrNothingDone() {
  static const base::Error& e = base::Error::Sentinel("nothing done");
  return e;
}

namespace {

using firewall::Protocol;
using libipset::LibipsetApi;
using model::NetworkPort;

// The order matters: IpsetPort::Unblock indexes this array and the exemption lists together, and
// ReadExemptions puts IPv4 texts at 0 and IPv6 texts at 1.
constexpr Protocol kFamilies[] = {firewall::IPv4, firewall::IPv6};

// The set changes of one call, undone in reverse order when the call fails,
// so that the sets agree with the rolled-back tables again. Each entry undoes
// only what its step changed: an element that was there before stays.
class Journal {
 public:
  // The undo closures capture `this`, so a journal must stay where it was built; Run keeps it as a
  // local and passes it by reference. Set and entry names are copied into the closures, because
  // the caller's strings are gone by the time an undo runs.
  explicit Journal(LibipsetApi& ipset) : ipset_(ipset) {}
  void Added(const std::string& set, const std::string& entry) {
    undo_.push_back([this, set, entry] { Report("remove", entry, set, ipset_.DeleteItem(set, entry)); });
  }
  void Removed(const std::string& set, const std::string& entry) {
    undo_.push_back([this, set, entry] { Report("add back", entry, set, ipset_.AddItem(set, entry, 0)); });
  }
  void Created(const std::string& set) {
    undo_.push_back([this, set] { Report("destroy", "", set, ipset_.DestroySet(set)); });
  }
  // Nothing calls this on destruction: a journal dropped without Undo leaves the set changes in
  // force, which is how a successful call keeps them. Blocking a new port 80/tcp records: IPv4 set
  // created, 80 added for IPv4, IPv6 set created, 80 added for IPv6; the undo starts at the last
  // of these. Clearing the list makes a second call do nothing.
  void Undo() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    undo_.clear();
  }

 private:
  // A failed undo is logged and not passed on, so the remaining entries still run.
  static void Report(std::string_view what, const std::string& entry, const std::string& set, const base::Status& st) {
    if (!st)
      logger::S()->Errorf("failed to undo a port-blocking change ({} {} {}): {}", what, entry, set, st.error());
  }
  LibipsetApi& ipset_;
  std::vector<std::function<void()>> undo_;
};

// Whether the set holds the element now; one that cannot be asked counts as
// held, so that an undo never removes what may have been there before.
bool Holds(LibipsetApi& ipset, const std::string& set, const std::string& entry) {
  auto r = ipset.TestItem(set, entry);
  if (!r) {
    logger::S()->Warnf("failed to test {} in {}: {}", entry, set, r.error());
    return true;
  }
  return *r;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The per-port sets and the no-redirect sets of blocked pairs.
class IpsetPort {
 public:
  explicit IpsetPort(LibipsetApi& ipset) : libipset_(ipset) {}

  // For each family, creates the pair's own set and puts the port into the family's no-redirect
  // set. Each change is journaled right after it succeeds, so when a later one fails the undo
  // covers exactly what was done.
  base::Status Block(const PortProtoPair& pair, Journal& journal) {
    // Taken before the first creation, because afterwards a set made here could not be told from
    // one that was already there. The list is read anew for each pair: if 80/tcp is given twice,
    // the second pass finds the first one's sets and does not journal them again.
    auto names = libipset_.ListSets();
    if (!names) return base::Fail(base::Errorf("error listing sets: {}", names.error()));
    const std::string port = std::to_string(pair.Port);
    for (auto p : kFamilies) {
      const std::string name = model::PortIgnoreSetName(p, pair.Proto, pair.Port);
      auto def = libipset::HashSet(name)
                     .WithDataType("net")
                     .WithFamily(p.AsVersionString())
                     .WithMaxElem(model::kPortIgnoreMaxElem)
                     .WithTimeout(0);
      if (auto st = libipset_.CreateHashSet(def); !st)
        return base::Fail(base::Errorf("error creating hash set: {}", st.error()));
      // A set that was there before may hold exemptions, and an undo must not destroy it.
      if (!Listed(*names, name)) journal.Created(name);

      const std::string no_redirect = model::NoRedirectPortSetName(p);
      // Asked before the add, since afterwards the answer would be yes in either case. The set's
      // name depends on the family alone, so 80/tcp and 80/udp share the element 80: in a call
      // with both, the first adds and journals it and the second finds it held.
      const bool had = Holds(libipset_, no_redirect, port);
      if (auto st = libipset_.AddItem(no_redirect, port, 0); !st)
        return base::Fail(base::Errorf("error adding to no-redirect-port: {}",
                                       base::Errorf("failed to add port {} to no-redirect ipset: {}", pair.Port, st.error())));
      if (!had) journal.Added(no_redirect, port);
    }
    return {};
  }

  // `exemptions`: per family, what the tables say the per-port set holds,
  // which an undo puts back.
  base::Status Unblock(const PortProtoPair& pair, const std::vector<std::string> (&exemptions)[2], Journal& journal) {
    // The names tell below which per-port sets were there to be emptied.
    auto names = libipset_.ListSets();
    if (!names) return base::Fail(base::Errorf("error listing sets: {}", names.error()));
    const std::string port = std::to_string(pair.Port);
    for (size_t i = 0; i < 2; ++i) {
      const Protocol p = kFamilies[i];
      const std::string name = model::PortIgnoreSetName(p, pair.Proto, pair.Port);
      // The set is emptied but stays in place. A flush does not say what it removed, which is why
      // the caller must supply the exemptions for an undo.
      if (auto st = libipset_.FlushSet(name); !st)
        return base::Fail(base::Errorf("error deleting hash set: {}", st.error()));
      // Without the check, an undo would try to add elements to a set that did not exist when the
      // call began.
      if (Listed(*names, name))
        for (const auto& e : exemptions[i]) journal.Removed(name, e);

      const std::string no_redirect = model::NoRedirectPortSetName(p);
      const bool had = Holds(libipset_, no_redirect, port);
      if (auto st = libipset_.DeleteItem(no_redirect, port); !st)
        return base::Fail(base::Errorf(
            "error removing from no-redirect-port: {}",
            base::Errorf("failed to delete port {} from no-redirect ipset: {}", pair.Port, st.error())));
      // Put back on undo only if the port was held before the delete; a port that was absent stays
      // absent.
      if (had) journal.Removed(no_redirect, port);
    }
    return {};
  }

 private:
  LibipsetApi& libipset_;
};

// The exempted networks in the per-port sets.
class IpsetIgnoredByPort {
 public:
  explicit IpsetIgnoredByPort(LibipsetApi& ipset) : libipset_(ipset) {}

  // Adds the network to the one per-port set of its own family, unlike IpsetPort, which goes
  // through both. Adding a network already held leaves no journal entry, so undoing a repeated
  // exemption keeps the earlier one.
  base::Status Block(const PortProtoPair& pair, const ip::IPNetwork& network, Journal& journal) {
    auto target = Target(pair, network);
    if (!target) return base::Fail(target.error());
    const auto& [name, text] = *target;
    const bool had = Holds(libipset_, name, text);
    if (auto st = libipset_.AddItem(name, text, 0); !st)
      return base::Fail(base::Errorf("error occurred while adding item: {}", st.error()));
    if (!had) journal.Added(name, text);
    return {};
  }

  // Mirrors Block: the element is tested before the delete, and only one that was held is put back
  // by an undo.
  base::Status Unblock(const PortProtoPair& pair, const ip::IPNetwork& network, Journal& journal) {
    auto target = Target(pair, network);
    if (!target) return base::Fail(target.error());
    const auto& [name, text] = *target;
    const bool had = Holds(libipset_, name, text);
    if (auto st = libipset_.DeleteItem(name, text); !st)
      return base::Fail(base::Errorf("error occured while deleting item: {}", st.error()));
    if (had) journal.Removed(name, text);
    return {};
  }

 private:
  // The pair's set of the network's family, and the network in prefix form.
  static base::Result<std::pair<std::string, std::string>> Target(const PortProtoPair& pair,
                                                                  const ip::IPNetwork& network) {
    // The version picks the family. Anything but 4 or 6 is refused here, before a set is tested or
    // changed.
    Protocol p;
    if (network.Version == 4) p = firewall::IPv4;
    else if (network.Version == 6) p = firewall::IPv6;
    else
      return base::Fail(base::Errorf("invalid pipnet: {}",
                                     base::Errorf("{}: invalid ip version: {}", network.ToString(), network.Version)));
    std::string text = network.PackedNetworkString();
    // An empty text names no element, so it ends the step before ipset is asked anything.
    if (text.empty()) return base::Fail(fmt::format("invalid ip in pipnet: {}", network.ToString()));
    return std::pair{model::PortIgnoreSetName(p, pair.Proto, pair.Port), std::move(text)};
  }

  LibipsetApi& libipset_;
};

// Carries just the port and protocol that identify a row; operations that store a comment add it
// themselves.
db::models::BlockedPortModelPtr PortRow(const PortProtoPair& pair) {
  return db::models::NewBlockedPort()->WithPort(pair.Port)->WithNetworkPort(pair.Proto);
}

const db::Statement kPairExemptions(
    "SELECT i.ip, i.version FROM ignored_by_port_proto i JOIN blocked_port b ON i.port_proto_id = b.id "
    "WHERE b.port = ? AND b.proto = ?");

// The exemption texts of a pair per family (IPv4, IPv6), read in the
// transaction.
base::Status ReadExemptions(db::Tx& tx, const PortProtoPair& pair, std::vector<std::string> (&out)[2]) {
  // Appends to `out`, so the caller passes fresh lists for each pair. A pair with no blocked row
  // or no exemptions gives empty lists and success.
  auto rows = tx.Query(kPairExemptions, pair.Port, pair.Proto.value);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    std::string text;
    int version = 0;
    if (auto st = rows->Scan(text, version); !st) return base::Fail(st.error());
    if (version == 4) out[0].push_back(text);
    if (version == 6) out[1].push_back(text);
  }
  // Next() also returns false when reading breaks off, so the error is asked for here; otherwise a
  // partial list would pass for a complete one.
  return rows->Err();
}

class ApiImpl : public Api {
 public:
  ApiImpl(LibipsetApi& ipset, db::Database& database)
      : libipset_(ipset), ipsetPort_(ipset), ipsetIgnoredByPort_(ipset), db_(database) {}

  // The row is written before the sets, so a database error ends the step before this pair's sets
  // are touched.
  base::Status BlockPort(const std::vector<PortProtoPair>& items, const std::string& comment) override {
    return Run("BlockPort", items, [&](db::Tx& tx, const PortProtoPair& pair, Journal& journal) -> base::Status {
      if (auto st = db::UpsertInBlockedPort(tx, {PortRow(pair)->WithComment(comment)}); !st)
        return Failed(ErrInternalDatabase(), "error while upsert: {}", st.error());
      if (auto st = ipsetPort_.Block(pair, journal); !st) return Failed(ErrApi(), "error creating ipset: {}", st.error());
      return {};
    });
  }

  base::Status UnblockPort(const std::vector<PortProtoPair>& items) override {
    return Run("UnblockPort", items, [&](db::Tx& tx, const PortProtoPair& pair, Journal& journal) -> base::Status {
      std::vector<std::string> exemptions[2];
      // Must come before the delete: the query joins through the blocked_port row, and once that
      // is gone it finds nothing, leaving an undo with no exemptions to put back.
      if (auto st = ReadExemptions(tx, pair, exemptions); !st)
        return Failed(ErrInternalDatabase(), "error while delete: {}", st.error());
      if (auto st = db::DeleteFromBlockedPort(tx, {PortRow(pair)}); !st)
        return Failed(ErrInternalDatabase(), "error while delete: {}", st.error());
      if (auto st = ipsetPort_.Unblock(pair, exemptions, journal); !st)
        return Failed(ErrApi(), "error creating unblock ipset: {}", st.error());
      return {};
    });
  }

  // Changes the table alone. The comment is not kept in the sets, so the journal stays unused.
  base::Status EditPort(const std::vector<PortProtoPair>& items, const std::string& comment) override {
    return Run("EditPort", items, [&](db::Tx& tx, const PortProtoPair& pair, Journal&) -> base::Status {
      if (auto st = db::UpsertInBlockedPort(tx, {PortRow(pair)->WithComment(comment)}); !st)
        return Failed(ErrInternalDatabase(), "error while edit: {}", st.error());
      return {};
    });
  }

  base::Status IgnoreIP(const std::vector<PortProtoPair>& items, const std::string& comment,
                        const ip::IPNetwork& network) override {
    return Run("IgnoreIP", items, [&](db::Tx& tx, const PortProtoPair& pair, Journal& journal) -> base::Status {
      auto row = PortRow(pair);
      // Taken as success, an exemption for a port that is not blocked would
      // tell the caller it was stored when nothing was.
      if (auto id = db::FindIdInBlockedPort(tx, row); !id) {
        // One such pair fails the whole call. With 80/tcp blocked and 81/tcp not, the exemption
        // just made for 80/tcp is rolled back and its element removed again.
        if (id.error().Is(db::ErrNoRows())) {
          logger::S()->Infof("IgnoreIP: port {}/{} is not blocked; nothing done", pair.Port, pair.Proto.value);
          return base::Fail(base::Errorf("{}: port {}/{} is not blocked", ErrNothingDone(), pair.Port, pair.Proto.value));
        }
        return Failed(ErrInternalDatabase(), "error while upsert: {}", id.error());
      }
      auto entry = db::models::NewIgnoredByPortProtoModelFromPipnet(network)->WithComment(comment);
      if (auto st = db::CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, row, entry); !st)
        return Failed(ErrInternalDatabase(), "error while upsert: {}", st.error());
      if (auto st = ipsetIgnoredByPort_.Block(pair, network, journal); !st)
        return Failed(ErrApi(), "error while ipsetIgnoredByPortBlock: {}", st.error());
      return {};
    });
  }

  base::Status UnignoreIP(const std::vector<PortProtoPair>& items, const ip::IPNetwork& network) override {
    return Run("UnignoreIP", items, [&](db::Tx& tx, const PortProtoPair& pair, Journal& journal) -> base::Status {
      auto entry = db::models::NewIgnoredByPortProtoModelFromPipnet(network);
      if (auto st = db::DeleteFromIgnoredByPortProtoWithBlockedPortId(tx, PortRow(pair), entry); !st)
        return Failed(ErrInternalDatabase(), "error while delete: {}", st.error());
      if (auto st = ipsetIgnoredByPort_.Unblock(pair, network, journal); !st)
        return Failed(ErrApi(), "error while ipsetIgnoredByPortUnblock: {}", st.error());
      return {};
    });
  }

  // Like EditPort, this touches rows only; the network's set element is left as it is.
  base::Status EditIgnoredIP(const std::vector<PortProtoPair>& items, const std::string& comment,
                             const ip::IPNetwork& network) override {
    return Run("EditIgnoredIP", items, [&](db::Tx& tx, const PortProtoPair& pair, Journal&) -> base::Status {
      auto entry = db::models::NewIgnoredByPortProtoModelFromPipnet(network)->WithComment(comment);
      if (auto st = db::CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, PortRow(pair), entry); !st)
        return Failed(ErrInternalDatabase(), "error while edit: {}", st.error());
      return {};
    });
  }

 private:
  using Step = std::function<base::Status(db::Tx&, const PortProtoPair&, Journal&)>;

  // Splits an error in two: the log gets the detailed cause, the caller gets only the general
  // error in `result`.
  static std::unexpected<base::Error> Failed(const base::Error& result, fmt::format_string<const base::Error&> text,
                                             const base::Error& cause) {
    logger::S()->Error(fmt::format(text, cause));
    return base::Fail(result);
  }

  // Runs `step` for each pair in one transaction with one journal. An empty list opens and commits
  // a transaction with nothing in it and succeeds.
  base::Status Run(std::string_view op, const std::vector<PortProtoPair>& items, const Step& step) {
    // Ports and protocol words become set names and elements: a word the
    // sets do not know would make a set no rule matches.
    for (const auto& pair : items) {
      // The whole list is checked before the transaction opens, so a bad last pair fails the call
      // with no row or set changed. The protocol is looked at only if the port passed, and `st`
      // holds the first failure.
      auto st = model::CheckPort(pair.Port);
      if (st) st = model::CheckProtocolWord(pair.Proto.value);
      if (!st) {
        logger::S()->Errorf("{}: {}", op, st.error());
        return base::Fail(base::Errorf("{}: {}", ErrInvalidPortProto(), st.error()));
      }
    }

    const auto start = std::chrono::steady_clock::now();
    const auto& rw = db_.RW();
    if (!rw) {
      logger::S()->Errorf("error while creating tx: {}", "database is not open");
      return base::Fail(ErrInternalDatabase());
    }
    auto tx = rw->Begin();
    if (!tx) {
      logger::S()->Errorf("error while creating tx: {}", tx.error());
      return base::Fail(ErrInternalDatabase());
    }
    logger::S()->Debugf("{}: BEGIN took {}", op, base::FormatDuration(std::chrono::steady_clock::now() - start));

    // Declared outside the loop so that a failure at the third pair also undoes the set changes of
    // the first two.
    Journal journal(libipset_);
    for (const auto& pair : items) {
      if (auto st = step(*tx, pair, journal); !st) {
        // A failed rollback is only logged, and the sets are undone regardless. The step's own
        // error is what the caller gets.
        if (auto rb = tx->Rollback(); !rb) logger::S()->Errorf("error while tx rollback: {}", rb.error());
        journal.Undo();
        return st;
      }
    }
    // Committing comes last because a rollback can take back rows only until then, while set
    // changes can be undone through the journal at any point.
    if (auto st = tx->Commit(); !st) {
      logger::S()->Errorf("error while tx commit: {}", st.error());
      // A commit that fails leaves nothing of the call in the tables.
      (void)tx->Rollback();
      journal.Undo();
      return base::Fail(ErrInternalDatabase());
    }
    return {};
  }

  LibipsetApi& libipset_;
  IpsetPort ipsetPort_;
  IpsetIgnoredByPort ipsetIgnoredByPort_;
  db::Database& db_;
};

}  // namespace

// The returned object keeps references to both arguments and owns neither, so they must outlive
// it.
std::shared_ptr<Api> New(libipset::LibipsetApi& ipset, db::Database& database) {
  return std::make_shared<ApiImpl>(ipset, database);
}

}  // namespace tarrowind::common::ipset::portapi

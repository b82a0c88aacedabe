#pragma once
// Every kernel IP set the agent keeps: its name, type and size, what it must
// hold, how many entries it should hold now and whether it is wanted at all;
// the collections that are kept in step together; and the housekeeping that
// creates, compares, refills through a temporary set and a swap, and removes
// them. The model starts no task and takes no lock: every kernel command goes
// through the process-wide ipset command object, entries always as restore
// batches.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/ipset/libipset/command.h"

namespace tarrowind::common::config_reader {
class ConfigReader;
struct CalverNet;
}
namespace tarrowind::common::strategy {
class Strategy;
}
namespace tarrowind::common::ipset::libipset {
class LibipsetApi;
}

namespace tarrowind::common::ipset::model {

using firewall::Protocol;

// What the temporary-set swap needs of a set kind.
class IPSet {
 public:
  virtual ~IPSet() = default;
  // Creates a set of the kind's type and size under `name` and fills it with
  // the kind's content; serves the kind's own name and a swap's temporary set.
  virtual base::Status CreateWithName(const std::string& name, Protocol p) = 0;
  // The kernel set's name.
  virtual std::string GetName(Protocol p) const = 0;
  // Whether the set is wanted in the current configuration.
  virtual base::Result<bool> IsEnabled() const = 0;
};

// One set kind, addressed per IP family.
class IPSetRestorable : public IPSet {
 public:
  // The number of entries the set should hold now (its expected count); -1
  // when the source cannot be counted. A failure counts 0.
  virtual base::Result<int64_t> Count(Protocol p) const = 0;
  // The most entries the kind's set holds, 0 for no limit of the kind's
  // own; a fill stops there, so the expected count does too.
  virtual int64_t Capacity() const { return 0; }
  // Creates the set under its own name and fills it.
  virtual base::Status Create(Protocol p);
  virtual base::Status Destroy(Protocol p);
  base::Status Flush(Protocol p);
  // Adds the kind's current content to its existing set.
  virtual base::Status Restore(Protocol p);
  // Adds the kind's content for the family to the set `name`.
  virtual base::Status RestoreWithName(const std::string& name, Protocol p) = 0;

 protected:
  // Empties the set, then adds the kind's current content: for kinds whose
  // content replaces what the set held.
  base::Status FlushAndRestore(Protocol p);
};

using IPSetRestorablePtr = std::shared_ptr<IPSetRestorable>;

// One line of the expected-versus-actual comparison.
struct IPSetCount {
  std::string Name;
  IPSetRestorablePtr Instance;
  int64_t ExpectedCount = 0;
  int64_t ActualCount = 0;  // 0 when the set is missing or cannot be counted
  // "name(db: expected, actual: actual)"
  std::string String() const;
};

struct IPSetCountList : std::vector<IPSetCount> {
  using std::vector<IPSetCount>::vector;
  // "[a, b]"; "[]" when empty.
  std::string String() const;
};

// A group of sets kept in step together.
class IPSetCollection {
 public:
  virtual ~IPSetCollection() = default;
  // The members that are wanted now.
  virtual std::vector<IPSetRestorablePtr> GetAllIpsets() const = 0;
  // Every member, wanted or not; a collection whose GetAllIpsets leaves out
  // the unwanted ones gives them here.
  virtual std::vector<IPSetRestorablePtr> GetMemberIpsets() const { return GetAllIpsets(); }
  virtual IPSetCountList GetIpsetsCount(Protocol p) const = 0;
};

// A collection that knows by itself which of its sets a family needs.
class IPSetVersionFilterable {
 public:
  virtual ~IPSetVersionFilterable() = default;
  virtual std::vector<IPSetRestorablePtr> GetRequiredIpsetsForVersion(Protocol p) const = 0;
};

using IPSetCollectionPtr = std::shared_ptr<IPSetCollection>;

// --- naming ---------------------------------------------------------------

// "qtel.<ipv4|ipv6>.<own part>".
std::string SetName(Protocol p, std::string_view own_part);
// "inet" or "inet6".
std::string Family(Protocol p);
// The family's loopback address: "127.0.0.1" or "::1".
const std::string& Loopback(Protocol p);

// --- package state ----------------------------------------------------------

// Hands the model the process-wide merged-configuration reader and strategy
// holder; start-up calls it once before InitEntities.
void Init(std::shared_ptr<config_reader::ConfigReader> reader, std::shared_ptr<strategy::Strategy> strategy);
const std::shared_ptr<config_reader::ConfigReader>& ConfigReader();
const std::shared_ptr<strategy::Strategy>& StrategyHolder();
// The process-wide ipset command object, set up on first use.
libipset::LibipsetApi& IpsetApi();
// The merged configuration's web-shield section, read anew: one that does
// not read is the last one that read (the reader's rule), and before any the
// empty section (the web shield off), its failure logged once for each state
// of the file. Only a missing reader fails.
base::Result<config_reader::CalverNet> CalverNetSection();

// Builds the registered collections in their fixed order and keeps them as
// the package's collection list (replacing any earlier one); `api_url` is the
// base address of the maker's API.
void InitEntities(const std::string& api_url);
// The package's collection list; the housekeeping walks it in order.
const std::vector<IPSetCollectionPtr>& Collections();
// Replaces the collection list (InitEntities, and tests with their own).
void SetCollections(std::vector<IPSetCollectionPtr> collections);

// Whether port blocking runs in deny mode now: FIREWALL port_blocking_mode
// is exactly "DENY" and the strategy is not "CSF_COOP". A FIREWALL section
// that cannot be read is an error naming it, not a "no": the deny-mode sets
// it decides on may well be in use. Replaceable.
extern std::function<base::Result<bool>()> IsPortBlockingDenyMode;
base::Result<bool> DefaultIsPortBlockingDenyMode();
// The strategy holder exists and holds "CSF_COOP".
bool IsCSFCoopStrategy();

// --- functions on sets by name ------------------------------------------------

base::Status DestroySetByName(const std::string& name);
base::Status FlushSetByName(const std::string& name);
// The kernel set's entry count; 0 for a missing set, and 0 with a warning
// when it cannot be read.
int64_t GetActualSetCount(const std::string& name);
// One line of the comparison: the count the kind expects (0, with the
// failure logged, when it cannot say; at most its capacity) against the
// kernel set's.
IPSetCount CountIPSet(const IPSetRestorablePtr& s, Protocol p);
IPSetCountList CountIPSets(const std::vector<IPSetRestorablePtr>& sets, Protocol p);

// --- entries --------------------------------------------------------------------

// An entry that came from a table or from the host, checked before it may go
// into a batch: an address or a network (prefix length 1 up to the family's
// full length) of the family, without zone, blanks around it dropped. Gives
// the entry's canonical text.
base::Result<std::string> CheckEntry(std::string_view text, Protocol p);

// Runs a fill's lines as one restore batch. Nothing to run is success. A
// refused line, a failed run, or a batch that ipset did not apply in full
// (a set that vanished, a full hash) fail with "failed to execute batch ipset
// operations: ...": the set does not hold what its source says. With
// `full`, a batch that only stopped at a full set is success and sets it:
// the caller wants what fits.
base::Status RunFill(const libipset::BatchBuilder& batch, bool* full = nullptr);

// --- constructor options ----------------------------------------------------------

// A constructor fills its options record with defaults, then applies the
// options in order, so a later one overrides an earlier one.
template <class T>
class Option {
 public:
  explicit Option(std::function<void(T&)> f) : f_(std::move(f)) {}
  void apply(T& opts) const { f_(opts); }

 private:
  std::function<void(T&)> f_;
};

template <class T>
T ApplyOptions(T defaults, std::initializer_list<Option<T>> opts) {
  for (const auto& o : opts) o.apply(defaults);
  return defaults;
}

}  // namespace tarrowind::common::ipset::model

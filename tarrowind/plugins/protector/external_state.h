#pragma once
// The state file the agent shares with the external rules-checker script.
// The script keeps its retry state and the sets it found outdated there; the
// agent keeps the redundant sets it could only flush (tombstones). Every
// write is a read-modify-write under an advisory lock on "<file>.lock": the
// file is read afresh, only the agent's own member is replaced, and the
// result goes to a temporary file that is renamed over the old one, so a
// reader never sees a half-written file and neither side loses the other's
// members. A writer of the script takes the same lock.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"

namespace tarrowind::plugins::protector {

using common::firewall::Protocol;

inline constexpr const char* kExternalStatePath = "/var/quorvantel/.ruleschecker.extern_state.json";

class ExternalState {
 public:
  explicit ExternalState(std::string path = kExternalStatePath) : path_(std::move(path)) {}

  // Reads the file again; its maps replace the ones in memory (a family the
  // file no longer lists is forgotten). A missing file empties them.
  base::Status Load();
  // Load, until one has succeeded.
  base::Status EnsureLoaded();
  // Writes the tombstones into the file as it is now.
  base::Status Save();
  bool AnyInOutdatedIpsets();
  bool IsTombstoned(Protocol p, const std::string& name);
  // Adds the names not yet tombstoned, in order; writes the file when any
  // was added.
  base::Status MarkTombstoned(Protocol p, const std::vector<std::string>& names);
  // Keeps the tombstones whose set still exists and is still not required;
  // true when any was dropped. Does not write.
  bool ReconcileTombstones(Protocol p, const std::vector<std::string>& existing,
                           const std::vector<std::string>& required);

  const std::string& Path() const { return path_; }
  std::map<Protocol, std::vector<std::string>> Tombstones();

 private:
  using Lists = std::map<Protocol, std::vector<std::string>>;
  base::Status LoadLocked();
  base::Status SaveLocked();

  std::mutex mu_;
  std::string path_;
  bool loaded_ = false;
  std::optional<std::map<Protocol, nlohmann::json>> versions_;
  std::optional<Lists> outdated_;
  Lists tombstones_;
};

// The process's state.
ExternalState& State();

}  // namespace tarrowind::plugins::protector

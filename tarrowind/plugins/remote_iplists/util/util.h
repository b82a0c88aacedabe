#pragma once
// What the remote IP-list plugin keeps between its steps: the server's sync
// point and its file, the IP versions of a list per purpose, and the kernel
// work one reply record causes.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/plugins/remote_iplists/serverapi/serverapi.h"

namespace tarrowind::plugins::remoteiplists::util {

inline constexpr const char* kSyncPointPath = "/var/quorvantel/remote_iplist_sync_point.json";

// The server's sync point: an object the agent only stores and sends back.
struct SyncPoint {
  nlohmann::ordered_json Value = nlohmann::ordered_json::object();

  // Reads the file; a missing, unreadable or malformed file gives an empty
  // object (the last two logged).
  static SyncPoint Load(const std::string& path = kSyncPointPath);
  // Replaces the file whole (mode 0600), so a crash never leaves half a sync
  // point; a failure is logged.
  void Save(const std::string& path = kSyncPointPath) const;
  // " timestamp_from: <time> timestamp_to: <time> sync_id: <id>", each part
  // only when its value has the right type.
  std::string Formatted() const;
};

// The object as the file holds it: "<", ">" and "&" escaped, a line feed
// at the end.
std::string EncodeSyncPoint(const nlohmann::ordered_json& v);

// The lists whose rows a sync changed without bringing their kernel sets in
// line after (a stop or a kill cut the cycle short). At the next start their
// sets keep what they hold and get what the rows hold, nothing taken out,
// until a later cycle applies the lists again: the rows may be half way
// between the old list and the new, and the set half filled.
inline constexpr const char* kUnappliedListsPath = "/var/quorvantel/remote_iplist_unapplied.json";
// A JSON array of list ids; a missing file is none. A file that cannot be
// read, or holds anything else, is an error: it may have named any list.
base::Result<std::set<int64_t>> LoadUnappliedLists(const std::string& path = kUnappliedListsPath);
// Replaces the file whole, or removes it when there are none; a failure is
// logged and returned. The file guards against a stop or a kill, not a
// power cut: it is renamed into place without being flushed to the disk.
base::Status SaveUnappliedLists(const std::set<int64_t>& ids, const std::string& path = kUnappliedListsPath);

using IPVersion = std::string;  // "ipv4" or "ipv6"

struct IPVersions {
  bool IPv4 = false;
  bool IPv6 = false;
  // 4 or 6; anything else is logged.
  void Enable(int version);
  void Apply(const IPVersions& other);
  // "ipv4" and then "ipv6", for the versions set.
  std::vector<IPVersion> Iterate() const;
  bool Any() const { return IPv4 || IPv6; }
  friend bool operator==(const IPVersions&, const IPVersions&) = default;
};

struct PurposeVersionPair {
  std::string Purpose;
  IPVersions Version;
  friend bool operator==(const PurposeVersionPair&, const PurposeVersionPair&) = default;
};

struct VersionMaps {
  std::map<std::string, IPVersions> ByPurpose;
  IPVersions All;
};
VersionMaps BuildVersionMaps(const std::vector<common::db::PurposeVersion>& rows);
// ":" in a text means IPv6, anything else IPv4.
IPVersions ProcessIPVersions(const std::vector<std::string>& texts);

// The kernel work of one reply record for its list.
struct IPSetDataToUpdate {
  int64_t IPListID = 0;
  IPVersions IPListIDToCreate;
  IPVersions IPListIDToFlush;
  // A full replace: a set of the list that its rows no longer account for
  // (a cut-off cycle deleted them) is replaced, or goes, all the same.
  bool ReplacesAll = false;
  // The families the list's rows hold after the record.
  IPVersions Holds;
  IPVersions IPListVersionsToDelete;
  // Networks to add and to delete, in the spool the reply was parsed into.
  std::vector<serverapi::NetList> IPListIDIPsToAdd;
  std::vector<serverapi::NetList> IPListIDIPsToDelete;
  std::vector<PurposeVersionPair> IPSetSyncIPListIDsToDelete;
  std::vector<PurposeVersionPair> IPSetSyncIPListIDsToAdd;
  // The pair lists by purpose name.
  void Sort();
};

}  // namespace tarrowind::plugins::remoteiplists::util

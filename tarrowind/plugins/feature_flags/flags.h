#pragma once
// The host's copy of the maker's feature flags: the plain flags file (names
// of the flags that are on, one per line), the JSON flags file (the flags as
// the server sent them), the checksum that the sync request carries, and the
// process-wide flag reader.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarrowind::plugins::featureflags {

inline constexpr const char* kPlainFlagsPath = "/var/quorvantel/feature_flags";
inline constexpr const char* kJSONFlagsPath = "/var/quorvantel/feature_flags.json";

using Params = std::map<std::string, std::vector<std::string>>;

// JSON as the product's files have always been written: keys in ascending
// byte order, numbers in their shortest decimal form, "<", ">", "&", U+2028
// and U+2029 as \u escapes; `indent` 0 writes it compact, else with that many
// spaces per level and no trailing line feed.
std::string EncodeJSON(const nlohmann::json& v, int indent);

// The JSON file's content for an array-shaped reply: {"flags": names sorted,
// "params": each parameter's texts sorted}.
std::string SyncResponseFileJSONBytes(std::vector<std::string> names, const Params& params);
// The parameters of a decoded flags file: the texts of each array under
// "params"; parameters without texts are left out.
Params ParamsFromRoot(const nlohmann::json& root);
// MD5 of the canonical form of the JSON flags file at `path`, as 32
// lower-case hex digits; empty when the file is missing, unreadable or not
// JSON.
std::string SyncChecksumHexFromDisk(const std::string& path);
// The canonical form the checksum is taken over.
std::string CanonicalJSONBytes(const nlohmann::json& root);

// Replaces `path` through a temporary file in its directory and a rename, so
// that readers see the old or the new content, never a part. `durable`
// flushes the content to the disk before the rename, for a file that must
// survive a power cut too; without it the file survives a stop or a kill.
base::Status AtomicWriteFile(const std::string& path, std::string_view bytes, unsigned mode, bool durable = true);
// The plain flags file: each name followed by a line feed.
base::Status WritePlainEnabledNamesFile(const std::string& path, const std::vector<std::string>& names);

// The value of a flag in the JSON flags file when it is a JSON boolean, else
// `def`. The file is read at most once per 30 seconds for the whole process.
bool IsEnabled(std::string_view name, bool def);
// The API methods of the parameter "mqtt_tracked_methods".
std::set<std::string> MQTTTrackedMethods();
// Tests only: the next call reads the file again.
void ForgetFlagsSnapshotForTests();

}  // namespace tarrowind::plugins::featureflags

#pragma once
// The question quillgate answers: the decoded argument, where the site's
// wp-config.php is, and whether the user's capabilities hold a role.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillgate {

// Longest accepted argument, in bytes.
inline constexpr size_t kMaxArgLen = 1324;

struct Params {
  std::string scriptPath;
  std::string wpLogin;
  std::vector<std::string> roles;
};

// "<hex path>-<hex login>-<role>,<role>..."
base::Result<Params> parseParams(std::string_view arg);

// Drops empty entries and trims white space around the others (so an entry
// of blanks stays, as an empty role).
std::vector<std::string> normalizeRoles(const std::vector<std::string>& roles);

// Hex digits to bytes, two digits per byte in either letter case. On failure
// `decoded` holds the bytes decoded before the fault.
base::Status DecodeHex(std::string_view hex, std::string& decoded);

// The nearest regular file (symbolic links followed) named wp-config.php in
// the script's directory or above it; the search stops below "/", which is
// examined only for a script that lies directly in it. Nothing found is an
// empty optional.
base::Result<std::optional<std::string>> findWPConfig(std::string_view scriptPath);

// Lexical path forms: "a//b/../c" cleans to "a/c"; the directory of "x" is ".".
std::string CleanPath(std::string_view path);
std::string DirPath(std::string_view path);

// The first role, in the given order, that the capability set holds.
bool HasAnyRole(const std::vector<std::string>& roles, const std::set<std::string>& capabilities);

}  // namespace quillgate

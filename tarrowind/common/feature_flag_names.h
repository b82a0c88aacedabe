#pragma once
// Which feature flags are on, from the decoded JSON flags file. The file has
// two shapes, by the shape of the server's reply that produced it: an object
// whose "flags" holds the names of the flags that are on, or an object of
// flag name to value. Every reader of the file takes the names from here, so
// that both shapes mean the same everywhere.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarrowind::common {

// Whether a flag's value switches it on: a boolean is itself, a number when
// not 0, a text when not empty, null never, an object or array always.
bool FlagValueOn(const nlohmann::json& value);

// The keys of an object of flag name to value whose values are on, in
// ascending byte order: how a reply of that shape is read, whatever its keys
// are called.
std::vector<std::string> FlagNamesOnByValue(const nlohmann::json& object);

// The names of the flags that are on, in ascending byte order, duplicates
// kept: a root object whose "flags" holds an array gives that array's texts;
// any other root object gives its keys whose values are on; a root array
// gives its texts; anything else gives none.
std::vector<std::string> FlagNamesOn(const nlohmann::json& root);

}  // namespace tarrowind::common

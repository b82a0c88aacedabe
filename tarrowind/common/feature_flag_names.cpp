/*
 * Turns decoded flags JSON into a sorted list of the names that are on. The root's shape picks the
 * reading: a list of names is taken as it stands, while an object without a "flags" array has each
 * value judged.
 */
#include "tarrowind/common/feature_flag_names.h"

#include <algorithm>

namespace tarrowind::common {
namespace {

void AppendTexts(const nlohmann::json& array, std::vector<std::string>& out) {
  for (const auto& v : array)
    if (v.is_string()) out.push_back(v.get<std::string>());
}

}  // namespace

bool FlagValueOn(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0;
    case nlohmann::json::value_t::string:
      // Only emptiness counts, so the texts "false" and "0" are on.
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> FlagNamesOnByValue(const nlohmann::json& object) {
  std::vector<std::string> names;
  for (const auto& [k, v] : object.items())
    if (FlagValueOn(v)) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> FlagNamesOn(const nlohmann::json& root) {
  std::vector<std::string> names;
  if (root.is_object()) {
    auto it = root.find("flags");
    // A "flags" key that holds no array is read as an ordinary flag: {"flags": true, "a": 0} gives
    // just "flags".
    if (it == root.end() || !it->is_array()) return FlagNamesOnByValue(root);
    AppendTexts(*it, names);
  } else if (root.is_array()) {
    AppendTexts(root, names);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarrowind::common

#include "base/yamlsafe/yamlsafe.h"

#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace base::yamlsafe {

Status CheckExpansion(const YAML::Node& root, size_t budget) {
  // An explicit stack: the depth of the tree is outside input too.
  std::vector<YAML::Node> todo{root};
  size_t spent = 0;
  auto over = [&] { return Fail(fmt::format("yaml: document expands to more than {} bytes", budget)); };
  while (!todo.empty()) {
    YAML::Node n = todo.back();
    todo.pop_back();
    if (++spent > budget) return over();
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        spent += n.Scalar().size();
        if (spent > budget) return over();
        break;
      case YAML::NodeType::Sequence:
        for (const auto& child : n) todo.push_back(child);
        break;
      case YAML::NodeType::Map:
        for (const auto& kv : n) {
          todo.push_back(kv.first);
          todo.push_back(kv.second);
        }
        break;
      default:
        break;
    }
    // Every pushed node costs at least one unit when it is popped, so the
    // stack never holds much more than the budget.
    if (todo.size() > budget - spent + 1) return over();
  }
  return {};
}

std::optional<bool> PlainBool(const YAML::Node& n) {
  if (!n.IsScalar() || n.Tag() != "?") return std::nullopt;
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  const std::string& s = n.Scalar();
  for (auto* t : kTrue)
    if (s == t) return true;
  for (auto* f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace base::yamlsafe

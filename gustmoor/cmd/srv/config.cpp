/*
 * Loads the detector's YAML settings in stages, each of which can refuse the file: a bounded read,
 * a check on alias expansion, the parse, then typed decoding of two sections. Values go into a
 * copy of the caller's settings, which replaces the original only after the last check, so a
 * failed reload leaves the previous values in place. Settings that do not come from the file, such
 * as the socket path, pass through the copy unchanged.
 */
#include "gustmoor/cmd/srv/config.h"

#include <charconv>
#include <type_traits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/textfmt.h"
#include "base/oserror.h"
#include "base/yamlsafe/yamlsafe.h"
#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {
namespace {

std::string Where(const YAML::Node& n) { return fmt::format("line {}", n.Mark().line + 1); }

base::Status CannotDecode(const YAML::Node& n, const std::string& key, const char* type) {
  return base::Fail(fmt::format("yaml: {}: cannot unmarshal {} into {} ({})", Where(n),
                                n.IsScalar() ? base::Quote(n.Scalar()) : std::string("a collection"), type, key));
}

template <class T>
base::Status DecodeValue(const YAML::Node& n, const std::string& key, const char* type, T& out) {
  // A missing key or an explicit null gives zero rather than keeping the old value: a reload
  // without `timeframe` sets it to 0.
  if (!n || n.IsNull()) {
    out = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    // The agent reads the same file: a value is a boolean to both or to neither.
    auto b = base::yamlsafe::PlainBool(n);
    if (!b) return CannotDecode(n, key, type);
    out = *b;
  } else {
    if (!n.IsScalar() || !YAML::convert<T>::decode(n, out)) return CannotDecode(n, key, type);
  }
  return {};
}

template <class T>
base::Status Decode(const YAML::Node& section, const char* key, const char* type, T& out) {
  return DecodeValue(section[key], key, type, out);
}

base::Result<YAML::Node> Section(const YAML::Node& root, const char* name) {
  YAML::Node s = root[name];
  // A missing section acts as an empty mapping, so every key looked up in it decodes to zero.
  if (!s || s.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!s.IsMap()) return base::Fail(fmt::format("yaml: {}: section {} is not a mapping", Where(s), name));
  return s;
}

base::Result<std::string> ReadConfigFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, static_cast<size_t>(kMaxConfigSize));
  // The read may hand back more than the limit it was given; that excess is what tells an
  // oversized file from one of exactly 1048576 bytes.
  if (text && text->size() > static_cast<size_t>(kMaxConfigSize))
    return base::Fail(fmt::format("read {}: the file is larger than {} bytes", path, kMaxConfigSize));
  return text;
}

}  // namespace

base::Status getAgentConfig(mainConfig& cfg) {
  auto text = ReadConfigFile(cfg.confPath);
  if (!text) return base::Fail(text.error());
  // Must come before YAML::Load and works on the raw text, because aliases let a small file stand
  // for a huge one. The allowance is 2 * 1048576 = 2097152 bytes.
  if (auto st = base::yamlsafe::CheckExpansion(*text, 2 * static_cast<size_t>(kMaxConfigSize)); !st) return st;
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: {}", e.what()));
  }
  if (!root || root.IsNull()) return base::Fail("EOF");
  if (!root.IsMap()) return base::Fail(fmt::format("yaml: {}: the file is not a mapping", Where(root)));

  auto dos = Section(root, "ENHANCED_DOS");
  if (!dos) return base::Fail(dos.error());
  auto reporting = Section(root, "ERROR_REPORTING");
  if (!reporting) return base::Fail(reporting.error());

  mainConfig next = cfg;
  if (auto st = Decode(*dos, "enabled", "bool", next.enabled); !st) return st;
  if (auto st = Decode(*dos, "timeframe", "int", next.timeFrame); !st) return st;
  if (auto st = Decode(*dos, "default_limit", "int", next.defaultLimit); !st) return st;
  if (auto st = Decode(*reporting, "enable", "bool", next.useSentry); !st) return st;

  if (YAML::Node limits = (*dos)["port_limits"]; limits && limits.IsMap()) {
    std::unordered_map<uint16_t, int64_t> ports;
    for (const auto& kv : limits) {
      if (!kv.first.IsScalar())
        return base::Fail(fmt::format("yaml: {}: port_limits key is not a number", Where(kv.first)));
      const std::string& key = kv.first.Scalar();
      int64_t limit = 0;
      // The limit is decoded before the key is parsed, so an entry with both wrong reports the
      // limit. A null limit becomes 0, which every count reaches.
      if (auto st = DecodeValue(kv.second, "port_limits " + key, "int", limit); !st) return st;
      int64_t port = 0;
      // from_chars stops where the number ends, so "80x" parses as 80 and only the end pointer
      // shows that something follows.
      auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), port);
      if (ec != std::errc() || ptr != key.data() + key.size() || key.empty())
        return base::Fail(fmt::format("invalid port_limits key {}: not a number", base::Quote(key)));
      // A larger number would silently limit another port.
      if (port < 0 || port > 65535)
        return base::Fail(fmt::format("invalid port_limits key {}: port must be between 0 and 65535", base::Quote(key)));
      // Two spellings of one port, such as 80 and "080", land on one entry and the later one wins.
      ports[static_cast<uint16_t>(port)] = limit;
    }
    next.portLimits = std::move(ports);
  }

  // A window below one second counts nothing and gives the clean-up no period;
  // one beyond a day has no use and would overflow the clock's arithmetic.
  if (next.enabled && (next.timeFrame < 1 || next.timeFrame > kMaxSeconds))
    return base::Fail(fmt::format("ENHANCED_DOS timeframe must be between 1 and {} seconds, got {}", kMaxSeconds,
                                  next.timeFrame));

  cfg = std::move(next);
  return {};
}

}  // namespace gustmoor::cmd::srv

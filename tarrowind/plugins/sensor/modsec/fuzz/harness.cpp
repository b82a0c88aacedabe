#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"

#include "base/fuzz/fuzz.h"
#include "tarrowind/plugins/sensor/modsec/obfuscate.h"

namespace tarrowind::plugins::sensor::modsec::fuzz {

namespace {

using ::qtel::fuzz::Lines;
using ::qtel::fuzz::ReadFile;

std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto& line : Lines(text)) {
    if (line.starts_with("--") && line.find("-A--") != std::string::npos) cur.clear();
    cur += line + "\n";
    if (line.starts_with("--") && line.find("-Z--") != std::string::npos) out.push_back(cur);
  }
  return out;
}

}  // namespace

void Consume(std::vector<messages::Incident>& incidents) {
  ObfuscateSensitiveDataAndValidate(incidents);
  for (const auto& inc : incidents) {
    auto j = messages::ToJSON(inc);
    if (j) (void)j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

std::vector<std::string> Seeds(std::string_view target, const std::string& s) {
  std::vector<std::string> out;
  const std::string waf = s + "/waf/";
  if (target == "serial") {
    for (const char* f : {"modsec2-serial/modsec_audit.log", "modsec3-serial/modsec_audit.log"})
      for (auto& r : Records(ReadFile(waf + f))) out.push_back(r);
    for (const auto& f : ::qtel::fuzz::FilesBelow(waf + "modsec2-concurrent/audit")) out.push_back(ReadFile(f));
  } else if (target == "concurrent") {
    for (auto& l : Lines(ReadFile(waf + "modsec2-concurrent/modsec_audit_index.log"))) out.push_back(l);
  } else if (target == "json") {
    for (const char* f : {"modsec2-json/modsec_audit.json", "modsec3-json/modsec_audit.json"})
      for (auto& l : Lines(ReadFile(waf + f))) out.push_back(l);
    for (const char* f : {"audit-ABCDEFHIJKZ.log", "audit-ABIJDEFHZ.log"})
      for (auto& l : Lines(ReadFile(s + "/coraza/" + f))) out.push_back(l);
  } else if (target == "mask") {
    // First byte: which masking function; the rest its text. Header values
    // and whole payloads of the samples.
    for (const auto& r : Records(ReadFile(waf + "modsec2-serial/modsec_audit.log"))) {
      out.push_back(std::string(1, '\2') + r);
      for (const auto& line : Lines(r)) {
        auto colon = line.find(": ");
        if (colon == std::string::npos || colon > 40) continue;
        out.push_back(std::string(1, '\0') + line.substr(colon + 2));
        out.push_back(std::string(1, '\1') + line.substr(colon + 2));
      }
    }
    for (auto& l : Lines(ReadFile(waf + "modsec3-json/modsec_audit.json"))) out.push_back(std::string(1, '\2') + l);
  }
  return out;
}

}  // namespace tarrowind::plugins::sensor::modsec::fuzz

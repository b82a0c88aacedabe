#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/sensor/modsec/obfuscate.h"

namespace tarrowind::plugins::sensor::modsec::fuzz {

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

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

void Walk(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    if (e->d_type == DT_DIR) Walk(p, files);
    else files.push_back(p);
  }
  closedir(d);
}

}  // namespace

std::string SamplesDir() {
  const char* d = std::getenv("QTEL_SAMPLES_DIR");
  return d && *d ? d : QTEL_DEFAULT_SAMPLES_DIR;
}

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
      for (auto& r : Records(Read(waf + f))) out.push_back(r);
    std::vector<std::string> files;
    Walk(waf + "modsec2-concurrent/audit", files);
    for (const auto& f : files) out.push_back(Read(f));
  } else if (target == "concurrent") {
    for (auto& l : Lines(Read(waf + "modsec2-concurrent/modsec_audit_index.log"))) out.push_back(l);
  } else if (target == "json") {
    for (const char* f : {"modsec2-json/modsec_audit.json", "modsec3-json/modsec_audit.json"})
      for (auto& l : Lines(Read(waf + f))) out.push_back(l);
    for (const char* f : {"audit-ABCDEFHIJKZ.log", "audit-ABIJDEFHZ.log"})
      for (auto& l : Lines(Read(s + "/coraza/" + f))) out.push_back(l);
  } else if (target == "mask") {
    // First byte: which masking function; the rest its text. Header values
    // and whole payloads of the samples.
    for (const auto& r : Records(Read(waf + "modsec2-serial/modsec_audit.log"))) {
      out.push_back(std::string(1, '\2') + r);
      for (const auto& line : Lines(r)) {
        auto colon = line.find(": ");
        if (colon == std::string::npos || colon > 40) continue;
        out.push_back(std::string(1, '\0') + line.substr(colon + 2));
        out.push_back(std::string(1, '\1') + line.substr(colon + 2));
      }
    }
    for (auto& l : Lines(Read(waf + "modsec3-json/modsec_audit.json"))) out.push_back(std::string(1, '\2') + l);
  }
  return out;
}

}  // namespace tarrowind::plugins::sensor::modsec::fuzz

// libFuzzer calls this once: the parsers' warnings about odd records go
// nowhere, so that the run measures the parsers, not the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarrowind::logger::Settings s;
  s.log_file_paths = {"/dev/null"};
  (void)tarrowind::logger::Configure(s);
  return 0;
}

#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"

#include "base/fuzz/fuzz.h"
#include "base/textfmt.h"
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

// `text` with `from` replaced by `to` at every place.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A request body larger than a body section keeps, ending in a whole record
// of another serial and the start of one more.
std::string LargeBody() {
  std::string body;
  while (body.size() < 70000) body += std::string(99, 'u') + "\n";
  return body +
         "--0badf00d-A--\n[14/Dec/2026:13:07:29 +0000] planted 203.0.113.29 40000 192.0.2.10 80\n"
         "--0badf00d-B--\nGET /%FF%FE HTTP/1.1\nHost: other.example.test\n"
         "--0badf00d-H--\nMessage: Access denied with code 403 (phase 2). [id \"77000123\"] [severity \"CRITICAL\"]\n"
         "--0badf00d-Z--\n\n--c0ffee00-A--\n";
}

// Request text that a rule copies to the end of its msg and data values, in
// the log's escaped form.
constexpr std::string_view kForgedTail = R"( evil 77000999\"] [id )";

}  // namespace

void Consume(std::vector<messages::Incident>& incidents, bool text_input) {
  ObfuscateSensitiveDataAndValidate(incidents);
  for (const auto& inc : incidents) {
    auto j = messages::ToJSON(inc);
    if (j) (void)j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!text_input) continue;
    bool valid = true;
    for (const std::string* f : {&inc.Rule, &inc.Name, &inc.Message, &inc.AttackersIP, &inc.Domain,
                                 &inc.TransactionID, &inc.ModsecVersion, &inc.EngineMode, &inc.Advanced.Uri,
                                 &inc.Advanced.HttpMethod, &inc.File})
      valid = valid && base::IsValidUTF8(*f);
    for (const auto& [name, value] : inc.Advanced.Headers.value_or(messages::HeadersData{}))
      valid = valid && base::IsValidUTF8(name) && base::IsValidUTF8(value);
    for (const auto& tag : inc.Tag.value_or(std::vector<std::string>{})) valid = valid && base::IsValidUTF8(tag);
    QTEL_FUZZ_CHECK(valid, "an incident of a UTF-8 record holds bytes that are not UTF-8");
  }
  messages::Envelope env;
  env.Type = messages::MessageType::SensorIncident;
  env.Content = incidents;
  std::string line;
  env.AppendString(line);
}

std::vector<std::string> Seeds(std::string_view target, const std::string& s) {
  std::vector<std::string> out;
  const std::string waf = s + "/waf/";
  if (target == "serial") {
    for (const char* f : {"modsec2-serial/modsec_audit.log", "modsec3-serial/modsec_audit.log"})
      for (auto& r : Records(ReadFile(waf + f))) out.push_back(r);
    for (const auto& f : ::qtel::fuzz::FilesBelow(waf + "modsec2-concurrent/audit")) out.push_back(ReadFile(f));
    // A record cut after the letter of a boundary line, the next glued to it.
    const auto records = Records(ReadFile(waf + "modsec2-serial/modsec_audit.log"));
    for (size_t i = 0; i + 1 < records.size(); ++i) {
      const std::string& r = records[i];
      for (const char* letter : {"-B-", "-H-", "-Z-"}) {
        const size_t at = r.find(letter);
        if (at != std::string::npos) out.push_back(r.substr(0, at + 3) + records[i + 1]);
      }
    }
    for (const auto& r : Records(ReadFile(waf + "modsec2-serial/modsec_audit.log"))) {
      // A request body over its bound, with planted records.
      if (const size_t c = r.find("-C--\n"); c != std::string::npos && r.find(std::string(kForgedTail)) == std::string::npos) {
        const size_t body = r.find('\n', c) + 1;
        out.push_back(r.substr(0, body) + LargeBody() + r.substr(body));
      }
      // Forged items at the end of msg and data values.
      if (r.find("[msg \"") != std::string::npos)
        out.push_back(Replaced(Replaced(r, "\"] [data \"", std::string(kForgedTail) + "\"] [data \""), "\"] [severity \"",
                               R"( evil\"] [severity )" "\"] [severity \""));
    }
  } else if (target == "concurrent") {
    for (auto& l : Lines(ReadFile(waf + "modsec2-concurrent/modsec_audit_index.log"))) {
      out.push_back(l);
      // A basic-auth user name with blanks.
      if (const size_t at = l.find(" - - ["); at != std::string::npos)
        out.push_back(l.substr(0, at) + " - alice in chains [" + l.substr(at + 6));
    }
  } else if (target == "json") {
    for (const char* f : {"modsec2-json/modsec_audit.json", "modsec3-json/modsec_audit.json"})
      for (auto& l : Lines(ReadFile(waf + f))) out.push_back(l);
    for (const char* f : {"audit-ABCDEFHIJKZ.log", "audit-ABIJDEFHZ.log"})
      for (auto& l : Lines(ReadFile(s + "/coraza/" + f))) {
        out.push_back(l);
        // Forged items in the messages' texts, escaped as JSON writes them.
        if (l.find("error_message") != std::string::npos)
          out.push_back(Replaced(l, R"(\"] [severity \")", R"( evil\\\"] [severity \"] [severity \")"));
      }
    for (auto& l : Lines(ReadFile(waf + "modsec2-json/modsec_audit.json"))) {
      // A record line far longer than a follower line used to be: a large
      // body and many headers.
      if (const size_t at = l.find("\"headers\":{"); at != std::string::npos) {
        std::string headers;
        for (int i = 0; i < 10; ++i) headers += "\"X-Pad-" + std::to_string(i) + "\":\"" + std::string(7000, 'p') + "\",";
        out.push_back(l.substr(0, at + 11) + headers + l.substr(at + 11));
        break;
      }
    }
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

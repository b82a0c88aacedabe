// Lines the sensors take from outside: the generic socket's JSON lines
// with every method's decoder, OSSEC alert lines and cPHulk log lines. The
// first byte picks the reader; the rest is cut into lines as the readers
// get them.
#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/messages/messages.h"
#include "tarrowind/plugins/sensor/cphulk/cphulk.h"
#include "tarrowind/plugins/sensor/generic/generic.h"
#include "tarrowind/plugins/sensor/generic/schema/schema.h"
#include "tarrowind/plugins/sensor/ossec/ossec.h"

namespace tarrowind::fuzz::sensor_lines {
namespace {

using namespace ::qtel::fuzz;
namespace schema = plugins::sensor::generic::schema;

// The replacing error handler matters: incidents can carry outside bytes, and the default handler
// throws on invalid UTF-8.
void Serialise(const messages::Incident& inc) {
  if (auto j = messages::ToJSON(inc))
    (void)j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Decodes one line with every decoder, then, for alerts and incidents, parses the same text in
// full and compares the two readings. A line that ToEnvelope refuses ends here with no further
// check.
void GenericLine(std::string line) {
  // The caller splits on "\n" alone, so a CRLF line still has its "\r". Just one is dropped, and
  // the empty test comes first because `back` on an empty string is undefined.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto env = schema::ToEnvelope(line);
  if (!env) return;
  const auto* m = (*env)->Content.As<schema::GenericMessage>();
  QTEL_FUZZ_CHECK(m != nullptr, "a generic envelope without its message");
  (void)schema::PlusV(*m);
  (void)m->GetString("method");
  // Every decoder, whatever the method says: each must refuse what it cannot take.
  (void)schema::DecodeGenericIncident(*m);
  if (auto u = schema::NewIpListUpdateFromGenericMessage(*m)) (void)u->Items.Items.size();
  (void)schema::NewIpListDeleteFromGenericMessage(*m);
  (void)schema::NewCaptchaDosAlertMessage(*m);
  (void)schema::DecodeBlockedPortIP(*m);
  // Alerts and incidents are read without the keys their handling does not
  // read: what it reads must be what the whole object gives.
  if (m->Incident) {
    // The check runs one way: what the shorter reading accepted, the full one must accept too. It
    // has to precede the uses of `whole` below, which dereference it.
    auto whole = schema::ParseWhole(line);
    QTEL_FUZZ_CHECK(whole.has_value(), "a line read as an alert that the whole object refuses");
    QTEL_FUZZ_CHECK(m->GetString("method") == whole->GetString("method"), "the method differs from the whole object's");
    const auto* rule = m->GetAny("rule");
    const auto* wholeRule = whole->GetAny("rule");
    // Both must have the rule or both lack it; only then are the values compared, so neither
    // pointer is dereferenced when null.
    QTEL_FUZZ_CHECK((rule == nullptr) == (wholeRule == nullptr) && (!rule || *rule == *wholeRule),
                    "the rule differs from the whole object's");
    auto a = schema::DecodeGenericIncident(*m);
    auto b = schema::DecodeGenericIncident(*whole);
    // Both decodes must succeed, so a line marked as an incident that the decoder refuses is a
    // finding as well. The `has_value` tests come first to guard the dereferences after them.
    QTEL_FUZZ_CHECK(a.has_value() && b.has_value() && a->PluginID == b->PluginID && a->Name == b->Name &&
                        a->Message == b->Message && a->Timestamp == b->Timestamp && a->AttackersIP == b->AttackersIP,
                    "the record differs from the whole object's");
  }
}

// One sensor, made at the first such line, handles the lines of all inputs, so a result may depend
// on earlier lines. Only the text of the file line is filled in; its other members keep their
// defaults.
void OssecLine(const std::string& line) {
  static auto sensor = plugins::sensor::ossec::New({}, nullptr, nullptr);
  common::filetail::Line l;
  l.Text = line;
  if (auto inc = sensor->Handle(l)) Serialise(*inc);
  (void)plugins::sensor::ossec::ProcessCommentStrict(line);
}

void CpHulkLine(const std::string& line) {
  (void)plugins::sensor::cphulk::CleanLine(line);
  // Two layers to unwrap: the parse may fail, and a successful parse may still hold no incident.
  // Both are tested before the double dereference.
  if (auto inc = plugins::sensor::cphulk::ParseLine(line); inc && *inc) Serialise(**inc);
}

// One reader takes every line of an input: a first byte of 5 leaves remainder 2 and sends them all
// to CpHulkLine.
void Run(std::string_view in) {
  const auto which = TakeByte(in);
  if (!which) return;
  for (auto line : Split(in, "\n", 1 << 20)) {
    // The generic socket's limit is applied to all three readers. A line of exactly kMaxLine bytes
    // still goes through, and a longer one is skipped without ending the input.
    if (line.size() > plugins::sensor::generic::kMaxLine) continue;
    switch (*which % 3) {
      case 0: GenericLine(std::string(line)); break;
      case 1: OssecLine(std::string(line)); break;
      default: CpHulkLine(std::string(line)); break;
    }
  }
}

Seeds MakeSeeds(const std::string& samples) {
  Seeds out;
  // Several seeds hold more than one line, which Run splits again. The timestamp 9007199254740993
  // is 2^53 + 1, which a double would round to 9007199254740992, so a reading that passes through
  // floating point shows up as a difference.
  const Seeds generic = {
      "{\"method\":\"ALERT\",\"plugin_id\":\"dos\",\"name\":\"n\",\"message\":\"m\",\"timestamp\":1,\"attackers_ip\":"
      "\"192.0.2.1\"}\n{\"method\":\"INCIDENT\",\"PLUGIN_ID\":\"x\",\"timestamp\":-9223372036854775808}\r\n",
      "{\"method\":\"IP_LISTS_UPDATE\",\"action\":\"add\",\"purpose\":\"white\",\"items\":{\"items\":[\"192.0.2.0/24\","
      "\"2001:db8::1\"],\"expiration\":9223372036854775807,\"full_access\":true,\"comment\":\"c\",\"scope\":\"local\"}}",
      "{\"method\":\"IP_LISTS_UPDATE\",\"action\":\"delete\",\"purpose\":\"drop\",\"items\":[\"192.0.2.1\",null]}",
      "{\"method\":\"CAPTCHA_DOS_ALERT\",\"attackers_ip\":\"192.0.2.1\",\"expiration\":1,\"ttl\":2,\"timestamp\":3,"
      "\"message\":\"x\"}",
      "{\"method\":\"BLOCKED_PORT_UPDATE\",\"action\":\"add\",\"items\":[{\"port\":80,\"proto\":\"tcp\"},{\"port\":0,"
      "\"proto\":\"ALL\"}],\"ips\":[\"192.0.2.1\"],\"comment\":\"\"}",
      // Keys of the record in other letter cases, again, null and nested; a
      // rule of each kind; numbers a 64-bit integer holds only roughly.
      "{\"method\":\"HEALTH\",\"Message\":\"a\",\"MESSAGE\":\"b\",\"message\":null,\"name\":\"x\",\"name\":\"y\","
      "\"port\":{\"a\":[1,{\"b\":2}]},\"rule\":2.5,\"timestamp\":9007199254740993,\"method\":\"ALERT\"}\n"
      "{\"method\":\"INCIDENT\",\"Plugin_Id\":\"p\",\"PLUGIN_ID\":\"q\",\"rule\":{\"x\":1},\"timestamp\":1.7e9}\n"
      "{\"method\":\"ALERT\",\"timestamp\":1e19,\"rule\":true,\"attackers_ip\":\"\\u0031.2.3.4\"}\n"
      "{\"method\":\"ALERT\",\"timestamp\":\"5\",\"message\":\"INCIDENT\"}\n{\"method\":\"\\u0041LERT\"}",
      "{\"method\":\"HEALTH\"}\n[1]\n\"x\"\n{\"method\":1e400}\n{\"a\":" + std::string(300, '[') + "}",
  };
  for (const auto& g : generic) out.push_back(std::string(1, '\0') + g);
  // Each sample alert becomes a seed of its own, and all of them together form one more, so that
  // the shared sensor also meets them in sequence.
  std::string ossec = "\1";
  for (auto& l : Lines(ReadFile(samples + "/ossec/alerts.json"))) {
    out.push_back("\1" + l);
    ossec += l + "\n";
  }
  out.push_back(ossec);
  // Three lines: a lone low surrogate followed by \x, which JSON has no escape for; a level given
  // as text; and a comment whose bracket never closes.
  out.push_back("\1{\"rule\":{\"level\":9223372036854775807,\"comment\":\"[a, b] c\",\"sidid\":-1},\"srcip\":\"x\","
                "\"full_log\":\"\\udc00\\xff\"}\n{\"rule\":{\"level\":\"5\"}}\n{\"rule\":{\"comment\":\"[unclosed\"}}");
  // This log comes from the source tree, not from `samples`, and goes in whole as one input.
  out.push_back("\2" + ReadFile(std::string(QTEL_SOURCE_DIR) + "/tarrowind/plugins/sensor/cphulk/testdata/cphulkd.log"));
  return out;
}

QTEL_FUZZ_TARGET("sensor_lines", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::sensor_lines

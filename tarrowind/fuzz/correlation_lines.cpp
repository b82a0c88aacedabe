// Lines of the correlation server with the payloads the correlation client
// decodes, and gateway messages on their way into an API request. The first
// byte picks the reader.
#include <nlohmann/json.hpp>

#include "base/fuzz/fuzz.h"
#include "base/httpclient/httpclient.h"
#include "base/jsonlimit/jsonlimit.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/messages/messages.h"
#include "tarrowind/plugins/clienttel/correlation_client/correlation_client.h"
#include "tarrowind/plugins/clienttel/schema/schema.h"

namespace tarrowind::fuzz::correlation_lines {
namespace {

using namespace ::qtel::fuzz;
namespace schema = plugins::clienttel::schema;
namespace cc = plugins::clienttel::correlationclient;

// Takes a payload the way a plugin message record is filled: depth guard, parse, then FromJSON
// into a fresh Record. The outcome of FromJSON is dropped, since a payload that does not fit the
// record is an ordinary result here.
template <class Record>
void DecodeRecord(std::string_view payload) {
  // The guard has to run on the raw text, before the parser builds a value from it.
  if (base::jsonlimit::TextTooDeep(payload)) return;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line must filter out before the value is used.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) return;
  Record r;
  (void)messages::FromJSON(j, r);
}

// Decodes one line as a server message, checks its printed form, then hands the payload to every
// payload reader in turn. The method name is not consulted, so a payload seeded for one method
// also reaches the readers of the others.
void ServerLine(std::string_view in) {
  auto m = schema::ServerMessage::Decode(in);
  if (!m) return;
  // What an error line shows of the message stays small, whatever it holds.
  const std::string printed = cc::PrintServerMessage(*m);
  // The limit is built from a constant and not from the input's size: twice kBodyInErrorsBytes
  // plus 3, and 32 bytes for the rest. A longer method or payload must therefore not lengthen the
  // printed text past it.
  QTEL_FUZZ_CHECK(printed.size() <= 2 * (base::httpclient::kBodyInErrorsBytes + 3) + 32,
                  "server message printed at length " + std::to_string(printed.size()));
  // A message may come without a payload, as the ACK seed does; there is nothing more to decode
  // then.
  if (!m->Payload) return;
  const std::string& p = *m->Payload;
  if (auto u = schema::ServerUpdateMessagePayload::Decode(p)) (void)u->AgentParams.ToJSON().dump();
  // Data is optional even in a payload that decodes. When present it has been encoded anew, so it
  // must still be JSON text.
  if (auto c = schema::ServerConfigSetMessagePayload::Decode(p); c && c->Data)
    QTEL_FUZZ_CHECK(base::jsonlimit::IsJSONText(*c->Data), "re-encoded config data is no JSON: " + *c->Data);
  (void)schema::ServerMalwareSendFilesMessagePayload::Decode(p);
  (void)schema::ServerMalwareRescanMessagePayload::Decode(p);
  DecodeRecord<messages::MessageGroupIpSyncIn>(p);
  DecodeRecord<messages::MessageEnduserPasswordReset>(p);
}

// A gateway message goes into the request as it is: whatever is sent must be
// one JSON object as a whole.
void GatewayMessage(std::string_view in) {
  auto m = schema::NewClientMessage("ALERT", schema::Identity{"credential", "server-1"});
  // The bytes go in unchecked, which leaves it to MarshalJSON to refuse what is no JSON.
  m.RawPayload = std::string(in);
  auto out = m.MarshalJSON();
  // The two directions differ. Input that is no JSON must make MarshalJSON fail, while JSON input
  // may still be refused below; only a body that was really produced is checked.
  if (!base::jsonlimit::IsJSONText(in)) {
    QTEL_FUZZ_CHECK(!out, "a payload that is no JSON was written out");
    return;
  }
  if (!out) return;
  QTEL_FUZZ_CHECK(base::jsonlimit::IsJSONText(*out), "request body is no JSON: " + *out);
}

void Run(std::string_view in) {
  // TakeByte also removes the selector from the input, so the readers see only what follows it.
  // Even values go to ServerLine and odd ones to GatewayMessage: the seeds' 0 and 1 pick one each,
  // and an input starting with "{" (123) would be a gateway message. Empty input has no selector
  // and is skipped.
  const auto which = TakeByte(in);
  if (!which) return;
  if (*which % 2 == 0) ServerLine(in);
  else GatewayMessage(in);
}

Seeds MakeSeeds(const std::string&) {
  using namespace std::string_literals;
  // The s suffix applies to the whole run of adjacent literals and keeps their full length.
  // Without it a seed starting with "\0" would convert to an empty string.
  return {
      "\0"s R"({"method":"UPDATE","payload":{"list_type":"WHITE"},"_meta":{"per_seq":1}})",
      "\0"s R"({"method":"CONFIG_SET","payload":{"data":{"b":[1,2.5e300,null],"a":"\u2028<x>"}}})",
      "\0"s R"({"method":"GROUP_SYNC","payload":{"drop_ips":true,"add":[{"ip":"192.0.2.1","list":"WHITE","expiration":5,"full_access":true}],"del":null}})",
      "\0"s R"({"method":"MALWARE_SEND_FILES","payload":{"reason":"r","files":["/a",null]}})",
      "\0"s R"({"method":"MALWARE_RESCAN_FILES","payload":{"files":"/x"}})",
      "\0"s R"({"method":"ENDUSER_PASSWORD_RESET","payload":{"usernames":[]},"_meta":{"per_seq":-9223372036854775808}})",
      "\0"s R"({"method":"ACK","_meta":{"per_seq":99999999999999999999}})",
      "\0"s R"({"method":")" + std::string(600, 'M') + R"(","payload":")" + std::string(600, 'p') + "\"}",
      "\0"s R"({"method":"UPDATE","payload":)" + std::string(300, '[') + std::string(300, ']') + "}",
      "\0"s "{\"method\":\"UPDATE\"}\0{\"method\":\"ERROR\"}"s,
      "\0"s "\xff\xfe{\"method\":\"\xc3\x28\"}"s,
      "\1"s R"({"list":[1,{"x":"y"}],"a":1})",
      "\1"s R"({"a":1})" "\0junk{"s,
      "\1"s R"( {"b": [1, 2], "a": "x"} )",
      "\1"s "null",
      "\1"s "{\"li\\u0073t\":\"esc\"}",
      "\1"s R"({"a":1} {"b":2})",
  };
}

QTEL_FUZZ_TARGET("correlation_lines", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::correlation_lines

// JSON records through the three readers.
#include "base/fuzz/fuzz.h"
#include "base/textfmt.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/json.h"

namespace tarrowind::plugins::sensor::modsec::fuzz::json_target {
namespace {

// Feeds the input to the JSON reader and, when it parses, hands the result to Consume along with
// whether the input was valid UTF-8; a failed parse still runs IsIncomplete on its error, so both
// outcomes are exercised.
void Run(std::string_view in) {
  namespace json = tarrowind::plugins::sensor::modsec::parsers::json;
  auto r = json::Feed(in);
  if (r) Consume(*r, base::IsValidUTF8(in));
  else (void)json::IsIncomplete(r.error());
}

std::vector<std::string> MakeSeeds(const std::string& samples) { return Seeds("json", samples); }

QTEL_FUZZ_TARGET("modsec_json", Run, MakeSeeds, ::tarrowind::fuzz::QuietLogs);

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::fuzz::json_target

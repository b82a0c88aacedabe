// Concurrent index lines, read against the real audit directory of the
// samples: every path an input names must stay inside it.
#include <cstdlib>

#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/concurrent/concurrent.h"

namespace tarrowind::plugins::sensor::modsec::fuzz::concurrent_target {
namespace {

void Run(std::string_view in) {
  namespace concurrent = tarrowind::plugins::sensor::modsec::parsers::concurrent;
  static const std::string audit_dir =
      ::qtel::fuzz::SamplesDir() + "/waf/modsec2-concurrent/audit";
  if (auto r = concurrent::Feed(in, audit_dir)) Consume(*r, /*text_input=*/false);  // the record file is read too
  // The record reader on the line's own bytes as sections B and H.
  if (auto e = concurrent::ParseLogLine(in)) {
    const size_t half = in.size() / 2;
    (void)e->ToIncidentList(in.substr(0, half), in.substr(half));
  }
}

std::vector<std::string> MakeSeeds(const std::string& samples) { return Seeds("concurrent", samples); }

QTEL_FUZZ_TARGET("modsec_concurrent", Run, MakeSeeds, ::tarrowind::fuzz::QuietLogs);

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::fuzz::concurrent_target

// Concurrent index lines, read against the real audit directory of the
// samples: every path an input names must stay inside it.
#include <cstdlib>

#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/concurrent/concurrent.h"

const char* const kFuzzTarget = "concurrent";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace concurrent = tarrowind::plugins::sensor::modsec::parsers::concurrent;
  static const std::string audit_dir =
      tarrowind::plugins::sensor::modsec::fuzz::SamplesDir() + "/waf/modsec2-concurrent/audit";
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = concurrent::Feed(in, audit_dir)) tarrowind::plugins::sensor::modsec::fuzz::Consume(*r);
  // The record reader on the line's own bytes as sections B and H.
  if (auto e = concurrent::ParseLogLine(in)) {
    const size_t half = size / 2;
    (void)e->ToIncidentList(in.substr(0, half), in.substr(half));
  }
  return 0;
}

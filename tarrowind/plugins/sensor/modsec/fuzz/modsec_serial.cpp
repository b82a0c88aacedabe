// Native serial records: whole records and the section reader at an offset.
#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec::fuzz::serial_target {
namespace {

void Run(std::string_view in) {
  namespace serial = tarrowind::plugins::sensor::modsec::parsers::serial;
  if (auto r = serial::Feed(in)) Consume(*r);
  if (!in.empty()) {
    if (auto b = serial::ParseSectionBlockFromBytes(in, static_cast<unsigned char>(in[0]) % 64)) (void)b->ToIncidentList();
  }
}

std::vector<std::string> MakeSeeds(const std::string& samples) { return Seeds("serial", samples); }

QTEL_FUZZ_TARGET("modsec_serial", Run, MakeSeeds, ::tarrowind::fuzz::QuietLogs);

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::fuzz::serial_target

// Native serial records: whole records and the section reader at an offset.
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

// Runs one input through the whole-record reader, then a non-empty one through the section reader
// at an offset of 0 to 63 from its first byte; the replay program picks seeds by this name.
const char* const kFuzzTarget = "serial";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace serial = tarrowind::plugins::sensor::modsec::parsers::serial;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = serial::Feed(in)) tarrowind::plugins::sensor::modsec::fuzz::Consume(*r);
  if (size > 0) {
    if (auto b = serial::ParseSectionBlockFromBytes(in, data[0] % 64)) (void)b->ToIncidentList();
  }
  return 0;
}

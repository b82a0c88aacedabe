// JSON records through the three readers.
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/json.h"

const char* const kFuzzTarget = "json";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = tarrowind::plugins::sensor::modsec::parsers::json;
  // Borrows the fuzzer's buffer without a copy; `size` alone bounds it, as no NUL need follow.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = json::Feed(in);
  // A refused input is no failure: its error still goes through IsIncomplete, and either answer is
  // accepted.
  if (r) tarrowind::plugins::sensor::modsec::fuzz::Consume(*r);
  else (void)json::IsIncomplete(r.error());
  return 0;
}

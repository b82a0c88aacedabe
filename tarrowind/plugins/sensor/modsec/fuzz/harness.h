#pragma once
// Shared by the audit-parser fuzz targets and their seed replays.
#include <string>
#include <string_view>
#include <vector>

#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec::fuzz {

// Masks, validates and serialises the incidents, as the sensor would before
// they leave the host.
void Consume(std::vector<messages::Incident>& incidents);

// The inputs of a target made from the real samples below `samples_dir`
// (records, index lines, JSON lines, header values).
std::vector<std::string> Seeds(std::string_view target, const std::string& samples_dir);

// The samples directory: QTEL_SAMPLES_DIR, else the one beside the source tree.
std::string SamplesDir();

}  // namespace tarrowind::plugins::sensor::modsec::fuzz

// The target under test, one per program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Its name, for the seeds.
extern const char* const kFuzzTarget;

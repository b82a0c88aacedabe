#pragma once
// Shared by the audit-parser fuzz targets (base/fuzz).
#include <string>
#include <string_view>
#include <vector>

#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec::fuzz {

// Masks, validates and serialises the incidents, as the sensor would before
// they leave the host, and writes their envelope's line of the plugin
// manager's log. With `text_input` (all the parser read was UTF-8) the
// incidents must be text: the parsers make no bytes of their own that are
// not.
void Consume(std::vector<messages::Incident>& incidents, bool text_input);

// The inputs of a target made from the real samples below `samples_dir`
// (records, index lines, JSON lines, header values): "serial",
// "concurrent", "json" or "mask".
std::vector<std::string> Seeds(std::string_view target, const std::string& samples_dir);

}  // namespace tarrowind::plugins::sensor::modsec::fuzz

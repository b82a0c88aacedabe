#pragma once
// ModSecurity 3 JSON records (libmodsecurity).
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec::parsers::json::pjson3 {

// The incidents of one record; errors are "<label>: malformed JSON, <reason>"
// and "<label>: resulting JSON is missing required fields".
base::Result<std::vector<messages::Incident>> Feed(std::string_view payload);
// The same for a record already decoded (the JSON entry decodes once for all
// three readers).
base::Result<std::vector<messages::Incident>> FeedDocument(const nlohmann::json& doc);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::json::pjson3

#pragma once
// JSON audit records: tries the ModSecurity 2, ModSecurity 3 and Coraza
// readers in that order and keeps the first that accepts the record.
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec::parsers::json {

// The incidents of one JSON record. When every reader refuses it, the three
// errors joined; a record cut short makes each of them contain "unexpected
// end of JSON input" (and IsIncomplete holds), so the caller can wait for
// more lines.
base::Result<std::vector<messages::Incident>> Feed(std::string_view payload);

// True when a Feed error only says that the record is not complete yet.
bool IsIncomplete(const base::Error& e);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::json

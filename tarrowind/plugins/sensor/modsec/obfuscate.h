#pragma once
// Audit incidents carry the attacking request's headers and leave the host in
// reports: credentials in them are replaced by the shape of their characters
// ("Basic [chr]{12}=" and so on), so their kind and length stay visible while
// their content is gone.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec {

// Masks the Authorization and Cookie values of every incident's headers and
// drops invalid UTF-8 from every message, in place.
void ObfuscateSensitiveDataAndValidate(std::span<messages::Incident> incidents);

messages::HeadersData ObfuscateHeaders(const messages::HeadersData& headers);
// name=<masked value> pairs joined with "; ", or "invalid cookie format".
std::string ObfuscateCookie(std::string_view value);
// Spaces, tabs, CR, LF and NUL become [space], [tab], [CR], [LF], [NULL];
// runs of letters [chr]{n} and of decimal digits [digit]{n}; anything else
// stays.
std::string ObfuscateItem(std::string_view text);

void writeRunRange(std::string& out, std::string_view token, size_t length);

// The most of a payload a log entry shows.
inline constexpr size_t kMaxLoggedPayloadBytes = 16 << 10;

// A payload as it may be written to the log: every request and response
// header value masked (native records and JSON records alike), request and
// response bodies cut, and the whole cut after kMaxLoggedPayloadBytes. Used
// for payloads that failed to parse, which would otherwise reach the log with
// the credentials of the request in clear.
std::string PayloadForLog(std::string_view payload);

}  // namespace tarrowind::plugins::sensor::modsec

/*
 * Reads a JSON audit record without being told which engine wrote it. Feed trims the payload,
 * decodes it once and offers the tree to the ModSecurity 2, ModSecurity 3 and Coraza readers in
 * that order, returning the first success. If all three refuse it, their errors are joined, so the
 * caller sees why each one did.
 */
#include "tarrowind/plugins/sensor/modsec/parsers/json/json.h"

#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/coraza/pcorazajson.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/v2/pjson2.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/v3/pjson3.h"

namespace tarrowind::plugins::sensor::modsec::parsers::json {

namespace c = common;

base::Result<std::vector<messages::Incident>> Feed(std::string_view payload) {
  std::string_view p = payload;
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r' ||
                        p.front() == '\v' || p.front() == '\f'))
    p.remove_prefix(1);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r' ||
                        p.back() == '\v' || p.back() == '\f'))
    p.remove_suffix(1);
  // A blank payload is a success without incidents, not malformed JSON.
  if (p.empty()) return std::vector<messages::Incident>{};
  // The record is decoded once; each reader then looks for its own shape.
  auto doc = c::DecodeJSON(p);
  if (!doc) {
    return base::Fail(base::Error::Join({base::Errorf("JSONv2: {}, {}", c::ErrMalformedJSON(), doc.error()),
                                         base::Errorf("JSONv3: {}, {}", c::ErrMalformedJSON(), doc.error()),
                                         base::Errorf("Coraza: {}, {}", c::ErrMalformedJSON(), doc.error())}));
  }
  auto v2 = pjson2::FeedDocument(*doc);
  // Success with an empty list also ends the search, so the order of the readers matters for a
  // record that more than one accepts.
  if (v2) return v2;
  auto v3 = pjson3::FeedDocument(*doc);
  if (v3) return v3;
  auto coraza = pcorazajson::FeedDocument(*doc);
  if (coraza) return coraza;
  return base::Fail(base::Error::Join({v2.error(), v3.error(), coraza.error()}));
}

// Recognises a record cut off before its end, by error identity or, failing that, by the message
// text.
bool IsIncomplete(const base::Error& e) {
  return e.Is(c::ErrUnexpectedEndOfJSON()) || e.Message().find("unexpected end of JSON input") != std::string::npos;
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::json

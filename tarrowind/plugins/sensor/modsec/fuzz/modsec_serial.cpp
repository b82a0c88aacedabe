// Native serial records: whole records and the section reader at an offset.
#include <sstream>

#include "base/fuzz/fuzz.h"
#include "base/textfmt.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec::fuzz::serial_target {
namespace {

namespace serial = tarrowind::plugins::sensor::modsec::parsers::serial;
namespace pcommon = tarrowind::plugins::sensor::modsec::parsers::common;

// A record read from bytes (its sections taken where they lie) is the one
// the line reader of streams and files finds.
void SameAsStream(std::string_view in, int64_t offset, const base::Result<serial::SectionBlock>& b) {
  // The stream holds a copy of the same bytes and is read from the same offset, so a difference
  // can only come from the readers.
  std::istringstream stream{std::string(in)};
  auto s = serial::ParseSectionBlock(stream, offset);
  QTEL_FUZZ_CHECK(b.has_value() == s.has_value(), "bytes and stream readers disagree on the record");
  // Past the check above, no value here means both readers failed; their errors are not compared.
  if (!b) return;
  QTEL_FUZZ_CHECK(b->SerialNumber == s->SerialNumber && b->StartPosition == s->StartPosition &&
                      b->EndPosition == s->EndPosition,
                  "bytes and stream readers disagree on the record's place");
  // Both arrays list the sections in the same order, so one index names the same section in each;
  // the loop's 11 must match their length.
  const std::string* by[] = {&b->A, &b->B, &b->C, &b->D, &b->E, &b->F, &b->G, &b->H, &b->I, &b->J, &b->K};
  const std::string* st[] = {&s->A, &s->B, &s->C, &s->D, &s->E, &s->F, &s->G, &s->H, &s->I, &s->J, &s->K};
  for (size_t i = 0; i < 11; ++i) QTEL_FUZZ_CHECK(*by[i] == *st[i], "bytes and stream readers disagree on a section");
}

// The incidents take their messages, producer and engine mode from the
// trailer as ParseTrailerFromBytes reads it.
void SameAsTrailer(const serial::SectionBlock& b, const std::vector<messages::Incident>& incidents) {
  auto t = serial::ParseTrailerFromBytes(b.H);
  if (!t) return;
  const std::vector<std::string>* msgs = t->Values("Message");
  // The second key is read only when the first has no list. With neither, the loop runs zero times
  // and the last check requires that there be no incidents.
  if (!msgs) msgs = t->Values("ModSecurity");
  size_t i = 0;
  for (const auto& text : msgs ? *msgs : std::vector<std::string>{}) {
    auto [m, err] = pcommon::ParseAuditDataMessage(text);
    // A message that does not parse must have no incident, so i stays put: if the second of three
    // fails, the third is compared with incidents[1].
    if (err) continue;
    QTEL_FUZZ_CHECK(i < incidents.size(), "an incident of a trailer message is missing");
    const auto& inc = incidents[i++];
    QTEL_FUZZ_CHECK(inc.Message == m.Message && inc.Rule == m.ID, "an incident has another trailer message");
    QTEL_FUZZ_CHECK(inc.ModsecVersion == pcommon::ParseProducerVersion(t->Get("Producer")) &&
                        inc.EngineMode == pcommon::TrimQuotes(t->Get("Engine-Mode")),
                    "an incident has another producer or engine mode");
  }
  // By now i counts the messages that parsed, so a surplus incident shows up here.
  QTEL_FUZZ_CHECK(i == incidents.size(), "an incident without a trailer message");
}

void Run(std::string_view in) {
  if (auto r = serial::Feed(in)) Consume(*r, base::IsValidUTF8(in));
  if (!in.empty()) {
    // The first byte sets the offset but also stays in the input: '-' is 45 and gives 45, 'A' is
    // 65 and gives 1. The unsigned cast keeps 0xFF at 63 instead of a negative offset, yet a short
    // input may end before it.
    const int64_t offset = static_cast<unsigned char>(in[0]) % 64;
    auto b = serial::ParseSectionBlockFromBytes(in, offset);
    SameAsStream(in, offset, b);
    if (b)
      if (auto r = b->ToIncidentList()) SameAsTrailer(*b, *r);
  }
}

std::vector<std::string> MakeSeeds(const std::string& samples) { return Seeds("serial", samples); }

QTEL_FUZZ_TARGET("modsec_serial", Run, MakeSeeds, ::tarrowind::fuzz::QuietLogs);

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::fuzz::serial_target

#pragma once
// ModSecurity 2's native audit records: a record is a run of sections, each
// opened by a boundary line such as --9d72d01b-A-- (serial number, section
// letter), from A (transaction header) to Z (end). Sections A, B, F and H are
// decoded; every rule message of H becomes one incident.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/messages/messages.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"

namespace tarrowind::plugins::sensor::modsec::parsers::serial {

using messages::Incident;

// Sentinels, compared by identity.
const base::Error& ErrParseSectionBlock();  // "failed to parse section block"
const base::Error& ErrNoSeekSupport();      // "no seek support"
const base::Error& ErrInvalidFormat();      // "invalid format"
const base::Error& ErrInvalidSourcePort();
const base::Error& ErrInvalidDestinationPort();
const base::Error& ErrPortOutOfRange();
const base::Error& ErrInvalidSourceIP();
const base::Error& ErrInvalidDestinationIP();

struct SectionBlock {
  std::string SerialNumber;
  int64_t StartPosition = 0;
  int64_t EndPosition = 0;
  std::string A, B, C, D, E, F, G, H, I, J, K;

  // Stores a section's bytes; letters A-K are kept, Z is accepted and kept
  // nowhere, every other letter is refused.
  bool SetSectionData(char letter, std::string data);
  base::Result<std::vector<Incident>> ToIncidentList() const;
};

struct AuditLogHeader {
  std::string Datetime;
  std::string TransactionID;
  std::string SourceIP;
  int64_t SourcePort = 0;
  std::string DestinationIP;
  int64_t DestinationPort = 0;
};

struct HTTPRequest {
  std::string Method;
  std::string Protocol;
  std::string URL;
  common::SerializableHeader Headers;
};

struct HTTPResponse {
  std::string Protocol;
  int64_t StatusCode = 0;
  std::string Status;
  common::SerializableHeader Headers;
};

// The incidents of one serial record (the lines from its A to its Z boundary).
base::Result<std::vector<Incident>> Feed(std::string_view payload);
// Feed that appends the incidents to `out` (nothing on error).
base::Status FeedInto(std::string_view payload, std::vector<Incident>& out);

// The first complete record from `offset` on: from an A boundary to the Z
// boundary of the same serial (RecordTracker). Sections are kept within
// their bounds (SectionBound), so a record of any size is read in bounded
// memory.
base::Result<SectionBlock> ParseSectionBlock(std::istream& in, int64_t offset);
base::Result<SectionBlock> ParseSectionBlockFromBytes(std::string_view data, int64_t offset);
base::Result<SectionBlock> ParseSectionBlockFromFile(const std::string& path, int64_t offset);
// The same over a file descriptor the caller opened (and keeps).
base::Result<SectionBlock> ParseSectionBlockFromFd(int fd, int64_t offset);

base::Result<int64_t> SeekToOffset(std::istream& in, int64_t offset);

struct SectionID {
  std::string Serial;
  char Letter = 0;
  bool Ok = false;
};
SectionID GetSectionID(std::string_view line);

// The most of a section a record keeps. The sections that are read (the
// transaction header A, the request and response headers B and F, the
// trailer H) and the matched rules K are kept whole up to bounds far above
// what a server writes; of the others (request and response bodies, which
// are copied raw and may be as large as the client likes) only a prefix is
// kept. A section keeps whole lines from its start while they fit; the
// lines from the first that does not fit to the section's end are dropped.
// Every line counts with its line end, so a body of empty lines is bounded
// like any other.
inline constexpr size_t kHeaderSectionBytes = 1 << 20;
inline constexpr size_t kBodyPrefixBytes = 64 << 10;
size_t SectionBound(char letter);
// The most a whole record keeps, its boundary lines counted: a record whose
// sections repeat (only text planted in a body can have that) is bounded
// too. Each section of a server's record fits within its own bound, and all
// of them within this.
inline constexpr size_t kRecordBytes = 4 << 20;
// The most a body section of a server's record can hold: the engine refuses
// request and response body limits above a gigabyte. A request body (C)
// holds no more than the Content-Length its section B announced (section I,
// which escapes what it keeps, thrice that). Either bound leaves two bytes
// more for the line end the engine closes a body with.
inline constexpr uint64_t kBodySectionBytes = uint64_t(1) << 30;
// Whether a section holds text a client or an application wrote, line
// breaks included (the bodies), rather than lines the engine writes (A, B,
// F, H, K), where no client text begins a line.
bool IsBodySection(char letter);

// Whether `line` is a boundary and nothing more, as the engine writes one.
bool IsBareBoundary(std::string_view line);

// Where in `line` an A boundary glued to the end of other text begins (a
// write that stopped in mid-line, then the next record's first line), and
// its serial; none when the line does not end so or the boundary starts it.
struct GluedOpening {
  size_t at = 0;
  std::string serial;
};
std::optional<GluedOpening> FindGluedOpening(std::string_view line);

// Follows the sections of one record, opened at its A boundary, the way
// ModSecurity writes them: a whole record at once, under a serial it draws
// at random when it writes the record (records of two server children may
// share one, as each child goes on from the same random state). A client
// cannot know that serial, so its request body (section C, also I) can hold
// boundary-shaped lines of other serials only: only boundaries with the
// record's serial count, and the record ends at its own Z at once. A and B
// are written before any body and are taken once: another A of the
// record's own serial, also one glued to the end of a line by a write that
// stopped in mid-line, is the next record of a child that drew the same
// serial after this one was cut short. In a section the engine writes, an A
// of another serial at the start of a line is the next record as well; one
// glued to the end of such a line may be (Glued()): the caller decides by
// the lines after it (GluedJudge). So may one glued to any of the record's
// own boundary lines, a body's among them (a write that stopped after the
// boundary's letter; a body begins on the line after its boundary): the
// line is still that boundary unless the lines after it say otherwise. A
// body runs to the record's own boundary unless it grows past what its
// record can hold (Overran()): then the record was cut short somewhere in
// it.
class RecordTracker {
 public:
  enum class Step {
    Data,        // a line of the current section; Kept() tells whether it fits
    Boundary,    // starts a new section of this record; the previous ends
    End,         // the record's own Z: the record is complete with this line
    NextRecord,  // the record was cut short before this line, or in it: the
                 // line from NextAt() on opens another
  };
  explicit RecordTracker(std::string serial);
  Step Take(std::string_view line);
  const std::string& Serial() const { return serial_; }
  // The section that data lines belong to now.
  char Current() const { return current_; }
  // Whether the last line taken (data or boundary) lies within its
  // section's bound and the record's.
  bool Kept() const { return kept_; }
  // Where in the last line the record it gave way to begins; with Glued(),
  // where the A boundary glued to that data line begins.
  size_t NextAt() const { return next_at_; }
  // The last line, data of a section the engine writes or one of the
  // record's own boundary lines, ends with an A boundary of another serial
  // glued to it (a cut there shows so, when the next lines are that
  // record's header and its own B boundary: GluedJudge). The step taken is
  // what the line is when they are not.
  bool Glued() const { return glued_; }
  // The last line, data of a body, took the body past all that its record
  // can hold: the record was cut short.
  bool Overran() const { return overran_; }

 private:
  std::string serial_;
  char current_ = 'A';
  bool b_seen_ = false;
  size_t section_bytes_ = 0;
  size_t record_bytes_ = 0;
  bool section_full_ = false;
  bool kept_ = false;
  size_t next_at_ = 0;
  bool glued_ = false;
  bool overran_ = false;
  // All bytes of the current section, kept or not.
  uint64_t section_total_ = 0;
  // The request body's size that section B announced.
  std::optional<uint64_t> announced_;
};

// Judges an A boundary glued to the end of a line (RecordTracker::Glued(),
// FindGluedOpening) by the lines after it, one at a time: a cut in a line
// the engine writes glues the next record to it, and that record's header
// line and its own B boundary follow. No client text makes those two lines
// there.
class GluedJudge {
 public:
  enum class Verdict {
    More,   // the lines so far fit: the next one decides
    Opens,  // the glued boundary opens the next record
    Text,   // the line is what it reads as, glued part and all
  };
  explicit GluedJudge(std::string serial) : serial_(std::move(serial)) {}
  Verdict Take(std::string_view line);

 private:
  std::string serial_;
  bool header_ = false;
};

base::Result<AuditLogHeader> ParseAuditLogHeader(std::string_view text);
base::Result<std::string> ParseIP(std::string_view text);

base::Result<HTTPRequest> ParseHTTPRequestFromBytes(std::string_view data);
HTTPResponse ParseHTTPResponseFromBytes(std::string_view data);
base::Result<common::SerializableHeader> ParseTrailerFromBytes(std::string_view data);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::serial

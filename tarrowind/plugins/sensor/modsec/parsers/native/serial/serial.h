#pragma once
// ModSecurity 2's native audit records: a record is a run of sections, each
// opened by a boundary line such as --9d72d01b-A-- (serial number, section
// letter), from A (transaction header) to Z (end). Sections A, B, F and H are
// decoded; every rule message of H becomes one incident.
#include <cstdint>
#include <istream>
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

// The first complete record from `offset` on: its end is the last own Z that
// the end of the input or another record's A follows (RecordTracker). Reading stops with an error
// once more than common::kMaxRecordBytes were read without a complete record.
base::Result<SectionBlock> ParseSectionBlock(std::istream& in, int64_t offset);
base::Result<SectionBlock> ParseSectionBlockFromBytes(std::string_view data, int64_t offset);
base::Result<SectionBlock> ParseSectionBlockFromFile(const std::string& path, int64_t offset);
// The same over a file descriptor the caller opened (and keeps). With
// `one_record` the file holds a single record, which ends with the file.
base::Result<SectionBlock> ParseSectionBlockFromFd(int fd, int64_t offset, bool one_record = false);

base::Result<int64_t> SeekToOffset(std::istream& in, int64_t offset);

struct SectionID {
  std::string Serial;
  char Letter = 0;
  bool Ok = false;
};
SectionID GetSectionID(std::string_view line);

// Follows the sections of one record, opened at its A boundary, the way
// ModSecurity writes them. The request body (section C, also I) and the
// response body (E) are copied raw, so a client can put boundary-shaped lines
// there, even ones with the record's own serial (it is no secret). So only
// boundaries with the record's serial count; A and B are written before any
// body and are taken once; a Z is only where the record may end, and that end
// holds once the next non-blank line opens another record or the input ends.
// Any other line after it shows that the Z was body text.
class RecordTracker {
 public:
  enum class Step {
    Data,        // a line of the current section
    Boundary,    // starts a new section of this record; the previous ends
    NextRecord,  // the record ended before this line, which opens another
  };
  // `one_record`: the input holds this record only (a concurrent log's record
  // file), so nothing after its A opens another.
  RecordTracker(std::string serial, bool one_record);
  Step Take(std::string_view line);
  // The section that data lines belong to now.
  char Current() const { return current_; }
  // An own Z with no line but blank ones after it.
  bool EndPending() const { return end_pending_; }
  // An own H (the trailer, with the rule messages) was seen.
  bool TrailerSeen() const { return trailer_seen_; }

 private:
  std::string serial_;
  bool one_record_;
  char current_ = 'A';
  char before_end_ = 0;
  bool b_seen_ = false;
  bool end_pending_ = false;
  bool trailer_seen_ = false;
};

base::Result<AuditLogHeader> ParseAuditLogHeader(std::string_view text);
base::Result<std::string> ParseIP(std::string_view text);

base::Result<HTTPRequest> ParseHTTPRequestFromBytes(std::string_view data);
HTTPResponse ParseHTTPResponseFromBytes(std::string_view data);
base::Result<common::SerializableHeader> ParseTrailerFromBytes(std::string_view data);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::serial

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

// The first complete record from `offset` on. Reading stops with an error
// once more than common::kMaxRecordBytes were read without a complete record.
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

base::Result<AuditLogHeader> ParseAuditLogHeader(std::string_view text);
base::Result<std::string> ParseIP(std::string_view text);

base::Result<HTTPRequest> ParseHTTPRequestFromBytes(std::string_view data);
HTTPResponse ParseHTTPResponseFromBytes(std::string_view data);
base::Result<common::SerializableHeader> ParseTrailerFromBytes(std::string_view data);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::serial

#pragma once
// ModSecurity 2's concurrent audit log: one index line per transaction in the
// audit log, each pointing at a record file (native section format) below
// the audit storage directory. Record files are only ever opened inside that
// directory: the index is written by the web server's user, the agent reads
// as root.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec::parsers::concurrent {

using messages::Incident;

// Sentinels, compared by identity.
const base::Error& ErrInvalidFormat();          // "invalid format"
const base::Error& ErrInvalidResponseStatus();  // "invalid response status"
const base::Error& ErrInvalidBytesSent();       // "invalid bytes sent"
const base::Error& ErrInvalidLogOffset();       // "invalid log offset"
const base::Error& ErrInvalidLogSize();         // "invalid log size"
const base::Error& ErrInvalidSourceIP();        // "invalid source IP"
const base::Error& ErrMissingRequiredSection(); // "missing required section"
const base::Error& ErrOutsideAuditDir();        // "audit record path outside the audit directory"

struct LogEntry {
  std::string Address;
  std::string SourceIP;  // canonical text
  std::string RemoteUser;
  std::string LocalUser;
  std::string Datetime;
  std::string RequestLine;
  int64_t ResponseStatusCode = 0;
  int64_t BytesSent = 0;
  std::string Referrer;
  std::string UserAgent;
  std::string TransactionID;
  std::string SessionID;
  std::string AuditLogFilePath;
  int64_t AuditLogOffset = 0;
  int64_t AuditLogSize = 0;
  std::string AuditLogHash;

  base::Result<std::vector<Incident>> ToIncidentList(std::string_view section_b, std::string_view section_h) const;
};

// The incidents of one index line, reading its record file below
// `audit_dir`.
base::Result<std::vector<Incident>> Feed(std::string_view payload, const std::string& audit_dir);

base::Result<LogEntry> ParseLogLine(std::string_view line);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::concurrent

/*
 * Turns one index line of a concurrent audit log into incidents by reading the record file the
 * line names. Feed trims the line, ParseLogLine splits it, OpenRecord opens the file below the
 * audit directory, the serial parser cuts it into sections, and ToIncidentList joins sections B
 * and H with the index fields. Address, status, transaction ID and request line come from the
 * index; headers and messages come from the record. The first step that fails ends the work with
 * its error. The path in the index is treated as untrusted input, so each way of opening it is
 * confined to the directory.
 */
#include "tarrowind/plugins/sensor/modsec/parsers/native/concurrent/concurrent.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <re2/re2.h>

#include "base/textfmt.h"
#include "base/oserror.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec::parsers::concurrent {

// Defines a function that returns the same static error object on each call, which comparison by
// identity depends on. The object is made at the first call.
#define QTEL_SENTINEL(fn, text)        \
  const base::Error& fn() {            \
    static const base::Error& e = base::Error::Sentinel(text);  \
    return e;                          \
  }
QTEL_SENTINEL(ErrInvalidFormat, "invalid format")
QTEL_SENTINEL(ErrInvalidResponseStatus, "invalid response status")
QTEL_SENTINEL(ErrInvalidBytesSent, "invalid bytes sent")
QTEL_SENTINEL(ErrInvalidLogOffset, "invalid log offset")
QTEL_SENTINEL(ErrInvalidLogSize, "invalid log size")
QTEL_SENTINEL(ErrInvalidSourceIP, "invalid source IP")
QTEL_SENTINEL(ErrMissingRequiredSection, "missing required section")
QTEL_SENTINEL(ErrOutsideAuditDir, "audit record path outside the audit directory")
#undef QTEL_SENTINEL

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pattern is compiled once and has 18 groups, which ParseLogLine addresses by position from 0.
// Adding or moving a group means changing those indexes and kGroups.
const RE2& IndexLineRE() {
  // Quoted fields keep their escapes; the three optional-quote fields are
  // either quoted or the shortest unquoted text.
#define Q R"re("((?:[^"\\]|\\.)*)")re"
// Makes two groups, of which one at most holds text: the first for a quoted field, the second for
// a plain one. ParseLogLine's pick chooses between them.
#define QU "(?:" Q "|(.*?))"
  // The user fields are everything between the address and the time: a
  // user name from basic authentication may hold blanks.
  static const RE2 re("^(\\S+) (\\S+) (.*?) \\[(.*?)\\] " Q " (\\d+) (\\d+) " QU " " QU
                      " (\\S+) " QU " ([/\\\\]\\S+) (\\d+) ([\\d.]+) (.*)$");
#undef QU
#undef Q
  return re;
}

// Succeeds only when the whole text is a number that fits. The \d+ groups can be longer than that:
// 9223372036854775808 is one too large and gives false.
bool ParseDecimal(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Lexical clean of a slash-separated path, as path/filepath.Clean does.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    // Doubled and trailing slashes produce empty segments, which are dropped together with ".".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the segment before it. At the root there is nothing to remove, so "/../x"
      // becomes "/x"; a relative path keeps what it cannot resolve, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// The part of `path` below `dir` (both cleaned), or nothing when the path
// is not inside the directory.
std::optional<std::string> Below(const std::string& dir, const std::string& path) {
  // The root already ends in a slash, so the general test below, which expects one after dir,
  // would not match its children.
  if (dir == "/") {
    if (path.size() > 1 && path.front() == '/') return path.substr(1);
    return std::nullopt;
  }
  // The slash after the prefix keeps "/var/audit2/x" from passing as part of "/var/audit". The
  // size test leaves out the directory itself.
  if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/')
    return path.substr(dir.size() + 1);
  return std::nullopt;
}

// Owns one descriptor and closes it on destruction. It can be moved but not copied, so no
// descriptor is closed twice; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor goes to the other object, whose destructor closes it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `rel` below the directory `dirfd` without leaving it: ".." above it,
// absolute symbolic links and links that lead out are refused by the kernel
// (EXDEV). Kernels without openat2 get the same test through the resolved
// path.
int OpenBeneath(int dirfd, const std::string& dir, const std::string& rel) {
  open_how how{};
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. OpenRecord rejects both kinds afterwards.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  // Only a kernel without the call goes on to the fallback. Any other failure returns with errno
  // set, which OpenRecord reads.
  if (fd >= 0 || errno != ENOSYS) return int(fd);
  char real_dir[PATH_MAX], real_file[PATH_MAX];
  // The directory is resolved too, because it may itself be reached through a link, and comparing
  // a resolved file with an unresolved directory would then fail.
  if (!::realpath(dir.c_str(), real_dir)) return -1;
  const std::string full = dir + "/" + rel;
  if (!::realpath(full.c_str(), real_file)) return -1;
  if (!Below(real_dir, real_file)) {
    errno = EXDEV;
    return -1;
  }
  // The resolved path contains no links, so O_NOFOLLOW only matters if its last component has
  // become one since; the open then fails with ELOOP.
  return ::open(real_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
}

// Logs the refusal and builds its error. Feed tests for ErrOutsideAuditDir so that the same
// refusal is not logged twice.
base::Error Refuse(const std::string& path, const std::string& dir) {
  if (logger::AllowPeerLine()) {
    logger::S()->Warnf("refusing audit record {}: it is not a file inside the audit directory {}", base::Quote(path),
                       base::Quote(dir));
  }
  return base::Errorf("open {}: {}", path, ErrOutsideAuditDir());
}

// The record file an index line names, opened read-only inside the audit
// directory: first the path joined to the directory, then, when that does
// not exist, the path as written, which must lie inside it too.
base::Result<Fd> OpenRecord(const std::string& audit_dir, const std::string& path) {
  // CleanPath would turn an empty directory into ".", the working directory, so this test has to
  // come first.
  if (audit_dir.empty()) return base::Fail(Refuse(path, audit_dir));
  const std::string dir = CleanPath(audit_dir);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return base::Fail(base::PathError("open", dir, errno));
  // With the directory "/var/audit", "/a/rec" gives the relative name "a/rec". A path written in
  // full, "/var/audit/a/rec", is first tried as "/var/audit/var/audit/a/rec", and only when that
  // is missing as "a/rec". A path such as "/../../x" cleans to a place outside and is refused
  // before any open.
  const std::string joined = CleanPath(dir + "/" + path);
  auto rel = Below(dir, joined);
  if (!rel) return base::Fail(Refuse(path, audit_dir));
  int fd = OpenBeneath(dirfd.get(), dir, *rel);
  if (fd < 0 && errno == ENOENT) {
    auto as_written = Below(dir, CleanPath(path));
    if (!as_written) {
      // A record not written yet is a plain missing file; a file that exists
      // elsewhere is what the index must not lead to.
      struct stat st {};
      if (::lstat(CleanPath(path).c_str(), &st) == 0) return base::Fail(Refuse(path, audit_dir));
      return base::Fail(base::PathError("open", joined, ENOENT));
    }
    fd = OpenBeneath(dirfd.get(), dir, *as_written);
  }
  if (fd < 0) {
    // errno is saved first, since logging or building an error may change it.
    const int err = errno;
    if (err == EXDEV || err == ELOOP) return base::Fail(Refuse(path, audit_dir));
    return base::Fail(base::PathError("open", joined, err));
  }
  Fd file(fd);
  struct stat st {};
  // The test is made on the open descriptor, so it describes the file that will be read, whatever
  // the name points to by then. Directories, FIFOs and devices are refused.
  if (::fstat(file.get(), &st) != 0) return base::Fail(base::PathError("stat", joined, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(Refuse(path, audit_dir));
  return file;
}

}  // namespace

// Works on its own copy of the line. The groups are views into that copy, so each field is copied
// into the entry before the function returns.
base::Result<LogEntry> ParseLogLine(std::string_view line) {
  std::string text(line);
  bool unescaped = false;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) unescaped = true;
  // When every quote has a backslash before it, the line was escaped as a whole, and those
  // backslashes are removed: \"GET / HTTP/1.1\" becomes "GET / HTTP/1.1". A single bare quote
  // shows normal quoting, where escapes belong to the fields and must stay.
  if (!unescaped) {
    std::string t;
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') continue;
      t += text[i];
    }
    text = std::move(t);
  }
  constexpr int kGroups = 18;
  re2::StringPiece g[kGroups];
  RE2::Arg args[kGroups];
  const RE2::Arg* argp[kGroups];
  for (int i = 0; i < kGroups; ++i) {
    args[i] = &g[i];
    argp[i] = &args[i];
  }
  if (!RE2::FullMatchN(re2::StringPiece(text.data(), text.size()), IndexLineRE(), argp, kGroups))
    return base::Fail(ErrInvalidFormat());
  auto S = [&](int i) { return std::string(g[i].data(), g[i].size()); };
  // A group that took no part in the match is empty, so the plain one is used then. A field
  // written as "" leaves both empty and gives an empty text.
  auto pick = [&](int quoted, int plain) { return g[quoted].empty() ? S(plain) : S(quoted); };
  LogEntry e;
  e.Address = S(0);
  // The remote user is the first word, the local user whatever follows.
  const std::string_view users(g[2].data(), g[2].size());
  // "john smith doe" gives the remote user "john" and the local user "smith doe"; a single word
  // leaves the local user as "-".
  const size_t blank = users.find(' ');
  e.RemoteUser.assign(users.substr(0, blank));
  e.LocalUser = blank == std::string_view::npos ? "-" : std::string(users.substr(blank + 1));
  e.Datetime = S(3);
  e.RequestLine = S(4);
  e.Referrer = pick(7, 8);
  e.UserAgent = pick(9, 10);
  e.TransactionID = S(11);
  e.SessionID = pick(12, 13);
  e.AuditLogFilePath = S(14);
  e.AuditLogHash = S(17);
  if (!ParseDecimal(std::string_view(g[5].data(), g[5].size()), e.ResponseStatusCode))
    return base::Fail(ErrInvalidResponseStatus());
  if (!ParseDecimal(std::string_view(g[6].data(), g[6].size()), e.BytesSent)) return base::Fail(ErrInvalidBytesSent());
  if (!ParseDecimal(std::string_view(g[15].data(), g[15].size()), e.AuditLogOffset))
    return base::Fail(ErrInvalidLogOffset());
  {
    const std::string size = S(16);
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(size.c_str(), &end);
    // The group admits texts such as "1.2.3", where strtod stops early and the end test fails. The
    // upper limit lies just below the largest int64_t, so the cast that follows cannot overflow;
    // it drops a fraction, 812.7 becoming 812.
    if (size.empty() || end != size.c_str() + size.size() || errno == ERANGE || !(d < 9.2e18))
      return base::Fail(ErrInvalidLogSize());
    e.AuditLogSize = int64_t(d);
  }
  auto ip = common::CanonicalIP(std::string_view(g[1].data(), g[1].size()));
  if (!ip) return base::Fail(ErrInvalidSourceIP());
  e.SourceIP = *ip;
  return e;
}

// Both sections and the request line must parse before the messages are looked at, so a fault in
// any of them is an error even for a record without messages.
base::Result<std::vector<Incident>> LogEntry::ToIncidentList(std::string_view section_b,
                                                             std::string_view section_h) const {
  auto req = serial::ParseHTTPRequestFromBytes(section_b);
  if (!req) return base::Fail(req.error());
  auto trailer = serial::ParseTrailerFromBytes(section_h);
  if (!trailer) return base::Fail(trailer.error());
  auto rl = common::ParseHTTPRequestLine(RequestLine);
  if (!rl.Ok) return base::Fail(ErrInvalidFormat());
  std::vector<Incident> out;
  const auto* msgs = trailer->Values("Message");
  // A trailer without Message lines is a valid record with nothing to report.
  if (!msgs) return out;
  const std::string version = common::ParseProducerVersion(trailer->Get("Producer"));
  const std::string engine = common::TrimQuotes(trailer->Get("Engine-Mode"));
  const Incident base_incident = common::NewAuditIncident(req->Headers);
  for (const auto& text : *msgs) {
    auto found = common::MessageIncident(base_incident, text);
    if (!found) continue;
    Incident& inc = *found;
    inc.AttackersIP = SourceIP;
    inc.TransactionID = TransactionID;
    // Decided for each message by its own text, so one record can give both denied and merely
    // logged incidents.
    inc.AccessDenied = text.find("Access denied with code") != std::string::npos;
    inc.ModsecVersion = version;
    inc.EngineMode = engine;
    inc.StatusCode = ResponseStatusCode;
    inc.Advanced.Uri = rl.Path;
    inc.Advanced.HttpMethod = rl.Method;
    out.push_back(std::move(inc));
  }
  return out;
}

base::Result<std::vector<Incident>> Feed(std::string_view payload, const std::string& audit_dir) {
  std::string_view p = TrimSpace(payload);
  // A blank line is no error and yields no incidents.
  if (p.empty()) return std::vector<Incident>{};
  auto entry = ParseLogLine(p);
  if (!entry) {
    if (logger::AllowPeerLine()) logger::S()->Warnf("ParseLogLine: {}", entry.error());
    return base::Fail(entry.error());
  }
  auto fd = OpenRecord(audit_dir, entry->AuditLogFilePath);
  if (!fd) {
    if (!fd.error().Is(ErrOutsideAuditDir()) && logger::AllowPeerLine())
      logger::S()->Errorf("ParseSectionBlockFromFile: {}", fd.error());
    return base::Fail(fd.error());
  }
  // The descriptor stays owned by fd, which closes it on return; the serial parser only reads from
  // it.
  auto block = serial::ParseSectionBlockFromFd(fd->get(), 0);
  if (!block) {
    if (logger::AllowPeerLine()) logger::S()->Errorf("ParseSectionBlockFromFile: {}", block.error());
    return base::Fail(block.error());
  }
  // B supplies the request headers and H the messages, so a record lacking either is an error, not
  // an empty result.
  if (!block->B.empty() && !block->H.empty()) {
    auto incidents = entry->ToIncidentList(block->B, block->H);
    if (!incidents) {
      if (logger::AllowPeerLine()) logger::S()->Errorf("ToIncidentList: {}", incidents.error());
      return base::Fail(incidents.error());
    }
    return incidents;
  }
  if (logger::AllowPeerLine()) logger::S()->Errorf("Length of sectionB or sectionH is 0: {}", ErrMissingRequiredSection());
  return base::Fail(ErrMissingRequiredSection());
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::concurrent

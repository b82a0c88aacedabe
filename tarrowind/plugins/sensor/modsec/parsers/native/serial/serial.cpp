#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>


#include "base/textfmt.h"
#include "base/linereader.h"
#include "base/oserror.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::sensor::modsec::parsers::serial {

namespace {

#define QTEL_SENTINEL(fn, text)        \
  const base::Error& fn() {            \
    static const base::Error& e = base::Error::Sentinel(text);  \
    return e;                          \
  }
}  // namespace

QTEL_SENTINEL(ErrParseSectionBlock, "failed to parse section block")
QTEL_SENTINEL(ErrNoSeekSupport, "no seek support")
QTEL_SENTINEL(ErrInvalidFormat, "invalid format")
QTEL_SENTINEL(ErrInvalidSourcePort, "invalid source port")
QTEL_SENTINEL(ErrInvalidDestinationPort, "invalid destination port")
QTEL_SENTINEL(ErrPortOutOfRange, "port value out of valid range (0-65535)")
QTEL_SENTINEL(ErrInvalidSourceIP, "invalid source IP")
QTEL_SENTINEL(ErrInvalidDestinationIP, "invalid destination IP")
#undef QTEL_SENTINEL

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Section A's header line, split by hand: the pattern
//   ^\[([^\]]+)\] (\S+) (\S+) (\d+) \[?([^\]\s]+)\]?(:\d+)? (\d+)$
// cost a tenth of the agent's time on a busy audit log. The scan takes
// exactly the lines that pattern took, with the same parts.
struct SectionAParts {
  std::string_view datetime, transaction, source, source_port, destination, destination_port;
};

// The pattern's blanks (\s): no vertical tab.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return !s.empty();
}

// The pattern matched characters, not bytes: it took ASCII and the lead
// bytes C2-DF, E0-EF and F0-F4 followed by one, two or three bytes 80-BF
// (the code point's range unchecked), and nothing else.
bool PatternTakesBytes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t follow = 0;
    if (lead < 0x80) {
      follow = 0;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      follow = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      follow = 2;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      follow = 3;
    } else {
      return false;
    }
    if (s.size() - i - 1 < follow) return false;
    for (size_t k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

// The destination word "\[?([^\]\s]+)\]?(:\d+)?" read from `from`: up to the
// first ']', which may be followed only by ":digits".
std::optional<std::string_view> DestinationFrom(std::string_view word, size_t from) {
  std::string_view rest = word.substr(from);
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) {
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  if (close == 0) return std::nullopt;
  std::string_view after = rest.substr(close + 1);
  if (!after.empty() && !(after.front() == ':' && AllDigits(after.substr(1)))) return std::nullopt;
  return rest.substr(0, close);
}

std::optional<SectionAParts> SplitSectionA(std::string_view t) {
  if (!PatternTakesBytes(t) || t.size() < 2 || t.front() != '[') return std::nullopt;
  SectionAParts p;
  const size_t close = t.find(']', 1);
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  p.datetime = t.substr(1, close - 1);
  size_t pos = close + 1;
  auto blank = [&] {
    if (pos >= t.size() || t[pos] != ' ') return false;
    ++pos;
    return true;
  };
  auto word = [&](std::string_view& out, bool digits) {
    const size_t start = pos;
    while (pos < t.size() && !IsPatternSpace(t[pos]) && (!digits || IsDigit(t[pos]))) ++pos;
    out = t.substr(start, pos - start);
    return pos > start;
  };
  if (!blank() || !word(p.transaction, false) || !blank() || !word(p.source, false) || !blank() ||
      !word(p.source_port, true) || !blank())
    return std::nullopt;
  // What is left is one word, one blank and the port up to the end.
  std::string_view rest = t.substr(pos);
  size_t gap = 0;
  while (gap < rest.size() && !IsPatternSpace(rest[gap])) ++gap;
  if (gap == 0 || gap == rest.size() || rest[gap] != ' ') return std::nullopt;
  p.destination_port = rest.substr(gap + 1);
  if (!AllDigits(p.destination_port)) return std::nullopt;
  const std::string_view dest = rest.substr(0, gap);
  // A leading '[' belongs to the address only when the rest fails without it.
  std::optional<std::string_view> d;
  if (dest.front() == '[') d = DestinationFrom(dest, 1);
  if (!d) d = DestinationFrom(dest, 0);
  if (!d) return std::nullopt;
  p.destination = *d;
  return p;
}

// Line source with positions: a byte buffer, a file descriptor or a stream.
// No section keeps a line longer than this; of a longer line only this
// many bytes and one more are read into memory, enough to see that it is
// too long and whether it starts like a boundary.
constexpr size_t kLongestKeptLine = kHeaderSectionBytes;

class LineReader {
 public:
  virtual ~LineReader() = default;
  // The next line with its line feed (the last may lack one); false at the
  // end. `length` is the line's length in the input, which may be more than
  // what `line` holds.
  virtual base::Result<bool> Next(std::string& line, size_t& length) = 0;
  // Seeks to min(offset, size) and returns the position taken.
  virtual base::Result<int64_t> Seek(int64_t offset) = 0;
};

class FdReader final : public LineReader {
 public:
  explicit FdReader(int fd) : fd_(fd), buf_(64 << 10) {}
  base::Result<bool> Next(std::string& line, size_t& length) override {
    line.clear();
    length = 0;
    for (;;) {
      if (start_ < end_) {
        const char* b = buf_.data() + start_;
        const void* nl = std::memchr(b, '\n', end_ - start_);
        size_t n = nl ? size_t(static_cast<const char*>(nl) - b) + 1 : end_ - start_;
        line.append(b, std::min(n, kLongestKeptLine + 1 - std::min(line.size(), kLongestKeptLine + 1)));
        length += n;
        start_ += n;
        if (nl) return true;
      }
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("read: {}", base::ErrnoError(errno)));
      }
      if (r == 0) return length > 0;
      start_ = 0;
      end_ = size_t(r);
    }
  }
  base::Result<int64_t> Seek(int64_t offset) override {
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) {
      if (errno == ESPIPE) return base::Fail(ErrNoSeekSupport());
      return base::Fail(base::Errorf("seek: {}", base::ErrnoError(errno)));
    }
    off_t to = std::max<off_t>(0, std::min<off_t>(offset, size));
    if (::lseek(fd_, to, SEEK_SET) < 0) return base::Fail(base::Errorf("seek: {}", base::ErrnoError(errno)));
    start_ = end_ = 0;
    return int64_t(to);
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

class StreamReader final : public LineReader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  base::Result<bool> Next(std::string& line, size_t& length) override {
    line.clear();
    if (!std::getline(in_, line)) {
      if (in_.bad()) return base::Fail("read error");
      length = line.size();
      return !line.empty();
    }
    if (!in_.eof()) line += '\n';
    length = line.size();
    return true;
  }
  base::Result<int64_t> Seek(int64_t offset) override {
    in_.clear();
    in_.seekg(0, std::ios::end);
    auto size = in_.tellg();
    if (size < 0) return base::Fail(ErrNoSeekSupport());
    int64_t to = std::max<int64_t>(0, std::min<int64_t>(offset, int64_t(size)));
    in_.seekg(to, std::ios::beg);
    if (!in_) return base::Fail("seek error");
    return to;
  }

 private:
  std::istream& in_;
};

// The verdict on the A boundary glued to the end of `line` (its record's
// tracker said Glued()) from the lines that follow, handed in turn by `next`
// (false at the end of the input, which leaves the line as it reads).
template <class Next>
bool GluedRecordFollows(std::string_view line, Next next) {
  GluedJudge judge(FindGluedOpening(line)->serial);
  std::string_view after;
  while (next(after)) {
    const auto verdict = judge.Take(after);
    if (verdict != GluedJudge::Verdict::More) return verdict == GluedJudge::Verdict::Opens;
  }
  return false;
}

base::Result<SectionBlock> ParseSectionBlockFrom(LineReader& r, int64_t offset) {
  auto start = r.Seek(offset);
  if (!start) return base::Fail(start.error());
  int64_t pos = *start;
  std::unique_ptr<SectionBlock> block;
  std::optional<RecordTracker> tracker;
  std::string data;
  std::string line;
  size_t length = 0;
  // Lines read ahead to judge a glued boundary, with their lengths.
  std::deque<std::pair<std::string, size_t>> ahead;
  auto next = [&](std::string& into, size_t& len) -> base::Result<bool> {
    if (ahead.empty()) return r.Next(into, len);
    into = std::move(ahead.front().first);
    len = ahead.front().second;
    ahead.pop_front();
    return true;
  };
  for (;;) {
    auto more = next(line, length);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    const int64_t line_start = pos;
    pos += int64_t(length);
    if (block) {
      const char section = tracker->Current();
      auto step = tracker->Take(line);
      // Where the record ends: before the next one's A when a write stopped
      // in its Z line after the letter.
      int64_t end = pos;
      if (tracker->Glued()) {
        std::optional<base::Error> failed;
        size_t looked = 0;
        const bool opens = GluedRecordFollows(line, [&](std::string_view& after) {
          if (looked == ahead.size()) {
            std::string l;
            size_t n = 0;
            auto got = r.Next(l, n);
            if (!got) failed = got.error();
            if (!got || !*got) return false;
            ahead.emplace_back(std::move(l), n);
          }
          after = ahead[looked++].first;
          return true;
        });
        if (failed) return base::Fail(*failed);
        if (opens && step == RecordTracker::Step::End) end = line_start + int64_t(tracker->NextAt());
        else if (opens) step = RecordTracker::Step::NextRecord;
      }
      if (step == RecordTracker::Step::Data) {
        if (tracker->Kept()) data += line;
        continue;
      }
      if (step != RecordTracker::Step::NextRecord) {
        block->SetSectionData(section, std::move(data));
        data.clear();
        if (step == RecordTracker::Step::End) {
          block->EndPosition = end;
          return std::move(*block);
        }
        continue;
      }
      // Cut short: the record this line opens replaces it.
      block.reset();
      data.clear();
    }
    // Lines and boundaries before the first A boundary are passed over.
    const size_t at = tracker ? tracker->NextAt() : 0;
    SectionID id = GetSectionID(std::string_view(line).substr(at));
    tracker.reset();
    if (!id.Ok || id.Letter != 'A') continue;
    block = std::make_unique<SectionBlock>();
    block->SerialNumber = id.Serial;
    block->StartPosition = line_start + int64_t(at);
    tracker.emplace(id.Serial);
  }
  return base::Fail(ErrParseSectionBlock());
}

// The sections of one record as parts of the bytes read: a section's data
// lines always follow each other (a boundary starts the next section's), so
// nothing needs copying.
struct SectionViews {
  std::string_view serial;
  int64_t start = 0, end = 0;
  std::string_view sections['K' - 'A' + 1];

  std::string_view Section(char letter) const { return sections[letter - 'A']; }
};

// ParseSectionBlockFrom over bytes, with the same steps. A section's kept
// lines are its first ones, so each section is one part of the bytes.
base::Result<SectionViews> ParseSectionViews(std::string_view data, int64_t offset) {
  size_t pos = std::min<size_t>(size_t(std::max<int64_t>(offset, 0)), data.size());
  SectionViews out;
  bool open = false;
  std::optional<RecordTracker> tracker;
  size_t data_from = 0, data_to = 0;
  while (pos < data.size()) {
    const size_t line_start = pos;
    const size_t nl = data.find('\n', pos);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    const std::string_view line = data.substr(line_start, pos - line_start);
    if (open) {
      const char section = tracker->Current();
      auto step = tracker->Take(line);
      size_t end = pos;
      if (tracker->Glued()) {
        size_t at = pos;
        const bool opens = GluedRecordFollows(line, [&](std::string_view& after) {
          if (at >= data.size()) return false;
          const size_t end = data.find('\n', at);
          const size_t to = end == std::string_view::npos ? data.size() : end + 1;
          after = data.substr(at, to - at);
          at = to;
          return true;
        });
        if (opens && step == RecordTracker::Step::End) end = line_start + tracker->NextAt();
        else if (opens) step = RecordTracker::Step::NextRecord;
      }
      if (step == RecordTracker::Step::Data) {
        if (tracker->Kept()) data_to = pos;
        continue;
      }
      if (step != RecordTracker::Step::NextRecord) {
        if (section >= 'A' && section <= 'K') out.sections[section - 'A'] = data.substr(data_from, data_to - data_from);
        data_from = data_to = pos;
        if (step == RecordTracker::Step::End) {
          out.end = int64_t(end);
          return out;
        }
        continue;
      }
      out = SectionViews{};
      open = false;
    }
    // Lines and boundaries before the first A boundary are passed over.
    const std::string_view opening = line.substr(tracker ? tracker->NextAt() : 0);
    tracker.reset();
    SectionID id = GetSectionID(opening);
    if (!id.Ok || id.Letter != 'A') continue;
    open = true;
    out.serial = opening.substr(opening.find_first_not_of('-'), id.Serial.size());
    out.start = int64_t(line_start + (line.size() - opening.size()));
    tracker.emplace(id.Serial);
    data_from = data_to = pos;
  }
  return base::Fail(ErrParseSectionBlock());
}

// Appends the incidents of a record's sections to `out`; on error nothing.
base::Status IncidentsOf(std::string_view a, std::string_view b, std::string_view f, std::string_view h,
                         std::vector<Incident>& out);

// Lines of a header section: line feed separated, a trailing carriage return
// dropped; a line longer than 65,535 bytes stops the reading with an error.
class SectionLines {
 public:
  explicit SectionLines(std::string_view data) : data_(data) {}
  // false at the end or on error (then err() is set).
  bool Next(std::string_view& line) {
    if (pos_ >= data_.size() || err_) return false;
    size_t nl = data_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? data_.size() : nl;
    if (end - pos_ > 65535) {
      err_ = base::LineTooLong(65535);
      return false;
    }
    line = data_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl == std::string_view::npos ? data_.size() : nl + 1;
    return true;
  }
  const std::optional<base::Error>& err() const { return err_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

// The headers after the first line; an error for a continuation line before
// any header, or a read error.
base::Status ReadHeaderLines(SectionLines& lines, common::SerializableHeader& headers) {
  std::string last;
  bool have = false;
  std::string_view raw;
  while (lines.Next(raw)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) break;
    if (common::IsHeaderLine(line)) {
      size_t colon = line.find(':');
      last = std::string(TrimSpace(line.substr(0, colon)));
      headers.Add(last, std::string(TrimSpace(line.substr(colon + 1))));
      have = true;
    } else if (!have) {
      return base::Fail(ErrInvalidFormat());
    } else {
      headers.AppendToLast(last, line);
    }
  }
  if (lines.err()) return base::Fail(*lines.err());
  return {};
}

}  // namespace

bool SectionBlock::SetSectionData(char letter, std::string data) {
  switch (letter) {
    case 'A': A = std::move(data); return true;
    case 'B': B = std::move(data); return true;
    case 'C': C = std::move(data); return true;
    case 'D': D = std::move(data); return true;
    case 'E': E = std::move(data); return true;
    case 'F': F = std::move(data); return true;
    case 'G': G = std::move(data); return true;
    case 'H': H = std::move(data); return true;
    case 'I': I = std::move(data); return true;
    case 'J': J = std::move(data); return true;
    case 'K': K = std::move(data); return true;
    case 'Z': return true;
    default: return false;
  }
}

// A section boundary starts the line: one to three hyphens, the serial (word
// characters), one to three hyphens, the section letter and at least one
// hyphen. Every line of a record is tested, so this is checked by hand rather
// than with a pattern.
SectionID GetSectionID(std::string_view line) {
  SectionID id;
  auto dashes = [&](size_t& i) {
    size_t start = i;
    while (i < line.size() && line[i] == '-') ++i;
    return i - start;
  };
  auto word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  size_t i = 0;
  if (size_t n = dashes(i); n < 1 || n > 3) return id;
  const size_t serial_start = i;
  while (i < line.size() && word(line[i])) ++i;
  const size_t serial_end = i;
  if (serial_end == serial_start) return id;
  if (size_t n = dashes(i); n < 1 || n > 3) return id;
  if (i >= line.size() || line[i] < 'A' || line[i] > 'Z') return id;
  const char letter = line[i++];
  if (i >= line.size() || line[i] != '-') return id;
  id.Serial.assign(line.substr(serial_start, serial_end - serial_start));
  id.Letter = letter;
  id.Ok = true;
  return id;
}

bool IsBodySection(char letter) {
  switch (letter) {
    case 'A':
    case 'B':
    case 'F':
    case 'H':
    case 'K':
      return false;
    default:
      return true;
  }
}

size_t SectionBound(char letter) { return IsBodySection(letter) ? kBodyPrefixBytes : kHeaderSectionBytes; }

std::optional<GluedOpening> FindGluedOpening(std::string_view line) {
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  // The boundary's trailing hyphens, its letter and the hyphens before it.
  size_t end = line.size();
  while (end > 0 && line[end - 1] == '-') --end;
  if (end == line.size() || end < 2 || line[end - 1] != 'A' || line[end - 2] != '-') return std::nullopt;
  size_t at = end - 2;
  size_t dashes = 0;
  while (at > 0 && line[at - 1] == '-' && dashes < 3) --at, ++dashes;
  const size_t serial_end = at;
  auto word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  while (at > 0 && word(line[at - 1])) --at;
  if (at == serial_end) return std::nullopt;
  const size_t serial_start = at;
  size_t from = at;
  while (from > 0 && at - from < 3 && line[from - 1] == '-') --from;
  // No hyphen before the serial, or a boundary that starts the line: none glued.
  if (from == 0 || from == at) return std::nullopt;
  const SectionID id = GetSectionID(line.substr(from));
  if (!id.Ok || id.Letter != 'A' || id.Serial.size() != serial_end - serial_start) return std::nullopt;
  return GluedOpening{from, id.Serial};
}

RecordTracker::RecordTracker(std::string serial) : serial_(std::move(serial)) {}

namespace {

// A line's bytes in the log: callers hand lines with or without their line
// feed, and a line feed counts like any other byte.
size_t LineBytes(std::string_view line) { return line.size() + (line.ends_with('\n') ? 0 : 1); }

// The value of a Content-Length request header line, when it is one.
std::optional<uint64_t> ContentLength(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size() || !base::EqualFoldASCII(line.substr(0, name.size()), name)) return std::nullopt;
  std::string_view v = TrimSpace(line.substr(name.size()));
  if (v.empty() || v.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

}  // namespace

bool IsBareBoundary(std::string_view line) {
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  const SectionID id = GetSectionID(line);
  if (!id.Ok) return false;
  // The engine writes the letter's hyphens and nothing after them.
  size_t i = line.find_first_not_of('-');
  i = line.find_first_not_of('-', i + id.Serial.size()) + 1;
  const std::string_view rest = line.substr(i);
  return !rest.empty() && rest.size() <= 3 && rest.find_first_not_of('-') == std::string_view::npos;
}

RecordTracker::Step RecordTracker::Take(std::string_view line) {
  SectionID id = GetSectionID(line);
  next_at_ = 0;
  glued_ = false;
  overran_ = false;
  // An A of the record's own serial, which no client can know, shows a cut
  // anywhere: at a line start or glued to a line a write left unfinished,
  // also one that reads as a boundary of another serial itself.
  const auto glued = FindGluedOpening(line);
  if (glued && glued->serial == serial_) {
    next_at_ = glued->at;
    return Step::NextRecord;
  }
  if (id.Ok && id.Letter == 'A') {
    // No client text is a whole line of the transaction header, the request
    // or response headers (a header line has a colon), the trailer or the
    // matched rules: another record's A, as the engine writes it, beginning
    // there shows that this one was never finished.
    if (id.Serial == serial_ || (!IsBodySection(current_) && IsBareBoundary(line))) return Step::NextRecord;
  }
  bool boundary = id.Ok && id.Serial == serial_;
  if (boundary) {
    // A repeated B, and letters beyond K, which ModSecurity does not write,
    // are no boundaries.
    if ((id.Letter == 'B' && b_seen_) || (id.Letter > 'K' && id.Letter != 'Z')) boundary = false;
  }
  const size_t size = LineBytes(line);
  const bool fits = size <= kRecordBytes - record_bytes_;
  if (!boundary) {
    kept_ = fits && !section_full_ && size <= SectionBound(current_) - section_bytes_;
    if (kept_) {
      section_bytes_ += size;
      record_bytes_ += size;
    } else {
      section_full_ = true;
    }
    section_total_ += size;
    if (IsBodySection(current_)) {
      // The engine keeps no more of a body than its largest size, nor of a
      // request body than its announced size, and ends it with a line feed;
      // section I, the body without its files, may escape what it keeps of
      // the parts at most threefold.
      uint64_t bound = kBodySectionBytes + 2;
      if (announced_ && current_ == 'C') bound = *announced_ + 2;
      if (announced_ && current_ == 'I') bound = 3 * *announced_ + 2;
      overran_ = section_total_ > bound;
    } else {
      if (glued) {
        glued_ = true;
        next_at_ = glued->at;
      }
      if (current_ == 'B' && !announced_) announced_ = ContentLength(line);
    }
    return Step::Data;
  }
  kept_ = fits;
  if (kept_) record_bytes_ += size;
  // A write that stopped after the boundary's letter leaves more than its
  // hyphens on the line when the next record is glued to it. The engine
  // writes a boundary line in one write, and a body begins on the line after
  // its boundary: nothing after a boundary's letter on its own line is a
  // client's, whatever the section.
  if (glued) {
    glued_ = true;
    next_at_ = glued->at;
  }
  if (id.Letter == 'Z') return Step::End;
  if (id.Letter == 'B') b_seen_ = true;
  current_ = id.Letter;
  section_bytes_ = 0;
  section_total_ = 0;
  section_full_ = false;
  return Step::Boundary;
}

GluedJudge::Verdict GluedJudge::Take(std::string_view line) {
  // Lines longer than a section keeps are read only in part from a file:
  // none of them is one of the two.
  if (line.size() > kHeaderSectionBytes) return Verdict::Text;
  if (!header_) {
    header_ = bool(ParseAuditLogHeader(line));
    return header_ ? Verdict::More : Verdict::Text;
  }
  if (!IsBareBoundary(line)) return Verdict::Text;
  const SectionID id = GetSectionID(line);
  return id.Letter == 'B' && id.Serial == serial_ ? Verdict::Opens : Verdict::Text;
}

base::Result<int64_t> SeekToOffset(std::istream& in, int64_t offset) {
  StreamReader r(in);
  return r.Seek(offset);
}

base::Result<SectionBlock> ParseSectionBlock(std::istream& in, int64_t offset) {
  StreamReader r(in);
  return ParseSectionBlockFrom(r, offset);
}

base::Result<SectionBlock> ParseSectionBlockFromBytes(std::string_view data, int64_t offset) {
  auto v = ParseSectionViews(data, offset);
  if (!v) return base::Fail(v.error());
  SectionBlock block;
  block.SerialNumber.assign(v->serial);
  block.StartPosition = v->start;
  block.EndPosition = v->end;
  for (char letter = 'A'; letter <= 'K'; ++letter) block.SetSectionData(letter, std::string(v->Section(letter)));
  return block;
}

base::Result<SectionBlock> ParseSectionBlockFromFd(int fd, int64_t offset) {
  FdReader r(fd);
  return ParseSectionBlockFrom(r, offset);
}

base::Result<SectionBlock> ParseSectionBlockFromFile(const std::string& path, int64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  auto r = ParseSectionBlockFromFd(fd, offset);
  ::close(fd);
  return r;
}

base::Result<std::string> ParseIP(std::string_view text) {
  // An address with a port.
  {
    std::string_view host;
    std::string_view port;
    bool split = false;
    if (!text.empty() && text.front() == '[') {
      auto close = text.find("]:");
      if (close != std::string_view::npos) {
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        split = true;
      }
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos &&
                                             text.find(':') == colon) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      split = true;
    }
    bool port_ok = split && !port.empty() && port.size() <= 5;
    int64_t p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') port_ok = false;
      else p = p * 10 + (c - '0');
    }
    if (port_ok && p <= 65535) {
      if (auto ip = common::CanonicalIP(host)) return *ip;
    }
  }
  // Every record's client address comes through here: the first form's
  // error is only written out when no form fits.
  auto ip = common::CanonicalIP(text);
  if (ip) return *ip;
  std::string_view t = TrimSpace(text);
  auto path = common::URLPath(t);
  if (path) {
    // A reference with a scheme has its path elsewhere; the whole text was a
    // plain word when the path is the text itself.
    return *path;
  }
  if (auto star = text.find("*:"); star != std::string_view::npos) return std::string(text.substr(0, text.find(':')));
  return base::Fail(base::Error::Join({base::Error(fmt::format("ParseAddrPort({}): invalid address and port", base::Quote(text))),
                                       ip.error(), path.error()}));
}

base::Result<AuditLogHeader> ParseAuditLogHeader(std::string_view text) {
  auto parts = SplitSectionA(TrimSpace(text));
  if (!parts) return base::Fail(ErrInvalidFormat());
  auto port = [](std::string_view s, const base::Error& sentinel) -> base::Result<int64_t> {
    int64_t v = 0;
    for (char c : s) {
      v = v * 10 + (c - '0');
      if (v > 99999999) {
        return base::Fail(base::Error::Join(
            {sentinel, base::Error(base::OutOfRangeText("integer", s))}));
      }
    }
    if (v > 65535) return base::Fail(base::Error::Join({sentinel, ErrPortOutOfRange()}));
    return v;
  };
  AuditLogHeader h;
  auto sp = port(parts->source_port, ErrInvalidSourcePort());
  if (!sp) return base::Fail(sp.error());
  auto dp = port(parts->destination_port, ErrInvalidDestinationPort());
  if (!dp) return base::Fail(dp.error());
  auto src = ParseIP(parts->source);
  if (!src) return base::Fail(base::Error::Join({ErrInvalidSourceIP(), src.error()}));
  auto dst = ParseIP(parts->destination);
  if (!dst) return base::Fail(base::Error::Join({ErrInvalidDestinationIP(), dst.error()}));
  h.Datetime.assign(parts->datetime);
  h.TransactionID.assign(parts->transaction);
  h.SourceIP = *src;
  h.SourcePort = *sp;
  h.DestinationIP = *dst;
  h.DestinationPort = *dp;
  return h;
}

base::Result<HTTPRequest> ParseHTTPRequestFromBytes(std::string_view data) {
  HTTPRequest req;
  if (data.empty()) return req;
  SectionLines lines(data);
  std::string_view first;
  if (!lines.Next(first) || TrimSpace(first).empty()) return req;
  auto rl = common::ParseHTTPRequestLine(first);
  if (!rl.Ok) return base::Fail(ErrInvalidFormat());
  req.Method = rl.Method;
  req.URL = rl.Path;
  req.Protocol = rl.Protocol;
  if (auto st = ReadHeaderLines(lines, req.Headers); !st) return base::Fail(st.error());
  return req;
}

HTTPResponse ParseHTTPResponseFromBytes(std::string_view data) {
  HTTPResponse resp;
  SectionLines lines(data);
  std::string_view first;
  if (!lines.Next(first)) return HTTPResponse{};
  auto rl = common::ParseHTTPResponseLine(first);
  if (!rl.Ok) return HTTPResponse{};
  resp.Protocol = rl.Protocol;
  resp.StatusCode = rl.StatusCode;
  resp.Status = rl.Status;
  if (!ReadHeaderLines(lines, resp.Headers)) return HTTPResponse{};
  return resp;
}

namespace {

// Walks a trailer's header lines: `start` is given each header's name and
// says whether its value is wanted; `end` is given each wanted value whole,
// its continuation lines appended, before the next header starts.
template <class Start, class End>
void WalkTrailer(std::string_view data, Start start, End end) {
  std::string value;
  bool wanted = false;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = TrimSpace(data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    if (common::IsHeaderLine(line)) {
      if (wanted) end(TrimSpace(value));
      size_t colon = line.find(':');
      wanted = start(line.substr(0, colon));
      if (wanted) value.assign(line.substr(colon + 1));
    } else if (wanted) {
      value.append(line);
    }
  }
  if (wanted) end(TrimSpace(value));
}

}  // namespace

base::Result<common::SerializableHeader> ParseTrailerFromBytes(std::string_view data) {
  common::SerializableHeader h;
  std::string name;
  WalkTrailer(
      data,
      [&](std::string_view n) {
        name.assign(n);
        return !name.empty();
      },
      [&](std::string_view value) { h.Add(name, std::string(value)); });
  return h;
}

base::Result<std::vector<Incident>> SectionBlock::ToIncidentList() const {
  std::vector<Incident> out;
  if (auto st = IncidentsOf(A, B, F, H, out); !st) return base::Fail(st.error());
  return out;
}

namespace {

// What a record's incidents take of its trailer, read as ParseTrailerFromBytes
// reads it (names compared in canonical form), without keeping the rest.
struct TrailerValues {
  std::vector<std::string> message, modsecurity;
  std::optional<std::string> producer, engine_mode;
};

TrailerValues ReadTrailerValues(std::string_view data) {
  TrailerValues out;
  enum class Kind { Message, ModSecurity, Producer, EngineMode, Other } kind = Kind::Other;
  WalkTrailer(
      data,
      [&](std::string_view name) {
        // A name equals a canonical name in canonical form exactly when the
        // two are equal but for the case of letters: a name with a byte not
        // allowed in a header name stays as it is, and then equals none.
        kind = base::EqualFoldASCII(name, "Message")       ? Kind::Message
               : base::EqualFoldASCII(name, "Modsecurity") ? Kind::ModSecurity
               : base::EqualFoldASCII(name, "Producer")    ? Kind::Producer
               : base::EqualFoldASCII(name, "Engine-Mode") ? Kind::EngineMode
                                                           : Kind::Other;
        return kind != Kind::Other;
      },
      [&](std::string_view value) {
        switch (kind) {
          case Kind::Message: out.message.emplace_back(value); break;
          case Kind::ModSecurity: out.modsecurity.emplace_back(value); break;
          case Kind::Producer: if (!out.producer) out.producer.emplace(value); break;
          case Kind::EngineMode: if (!out.engine_mode) out.engine_mode.emplace(value); break;
          default: break;
        }
      });
  return out;
}

base::Status IncidentsOf(std::string_view a, std::string_view b, std::string_view f, std::string_view h,
                         std::vector<Incident>& out) {
  auto req = ParseHTTPRequestFromBytes(b);
  if (!req) return base::Fail(base::Errorf("failed to parse request headers: {}", req.error()));
  HTTPResponse resp = ParseHTTPResponseFromBytes(f);
  auto header = ParseAuditLogHeader(a);
  if (!header) return base::Fail(base::Errorf("failed to parse audit log header: {}", header.error()));
  const TrailerValues trailer = ReadTrailerValues(h);
  const std::vector<std::string>* msgs = !trailer.message.empty() ? &trailer.message : &trailer.modsecurity;
  if (msgs->empty()) return {};
  // What every message's incident has of the record, set once.
  Incident base_incident = common::NewAuditIncident(req->Headers);
  base_incident.AttackersIP = std::move(header->SourceIP);
  base_incident.TransactionID = std::move(header->TransactionID);
  base_incident.ModsecVersion = common::ParseProducerVersion(trailer.producer ? *trailer.producer : "");
  base_incident.EngineMode = common::TrimQuotes(trailer.engine_mode ? *trailer.engine_mode : "");
  base_incident.StatusCode = resp.StatusCode;
  base_incident.Advanced.Uri = std::move(req->URL);
  base_incident.Advanced.HttpMethod = std::move(req->Method);
  for (size_t i = 0; i < msgs->size(); ++i) {
    const std::string& text = (*msgs)[i];
    // The last message takes the record's incident itself, most records
    // having one message.
    const bool made = i + 1 < msgs->size() ? common::AppendMessageIncident(base_incident, text, out)
                                           : common::AppendMessageIncident(std::move(base_incident), text, out);
    if (made) out.back().AccessDenied = text.find("Access denied with code") != std::string::npos;
  }
  return {};
}

}  // namespace

base::Result<std::vector<Incident>> Feed(std::string_view payload) {
  std::vector<Incident> out;
  if (auto st = FeedInto(payload, out); !st) return base::Fail(st.error());
  return out;
}

base::Status FeedInto(std::string_view payload, std::vector<Incident>& out) {
  std::string_view p = TrimSpace(payload);
  if (p.empty()) return {};
  // The sections are read where they lie in the payload, not copied out.
  auto v = ParseSectionViews(p, 0);
  if (!v) return base::Fail(base::Errorf("failed to feed data: {}", v.error()));
  return IncidentsOf(v->Section('A'), v->Section('B'), v->Section('F'), v->Section('H'), out);
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::serial

// The audit-log sensor's own framing of a serial log: streams of whole
// records whose bodies and header values hold planted records and
// boundary-shaped text, written in pieces with quiet spells between them and
// at most one failed write (a write cut short anywhere in a record, after
// which the server writes nothing more of it). With no failed write, every
// record is reported, once, and no address planted in a body ever is; so
// with one right after a boundary's letter, but for the cut record.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/messages/messages.h"
#include "tarrowind/plugins/sensor/modsec/modsec.h"

namespace tarrowind::plugins::sensor::modsec {

// Hands a sensor's framing the log's lines, as its follower hands over
// complete lines, and the quiet spells its clock would see, without either.
class FramingProbe {
 public:
  FramingProbe() : sensor_(AuditLogPlaces{}, nullptr, std::chrono::seconds(5), nullptr) {}
  void Line(std::string_view line) {
    ++sensor_.taken_;
    sensor_.Frame(line);
  }
  // The log stayed as it is for the quiet period, all of it read.
  void Quiet() {
    if (sensor_.QuietCutApplies()) sensor_.CutQuiet();
  }
  const std::vector<messages::Incident>& Batch() const { return sensor_.batch_; }

 private:
  ModsecSensor sensor_;
};

namespace fuzz::framing_target {
namespace {

// The input read as the choices that make a stream; past its end every
// choice is 0.
class Choices {
 public:
  explicit Choices(std::string_view in) : in_(in) {}
  unsigned Next() {
    if (in_.empty()) return 0;
    const auto c = static_cast<unsigned char>(in_.front());
    in_.remove_prefix(1);
    return c;
  }
  std::string_view Take(size_t n) {
    const std::string_view s = in_.substr(0, std::min(n, in_.size()));
    in_.remove_prefix(s.size());
    return s;
  }

 private:
  std::string_view in_;
};

// The serials the server draws (two children may draw the same) and those a
// client plants: no client knows the server's.
constexpr std::string_view kServerSerials[] = {"5e1a0001", "5e1a0002", "5e1a0003"};
constexpr std::string_view kPlantedSerials[] = {"0badf00d", "c0ffee00", "0ddba11e"};

std::string Boundary(std::string_view serial, char letter) { return fmt::format("--{}-{}--\n", serial, letter); }
std::string HeaderLine(std::string_view client) {
  return fmt::format("[18/Dec/2026:10:00:00.000001 +0000] tx-{} {} 40000 192.0.2.10 80\n", client, client);
}
constexpr std::string_view kMessage =
    "Message: Access denied with code 403 (phase 2). [id \"77000123\"] [severity \"CRITICAL\"]\n";

// Text a client (or the application, in a response body) wrote: anything
// but the server's serials, which it cannot know.
std::string ClientText(std::string text) {
  for (std::string_view s : kServerSerials)
    for (size_t at; (at = text.find(s)) != std::string::npos;) text[at] = 'x';
  return text;
}

// A body: planted records, whole or not, and boundary-shaped lines.
std::string Body(Choices& in, unsigned& planted) {
  std::string body;
  for (unsigned n = in.Next() % 6; n > 0; --n) {
    const std::string_view serial = kPlantedSerials[in.Next() % 3];
    const std::string client = fmt::format("203.0.113.{}", ++planted);
    const std::string record = Boundary(serial, 'A') + HeaderLine(client) + Boundary(serial, 'B') +
                               "GET / HTTP/1.1\nHost: planted.test\n\n" + Boundary(serial, 'H') +
                               std::string(kMessage) + Boundary(serial, 'Z');
    switch (in.Next() % 7) {
      case 0: body += record; break;
      case 1: body += record.substr(0, in.Next() * record.size() / 256); break;
      case 2: body += "text" + record; break;  // its A glued to a line of text
      case 3: body += HeaderLine(client) + Boundary(serial, 'B'); break;
      case 4: body += Boundary(serial, static_cast<char>('A' + in.Next() % 26)); break;
      case 5: body += "\n"; break;
      default: body += in.Take(in.Next() % 48); break;
    }
  }
  return ClientText(std::move(body));
}

struct Record {
  std::string text;
  std::vector<size_t> boundaries;  // where each boundary line begins
  std::string client;
};

Record MakeRecord(Choices& in, unsigned index, unsigned& planted) {
  const std::string_view serial = kServerSerials[in.Next() % 3];
  const unsigned layout = in.Next();
  Record r;
  r.client = fmt::format("198.51.100.{}", index + 1);
  auto section = [&](char letter, const std::string& content) {
    r.boundaries.push_back(r.text.size());
    r.text += Boundary(serial, letter) + content;
  };
  // A header value that ends like a record glued to it.
  const std::string value = layout & 0x40 ? ClientText("agent" + Boundary(kPlantedSerials[0], 'A')) : "agent\n";
  section('A', HeaderLine(r.client));
  const bool request_body = layout & 1;
  const std::string body = request_body ? Body(in, planted) : "";
  section('B', fmt::format("POST /login HTTP/1.1\nHost: shop.test\nUser-Agent: {}{}\n", value,
                           request_body ? fmt::format("Content-Length: {}\n", body.size()) : ""));
  // The engine ends a request body with a line feed of its own.
  if (request_body) section(layout & 2 ? 'I' : 'C', body + "\n");
  // The other bodies end in a line feed as well.
  if (layout & 8) section('J', Body(in, planted) + "\n");
  if (layout & 0x10) section('D', Body(in, planted) + "\n");
  section('F', "HTTP/1.1 403 Forbidden\nContent-Type: text/html\n\n");
  if (layout & 4) section('E', Body(in, planted) + "\n");
  if (layout & 0x20) section('G', Body(in, planted) + "\n");
  section('H', std::string(kMessage) + "Engine-Mode: \"ENABLED\"\n\n");
  section('Z', "\n");
  return r;
}

void Run(std::string_view raw) {
  Choices in(raw);
  const unsigned count = 1 + in.Next() % 6;
  // At most one failed write: in record `failed`, at `cut` bytes.
  const bool failing = in.Next() % 3 == 1;
  const unsigned failed = failing ? in.Next() % count : count;
  const unsigned how = in.Next();
  const unsigned where = in.Next() * 256 + in.Next();
  const bool quiet_after_failure = in.Next() & 1;
  unsigned planted = 0;
  FramingProbe probe;
  std::string pending;
  // The complete lines written so far reach the framing.
  auto read = [&] {
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      probe.Line(std::string_view(pending).substr(from, nl - from));
    pending.erase(0, from);
  };
  std::map<std::string, int> want;
  for (unsigned i = 0; i < count; ++i) {
    Record r = MakeRecord(in, i, planted);
    const bool quiet_after = in.Next() & 1;
    if (i != failed) {
      pending += r.text;
      want[r.client] = 1;
      // The server writes a record in one go; it may pause between records.
      if (quiet_after) {
        read();
        probe.Quiet();
      }
      continue;
    }
    // Cut after a boundary's letter and none, one or two of its hyphens,
    // or anywhere.
    size_t cut = where % r.text.size();
    if (how & 1) {
      const size_t at = r.boundaries[where % r.boundaries.size()];
      cut = at + 2 + kServerSerials[0].size() + 2 + how / 2 % 3;
    }
    pending += r.text.substr(0, cut);
    if (quiet_after_failure) {
      read();
      probe.Quiet();
    }
  }
  read();
  // A cut elsewhere costs the records until the cut body passes its bound
  // or the log stays quiet, and one past a body's announced length may let
  // the record a client planted in the next body through: the format's
  // known limit. A cut after a boundary's letter costs the cut record
  // alone, as the next one is glued to that line.
  if (failing && !(how & 1)) return;
  std::map<std::string, int> got;
  for (const auto& inc : probe.Batch()) ++got[inc.AttackersIP];
  for (const auto& [client, n] : got) {
    QTEL_FUZZ_CHECK(!client.starts_with("203.0.113."), "a record planted in a body was reported: " + client);
  }
  // The cut record may be whole all the same (cut in its Z line).
  if (failing) got.erase(fmt::format("198.51.100.{}", failed + 1));
  QTEL_FUZZ_CHECK(got == want, "a record of the log was not reported once");
}

std::vector<std::string> MakeSeeds(const std::string&) {
  using namespace std::string_literals;
  return {
      // Three records, each with a request body that plants a whole record,
      // the first cut, and a glued one.
      "\x02\x00\x00\x00\x00\x00"
      "\x00\x01\x03\x00\x00\x01\x00\x40\x02\x00"
      "\x01\x05\x02\x01\x01\x00\x00\x01\x00\x03\x01\x02\x00\x00\x00"
      "\x02\x41\x01\x02\x00"s,
      // Every section a body may have, a header value that ends in an A,
      // and a quiet spell after each record.
      "\x01\x00\x00\x00\x00\x00"
      "\x00\x7f\x02\x00\x00\x00\x01\x03\x30"
      "\x01\x01\x06\x0a--5e1a0001-Z--\n\x01\x02\x04\x00\x01\x01\x02\x00\x01\x02\x02\x00\x01"s,
      // A failed write right after the letter of a request body's boundary
      // line (C, then I), the next record glued to it, a quiet spell after.
      "\x01\x01\x00\x01\x00\x02\x01"
      "\x00\x01\x01\x00\x00\x00"
      "\x01\x01\x02\x00\x00\x00"s,
      "\x01\x01\x00\x01\x00\x02\x01"
      "\x00\x03\x01\x00\x00\x00"
      "\x01\x01\x02\x00\x00\x00"s,
      // The same after the letter of a response body's boundary (E).
      "\x01\x01\x00\x01\x00\x04\x01"
      "\x00\x05\x00\x00\x00"
      "\x01\x01\x02\x00\x00\x00\x00"s,
      // A failed write in mid-line in a request body.
      "\x02\x01\x01\x00\x00\xc8\x00"
      "\x00\x01\x02\x00\x00\x00\x00\x00\x00"
      "\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00"s,
  };
}

QTEL_FUZZ_TARGET("modsec_framing", Run, MakeSeeds, ::tarrowind::fuzz::QuietLogs);

}  // namespace
}  // namespace fuzz::framing_target
}  // namespace tarrowind::plugins::sensor::modsec

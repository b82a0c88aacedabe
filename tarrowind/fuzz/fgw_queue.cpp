// The file queues other local programs leave for the maker's API: a queue
// file (header and framed records), its ".pos" resume file, and the queue's
// name. The input holds the three separated by lines "===".
#include <fcntl.h>

#include "base/fuzz/fuzz.h"
#include "base/unixtime.h"
#include "tarrowind/fgw/fqueue.h"
#include "tarrowind/fgw/fs.h"
#include "tarrowind/fuzz/common.h"

namespace tarrowind::fuzz::fgw_queue {
namespace {

using namespace ::qtel::fuzz;

void Run(std::string_view in) {
  const auto& scratch = Scratch::Get();
  auto parts = Split(in, "\n===\n", 3);
  if (parts.size() > 2) {
    (void)fgw::IsIgnoredName(parts[2]);
    if (auto q = fgw::OpenFQueue("/var/quorvantel/gw.dir/" + std::string(parts[2]))) (void)q->Path();
  }
  const std::string name = "waf.quorvantel_gw.INCIDENT_LIST.1.log";
  scratch.Write(name, parts[0]);
  scratch.Write(name + ".pos", parts.size() > 1 ? parts[1] : std::string_view());
  auto q = fgw::OpenFQueue(scratch.Path(name));
  QTEL_FUZZ_CHECK(q.has_value(), "the queue's own name refused");
  auto fs = fgw::OsFS();
  // A clock inside the header's hour, so that a live header is taken.
  auto opened = q->OpenRead(*fs, base::UnixNow());
  if (!opened) return;
  auto pos = fs->OpenFile(scratch.Path(name + ".pos"), O_RDWR, 0600);
  if (!pos) return;
  if (auto p = fgw::ReadPosFile(**pos); p && p->offset != 0) {
    if (!opened->file->Seek(p->offset, SEEK_SET)) return;
  }
  std::array<char, fgw::kPrefixSize> prefix{};
  std::vector<char> payload(fgw::kPayloadBufferSize);
  for (int i = 0; i < 10000; ++i) {
    auto rec = fgw::ReadFqueueData(*opened->file, prefix, payload);
    QTEL_FUZZ_CHECK(rec.consumed >= 0, "a record read consumed a negative count");
    if (rec.err || rec.consumed == 0) break;
  }
}

Seeds MakeSeeds(const std::string&) {
  fgw::Header live{1, 100, base::UnixNow(), base::UnixNow() + 3600};
  fgw::Header full{1, 1, base::UnixNow(), base::UnixNow() + 3600};
  const std::string h = fgw::EncodeHeader(live);
  return {
      h + fgw::EncodeRecord("{\"n\":1}") + fgw::EncodeRecord("") + fgw::EncodeRecord(std::string(5000, 'x')),
      h + fgw::EncodeRecord("{\"n\":1}") + "\n===\n",
      fgw::EncodeHeader(full) + fgw::EncodeRecord("a") + "\n===\n\n===\nwaf.quorvantel_gw.ALERT.2.log",
      h + fgw::EncodeRecord("abc").substr(0, 4) + "\n===\n\n===\n..log",
      h.substr(0, h.size() / 2),
      "\n===\n\n===\na.b.c.d.log.pos",
  };
}

QTEL_FUZZ_TARGET("fgw_queue", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::fgw_queue

// The remote IP-list reply (one JSON record a line) with the networks it
// spools, and the sync point file. The first byte picks the reader.
#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/remote_iplists/serverapi/serverapi.h"
#include "tarrowind/plugins/remote_iplists/util/util.h"

namespace tarrowind::fuzz::remote_iplists {
namespace {

using namespace ::qtel::fuzz;
namespace api = plugins::remoteiplists::serverapi;
namespace util = plugins::remoteiplists::util;

// The input goes into one spool as the reply's body, and ParseReply gets the other for the
// networks it finds. A spool that cannot be made, filled or flushed ends the input without a
// finding.
void Reply(std::string_view in) {
  auto body = api::Spool::Create();
  auto nets = api::Spool::Create();
  if (!body || !nets) return;
  if (!(*body)->Append(in) || !(*body)->Flush()) return;
  auto reply = api::ParseReply(**body, *nets);
  std::vector<std::string> texts;
  for (const auto& r : reply.Records) {
    (void)r.GetDelay();
    (void)r.GetSyncPoint().dump();
    (void)r.GetID();
    // Every spooled network reads back as what the database keeps.
    auto check = [&](const std::optional<api::NetList>& l) {
      // An absent list has nothing to compare, unlike an empty one, whose count must be 0.
      if (!l) return;
      api::NetList::Reader rd(*l);
      size_t n = 0;
      while (rd.Next(64, texts) && !texts.empty()) {
        for (const auto& t : texts)
          QTEL_FUZZ_CHECK(api::CanonicalNetwork(t) == t, "spooled network not canonical: " + t);
        n += texts.size();
      }
      // A reader that stops early leaves `n` short of the count, so this also catches networks
      // lost on the way back.
      QTEL_FUZZ_CHECK(n == l->count, "spooled networks miscounted");
    };
    // A record holds one alternative, so at most one of these branches runs; the first kind has
    // only a block list to check.
    if (const auto* all = std::get_if<api::SyncResponseItemsAll>(&r.Get())) check(all->Block);
    if (const auto* ch = std::get_if<api::SyncResponseItems>(&r.Get())) {
      check(ch->Block);
      check(ch->Unblock);
    }
  }
}

// Load, encode, write and load again: the two values must be equal, while the encoded text may
// differ from the input in spacing or escapes. Each input overwrites both scratch files.
void SyncPointFile(std::string_view in) {
  const auto& scratch = Scratch::Get();
  scratch.Write("sync_point.json", in);
  auto p = util::SyncPoint::Load(scratch.Path("sync_point.json"));
  (void)p.Formatted();
  // What is written reads back the same.
  const std::string encoded = util::EncodeSyncPoint(p.Value);
  scratch.Write("again.json", encoded);
  auto again = util::SyncPoint::Load(scratch.Path("again.json"));
  QTEL_FUZZ_CHECK(again.Value == p.Value, "sync point changed on its way through the file: " + encoded);
}

void Run(std::string_view in) {
  const auto which = TakeByte(in);
  if (!which) return;
  if (*which % 2 == 0) Reply(in);
  else SyncPointFile(in);
}

Seeds MakeSeeds(const std::string&) {
  return {
      std::string(1, '\0') +
          R"({"id":7,"unblock":"all","block":["192.0.2.0/24","2001:DB8::1/128","bogus","fe80::1%eth0","10.1.2.3/8","0.0.0.0/0"],"purposes":["drop","evil name"]})"
          "\n"
          R"({"id":9,"block":["198.51.100.1"],"unblock":["203.0.113.0/24"],"purposes":["white"]})"
          "\n"
          R"({"delay":300,"id":5,"sync_point":{"sync_id":"a<b","n":{"x":[1,2.5,null]}}})"
          "\n"
          R"({"other":1})"
          "\n"
          R"({"id":11})",
      std::string(1, '\0') + R"({"id":1,"block":["::ffff:1.2.3.4","2001:db8::/65","1.2.3.4/33"],"purposes":[]})",
      std::string(1, '\0') + "{\"delay\":-1,\"sync_point\":" + std::string(300, '[') + "}",
      std::string(1, '\0') + "\n\n{\"id\":1e400}\n[]\nnull\n",
      "\1{\"sync_id\":\"a<b&c>\",\"timestamp_from\":\"2026-01-01T00:00:00Z\",\"timestamp_to\":5,\"n\":[1,2.5e300,null]}",
      "\1{}", "\1[1]", "\1not json", "\1{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}",
      "\1{\"u\":\"\\u2028\\ud800\",\"big\":18446744073709551615,\"neg\":-0.0}",
  };
}

QTEL_FUZZ_TARGET("remote_iplists", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::remote_iplists

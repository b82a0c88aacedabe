// The state files others may write beside the agent: the rules checker's
// external state (read, then written back by a save) and the error-report
// tags. The first byte picks the file.
#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/protector/external_state.h"

namespace tarrowind::fuzz::state_files {
namespace {

using namespace ::qtel::fuzz;

void Run(std::string_view in) {
  const auto which = TakeByte(in);
  if (!which) return;
  const auto& scratch = Scratch::Get();
  if (*which % 2 == 0) {
    scratch.Write("tags", in);
    (void)logger::LoadSentryTags(scratch.Path("tags"));
    return;
  }
  const std::string path = scratch.Path("state.json");
  scratch.Write("state.json", in);
  plugins::protector::ExternalState s(path);
  (void)s.Load();
  (void)s.AnyInOutdatedIpsets();
  (void)s.IsTombstoned(common::firewall::IPv4, "qtel.ipv4.a");
  (void)s.ReconcileTombstones(common::firewall::IPv6, {"qtel.ipv6.a"}, {});
  // The save starts from the file again and writes it back.
  scratch.Write("state.json", in);
  (void)s.MarkTombstoned(common::firewall::IPv4, {"qtel.ipv4.fuzz"});
}

Seeds MakeSeeds(const std::string&) {
  const std::string deep = std::string(400, '[') + std::string(400, ']');
  return {
      std::string("\0", 1) + R"({"name":"srv","plan":"pro","count":3.0,"beta":null,"list":[1,"a",{"b":[]}]})",
      std::string("\0", 1) + "{\"a\":" + deep + "}",
      std::string("\0", 1) + "[1]",
      std::string("\0", 1) + "{\"big\":1e300,\"neg\":-2.0,\"u\":18446744073709551615}",
      "\1{\"versions\":{\"ipv4\":{\"errors\":2,\"running\":true,\"next_try_time\":1.5}},"
      "\"outdated_ipsets\":{\"IPv6\":[\"qtel.ipv6.graylist\"]},\"flushed_tombstones\":{\"ipv4\":[\"qtel.ipv4.a\"]},"
      "\"extra\":[1]}",
      "\1{\"outdated_ipsets\":{\"ipv5\":[\"x\"]}}",
      "\1{\"flushed_tombstones\":{\"ipv6\":null},\"versions\":null}",
      "\1{\"versions\":{\"ipv4\":" + deep + "},\"x\":" + deep + "}",
      "\1not json",
  };
}

QTEL_FUZZ_TARGET("state_files", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::state_files

// The allow-list files: the static lists' index description.json with the
// list files it names, and the port allow-list files. The input holds up to
// three files separated by lines "===": the index, a list file (x.txt and
// quorvantel.txt) and a port allow-list file.
#include <filesystem>

#include "base/fuzz/fuzz.h"
#include "tarrowind/common/whitelist/files.h"
#include "tarrowind/fuzz/common.h"

namespace tarrowind::fuzz::allowlist_files {
namespace {

using namespace ::qtel::fuzz;
namespace wl = common::whitelist;

// Writes the pieces of the input to scratch files and runs the loaders over them. Their results
// are dropped, so a run exercises the parsing without judging the answers.
void Run(std::string_view in) {
  const auto& scratch = Scratch::Get();
  scratch.Reset();
  std::filesystem::create_directories(scratch.Path("static"));
  std::filesystem::create_directories(scratch.Path("ports"));
  auto parts = Split(in, "\n===\n", 3);
  scratch.Write("static/description.json", parts[0]);
  // An input without separators writes the index alone, so the loaders below also meet absent
  // files.
  if (parts.size() > 1) {
    scratch.Write("static/x.txt", parts[1]);
    scratch.Write("static/quorvantel.txt", parts[1]);
  }
  if (parts.size() > 2) scratch.Write("ports/a.txt", parts[2]);
  size_t records = 0;
  // One counter serves all the list loads: it returns true up to record 99,999 and false from the
  // 100,000th on, without starting again for the next list.
  auto count = [&](const common::ip::IPRecord&) { return ++records < 100000; };
  // Only the loads that need the parsed index depend on it; the single list file and the ports
  // directory are tried whatever the index holds.
  if (auto d = wl::LoadFilesDescription(scratch.Path("static/description.json"))) {
    (void)wl::LoadGlobalWhitelist(scratch.Path("static"), *d, "", count);
    (void)wl::LoadGlobalWhitelist(scratch.Path("static"), *d, "g", count);
    (void)wl::LoadGlobalQuorvanWhitelist(scratch.Path("static"), *d, count);
  }
  (void)wl::LoadGlobalWhitelistFile(scratch.Path("static/x.txt"), count);
  (void)wl::WhitelistPortIPsDenyMode().LoadFromPath(scratch.Path("ports"));
}

// Only the first seed fills all three files. The others vary the index alone, with nulls, wrong
// types and arrays nested 300 deep.
Seeds MakeSeeds(const std::string&) {
  const std::string lists =
      "192.0.2.1\n192.0.2.1/32   # same address\r\n  2001:db8::/48\t\nnot-an-address\n# comment\n\n0.0.0.0/0\n"
      "fe80::1%eth0\n192.0.2.7/24 192.0.2.8\n2001:db8::5/128\n::ffff:1.2.3.4\n";
  // Valid lines are mixed with port numbers at and past the edges, such as 0, 65536 and -1, and
  // with both line endings.
  const std::string ports =
      "# ssh from the office\r\n22:10.0.0.2, 10.0.0.10 # office\r\n\r\nssh:10.0.0.9\r\n25:udp:10.0.0.1\n"
      "22:tcp:10.0.0.1/32\n0:1.2.3.4\n65536:1.2.3.4\n+80:all:2001:db8::/64\n-1:1.1.1.1\n443:TCP:bogus,1.2.3.4\n";
  return {
      R"({"items":[{"name":"x.txt","groups":["g","h"]},{"name":"quorvantel.txt"},{"name":"../x.txt"},)"
      R"({"name":"missing.txt"},{"NAME":"x.txt","Groups":[null]}]})" "\n===\n" + lists + "\n===\n" + ports,
      R"({"items":null})", "null", "[]", R"({"items":[1]})", R"({"items":[{"name":5}]})",
      "{\"items\":" + std::string(300, '[') + std::string(300, ']') + "}",
  };
}

QTEL_FUZZ_TARGET("allowlist_files", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::allowlist_files

// CSF's allow and ignore files with the files they include. The input holds
// up to four files separated by lines "===": csf.allow, csf.ignore, a and
// b; "@/" stands for their directory, so that Include lines can name them.
#include "base/fuzz/fuzz.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/fuzz/common.h"

namespace tarrowind::fuzz::csf_files {
namespace {

using namespace ::qtel::fuzz;

std::string Expand(std::string_view text, const std::string& dir) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == '/') {
      out += dir + "/";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Run(std::string_view in) {
  const auto& scratch = Scratch::Get();
  scratch.Reset();
  static const char* const kNames[] = {"csf.allow", "csf.ignore", "a", "b"};
  auto parts = Split(in, "\n===\n", 4);
  for (size_t i = 0; i < parts.size(); ++i) scratch.Write(kNames[i], Expand(parts[i], scratch.dir()));
  auto cache = common::cache::csf::New({scratch.Path("csf.allow"), scratch.Path("csf.ignore")});
  auto added = cache->WarmUp();
  QTEL_FUZZ_CHECK(added.has_value(), "WarmUp failed");
  for (const char* a : {"192.0.2.1", "198.51.100.7", "::ffff:198.51.100.7", "2001:db8::1", "10.0.0.1"})
    (void)cache->Contains(a);
  // Unchanged files: nothing new.
  auto again = cache->WarmUp();
  QTEL_FUZZ_CHECK(again.has_value(), "WarmUp failed");
  cache->Drop();
}

Seeds MakeSeeds(const std::string&) {
  return {
      "192.0.2.7 # office\n192.0.2.0/24\n2001:db8::/32\n10.0.0.0/0\ntcp|in|d=22|s=198.51.100.0/24\n"
      "tcp|out|d=22|d=198.51.100.1\ntcp|in|d=22|s=198.51.100.1|u=0\nd=22|s=192.0.2.9\ntcp:in:d=22:s=198.51.100.7\n"
      "::ffff:198.51.100.7\n::ffff:198.51.100.0/120\n2001:db8::5/128\nx|y\na|b|c|d|e\n",
      "192.0.2.1\nInclude @/a\n===\n192.0.2.3\nInclude @/b\n===\n198.51.100.0/24\nInclude @/b\n===\n203.0.113.4\n",
      // A file that includes itself many times: read once.
      "192.0.2.1\nInclude @/csf.allow\nInclude @/csf.allow\nInclude @/csf.allow\nInclude @/csf.allow\n",
      "Include @/a\n===\n===\nInclude @/b\n===\nInclude @/a\nInclude @/missing\n",
      "Include @/\nInclude /dev/null\nInclude @/csf.ignore\n===\n192.0.2.300\n01.2.3.4\n",
  };
}

QTEL_FUZZ_TARGET("csf_files", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::csf_files

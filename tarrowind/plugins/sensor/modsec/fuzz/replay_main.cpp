// Replays a fuzz target's seeds (made from the real samples) as an ordinary
// test, or writes them as a libFuzzer corpus: replay [--write-corpus DIR].
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"

int main(int argc, char** argv) {
  namespace f = tarrowind::plugins::sensor::modsec::fuzz;
  const auto seeds = f::Seeds(kFuzzTarget, f::SamplesDir());
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds for %s under %s\n", kFuzzTarget, f::SamplesDir().c_str());
    return 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
    ::mkdir(argv[2], 0755);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(i), std::ios::binary);
      out << seeds[i];
      if (!out) {
        std::fprintf(stderr, "cannot write the seeds to %s\n", argv[2]);
        return 1;
      }
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), argv[2]);
    return 0;
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::printf("%s: %zu seeds replayed\n", kFuzzTarget, seeds.size());
  return 0;
}

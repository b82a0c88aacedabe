// Replays the seeds of a group's fuzz targets as an ordinary test, or writes
// one target's seeds as a libFuzzer corpus:
//   replay [TARGET ...]              every target (or the named ones)
//   replay --write-corpus TARGET DIR
//   replay --list
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/fuzz/fuzz.h"

namespace f = qtel::fuzz;

namespace {

int Replay(const f::Target& t) {
  if (t.init) t.init();
  const auto seeds = t.seeds(f::SamplesDir());
  if (seeds.empty()) {
    std::fprintf(stderr, "%s: no seeds (samples under %s)\n", t.name.c_str(), f::SamplesDir().c_str());
    return 1;
  }
  for (const auto& s : seeds) t.run(s);
  std::printf("%s: %zu seeds replayed\n", t.name.c_str(), seeds.size());
  return 0;
}

int WriteCorpus(const f::Target& t, const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  const auto seeds = t.seeds(f::SamplesDir());
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(dir + "/seed-" + std::to_string(i), std::ios::binary);
    out << seeds[i];
    if (!out) {
      std::fprintf(stderr, "cannot write the seeds to %s\n", dir.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto* t : f::Targets()) std::printf("%s\n", t->name.c_str());
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--write-corpus") {
    const auto* t = f::Find(argv[2]);
    if (!t) {
      std::fprintf(stderr, "no target %s\n", argv[2]);
      return 2;
    }
    return WriteCorpus(*t, argv[3]);
  }
  int status = 0;
  if (argc == 1) {
    for (const auto* t : f::Targets()) status |= Replay(*t);
    return status;
  }
  for (int i = 1; i < argc; ++i) {
    const auto* t = f::Find(argv[i]);
    if (!t) {
      std::fprintf(stderr, "no target %s\n", argv[i]);
      return 2;
    }
    status |= Replay(*t);
  }
  return status;
}

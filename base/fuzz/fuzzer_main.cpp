// The libFuzzer entry points of a program built from one target's source.
#include <cstdio>
#include <cstdlib>

#include "base/fuzz/fuzz.h"

namespace {
const qtel::fuzz::Target* g_target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto all = qtel::fuzz::Targets();
  if (all.size() != 1) {
    std::fprintf(stderr, "a fuzzer program holds one target, not %zu\n", all.size());
    std::abort();
  }
  g_target = all[0];
  if (g_target->init) g_target->init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

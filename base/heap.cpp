#include "base/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace base {

size_t FreeHeapBytes() { return mallinfo2().fordblks; }

void GiveBackFreeHeap() { malloc_trim(0); }

namespace {
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kNoThreadCaches = "glibc.malloc.tcache_count=0";
}  // namespace

void RunWithoutThreadCaches(char** argv) {
  if (const char* set = std::getenv(kTunables)) {
    // Set by the execution below: the programs this one starts get the
    // environment it was started with.
    if (set == kNoThreadCaches) unsetenv(kTunables);
    return;
  }
  if (setenv(kTunables, kNoThreadCaches.data(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  unsetenv(kTunables);
}

}  // namespace base

#pragma once
// The process's heaps: what they hold free, and giving it back.
#include <cstddef>

namespace base {

// Bytes the heaps hold free (not handed out, not yet given back).
size_t FreeHeapBytes();
// Gives the free pages of every heap back to the system, not only those at
// a heap's top: after a burst the free memory lies between chunks still in
// use, where the trim threshold never reaches it.
void GiveBackFreeHeap();

// Makes the process run without glibc's per-thread caches of freed blocks,
// by executing itself once more with the tunable that turns them off; call
// it first thing in main. Each thread keeps blocks it freed for its own next
// allocations, and with many threads those a burst leaves behind lie
// scattered over the heaps, where they hold pages that GiveBackFreeHeap
// could otherwise give back. A GLIBC_TUNABLES of the caller's own is left as
// it is; should the execution fail, the process goes on as it was started.
void RunWithoutThreadCaches(char** argv);

}  // namespace base

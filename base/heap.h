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

}  // namespace base

/*
 * Wraps glibc's heap statistics and its trim, keeping no padding.
 */
#include "base/heap.h"

#include <malloc.h>

namespace base {

size_t FreeHeapBytes() { return mallinfo2().fordblks; }

void GiveBackFreeHeap() { malloc_trim(0); }

}  // namespace base

/*
 * Passes the tuning requests straight to glibc's mallopt and malloc_trim and ignores their
 * results.
 */
#include "Allocator.h"

#include <malloc.h>

namespace quillon {
inline namespace Allocator {

void SetAllocatorThresholds(int ABytes) {
  mallopt(M_MMAP_THRESHOLD, ABytes);
  mallopt(M_TRIM_THRESHOLD, ABytes);
}

void TrimAllocator() { malloc_trim(0); }

}  // namespace Allocator
}  // namespace quillon

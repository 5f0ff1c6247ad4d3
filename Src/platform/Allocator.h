// The C library's allocator, for the application that tunes it. Its settings
// are the whole process's: the libraries never call these, an application
// may.
#pragma once

namespace quillon {
inline namespace Allocator {

// Fixes both of glibc's thresholds at ABytes: blocks of that size and more
// are mapped on their own and unmapped when freed, and free memory beyond
// ABytes at the top of an arena goes back to the system. Fixed, they no
// longer rise after a large block has been freed.
void SetAllocatorThresholds(int ABytes);

// Gives the free memory of every arena back to the system, as far as it
// can be.
void TrimAllocator();

}  // namespace Allocator
}  // namespace quillon

// The C library's allocator as an application tunes it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

#include "Allocator.h"

using namespace quillon;

// Left to itself, glibc raises its mapping threshold to the size of a mapped
// block that is freed; fixed, it stays: a block above it is still mapped on
// its own after a larger one has come and gone.
TEST(Allocator, FixedThresholdsStayAfterALargeBlockIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  static void *volatile block;  // keeps the compiler from dropping the pairs
  SetAllocatorThresholds(1 << 20);
  block = std::malloc(8 << 20);
  ASSERT_NE(block, nullptr);
  std::free(block);
  const size_t mapped = mallinfo2().hblks;
  block = std::malloc(2 << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  std::free(block);
  TrimAllocator();
}

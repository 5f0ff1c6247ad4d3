/*
 * Writes a failed check to standard error, flushes it, then aborts without unwinding or running
 * static destructors.
 */
#include "Assertions.h"

#include <cstdio>
#include <cstdlib>

namespace quillon {
inline namespace Assertions {

void AssertionFailed(const char *module, int line, const char *condition) noexcept {
  std::fprintf(stderr, "Assertion failed: %s (%s, line %d)\n", condition, module, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Assertions
}  // namespace quillon

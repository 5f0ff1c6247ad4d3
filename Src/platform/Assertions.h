// Consistency checks that stay on in every build type. A failed check is a
// programming error: it prints the module, line and the failed condition to
// standard error and stops the process.
#pragma once

namespace quillon {
inline namespace Assertions {

[[noreturn]] void AssertionFailed(const char *module, int line, const char *condition) noexcept;

}  // namespace Assertions
}  // namespace quillon

// QUILLON_ASSERT(cond, "Module"): stops the program when cond is false.
#define QUILLON_ASSERT(cond, module)                                   \
  do {                                                                 \
    if (!(cond)) [[unlikely]]                                          \
      ::quillon::AssertionFailed((module), __LINE__, #cond);           \
  } while (0)

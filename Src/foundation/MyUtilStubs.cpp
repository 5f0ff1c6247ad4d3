/*
 * Fills the my_ pointers by name from a loaded library, then puts two wrappers over the
 * formatted-print entries. The wrappers reach libc through a saved pointer, so they work only
 * between binding and clearing.
 */
#include "MyUtilStubs.h"

#include "Assertions.h"
#include "MyUtils.h"

namespace quillon {
inline namespace MyUtilStubs {

namespace {

// libc's own vsnprintf behind the my_ wrappers (bound with the others).
Tmy_vsnprintfProc gLibcVsnprintf = nullptr;

int TruncatingVsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int n = gLibcVsnprintf(buf, size, fmt, args);
  // With size 4, "abc" returns 3, but "abcd" gives n = 4 and so -1, as the terminator needs a byte
  // too.
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int TruncatingSnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = TruncatingVsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

}  // namespace

void MyUtilFixupStubs(const std::string &LibName, HMODULE Handle) {
// False makes each entry required: a missing one raises, leaving those before it bound.
#define QUILLON_BIND(cname, var, ...) FixupStub(LibName, Handle, #cname, var, false);
  QUILLON_MYUTIL_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
  gLibcVsnprintf = my_vsnprintf;
  // Replaced only after libc's pointer is saved; the other way round the wrapper would call itself
  // without end.
  my_vsnprintf = TruncatingVsnprintf;
  my_snprintf = TruncatingSnprintf;
}

void MyUtilUnfixStubs() {
#define QUILLON_CLEAR(cname, var, ...) var = nullptr;
  QUILLON_MYUTIL_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
  gLibcVsnprintf = nullptr;
}

int my_memcmp(const void *lhs, const void *rhs, std::uint32_t len) {
  QUILLON_ASSERT(lhs && rhs && len > 0, "MyUtilStubs");
  // Unsigned, 0x80 ranks above 0x7F; as signed char it would be negative and rank below.
  const auto *a = static_cast<const unsigned char *>(lhs);
  const auto *b = static_cast<const unsigned char *>(rhs);
  for (std::uint32_t i = 0; i < len; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

}  // namespace MyUtilStubs
}  // namespace quillon

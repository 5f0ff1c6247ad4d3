/*
 * Binds each avutil variable to the library symbol of the same name, and resets them all to
 * nullptr when the library is given up.
 */
#include "AVUtilStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace AVUtilStubs {

void AVUtilFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_AVUTIL_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
}

void AVUtilUnfixStubs() {
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_AVUTIL_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace AVUtilStubs
}  // namespace quillon

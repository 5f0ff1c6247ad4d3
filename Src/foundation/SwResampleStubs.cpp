/*
 * Fills the swresample entry-point variables from a loaded library and resets them to nil, both by
 * expanding the one function list in the header.
 */
#include "SwResampleStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace SwResampleStubs {

void SwResampleFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_SWRESAMPLE_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
}

void SwResampleUnfixStubs() {
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_SWRESAMPLE_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace SwResampleStubs
}  // namespace quillon

/*
 * Binds the swscale functions by name into their variables and clears them again; both steps
 * expand the header's list, so they cover the same names.
 */
#include "SwScaleStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace SwScaleStubs {

void SwScaleFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_SWSCALE_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
}

void SwScaleUnfixStubs() {
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_SWSCALE_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace SwScaleStubs
}  // namespace quillon

/*
 * Fills and clears SoundTouch's function pointers from one list; the version is read through a
 * pointer just bound, so it comes after binding and is zeroed before clearing.
 */
#include "SoundTouchStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace SoundTouchStubs {

void SoundTouchFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name, ...) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_SOUNDTOUCH_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
  SoundTouchVersion = static_cast<int>(soundtouch_getVersionId());
}

void SoundTouchUnfixStubs() {
  SoundTouchVersion = 0;
#define QUILLON_CLEAR(name, ...) name = nullptr;
  QUILLON_SOUNDTOUCH_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace SoundTouchStubs
}  // namespace quillon

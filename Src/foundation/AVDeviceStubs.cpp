/*
 * Binds and clears the avdevice entry points from one list; binding ends by calling
 * avdevice_register_all, which the expansion just before it must have bound.
 */
#include "AVDeviceStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace AVDeviceStubs {

void AVDeviceFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_AVDEVICE_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
  avdevice_register_all();
}

void AVDeviceUnfixStubs() {
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_AVDEVICE_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace AVDeviceStubs
}  // namespace quillon

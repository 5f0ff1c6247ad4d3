/*
 * Expands the avcodec entry-point list twice: once to look up each name in the loaded library,
 * once to set each variable back to nullptr.
 */
#include "AVCodecStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace AVCodecStubs {

void AVCodecFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_AVCODEC_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
}

void AVCodecUnfixStubs() {
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_AVCODEC_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace AVCodecStubs
}  // namespace quillon

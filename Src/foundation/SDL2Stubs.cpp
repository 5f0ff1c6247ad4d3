#include "SDL2Stubs.h"

#include <cstring>

#include "MyUtils.h"

namespace quillon {
inline namespace SDL2Stubs {

void SDL2FixupStubs(const std::string &LibName, HMODULE Handle) {
  // Older SDL2 releases lack the YUV conversion mode; it stays nil there.
#define QUILLON_BIND(name, ...) \
  FixupStub(LibName, Handle, #name, name, std::strcmp(#name, "SDL_SetYUVConversionMode") == 0);
  QUILLON_SDL2_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
  if (SDL2RefreshHook) SDL2RefreshHook();
}

void SDL2UnfixStubs() {
  if (SDL2QuitAllHook) SDL2QuitAllHook();
#define QUILLON_CLEAR(name, ...) name = nullptr;
  QUILLON_SDL2_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
  if (SDL2RefreshHook) SDL2RefreshHook();
}

}  // namespace SDL2Stubs
}  // namespace quillon

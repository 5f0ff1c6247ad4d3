// Entry points of swscale, bound by name when the loader loads the library.
// Each is a variable named like the C function, nil while swscale is not bound.
// To bind another function, add it to the list below (alphabetical order).
#pragma once

#include <string>

#include "AVHeaders.h"
#include "StubSupport.h"

#define QUILLON_SWSCALE_ENTRY_POINTS(X) \
  X(sws_freeContext) \
  X(sws_getCachedContext) \
  X(sws_getContext) \
  X(sws_get_class) \
  X(sws_isSupportedInput) \
  X(sws_isSupportedOutput) \
  X(sws_scale) \
  X(sws_scale_frame) \
  X(swscale_configuration) \
  X(swscale_license) \
  X(swscale_version)

namespace quillon {
inline namespace SwScaleStubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QUILLON_SWSCALE_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)
#pragma GCC diagnostic pop

void SwScaleFixupStubs(const std::string &LibName, HMODULE Handle);
void SwScaleUnfixStubs();

}  // namespace SwScaleStubs
}  // namespace quillon

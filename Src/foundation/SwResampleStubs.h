// Entry points of swresample, bound by name when the loader loads the library.
// Each is a variable named like the C function, nil while swresample is not bound.
// To bind another function, add it to the list below (alphabetical order).
#pragma once

#include <string>

#include "AVHeaders.h"
#include "StubSupport.h"

#define QUILLON_SWRESAMPLE_ENTRY_POINTS(X) \
  X(swr_alloc) \
  X(swr_alloc_set_opts2) \
  X(swr_convert) \
  X(swr_convert_frame) \
  X(swr_free) \
  X(swr_get_class) \
  X(swr_get_delay) \
  X(swr_init) \
  X(swr_is_initialized) \
  X(swresample_configuration) \
  X(swresample_license) \
  X(swresample_version)

namespace quillon {
inline namespace SwResampleStubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QUILLON_SWRESAMPLE_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)
#pragma GCC diagnostic pop

void SwResampleFixupStubs(const std::string &LibName, HMODULE Handle);
void SwResampleUnfixStubs();

}  // namespace SwResampleStubs
}  // namespace quillon

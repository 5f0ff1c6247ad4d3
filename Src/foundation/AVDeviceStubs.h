// Entry points of avdevice, bound by name when the loader loads the library.
// Each is a variable named like the C function, nil while avdevice is not bound.
// To bind another function, add it to the list below (alphabetical order).
#pragma once

#include <string>

#include "AVHeaders.h"
#include "StubSupport.h"

#define QUILLON_AVDEVICE_ENTRY_POINTS(X) \
  X(av_input_audio_device_next) \
  X(av_input_video_device_next) \
  X(av_output_audio_device_next) \
  X(av_output_video_device_next) \
  X(avdevice_configuration) \
  X(avdevice_free_list_devices) \
  X(avdevice_license) \
  X(avdevice_list_input_sources) \
  X(avdevice_list_output_sinks) \
  X(avdevice_register_all) \
  X(avdevice_version)

namespace quillon {
inline namespace AVDeviceStubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QUILLON_AVDEVICE_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)
#pragma GCC diagnostic pop

void AVDeviceFixupStubs(const std::string &LibName, HMODULE Handle);
void AVDeviceUnfixStubs();

}  // namespace AVDeviceStubs
}  // namespace quillon

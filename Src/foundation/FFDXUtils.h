// Lists the machine's capture devices in the text form that FFmpeg's
// capture inputs accept: V4L2 video devices and ALSA capture devices.
#pragma once

#include "Classes.h"

namespace quillon {
inline namespace FFDXUtils {

enum TDeviceType { dtVideo, dtAudio };

// Adds one line per device of the kind: its display name, or with
// AMonikerName the name a program opens it by (every ":" replaced by "_"),
// preceded by "video=" or "audio=" when APrefix is on. False when the
// machine has no device of that kind.
bool EnumDirectShowInputDevices(TStringList *AList, TDeviceType ADeviceType, bool APrefix, bool AMonikerName);
// Video devices, then audio devices, both with prefix; True when either
// kind has devices (both are always listed).
bool EnumDirectShowInputDevices(TStringList *AList, bool AMonikerName);

}  // namespace FFDXUtils
}  // namespace quillon

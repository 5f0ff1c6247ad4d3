/*
 * Turns the capture devices found by the CaptureDevices listings into text lines, with the shorter
 * overload running the longer one for video and then audio.
 */
#include "FFDXUtils.h"

#include <algorithm>

#include "CaptureDevices.h"

namespace quillon {
inline namespace FFDXUtils {

bool EnumDirectShowInputDevices(TStringList *AList, TDeviceType ADeviceType, bool APrefix, bool AMonikerName) {
  const std::vector<TCaptureDevice> devices =
      ADeviceType == dtVideo ? ListVideoCaptureDevices() : ListAudioCaptureDevices();
  if (devices.empty()) return false;
  for (const TCaptureDevice &d : devices) {
    std::string text;
    if (AMonikerName) {
      text = d.Moniker;
      std::replace(text.begin(), text.end(), ':', '_');
    } else {
      text = d.FriendlyName;
    }
    // A device without text is skipped, yet the result stays true: it tells that devices exist,
    // not that lines were added.
    if (text.empty()) continue;
    if (APrefix) text = (ADeviceType == dtVideo ? "video=" : "audio=") + text;
    AList->Add(text);
  }
  return true;
}

bool EnumDirectShowInputDevices(TStringList *AList, bool AMonikerName) {
  // Both results are stored first, because calling inside the || would skip audio whenever video
  // succeeded.
  const bool video = EnumDirectShowInputDevices(AList, dtVideo, true, AMonikerName);
  const bool audio = EnumDirectShowInputDevices(AList, dtAudio, true, AMonikerName);
  return video || audio;
}

}  // namespace FFDXUtils
}  // namespace quillon

// Capture devices of this machine: V4L2 video capture devices and ALSA
// capture PCMs, each with a display name and the name a program opens it by.
#pragma once

#include <string>
#include <vector>

namespace quillon {
inline namespace CaptureDevices {

struct TCaptureDevice {
  std::string FriendlyName;  // V4L2: the card name; ALSA: the description
  std::string Moniker;       // V4L2: the /dev path; ALSA: the device name
};

// Video capture devices (/dev/video*, capture-capable only), in device order.
std::vector<TCaptureDevice> ListVideoCaptureDevices();
// ALSA PCM devices that can capture.
std::vector<TCaptureDevice> ListAudioCaptureDevices();

}  // namespace CaptureDevices
}  // namespace quillon

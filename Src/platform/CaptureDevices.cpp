/*
 * Builds both device lists afresh on each call, keeping no state between calls. Video nodes are
 * gathered from /dev, ordered and then queried one by one; audio entries are filtered from ALSA's
 * name hints. A node that cannot be opened or queried is skipped without an error.
 */
#include "CaptureDevices.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quillon {
inline namespace CaptureDevices {

std::vector<TCaptureDevice> ListVideoCaptureDevices() {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    char *end = nullptr;
    const long n = std::strtol(name.c_str() + 5, &end, 10);
    if (*end != '\0') continue;
    nodes.emplace_back(static_cast<int>(n), e.path().string());
  }
  // Pairs compare by number first, so video2 comes before video10, which sorting by path would
  // reverse.
  std::sort(nodes.begin(), nodes.end());

  std::vector<TCaptureDevice> result;
  for (const auto &[index, path] : nodes) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ok = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    close(fd);
    if (!ok) continue;
    // One device can expose several nodes: capabilities covers them all, device_caps just the
    // opened one. Without this choice a camera's metadata node could pass as a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) continue;
    const char *card = reinterpret_cast<const char *>(cap.card);
    // The length is bounded by the array, so a name filling it without a terminator is not read
    // past its end.
    result.push_back({std::string(card, strnlen(card, sizeof cap.card)), path});
  }
  return result;
}

std::vector<TCaptureDevice> ListAudioCaptureDevices() {
  std::vector<TCaptureDevice> result;
  void **hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) != 0 || !hints) return result;
  for (void **h = hints; *h; ++h) {
    char *name = snd_device_name_get_hint(*h, "NAME");
    char *desc = snd_device_name_get_hint(*h, "DESC");
    char *ioid = snd_device_name_get_hint(*h, "IOID");
    // No IOID means the device does both directions.
    const bool capture = !ioid || std::strcmp(ioid, "Input") == 0;
    if (capture && name && std::strcmp(name, "null") != 0) {
      std::string d = desc ? desc : name;
      // ALSA descriptions may span several lines; the display name must be one.
      std::replace(d.begin(), d.end(), '\n', ' ');
      result.push_back({d, name});
    }
    // The hint strings are the caller's to free, also for skipped entries; free accepts the null
    // ones.
    free(name);
    free(desc);
    free(ioid);
  }
  snd_device_name_free_hint(hints);
  return result;
}

}  // namespace CaptureDevices
}  // namespace quillon

// Capture-device listing: every line has the form the capture inputs take,
// and a machine without devices of a kind gets an empty list and False.
#include <gtest/gtest.h>

#include "CaptureDevices.h"
#include "FFDXUtils.h"

using namespace quillon;

TEST(CaptureDevices, ListsMatchTheMachine) {
  for (TDeviceType kind : {dtVideo, dtAudio}) {
    const auto devices = kind == dtVideo ? ListVideoCaptureDevices() : ListAudioCaptureDevices();
    const std::string prefix = kind == dtVideo ? "video=" : "audio=";

    TStringList names, monikers;
    EXPECT_EQ(EnumDirectShowInputDevices(&names, kind, true, false), !devices.empty());
    EXPECT_EQ(EnumDirectShowInputDevices(&monikers, kind, true, true), !devices.empty());
    EXPECT_EQ(names.Count(), static_cast<int>(devices.size()));
    for (int i = 0; i < monikers.Count(); ++i) {
      EXPECT_EQ(monikers[i].rfind(prefix, 0), 0u) << monikers[i];
      EXPECT_EQ(monikers[i].find(':'), std::string::npos) << monikers[i];
    }
  }
  // Both kinds together, with prefixes.
  TStringList all;
  const bool any = !ListVideoCaptureDevices().empty() || !ListAudioCaptureDevices().empty();
  EXPECT_EQ(EnumDirectShowInputDevices(&all, false), any);
  if (!any) {
    EXPECT_EQ(all.Count(), 0);
  }
}

// The media helpers produce what the later tests rely on.
#include "TestSupport.h"

namespace {

TEST(Smoke, LavfiMediaHasVideoAndAudio) {
  for (const std::string &file : {qtest::Media::Mp4(), qtest::Media::Mkv()}) {
    std::string streams =
        qtest::RunFFprobe({"-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0", file});
    EXPECT_NE(streams.find("video,320,240"), std::string::npos) << file << ": " << streams;
    EXPECT_NE(streams.find("audio"), std::string::npos) << file << ": " << streams;
  }
}

}  // namespace

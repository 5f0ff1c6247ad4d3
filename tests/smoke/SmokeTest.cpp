// The FFmpeg build opens with dlopen in dependency order and answers through
// dlsym; media helpers produce what the later tests rely on.
#include <dlfcn.h>

#include "TestSupport.h"

namespace {

TEST(Smoke, FFmpegLibrariesOpenInOrder) {
  const char *names[] = {"libavutil.so.59", "libswscale.so.8", "libswresample.so.5", "libavcodec.so.61",
                         "libavformat.so.61", "libavfilter.so.10", "libavdevice.so.61"};
  std::vector<void *> handles;
  for (const char *n : names) {
    std::string path = qtest::FFmpegLibDir() + "/" + n;
    void *h = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    handles.push_back(h);
  }
  using VersionFn = unsigned (*)();
  auto avutil_version = reinterpret_cast<VersionFn>(dlsym(handles[0], "avutil_version"));
  ASSERT_NE(avutil_version, nullptr);
  EXPECT_EQ(avutil_version() >> 16, 59u);
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) dlclose(*it);
}

TEST(Smoke, LavfiMediaHasVideoAndAudio) {
  for (const std::string &file : {qtest::Media::Mp4(), qtest::Media::Mkv()}) {
    std::string streams =
        qtest::RunFFprobe({"-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0", file});
    EXPECT_NE(streams.find("video,320,240"), std::string::npos) << file << ": " << streams;
    EXPECT_NE(streams.find("audio"), std::string::npos) << file << ": " << streams;
  }
}

}  // namespace

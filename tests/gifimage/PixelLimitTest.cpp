// Loading refuses frames and logical screens above the image's pixel limit
// before anything is allocated; frames the application adds are not
// limited; a failed allocation inside the codec comes out as GIFException.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "GIFTestUtil.h"

namespace {

using namespace quillon;
using namespace giftest;

// A GIF89a file: a logical screen of ScreenW x ScreenH with a 2-colour
// global table, then one frame at 0,0 of each size in Frames, each with a
// graphic control extension that makes index 1 transparent, a 2-colour
// local table and the image data of one pixel. With one frame: 49 bytes.
Bytes CraftedGIF(int ScreenW, int ScreenH, const std::vector<std::pair<int, int>> &Frames) {
  Bytes f = Str("GIF89a") + B({ScreenW & 255, ScreenW >> 8, ScreenH & 255, ScreenH >> 8, 0x80, 0, 0}) +
            B({0, 0, 0, 255, 255, 255});
  for (auto [w, h] : Frames) {
    f = f + B({0x21, 0xF9, 4, 1, 0, 0, 1, 0});
    f = f + B({0x2C, 0, 0, 0, 0, w & 255, w >> 8, h & 255, h >> 8, 0x80}) + B({0, 0, 0, 255, 255, 255});
    // Code size 2: the clear code 4, the pixel 1 and the end code 5, 3 bits each.
    f = f + B({2, 2, 0x4C, 0x01, 0});
  }
  return f + B({';'});
}

std::string Load(TGIFImage &Image, const Bytes &File) {
  auto stream = StreamOf(File);
  return GIFError([&] { Image.LoadFromStream(*stream); });
}

TEST(PixelLimit, LoadingRefusesFramesAndScreensAboveTheLimit) {
  ASSERT_EQ(CraftedGIF(1, 1, {{65535, 65535}}).size(), 49u);
  EXPECT_EQ(DefaultPixelLimit, int64_t(1) << 27);
  struct TCase {
    const char *Name;
    Bytes File;
    std::string Error;
  };
  const TCase cases[] = {
      {"a 65535 x 65535 frame", CraftedGIF(1, 1, {{65535, 65535}}),
       "Frame of 65535 x 65535 pixels exceeds the pixel limit of 134217728"},
      {"a 65535 x 65535 screen", CraftedGIF(65535, 65535, {{1, 1}}),
       "Logical screen of 65535 x 65535 pixels exceeds the pixel limit of 134217728"},
      {"frames that grow the screen", CraftedGIF(1, 1, {{65535, 1}, {1, 65535}}),
       "Logical screen of 65535 x 65535 pixels exceeds the pixel limit of 134217728"},
      {"a screen at the limit", CraftedGIF(8192, 16384, {{2, 2}}), ""},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TGIFImage image;
    EXPECT_EQ(Load(image, c.File), c.Error);
    // A refused frame takes no room on the screen.
    if (!c.Error.empty()) {
      EXPECT_LE(int64_t(image.Width()) * image.Height(), DefaultPixelLimit);
    }
  }
}

TEST(PixelLimit, TheLimitIsSettableAndFramesTheApplicationAddsAreNotLimited) {
  TGIFImage image;
  image.SetPixelLimit(100);
  auto bmp = IndexedBitmap(20, 20, 4, [](int x, int y) { return (x + y) % 4; });
  EXPECT_EQ(image.AddImage(bmp.get()), 0);
  TMemoryStream file;
  image.SaveToStream(file);
  const Bytes bytes = Contents(file);

  TGIFImage small;
  small.SetPixelLimit(100);
  EXPECT_EQ(Load(small, bytes), "Logical screen of 20 x 20 pixels exceeds the pixel limit of 100");
  small.SetPixelLimit(400);
  EXPECT_EQ(Load(small, bytes), "");
  // A frame beyond the screen is refused by its own size.
  Bytes wide = CraftedGIF(10, 10, {{30, 20}});
  EXPECT_EQ(Load(small, wide), "Frame of 30 x 20 pixels exceeds the pixel limit of 400");
  EXPECT_EQ(small.Width(), 10);
}

// Runs Body in a process whose address space is capped at what it uses now
// plus 512 MB; prints Body's answer and ends with 0.
[[noreturn]] void InCappedProcess(const std::function<std::string()> &Body) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit cap;
  cap.rlim_cur = cap.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
  if (setrlimit(RLIMIT_AS, &cap) != 0) {
    std::fprintf(stderr, "setrlimit failed\n");
    _exit(2);
  }
  const std::string answer = Body();
  std::fprintf(stderr, "answer: %s\n", answer.c_str());
  std::fflush(stderr);
  _exit(0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

TEST(PixelLimit, CappedAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "address space cannot be capped under the sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The crafted file is refused with the limit's text, not with a failed
  // allocation of 4.2 GB.
  EXPECT_EXIT(InCappedProcess([] {
                TGIFImage image;
                return Load(image, CraftedGIF(1, 1, {{65535, 65535}}));
              }),
              ::testing::ExitedWithCode(0), "answer: Frame of 65535 x 65535 pixels exceeds the pixel limit of");
  // An application's screen of 30000 x 30000 cannot be rendered in 512 MB:
  // GIFException, not std::bad_alloc.
  EXPECT_EXIT(InCappedProcess([] {
                TGIFImage image;
                auto bmp = IndexedBitmap(2, 2, 2, [](int x, int) { return x; });
                image.AddImage(bmp.get());
                image.SetWidth(30000);
                image.SetHeight(30000);
                return GIFError([&] { image.RenderedBitmap(); });
              }),
              ::testing::ExitedWithCode(0), "answer: Not enough memory for the GIF image");
}

}  // namespace

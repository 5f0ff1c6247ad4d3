// The encoder thread's video hooks through whole runs: what a bitmap hook
// paints is what gets encoded, the raw-picture hook sees every frame at the
// encoder's size, and a hook that asks to stop is called once.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FoundationEnvironment.h"
#include "Graphics.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

constexpr int kW = 64, kH = 48, kFrames = 5;

class EncHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  }
  // Runs the task to a raw YUV420P file and returns its bytes.
  std::string Run(TCustomFFmpeg &task) {
    const std::string out = tmp_.File("o.yuv");
    EXPECT_GE(task.ParseOptions("-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v rawvideo -pix_fmt yuv420p "
                                "-f rawvideo \"" + out + "\""),
              0)
        << task.LastErrMsg();
    task.Start(false);
    EXPECT_TRUE(task.Finished());
    return qtest::ReadFile(out);
  }
  qtest::TempDir tmp_;
};

TEST_F(EncHooks, PaintedBitmapIsEncodedAndFrameHookSeesEveryFrame) {
  TCustomFFmpeg task;
  int bitmap_calls = 0, frame_calls = 0;
  task.FOnVideoOutputHook = [&](TObject *, TBitmap *bmp, int, int64_t, bool &, bool &) {
    ++bitmap_calls;
    for (int y = 0; y < bmp->GetHeight(); ++y) std::memset(bmp->ScanLine(y), 0xff, size_t(bmp->RowBytes()));
  };
  task.FOnFrameOutputHook = [&](TObject *, TAVPicture *, AVPixelFormat fmt, int n, int w, int h, int64_t) {
    ++frame_calls;
    EXPECT_EQ(fmt, AV_PIX_FMT_YUV420P);
    EXPECT_GE(n, 1);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
  };
  const std::string yuv = Run(task);
  EXPECT_EQ(bitmap_calls, kFrames);
  EXPECT_EQ(frame_calls, kFrames);
  const size_t frame_size = kW * kH * 3 / 2;
  ASSERT_EQ(yuv.size(), frame_size * kFrames);
  for (int f = 0; f < kFrames; ++f)
    for (size_t i = 0; i < size_t(kW * kH); ++i)
      ASSERT_GE(uint8_t(yuv[f * frame_size + i]), 234) << "frame " << f << " byte " << i;
}

TEST_F(EncHooks, UnchangedAndStoppedHooksLeaveTheFrames) {
  std::string plain;
  {
    TCustomFFmpeg task;
    plain = Run(task);
  }
  ASSERT_FALSE(plain.empty());
  TCustomFFmpeg task;
  int calls = 0;
  task.FOnVideoOutputHook = [&](TObject *, TBitmap *bmp, int, int64_t, bool &update, bool &stop) {
    ++calls;
    std::memset(bmp->ScanLine(0), 0, size_t(bmp->RowBytes()));
    update = false;
    stop = true;
  };
  EXPECT_EQ(Run(task), plain);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillon

// The encoder thread's video hooks through whole runs: what a bitmap hook
// paints is what gets encoded, the raw-picture hook sees every frame at the
// encoder's size, a hook that asks to stop is called once, and a source
// whose size changes mid-stream leaves the frames of the new size alone.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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

// Frames of another size than the encoder's reach it (no automatic scaling):
// the output hooks skip them with a warning instead of reading them at the
// encoder's size, while the input hook sees every frame at its own size.
TEST_F(EncHooks, SizeChangeMidStreamSkipsTheOutputHooksForOtherSizes) {
  // Two MPEG-TS pieces of different sizes, one after the other in one file.
  std::string joined;
  for (const char *size : {"64x48", "96x64"}) {
    const std::string piece = tmp_.File(std::string(size) + ".ts");
    ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=10:duration=0.3",
                                "-c:v", "mpeg2video", "-f", "mpegts", piece}),
              0);
    joined += qtest::ReadFile(piece);
  }
  const std::string in = tmp_.File("in.ts");
  std::ofstream(in, std::ios::binary) << joined;
  const std::string out = tmp_.File("o.yuv");
  // One decoding thread: the MPEG-2 decoder's slice threads share its
  // context through hand-overs inside FFmpeg that ThreadSanitizer cannot see.
  const std::string args =
      "-threads 1 -i \"" + in + "\" -noautoscale -c:v rawvideo -pix_fmt yuv420p -f rawvideo \"" + out + "\"";

  std::mutex lock;
  std::string said;
  FFLogger->SetSynchronous(true);
  FFLogger->SetTriggerEventInMainThread(false);
  FFLogger->SetOnLog([&](TObject *, int, TLogLevel, const std::string &msg) {
    std::lock_guard<std::mutex> g(lock);
    said += msg + "\n";
  });
  TCustomFFmpeg task;
  std::set<std::pair<int, int>> input_sizes, output_sizes;
  int bitmap_calls = 0, frame_calls = 0;
  task.FOnVideoInputHook = [&](TObject *, TBitmap *bmp, int, int64_t, bool &update, bool &) {
    input_sizes.insert({bmp->GetWidth(), bmp->GetHeight()});
    update = false;
  };
  task.FOnVideoOutputHook = [&](TObject *, TBitmap *bmp, int, int64_t, bool &, bool &) {
    ++bitmap_calls;
    output_sizes.insert({bmp->GetWidth(), bmp->GetHeight()});
    for (int y = 0; y < bmp->GetHeight(); ++y) std::memset(bmp->ScanLine(y), 0xff, size_t(bmp->RowBytes()));
  };
  task.FOnFrameOutputHook = [&](TObject *, TAVPicture *, AVPixelFormat, int, int w, int h, int64_t) {
    ++frame_calls;
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
  };
  ASSERT_GE(task.ParseOptions(args), 0) << task.LastErrMsg();
  task.Start(false);
  FFLogger->SetOnLog(nullptr);
  EXPECT_TRUE(task.Finished());

  EXPECT_EQ(input_sizes, (std::set<std::pair<int, int>>{{64, 48}, {96, 64}}));
  EXPECT_EQ(output_sizes, (std::set<std::pair<int, int>>{{kW, kH}}));
  EXPECT_GT(bitmap_calls, 0);
  EXPECT_EQ(frame_calls, bitmap_calls);
  EXPECT_NE(said.find("output hooks skipped"), std::string::npos) << said;

  // The file holds the painted small frames, then the larger ones untouched,
  // frame for frame as FFmpeg's tool writes them.
  const std::string ref = tmp_.File("ref.yuv");
  ASSERT_EQ(qtest::RunFFmpeg({"-i", in, "-noautoscale", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-f", "rawvideo",
                              ref}),
            0);
  const std::string yuv = qtest::ReadFile(out), tool = qtest::ReadFile(ref);
  const size_t small = kW * kH * 3 / 2;
  ASSERT_EQ(yuv.size(), tool.size());
  ASSERT_GT(yuv.size(), small * bitmap_calls);
  for (size_t i = 0; i < small * bitmap_calls; i += small)
    EXPECT_GE(uint8_t(yuv[i]), 234) << "frame at byte " << i;
  EXPECT_EQ(yuv.substr(small * bitmap_calls), tool.substr(small * bitmap_calls));
}

}  // namespace
}  // namespace quillon

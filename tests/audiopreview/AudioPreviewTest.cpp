// The audio preview through whole runs on the null wave-out device: a 5.1
// source is resampled to stereo for the player, and a stereo signed 16-bit
// source is queued as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

class AudioPreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QUILLON_WAVEOUT", "null", 1);
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  }
  void SetUp() override {
    FFLogger->SetSynchronous(true);
    FFLogger->SetTriggerEventInMainThread(false);
    FFLogger->SetOnLog([this](TObject *, int, TLogLevel, const std::string &msg) {
      std::lock_guard<std::mutex> g(lock_);
      text_ += msg + "\n";
    });
  }
  void TearDown() override { FFLogger->SetOnLog(nullptr); }
  std::string Run(const std::string &layout) {
    TCustomFFmpeg task;
    task.FPreviewAudio = true;
    EXPECT_GE(task.ParseOptions("-re -f lavfi -i sine=sample_rate=44100:duration=0.3 -af aformat=sample_fmts=s16:"
                                "channel_layouts=" + layout + " -c:a pcm_s16le -f null -"),
              0)
        << task.LastErrMsg();
    task.Start(false);
    EXPECT_TRUE(task.Finished());
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  std::mutex lock_;
  std::string text_;
};

TEST_F(AudioPreview, FiveOneIsResampledToStereo) {
  const std::string text = Run("5.1");
  EXPECT_NE(text.find("need resample 44100 Hz s16 6 channels to 44100 Hz s16 2 channels for audio preview"),
            std::string::npos)
      << text;
}

TEST_F(AudioPreview, StereoIsQueuedWithoutResampling) {
  const std::string text = Run("stereo");
  EXPECT_EQ(text.find("need resample"), std::string::npos) << text;
  EXPECT_EQ(text.find("WaveOpen() failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillon

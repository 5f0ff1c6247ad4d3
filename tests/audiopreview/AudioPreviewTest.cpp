// The audio preview on the null wave-out device. Whole runs: a 5.1 source
// is resampled to stereo for the player, a stereo signed 16-bit source is
// queued as it is, and a layout the device refuses switches the preview off
// while encoding goes on. Driven directly: the bytes each source format
// queues, the backlog rule on both sides of the buffer, and the silence of
// the refill callback once the preview or the run has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "CircularBuffer.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegEnc.h"
#include "FFmpegMux.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"
#include "WavePlay.h"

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
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  std::string Run(const std::string &layout, const std::string &out = "-f null -") {
    TCustomFFmpeg task;
    task.FPreviewAudio = true;
    EXPECT_GE(task.ParseOptions("-f lavfi -i sine=sample_rate=44100:duration=0.3 -af aformat=sample_fmts=s16:"
                                "channel_layouts=" + layout + " -c:a pcm_s16le " + out),
              0)
        << task.LastErrMsg();
    task.Start(false);
    EXPECT_TRUE(task.Finished());
    return Text();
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

TEST_F(AudioPreview, RefusedLayoutSwitchesThePreviewOffAndEncodingGoesOn) {
  qtest::TempDir tmp;
  const std::string out = tmp.File("o.pcm");
  const std::string text = Run("3.0", "-f s16le \"" + out + "\"");
  EXPECT_NE(text.find("WaveOpen() failed: 3 channels not support."), std::string::npos) << text;
  // Every sample is encoded, as FFmpeg's tool encodes them.
  const std::string ref = tmp.File("ref.pcm");
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.3", "-af",
                              "aformat=sample_fmts=s16:channel_layouts=3.0", "-c:a", "pcm_s16le", "-f", "s16le", ref}),
            0);
  EXPECT_EQ(qtest::ReadFile(out), qtest::ReadFile(ref));
}

// An encoder's output stream as the hooks see it: its task and codec
// context.
struct FakeOutput {
  Muxer mux{};
  TOutputStream ost{};
  AVCodecContext *ctx = nullptr;
  explicit FakeOutput(TCustomFFmpeg &task) {
    mux.Owner = &task;
    ost.file_ = &mux;
    ctx = avcodec_alloc_context3(nullptr);
    ctx->time_base = {1, 48000};
    ost.enc_ctx = ctx;
  }
  ~FakeOutput() { avcodec_free_context(&ctx); }
};

AVFrame *AudioFrame(AVSampleFormat fmt, int channels, int rate, int samples) {
  AVFrame *f = av_frame_alloc();
  f->format = fmt;
  f->sample_rate = rate;
  f->nb_samples = samples;
  f->pts = 0;
  av_channel_layout_default(&f->ch_layout, channels);
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  for (int p = 0; p < 8 && f->data[p]; ++p) std::memset(f->data[p], 0, size_t(f->linesize[0]));
  return f;
}

// What one frame of each kind puts in the buffer: only the samples' own
// bytes (the line holds padding past an odd count), in the player's format.
TEST_F(AudioPreview, FrameQueuesItsSamplesInThePlayersFormat) {
  struct Case {
    const char *name;
    AVSampleFormat fmt;
    int channels;
    int rate;
    int samples;
    int player_channels;
    int64_t bytes;  // queued
  };
  const Case cases[] = {{"stereo s16 as it is", AV_SAMPLE_FMT_S16, 2, 48000, 1001, 2, 1001 * 4},
                        {"mono float to stereo s16", AV_SAMPLE_FMT_FLT, 1, 48000, 1001, 2, 1001 * 4},
                        {"5.1 planar float to stereo", AV_SAMPLE_FMT_FLTP, 6, 48000, 1001, 2, 1001 * 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TCustomFFmpeg task;
    FakeOutput out(task);
    task.FPreviewAudio = true;
    AVFrame *f = AudioFrame(c.fmt, c.channels, c.rate, c.samples);
    const int planes = av_sample_fmt_is_planar(c.fmt) ? 1 : c.channels;
    ASSERT_GT(f->linesize[0], c.samples * planes * av_get_bytes_per_sample(c.fmt));
    audio_output_hook(&out.ost, f);
    av_frame_free(&f);
    EXPECT_TRUE(task.FWavePlayer->Opened());
    EXPECT_EQ(task.FAudioDstFormat.Layout.nb_channels, c.player_channels);
    EXPECT_EQ(task.FAudioDstFormat.SampleFmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(task.FAudioBuffer->WriteCount(), c.bytes);
    task.FPreviewAudio = false;
    task.FWavePlayer->Close();
  }
}

// Without -re a frame is queued only while the player has caught up
// (counter 0); with -re every frame is. The player here is opened by the
// test with a callback of its own, so nothing else moves the counter.
TEST_F(AudioPreview, BacklogKeepsFramesOutUnlessReadingAtNativeRate) {
  TCustomFFmpeg task;
  FakeOutput out(task);
  TFF_AudioSpec desired{}, obtained{};
  desired.freq = 48000;
  desired.format = 0x8010;
  desired.channels = 2;
  desired.callback = [](void *, uint8_t *, int) {};
  ASSERT_TRUE(task.FWavePlayer->Open(desired, obtained)) << task.FWavePlayer->LastErrMsg();
  av_channel_layout_default(&task.FAudioDstFormat.Layout, 2);
  task.FAudioDstFormat.SampleRate = 48000;
  task.FAudioDstFormat.SampleFmt = AV_SAMPLE_FMT_S16;
  task.FPreviewAudio = true;

  struct Case {
    int counter;
    int rate_emu;
    bool queued;
  };
  const Case cases[] = {{0, 0, true}, {3, 0, false}, {3, 1, true}, {7, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter << " -re " << c.rate_emu);
    task.FAudioCallbackCount = c.counter;
    task.Frate_emu_on_the_fly = c.rate_emu;
    const int64_t before = task.FAudioBuffer->WriteCount();
    AVFrame *f = AudioFrame(AV_SAMPLE_FMT_S16, 2, 48000, 480);
    audio_output_hook(&out.ost, f);
    av_frame_free(&f);
    EXPECT_EQ(task.FAudioBuffer->WriteCount() - before, c.queued ? 480 * 4 : 0);
    EXPECT_FALSE(task.FWavePlayer->Paused());
  }
  // Switched off, the next frame closes the player and empties the buffer.
  task.FPreviewAudio = false;
  AVFrame *f = AudioFrame(AV_SAMPLE_FMT_S16, 2, 48000, 480);
  audio_output_hook(&out.ost, f);
  av_frame_free(&f);
  EXPECT_FALSE(task.FWavePlayer->Opened());
  EXPECT_EQ(task.FAudioBuffer->DataSize(), 0);
}

// The refill side: a backlog of 8192 bytes or more that lasts 8 refills is
// dropped; one that falls below 8192 restarts the count.
TEST_F(AudioPreview, RefillDropsABacklogThatLastsEightCallbacks) {
  TCustomFFmpeg task;
  task.FPreviewAudio = true;
  std::vector<uint8_t> bytes(20000, 7), stream(1000);
  task.FAudioBuffer->Write(bytes.data(), int(bytes.size()));
  for (int call = 1; call <= 7; ++call) {
    wave_fill_callback(&task, stream.data(), int(stream.size()));
    EXPECT_EQ(stream[999], 7);
    EXPECT_EQ(task.FAudioCallbackCount.load(), call);
  }
  wave_fill_callback(&task, stream.data(), int(stream.size()));
  EXPECT_EQ(task.FAudioBuffer->DataSize(), 0);
  EXPECT_EQ(task.FAudioCallbackCount.load(), 0);

  task.FAudioBuffer->Write(bytes.data(), 9000);
  task.FAudioCallbackCount = 5;
  wave_fill_callback(&task, stream.data(), int(stream.size()));
  EXPECT_EQ(task.FAudioBuffer->DataSize(), 8000);
  EXPECT_EQ(task.FAudioCallbackCount.load(), 0);
}

// Once the preview or the run has ended, a refill writes silence at once,
// queued audio or not: also for a run ended by an error (the buffer's end
// of writing), and for a refill already waiting for data when a stop comes.
TEST_F(AudioPreview, RefillIsSilentOnceThePreviewOrTheRunEnds) {
  const std::vector<std::string> ends = {"stop", "finished", "terminated", "preview off", "run ended by an error"};
  for (const std::string &end : ends) {
    SCOPED_TRACE(end);
    TCustomFFmpeg task;
    task.FPreviewAudio = true;
    std::vector<uint8_t> bytes(4000, 7), stream(1000, 9);
    task.FAudioBuffer->Write(bytes.data(), int(bytes.size()));
    if (end == "stop") task.FBroken = true;
    if (end == "finished") task.FFinished = true;
    if (end == "terminated") task.FTerminated = true;
    if (end == "preview off") task.FPreviewAudio = false;
    if (end == "run ended by an error") task.FAudioBuffer->EndWriting();
    wave_fill_callback(&task, stream.data(), int(stream.size()));
    EXPECT_EQ(stream, std::vector<uint8_t>(1000, 0));
    EXPECT_EQ(task.FAudioBuffer->DataSize(), 4000);
  }

  TCustomFFmpeg task;
  task.FPreviewAudio = true;
  std::vector<uint8_t> stream(1000, 9);
  std::thread refill([&] { wave_fill_callback(&task, stream.data(), int(stream.size())); });
  task.FBroken = true;
  refill.join();
  EXPECT_EQ(stream, std::vector<uint8_t>(1000, 0));
}

}  // namespace
}  // namespace quillon

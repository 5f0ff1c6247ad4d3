// The video hooks and previews of a task, driven directly with a small
// YUV420P picture: write-back of a hooked bitmap, the throttle of the
// preview on an injected clock, which kind of preview wins, switching off a
// failing kind, the built-in window over a recording window, and a main
// thread that changes the flags while previews wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FormatConvert.h"
#include "FoundationEnvironment.h"
#include "Graphics.h"
#include "Previewer.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// Initialising this constant makes the registration run during static initialisation, before any
// test of this program starts.
static const bool kFoundation = qtest::RegisterFoundationEnvironment();

constexpr int kW = 18;
constexpr int kH = 10;

// A window that records what it was shown; CloseQuery as the user's close.
struct ShownLog {
  std::mutex lock;
  int windows = 0;
  int freed = 0;
  int client_w = 0, client_h = 0;
  std::vector<std::string> captions;
};

// Reports its life and calls to a log that it co-owns, so the count in the destructor has
// somewhere to go and tests can read it after the window is gone.
class RecordingForm : public TPreviewerForm {
 public:
  RecordingForm(std::shared_ptr<ShownLog> log, TPreviewer *owner) : owner_(owner), log_(std::move(log)) {
    std::lock_guard<std::mutex> g(log_->lock);
    ++log_->windows;
  }
  ~RecordingForm() override {
    std::lock_guard<std::mutex> g(log_->lock);
    ++log_->freed;
  }
  void Show(int w, int h) override {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->client_w = w;
    log_->client_h = h;
  }
  void SetCaption(const std::string &c) override {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->captions.push_back(c);
  }
  void Draw(const TBitmap &) override {}
  TPreviewer *owner_ = nullptr;

 private:
  std::shared_ptr<ShownLog> log_;
};

// Owns the codec context and the frame, while pic only borrows the frame's plane pointers and is
// valid no longer than this object. The context carries the size that the conversions are given,
// so a test can change it without touching the pixels.
struct Picture {
  AVCodecContext *ctx = nullptr;
  AVFrame *f = nullptr;
  TAVPicture pic{};
  explicit Picture(int w = kW, int h = kH) {
    ctx = avcodec_alloc_context3(nullptr);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->width = w;
    ctx->height = h;
    f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    // Fills whole rows, padding included, with 64, 96 and 128 for the three planes. The chroma
    // planes have half the rows, rounded up: 5 for a height of 10.
    for (int p = 0; p < 3; ++p) std::memset(f->data[p], 64 + p * 32, size_t(f->linesize[p]) * (p ? (h + 1) / 2 : h));
    for (int p = 0; p < 8; ++p) {
      pic.data[p] = f->data[p];
      pic.linesize[p] = f->linesize[p];
    }
  }
  ~Picture() {
    av_frame_free(&f);
    avcodec_free_context(&ctx);
  }
  std::vector<uint8_t> Luma() const {
    std::vector<uint8_t> y;
    // Copies row by row because linesize may exceed the width; padding would otherwise enter the
    // comparison. The default picture gives 18 * 10 = 180 bytes.
    for (int r = 0; r < ctx->height; ++r) y.insert(y.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + ctx->width);
    return y;
  }
};

class Previews : public ::testing::Test {
 protected:
  // The libraries have to be loaded before the first Picture, whose constructor already calls into
  // them.
  static void SetUpTestSuite() {
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  }
  void SetUp() override {
    FFLogger->SetSynchronous(true);
    FFLogger->SetTriggerEventInMainThread(false);
    FFLogger->SetOnLog([this](TObject *, int, TLogLevel, const std::string &msg) {
      std::lock_guard<std::mutex> g(said_lock_);
      said_.push_back(msg);
    });
    task_ = std::make_unique<TCustomFFmpeg>();
    // The task reads its time from now_, so a test moves the clock by storing a value instead of
    // sleeping.
    task_->FPreviewClock = [this] { return now_.load(); };
    shown_ = std::make_shared<ShownLog>();
    auto shown = shown_;
    SetPreviewerFormFactory([shown, this](TPreviewer *owner) {
      auto form = std::make_unique<RecordingForm>(shown, owner);
      // Kept so that a test can play the user's close on the previewer. It is a plain pointer,
      // usable only until the task frees that previewer.
      last_form_owner_ = owner;
      return form;
    });
  }
  void TearDown() override {
    // The task goes first, while the window factory and the log handler it may still use are in
    // place. Both capture this fixture, so they are taken out before it dies.
    task_.reset();
    SetPreviewerFormFactory(nullptr);
    FFLogger->SetOnLog(nullptr);
  }
  bool Said(const std::string &text) {
    std::lock_guard<std::mutex> g(said_lock_);
    for (const std::string &s : said_)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  uint8_t Flags() {
    std::lock_guard<TCriticalSection> g(task_->FLock);
    return task_->FPreviewFlags;
  }
  // Frame n carries the time of n seconds, independent of now_: the first is the picture's own
  // time, the second drives the throttle.
  void Preview(Picture &p, int n, bool bitmap_valid = false) {
    task_->DoPreview(&p.pic, p.ctx, n, int64_t(n) * 1000000, bitmap_valid);
  }

  std::unique_ptr<TCustomFFmpeg> task_;
  std::atomic<int64_t> now_{1000000};
  std::shared_ptr<ShownLog> shown_;
  TPreviewer *last_form_owner_ = nullptr;
  std::mutex said_lock_;
  std::vector<std::string> said_;
};

TEST_F(Previews, HookWritesBackOnlyWhatItUpdates) {
  struct Case {
    const char *name;
    bool update;
    bool raise;
    bool resize;
    bool changed;  // the frame's pixels differ afterwards
  };
  const Case cases[] = {{"paints white", true, false, false, true},
                        {"update false", false, false, false, false},
                        {"raises", true, true, false, false},
                        {"resizes the bitmap", true, false, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    const std::vector<uint8_t> before = p.Luma();
    int calls = 0;
    task_->FOnVideoOutputHook = [&](TObject *, TBitmap *bmp, int, int64_t, bool &update, bool &) {
      ++calls;
      // Every case paints first, so an unchanged frame afterwards shows that the write-back was
      // withheld, not that there was nothing to write.
      for (int y = 0; y < bmp->GetHeight(); ++y) std::memset(bmp->ScanLine(y), 0xff, size_t(bmp->RowBytes()));
      if (c.resize) bmp->SetSize(kW * 3, kH * 3);
      // Leaves before update is assigned, so the true in the raising case's row never reaches the
      // caller.
      if (c.raise) throw Exception("painted badly");
      update = c.update;
    };
    bool valid = false;
    // The second call proves that the hook survived the outcome of the first.
    for (int n = 1; n <= 2; ++n) task_->DoVideoHook(false, task_->FPreviewState.Converter, valid, n, n, p.ctx, &p.pic);
    EXPECT_EQ(calls, 2);  // every outcome leaves the hook connected
    const std::vector<uint8_t> after = p.Luma();
    if (c.changed) {
      // White is 235 in limited-range luma; 234 leaves one step for rounding and is still far from
      // the 64 the picture starts with.
      for (uint8_t y : after) EXPECT_GE(y, 234);
    } else {
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_TRUE(Said("Error occurs VideoHook event: painted badly"));
}

TEST_F(Previews, StopHookAndFailedConversionDisconnectTheSide) {
  Picture p;
  int calls = 0;
  task_->FOnVideoInputHook = [&](TObject *, TBitmap *, int, int64_t, bool &, bool &stop) {
    ++calls;
    stop = true;
  };
  bool valid = false;
  // The first call sets stop, so the other two must find no hook and the count stays at 1.
  for (int n = 1; n <= 3; ++n) task_->DoVideoHook(true, task_->FHookConverter, valid, n, n, p.ctx, &p.pic);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(task_->FOnVideoInputHook);

  task_->FOnVideoOutputHook = [&](TObject *, TBitmap *, int, int64_t, bool &, bool &) { ++calls; };
  p.ctx->width = 0;  // no conversion of an empty picture
  task_->DoVideoHook(false, task_->FPreviewState.Converter, valid, 1, 1, p.ctx, &p.pic);
  EXPECT_FALSE(valid);
  EXPECT_FALSE(task_->FOnVideoOutputHook);
  EXPECT_TRUE(Said("Cannot initialize the toRGB conversion context"));
}

TEST_F(Previews, EventIsThrottledByTheIntervalAndWinsOverTheWindow) {
  Picture p;
  std::vector<int> got;
  task_->SetOnPreviewBitmap([&](TObject *, TBitmap *bmp, int n, int64_t) {
    EXPECT_EQ(bmp->GetWidth(), kW);
    got.push_back(n);
  });
  task_->FPreviewInterval = 100000;
  // Bit 1 asks for the built-in window and bit 2 for the event; with both set only the event is
  // served, and both bits stay.
  task_->SetPreviewFlags(3);
  // With an interval of 100000, frame 1 passes as the first and frame 3 is refused at exactly
  // 100000, since more than the interval must have gone by. Frame 4 passes at 100001, and frames 5
  // and 6 come only 49999 and 99999 after it. Refused frames do not restart the interval, or frame
  // 4 would fail too.
  const int64_t at[] = {0, 50000, 100000, 100001, 150000, 200000};
  for (int i = 0; i < 6; ++i) {
    now_ = 1000000 + at[i];
    Preview(p, i + 1);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 4}));
  EXPECT_EQ(shown_->windows, 0);
  EXPECT_EQ(Flags(), 3);
}

TEST_F(Previews, FailingPreviewKindIsSwitchedOff) {
  Picture p;
  int events = 0;
  task_->SetOnPreviewBitmap([&](TObject *, TBitmap *, int, int64_t) { ++events; });
  task_->SetPreviewFlags(2);
  p.ctx->width = 0;
  Preview(p, 1);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(Flags(), 0);

  // Without a window to show in (no display) the built-in preview ends.
  SetPreviewerFormFactory(nullptr);
  // A fresh picture, because the context of p now has no width and would fail before a window is
  // asked for.
  Picture q;
  task_->SetPreviewFlags(1);
  now_ = 5000000;
  Preview(q, 1);
  EXPECT_EQ(Flags(), 0);
  EXPECT_FALSE(task_->FPreviewState.Previewer);
}

TEST_F(Previews, ClosingTheWindowClearsItsBit) {
  Picture p;
  task_->SetPreviewFlags(1);
  now_ = 2000000;
  Preview(p, 1);
  ASSERT_EQ(shown_->windows, 1);
  EXPECT_EQ(shown_->client_w, kW);
  EXPECT_EQ(shown_->client_h, kH);
  // The caption comes from the frame's time of 1000000 microseconds, not from the clock, which
  // stands at 2000000.
  EXPECT_EQ(shown_->captions, (std::vector<std::string>{"00:00:01.000"}));
  EXPECT_EQ(Flags(), 1);

  ASSERT_NE(last_form_owner_, nullptr);
  last_form_owner_->CloseQuery();  // the user closes the window
  now_ = 3000000;
  // The close takes effect in this next preview: it clears the bit and frees the window without
  // drawing, so the captions stay at one.
  Preview(p, 2);
  EXPECT_EQ(Flags(), 0);
  EXPECT_EQ(shown_->captions.size(), 1u);
  EXPECT_EQ(shown_->freed, 1);
  EXPECT_FALSE(task_->FPreviewState.Previewer);
}

// Previews wait for the main thread to draw while the main thread switches
// the window on and off: neither waits for the other, and no previewer is
// freed while it draws.
TEST_F(Previews, FlagChangesOnTheMainThreadDuringPreviewsNeverDeadlock) {
  task_->FPreviewInterval = 0;
  std::atomic<int64_t> tick{1};
  // Each reading is one higher than the last, so more than the interval of 0 has always passed; a
  // standing clock would hold previews back.
  task_->FPreviewClock = [&] { return tick.fetch_add(1); };
  task_->SetPreviewFlags(1);
  std::atomic<bool> done{false};
  std::thread encoder([&] {
    Picture p;
    for (int n = 1; n <= 300; ++n) {
      task_->DoPreview(&p.pic, p.ctx, n, n, false);
      // Every eighth frame switches the window on again from this side, so both threads write the
      // flags.
      if ((n & 7) == 0) task_->SetPreviewFlags(1);
    }
    done = true;
  });
  int round = 0;
  while (!done) {
    task_->SetPreviewFlags(uint8_t(++round & 1));
    // Runs the drawing that the encoder thread waits for. Without it a waiting preview would never
    // return and done would stay false.
    CheckSynchronize(1);
  }
  encoder.join();
  task_->SetPreviewFlags(0);
  // Empties the main-thread queue before the fixture takes the task down.
  while (CheckSynchronize(0)) {
  }
  // Guards against a hollow pass in which no window was ever made.
  EXPECT_GT(shown_->windows, 0);
}

}  // namespace
}  // namespace quillon

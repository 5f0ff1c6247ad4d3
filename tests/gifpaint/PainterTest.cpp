// Painting GIF images: frame drawing through masks and tiles, and the
// animation painters (inline on an injected clock, threaded with their
// events on the main thread): delays, speed, loops, disposal, Draw.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "GIFPainter.h"
#include "TestSupport.h"

namespace {

using namespace quillon;

constexpr TColor kCanvasColor = RGB(0, 0, 200);
constexpr TColor kRed = RGB(255, 0, 0);
constexpr TColor kGreen = RGB(0, 255, 0);
constexpr TColor kBlue = RGB(0, 0, 255);
constexpr TColor kYellow = RGB(255, 255, 0);

// Time that moves only when the painter sleeps.
struct FakeClock : TPainterClock {
  uint32_t Now = 1000;
  std::vector<uint32_t> Sleeps;
  uint32_t timeGetTime() override { return Now; }
  void Sleep(uint32_t Milliseconds) override {
    Sleeps.push_back(Milliseconds);
    Now += Milliseconds;
  }
};

// One frame of Bounds filled with Color; pixels where Hole(x, y) holds get
// a second colour that is marked transparent. With Delay or Disposal a
// graphic control extension is added.
struct FrameSpec {
  TRect Bounds;
  TColor Color;
  int Delay = -1;
  int Disposal = -1;
  std::function<bool(int, int)> Hole;
};

TGIFSubImage *AddFrame(TGIFImage &Image, const FrameSpec &S) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf8bit);
  const TRGBQuad table[2] = {{GetBValue(S.Color), GetGValue(S.Color), GetRValue(S.Color), 0}, {1, 2, 3, 0}};
  bitmap.SetColorTable(table);
  bitmap.SetSize(S.Bounds.Width(), S.Bounds.Height());
  for (int y = 0; y < S.Bounds.Height(); ++y)
    for (int x = 0; x < S.Bounds.Width(); ++x) bitmap.ScanLine(y)[x] = S.Hole && S.Hole(x, y) ? 1 : 0;
  auto *frame = new TGIFSubImage(&Image);
  frame->Assign(&bitmap);
  frame->SetLeft(S.Bounds.Left);
  frame->SetTop(S.Bounds.Top);
  if (S.Delay >= 0 || S.Disposal >= 0 || S.Hole) {
    auto *gce = new TGIFGraphicControlExtension(frame);
    frame->Extensions().Append(gce);
    if (S.Delay >= 0) gce->SetDelayTime(uint16_t(S.Delay));
    if (S.Disposal >= 0) gce->SetDisposalMethod(TGIFDisposal(S.Disposal));
    if (S.Hole) {
      gce->SetTransparentIndex(1);
      gce->SetTransparentFlag(true);
    }
  }
  Image.AddImage(frame);
  return frame;
}

void AddLoop(TGIFSubImage *Frame, int Count) {
  auto *loop = new TGIFAppExtNSLoop(Frame);
  loop->SetLoops(uint16_t(Count));
  Frame->Extensions().Append(loop);
}

// A canvas standing for a window, its pixels in a bitmap.
struct Screen {
  TBitmap Surface;
  TCanvas Canvas{&Surface};
  explicit Screen(int W = 8, int H = 8, TColor Color = kCanvasColor) {
    Surface.SetSize(W, H);
    Canvas.Brush().Color = Color;
    Canvas.FillRect(Canvas.ClipRect());
  }
  TColor At(int X, int Y) const { return Surface.PixelColor(X, Y); }
};

// Inline painting on the fake clock; events are recorded with the clock's
// time.
class PainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPainterClock(&clock_);
    image_.SetWidth(4);
    image_.SetHeight(4);
    image_.SetOnPaintBegin([this](TObject *) { log_.push_back("begin"); });
    image_.SetOnFramePaint([this](TObject *S) {
      frames_.push_back(static_cast<TGIFPainter *>(S)->CurrentFrame());
      times_.push_back(clock_.Now);
    });
    image_.SetOnLoopRestart([this](TObject *) { log_.push_back("loop"); });
    image_.SetOnPaintEnd([this](TObject *) { log_.push_back("end"); });
  }
  void TearDown() override { SetPainterClock(nullptr); }

  // Plays the image inline on the screen's 4 x 4 corner.
  void Play(TGIFPaintOptions Options) {
    TGIFPainter *var = reinterpret_cast<TGIFPainter *>(1);
    EXPECT_EQ(image_.StartPainter(var, &screen_.Canvas, Options, {0, 0, 4, 4}), nullptr);
    EXPECT_EQ(var, nullptr);
    EXPECT_TRUE(image_.PainterList().Items.empty());
  }

  FakeClock clock_;
  TGIFImage image_;
  Screen screen_;
  std::vector<std::string> log_;
  std::vector<int> frames_;
  std::vector<uint32_t> times_;
};

TEST_F(PainterTest, FrameDelaysFollowTheUnitRulesAndTheSpeed) {
  struct Case {
    int Delay;
    int Speed;
    uint32_t Gap;  // ms between the two frames
  } cases[] = {
      {1, 100, 36},    // below the minimum: 3 units
      {0, 100, 120},   // none: the default 10 units
      {5, 100, 60},    {10, 200, 60}, {10, 50, 240},
      {2000, 100, 12000},  // an inline painter waits at most 1000 units
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "delay " << c.Delay << " speed " << c.Speed);
    image_.Clear();
    times_.clear();
    AddFrame(image_, {{0, 0, 4, 4}, kRed, c.Delay});
    AddFrame(image_, {{0, 0, 4, 4}, kGreen});
    image_.SetPlaybackSpeed(c.Speed);
    const uint32_t start = clock_.Now;
    Play({poPlayFrames});
    ASSERT_EQ(times_.size(), 2u);
    EXPECT_EQ(times_[0] - start, uint32_t(12 * 100 / c.Speed));  // one unit before the first frame
    EXPECT_EQ(times_[1] - times_[0], c.Gap);
    // The longest single sleep is 100 ms.
    for (uint32_t s : clock_.Sleeps) EXPECT_LE(s, 100u);
  }
}

TEST_F(PainterTest, HalfOfTheLatenessComesOffTheNextWait) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 10});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen});
  // Painting frame 0 takes 20 ms.
  image_.SetOnAfterFramePaint([this](TObject *S) {
    if (static_cast<TGIFPainter *>(S)->CurrentFrame() == 0) clock_.Now += 20;
  });
  Play({poPlayFrames});
  ASSERT_EQ(times_.size(), 2u);
  EXPECT_EQ(times_[1] - times_[0], 120u + 20u - 10u);
}

TEST_F(PainterTest, LoopCountsGivePassesWhenRepeating) {
  struct Case {
    int Loops;  // -1: no loop extension
    TGIFPaintOptions Options;
    int Passes;
  } cases[] = {
      {3, {poPlayFrames, poRepeat}, 3},
      {3, {poPlayFrames}, 1},
      {0, {poPlayFrames, poRepeat}, 1},  // endless is once for an inline painter
      {-1, {poPlayFrames, poRepeat}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "loops " << c.Loops << " options " << c.Options.ToBits());
    image_.Clear();
    frames_.clear();
    log_.clear();
    TGIFSubImage *first = AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
    AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1});
    if (c.Loops >= 0) AddLoop(first, c.Loops);
    Play(c.Options);
    EXPECT_EQ(int(frames_.size()), 2 * c.Passes);
    std::vector<std::string> expected{"begin"};
    for (int i = 1; i < c.Passes; ++i) expected.push_back("loop");
    expected.push_back("end");
    EXPECT_EQ(log_, expected);
  }
}

TEST_F(PainterTest, DisposalOfTheFirstFrameShowsInTheSecond) {
  // Frame 0 covers the image in red; frame 1 (green) only its centre. The
  // pixel at 0,0 shows what frame 0's disposal left.
  struct Case {
    int Disposal;
    bool Transparency;
    TColor Corner;
  } cases[] = {
      {dsUnspecified, false, kRed},
      {dsKeep, false, kRed},
      {dsBackground, false, kYellow},       // the background paint colour
      {dsBackground, true, kCanvasColor},   // what lay under the image
      {dsPrevious, false, kCanvasColor},
      {5, false, kCanvasColor},             // undefined methods draw nothing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "disposal " << c.Disposal << " transparency " << c.Transparency);
    image_.Clear();
    Screen screen;
    image_.SetBackgroundPaintColor(kYellow);
    AddFrame(image_, {{0, 0, 4, 4}, kRed, 1, c.Disposal});
    // Restoring frame 1 to the background keeps the painter composing.
    AddFrame(image_, {{1, 1, 3, 3}, kGreen, 1, dsBackground});
    TGIFPainter *var = nullptr;
    TGIFPaintOptions options{poPlayFrames};
    if (c.Transparency) options += poHonourTransparency;
    image_.StartPainter(var, &screen.Canvas, options, {0, 0, 4, 4});
    EXPECT_EQ(screen.At(0, 0), c.Corner);
    EXPECT_EQ(screen.At(1, 1), kGreen);
    EXPECT_EQ(screen.At(5, 5), kCanvasColor);  // outside the painted rectangle
  }
}

TEST_F(PainterTest, RestoreToPreviousLeavesNoTrace) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1, dsKeep});
  AddFrame(image_, {{1, 1, 3, 3}, kGreen, 1, dsPrevious});
  AddFrame(image_, {{3, 3, 4, 4}, kBlue, 1, dsKeep});
  std::vector<TColor> centre;
  image_.SetOnAfterFramePaint([&](TObject *) { centre.push_back(screen_.At(1, 1)); });
  Play({poPlayFrames});
  EXPECT_EQ(centre, (std::vector<TColor>{kRed, kGreen, kRed}));
  EXPECT_EQ(screen_.At(3, 3), kBlue);
}

TEST_F(PainterTest, TransparentPixelsKeepWhatLiesBelowScaledOrTiled) {
  // A 2 x 2 frame whose right column is transparent on a 2 x 2 image.
  image_.SetWidth(2);
  image_.SetHeight(2);
  TGIFSubImage *frame = AddFrame(image_, {{0, 0, 2, 2}, kRed, -1, -1, [](int x, int) { return x == 1; }});
  struct Case {
    TRect Rect;
    bool Tile;
    bool Transparent;
    std::vector<int> RedColumns;  // of row 0, in 0..7; the rest keeps the canvas
  } cases[] = {
      {{0, 0, 2, 2}, false, true, {0}},         // same size
      {{0, 0, 4, 4}, false, true, {0, 1}},      // stretched twice
      {{0, 0, 8, 2}, true, true, {0, 2, 4, 6}}, // tiled
      {{0, 0, 2, 2}, false, false, {0}},        // opaque: column 1 has the hole's colour
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.Rect.Width() << " tile " << c.Tile);
    Screen screen;
    frame->PaintFrame(screen.Canvas, c.Rect, c.Tile, c.Transparent);
    for (int x = 0; x < 8; ++x) {
      const bool red = std::find(c.RedColumns.begin(), c.RedColumns.end(), x) != c.RedColumns.end();
      TColor expected = red ? kRed : kCanvasColor;
      if (!c.Transparent && x == 1) expected = RGB(3, 2, 1);
      EXPECT_EQ(screen.At(x, 0), expected) << "x " << x;
    }
  }
}

TEST_F(PainterTest, ScaledFrameRectPlacesTheFrameInTheTarget) {
  TGIFSubImage *frame = AddFrame(image_, {{1, 2, 3, 4}, kRed});
  EXPECT_EQ(frame->ScaledFrameRect({10, 10, 18, 18}), (TRect{12, 14, 16, 18}));
  EXPECT_EQ(frame->ScaledFrameRect({0, 0, 3, 3}), (TRect{1, 2, 2, 3}));  // 0.75 and 1.5 round to the nearest
}

TEST_F(PainterTest, DrawingTheSameCanvasAgainDoesNotRestart) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1});
  image_.SetPaintOptions({poPlayFrames});
  image_.Draw(screen_.Canvas, {0, 0, 4, 4});
  EXPECT_EQ(screen_.At(2, 2), kGreen);  // the animation ran inline into the cache
  image_.Draw(screen_.Canvas, {0, 0, 4, 4});
  image_.Draw(screen_.Canvas, {4, 4, 8, 8});
  EXPECT_EQ(log_, (std::vector<std::string>{"begin", "end"}));
  EXPECT_EQ(screen_.At(6, 6), kGreen);
}

TEST_F(PainterTest, ASingleFrameIsDrawnWithoutAPainter) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
  image_.SetPaintOptions({poThreaded, poPlayFrames, poRepeat});
  image_.Draw(screen_.Canvas, {0, 0, 8, 8});
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(screen_.At(7, 7), kRed);
  TGIFPainter *var = nullptr;
  EXPECT_EQ(image_.StartPainter(var, &screen_.Canvas, {poThreaded, poPlayFrames}, {0, 0, 4, 4}), nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"begin", "end"}));  // inline, once
}

TEST_F(PainterTest, AnEventsExceptionReachesTheCallerAfterThePainterHasGone) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1});
  image_.SetOnAfterFramePaint([](TObject *) { throw std::runtime_error("handler failed"); });
  TGIFPainter *var = nullptr;
  try {
    image_.StartPainter(var, &screen_.Canvas, {poPlayFrames}, {0, 0, 4, 4});
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
  EXPECT_EQ(var, nullptr);
  EXPECT_TRUE(image_.PainterList().Items.empty());
  EXPECT_EQ(log_, (std::vector<std::string>{"begin"}));  // no end event
  EXPECT_EQ(frames_, (std::vector<int>{0}));
}

TEST_F(PainterTest, AWatchedCanvasThatLosesItsHandleEndsThePainter) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1, dsBackground});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1, dsBackground});
  image_.SetOnAfterFramePaint([this](TObject *) { screen_.Canvas.FreeHandle(); });
  Play({poPlayFrames, poWatchCanvas});
  EXPECT_EQ(frames_, (std::vector<int>{0, 1}));
  EXPECT_EQ(screen_.At(0, 0), kRed);  // frame 1 was not painted
  EXPECT_EQ(log_, (std::vector<std::string>{"begin", "end"}));
}

// A paint event frees the image while Draw plays it inline: Draw returns
// without touching the freed image.
TEST_F(PainterTest, AnImageFreedByAPaintEventDuringDrawIsLeftAlone) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "painting directly" : "painting into the cache");
    auto image = std::make_unique<TGIFImage>();
    image->SetWidth(4);
    image->SetHeight(4);
    AddFrame(*image, {{0, 0, 4, 4}, kRed, 1});
    AddFrame(*image, {{0, 0, 4, 4}, kGreen, 1});
    image->SetPaintOptions(direct ? TGIFPaintOptions{poPlayFrames, poPaintDirect} : TGIFPaintOptions{poPlayFrames});
    int frames = 0;
    image->SetOnFramePaint([&](TObject *) {
      if (++frames == 2) image.reset();
    });
    Screen screen;
    TGIFImage *raw = image.get();
    raw->Draw(screen.Canvas, {0, 0, 4, 4});
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(screen.At(0, 0), direct ? kRed : kCanvasColor);  // frame 1 was not painted
  }
}

// ---------------------------------------------------------------------------
// Threaded painters, on the system clock.

class ThreadedPainterTest : public ::testing::Test {
 protected:
  ThreadedPainterTest() {
    image_.SetWidth(4);
    image_.SetHeight(4);
    auto record = [this](const char *Name) {
      return [this, Name](TObject *) { events_.push_back({Name, IsMainThread()}); };
    };
    image_.SetOnPaintBegin(record("begin"));
    image_.SetOnFramePaint(record("frame"));
    image_.SetOnAfterFramePaint(record("after"));
    image_.SetOnLoopRestart(record("loop"));
    image_.SetOnPaintEnd(record("end"));
  }

  // Serves the main thread until Done holds (or a minute has passed).
  template <class F>
  bool ServeUntil(F Done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      CheckSynchronize(10);
    }
    return true;
  }
  int Count(const std::string &Name) const {
    return int(std::count_if(events_.begin(), events_.end(), [&](auto &e) { return e.first == Name; }));
  }

  TGIFImage image_;
  Screen screen_;
  std::vector<std::pair<std::string, bool>> events_;
  TGIFPainter *painter_ = nullptr;
};

TEST_F(ThreadedPainterTest, EventsArriveOnTheMainThreadWhenItServesItsQueue) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1});
  TGIFPainter *p = image_.StartPainter(painter_, &screen_.Canvas, {poThreaded, poPlayFrames}, {0, 0, 4, 4});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(painter_, p);
  p->Launch();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(events_.empty());  // waiting for the main thread
  ASSERT_TRUE(ServeUntil([&] { return Count("end") == 1 && painter_ == nullptr; }));
  const std::vector<std::string> order{"begin", "frame", "after", "frame", "after", "end"};
  ASSERT_EQ(events_.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(events_[i].first, order[i]);
    EXPECT_TRUE(events_[i].second) << order[i];
  }
  EXPECT_EQ(screen_.At(0, 0), kGreen);
  EXPECT_TRUE(image_.PainterList().Items.empty());
}

TEST_F(ThreadedPainterTest, SpeedZeroWaitsUntilStoppedAndEndlessLoopsRepeat) {
  TGIFSubImage *first = AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1});
  AddLoop(first, 0);
  struct Case {
    int Speed;
    int Frames;  // frames painted before the stop
  } cases[] = {{0, 1}, {100, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "speed " << c.Speed);
    events_.clear();
    image_.SetPlaybackSpeed(c.Speed);
    image_.StartPainter(painter_, &screen_.Canvas, {poThreaded, poPlayFrames, poRepeat}, {0, 0, 4, 4})->Launch();
    ASSERT_TRUE(ServeUntil([&] { return Count("after") >= 1; }));
    if (c.Speed == 0) {
      // Frame 1 never comes while nothing wakes the painter.
      for (int i = 0; i < 10; ++i) CheckSynchronize(10);
    } else {
      ASSERT_TRUE(ServeUntil([&] { return Count("after") >= c.Frames; }));  // past the end: endless
      EXPECT_GE(Count("loop"), 2);
    }
    image_.StopAllPainters();
    EXPECT_EQ(painter_, nullptr);
    EXPECT_GE(Count("after"), c.Frames);
    if (c.Speed == 0) {
      EXPECT_EQ(Count("after"), 1);
    }
    EXPECT_EQ(Count("end"), 1);
  }
}

TEST_F(ThreadedPainterTest, NegativeSpeedPlaysWithoutWaiting) {
  // 100 frames of 1000 units would take 20 minutes with waits.
  for (int i = 0; i < 100; ++i) AddFrame(image_, {{0, 0, 4, 4}, i % 2 ? kGreen : kRed, 1000});
  image_.SetPlaybackSpeed(-1);
  image_.StartPainter(painter_, &screen_.Canvas, {poThreaded, poPlayFrames}, {0, 0, 4, 4})->Launch();
  ASSERT_TRUE(ServeUntil([&] { return Count("end") == 1; }));
  EXPECT_EQ(Count("frame"), 100);
  image_.StopAllPainters();
}

TEST_F(ThreadedPainterTest, DrawStartsOnePainterPerCanvasAndRectangle) {
  AddFrame(image_, {{0, 0, 4, 4}, kRed, 1});
  AddFrame(image_, {{0, 0, 4, 4}, kGreen, 1});
  image_.SetPaintOptions({poThreaded, poPlayFrames, poRepeat, poRepeatForever, poPaintDirect});
  image_.Draw(screen_.Canvas, {0, 0, 4, 4});
  ASSERT_TRUE(ServeUntil([&] { return Count("after") >= 3; }));
  image_.Draw(screen_.Canvas, {0, 0, 4, 4});
  EXPECT_EQ(Count("begin"), 1);
  image_.Draw(screen_.Canvas, {4, 4, 8, 8});  // another rectangle: a new draw painter
  EXPECT_EQ(Count("end"), 1);
  ASSERT_TRUE(ServeUntil([&] { return Count("begin") == 2; }));
  image_.StopAllPainters();
  EXPECT_EQ(Count("end"), 2);
  EXPECT_TRUE(image_.PainterList().Items.empty());
}

TEST_F(ThreadedPainterTest, AnImageFreedWhileItsPainterWaitsStopsIt) {
  auto image = std::make_unique<TGIFImage>();
  AddFrame(*image, {{0, 0, 4, 4}, kRed, 1000});
  AddFrame(*image, {{0, 0, 4, 4}, kGreen, 1000});
  int ends = 0;
  image->SetOnPaintEnd([&](TObject *) { ++ends; });
  image->StartPainter(painter_, &screen_.Canvas, {poThreaded, poPlayFrames}, {0, 0, 4, 4})->Launch();
  ASSERT_TRUE(ServeUntil([&] { return painter_ && painter_->HasPainted(); }));
  image.reset();  // wakes the 12 s wait
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(painter_, nullptr);
}

// Clearing, reassigning, optimising or freeing the image from a threaded
// painter's own event returns; the painter ends once the event has returned.
TEST_F(ThreadedPainterTest, AnImageChangedFromItsPaintersEventDoesNotHang) {
  const char *const operations[] = {"Clear", "Assign", "Optimize", "StopAllPainters", "free"};
  for (const char *operation : operations) {
    SCOPED_TRACE(operation);
    auto image = std::make_unique<TGIFImage>();
    image->SetWidth(4);
    image->SetHeight(4);
    AddFrame(*image, {{0, 0, 4, 4}, kRed, 1});
    AddFrame(*image, {{0, 0, 4, 4}, kGreen, 1});
    TGIFImage empty;
    bool changed = false;
    int ends = 0;
    image->SetOnPaintEnd([&](TObject *) { ++ends; });
    image->SetOnAfterFramePaint([&](TObject *) {
      if (changed) return;
      changed = true;
      const std::string op = operation;
      if (op == "Clear") image->Clear();
      if (op == "Assign") image->Assign(&empty);
      if (op == "Optimize") image->Optimize({ooCrop, ooMerge, ooCleanup, ooColorMaps}, rdNoReduction, dtClosest, 8);
      if (op == "StopAllPainters") image->StopAllPainters();
      if (op == "free") image.reset();
    });
    qtest::Watchdog watchdog(60);
    image->StartPainter(painter_, &screen_.Canvas, {poThreaded, poPlayFrames}, {0, 0, 4, 4})->Launch();
    ASSERT_TRUE(ServeUntil([&] { return changed && painter_ == nullptr; }));
    EXPECT_EQ(ends, 1);
    if (image) {
      EXPECT_TRUE(image->PainterList().Items.empty());
      image.reset();
    }
    ReapEndedPainters(true);
  }
}

// Two threaded painters of one image render its frames on their own
// threads at the same time (ThreadSanitizer watches them); both show the
// last frame.
TEST_F(ThreadedPainterTest, TwoPaintersOfOneImageRenderSafely) {
  image_.SetWidth(24);
  image_.SetHeight(24);
  image_.SetPaintOptions({poDither});  // the heavier rendering
  for (int i = 0; i < 6; ++i)
    AddFrame(image_, {{0, 0, 24, 24}, i % 2 ? kGreen : kRed, 1, -1, [](int x, int y) { return (x + y) % 5 == 0; }});
  for (int i = 0; i < 6; ++i) image_.Images().ImageAt(i)->DropFrameBitmap();
  Screen one(24, 24), two(24, 24);
  TGIFPainter *a = nullptr, *b = nullptr;
  image_.StartPainter(a, &one.Canvas, {poThreaded, poPlayFrames}, {0, 0, 24, 24})->Launch();
  image_.StartPainter(b, &two.Canvas, {poThreaded, poPlayFrames}, {0, 0, 24, 24})->Launch();
  ASSERT_TRUE(ServeUntil([&] { return Count("end") == 2; }));
  image_.StopAllPainters();
  EXPECT_EQ(one.At(1, 0), kGreen);
  EXPECT_EQ(two.At(1, 0), kGreen);
}

}  // namespace

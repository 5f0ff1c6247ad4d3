// The optimiser: each step on small images built here, and FFmpeg's decoding
// of every result against its decoding of the image before.
#include <cstring>

#include "DecodeTestUtil.h"
#include "OptimizeTestUtil.h"

namespace {

using namespace quillon;
using namespace gifdecodetest;

const TGIFOptimizeOptions kAll = {ooCrop, ooMerge, ooCleanup, ooColorMaps, ooCommonPalette};

TColor Colour(int i) { return RGB(uint8_t(i * 40), uint8_t(255 - i * 30), uint8_t(i * 17)); }

// A frame at Left, Top with the given rows of pixels; Transparent >= 0 adds
// a control block with that transparent index; LocalColours > 0 gives it a
// local table of that many colours; Delay >= 0 adds a control block with
// that delay.
TGIFSubImage *AddFrame(TGIFImage &Image, int Left, int Top, const std::vector<Bytes> &Rows, int Transparent = -1,
                       int LocalColours = 0, int Delay = -1) {
  auto *f = new TGIFSubImage(&Image);
  Image.Images().Append(f);
  f->SetBounds(Left, Top, int(Rows[0].size()), int(Rows.size()));
  for (size_t y = 0; y < Rows.size(); ++y) std::memcpy(f->RowAt(int(y)), Rows[y].data(), Rows[y].size());
  for (int i = 0; i < LocalColours; ++i) f->LocalColorMap().AppendColor(Colour(i));
  if (Transparent >= 0 || Delay >= 0) {
    auto *gce = new TGIFGraphicControlExtension(f);
    f->Extensions().Append(gce);
    gce->SetDelayTime(uint16_t(std::max(Delay, 0)));
    gce->SetDisposalMethod(dsKeep);
    if (Transparent >= 0) {
      gce->SetTransparentFlag(true);
      gce->SetTransparentIndex(uint8_t(Transparent));
    }
  }
  return f;
}

void GlobalColours(TGIFImage &Image, int Count) {
  for (int i = 0; i < Count; ++i) Image.GlobalColorMap().AppendColor(Colour(i));
}

std::vector<Bytes> Fill(int W, int H, int V) { return std::vector<Bytes>(size_t(H), Bytes(size_t(W), uint8_t(V))); }

// FFmpeg's frames of the image saved as a file, in RGBA, with frames equal to
// the one before left out (a frame the optimiser removes showed nothing new).
std::vector<std::string> FFmpegFrames(TGIFImage &Image, const qtest::TempDir &Tmp) {
  const std::string gif = Tmp.File("o.gif"), raw = Tmp.File("o.raw");
  Image.SaveToFile(gif);
  std::string err;
  EXPECT_EQ(qtest::RunFFmpeg({"-i", gif, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba", raw}, &err),
            0)
      << err;
  const std::string all = qtest::ReadFile(raw);
  const size_t size = size_t(Image.Width()) * Image.Height() * 4;
  std::vector<std::string> frames;
  for (size_t at = 0; size && at + size <= all.size(); at += size) {
    std::string f = all.substr(at, size);
    if (frames.empty() || frames.back() != f) frames.push_back(std::move(f));
  }
  EXPECT_FALSE(frames.empty());
  return frames;
}

// The image as saved and loaded again, so that nothing cached in its frames
// stands in for their pixels.
std::unique_ptr<TGIFImage> Reloaded(TGIFImage &Image) {
  TMemoryStream s;
  Image.SaveToStream(s);
  s.SetPosition(0);
  auto copy = std::make_unique<TGIFImage>();
  copy->LoadFromStream(s);
  return copy;
}

// What the codec's painter shows, with and without clearing the background
// before each pass.
std::vector<TTimeline> Painted(TGIFImage &Image) {
  auto copy = Reloaded(Image);
  return {PaintedTimeline(*copy, TimelineOptions(false)), PaintedTimeline(*copy, TimelineOptions(true))};
}

void ExpectSamePainting(const std::vector<TTimeline> &Before, TGIFImage &Image) {
  const auto after = Painted(Image);
  for (size_t i = 0; i < Before.size(); ++i) EXPECT_TRUE(SameShow(Before[i], after[i])) << "paint options " << i;
}

// Optimize with Options must leave FFmpeg's decoding as it was, and what the
// codec's painter shows, and when.
void ExpectSameAnimation(TGIFImage &Image, TGIFOptimizeOptions Options) {
  qtest::TempDir tmp;
  const auto before = FFmpegFrames(Image, tmp);
  const auto painted = Painted(Image);
  Image.Optimize(Options, rdNoReduction, dtClosest, 8);
  const auto after = FFmpegFrames(Image, tmp);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(after[i] == before[i]) << "frame " << i;
  ExpectSamePainting(painted, Image);
}

// The delay of frame Index's control block; -1 without one.
int DelayOf(TGIFImage &Image, int Index) {
  TGIFSubImage *f = Image.Images().ImageAt(Index);
  return f->ControlBlock() ? f->ControlBlock()->DelayTime() : -1;
}

TEST(GIFOptimize, MergeMakesRepeatsTransparentAndCropRemovesThem) {
  TRecordingImage image;
  GlobalColours(image, 5);
  std::vector<Bytes> rows = {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 0}};
  AddFrame(image, 0, 0, rows, -1, 0, 10);
  AddFrame(image, 0, 0, rows, -1, 0, 10);
  {
    TRecordingImage copy;
    copy.Assign(&image);
    copy.Optimize({ooMerge}, rdNoReduction, dtClosest, 8);
    TGIFSubImage *second = copy.Images().ImageAt(1);
    ASSERT_EQ(copy.GlobalColorMap().Count(), 6);  // black appended
    EXPECT_EQ(copy.GlobalColorMap().ColorAt(5), clBlack);
    ASSERT_TRUE(second->HasTransparency());
    EXPECT_EQ(second->ControlBlock()->TransparentIndex(), 5);
    for (int64_t i = 0; i < second->DataSize(); ++i) EXPECT_EQ(second->Data()[i], 5);
    // The frame without a control block gets one.
    TRecordingImage bare;
    GlobalColours(bare, 5);
    AddFrame(bare, 0, 0, rows);
    AddFrame(bare, 0, 0, rows);
    bare.Optimize({ooMerge}, rdNoReduction, dtClosest, 8);
    EXPECT_EQ(bare.Images().ImageAt(1)->Extensions().ItemCount(), 1);
    EXPECT_TRUE(bare.Images().ImageAt(1)->HasTransparency());
  }
  ExpectSameAnimation(image, {ooMerge, ooCrop});
  ASSERT_EQ(image.Images().ItemCount(), 1);
  EXPECT_EQ(DelayOf(image, 0), 20);  // the folded frame's time stays
}

TEST(GIFOptimize, CropRemovesEmptyFramesAndCarriesTheirDelay) {
  // The delay goes to the frame before, transparent or not: a 0.27 s
  // animation stays 0.27 s.
  for (bool previousTransparent : {true, false}) {
    SCOPED_TRACE(previousTransparent);
    TRecordingImage image;
    GlobalColours(image, 4);
    AddFrame(image, 0, 0, {{1, 2}, {2, 1}}, previousTransparent ? 3 : -1, 0, 7);
    AddFrame(image, 0, 0, Fill(2, 2, 3), 3, 0, 20);
    image.Images().ImageAt(0)->Extensions().Append(new TGIFAppExtNSLoop(image.Images().ImageAt(0)));
    ExpectSameAnimation(image, {ooCrop});
    ASSERT_EQ(image.Images().ItemCount(), 1);
    EXPECT_EQ(DelayOf(image, 0), 27);
  }
  // The painter's rules for short delays: none plays 10 units, 1 plays 3.
  TRecordingImage shortDelays;
  GlobalColours(shortDelays, 4);
  AddFrame(shortDelays, 0, 0, {{1, 2}, {2, 1}});
  AddFrame(shortDelays, 0, 0, Fill(2, 2, 3), 3, 0, 1);
  AddFrame(shortDelays, 0, 0, {{2, 2}, {1, 1}}, -1, 0, 5);
  ExpectSameAnimation(shortDelays, {ooCrop});
  ASSERT_EQ(shortDelays.Images().ItemCount(), 2);
  EXPECT_EQ(DelayOf(shortDelays, 0), 13);
}

TEST(GIFOptimize, CropKeepsWhatDisposalsAndTimingShow) {
  struct TCase {
    const char *Name;
    TGIFDisposal FirstDisposal, SecondDisposal;
    int FirstDelay, SecondDelay;
    bool Removed;
  };
  // Frame 1 shows nothing; whether it may go depends on what its paint and
  // its disposal show, and on whether frame 0 can take over its time.
  const TCase cases[] = {
      {"both keep", dsKeep, dsKeep, 10, 10, true},
      {"frame 0 restores to background when frame 1 paints", dsBackground, dsKeep, 10, 10, false},
      {"frame 0 restores to previous when frame 1 paints", dsPrevious, dsKeep, 10, 10, false},
      {"frame 1 clears its area", dsKeep, dsBackground, 10, 10, false},
      {"longer than a painter waits", dsKeep, dsKeep, 600, 600, false},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordingImage image;
    GlobalColours(image, 4);
    TGIFSubImage *first = AddFrame(image, 0, 0, Fill(4, 3, 1), -1, 0, c.FirstDelay);
    first->ControlBlock()->SetDisposalMethod(c.FirstDisposal);
    first->Extensions().Append(new TGIFAppExtNSLoop(first));
    TGIFSubImage *blank = AddFrame(image, 1, 1, Fill(3, 2, 3), 3, 0, c.SecondDelay);
    blank->ControlBlock()->SetDisposalMethod(c.SecondDisposal);
    AddFrame(image, 0, 0, {{2, 3, 2, 3}}, 3, 0, 10);
    ExpectSameAnimation(image, {ooCrop});
    EXPECT_EQ(image.Images().ItemCount(), c.Removed ? 2 : 3);
    if (c.Removed) {
      EXPECT_EQ(DelayOf(image, 0), c.FirstDelay + c.SecondDelay);
    } else if (c.SecondDisposal == dsBackground) {
      EXPECT_EQ(blank->BoundsRect(), (TRect{1, 1, 4, 3}));  // the area it clears stays
    }
  }
}

TEST(GIFOptimize, CropKeepsTheFirstFrameItsLoopAndASpacer) {
  // An animation that shows nothing at first: frame 0 stays with its time
  // and its looping extension.
  TRecordingImage image;
  GlobalColours(image, 3);
  TGIFSubImage *first = AddFrame(image, 0, 0, Fill(3, 3, 2), 2, 0, 50);
  auto *loop = new TGIFAppExtNSLoop(first);
  loop->SetLoops(2);
  first->Extensions().Append(loop);
  AddFrame(image, 0, 0, Fill(3, 3, 1), -1, 0, 50);
  ExpectSameAnimation(image, {ooCrop, ooCleanup});
  ASSERT_EQ(image.Images().ItemCount(), 2);
  EXPECT_EQ(image.Images().ImageAt(0), first);
  EXPECT_EQ(DelayOf(image, 0), 50);
  EXPECT_GE(first->Extensions().IndexOf(loop), 0);

  // A single transparent pixel (a spacer) stays an image that saves; so does
  // an animation of frames that all show nothing.
  for (int frames : {1, 3}) {
    SCOPED_TRACE(frames);
    TRecordingImage spacer;
    GlobalColours(spacer, 2);
    for (int i = 0; i < frames; ++i) AddFrame(spacer, 0, 0, Fill(1, 1, 1), 1, 0, 10);
    spacer.Optimize(kAll, rdNoReduction, dtClosest, 8);
    ASSERT_EQ(spacer.Images().ItemCount(), 1);
    EXPECT_EQ(GIFError([&] { Reloaded(spacer); }), "");
  }
}

TEST(GIFOptimize, CropTrimsTransparentBorders) {
  TRecordingImage image;
  GlobalColours(image, 4);
  AddFrame(image, 0, 0, Fill(6, 5, 1));
  AddFrame(image, 2, 1,
           {{3, 3, 3, 3, 3}, {3, 3, 2, 0, 3}, {3, 3, 3, 2, 3}, {3, 3, 3, 3, 3}},
           3);
  TGIFSubImage *f = image.Images().ImageAt(1);
  ExpectSameAnimation(image, {ooCrop});
  EXPECT_EQ(f->BoundsRect(), (TRect{4, 2, 6, 4}));
  EXPECT_EQ(Bytes(f->Data(), f->Data() + f->DataSize()), B({2, 0, 3, 2}));
  EXPECT_EQ(image.Width(), 7);
  EXPECT_EQ(image.Height(), 5);
}

TEST(GIFOptimize, CleanupDropsBlocksThatShowNothing) {
  struct TCase {
    const char *Name;
    uint16_t Delay;
    bool UserInput;
    TGIFDisposal Disposal;
    bool Kept;
  };
  const TCase cases[] = {
      {"delay", 10, false, dsKeep, true},
      {"user input", 0, true, dsKeep, true},
      {"disposal to background", 0, false, dsBackground, true},
      {"idle", 0, false, dsKeep, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordingImage image;
    GlobalColours(image, 3);
    TGIFSubImage *first = AddFrame(image, 0, 0, Fill(3, 2, 1));
    auto *loop = new TGIFAppExtNSLoop(first);
    first->Extensions().Append(loop);
    auto *comment = new TGIFCommentExtension(first);
    first->Extensions().Append(comment);
    TGIFSubImage *second = AddFrame(image, 0, 0, {{0, 1, 2}, {2, 1, 0}}, -1, 0, c.Delay);
    second->ControlBlock()->SetDisposalMethod(c.Disposal);
    second->ControlBlock()->SetControlFlags(uint8_t(second->ControlBlock()->ControlFlags() | (c.UserInput ? 2 : 0)));
    image.Optimize({ooCleanup}, rdNoReduction, dtClosest, 8);
    // The looping extension of frame 0 stays while there are two frames.
    ASSERT_EQ(first->Extensions().ItemCount(), 1);
    EXPECT_NE(dynamic_cast<TGIFAppExtNSLoop *>(first->Extensions().ExtensionAt(0)), nullptr);
    EXPECT_EQ(second->ControlBlock() != nullptr, c.Kept);
  }
  // With one frame, the looping extension and the control block go.
  TRecordingImage single;
  GlobalColours(single, 3);
  TGIFSubImage *only = AddFrame(single, 0, 0, Fill(2, 2, 1), -1, 0, 10);
  only->Extensions().Append(new TGIFAppExtNSLoop(only));
  single.Optimize({ooCleanup}, rdNoReduction, dtClosest, 8);
  EXPECT_EQ(only->Extensions().ItemCount(), 0);
}

TEST(GIFOptimize, CleanupDropsUnusedTransparencyAndHiddenDisposal) {
  TRecordingImage image;
  GlobalColours(image, 4);
  TGIFSubImage *a = AddFrame(image, 0, 0, Fill(4, 4, 1), 3, 0, 5);
  a->ControlBlock()->SetDisposalMethod(dsBackground);
  TGIFSubImage *b = AddFrame(image, 0, 0, Fill(4, 4, 2), -1, 0, 5);
  ExpectSameAnimation(image, {ooCleanup});
  EXPECT_FALSE(a->HasTransparency());
  EXPECT_EQ(a->ControlBlock()->DisposalMethod(), dsUnspecified);
  EXPECT_EQ(b->ControlBlock()->DisposalMethod(), dsKeep);
}

TEST(GIFOptimize, CleanupKeepsADisposalThatARestoreToPreviousBringsBack) {
  // Frame 1 restores to the background inside frame 2, which covers it and
  // restores to previous: frame 3, transparent, shows the cleared area again.
  TRecordingImage image;
  GlobalColours(image, 4);
  AddFrame(image, 0, 0, Fill(4, 4, 1), -1, 0, 10);
  TGIFSubImage *cleared = AddFrame(image, 1, 1, Fill(2, 2, 2), -1, 0, 10);
  cleared->ControlBlock()->SetDisposalMethod(dsBackground);
  TGIFSubImage *covering = AddFrame(image, 0, 0, Fill(4, 4, 0), -1, 0, 10);
  covering->ControlBlock()->SetDisposalMethod(dsPrevious);
  AddFrame(image, 0, 0, {{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 0}}, 3, 0, 10);
  ExpectSameAnimation(image, {ooCleanup});
  EXPECT_EQ(cleared->ControlBlock()->DisposalMethod(), dsBackground);
}

TEST(GIFOptimize, SortingTheGlobalTableKeepsTheBackgroundColour) {
  // Colours 3 and 4 are used most; the background names an unused colour,
  // a used one, or an index past the table (which shows colour 0).
  for (int background : {1, 2, 9}) {
    SCOPED_TRACE(background);
    TRecordingImage image;
    GlobalColours(image, 5);
    image.Header().SetBackgroundColorIndex(uint8_t(background));
    AddFrame(image, 0, 0, {{4, 4, 3, 3}, {4, 4, 3, 2}});
    const TColor colour = image.GlobalColorMap().ColorAt(background < 5 ? background : 0);
    image.Optimize({ooColorMaps}, rdNoReduction, dtClosest, 8);
    EXPECT_EQ(image.GlobalColorMap().ColorAt(0), Colour(4));
    ASSERT_LT(image.Header().BackgroundColorIndex(), image.GlobalColorMap().Count());
    EXPECT_EQ(image.BackgroundColorValue(), colour);
  }
}

TEST(GIFOptimize, SortingKeepsIndexesPastTheTable) {
  // Global colour 2 is used most, and the transparent index 3 lies past the
  // table of 3 (its codes carry 4 values): colour 0 must not turn
  // transparent, and the transparent pixels stay transparent.
  {
    TRecordingImage image;
    GlobalColours(image, 3);
    AddFrame(image, 0, 0, Fill(4, 3, 1), -1, 0, 10);
    TGIFSubImage *f = AddFrame(image, 0, 0, {{2, 2, 2, 3}, {2, 0, 2, 3}, {3, 3, 2, 2}}, 2, 0, 10);
    SetFileTransparentIndex(*f, 3);
    ExpectSameAnimation(image, {ooColorMaps});
    ASSERT_TRUE(f->HasTransparency());
    EXPECT_EQ(f->ControlBlock()->TransparentIndex(), 3);
    EXPECT_EQ(f->Data()[3], 3);
    EXPECT_TRUE(image.Warnings.empty());
  }
  // Damaged pixels (past a local table of 3) keep showing what they showed,
  // and are reported.
  {
    TRecordingImage image;
    AddFrame(image, 0, 0, {{2, 2, 2, 7}, {1, 2, 7, 0}}, -1, 3);
    const auto before = Composite(image);
    image.Optimize({ooColorMaps}, rdNoReduction, dtClosest, 8);
    EXPECT_EQ(Composite(image), before);
    EXPECT_EQ(image.Images().ImageAt(0)->Data()[3], 7);
    EXPECT_EQ(image.Warnings, std::vector<std::string>{sBadColorIndex});
  }
  // A transparent index past the table that no pixel uses: the frame is no
  // longer transparent, and nothing it shows turns transparent.
  {
    TRecordingImage image;
    AddFrame(image, 0, 0, {{1, 1, 0}, {1, 0, 0}}, -1, 3, 10);
    TGIFSubImage *f = image.Images().ImageAt(0);
    f->ControlBlock()->SetTransparentFlag(true);
    SetFileTransparentIndex(*f, 5);
    ExpectSameAnimation(image, {ooColorMaps});
    EXPECT_FALSE(f->HasTransparency());
  }
}

TEST(GIFOptimize, SortingThenMergingLeavesAnImageThatSaves) {
  // Frame 1's transparent colour 3 is used by no pixel, so sorting drops it
  // from the table; merging must not then mark pixels with an index past the
  // table (saving would raise "Color not in color table").
  for (int local : {0, 4}) {
    SCOPED_TRACE(local);
    TRecordingImage image;
    if (!local) GlobalColours(image, 4);
    AddFrame(image, 0, 0, {{0, 1, 0, 1}, {1, 1, 0, 0}}, -1, local, 10);
    AddFrame(image, 0, 0, {{0, 1, 2, 2}, {2, 1, 0, 2}}, 3, local, 10);
    ExpectSameAnimation(image, {ooColorMaps, ooMerge});
    EXPECT_TRUE(image.Images().ImageAt(1)->HasTransparency());
  }
}

// A damaged file (827 bytes): frame 0 has no local table and pixels past
// its 2-colour global table; frame 1 has a 256-colour local table and uses
// four of its colours. Frame 0 saves only because a frame without a local
// table is coded at the image's widest table, which frame 1's gives.
std::unique_ptr<TMemoryStream> WideLocalTableGIF() {
  Bytes f = B({'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
  f = f + B({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x00, 8, 6, 0x00, 0x91, 0x09, 0x0C, 0x10, 0x10, 0});
  f = f + B({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x87});
  for (int i = 0; i < 768; ++i) f.push_back(uint8_t(i));
  f = f + B({8, 7, 0x00, 0x01, 0x04, 0x08, 0x00, 0x20, 0x20, 0, ';'});
  auto s = std::make_unique<TMemoryStream>();
  s->WriteBuffer(f.data(), int64_t(f.size()));
  s->SetPosition(0);
  return s;
}

TEST(GIFOptimize, AFrameCodedAtTheImagesDepthKeepsItWhenAnotherTableShrinks) {
  ASSERT_EQ(WideLocalTableGIF()->Size(), 827);
  // Every combination of options, as the fuzz target tries them.
  for (int o = 0; o < 32; ++o) {
    SCOPED_TRACE(o);
    TGIFOptimizeOptions options;
    for (int b = 0; b < 5; ++b)
      if (o & (1 << b)) options += TGIFOptimizeOption(b);
    TRecordingImage image;
    image.LoadFromStream(*WideLocalTableGIF());
    ASSERT_EQ(image.Images().ItemCount(), 2);
    ASSERT_GT(image.Images().ImageAt(0)->Data()[0], 1);
    TMemoryStream before;
    ASSERT_EQ(GIFError([&] { image.SaveToStream(before); }), "");
    const auto shown = Composite(image);
    image.Optimize(options, rdNoReduction, dtClosest, 8);
    EXPECT_EQ(Composite(image), shown);
    TMemoryStream after;
    EXPECT_EQ(GIFError([&] { image.SaveToStream(after); }), "");
    // Frame 1's table is still sorted by use, its unused colours dropped
    // only as far as frame 0's pixels (up to 200) allow.
    if (options.contains(ooColorMaps)) {
      EXPECT_TRUE(image.Images().ImageAt(1)->LocalColorMap().Sorted());
      EXPECT_GT(image.Images().ImageAt(1)->LocalColorMap().Count(), 128);
    }
  }
  // Nor does a frame that shows nothing go when its table gives that width.
  TRecordingImage image;
  GlobalColours(image, 2);
  AddFrame(image, 0, 0, {{200, 200}, {200, 1}}, -1, 0, 10);
  AddFrame(image, 0, 0, {{5, 5}, {5, 5}}, 5, 256, 10);
  ASSERT_EQ(GIFError([&] {
              TMemoryStream s;
              image.SaveToStream(s);
            }),
            "");
  image.Optimize({ooCrop}, rdNoReduction, dtClosest, 8);
  ASSERT_EQ(image.Images().ItemCount(), 2);
  TMemoryStream after;
  EXPECT_EQ(GIFError([&] { image.SaveToStream(after); }), "");

  // Of two empty frames with tables, the one whose table gives that width
  // stays and the narrower one goes, though it was wider than the rest.
  TRecordingImage empties;
  GlobalColours(empties, 2);
  AddFrame(empties, 0, 0, {{200, 200}, {200, 1}}, -1, 0, 10);
  for (int colours : {65, 256}) {
    auto *f = new TGIFSubImage(&empties);
    empties.Images().Append(f);
    for (int i = 0; i < colours; ++i) f->LocalColorMap().AppendColor(Colour(i));
  }
  empties.Optimize({ooCleanup}, rdNoReduction, dtClosest, 8);
  ASSERT_EQ(empties.Images().ItemCount(), 2);
  EXPECT_EQ(empties.Images().ImageAt(1)->LocalColorMap().Count(), 256);
  EXPECT_EQ(GIFError([&] {
              TMemoryStream s;
              empties.SaveToStream(s);
            }),
            "");
}

TEST(GIFOptimize, GivenPaletteNeedsCleanup) {
  TRecordingImage image;
  GlobalColours(image, 2);
  AddFrame(image, 0, 0, Fill(2, 2, 1));
  std::vector<std::pair<TProgressStage, int>> progress;
  image.SetOnProgress([&](TObject *, TProgressStage Stage, uint8_t Percent, bool, const TRect &, const std::string &Msg) {
    EXPECT_EQ(Msg, sProgressOptimizing);
    progress.push_back({Stage, Percent});
  });
  EXPECT_EQ(GIFError([&] { image.Optimize({ooCommonPalette}, rdGivenPalette, dtClosest, 8); }), sInvalidReduction);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(psStarting, 0));
  EXPECT_EQ(progress.back(), std::make_pair(psEnding, 0));
  EXPECT_EQ(GIFError([&] { image.Optimize({ooCommonPalette, ooCleanup}, rdGivenPalette, dtClosest, 8); }), "");
  EXPECT_EQ(progress.back(), std::make_pair(psEnding, 100));
  EXPECT_EQ(GIFError([&] { image.Optimize({ooCommonPalette}, rdNoReduction, dtClosest, 8); }), "");
}

TEST(GIFOptimize, BorrowedTransparentIndexNeverHidesAColour) {
  // Frame 1 is transparent through global colour 3. Frame 2 repeats frame 1
  // in part and shows colour 3 itself: reusing 3 as its transparent index
  // would make those pixels show through.
  TRecordingImage image;
  GlobalColours(image, 4);
  AddFrame(image, 0, 0, {{0, 1, 2, 0}, {1, 2, 0, 1}});
  AddFrame(image, 0, 0, {{3, 3, 1, 1}, {2, 2, 3, 3}}, 3, 0, 5);
  AddFrame(image, 0, 0, {{3, 3, 1, 1}, {2, 2, 2, 2}}, -1, 0, 5);
  ExpectSameAnimation(image, {ooMerge});
  TGIFSubImage *last = image.Images().ImageAt(2);
  ASSERT_TRUE(last->HasTransparency());
  EXPECT_NE(last->ControlBlock()->TransparentIndex(), 3);

  // Where the frame does not show that index, it is shared.
  TRecordingImage shared;
  GlobalColours(shared, 4);
  AddFrame(shared, 0, 0, {{0, 1, 2, 0}, {1, 2, 0, 1}}, 3, 0, 5);
  AddFrame(shared, 0, 0, {{0, 1, 1, 1}, {2, 2, 2, 2}}, -1, 0, 5);
  ExpectSameAnimation(shared, {ooMerge});
  EXPECT_EQ(shared.Images().ImageAt(1)->ControlBlock()->TransparentIndex(), 3);
  EXPECT_EQ(shared.GlobalColorMap().Count(), 4);
}

TEST(GIFOptimize, FFmpegMadeAnimationsShowTheSame) {
  qtest::TempDir tmp;
  const std::vector<std::vector<std::string>> sources = {
      {"-f", "lavfi", "-i", "color=c=0x3060a0:s=80x60:r=10:d=1,drawbox=x=4+t*40:y=10:w=12:h=9:c=red:t=fill"},
      {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=8:d=1", "-vf",
       "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1"},
      {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=8:d=1", "-vf",
       "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(mod(X+N*5,40),12),0,255)',"
       "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128"},
  };
  for (const auto &args : sources) {
    SCOPED_TRACE(args[3]);
    std::vector<std::string> make = args;
    make.push_back(tmp.File("src.gif"));
    ASSERT_TRUE(qtest::FFmpegSucceeds(make));
    TRecordingImage image;
    image.LoadFromFile(tmp.File("src.gif"));
    ExpectSameAnimation(image, kAll);
    EXPECT_TRUE(image.Warnings.empty());
  }
}

}  // namespace

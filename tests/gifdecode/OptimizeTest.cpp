// The optimiser: each step on small images built here, and FFmpeg's decoding
// of every result against its decoding of the image before.
#include <cstring>

#include "DecodeTestUtil.h"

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

// Optimize with Options must leave FFmpeg's decoding as it was.
void ExpectSameAnimation(TGIFImage &Image, TGIFOptimizeOptions Options) {
  qtest::TempDir tmp;
  const auto before = FFmpegFrames(Image, tmp);
  Image.Optimize(Options, rdNoReduction, dtClosest, 8);
  const auto after = FFmpegFrames(Image, tmp);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(after[i] == before[i]) << "frame " << i;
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
  EXPECT_EQ(image.Images().ItemCount(), 1);
}

TEST(GIFOptimize, CropRemovesEmptyFramesAndCarriesTheirDelay) {
  for (bool previousTransparent : {true, false}) {
    SCOPED_TRACE(previousTransparent);
    TRecordingImage image;
    GlobalColours(image, 4);
    AddFrame(image, 0, 0, {{1, 2}, {2, 1}}, previousTransparent ? 3 : -1, 0, 7);
    AddFrame(image, 0, 0, Fill(2, 2, 3), 3, 0, 20);
    image.Optimize({ooCrop}, rdNoReduction, dtClosest, 8);
    ASSERT_EQ(image.Images().ItemCount(), 1);
    EXPECT_EQ(image.Images().ImageAt(0)->ControlBlock()->DelayTime(), previousTransparent ? 27 : 7);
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
    std::string err;
    ASSERT_EQ(qtest::RunFFmpeg(make, &err), 0) << err;
    TRecordingImage image;
    image.LoadFromFile(tmp.File("src.gif"));
    ExpectSameAnimation(image, kAll);
    EXPECT_TRUE(image.Warnings.empty());
  }
}

}  // namespace

// Whole files through save and load: frames with image data, interlacing,
// extensions in front of image blocks, and rendering on load.
#include <cstring>

#include "GIFEncoder.h"
#include "GIFTestUtil.h"

namespace {

using namespace quillon;
using namespace giftest;

Bytes Save(TGIFImage &Image) {
  TMemoryStream s;
  Image.SaveToStream(s);
  return Contents(s);
}

// Checks that the loader stops exactly at the end of the file, so bytes left over after the
// trailer fail the calling test. The check is non-fatal, and the caller goes on to compare the
// loaded image.
void Load(TGIFImage &Image, const Bytes &File) {
  auto s = StreamOf(File);
  Image.LoadFromStream(*s);
  EXPECT_EQ(s->Position(), s->Size());
}

Bytes Pixels(TGIFSubImage &F) { return Bytes(F.Data(), F.Data() + F.DataSize()); }

// Builds image data straight from the encoder, so that a test can assemble a whole file by hand.
// Indexes are in display order, top row first, even when Interlaced is set; the encoder reorders
// the rows. Height comes before Width.
Bytes Encode(const Bytes &Indexes, int Bits, int Colors, bool Interlaced, int Height, int Width) {
  TMemoryStream s;
  TLZWEncoder encoder;
  encoder.Encode(s, Bits, Colors, Indexes.data(), Interlaced, Height, Width);
  return Contents(s);
}

TEST(RoundTrip, FramesWithExtensionsAndImageDataLoadAndSaveByteForByte) {
  TGIFImage image;
  auto first = IndexedBitmap(37, 21, 200, [](int x, int y) { return (x * 7 + y * 13) % 200; });
  auto second = IndexedBitmap(9, 30, 3, [](int x, int y) { return (x + y) % 3; });
  // Pixel (0, 29) has index 29 % 3 = 2, so that colour becomes the key. The mask then covers
  // pixels and the frame gets the control block that the delay and disposal calls below
  // dereference.
  second->SetTransparentColor(second->PixelColor(0, 29));
  image.AddImage(first.get());
  image.AddImage(second.get());
  TGIFSubImage *f0 = image.Images().ImageAt(0);
  auto *loop = new TGIFAppExtNSLoop(f0);
  loop->SetLoops(3);
  f0->Extensions().Append(loop);
  auto *comment = new TGIFCommentExtension(f0);
  // A GIF sub-block holds at most 255 bytes, so this one line has to be split when it is written.
  comment->Text().Add(std::string(300, 'q'));
  f0->Extensions().Append(comment);
  image.Images().ImageAt(1)->ControlBlock()->SetDelayTime(25);
  image.Images().ImageAt(1)->ControlBlock()->SetDisposalMethod(dsPrevious);
  const Bytes file = Save(image);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), Str("GIF89a"));

  TRecordingImage back;
  Load(back, file);
  // The second frame is 30 rows high against 21, but saving comes after the screen has grown, so
  // nothing exceeds it on loading.
  EXPECT_TRUE(back.Warnings.empty());
  ASSERT_EQ(back.Images().ItemCount(), 2);
  for (int i = 0; i < 2; ++i) {
    TGIFSubImage &a = *image.Images().ImageAt(i), &b = *back.Images().ImageAt(i);
    EXPECT_EQ(b.BoundsRect(), a.BoundsRect()) << i;
    EXPECT_EQ(Pixels(b), Pixels(a)) << i;
    // A file table holds a power of two of colours.
    EXPECT_EQ(b.LocalColorMap().Count(), 1 << a.LocalColorMap().TableBits()) << i;
    // Only the original entries are compared. The first frame's 200 colours need 8 bits and come
    // back as 256, the rest being padding.
    for (int c = 0; c < a.LocalColorMap().Count(); ++c)
      EXPECT_EQ(b.LocalColorMap().ColorAt(c), a.LocalColorMap().ColorAt(c)) << i;
  }
  TGIFSubImage *b1 = back.Images().ImageAt(1);
  ASSERT_NE(b1->ControlBlock(), nullptr);
  EXPECT_TRUE(b1->HasTransparency());
  EXPECT_EQ(b1->ControlBlock()->DelayTime(), 25);
  EXPECT_EQ(b1->ControlBlock()->DisposalMethod(), dsPrevious);
  auto *backComment = dynamic_cast<TGIFCommentExtension *>(back.Images().ImageAt(0)->Extensions().ExtensionAt(1));
  ASSERT_NE(backComment, nullptr);
  EXPECT_EQ(backComment->Text().Count(), 2);  // 255 + 45 characters
  // Neither the padded tables nor the comment now held as two strings may change the bytes of a
  // second save.
  EXPECT_EQ(Save(back), file);

  // Loading reports its progress, ending at 100.
  ASSERT_FALSE(back.ProgressCalls.empty());
  EXPECT_EQ(back.ProgressCalls.front().Msg, "Loading...");
  EXPECT_EQ(back.ProgressCalls.back().Stage, psEnding);
  EXPECT_EQ(back.ProgressCalls.back().Percent, 100);
}

TEST(RoundTrip, InterlacedFrameWithALocalTableIsWrittenBackNonInterlacedWithTheSamePixels) {
  const int w = 5, h = 11;
  // Eleven rows put something in each of the four interlace passes: rows 0 and 8, then 4, then 2,
  // 6 and 10, then the odd rows.
  Bytes indexes;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) indexes.push_back(uint8_t((y * 3 + x) % 4));
  const Bytes table = B({0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  const Bytes header = Str("GIF87a") + B({w, 0, h, 0, 0x11, 0, 0});
  // 0xC1 combines the local table flag 0x80, the interlace flag 0x40 and size 1, which stands for
  // 4 colours.
  const Bytes file = header + B({',', 0, 0, 0, 0, w, 0, h, 0, 0xC1}) + table + Encode(indexes, 2, 4, true, h, w) + B({';'});

  TGIFImage image;
  Load(image, file);
  TGIFSubImage *f = image.Images().ImageAt(0);
  EXPECT_TRUE(f->IsInterlaced());
  EXPECT_EQ(Pixels(*f), indexes);
  EXPECT_EQ(Save(image),
            header + B({',', 0, 0, 0, 0, w, 0, h, 0, 0x81}) + table + Encode(indexes, 2, 4, false, h, w) + B({';'}));
}

TEST(RoundTrip, InterlacedFrameOnTheGlobalTableStaysInterlaced) {
  TGIFImage image;
  for (TColor c : {clBlack, clWhite, RGB(9, 9, 9)}) image.GlobalColorMap().AppendColor(c);
  auto *f = new TGIFSubImage(&image);
  image.AddImage(f);
  f->SetBounds(0, 0, 3, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 3; ++x) f->PixelAt(x, y) = uint8_t((x + y) % 3);
  f->SetInterlaced(true);
  const Bytes file = Save(image);
  // Skips 13 bytes of header and screen descriptor, 3 colours padded to 4 (12 bytes), then the
  // separator and four 16-bit bounds (9 bytes). The packed field there has the interlace bit and
  // no local table.
  EXPECT_EQ(file[13 + 12 + 9], 0x40);

  TGIFImage back;
  Load(back, file);
  EXPECT_TRUE(back.Images().ImageAt(0)->IsInterlaced());
  EXPECT_EQ(Pixels(*back.Images().ImageAt(0)), Pixels(*f));
  EXPECT_EQ(Save(back), file);
}

TEST(RoundTrip, FrameOfSizeZeroTakesTheLogicalScreenWithAWarning) {
  // Only the width is zero in this descriptor; the height is already 2. The image data holds the
  // four pixels of the 2 x 2 screen.
  const Bytes file = Str("GIF87a") + B({2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255}) +
                     B({',', 0, 0, 0, 0, 0, 0, 2, 0, 0}) + Encode(B({1, 0, 0, 1}), 1, 2, false, 2, 2) + B({';'});
  TRecordingImage image;
  Load(image, file);
  TGIFSubImage *f = image.Images().ImageAt(0);
  EXPECT_EQ(f->Width(), 2);
  EXPECT_EQ(f->Height(), 2);
  EXPECT_EQ(Pixels(*f), B({1, 0, 0, 1}));
  EXPECT_EQ(image.Warnings, std::vector<std::string>{"Image exceeds Logical Screen size"});
}

TEST(RoundTrip, RenderOnLoadGivesEveryFrameItsBitmap) {
  TGIFImage image;
  auto bmp = IndexedBitmap(6, 4, 4, [](int x, int y) { return (x ^ y) & 3; });
  image.AddImage(bmp.get());
  image.AddImage(bmp.get());
  const Bytes file = Save(image);

  const bool saved = GRenderOnLoad;
  GRenderOnLoad = true;
  TRecordingImage back;
  Load(back, file);
  // Restored before the checks, because a failing ASSERT leaves the test at once and would pass
  // the global setting on to later tests.
  GRenderOnLoad = saved;
  for (int i = 0; i < 2; ++i) {
    TGIFSubImage *f = back.Images().ImageAt(i);
    // Asked before FrameBitmap(), which renders on demand and would hide a bitmap that loading had
    // not made.
    ASSERT_TRUE(f->HasFrameBitmap());
    // Row 3 has the indexes 3, 2, 1, 0, 3, 2, so this single row covers all four colours.
    for (int x = 0; x < 6; ++x) EXPECT_EQ(f->FrameBitmap()->PixelColor(x, 3), bmp->PixelColor(x, 3));
  }
  bool redrawWhileLoading = false;
  for (const auto &p : back.ProgressCalls)
    if (p.Msg == "Loading..." && p.Stage == psRunning) redrawWhileLoading |= p.Redraw;
  EXPECT_TRUE(redrawWhileLoading);
}

}  // namespace

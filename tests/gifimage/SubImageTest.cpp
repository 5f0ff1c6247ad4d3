// Frames: building them from bitmaps, bounds and the logical screen,
// transparency masks, pixel access, rendering and their version.
#include <cstring>

#include "GIFTestUtil.h"

namespace {

using namespace quillon;
using namespace giftest;

// A 24-bit bitmap whose pixel colour is Color(x, y).
std::unique_ptr<TBitmap> TrueColorBitmap(int Width, int Height, const std::function<TColor(int, int)> &Color) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(Width, Height);
  for (int y = 0; y < Height; ++y) {
    uint8_t *row = bmp->ScanLine(y);
    for (int x = 0; x < Width; ++x) {
      TColor c = Color(x, y);
      // A 24-bit row stores blue, green, red, three bytes a pixel. Each row is fetched through
      // ScanLine, so padding between rows doesn't matter.
      row[x * 3] = GetBValue(c);
      row[x * 3 + 1] = GetGValue(c);
      row[x * 3 + 2] = GetRValue(c);
    }
  }
  return bmp;
}

TEST(Frame, FromAn8BitBitmapKeepsItsColourTableAndPixels) {
  TRecordingImage image;
  // The 35 pixels cannot use all 40 colours, yet the count below stays 40: the table of an opaque
  // 8-bit bitmap is taken over whole, unused entries included.
  auto bmp = IndexedBitmap(7, 5, 40, [](int x, int y) { return (x * 5 + y * 3) % 40; });
  image.AddImage(bmp.get());
  TGIFSubImage *f = image.Images().ImageAt(0);
  ASSERT_EQ(f->LocalColorMap().Count(), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(f->LocalColorMap().ColorAt(i), RGB(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(f->PixelAt(x, y), (x * 5 + y * 3) % 40);
  // The first frame gives the empty image its screen size, and does so without a warning.
  EXPECT_EQ(image.Width(), 7);
  EXPECT_EQ(image.Height(), 5);
  EXPECT_TRUE(image.Warnings.empty());
}

TEST(Frame, FromA4And1BitBitmapUnpacksThePixels) {
  for (TPixelFormat format : {pf4bit, pf1bit}) {
    const int colors = format == pf4bit ? 16 : 2;
    // Eleven pixels end in the middle of a byte in both formats: five and a half bytes at 4 bits,
    // one byte and 3 bits at 1 bit. Unpacking has to cope with the partly filled last byte.
    auto bmp = IndexedBitmap(11, 3, colors, [&](int x, int y) { return (x + 2 * y) % colors; });
    bmp->SetPixelFormat(format);
    TGIFImage image;
    image.AddImage(bmp.get());
    TGIFSubImage *f = image.Images().ImageAt(0);
    EXPECT_EQ(f->LocalColorMap().Count(), colors);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) EXPECT_EQ(f->PixelAt(x, y), (x + 2 * y) % colors) << format;
    EXPECT_EQ(f->LocalColorMap().ColorAt(1), RGB(1, 254, 0));
  }
}

TEST(Frame, FromA24BitBitmapWithTheDemoSettingsHas256LocalColours) {
  TRecordingImage image;
  image.SetReductionMethod(rdOctreeWindows);
  auto bmp = TrueColorBitmap(320, 240, [](int x, int y) { return RGB(uint8_t(x * 255 / 319), uint8_t(y), uint8_t((x + y) & 255)); });
  image.AddImage(bmp.get());
  TGIFSubImage *f = image.Images().ImageAt(0);
  EXPECT_EQ(f->LocalColorMap().Count(), 256);
  EXPECT_EQ(f->LocalColorMap().TableBits(), 8);
  // Every pixel shows its colour in the rendered bitmap, which is the
  // reduced source.
  TBitmap *render = f->FrameBitmap();
  ASSERT_NE(render, nullptr);
  // Steps of 17 and 13 sample 15 rows by 25 columns, 375 of the 76800 pixels, spread over the
  // whole picture.
  for (int y = 0; y < 240; y += 17)
    for (int x = 0; x < 320; x += 13)
      EXPECT_EQ(render->PixelColor(x, y), f->LocalColorMap().ColorAt(f->PixelAt(x, y)));
  // Converting reports from start to end.
  ASSERT_GE(image.ProgressCalls.size(), 2u);
  EXPECT_EQ(image.ProgressCalls.front().Stage, psStarting);
  EXPECT_EQ(image.ProgressCalls.front().Msg, sProgressConverting);
  EXPECT_EQ(image.ProgressCalls.back().Stage, psEnding);
  EXPECT_EQ(image.ProgressCalls.back().Percent, 100);
}

TEST(Frame, WithoutReductionColoursAreCollectedInOrderOfFirstUse) {
  TGIFImage image;
  image.SetReductionMethod(rdNoReduction);
  // Entries 0 and 3 are the same colour on purpose. Row 0 meets the entries in the order 0, 1, 2,
  // 3, 4, and the repeated one adds nothing, so RGB(9, 9, 9) lands at index 3 of a table of 4.
  const TColor palette[5] = {RGB(1, 2, 3), RGB(200, 0, 0), RGB(0, 200, 0), RGB(1, 2, 3) , RGB(9, 9, 9)};
  auto bmp = TrueColorBitmap(30, 4, [&](int x, int y) { return palette[(x / 3 + y) % 5]; });
  image.AddImage(bmp.get());
  TGIFSubImage *f = image.Images().ImageAt(0);
  ASSERT_EQ(f->LocalColorMap().Count(), 4);
  EXPECT_EQ(f->LocalColorMap().ColorAt(0), RGB(1, 2, 3));
  EXPECT_EQ(f->LocalColorMap().ColorAt(1), RGB(200, 0, 0));
  EXPECT_EQ(f->LocalColorMap().ColorAt(3), RGB(9, 9, 9));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 30; ++x) EXPECT_EQ(f->LocalColorMap().ColorAt(f->PixelAt(x, y)), palette[(x / 3 + y) % 5]);
}

TEST(Frame, MoreThan256ColoursWithoutReductionOverflowAndAddNothing) {
  TGIFImage image;
  image.SetReductionMethod(rdNoReduction);
  // Each pixel has its own colour, 30 x 10 = 300 of them, which is more than the 256 a table can
  // hold.
  auto bmp = TrueColorBitmap(30, 10, [](int x, int y) { return RGB(uint8_t(x), uint8_t(y), 7); });
  EXPECT_EQ(GIFError([&] { image.AddImage(bmp.get()); }), sTooManyColors);
  // The failure comes while the frame is being built from the bitmap, and no half-built frame may
  // stay in the list.
  EXPECT_EQ(image.Images().ItemCount(), 0);
}

TEST(Frame, TransparentSourceGetsAControlBlockOnlyWhenTheMaskCoversPixels) {
  // Colours 0..3; colour 3 (the bottom-left pixel) is transparent.
  auto make = [](bool withKey) {
    // With the key, colour 3 fills column 5 and the bottom-left pixel, 5 pixels in all. Without
    // it, only the bottom-left pixel has colour 3.
    return IndexedBitmap(8, 4, 4, [=](int x, int y) { return (y == 3 && x == 0) ? 3 : withKey && x == 5 ? 3 : x % 3; });
  };
  {
    TGIFImage image;
    auto bmp = make(true);
    bmp->SetTransparentColor(bmp->PixelColor(0, 3));
    image.AddImage(bmp.get());
    TGIFSubImage *f = image.Images().ImageAt(0);
    ASSERT_NE(f->ControlBlock(), nullptr);
    EXPECT_TRUE(f->HasTransparency());
    const int t = f->ControlBlock()->TransparentIndex();
    // The transparent index is a black entry at the end of the map, not the key colour's own
    // entry.
    EXPECT_EQ(t, f->LocalColorMap().Count() - 1);
    EXPECT_EQ(f->LocalColorMap().ColorAt(t), clBlack);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(f->PixelAt(x, y) == t, (y == 3 && x == 0) || x == 5) << x << "," << y;
    EXPECT_EQ(f->RequiredVersion(), gv89a);
  }
  {
    // A key colour that no pixel has: no control block, and the map as
    // OptimizeOrder left it (the black appended for the mask is gone).
    TGIFImage image;
    auto bmp = make(false);
    bmp->SetTransparentColor(RGB(77, 77, 77));
    image.AddImage(bmp.get());
    TGIFSubImage *f = image.Images().ImageAt(0);
    EXPECT_EQ(f->ControlBlock(), nullptr);
    EXPECT_EQ(f->Extensions().ItemCount(), 0);
    EXPECT_EQ(f->LocalColorMap().Count(), 4);
    // Colour 3 is used by one pixel, the others by 11, 12 and 8, so sorting by use leaves it at
    // the end.
    EXPECT_EQ(f->LocalColorMap().ColorAt(3), RGB(3, 252, 1));  // the least used colour comes last
  }
}

TEST(Frame, MaskOnAFull256ColourTableIsIgnored) {
  TGIFImage image;
  // Uses each of the 256 indexes exactly once, so no entry is free for the mask's black and the
  // frame stays opaque.
  auto bmp = IndexedBitmap(16, 16, 256, [](int x, int y) { return x + 16 * y; });
  bmp->SetTransparentColor(bmp->PixelColor(0, 15));
  image.AddImage(bmp.get());
  TGIFSubImage *f = image.Images().ImageAt(0);
  EXPECT_EQ(f->LocalColorMap().Count(), 256);
  EXPECT_EQ(f->ControlBlock(), nullptr);
}

TEST(Frame, LaterLargerFrameWarnsAndGrowsTheScreen) {
  TRecordingImage image;
  auto small = IndexedBitmap(10, 8, 2, [](int, int) { return 0; });
  image.AddImage(small.get());
  EXPECT_TRUE(image.Warnings.empty());
  auto wide = IndexedBitmap(12, 8, 2, [](int, int) { return 1; });
  image.AddImage(wide.get());
  // The frame's own complaint comes first, then the one about the screen. The order is part of
  // what is checked.
  EXPECT_EQ(image.Warnings, (std::vector<std::string>{sBadWidth, sScreenSizeExceeded}));
  image.Warnings.clear();
  auto tall = IndexedBitmap(4, 9, 2, [](int, int) { return 1; });
  image.AddImage(tall.get());
  EXPECT_EQ(image.Warnings, (std::vector<std::string>{sBadHeight, sScreenSizeExceeded}));
  // The screen grows in each direction separately: the 4-pixel-wide frame raises the height to 9
  // and leaves the width at 12.
  EXPECT_EQ(image.Width(), 12);
  EXPECT_EQ(image.Height(), 9);

  TGIFSubImage *f = image.Images().ImageAt(2);
  image.Warnings.clear();
  f->SetLeft(20);
  // Moving a frame can grow the screen too: left 20 plus width 4 gives 24.
  EXPECT_EQ(image.Width(), 24);
  EXPECT_EQ(f->BoundsRect(), (TRect{20, 0, 24, 9}));
  EXPECT_EQ(f->BoundsValue(5), 0);
}

TEST(Frame, PixelAccessOutsideTheFrameOrOnAnEmptyFrameRaises) {
  TGIFImage image;
  TGIFSubImage f(&image);
  EXPECT_TRUE(f.IsEmpty());
  EXPECT_EQ(GIFError([&] { f.RequirePixels(); }), sEmptyImage);
  f.SetBounds(0, 0, 3, 2);
  EXPECT_FALSE(f.IsEmpty());
  EXPECT_EQ(f.DataSize(), 6);
  f.PixelAt(2, 1) = 9;
  EXPECT_EQ(f.RowAt(1)[2], 9);
  // One position just past each edge of the 3 x 2 frame: left, right, top and bottom.
  for (auto xy : {std::pair{-1, 0}, {3, 0}, {0, -1}, {0, 2}})
    EXPECT_EQ(GIFError([&] { f.PixelAt(xy.first, xy.second); }), sBadPixelCoordinates);
  // A new size gives new, cleared pixels.
  f.SetBounds(0, 0, 2, 3);
  // Both sizes have 6 pixels, and (1, 2) is at offset 2 * 2 + 1 = 5, the same place where the 9
  // was written as (2, 1) in the wider frame. Pixels kept from before would show here.
  EXPECT_EQ(f.PixelAt(1, 2), 0);
}

TEST(Frame, PackedFieldWithLocalColoursDropsInterlaceAndWithoutKeepsIt) {
  TGIFImage image;
  TGIFSubImage f(&image);
  f.SetInterlaced(true);
  f.PreparePackedField();
  EXPECT_EQ(f.ImageFlags(), 0x40);
  // Five colours need 3 bits, so the table is written with 8 entries and the size field holds 2.
  // The local table flag 0x80 makes 0x82.
  for (int i = 0; i < 5; ++i) f.LocalColorMap().AppendColor(RGB(uint8_t(i), 0, 0));
  f.PreparePackedField();
  EXPECT_EQ(f.ImageFlags(), 0x82);  // 8 entries, not interlaced
  // The interlace setting itself is cleared, not just left out of the packed field, so calling
  // PreparePackedField changes the frame.
  EXPECT_FALSE(f.IsInterlaced());
}

TEST(Frame, RenderingBuildsAMaskOfTheTransparentPixels) {
  TGIFImage image;
  auto *f = new TGIFSubImage(&image);
  image.AddImage(f);
  f->SetBounds(0, 0, 20, 3);
  for (TColor c : {clWhite, RGB(255, 0, 0), clBlack}) f->LocalColorMap().AppendColor(c);
  // Only row 1 is filled. The other rows keep index 0 from SetBounds, which makes them white in
  // the rendering and black, meaning opaque, in the mask.
  for (int x = 0; x < 20; ++x) f->PixelAt(x, 1) = uint8_t(x % 3);
  auto *gce = new TGIFGraphicControlExtension(f);
  f->Extensions().Append(gce);
  gce->SetTransparentFlag(true);
  gce->SetTransparentIndex(2);

  // Builds the mask that Mask() hands out below, so it has to come first.
  ASSERT_TRUE(f->EnsureMask());
  TBitmap *mask = f->Mask();
  ASSERT_EQ(mask->Width(), 20);
  for (int x = 0; x < 20; ++x) {
    EXPECT_EQ(mask->PixelColor(x, 1) == clWhite, x % 3 == 2) << x;
    EXPECT_EQ(mask->PixelColor(x, 0), clBlack);
  }
  TBitmap *render = f->FrameBitmap();
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->PixelFormat(), pf8bit);
  EXPECT_EQ(render->PixelColor(1, 1), RGB(255, 0, 0));
  EXPECT_EQ(render->PixelColor(0, 0), clWhite);
}

// The rendered bitmaps of a frame, direct and dithered into the colour
// cube, pinned by a hash of their rows: the frame's pixels are noise over 64
// colours; the transparent case names an index no pixel uses, so the mask
// path runs without skipping a column.
TEST(Frame, RenderedBitmapsArePinned) {
  struct Case {
    const char *Name;
    bool Dither;
    int Transparent;  // -1: none
    uint64_t Hash;
  } cases[] = {
      {"direct", false, -1, 0x30404bd617c2119cull},
      {"dithered", true, -1, 0x50b46c090fa20174ull},
      {"dithered, unused transparent index", true, 64, 0x50b46c090fa20174ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    TGIFImage image;
    image.SetPaintOptions(c.Dither ? TGIFPaintOptions{poDither} : TGIFPaintOptions{});
    auto *f = new TGIFSubImage(&image);
    image.AddImage(f);
    f->SetBounds(0, 0, 37, 19);
    uint32_t n = 12345;
    // A fixed generator keeps the noise repeatable, as the pinned hashes require. Colours draw
    // from it before pixels, so reordering these steps or adding a call changes the hashes.
    auto next = [&n] { return n = n * 1103515245u + 12345u, (n >> 16) & 0xFF; };
    for (int i = 0; i < 64; ++i) f->LocalColorMap().AppendColor(RGB(uint8_t(next()), uint8_t(next()), uint8_t(next())));
    // Nothing here draws from the generator, so both dithered cases get the same pixels. Pixel
    // indexes stay below 64 and the extra entry is number 64, so no pixel is masked and the two
    // hashes must agree.
    if (c.Transparent >= 0) {
      f->LocalColorMap().AppendColor(clBlack);
      auto *gce = new TGIFGraphicControlExtension(f);
      f->Extensions().Append(gce);
      gce->SetTransparentFlag(true);
      gce->SetTransparentIndex(uint8_t(c.Transparent));
    }
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < 37; ++x) f->PixelAt(x, y) = uint8_t((x * 7 + y * 3 + next()) % 64);
    TBitmap *render = f->FrameBitmap();
    ASSERT_NE(render, nullptr);
    ASSERT_EQ(render->PixelFormat(), pf8bit);
    // Each step multiplies after mixing in a byte, so the hash depends on the order of the bytes
    // as well as their values. Only the 37 pixels of a row go in, not any padding behind them.
    uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < 37; ++x) h = (h ^ render->ScanLine(y)[x]) * 1099511628211ull;
    // The colour table is hashed as well, since the same indexes under another palette would be a
    // different picture.
    for (const TRGBQuad &q : render->ColorTable())
      for (uint8_t b : {q.rgbRed, q.rgbGreen, q.rgbBlue}) h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(h, c.Hash) << std::hex << "got 0x" << h;
  }
}

// A frame that was rendered (its palette cached) and then gets new colours,
// from a bitmap or from a stream, renders in the new colours.
TEST(Frame, ARenderedFrameTakesNewColours) {
  auto newColours = IndexedBitmap(6, 4, 7, [](int x, int y) { return (x + 2 * y) % 7; });
  // New pixels 6 x 4 in colours i = (i / 2, 255 - i, i) of the bitmap's table.
  auto expect = [&](TGIFSubImage &f) {
    // Checked before FrameBitmap(), which would otherwise render on demand. After Assign the
    // bitmap must already be there; the stream case asks for it once beforehand.
    ASSERT_TRUE(f.HasFrameBitmap());
    TBitmap *render = f.FrameBitmap();
    ASSERT_NE(render, nullptr);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        const int i = (x + 2 * y) % 7;
        EXPECT_EQ(render->PixelColor(x, y), RGB(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2))) << x << "," << y;
      }
  };
  for (bool fromStream : {false, true}) {
    SCOPED_TRACE(fromStream ? "loaded" : "assigned");
    TGIFImage image;
    // Without dithering the rendering uses the frame's own colours, so the exact comparison in
    // expect can hold.
    image.SetPaintOptions(TGIFPaintOptions{});
    // Has the same 6 x 4 size as the new bitmap, so a changed size cannot be what discards the old
    // rendering. It has 3 colours against 7, which makes a palette left over from it show up.
    auto old = IndexedBitmap(6, 4, 3, [](int x, int) { return x % 3; });
    image.AddImage(old.get());
    TGIFSubImage *f = image.Images().ImageAt(0);
    f->DropFrameBitmap();
    ASSERT_NE(f->FrameBitmap(), nullptr);  // rendered from the pixels, with its palette cached
    if (fromStream) {
      TGIFImage other;
      other.AddImage(newColours.get());
      TMemoryStream s;
      other.Images().ImageAt(0)->SaveToStream(s);
      // Saving leaves the stream at its end, so it has to be rewound. It holds the frame alone,
      // with no file header in front, as the frame's own LoadFromStream expects.
      s.SetPosition(0);
      f->LoadFromStream(s);
      f->FrameBitmap();
    } else {
      f->Assign(newColours.get());
    }
    expect(*f);
  }
}

TEST(Frame, CopyingAFrameCopiesPixelsColoursAndExtensions) {
  TGIFImage image;
  auto bmp = IndexedBitmap(5, 4, 4, [](int x, int y) { return (x + y) % 4; });
  // The key makes AddImage attach a control block, so the comment added below becomes extension 1.
  bmp->SetTransparentColor(bmp->PixelColor(0, 3));
  image.AddImage(bmp.get());
  TGIFSubImage *src = image.Images().ImageAt(0);
  auto *comment = new TGIFCommentExtension(src);
  comment->Text().Add("hello");
  src->Extensions().Append(comment);

  TGIFSubImage copy(&image);
  copy.Assign(src);
  EXPECT_EQ(copy.BoundsRect(), src->BoundsRect());
  EXPECT_EQ(std::memcmp(copy.Data(), src->Data(), size_t(src->DataSize())), 0);
  EXPECT_EQ(copy.LocalColorMap().Count(), src->LocalColorMap().Count());
  ASSERT_EQ(copy.Extensions().ItemCount(), 2);
  ASSERT_NE(copy.ControlBlock(), nullptr);
  // The copy needs a control block of its own. With a shared one, changing the copy's transparency
  // or delay would change the source as well.
  EXPECT_NE(copy.ControlBlock(), src->ControlBlock());
  EXPECT_EQ(copy.ControlBlock()->TransparentIndex(), src->ControlBlock()->TransparentIndex());
  EXPECT_TRUE(copy.HasTransparency());
  EXPECT_EQ(dynamic_cast<TGIFCommentExtension *>(copy.Extensions().ExtensionAt(1))->Text()[0], "hello");

  // Assigning null empties the frame: pixels, extensions and transparency all go.
  copy.Assign(nullptr);
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(copy.Extensions().ItemCount(), 0);
  EXPECT_FALSE(copy.HasTransparency());
}

TEST(Frame, AFrameFreedOnItsOwnLeavesItsImage) {
  TGIFImage image;
  auto bmp = IndexedBitmap(2, 2, 2, [](int, int) { return 0; });
  image.AddImage(bmp.get());
  image.AddImage(bmp.get());
  // The frame's destructor has to take it out of the image's list; otherwise the list would keep a
  // pointer to freed memory.
  delete image.Images().ImageAt(0);
  EXPECT_EQ(image.Images().ItemCount(), 1);
}

}  // namespace

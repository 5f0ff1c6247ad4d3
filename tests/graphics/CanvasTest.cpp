// The software canvas: raster operations, monochrome conversions, masked
// blits, stretching and the life of device contexts.
#include <cstring>

#include "Canvas.h"
#include "TestSupport.h"

namespace {

using namespace quillon;

// A 24-bit bitmap of W x H filled with Color.
std::unique_ptr<TBitmap> Filled(int W, int H, TColor Color) {
  auto b = std::make_unique<TBitmap>();
  b->SetSize(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) b->SetPixelColor(x, y, Color);
  return b;
}

// A monochrome bitmap whose bit at x of row y is Bits[y][x] == '1'.
std::unique_ptr<TBitmap> Mono(std::initializer_list<const char *> Rows) {
  auto b = std::make_unique<TBitmap>();
  b->SetPixelFormat(pf1bit);
  b->SetSize(int(std::strlen(*Rows.begin())), int(Rows.size()));
  int y = 0;
  for (const char *row : Rows) {
    for (int x = 0; row[x]; ++x)
      if (row[x] == '1') b->ScanLine(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
    ++y;
  }
  return b;
}

int Bit(const TBitmap &B, int X, int Y) { return (B.ScanLine(Y)[X >> 3] >> (7 - (X & 7))) & 1; }

TEST(Canvas, RasterOperationsCombineColoursBitwise) {
  const TColor s = 0x00F0F00F, d = 0x003C3C3C;
  struct Case {
    uint32_t Rop;
    TColor Expected;
  } cases[] = {
      {SRCCOPY, s},         {SRCAND, s & d},    {SRCPAINT, s | d},          {SRCINVERT, s ^ d},
      {NOTSRCCOPY, ~s & 0xFFFFFF}, {DSTINVERT, ~d & 0xFFFFFF}, {BLACKNESS, 0}, {WHITENESS, 0xFFFFFF},
  };
  for (const Case &c : cases) {
    auto src = Filled(2, 2, s);
    auto dst = Filled(2, 2, d);
    EXPECT_TRUE(BitBlt(dst->Canvas()->Handle(), 0, 0, 2, 2, src->Canvas()->Handle(), 0, 0, c.Rop));
    EXPECT_EQ(dst->PixelColor(1, 1), c.Expected) << std::hex << c.Rop;
  }
}

TEST(Canvas, MonochromeConversionsUseTheTextAndBackgroundColours) {
  // Mono to colour: 0 bits take the destination's text colour, 1 bits its
  // background colour.
  auto mask = Mono({"01"});
  auto dst = Filled(2, 1, clBlack);
  HDC dc = dst->Canvas()->Handle();
  SetTextColor(dc, RGB(10, 20, 30));
  SetBkColor(dc, RGB(200, 100, 50));
  BitBlt(dc, 0, 0, 2, 1, mask->Canvas()->Handle(), 0, 0, SRCCOPY);
  EXPECT_EQ(dst->PixelColor(0, 0), RGB(10, 20, 30));
  EXPECT_EQ(dst->PixelColor(1, 0), RGB(200, 100, 50));

  // Colour to mono: 1 where the source has its background colour.
  auto colours = Filled(2, 1, clWhite);
  colours->SetPixelColor(1, 0, RGB(1, 2, 3));
  auto bits = Mono({"00"});
  HDC src = colours->Canvas()->Handle();
  SetBkColor(src, RGB(1, 2, 3));
  BitBlt(bits->Canvas()->Handle(), 0, 0, 2, 1, src, 0, 0, SRCCOPY);
  EXPECT_EQ(Bit(*bits, 0, 0), 0);
  EXPECT_EQ(Bit(*bits, 1, 0), 1);
}

TEST(Canvas, MaskBltChoosesTheOperationByTheMaskBit) {
  auto src = Filled(3, 1, clWhite);
  auto dst = Filled(3, 1, RGB(0, 0, 255));
  auto mask = Mono({"10"});  // the mask is narrower than the blit: the rest counts as 0
  EXPECT_TRUE(MaskBlt(dst->Canvas()->Handle(), 0, 0, 3, 1, src->Canvas()->Handle(), 0, 0, mask.get(), 0, 0,
                      MAKEROP4(0x00AA0029, SRCCOPY)));
  EXPECT_EQ(dst->PixelColor(0, 0), RGB(0, 0, 255));
  EXPECT_EQ(dst->PixelColor(1, 0), clWhite);
  EXPECT_EQ(dst->PixelColor(2, 0), clWhite);
}

TEST(Canvas, StretchBltScalesAndClipsToTheSurfaces) {
  auto src = Filled(2, 1, clBlack);
  src->SetPixelColor(1, 0, clWhite);
  auto dst = Filled(5, 2, RGB(9, 9, 9));
  TCanvas canvas(dst.get());
  // 2 x 1 into 4 x 2 from x = 2: the last column falls outside and is left out.
  canvas.CopyRect({2, 0, 6, 2}, *src->Canvas(), {0, 0, 2, 1});
  const TColor row[5] = {RGB(9, 9, 9), RGB(9, 9, 9), clBlack, clBlack, clWhite};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(dst->PixelColor(x, y), row[x]) << x << "," << y;
}

TEST(Canvas, DeviceContextsAnswerTheirKindUntilFreed) {
  auto surface = Filled(1, 1, clWhite);
  TCanvas window(surface.get());
  HDC dc = window.Handle();
  EXPECT_EQ(GetObjectType(dc), OBJ_DC);
  EXPECT_EQ(GetObjectType(surface->Canvas()->Handle()), OBJ_MEMDC);
  EXPECT_FALSE(DeleteDC(dc));  // the canvas frees its own
  window.FreeHandle();
  EXPECT_EQ(GetObjectType(dc), 0u);
  EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, surface->Canvas()->Handle(), 0, 0, SRCCOPY));

  HDC mem = CreateCompatibleDC(nullptr);
  HBITMAP mono = CreateCompatibleBitmap(mem, 4, 4);
  ASSERT_NE(mono, nullptr);
  EXPECT_EQ(mono->PixelFormat(), pf1bit);  // a fresh memory DC holds a monochrome bitmap
  HBITMAP stock = SelectObject(mem, mono);
  EXPECT_FALSE(DeleteObject(stock));  // not made by CreateBitmap
  SelectObject(mem, stock);
  EXPECT_TRUE(DeleteObject(mono));
  EXPECT_FALSE(DeleteObject(mono));
  EXPECT_TRUE(DeleteDC(mem));
  EXPECT_EQ(GetObjectType(mem), 0u);
}

TEST(Canvas, DrawingOnABitmapsCanvasMarksTheBitmapChanged) {
  auto b = Filled(2, 2, clBlack);
  int changes = 0;
  b->SetOnChange([&](TObject *) { ++changes; });
  b->Canvas()->Brush().Color = clWhite;
  b->Canvas()->FillRect({0, 0, 1, 1});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(b->PixelColor(0, 0), clWhite);
  EXPECT_EQ(b->PixelColor(1, 1), clBlack);
}

}  // namespace

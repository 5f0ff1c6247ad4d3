// Palettes, the nearest-colour rule, bitmaps in every format, in-place
// format conversion and BMP files.
#include <cstring>

#include "Graphics.h"
#include "TestSupport.h"

namespace {

using namespace quillon;

std::vector<TPaletteEntry> Entries(HPALETTE p) {
  std::vector<TPaletteEntry> e(GetPaletteEntryCount(p));
  if (!e.empty()) GetPaletteEntries(p, 0, int(e.size()), e.data());
  return e;
}

TEST(Palette, StockPaletteHasTheTwentyColoursAndSurvivesDelete) {
  HPALETTE stock = DefaultPalette();
  auto e = Entries(stock);
  ASSERT_EQ(e.size(), 20u);
  EXPECT_EQ(e[0], (TPaletteEntry{0, 0, 0, 0}));
  EXPECT_EQ(e[8], (TPaletteEntry{192, 220, 192, 0}));
  EXPECT_EQ(e[9], (TPaletteEntry{166, 202, 240, 0}));
  EXPECT_EQ(e[10], (TPaletteEntry{255, 251, 240, 0}));
  EXPECT_EQ(e[13], (TPaletteEntry{255, 0, 0, 0}));
  EXPECT_EQ(e[19], (TPaletteEntry{255, 255, 255, 0}));
  EXPECT_FALSE(DeleteObject(stock));
  EXPECT_EQ(GetPaletteEntryCount(DefaultPalette()), 20);
}

TEST(Palette, HalftoneLayout) {
  HPALETTE h = CreateHalftonePalette();
  auto e = Entries(h);
  auto stock = Entries(DefaultPalette());
  ASSERT_EQ(e.size(), 256u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(e[i], stock[i]);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(e[246 + i], stock[10 + i]);
  // Cube entry 10 + 36r + 6g + b.
  EXPECT_EQ(e[10 + 36 * 5 + 6 * 2 + 1], (TPaletteEntry{255, 102, 51, 0}));
  EXPECT_EQ(e[225], (TPaletteEntry{255, 255, 255, 0}));
  for (int i = 226; i < 246; ++i) {
    EXPECT_EQ(e[i].peRed, e[i].peGreen);
    EXPECT_EQ(e[i].peRed % 51 != 0, true) << i;
  }
  EXPECT_TRUE(DeleteObject(h));
}

TEST(Palette, NearestIsSmallestSquaredDistanceLowestIndexOnTies) {
  const TPaletteEntry e[] = {{10, 10, 10, 0}, {0, 0, 0, 0}, {20, 20, 20, 0}, {0, 0, 0, 0}, {100, 0, 0, 0}};
  HPALETTE p = CreatePalette(e, 5);
  struct Case {
    TColor c;
    uint32_t index;
  } cases[] = {
      {RGB(0, 0, 0), 1},      // exact, duplicate at 3: the lower index
      {RGB(15, 15, 15), 0},   // halfway between 10 and 20: tie, lower index
      {RGB(16, 15, 15), 2},   // just past halfway
      {RGB(60, 0, 0), 4},     // 40^2 to entry 4 beats 50^2 + 2 * 10^2 to entry 0
      {RGB(200, 0, 0), 4},
      {RGB(5, 5, 5) | 0xFF000000u, 0},  // the upper byte is not colour: tie 0 vs 1 -> 0
  };
  for (auto &c : cases) EXPECT_EQ(GetNearestPaletteIndex(p, c.c), c.index) << std::hex << c.c;
  EXPECT_EQ(GetNearestPaletteIndex(nullptr, 0), CLR_INVALID);
  HPALETTE copy = CopyPalette(p);
  EXPECT_EQ(Entries(copy), Entries(p));
  TPaletteEntry out[8];
  EXPECT_EQ(GetPaletteEntries(p, 3, 8, out), 2);
  EXPECT_EQ(out[1], e[4]);
  EXPECT_EQ(GetPaletteEntries(p, 5, 1, out), 0);
  DeleteObject(copy);
  DeleteObject(p);
  EXPECT_EQ(CreatePalette(e, 0), nullptr);
}

// A bitmap whose pixel (x, y) has colour index (x + 3y) mod colours, with a
// table of distinct colours.
std::unique_ptr<TBitmap> IndexedBitmap(TPixelFormat pf, int w, int h, int colours) {
  auto b = std::make_unique<TBitmap>();
  b->SetPixelFormat(pf);
  b->SetSize(w, h);
  std::vector<TRGBQuad> table;
  for (int i = 0; i < colours; ++i) table.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13 + 1), 0});
  b->SetColorTable(table);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto &q = table[(x + 3 * y) % colours];
      b->SetPixelColor(x, y, RGB(q.rgbRed, q.rgbGreen, q.rgbBlue));
    }
  return b;
}

std::vector<TColor> Colours(const TBitmap &b) {
  std::vector<TColor> c;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) c.push_back(b.PixelColor(x, y));
  return c;
}

TEST(Bitmap, RowsArePaddedToFourBytesAndScanLineIsBounded) {
  struct Case {
    TPixelFormat pf;
    int width;
    int64_t rowBytes;
  } cases[] = {{pf1bit, 33, 8}, {pf4bit, 9, 8}, {pf8bit, 5, 8}, {pf15bit, 3, 8}, {pf16bit, 1, 4}, {pf24bit, 3, 12}, {pf32bit, 3, 12}, {pf24bit, 1, 4}};
  for (auto &c : cases) {
    TBitmap b;
    b.SetPixelFormat(c.pf);
    b.SetSize(c.width, 2);
    EXPECT_EQ(b.RowBytes(), c.rowBytes) << c.pf;
    EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), c.rowBytes);
    EXPECT_THROW(b.ScanLine(2), EInvalidGraphicOperation);
    EXPECT_THROW(b.ScanLine(-1), EInvalidGraphicOperation);
  }
}

TEST(Bitmap, IndexedPixelsPackMostSignificantFirst) {
  auto b = IndexedBitmap(pf4bit, 3, 1, 16);
  EXPECT_EQ(b->ScanLine(0)[0], 0x01);
  EXPECT_EQ(b->ScanLine(0)[1] >> 4, 2);
  auto m = IndexedBitmap(pf1bit, 9, 1, 2);
  EXPECT_EQ(m->ScanLine(0)[0], 0x55);
  EXPECT_EQ(m->ScanLine(0)[1], 0x00);
}

TEST(Bitmap, ConversionKeepsColoursThatTheTargetCanHold) {
  // Indexed -> 24 -> indexed keeps every colour and the table; indexed ->
  // wider indexed keeps the indexes.
  struct Case {
    TPixelFormat from, via;
    int colours;
  } cases[] = {{pf1bit, pf24bit, 2}, {pf4bit, pf32bit, 16}, {pf8bit, pf24bit, 200}, {pf4bit, pf8bit, 16},
               {pf1bit, pf4bit, 2},  {pf8bit, pf4bit, 16}};
  for (auto &c : cases) {
    auto b = IndexedBitmap(c.from, 13, 5, c.colours);
    auto before = Colours(*b);
    auto table = b->ColorTable();
    b->SetPixelFormat(c.via);
    EXPECT_EQ(Colours(*b), before) << c.from << "->" << c.via;
    b->SetPixelFormat(c.from);
    EXPECT_EQ(Colours(*b), before) << c.from << "->" << c.via << "->" << c.from;
    EXPECT_EQ(b->ColorTable(), table);
  }
}

TEST(Bitmap, SixteenBitPixelsAre555And565Words) {
  struct Case {
    TPixelFormat pf;
    TColor colour;
    uint16_t word;
    TColor reads;  // the colour the word stands for
  } cases[] = {{pf15bit, RGB(255, 0, 0), 0x7C00, RGB(255, 0, 0)},
               {pf15bit, RGB(0, 255, 0), 0x03E0, RGB(0, 255, 0)},
               {pf15bit, RGB(200, 100, 50), 25 << 10 | 12 << 5 | 6, RGB(206, 99, 49)},
               {pf16bit, RGB(255, 0, 0), 0xF800, RGB(255, 0, 0)},
               {pf16bit, RGB(0, 255, 0), 0x07E0, RGB(0, 255, 0)},
               {pf16bit, RGB(200, 100, 50), 25 << 11 | 25 << 5 | 6, RGB(206, 101, 49)},
               {pf16bit, clWhite, 0xFFFF, clWhite}};
  for (auto &c : cases) {
    TBitmap b;
    b.SetPixelFormat(c.pf);
    b.SetSize(2, 1);
    b.SetPixelColor(1, 0, c.colour);
    uint16_t word;
    std::memcpy(&word, b.ScanLine(0) + 2, 2);
    EXPECT_EQ(word, c.word) << c.pf << " " << c.colour;
    EXPECT_EQ(b.PixelColor(1, 0), c.reads);
    // Through 24 bits and back the pixel stays the same word.
    b.SetPixelFormat(pf24bit);
    EXPECT_EQ(b.PixelColor(1, 0), c.reads);
    b.SetPixelFormat(c.pf);
    std::memcpy(&word, b.ScanLine(0) + 2, 2);
    EXPECT_EQ(word, c.word);
  }
}

TEST(Bitmap, TrueColourToIndexedUsesNearestOfDefaultTables) {
  TBitmap b;
  b.SetSize(3, 1);
  b.SetPixelColor(0, 0, RGB(250, 250, 250));
  b.SetPixelColor(1, 0, RGB(10, 0, 0));
  b.SetPixelColor(2, 0, RGB(200, 10, 10));
  b.SetPixelFormat(pf1bit);
  EXPECT_EQ(b.PixelColor(0, 0), clWhite);
  EXPECT_EQ(b.PixelColor(1, 0), clBlack);
  // Back to 24 bits the bitmap keeps its two colours as its palette, so
  // they are what 4 bits get; a fresh bitmap gets the 16 basic colours.
  b.SetPixelFormat(pf24bit);
  b.SetPixelFormat(pf4bit);
  EXPECT_EQ(b.ColorTable().size(), 2u);
  TBitmap c;
  c.SetSize(1, 1);
  c.SetPixelColor(0, 0, RGB(200, 10, 10));
  c.SetPixelFormat(pf4bit);
  EXPECT_EQ(c.PixelColor(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(c.ColorTable().size(), 16u);
  EXPECT_THROW(c.SetPixelFormat(pfCustom), EInvalidGraphic);
}

TEST(Bitmap, PaletteFollowsTheColourTableAndIsOwned) {
  auto b = IndexedBitmap(pf8bit, 4, 4, 20);
  HPALETTE p = b->Palette();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPaletteEntryCount(p), 20);
  EXPECT_EQ(b->Palette(), p);  // cached
  b->SetPalette(CopyPalette(DefaultPalette()));
  EXPECT_EQ(b->ColorTable().size(), 20u);
  EXPECT_EQ(b->ColorTable()[13], (TRGBQuad{0, 0, 255, 0}));
  HPALETTE mine = b->ReleasePalette();
  EXPECT_TRUE(DeleteObject(mine));
  // A 24-bit bitmap keeps a palette only when one is set.
  TBitmap t;
  EXPECT_EQ(t.Palette(), nullptr);
  t.SetPalette(CreateHalftonePalette());
  EXPECT_EQ(GetPaletteEntryCount(t.Palette()), 256);
  TBitmap copy;
  copy.Assign(&t);
  EXPECT_NE(copy.Palette(), t.Palette());
  EXPECT_EQ(GetPaletteEntryCount(copy.Palette()), 256);
}

TEST(Bitmap, ResizeKeepsTheSharedArea) {
  auto b = IndexedBitmap(pf4bit, 5, 4, 16);
  auto before = Colours(*b);
  b->SetSize(3, 6);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(b->PixelColor(x, y), before[y * 5 + x]);
  EXPECT_EQ(b->ScanLine(5)[0], 0);
  EXPECT_EQ(b->ScanLine(0)[1] & 0x0F, 0);  // the cut-off pixel is cleared
}

TEST(Bitmap, MaskMarksTheTransparentColour) {
  TBitmap b;
  b.SetSize(3, 2);
  b.SetPixelColor(0, 1, RGB(1, 2, 3));  // bottom-left: the automatic key
  b.SetPixelColor(2, 0, RGB(1, 2, 3));
  EXPECT_EQ(b.TransparentColor(), RGB(1, 2, 3));
  auto mask = b.CreateMask();
  EXPECT_EQ(mask->PixelFormat(), pf1bit);
  EXPECT_EQ(mask->ScanLine(0)[0], 0x20);
  EXPECT_EQ(mask->ScanLine(1)[0], 0x80);
  b.SetTransparentColor(clBlack);
  EXPECT_TRUE(b.Transparent());
  EXPECT_EQ(b.CreateMask()->ScanLine(0)[0], 0xC0);
}

class BitmapFile : public qtest::TempDirTest {};

TEST_F(BitmapFile, RoundTripEveryFormat) {
  for (TPixelFormat pf : {pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
    std::unique_ptr<TBitmap> b;
    if (pf <= pf8bit) {
      b = IndexedBitmap(pf, 11, 7, pf == pf1bit ? 2 : pf == pf4bit ? 16 : 256);
    } else {
      b = std::make_unique<TBitmap>();
      b->SetPixelFormat(pf);
      b->SetSize(11, 7);
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x) b->SetPixelColor(x, y, RGB(x * 20, y * 30, x * y));
    }
    std::string file = tmp_.File("b" + std::to_string(pf) + ".bmp");
    b->SaveToFile(file);
    TBitmap c;
    c.LoadFromFile(file);
    EXPECT_EQ(c.PixelFormat(), pf);
    EXPECT_EQ(c.Width(), 11);
    EXPECT_EQ(c.Height(), 7);
    EXPECT_EQ(Colours(c), Colours(*b)) << pf;
    // FFmpeg reads what we write.
    std::string raw = tmp_.File("b.raw");
    ASSERT_EQ(qtest::RunFFmpeg({"-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", raw}), 0) << pf;
    std::string pixels = qtest::ReadFile(raw);
    ASSERT_EQ(pixels.size(), 11u * 7 * 3);
    auto colours = Colours(*b);
    for (size_t i = 0; i < colours.size(); ++i)
      ASSERT_EQ(RGB(uint8_t(pixels[i * 3]), uint8_t(pixels[i * 3 + 1]), uint8_t(pixels[i * 3 + 2])), colours[i])
          << pf << " pixel " << i;
  }
}

TEST_F(BitmapFile, ReadsFFmpegsTopDownAndBottomUpFiles) {
  std::string file = tmp_.File("src.bmp");
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=40x24,scale=37:21", "-frames:v", "1", "-pix_fmt", "bgr24", file}),
            0);
  std::string raw = tmp_.File("src.raw");
  ASSERT_EQ(qtest::RunFFmpeg({"-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", raw}), 0);
  std::string pixels = qtest::ReadFile(raw);
  TBitmap b;
  b.LoadFromFile(file);
  ASSERT_EQ(b.Width(), 37);
  ASSERT_EQ(b.Height(), 21);
  auto colours = Colours(b);
  for (size_t i = 0; i < colours.size(); ++i)
    ASSERT_EQ(colours[i], RGB(uint8_t(pixels[i * 3]), uint8_t(pixels[i * 3 + 1]), uint8_t(pixels[i * 3 + 2])));

  // The same rows stored top-down (negative height).
  TMemoryStream s;
  b.SaveToStream(s);
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(s.Memory()), static_cast<uint8_t *>(s.Memory()) + s.Size());
  int32_t h = -21;
  std::memcpy(&bytes[22], &h, 4);
  int64_t row = b.RowBytes();
  std::vector<uint8_t> flipped(bytes.begin(), bytes.begin() + 54);
  for (int y = 20; y >= 0; --y) flipped.insert(flipped.end(), bytes.begin() + 54 + y * row, bytes.begin() + 54 + (y + 1) * row);
  TMemoryStream t;
  t.WriteBuffer(flipped.data(), int64_t(flipped.size()));
  t.SetPosition(0);
  TBitmap c;
  c.LoadFromStream(t);
  EXPECT_EQ(Colours(c), colours);
}

TEST(BitmapStream, DamagedFilesAreRefusedAndTheStreamRewound) {
  TBitmap good;
  good.SetPixelFormat(pf8bit);
  good.SetSize(4, 4);
  TMemoryStream s;
  good.SaveToStream(s);
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(s.Memory()), static_cast<uint8_t *>(s.Memory()) + s.Size());
  auto patch32 = [](std::vector<uint8_t> v, size_t at, uint32_t value) {
    std::memcpy(&v[at], &value, 4);
    return v;
  };
  std::vector<std::vector<uint8_t>> bad = {
      {bytes.begin(), bytes.begin() + 10},               // short file header
      {bytes.begin(), bytes.end() - 1},                  // a row short
      patch32(bytes, 18, 0x7FFFFFFF),                    // huge width
      patch32(bytes, 22, 0x80000000),                    // height INT_MIN
      patch32(bytes, 22, 30000),                         // more rows than data
      patch32(bytes, 14, 64),                            // unknown header size
      patch32(bytes, 30, 1),                             // RLE compression
      patch32(bytes, 46, 100000),                        // colour count
  };
  bad.push_back(bytes);
  bad.back()[28] = 16;  // 16 bits per pixel
  for (size_t i = 0; i < bad.size(); ++i) {
    TMemoryStream m;
    uint8_t prefix[3] = {1, 2, 3};
    m.WriteBuffer(prefix, 3);
    m.WriteBuffer(bad[i].data(), int64_t(bad[i].size()));
    m.SetPosition(3);
    TBitmap b;
    EXPECT_THROW(b.LoadFromStream(m), EInvalidGraphic) << i;
    EXPECT_EQ(m.Position(), 3) << i;
    EXPECT_TRUE(b.Empty());
  }
}

}  // namespace

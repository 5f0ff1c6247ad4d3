// Colour tables: room, search direction, table bits, file tables, imports
// and reordering by use.
#include <cstring>

#include "GIFColorMap.h"
#include "TestSupport.h"

namespace {

using namespace quillon;

// A map over a plain pixel buffer with an optional transparent index.
class PixelMap : public TGIFColorMap {
 public:
  std::vector<uint8_t> Pixels;
  // Index of the transparent colour in the table, or -1 for none; a remap moves it along with the
  // pixels.
  int Transparent = -1;
  // Counts NotifyChanged calls, so a test can tell whether an operation announced a change, and
  // how often.
  int Changes = 0;
  std::vector<std::string> Warnings;

  ~PixelMap() override { NotifyChanged(); }
  void ReportWarning(int Severity, const std::string &Message) override {
    EXPECT_EQ(Severity, 1);
    Warnings.push_back(Message);
  }
  // Each pair carries its own index next to the count, so the old position survives when the pairs
  // are sorted by use. Pixels must hold indexes below Count(), as nothing checks them here.
  void CountUsage(TColorUsage &Pairs) override {
    for (int i = 0; i < Count(); ++i) Pairs[i] = {0, i};
    for (uint8_t p : Pixels) ++Pairs[p].Count;
  }
  // Map is indexed by the old position and gives the new one. The -1 of a map without transparency
  // must not be used as an index, hence the test.
  void RemapPixels(const TColorRemap &Map, int) override {
    for (uint8_t &p : Pixels) p = Map[p];
    if (Transparent >= 0) Transparent = Map[Transparent];
  }
  bool OptimizeOrder() override { return SortByUsage(); }
  void NotifyChanged() override { ++Changes; }

  std::vector<TColor> Colors() {
    std::vector<TColor> c;
    for (int i = 0; i < Count(); ++i) c.push_back(ColorAt(i));
    return c;
  }
};

// Gives the text of the GIFException that f raises, or an empty string if it returns normally, so
// a comparison with the expected text also fails when nothing is raised. Other exception types
// pass through.
std::string Message(const std::function<void()> &f) {
  try {
    f();
  } catch (const GIFException &e) {
    return e.Message();
  }
  return "";
}

TEST(ColorMap, RoomGrowsBy16Then32AndStopsAt256Colours) {
  PixelMap m;
  // Pairs of colour count and the room expected right after that append: the 17th colour takes 16
  // to 32, the 33rd takes 32 to 64, and 200 colours need 224 because 192 is too small.
  std::vector<std::pair<int, int>> roomAfter = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {200, 224}, {256, 256}};
  size_t next = 0;
  for (int n = 1; n <= 256; ++n) {
    // At n = 256 the red byte wraps to 0, a value not used before, so the 256 colours are all
    // different.
    EXPECT_EQ(m.AppendColor(RGB(uint8_t(n), 0, 0)), n - 1);
    if (next < roomAfter.size() && roomAfter[next].first == n) {
      EXPECT_EQ(m.Capacity(), roomAfter[next].second) << n;
      ++next;
    }
  }
  EXPECT_EQ(next, roomAfter.size());
  EXPECT_EQ(Message([&] { m.AppendColor(clWhite); }), "Color table overflow");
  EXPECT_EQ(m.Count(), 256);
  // A full table still answers for a colour it holds: red 7 was appended seventh, so index 6 comes
  // back and no overflow is raised.
  EXPECT_EQ(m.FindOrAppend(RGB(7, 0, 0)), 6);
}

TEST(ColorMap, TableBits) {
  // The bits are the smallest power of two that holds the count, so 5 colours need 3 bits and 129
  // need 8. One colour still takes 1 bit, and an empty table takes 0.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3},
                                       {9, 4}, {17, 5}, {64, 6}, {65, 7}, {128, 7}, {129, 8}, {256, 8}};
  for (auto [count, bits] : cases) EXPECT_EQ(BitsForColorCount(count), bits) << count;
}

TEST(ColorMap, IndexOfSearchesFromTheEndUntilSorted) {
  PixelMap m;
  // RGB(1, 2, 3) goes in twice, at 2 and 5, so the index found tells the search direction.
  for (TColor c : {clBlack, clWhite, RGB(1, 2, 3), RGB(9, 9, 9), RGB(8, 8, 8), RGB(1, 2, 3)}) m.AppendColor(c);
  EXPECT_EQ(m.IndexOf(RGB(1, 2, 3)), 5);
  EXPECT_EQ(m.IndexOf(RGB(1, 2, 4)), -1);
  EXPECT_EQ(m.IndexOf(RGB(1, 2, 3) | 0xAB000000u), 5);  // the upper byte is no colour
  // Every colour used once and in order: sorting changes nothing but the flag.
  m.Pixels = {0, 1, 2, 3, 4, 5};
  EXPECT_TRUE(m.SortByUsage());
  EXPECT_TRUE(m.Sorted());
  EXPECT_EQ(m.IndexOf(RGB(1, 2, 3)), 2);
  m.AppendColor(RGB(50, 50, 50));
  EXPECT_FALSE(m.Sorted());
}

TEST(ColorMap, ColorAtAndRemoveColorAt) {
  PixelMap m;
  for (TColor c : {RGB(10, 0, 0), RGB(20, 0, 0), RGB(30, 0, 0), RGB(40, 0, 0)}) m.AppendColor(c);
  // Reading outside the table warns and falls back to colour 0, while removing outside it raises.
  EXPECT_EQ(m.ColorAt(300), RGB(10, 0, 0));
  EXPECT_EQ(m.ColorAt(-1), RGB(10, 0, 0));
  EXPECT_EQ(m.Warnings, (std::vector<std::string>{"Invalid color index", "Invalid color index"}));
  m.RemoveColorAt(1);
  EXPECT_EQ(m.Colors(), (std::vector<TColor>{RGB(10, 0, 0), RGB(30, 0, 0), RGB(40, 0, 0)}));
  // Three colours are left after the removal, so 3 is the first index past the end.
  EXPECT_EQ(Message([&] { m.RemoveColorAt(3); }), "Invalid color index");
  EXPECT_EQ(Message([&] { m.RemoveColorAt(-1); }), "Invalid color index");

  PixelMap empty;
  EXPECT_EQ(Message([&] { empty.ColorAt(0); }), "Color table is empty");
  EXPECT_EQ(empty.Warnings.size(), 1u);
}

TEST(ColorMap, WriteTablePadsWithBlackToAPowerOfTwo) {
  struct Case {
    int colours;
    int64_t bytes;
  } cases[] = {{0, 0}, {1, 6}, {2, 6}, {3, 12}, {5, 24}, {129, 768}, {256, 768}};
  for (auto &c : cases) {
    PixelMap m;
    // Green and blue are never 0, so a real entry can't pass for black padding, even the 256th,
    // whose red wraps to 0.
    for (int i = 0; i < c.colours; ++i) m.AppendColor(RGB(uint8_t(i + 1), 0x22, 0x33));
    TMemoryStream s;
    m.WriteTable(s);
    ASSERT_EQ(s.Size(), c.bytes) << c.colours;
    auto *b = static_cast<const uint8_t *>(s.Memory());
    for (int i = 0; i < c.bytes / 3; ++i) {
      const uint8_t want[3] = {uint8_t(i < c.colours ? i + 1 : 0), uint8_t(i < c.colours ? 0x22 : 0),
                               uint8_t(i < c.colours ? 0x33 : 0)};
      ASSERT_EQ(std::memcmp(b + i * 3, want, 3), 0) << c.colours << " entry " << i;
    }
  }
}

TEST(ColorMap, ReadTableNeedsEveryByte) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  TMemoryStream s;
  s.WriteBuffer(bytes, sizeof bytes);
  s.SetPosition(0);
  PixelMap m;
  m.ReadTable(s, 2);
  EXPECT_EQ(m.Colors(), (std::vector<TColor>{RGB(1, 2, 3), RGB(4, 5, 6)}));
  EXPECT_EQ(m.Changes, 0);
  s.SetPosition(0);
  // Three colours need 9 bytes and the stream has 8. The failed read leaves the table empty
  // instead of keeping the two colours read before.
  EXPECT_EQ(Message([&] { m.ReadTable(s, 3); }), "Premature end of data");
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Capacity(), 16);
}

TEST(ColorMap, ImportsAndPaletteExport) {
  PixelMap m;
  const TRGBQuad quads[] = {{1, 2, 3, 99}, {4, 5, 6, 99}, {7, 8, 9, 99}};
  m.ImportRGBQuads(quads, 3);
  // A TRGBQuad stores blue first, so {1, 2, 3} becomes RGB(3, 2, 1); the fourth byte is ignored.
  EXPECT_EQ(m.Colors(), (std::vector<TColor>{RGB(3, 2, 1), RGB(6, 5, 4), RGB(9, 8, 7)}));
  EXPECT_EQ(m.Changes, 1);
  // Importing nothing empties the table without a change notice, as the null palette below does
  // too.
  m.ImportRGBQuads(quads, 0);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Changes, 1);

  m.ImportPalette(DefaultPalette());
  EXPECT_EQ(m.Count(), 20);
  EXPECT_EQ(m.ColorAt(9), RGB(166, 202, 240));
  int before = m.Changes;
  m.ImportPalette(nullptr);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Changes, before);

  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(1, 1);
  m.ImportFromDIB(bmp);
  EXPECT_EQ(m.Count(), 256);  // the halftone table of a new 8-bit bitmap

  m.ImportRGBQuads(quads, 2);
  HPALETTE p = m.CreateHPalette();
  TPaletteEntry e[2];
  ASSERT_EQ(GetPaletteEntries(p, 0, 2, e), 2);
  EXPECT_EQ(e[1], (TPaletteEntry{6, 5, 4, PC_NOCOLLAPSE}));
  DeleteObject(p);
  m.ClearColors();
  EXPECT_EQ(m.CreateHPalette(), nullptr);
}

TEST(ColorMap, SortByUsageReordersDropsUnusedAndRemaps) {
  PixelMap m;
  for (int i = 0; i < 6; ++i) m.AppendColor(RGB(uint8_t(i * 10), 0, 0));
  // Uses: colour 0 once, 1 never, 2 four times, 3 never, 4 twice, 5 once.
  m.Pixels = {2, 0, 4, 2, 2, 5, 4, 2};
  // Colour 4 is the second most used, so the transparent index must follow it to 1.
  m.Transparent = 4;
  int before = m.Changes;
  EXPECT_TRUE(m.SortByUsage());
  EXPECT_TRUE(m.Sorted());
  EXPECT_EQ(m.Changes, before + 1);
  ASSERT_EQ(m.Count(), 4);
  EXPECT_EQ(m.ColorAt(0), RGB(20, 0, 0));
  EXPECT_EQ(m.ColorAt(1), RGB(40, 0, 0));
  // Colours 0 and 5, used once each, in the order the sort leaves them.
  std::vector<TColor> ones = {m.ColorAt(2), m.ColorAt(3)};
  std::sort(ones.begin(), ones.end());
  EXPECT_EQ(ones, (std::vector<TColor>{RGB(0, 0, 0), RGB(50, 0, 0)}));
  EXPECT_EQ(m.Transparent, 1);
  // Every pixel still shows its colour.
  const TColor was[] = {RGB(20, 0, 0), RGB(0, 0, 0),  RGB(40, 0, 0), RGB(20, 0, 0),
                        RGB(20, 0, 0), RGB(50, 0, 0), RGB(40, 0, 0), RGB(20, 0, 0)};
  for (size_t i = 0; i < m.Pixels.size(); ++i) EXPECT_EQ(m.ColorAt(m.Pixels[i]), was[i]) << i;

  PixelMap inOrder;
  for (int i = 0; i < 4; ++i) inOrder.AppendColor(RGB(uint8_t(i), 0, 0));
  // The counts 3, 2, 1, 0 already fall, so no reordering takes place and the unused colour is not
  // dropped.
  inOrder.Pixels = {0, 0, 0, 1, 1, 2};
  EXPECT_TRUE(inOrder.SortByUsage());
  EXPECT_EQ(inOrder.Count(), 4);  // colour 3 is unused but kept
  EXPECT_EQ(inOrder.Pixels, (std::vector<uint8_t>{0, 0, 0, 1, 1, 2}));

  PixelMap one;
  one.AppendColor(clWhite);
  EXPECT_FALSE(one.SortByUsage());
  EXPECT_FALSE(one.Sorted());
}

TEST(ColorMap, AssignCopiesColoursRoomAndOrderFlag) {
  PixelMap a;
  for (int i = 0; i < 20; ++i) a.AppendColor(RGB(uint8_t(i), 1, 2));
  // Using each of the 20 colours once keeps them all through the sort and sets the flag that
  // Assign has to copy.
  a.Pixels.assign(20, 0);
  for (int i = 0; i < 20; ++i) a.Pixels[i] = uint8_t(i);
  a.SortByUsage();
  PixelMap b;
  b.AppendColor(clWhite);
  b.Assign(&a);
  EXPECT_EQ(b.Colors(), a.Colors());
  // The room comes from a, where 20 colours took 32; the single colour of b needed just 16.
  EXPECT_EQ(b.Capacity(), 32);
  EXPECT_TRUE(b.Sorted());
  TStringList notAMap;
  EXPECT_THROW(b.Assign(&notAMap), EConvertError);
}

}  // namespace

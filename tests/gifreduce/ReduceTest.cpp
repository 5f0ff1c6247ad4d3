// Colour reduction: the lookups over palettes, the palette makers, the
// octree quantiser, the bitmap writer and MakePalettedBitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <random>
#include <vector>

#include "GIFCommon.h"
#include "GIFReduce.h"

using namespace quillon;

namespace {

// Owns one palette handle and deletes it at the end of the scope, also when an ASSERT leaves the
// test early. A handle belongs in one holder only, since a copy would delete it a second time; the
// tests therefore build holders in place and loop over them by reference.
struct PaletteHolder {
  explicit PaletteHolder(HPALETTE P) : P(P) {}
  ~PaletteHolder() { DeleteObject(P); }
  HPALETTE P;
};

// Copies out the whole palette, sized by its own entry count. An empty palette gives an empty
// vector without asking for entries.
std::vector<TPaletteEntry> Entries(HPALETTE P) {
  std::vector<TPaletteEntry> E(static_cast<size_t>(GetPaletteEntryCount(P)));
  if (!E.empty()) GetPaletteEntries(P, 0, static_cast<int>(E.size()), E.data());
  return E;
}

// Builds a palette with all flags 0, in the order given, so that the position in the list is the
// index a test expects. The caller owns the handle.
HPALETTE PaletteOf(std::initializer_list<std::array<uint8_t, 3>> Colours) {
  std::vector<TPaletteEntry> E;
  for (auto &C : Colours) E.push_back({C[0], C[1], C[2], 0});
  return CreatePalette(E.data(), static_cast<int>(E.size()));
}

// A 24-bit bitmap whose pixel (x, y) is F(x, y) as red, green, blue.
std::unique_ptr<TBitmap> MakeBitmap(int W, int H, const std::function<std::array<uint8_t, 3>(int, int)> &F,
                                    TPixelFormat Format = pf24bit) {
  auto B = std::make_unique<TBitmap>();
  // The pixels are written as three bytes each, so the bitmap is 24-bit during the loop whatever
  // Format asks for; the conversion has to wait until the last row is filled.
  B->SetPixelFormat(pf24bit);
  B->SetSize(W, H);
  for (int Y = 0; Y < H; ++Y) {
    uint8_t *Row = B->ScanLine(Y);
    for (int X = 0; X < W; ++X) {
      auto C = F(X, Y);
      // A 24-bit pixel is stored blue first, while F returns red first, so the ends are swapped
      // here.
      Row[3 * X] = C[2];
      Row[3 * X + 1] = C[1];
      Row[3 * X + 2] = C[0];
    }
  }
  if (Format != pf24bit) B->SetPixelFormat(Format);
  return B;
}

// Holds for 8-bit bitmaps only, where one byte is one pixel; tests check the pixel format before
// relying on it.
uint8_t IndexAt(TBitmap &B, int X, int Y) { return B.ScanLine(Y)[X]; }

// The at() throws for an index beyond the colour table, so a table that is too short fails the
// test instead of being read past its end.
std::array<uint8_t, 3> TableColour(const TBitmap &B, int Index) {
  const TRGBQuad &Q = B.ColorTable().at(static_cast<size_t>(Index));
  return {Q.rgbRed, Q.rgbGreen, Q.rgbBlue};
}

// ---------------------------------------------------------------------------
// Lookups over a palette

TEST(FastColorLookup, FirstEntryOfACellWinsAndAnUnknownCellKeepsItsFirstAnswer) {
  // Entries 0 and 1 share the cell of (248..255, 248..255, 248..255).
  PaletteHolder P(PaletteOf({{248, 248, 248}, {252, 250, 249}, {200, 0, 0}, {0, 0, 250}, {100, 100, 100}}));
  TFastColorLookup L(P.P);
  EXPECT_EQ(L.ColorCount(), 5);
  uint8_t R, G, B;
  // The colour asked for is exactly entry 1, but 252, 250 and 249 all have 31 as their upper five
  // bits, like 248, so the answer is entry 0 and the colour returned is that of entry 0.
  EXPECT_EQ(L.MatchColor(252, 250, 249, R, G, B), 0);
  EXPECT_EQ((std::array<uint8_t, 3>{R, G, B}), (std::array<uint8_t, 3>{248, 248, 248}));
  // (104, 31, 31): 158 from red, 142 from the gray: the gray wins.
  EXPECT_EQ(L.MatchColor(104, 31, 31, R, G, B), 4);
  // The order of the questions matters. 104 and 111 both give 13 when divided by 8, 31 and 24 both
  // give 3, so the question just asked fixes the answer for the next one. Asked the other way
  // round, red would win the cell.
  EXPECT_EQ((std::array<uint8_t, 3>{R, G, B}), (std::array<uint8_t, 3>{100, 100, 100}));
  // (111, 24, 24) lies in the same cell and is answered from it, though red
  // (137 against 163) would be nearer for it alone.
  EXPECT_EQ(L.MatchColor(111, 24, 24, R, G, B), 4);
  // A tie goes to the first entry: (50, 50, 175) is 175 from both blue
  // (index 3) and the gray (index 4).
  EXPECT_EQ(L.MatchColor(50, 50, 175, R, G, B), 3);
}

// The lookup answers what GetNearestPaletteIndex answers, for palettes with
// spread colours, with duplicates and ties, and for colours at cell corners.
TEST(SlowColorLookup, AnswersWhatTheNearestIndexSearchAnswers) {
  // The fixed seed makes the generator repeat the same palettes and colours on every run, so a
  // failure can be reproduced.
  std::mt19937 Rng(7);
  std::vector<TPaletteEntry> Random(256), Clustered(256);
  for (auto &E : Random) E = {uint8_t(Rng()), uint8_t(Rng()), uint8_t(Rng()), 0};
  for (int I = 0; I < 256; ++I) {
    // Pairs of equal entries, and entries two apart in red: colours between
    // them are ties, which go to the lower index.
    const uint8_t V = uint8_t(I / 2 * 2);
    // Worked through: I = 2 and I = 3 both give (4, 90, 100), and I = 6 and I = 7 both give (8,
    // 90, 100). The colour (6, 90, 100) is two away from all four, and the answer must be 2.
    Clustered[I] = I % 4 < 2 ? TPaletteEntry{V, uint8_t(I % 7 * 30), 100, 0} : TPaletteEntry{uint8_t(V + 2), 90, 100, 0};
  }
  PaletteHolder Palettes[] = {PaletteHolder(MakeHalftonePalette()), PaletteHolder(CreatePalette(Random.data(), 256)),
                              PaletteHolder(CreatePalette(Clustered.data(), 256)),
                              PaletteHolder(PaletteOf({{0, 0, 0}, {2, 0, 0}, {1, 0, 2}})),
                              PaletteHolder(PaletteOf({{255, 255, 255}, {1, 1, 1}}))};
  std::vector<std::array<uint8_t, 3>> Colours;
  for (int I = 0; I < 40000; ++I) Colours.push_back({uint8_t(Rng()), uint8_t(Rng()), uint8_t(Rng())});
  // Blue 7 and 8 lie on either side of a multiple of 8, green steps along such multiples, and red
  // in steps of 7 passes through every remainder of 8. That adds 37 * 32 * 5 = 5920 colours to the
  // random ones.
  for (int R = 0; R < 256; R += 7)
    for (int G = 0; G < 256; G += 8)
      for (int B : {0, 1, 7, 8, 255}) Colours.push_back({uint8_t(R), uint8_t(G), uint8_t(B)});
  for (auto &P : Palettes) {
    // One lookup answers the whole list of colours, so whatever it keeps from earlier questions
    // must not alter a later answer.
    TSlowColorLookup L(P.P);
    const auto E = Entries(P.P);
    EXPECT_EQ(L.ColorCount(), static_cast<int>(E.size()));
    for (auto &C : Colours) {
      uint8_t R, G, B;
      // The plain search supplies the expected index, and the entry at that index the expected
      // colour. Both checks are ASSERTs, since one wrong rule could otherwise report thousands of
      // failures.
      const uint32_t Want = GetNearestPaletteIndex(P.P, RGB(C[0], C[1], C[2]));
      ASSERT_EQ(L.MatchColor(C[0], C[1], C[2], R, G, B), Want)
          << int(C[0]) << "," << int(C[1]) << "," << int(C[2]) << " in a palette of " << E.size();
      ASSERT_EQ((std::array<uint8_t, 3>{R, G, B}),
                (std::array<uint8_t, 3>{E[Want].peRed, E[Want].peGreen, E[Want].peBlue}));
    }
  }
}

// Indexes are bytes: a palette of 300 entries is searched in its first 256.
TEST(SlowColorLookup, LongPaletteIsSearchedInItsFirst256Entries) {
  std::vector<TPaletteEntry> E(300, TPaletteEntry{0, 0, 0, 0});
  // Entry 280 is 10 away from the 210 asked for in each channel, entry 5 is 60 away. The answer 5
  // therefore shows that entries from 256 on take no part, and the count is cut to 256 as well.
  E[280] = {200, 200, 200, 0};
  E[5] = {150, 150, 150, 0};
  PaletteHolder P(CreatePalette(E.data(), 300));
  TSlowColorLookup L(P.P);
  EXPECT_EQ(L.ColorCount(), 256);
  uint8_t R, G, B;
  EXPECT_EQ(L.MatchColor(210, 210, 210, R, G, B), 5);
}

TEST(SlowColorLookup, NoPaletteHasNoColours) {
  // A null palette is accepted by both constructors and counts as zero colours. No match is asked
  // for, as there is no entry to return.
  TSlowColorLookup L(nullptr);
  EXPECT_EQ(L.ColorCount(), 0);
  TFastColorLookup F(nullptr);
  EXPECT_EQ(F.ColorCount(), 0);
}

// ---------------------------------------------------------------------------
// Palette makers

TEST(PaletteMakers, EntriesAndFlags) {
  struct Case {
    const char *Name;
    HPALETTE (*Make)();
    std::vector<int> Grays;  // empty: not a gray palette
    size_t Count;
    uint8_t Flags;
  };
  std::vector<int> Ramp(256);
  for (int I = 0; I < 256; ++I) Ramp[I] = I;
  const Case Cases[] = {
      {"gray", MakeGrayPalette, Ramp, 256, PC_NOCOLLAPSE},
      {"monochrome", MakeMonochromePalette, {0, 255}, 2, PC_NOCOLLAPSE},
      {"windows gray", MakeWindowsGrayPalette, {0, 128, 192, 255}, 4, PC_NOCOLLAPSE},
      {"cube", MakeCubePalette, {}, 216, 0},
  };
  for (const Case &C : Cases) {
    PaletteHolder P(C.Make());
    const auto E = Entries(P.P);
    ASSERT_EQ(E.size(), C.Count) << C.Name;
    // For the cube Grays is empty and this loop does nothing, so only its size and flags are
    // checked here; one of its colours is checked after the loop.
    for (size_t I = 0; I < C.Grays.size(); ++I)
      EXPECT_EQ(E[I], (TPaletteEntry{uint8_t(C.Grays[I]), uint8_t(C.Grays[I]), uint8_t(C.Grays[I]), C.Flags}))
          << C.Name << " " << I;
    for (auto &En : E) EXPECT_EQ(En.peFlags, C.Flags) << C.Name;
  }
  PaletteHolder Cube(MakeCubePalette());
  const auto E = Entries(Cube.P);
  // Index 72 + 18 + 5 = 95 stands for the levels 2, 3 and 5, and a level times 51 is the channel
  // value: 102, 153, 255.
  EXPECT_EQ(E[2 * 36 + 3 * 6 + 5], (TPaletteEntry{102, 153, 255, 0}));
}

// ---------------------------------------------------------------------------
// Octree

// The octree's order of a colour: its path from the root, most significant
// bits first.
uint32_t OctreeKey(const std::array<uint8_t, 3> &C) {
  // Each round appends one octal digit made of a red, a green and a blue bit, red highest, so
  // eight rounds fill 24 bits. (128, 0, 0) gives the first digit 4 and then zeros; (0, 0, 128)
  // gives first digit 1 and sorts before it.
  uint32_t Key = 0;
  for (int Bit = 7; Bit >= 0; --Bit)
    Key = Key << 3 | ((C[0] >> Bit) & 1) << 2 | ((C[1] >> Bit) & 1) << 1 | ((C[2] >> Bit) & 1);
  return Key;
}

TEST(OctreePalette, TenColoursBetweenTheSystemColours) {
  const std::vector<std::array<uint8_t, 3>> Colours = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {100, 50, 25},
                                                       {33, 66, 99},  {7, 77, 177},  {222, 111, 0}, {60, 60, 61},
                                                       {1, 2, 3},     {90, 200, 140}};
  auto Bmp = MakeBitmap(40, 7, [&](int X, int Y) { return Colours[(X + Y) % 10]; });
  // The twenty system colours leave 236 places and the image has ten colours, so nothing needs
  // merging and the colours must come back exact.
  auto Reduced = MakePalettedBitmap(Bmp.get(), rdOctreeWindows, dtClosest, nullptr, 8);
  ASSERT_EQ(Reduced->PixelFormat(), pf8bit);
  ASSERT_EQ(Reduced->ColorTable().size(), 256u);

  std::vector<std::array<uint8_t, 3>> Sorted = Colours;
  // The image colours appear in the table in tree order, not in order of first use. (1, 2, 3)
  // sorts first because its six upper bits are 0 in all channels, so it is expected at entry 10.
  std::sort(Sorted.begin(), Sorted.end(), [](auto &A, auto &B) { return OctreeKey(A) < OctreeKey(B); });
  TPaletteEntry System[20];
  ASSERT_EQ(GetPaletteEntries(DefaultPalette(), 0, 20, System), 20);
  // Expected layout: system colours 0 to 9 first, the ten image colours at 10 to 19, black as
  // filler from 20 to 245, and system colours 10 to 19 at the end, where entry 246 takes system
  // colour 246 - 236 = 10.
  for (int I = 0; I < 256; ++I) {
    std::array<uint8_t, 3> Want{0, 0, 0};
    if (I < 10) {
      Want = {System[I].peRed, System[I].peGreen, System[I].peBlue};
    } else if (I < 20) {
      Want = Sorted[I - 10];
    } else if (I >= 246) {
      Want = {System[I - 236].peRed, System[I - 236].peGreen, System[I - 236].peBlue};
    }
    EXPECT_EQ(TableColour(*Reduced, I), Want) << "entry " << I;
  }
  // Every pixel points at its own colour.
  for (int Y = 0; Y < 7; ++Y)
    for (int X = 0; X < 40; ++X) EXPECT_EQ(TableColour(*Reduced, IndexAt(*Reduced, X, Y)), Colours[(X + Y) % 10]);
}

// Counts the distinct colours that a reduced bitmap's pixels use.
size_t ColoursUsed(TBitmap &B) {
  // Counts used indexes, so two table entries of equal colour count as two. A pixel is a byte and
  // cannot point outside the 256 flags.
  std::vector<bool> Seen(256);
  for (int Y = 0; Y < B.Height(); ++Y)
    for (int X = 0; X < B.Width(); ++X) Seen[IndexAt(B, X, Y)] = true;
  return static_cast<size_t>(std::count(Seen.begin(), Seen.end(), true));
}

TEST(OctreePalette, QuantizeBitsLimitTheColours) {
  // On 64 x 64 pixels red and green alone make all 4096 colours distinct, far more than 256, so
  // even the largest limit forces merges.
  auto Gradient = [](int X, int Y) { return std::array<uint8_t, 3>{uint8_t(X * 4), uint8_t(Y * 4), uint8_t(X ^ Y)}; };
  struct Case {
    int Bits;
    size_t Most;
  };
  // Above 8 bits the palette block would overflow: such values count as 8.
  for (const Case &C : {Case{1, 2}, Case{4, 16}, Case{8, 256}, Case{9, 256}, Case{31, 256}, Case{-3, 2}}) {
    auto Bmp = MakeBitmap(64, 64, Gradient);
    auto Reduced = MakePalettedBitmap(Bmp.get(), rdOctree, dtClosest, nullptr, C.Bits);
    ASSERT_EQ(Reduced->PixelFormat(), pf8bit) << C.Bits;
    EXPECT_LE(ColoursUsed(*Reduced), C.Most) << C.Bits;
    // For 1 bit and for -3 bits, which must act like 1, both bounds together demand exactly two
    // colours. The lower bound also catches an image that collapses onto a single entry.
    EXPECT_GE(ColoursUsed(*Reduced), 2u) << C.Bits;
  }
}

TEST(OctreePalette, LeafAverageAndMergeOrder) {
  // Two colours that differ in the last bit only end in one leaf when the
  // limit is 1 colour short: their average.
  auto Bmp = MakeBitmap(4, 1, [](int X, int) {
    // 10 and 11, 20 and 21, 30 and 31 each differ in the lowest bit alone, so the two colours part
    // only at the last level of the tree and one merge joins them.
    return X < 2 ? std::array<uint8_t, 3>{10, 20, 30} : std::array<uint8_t, 3>{11, 21, 31};
  });
  TDIBReader Reader(Bmp.get(), pf24bit);
  // The first argument is the limit on colours, here 1, so the second colour forces the merge.
  // Averages are rounded down: red is 42 div 4 = 10, green 82 div 4 = 20.
  TColorQuantizer Q(1, 8);
  EXPECT_TRUE(Q.AddImagePixels(Reader));
  EXPECT_EQ(Q.Leaves(), 1);
  std::vector<TRGBQuad> Table;
  Q.FillColorTable(Table);
  ASSERT_EQ(Table.size(), 1u);
  EXPECT_EQ(Table[0], (TRGBQuad{30, 20, 10, 0}));  // (30+30+31+31) div 4 = 30
}

// Runs of one colour with merges in the middle of runs: the palette was
// worked out independently, pixel by pixel, from the root each time.
TEST(OctreePalette, RunsOfOneColourWithMergesBetween) {
  const std::array<uint8_t, 3> Colours[] = {{121, 66, 189}, {242, 33, 6}, {240, 132, 119}, {98, 240, 243}, {203, 77, 118}, {77, 199, 7}, {32, 81, 21}, {154, 15, 137}, {242, 198, 218}, {202, 227, 68}, {187, 49, 18}, {69, 253, 111}, {132, 223, 154}, {215, 197, 179}, {208, 118, 172}, {14, 143, 83}, {167, 53, 108}, {136, 145, 63}, {32, 246, 247}, {45, 176, 34}};
  const int Sequence[] = {13, 13, 0, 0, 0, 13, 13, 13, 13, 3, 19, 19, 19, 19, 19, 1, 1, 1, 1, 18, 18, 18, 17, 17, 17, 16, 16, 1, 1, 1, 0, 3, 3, 3, 3, 3, 17, 6, 6, 6, 6, 9, 9, 9, 9, 9, 8, 8, 1, 1, 1, 10, 10, 10, 4, 4, 4, 4, 12, 12, 12, 12, 16, 16, 16, 16, 19, 19, 19, 19, 19, 3, 3, 3, 3, 3, 16, 16, 16, 13, 13, 9, 9, 9, 9, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 10, 13, 13, 13, 13, 13, 10, 12, 12, 12, 12, 12, 18, 18, 1, 1, 1, 14, 14, 14, 11, 11, 11, 11, 11, 8, 8, 8, 8, 0, 0, 0, 0, 0, 1, 11, 11, 11, 14, 14, 14, 18, 18, 18, 18, 18, 10, 10, 11, 11, 10, 10, 10, 19, 19, 19, 9, 9, 9, 9, 3, 18, 18, 9, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 5, 5, 5, 5, 3, 19, 19, 19, 10, 10, 14, 14, 2, 2, 2, 6, 6, 6, 6, 6, 14, 14, 14};
  // Sequence is read row by row, 24 numbers to a row, so runs may go on across a row end:
  // positions 23 and 24 are both colour 17, the last pixel of row 0 and the first of row 1.
  auto Bmp = MakeBitmap(24, 8, [&](int X, int Y) { return Colours[Sequence[Y * 24 + X]]; });
  TDIBReader Reader(Bmp.get(), pf24bit);
  // Twenty colours against a limit of 8 cause merges while pixels are still being added. A run
  // that continues after a merge has to be counted in the leaf that then stands for its colour.
  TColorQuantizer Q(8, 8);
  Q.AddImagePixels(Reader);
  std::vector<TRGBQuad> Table;
  Q.FillColorTable(Table);
  const std::array<uint8_t, 3> Want[] = {{32, 81, 21}, {121, 66, 189}, {57, 204, 56}, {66, 242, 244}, {203, 47, 44}, {188, 81, 159}, {197, 206, 72}, {201, 204, 185}};
  ASSERT_EQ(Table.size(), std::size(Want));
  for (size_t I = 0; I < Table.size(); ++I)
    EXPECT_EQ((std::array<uint8_t, 3>{Table[I].rgbRed, Table[I].rgbGreen, Table[I].rgbBlue}), Want[I]) << I;
}

// ---------------------------------------------------------------------------
// Bitmap writer

TEST(DIBWriter, EightBitsWithATwentyColourPalette) {
  TPaletteEntry System[20];
  ASSERT_EQ(GetPaletteEntries(DefaultPalette(), 0, 20, System), 20);
  TBitmap Target;
  {
    // Height comes before width: three rows of five pixels. The inner block ends the writer's life
    // before Target is examined.
    TDIBWriter W(&Target, DefaultPalette(), 3, 5, pf8bit);
    W.RowAddress(0)[4] = 7;
    W.RowAddress(2)[0] = 19;
    const TBitmapInfo &H = W.HeaderBlock();
    // 40 bytes of header and 256 * 4 bytes of colours. The table has its full length although the
    // palette has 20 entries; that number shows up only in biClrImportant.
    EXPECT_EQ(W.HeaderSize(), 1064);
    EXPECT_EQ(H.bmiHeader.biSize, 40u);
    EXPECT_EQ(H.bmiHeader.biWidth, 5);
    EXPECT_EQ(H.bmiHeader.biHeight, 3);
    EXPECT_EQ(H.bmiHeader.biBitCount, 8);
    EXPECT_EQ(H.bmiHeader.biClrUsed, 256u);
    EXPECT_EQ(H.bmiHeader.biClrImportant, 20u);
    EXPECT_EQ(W.PixelSize(), 8 * 3);  // rows padded to 4 bytes
    for (int I = 0; I < 256; ++I) {
      // A table entry lists blue, green, red, the reverse of a palette entry, and the places after
      // the palette's last colour are zero.
      const TRGBQuad Want = I < 20 ? TRGBQuad{System[I].peBlue, System[I].peGreen, System[I].peRed, 0} : TRGBQuad{};
      EXPECT_EQ(H.bmiColors[I], Want) << I;
    }
  }
  ASSERT_EQ(Target.PixelFormat(), pf8bit);
  ASSERT_EQ(Target.Width(), 5);
  ASSERT_EQ(Target.Height(), 3);
  ASSERT_EQ(Target.ColorTable().size(), 256u);
  EXPECT_EQ(Target.ColorTable()[19], (TRGBQuad{System[19].peBlue, System[19].peGreen, System[19].peRed, 0}));
  EXPECT_EQ(Target.ColorTable()[20], TRGBQuad{});
  // Row 0 is the top row; pixels never written are 0.
  const std::vector<std::vector<int>> Want = {{0, 0, 0, 0, 7}, {0, 0, 0, 0, 0}, {19, 0, 0, 0, 0}};
  for (int Y = 0; Y < 3; ++Y)
    for (int X = 0; X < 5; ++X) EXPECT_EQ(IndexAt(Target, X, Y), Want[Y][X]) << X << "," << Y;
}

TEST(DIBWriter, TopDownTwentyFourBits) {
  TBitmap Target;
  {
    // A negative height asks for rows stored from the top down. The finished bitmap still reports
    // a height of 2, and row 1 is still the second row from the top.
    TDIBWriter W(&Target, nullptr, -2, 3, pf24bit);
    EXPECT_EQ(W.HeaderSize(), 0);  // nothing built before the first row
    // Asking for a row is what builds the header, so HeaderSize goes from 0 to 40 here. With 24
    // bits there is no colour table to add.
    uint8_t *Row = W.RowAddress(1);
    Row[0] = 1, Row[1] = 2, Row[2] = 3;
    EXPECT_EQ(W.HeaderSize(), 40);
    EXPECT_EQ(W.HeaderBlock().bmiHeader.biClrUsed, 0u);
    // Three pixels take 9 bytes, padded to 12 for each of the two rows.
    EXPECT_EQ(W.PixelSize(), 12 * 2);
  }
  ASSERT_EQ(Target.PixelFormat(), pf24bit);
  ASSERT_EQ(Target.Height(), 2);
  EXPECT_EQ(Target.PixelColor(0, 1), RGB(3, 2, 1));
  EXPECT_EQ(Target.PixelColor(0, 0), RGB(0, 0, 0));
}

TEST(DIBWriter, Errors) {
  TBitmap Target;
  struct Case {
    int Height, Width;
    TPixelFormat Format;
    const char *Message;
  };
  // Zero is refused for both sizes, a negative value only for the width, as a negative height has
  // a meaning. INT_MIN is refused too: its magnitude does not fit an int.
  for (const Case &C : {Case{4, 4, pf4bit, "Unsupported PixelFormat"}, Case{4, 4, pf32bit, "Unsupported PixelFormat"},
                        Case{0, 4, pf8bit, "Invalid image dimensions"}, Case{4, 0, pf8bit, "Invalid image dimensions"},
                        Case{4, -4, pf8bit, "Invalid image dimensions"},
                        Case{INT_MIN, 4, pf8bit, "Invalid image dimensions"}}) {
    try {
      // The constructor itself must throw, before a row is asked for; reaching the next line is
      // the failure.
      TDIBWriter W(&Target, nullptr, C.Height, C.Width, C.Format);
      ADD_FAILURE() << C.Message;
    } catch (const GIFException &E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
  // Three rows in either direction: the valid indexes are 0 to 2 for both signs, and -1 and 3 are
  // the nearest values outside.
  for (int Height : {3, -3}) {
    TDIBWriter W(&Target, nullptr, Height, 2, pf8bit);
    for (int Row : {-1, 3}) {
      try {
        W.RowAddress(Row);
        ADD_FAILURE() << Row;
      } catch (const EInvalidGraphicOperation &E) {
        EXPECT_EQ(E.Message(), "Scan line index out of range");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// MakePalettedBitmap

TEST(MakePalettedBitmap, UnusableMethodsGiveAnEmptyBitmapAndConvertTheSource) {
  struct Case {
    int Method, Dither;
  };
  for (const Case &C : {Case{10, 0}, Case{255, 0}, Case{rdCube216, 7}, Case{rdOctree, 200}, Case{rdGivenPalette, 0}}) {
    auto Bmp = MakeBitmap(6, 4, [](int X, int Y) { return std::array<uint8_t, 3>{uint8_t(X), uint8_t(Y), 9}; },
                          pf32bit);
    // The last case fails for want of a palette, the others for a method or dither number that the
    // reduction does not accept. None of them throws: the result is an empty bitmap.
    auto Reduced = MakePalettedBitmap(Bmp.get(), TReductionMethod(C.Method), TDitherMethod(C.Dither), nullptr, 8);
    EXPECT_TRUE(Reduced->Empty()) << C.Method << "/" << C.Dither;
    // The source starts as 32-bit and ends as 24-bit although nothing was reduced, so callers
    // cannot count on an unchanged source after an empty result.
    EXPECT_EQ(Bmp->PixelFormat(), pf24bit) << C.Method << "/" << C.Dither;
  }
}

TEST(MakePalettedBitmap, EmptySourceIsRefusedByTheWriter) {
  TBitmap Empty;
  try {
    MakePalettedBitmap(&Empty, rdCube216, dtClosest, nullptr, 8);
    ADD_FAILURE() << "no exception";
  } catch (const GIFException &E) {
    EXPECT_EQ(E.Message(), "Invalid image dimensions");
  }
}

TEST(MakePalettedBitmap, NoReductionIsATwentyFourBitCopy) {
  auto Bmp = MakeBitmap(5, 3, [](int X, int Y) { return std::array<uint8_t, 3>{uint8_t(X * 50), uint8_t(Y * 70), 1}; },
                        pf32bit);
  // The dither method and the bit count have no effect on a plain copy.
  auto Copy = MakePalettedBitmap(Bmp.get(), rdNoReduction, dtStucki, nullptr, 8);
  EXPECT_EQ(Copy->PixelFormat(), pf24bit);
  EXPECT_EQ(Bmp->PixelFormat(), pf32bit);  // the source is left alone
  for (int Y = 0; Y < 3; ++Y)
    for (int X = 0; X < 5; ++X) EXPECT_EQ(Copy->PixelColor(X, Y), RGB(uint8_t(X * 50), uint8_t(Y * 70), 1));
}

// The first index of a colour in a palette.
int FirstIndexOf(HPALETTE P, const std::array<uint8_t, 3> &C) {
  // Compares the colour only, not the flags. The -1 for a missing colour can never equal a pixel's
  // index, so a comparison with it fails.
  const auto E = Entries(P);
  for (size_t I = 0; I < E.size(); ++I)
    if (E[I].peRed == C[0] && E[I].peGreen == C[1] && E[I].peBlue == C[2]) return static_cast<int>(I);
  return -1;
}

// Some entries of a palette, spread over it.
std::vector<std::array<uint8_t, 3>> SomeColours(HPALETTE P) {
  std::vector<std::array<uint8_t, 3>> Out;
  const auto E = Entries(P);
  // With 256 entries the step is 1 + 36 = 37, which takes entries 0, 37 and so on up to 222. With
  // two entries the step is 1.
  for (size_t I = 0; I < E.size(); I += 1 + E.size() / 7) Out.push_back({E[I].peRed, E[I].peGreen, E[I].peBlue});
  // Adds the last entry, which the steps may miss; in a short palette it can appear twice. The
  // palette must have at least one entry.
  Out.push_back({E.back().peRed, E.back().peGreen, E.back().peBlue});
  return Out;
}

// For each method, a source made only of palette colours comes back with
// each pixel on the first entry of its colour, the palette as the colour
// table.
TEST(MakePalettedBitmap, EachMethodKeepsColoursOfItsPalette) {
  PaletteHolder Given(PaletteOf({{1, 2, 3}, {200, 100, 50}, {7, 7, 200}}));
  struct Case {
    TReductionMethod Method;
    HPALETTE Palette;  // the palette the method uses
  };
  // The table below borrows these handles, so the holders have to outlive it. DefaultPalette gets
  // no holder, as the test does not own it.
  PaletteHolder Halftone(MakeHalftonePalette()), Gray4(MakeWindowsGrayPalette()), Mono(MakeMonochromePalette()),
      Gray(MakeGrayPalette()), Cube(MakeCubePalette());
  const Case Cases[] = {
      {rdWindows20, DefaultPalette()}, {rdHalftone, Halftone.P}, {rdWindowsGray4, Gray4.P}, {rdMonochrome, Mono.P},
      {rdGray256, Gray.P},             {rdCube216, Cube.P},      {rdGivenPalette, Given.P},
  };
  for (const Case &C : Cases) {
    const auto Colours = SomeColours(C.Palette);
    const int N = static_cast<int>(Colours.size());
    // Colours that are in the palette leave no error to spread, so both dithering methods must
    // give the same indexes as the closest match.
    for (TDitherMethod D : {dtClosest, dtFloydSteinberg, dtSteveArche}) {
      auto Bmp = MakeBitmap(7, 5, [&](int X, int Y) { return Colours[(X + 2 * Y) % N]; });
      auto Reduced = MakePalettedBitmap(Bmp.get(), C.Method, D, Given.P, 8);
      ASSERT_EQ(Reduced->PixelFormat(), pf8bit) << int(C.Method);
      ASSERT_EQ(Reduced->Width(), 7);
      ASSERT_EQ(Reduced->Height(), 5);
      const auto Table = Entries(C.Palette);
      for (size_t I = 0; I < Table.size(); ++I)
        ASSERT_EQ(TableColour(*Reduced, static_cast<int>(I)),
                  (std::array<uint8_t, 3>{Table[I].peRed, Table[I].peGreen, Table[I].peBlue}))
            << int(C.Method) << " entry " << I;
      // A palette may hold a colour more than once; the expected index is then the lowest one,
      // whichever entry the source colour was taken from.
      for (int Y = 0; Y < 5; ++Y)
        for (int X = 0; X < 7; ++X)
          EXPECT_EQ(IndexAt(*Reduced, X, Y), FirstIndexOf(C.Palette, Colours[(X + 2 * Y) % N]))
              << int(C.Method) << "/" << int(D) << " at " << X << "," << Y;
    }
  }
}

// The reduction drives the engines the way they are meant to be driven: the
// indices equal those of an engine walked by hand over the same pixels.
TEST(MakePalettedBitmap, DitheredIndicesFollowTheEngine) {
  // No channel wraps at this size: the largest values are 22 * 9 + 10 = 208 for red and 220 for
  // blue, and green stays between 145 and 255.
  auto Pixel = [](int X, int Y) { return std::array<uint8_t, 3>{uint8_t(X * 9 + Y), uint8_t(255 - Y * 11), uint8_t(X * Y)}; };
  const int W = 23, H = 11;
  for (TDitherMethod D : {dtFloydSteinberg, dtStucki, dtSierra, dtJaJuNi, dtSteveArche, dtBurkes}) {
    auto Bmp = MakeBitmap(W, H, Pixel);
    auto Reduced = MakePalettedBitmap(Bmp.get(), rdCube216, D, nullptr, 8);
    TNetscapeColorLookup Cube;
    // The engine works through the lookup it is given, so Cube is declared first and is destroyed
    // after the engine.
    auto Engine = CreateDitherEngine(D, W, &Cube);
    for (int Y = 0; Y < H; ++Y) {
      // Start column and direction come from the engine, which lets a method change direction
      // between rows. Errors pass from pixel to pixel, so the walk must visit the pixels in the
      // engine's own order and call DitherPixel exactly once for each.
      for (int X = Engine->CurrentColumn(); X >= 0 && X < W; X += Engine->ScanDirection()) {
        auto C = Pixel(X, Y);
        uint8_t R, G, B;
        ASSERT_EQ(IndexAt(*Reduced, X, Y), Engine->DitherPixel(C[0], C[1], C[2], R, G, B)) << int(D);
      }
      // Ends the row in the engine; the next row's start column and direction are read only after
      // this call.
      Engine->StartNextLine();
    }
  }
}

}  // namespace

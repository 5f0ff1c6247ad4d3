// Colour lookups without a palette: the cube, the gray ramp and black/white.
#include <gtest/gtest.h>

#include <array>

#include "GIFReduce.h"

using namespace quillon;

namespace {

// One question and its answer: the colour asked for, then the index and the palette colour that
// the lookup must give back.
struct LookupCase {
  uint8_t Red, Green, Blue;
  int Index;
  uint8_t R, G, B;
};

void ExpectLookup(TColorLookup &L, std::initializer_list<LookupCase> Cases) {
  for (const LookupCase &C : Cases) {
    // The start values 1, 2, 3 match no expected colour in this file, so a lookup that leaves its
    // outputs unwritten fails.
    uint8_t R = 1, G = 2, B = 3;
    EXPECT_EQ(L.MatchColor(C.Red, C.Green, C.Blue, R, G, B), C.Index)
        << int(C.Red) << "," << int(C.Green) << "," << int(C.Blue);
    EXPECT_EQ((std::array<int, 3>{R, G, B}), (std::array<int, 3>{C.R, C.G, C.B}))
        << int(C.Red) << "," << int(C.Green) << "," << int(C.Blue);
  }
}

TEST(ColorLookup, NetscapeCube) {
  TNetscapeColorLookup L;
  EXPECT_EQ(L.ColorCount(), 216);
  // The index is 36 * red level + 6 * green level + blue level, and a level is (value + 3) div 51:
  // 47 gives 50 div 51 = 0, 48 gives 51 div 51 = 1.
  ExpectLookup(L, {
                      {47, 0, 0, 0, 0, 0, 0},            // 47 is level 0
                      {48, 0, 0, 36, 51, 0, 0},          // 48 is level 1
                      {0, 48, 0, 6, 0, 51, 0},           //
                      {0, 0, 48, 1, 0, 0, 51},           //
                      {255, 0, 0, 180, 255, 0, 0},       // 255 is level 5
                      {255, 255, 255, 215, 255, 255, 255},
                      {100, 150, 200, 2 * 36 + 3 * 6 + 3, 102, 153, 153},  // 203 div 51 is 3
                  });
}

TEST(ColorLookup, GrayScale) {
  TGrayScaleLookup L;
  EXPECT_EQ(L.ColorCount(), 256);
  // The three pure colours add up to 76 + 149 + 28 = 253, yet white must give 255, so rounding
  // each channel's share down by itself would fail here.
  ExpectLookup(L, {
                      {255, 0, 0, 76, 76, 76, 76},
                      {0, 255, 0, 149, 149, 149, 149},
                      {0, 0, 255, 28, 28, 28, 28},
                      {255, 255, 255, 255, 255, 255, 255},
                      {0, 0, 0, 0, 0, 0, 0},
                  });
}

TEST(ColorLookup, Monochrome) {
  TMonochromeLookup L;
  EXPECT_EQ(L.ColorCount(), 2);
  // The step lies between gray 127 and 128.
  ExpectLookup(L, {
                      {128, 128, 128, 1, 255, 255, 255},
                      {127, 127, 127, 0, 0, 0, 0},
                      {255, 0, 0, 0, 0, 0, 0},
                      {0, 255, 0, 1, 255, 255, 255},
                  });
}

}  // namespace

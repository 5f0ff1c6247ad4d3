// Dither engines: walk order, error spreading per kernel, clamping, and
// agreement with the plain lookup when there is no error to spread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GIFDither.h"
#include "GIFReduce.h"

using namespace quillon;

namespace {

struct RGB {
  uint8_t R, G, B;
};

// An image of W x H pixels, rows from the top.
struct Image {
  int W, H;
  std::vector<RGB> Px;
  const RGB &At(int X, int Y) const { return Px[static_cast<size_t>(Y) * W + X]; }
};

Image MakeImage(int W, int H, const std::function<RGB(int, int)> &F) {
  Image Img{W, H, {}};
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) Img.Px.push_back(F(X, Y));
  return Img;
}

// Wraps a lookup and records the colours it is asked for, in call order.
class TRecordingLookup final : public TColorLookup {
 public:
  explicit TRecordingLookup(TColorLookup &Inner) : FInner(Inner) { FColorCount = Inner.ColorCount(); }
  uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override {
    Asked.push_back({Red, Green, Blue});
    return FInner.MatchColor(Red, Green, Blue, R, G, B);
  }
  std::vector<RGB> Asked;

 private:
  TColorLookup &FInner;
};

// Drives an engine over the image the way the reduction does: each row from
// the engine's current column in its scan direction. Answers the indices,
// rows from the top, and the columns in the order they were visited.
// Columns where Skip(x, y) holds are passed over with SkipColumn and answer
// -1.
std::vector<int> Dither(TDitherMethod Method, const Image &Img, TColorLookup &Lookup,
                        std::vector<int> *Visited = nullptr, const std::function<bool(int, int)> &Skip = nullptr) {
  auto Engine = CreateDitherEngine(Method, Img.W, &Lookup);
  EXPECT_NE(Engine, nullptr);
  std::vector<int> Out(Img.Px.size(), -1);
  for (int Y = 0; Y < Img.H; ++Y) {
    for (int X = Engine->CurrentColumn(); X >= 0 && X < Img.W; X += Engine->ScanDirection()) {
      EXPECT_EQ(X, Engine->CurrentColumn());
      if (Visited) Visited->push_back(X);
      if (Skip && Skip(X, Y)) {
        Engine->SkipColumn();
        continue;
      }
      uint8_t R, G, B;
      const RGB &P = Img.At(X, Y);
      Out[static_cast<size_t>(Y) * Img.W + X] = Engine->DitherPixel(P.R, P.G, P.B, R, G, B);
    }
    Engine->StartNextLine();
  }
  return Out;
}

const TDitherMethod kAllMethods[] = {dtClosest, dtFloydSteinberg, dtStucki, dtSierra,
                                     dtJaJuNi,  dtSteveArche,     dtBurkes};

TEST(DitherEngine, ClosestWalksSerpentineAndAnswersTheLookupsIndex) {
  TNetscapeColorLookup Cube;
  Image Img = MakeImage(4, 3, [](int X, int Y) { return RGB{uint8_t(60 * X), uint8_t(90 * Y), 17}; });
  std::vector<int> Visited;
  std::vector<int> Out = Dither(dtClosest, Img, Cube, &Visited);
  EXPECT_EQ(Visited, (std::vector<int>{0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3}));
  for (size_t I = 0; I < Img.Px.size(); ++I) {
    uint8_t R, G, B;
    EXPECT_EQ(Out[I], Cube.MatchColor(Img.Px[I].R, Img.Px[I].G, Img.Px[I].B, R, G, B)) << I;
  }
}

TEST(DitherEngine, SkipColumnAdvancesWithoutALookup) {
  TNetscapeColorLookup Cube;
  TRecordingLookup Rec(Cube);
  TFloydSteinbergDitherer Engine(3, &Rec);
  uint8_t R, G, B;
  Engine.SkipColumn();
  EXPECT_EQ(Engine.CurrentColumn(), 1);
  Engine.DitherPixel(10, 20, 30, R, G, B);
  Engine.SkipColumn();
  EXPECT_EQ(Engine.CurrentColumn(), 3);
  EXPECT_EQ(Rec.Asked.size(), 1u);
  Engine.StartNextLine();
  EXPECT_EQ(Engine.ScanDirection(), -1);
  EXPECT_EQ(Engine.CurrentColumn(), 2);
}

// When every pixel is a palette colour there is no error, so every engine
// answers what the plain lookup answers.
TEST(DitherEngine, EveryEngineMatchesClosestWhenColoursAreInThePalette) {
  TNetscapeColorLookup Cube;
  Image Img = MakeImage(13, 9, [](int X, int Y) {
    return RGB{uint8_t(51 * ((X * 7 + Y) % 6)), uint8_t(51 * ((X + Y * 5) % 6)), uint8_t(51 * ((X * Y) % 6))};
  });
  const std::vector<int> Closest = Dither(dtClosest, Img, Cube);
  for (TDitherMethod M : kAllMethods) EXPECT_EQ(Dither(M, Img, Cube), Closest) << "method " << int(M);
}

// Indices of each engine on a 9 x 6 gradient reduced to the 216-colour cube,
// worked out independently from the kernels' definitions.
TEST(DitherEngine, GoldenIndicesOnAGradient) {
  TNetscapeColorLookup Cube;
  Image Img = MakeImage(9, 6, [](int X, int Y) {
    return RGB{uint8_t(13 + 29 * X), uint8_t(25 + 21 * Y + 7 * X), uint8_t(200 - 9 * X - 23 * Y)};
  });
  struct Case {
    TDitherMethod Method;
    std::vector<int> Expected;
  };
  const Case Cases[] = {
      {dtClosest, {3,   3,   39,  75,  81,  117, 116, 152, 152, 3,   9,   45,  81,  80,  116, 116, 152, 158,
                   9,   8,   44,  80,  80,  122, 122, 157, 157, 8,   8,   50,  86,  85,  121, 121, 157, 157,
                   14,  14,  49,  85,  85,  121, 127, 162, 162, 13,  13,  49,  91,  91,  126, 126, 162, 162}},
      {dtFloydSteinberg,
       {3,   40,  45,  81,  81,  117, 117, 152, 188, 10,  45,  45,  81,  123, 116, 159, 158, 158,
        9,   45,  51,  86,  122, 122, 122, 158, 193, 15,  50,  51,  86,  122, 122, 164, 163, 193,
        14,  50,  50,  91,  91,  127, 163, 163, 199, 14,  55,  86,  91,  91,  127, 163, 168, 162}},
      {dtStucki, {3,   3,   45,  81,  81,  117, 117, 152, 188, 10,  45,  45,  81,  81,  116, 158, 158, 158,
                  9,   45,  51,  86,  122, 122, 158, 158, 193, 14,  50,  86,  86,  86,  122, 158, 163, 199,
                  14,  50,  50,  92,  127, 127, 127, 163, 199, 14,  56,  55,  91,  127, 127, 163, 162, 162}},
      {dtSierra, {3,   3,   39,  81,  81,  117, 116, 152, 188, 10,  45,  45,  81,  81,  117, 158, 158, 158,
                  9,   45,  51,  86,  122, 122, 158, 158, 194, 14,  50,  50,  86,  86,  122, 158, 163, 199,
                  14,  50,  86,  92,  127, 127, 163, 163, 199, 14,  56,  55,  91,  91,  127, 169, 162, 162}},
      {dtJaJuNi, {3,   3,   39,  81,  81,  117, 116, 152, 188, 9,   45,  45,  81,  81,  117, 158, 158, 158,
                  9,   45,  51,  86,  122, 122, 158, 158, 194, 15,  50,  50,  86,  86,  122, 158, 163, 199,
                  14,  50,  86,  92,  127, 127, 127, 163, 199, 14,  55,  55,  91,  91,  127, 163, 162, 198}},
      {dtSteveArche,
       {3,   3,   39,  81,  81,  117, 116, 152, 152, 9,   45,  45,  81,  81,  117, 116, 158, 158,
        9,   45,  51,  86,  86,  122, 158, 158, 193, 14,  50,  50,  86,  122, 122, 157, 163, 199,
        14,  50,  50,  92,  127, 127, 163, 163, 199, 14,  55,  55,  91,  127, 127, 127, 162, 198}},
      {dtBurkes, {3,   4,   45,  81,  81,  117, 117, 152, 188, 10,  45,  45,  81,  117, 117, 158, 158, 158,
                  9,   45,  51,  86,  122, 122, 158, 158, 194, 14,  50,  86,  86,  86,  122, 158, 163, 163,
                  14,  50,  50,  92,  127, 127, 163, 163, 198, 14,  55,  55,  91,  91,  127, 163, 168, 162}},
  };
  for (const Case &C : Cases) EXPECT_EQ(Dither(C.Method, Img, Cube), C.Expected) << "method " << int(C.Method);
}

// FNV-1a over a list of indices.
uint64_t HashIndices(const std::vector<int> &Indices) {
  uint64_t H = 1469598103934665603ull;
  for (int I : Indices) {
    H ^= uint64_t(uint8_t(I));
    H *= 1099511628211ull;
  }
  return H;
}

// Every engine on a larger noisy picture, with the cube (small errors) and
// with the monochrome lookup (large errors, often clamped): pins the output
// of each engine so that a change of how they are built shows at once. The
// hashes were checked against an independent model of the kernels.
TEST(DitherEngine, GoldenHashesOnANoisyPicture) {
  Image Img = MakeImage(67, 41, [](int X, int Y) {
    uint32_t N = uint32_t(X) * 73856093u ^ uint32_t(Y) * 19349663u;
    N ^= N >> 13;
    N *= 0x5bd1e995u;
    N ^= N >> 15;
    return RGB{uint8_t(3 * X + (N & 31)), uint8_t(5 * Y + ((N >> 5) & 63)), uint8_t(255 - 2 * X - 3 * Y + ((N >> 11) & 15))};
  });
  TNetscapeColorLookup Cube;
  TMonochromeLookup Mono;
  struct Case {
    TDitherMethod Method;
    bool Monochrome;
    uint64_t Hash;
  };
  const Case Cases[] = {
      {dtClosest, false, 0x94b46e46471b441eull},
      {dtClosest, true, 0x3727e1d1e7026d02ull},
      {dtFloydSteinberg, false, 0xa0602ab3dda61ecbull},
      {dtFloydSteinberg, true, 0xbb66e2ef89cbb14eull},
      {dtStucki, false, 0xf53d3557aeeea3cbull},
      {dtStucki, true, 0xaa5b2d87a2572f7dull},
      {dtSierra, false, 0x4876f4a1d5d7a13eull},
      {dtSierra, true, 0x82c1c53a33f3b9f2ull},
      {dtJaJuNi, false, 0xe2a36816bd4bf883ull},
      {dtJaJuNi, true, 0x7adc36c1b8a92286ull},
      {dtSteveArche, false, 0x0e725ed4dea5ff35ull},
      {dtSteveArche, true, 0x1244f7dc8931e195ull},
      {dtBurkes, false, 0x678981a31652af6bull},
      {dtBurkes, true, 0x51f2ce089bd40342ull},
  };
  for (const Case &C : Cases) {
    TColorLookup &Lookup = C.Monochrome ? static_cast<TColorLookup &>(Mono) : Cube;
    EXPECT_EQ(HashIndices(Dither(C.Method, Img, Lookup)), C.Hash)
        << "method " << int(C.Method) << (C.Monochrome ? " monochrome" : " cube") << " got 0x" << std::hex
        << HashIndices(Dither(C.Method, Img, Lookup));
  }
}

// A one-pixel-wide image: column 0 in both directions, and the error rows'
// margins absorb what falls outside.
TEST(DitherEngine, OnePixelWideImage) {
  TNetscapeColorLookup Cube;
  Image Img = MakeImage(1, 6, [](int, int Y) {
    return RGB{uint8_t(13 + 40 * Y), uint8_t(200 - 30 * Y), uint8_t(100 + 25 * Y)};
  });
  struct Case {
    TDitherMethod Method;
    std::vector<int> Expected;
  };
  const Case Cases[] = {
      {dtClosest, {20, 56, 51, 87, 117, 154}},    {dtFloydSteinberg, {20, 56, 51, 87, 117, 154}},
      {dtStucki, {20, 56, 51, 87, 118, 154}},     {dtSierra, {20, 56, 51, 87, 118, 154}},
      {dtJaJuNi, {20, 56, 51, 87, 118, 154}},     {dtSteveArche, {20, 56, 51, 87, 117, 154}},
      {dtBurkes, {20, 56, 51, 87, 118, 154}},
  };
  for (const Case &C : Cases) {
    std::vector<int> Visited;
    EXPECT_EQ(Dither(C.Method, Img, Cube, &Visited), C.Expected) << "method " << int(C.Method);
    EXPECT_EQ(Visited, std::vector<int>(6, 0));
  }
}

// Accumulated error pushes a channel past 255; the value is clamped before
// the lookup and the error is measured from the clamped value. The colours
// asked of the lookup (red only; the image is gray) were worked out
// independently; measuring from the unclamped value gives other colours.
TEST(DitherEngine, ClampsBeforeTheLookupAndMeasuresErrorFromTheClampedValue) {
  TMonochromeLookup Mono;
  Image Img = MakeImage(6, 3, [](int X, int Y) {
    const uint8_t V = (X + Y) % 2 == 0 ? 120 : 250;
    return RGB{V, V, V};
  });
  struct Case {
    TDitherMethod Method;
    std::vector<int> Asked;
  };
  const Case Cases[] = {
      {dtFloydSteinberg, {120, 255, 120, 255, 120, 255, 120, 255, 120, 255, 120, 255, 143, 247, 177, 255, 188, 255}},
      {dtStucki, {120, 255, 131, 227, 104, 255, 129, 238, 99, 252, 127, 255, 140, 255, 121, 255, 131, 211}},
      {dtSierra, {120, 255, 131, 232, 106, 255, 132, 238, 101, 255, 128, 242, 114, 252, 113, 255, 134, 224}},
      {dtJaJuNi, {120, 255, 133, 233, 105, 255, 130, 238, 101, 255, 129, 242, 116, 253, 119, 255, 134, 226}},
      {dtBurkes, {120, 255, 135, 221, 97, 255, 130, 232, 88, 249, 127, 255, 136, 255, 129, 238, 90, 243}},
  };
  for (const Case &C : Cases) {
    TRecordingLookup Rec(Mono);
    Dither(C.Method, Img, Rec);
    std::vector<int> Red;
    for (const RGB &P : Rec.Asked) {
      Red.push_back(P.R);
      EXPECT_TRUE(P.R == P.G && P.G == P.B);
    }
    EXPECT_EQ(Red, C.Asked) << "method " << int(C.Method);
  }
}

// With Stucki, a red error of 42 adds 8 x 42 to the next pixel of the row
// (red + 8) and 42 to the pixels two columns aside in the row after next
// (red + 1); every other weight lands where the kernel says.
TEST(DitherEngine, StuckiSpreadsARedErrorOf42) {
  // Answers every colour exactly, except the first, whose red it answers 42
  // too low.
  class TOneErrorLookup final : public TColorLookup {
   public:
    TOneErrorLookup() { FColorCount = 256; }
    uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override {
      Asked.push_back(Red);
      R = First ? uint8_t(Red - 42) : Red;
      G = Green;
      B = Blue;
      First = false;
      return 0;
    }
    bool First = true;
    std::vector<int> Asked;
  } Lookup;
  Image Img = MakeImage(5, 3, [](int, int) { return RGB{100, 0, 0}; });
  Dither(dtStucki, Img, Lookup);
  // Visiting order: row 0 columns 0..4, row 1 columns 4..0, row 2 columns 0..4.
  EXPECT_EQ(Lookup.Asked, (std::vector<int>{100, 108, 104, 100, 100,   //
                                            100, 100, 102, 104, 108,   //
                                            104, 102, 101, 100, 100}));
}

// A skipped column (a transparent pixel of a dithered frame) moves the
// column, not the error cursors: only DitherPixel moves them, so the next
// pixel of the row takes the errors the skipped one would have taken. The
// indices were worked out independently from the engines' definitions.
TEST(DitherEngine, SkippedColumnsLeaveTheErrorCursors) {
  TMonochromeLookup Mono;
  Image Img = MakeImage(6, 4, [](int X, int Y) {
    return RGB{uint8_t((40 + 37 * X + 11 * Y) % 256), uint8_t((90 + 23 * X * Y) % 256),
               uint8_t((200 - 31 * X + 17 * Y + 256) % 256)};
  });
  struct Result {
    TDitherMethod Method;
    std::vector<int> Expected;  // -1: skipped
  };
  struct Case {
    const char *Name;
    std::vector<std::string> Skipped;  // rows from the top, x: skipped
    std::vector<Result> Results;
  };
  const Case Cases[] = {
      {"first column of row 0",
       {"x.....", "......", "......", "......"},
       {
           {dtFloydSteinberg, {-1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
           {dtStucki, {-1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0}},
           {dtSierra, {-1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
           {dtJaJuNi, {-1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0}},
           {dtSteveArche, {-1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
           {dtBurkes, {-1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 1}},
       }},
      {"a run in the middle of every row",
       {"..xx..", "..xx..", "..xx..", "..xx.."},
       {
           {dtFloydSteinberg, {0, 1, -1, -1, 0, 1, 0, 0, -1, -1, 1, 1, 0, 1, -1, -1, 0, 1, 0, 0, -1, -1, 1, 0}},
           {dtStucki, {0, 0, -1, -1, 1, 0, 0, 0, -1, -1, 1, 1, 0, 1, -1, -1, 0, 1, 0, 1, -1, -1, 1, 0}},
           {dtSierra, {0, 0, -1, -1, 1, 0, 0, 0, -1, -1, 1, 1, 0, 1, -1, -1, 0, 1, 0, 1, -1, -1, 1, 0}},
           {dtJaJuNi, {0, 0, -1, -1, 1, 0, 0, 0, -1, -1, 1, 1, 0, 1, -1, -1, 0, 1, 0, 1, -1, -1, 1, 0}},
           {dtSteveArche, {0, 0, -1, -1, 1, 1, 0, 0, -1, -1, 1, 1, 0, 1, -1, -1, 0, 0, 0, 1, -1, -1, 1, 0}},
           {dtBurkes, {0, 0, -1, -1, 1, 0, 0, 0, -1, -1, 1, 1, 0, 1, -1, -1, 0, 1, 0, 0, -1, -1, 1, 0}},
       }},
      {"both ends of a right-to-left row",
       {"......", "x....x", "......", "......"},
       {
           {dtFloydSteinberg, {0, 1, 0, 1, 0, 1, -1, 0, 1, 0, 1, -1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0}},
           {dtStucki, {0, 0, 1, 0, 0, 1, -1, 0, 1, 1, 1, -1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0}},
           {dtSierra, {0, 0, 1, 0, 0, 1, -1, 0, 1, 1, 1, -1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
           {dtJaJuNi, {0, 0, 1, 0, 0, 1, -1, 0, 1, 1, 1, -1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
           {dtSteveArche, {0, 0, 0, 0, 1, 1, -1, 0, 1, 1, 1, -1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
           {dtBurkes, {0, 0, 1, 0, 1, 0, -1, 0, 0, 1, 1, -1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1}},
       }},
      {"a whole row",
       {"......", "xxxxxx", "......", "......"},
       {
           {dtFloydSteinberg, {0, 1, 0, 1, 0, 1, -1, -1, -1, -1, -1, -1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0}},
           {dtStucki, {0, 0, 1, 0, 0, 1, -1, -1, -1, -1, -1, -1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1}},
           {dtSierra, {0, 0, 1, 0, 0, 1, -1, -1, -1, -1, -1, -1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1}},
           {dtJaJuNi, {0, 0, 1, 0, 0, 1, -1, -1, -1, -1, -1, -1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1}},
           {dtSteveArche, {0, 0, 0, 0, 1, 1, -1, -1, -1, -1, -1, -1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0}},
           {dtBurkes, {0, 0, 1, 0, 1, 0, -1, -1, -1, -1, -1, -1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1}},
       }},
  };
  for (const Case &C : Cases)
    for (const Result &R : C.Results) {
      auto Skip = [&C](int X, int Y) { return C.Skipped[size_t(Y)][size_t(X)] == 'x'; };
      EXPECT_EQ(Dither(R.Method, Img, Mono, nullptr, Skip), R.Expected) << C.Name << ", method " << int(R.Method);
    }
}

TEST(DitherEngine, UnknownMethodHasNoEngine) {
  TNetscapeColorLookup Cube;
  EXPECT_EQ(CreateDitherEngine(TDitherMethod(7), 10, &Cube), nullptr);
}

}  // namespace

// Brightness/contrast and hue/saturation on planes with padded strides,
// out of place and in place.
#include <gtest/gtest.h>

#include <vector>

#include "FrameEffects.h"

using namespace quillon;

namespace {

constexpr int W = 5, H = 3, Stride = 8;  // stride larger than the width

// A plane whose padding bytes hold a sentinel, to catch writes past the width.
std::vector<uint8_t> Plane(std::initializer_list<uint8_t> row) {
  std::vector<uint8_t> p(Stride * H, 0xEE);
  for (int y = 0; y < H; ++y) std::copy(row.begin(), row.end(), p.begin() + y * Stride);
  return p;
}

void ExpectRows(const std::vector<uint8_t> &p, std::initializer_list<uint8_t> row) {
  for (int y = 0; y < H; ++y) {
    std::vector<uint8_t> got(p.begin() + y * Stride, p.begin() + y * Stride + W);
    EXPECT_EQ(got, std::vector<uint8_t>(row)) << "row " << y;
    for (int x = W; x < Stride; ++x) EXPECT_EQ(p[y * Stride + x], 0xEE) << "padding touched";
  }
}

TEST(FrameEffects, AdjustEqTable) {
  struct Case {
    int brightness, contrast;
    std::initializer_list<uint8_t> out;
  } cases[] = {
      {0, 0, {0, 1, 128, 254, 255}},         // neutral leaves samples unchanged
      {0, -100, {128, 128, 128, 128, 128}},  // no contrast: everything at the pivot
      {100, 0, {255, 255, 255, 255, 255}},
      {-100, 0, {0, 0, 0, 0, 0}},
      {50, 0, {128, 129, 255, 255, 255}},
      {0, 100, {0, 0, 128, 255, 255}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "brightness " << c.brightness << " contrast " << c.contrast);
    auto src = Plane({0, 1, 128, 254, 255});
    auto dst = Plane({9, 9, 9, 9, 9});
    adjust_eq(dst.data(), Stride, src.data(), Stride, W, H, c.brightness, c.contrast);
    ExpectRows(dst, c.out);
    adjust_eq(src.data(), Stride, W, H, c.brightness, c.contrast);  // in place
    ExpectRows(src, c.out);
  }
}

TEST(FrameEffects, AdjustHue) {
  auto u = Plane({0, 60, 128, 200, 255});
  auto v = Plane({255, 100, 128, 30, 0});

  adjust_hue(u.data(), v.data(), Stride, W, H, 0, 0);  // neutral
  ExpectRows(u, {0, 60, 128, 200, 255});
  ExpectRows(v, {255, 100, 128, 30, 0});

  auto ud = Plane({1, 1, 1, 1, 1}), vd = Plane({1, 1, 1, 1, 1});
  adjust_hue(ud.data(), vd.data(), Stride, u.data(), v.data(), Stride, W, H, 0, -100);  // grey
  ExpectRows(ud, {128, 128, 128, 128, 128});
  ExpectRows(vd, {128, 128, 128, 128, 128});

  // A half turn (hue 100) mirrors both chroma axes; saturation +100 doubles
  // the distance from 128 and clamps.
  adjust_hue(u.data(), v.data(), Stride, W, H, 100, 0);
  ExpectRows(u, {255, 196, 128, 56, 1});
  ExpectRows(v, {1, 156, 128, 226, 255});
  adjust_hue(u.data(), v.data(), Stride, W, H, 0, 100);
  ExpectRows(u, {255, 255, 128, 0, 0});
  ExpectRows(v, {0, 184, 128, 255, 255});
}

}  // namespace

/*
 * Adjusts brightness and contrast on one 8-bit plane, and rotates and scales pairs of chroma
 * samples. Both turn their settings into 16.16 integer factors once per call, so the pixel loops
 * do no floating-point work. The shorter overloads pass the same planes as source and destination.
 */
#include "FrameEffects.h"

#include <cmath>

namespace quillon {
inline namespace FrameEffects {

void adjust_eq(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int height,
               int brightness, int contrast) {
  // v = s * C + B with the contrast pivot at 128. The brightness offset spans
  // -256 .. 256 so that neutral settings leave every sample as it is.
  const int32_t C = static_cast<int32_t>((static_cast<int64_t>(contrast + 100) << 16) / 100);
  // The C >> 9 term is 128 * C / 65536, which holds the pivot still. Contrast 100 with brightness
  // 0 gives C = 131072 and B = 256 - 256 - 128 = -128, so 128 maps to 256 - 128 = 128.
  const int32_t B = (brightness + 100) * 512 / 200 - static_cast<int32_t>(static_cast<uint32_t>(C) >> 9) - 128;
  for (int y = 0; y < height; ++y) {
    const uint8_t *s = src + static_cast<intptr_t>(y) * src_stride;
    uint8_t *d = dst + static_cast<intptr_t>(y) * dst_stride;
    for (int x = 0; x < width; ++x) {
      const int64_t v = ((static_cast<int64_t>(s[x]) * C) >> 16) + B;
      d[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

void adjust_eq(uint8_t *buf, int stride, int width, int height, int brightness, int contrast) {
  adjust_eq(buf, stride, buf, stride, width, height, brightness, contrast);
}

namespace {

inline uint8_t HueSample(int32_t t) {
  // Signed division truncates toward zero, a non-negative value shifts.
  const int32_t q = t < 0 ? t / 65536 : (t >> 16);
  // Bits 8 and 9 catch overshoot on both sides: 300 has bit 8 set and gives 255, -1 has both set
  // and gives 0.
  if (q & 0x300) return q > 0 ? 255 : 0;
  return static_cast<uint8_t>(q & 0xFF);
}

}  // namespace

void adjust_hue(uint8_t *udst, uint8_t *vdst, int dst_stride, const uint8_t *usrc, const uint8_t *vsrc,
                int src_stride, int width, int height, int hue, int saturation) {
  const double f = 65536.0 * (saturation + 100) / 100.0;
  // A hue of 100 is half a turn.
  const double a = hue * M_PI / 100.0;
  const int32_t S = static_cast<int32_t>(std::floor(std::sin(a) * f + 0.5));
  const int32_t C = static_cast<int32_t>(std::floor(std::cos(a) * f + 0.5));
  for (int y = 0; y < height; ++y) {
    const uint8_t *us = usrc + static_cast<intptr_t>(y) * src_stride;
    const uint8_t *vs = vsrc + static_cast<intptr_t>(y) * src_stride;
    uint8_t *ud = udst + static_cast<intptr_t>(y) * dst_stride;
    uint8_t *vd = vdst + static_cast<intptr_t>(y) * dst_stride;
    for (int x = 0; x < width; ++x) {
      // Both samples are read before either is written, as in-place calls need.
      const int32_t u = us[x] - 128;
      const int32_t v = vs[x] - 128;
      // 32-bit wrap-around as the fixed-point scheme expects.
      const uint32_t cu = static_cast<uint32_t>(C) * static_cast<uint32_t>(u);
      const uint32_t sv = static_cast<uint32_t>(S) * static_cast<uint32_t>(v);
      const uint32_t su = static_cast<uint32_t>(S) * static_cast<uint32_t>(u);
      const uint32_t cv = static_cast<uint32_t>(C) * static_cast<uint32_t>(v);
      // 0x808000 is 128.5 in 16.16: it restores the 128 taken off above and rounds.
      const int32_t U = static_cast<int32_t>(cu - sv + 0x808000u);
      const int32_t V = static_cast<int32_t>(su + cv + 0x808000u);
      ud[x] = HueSample(U);
      vd[x] = HueSample(V);
    }
  }
}

void adjust_hue(uint8_t *ubuf, uint8_t *vbuf, int stride, int width, int height, int hue, int saturation) {
  adjust_hue(ubuf, vbuf, stride, ubuf, vbuf, stride, width, height, hue, saturation);
}

}  // namespace FrameEffects
}  // namespace quillon

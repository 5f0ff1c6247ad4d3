// Brightness, contrast, hue and saturation on 8-bit picture planes, in 16.16
// fixed point. Planes are addressed by a start pointer and a line stride in
// bytes; destination and source may be the same plane.
#pragma once

#include <cstdint>

namespace quillon {
inline namespace FrameEffects {

// Brightness and contrast of one plane (nominally -100 .. 100, 0 = unchanged).
void adjust_eq(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int height,
               int brightness, int contrast);
void adjust_eq(uint8_t *buf, int stride, int width, int height, int brightness, int contrast);

// Hue and saturation of a pair of chroma planes (nominally -100 .. 100).
void adjust_hue(uint8_t *udst, uint8_t *vdst, int dst_stride, const uint8_t *usrc, const uint8_t *vsrc,
                int src_stride, int width, int height, int hue, int saturation);
void adjust_hue(uint8_t *ubuf, uint8_t *vbuf, int stride, int width, int height, int hue, int saturation);

}  // namespace FrameEffects
}  // namespace quillon

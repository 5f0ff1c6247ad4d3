// Colour reduction of the GIF codec: turning a true-colour bitmap into an
// 8-bit paletted bitmap before it becomes a GIF frame. The colour lookups map
// a colour to a palette index for the dither engines (GIFDither.h).
#pragma once

#include <cstdint>
#include <memory>

#include "GIFDither.h"

namespace quillon {
inline namespace GIFImage {

// The 216-colour cube of 6 levels per channel (0, 51, ..., 255); index
// r x 36 + g x 6 + b.
class TNetscapeColorLookup final : public TColorLookup {
 public:
  TNetscapeColorLookup();
  uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
};

// 256 grays: index y = (77 Red + 150 Green + 29 Blue) shr 8.
class TGrayScaleLookup final : public TColorLookup {
 public:
  TGrayScaleLookup();
  uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
};

// Black (index 0) and white (index 1), split at half luminance.
class TMonochromeLookup final : public TColorLookup {
 public:
  TMonochromeLookup();
  uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
};

}  // namespace GIFImage
}  // namespace quillon

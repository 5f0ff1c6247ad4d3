#include "GIFReduce.h"

namespace quillon {
inline namespace GIFImage {

// ---------------------------------------------------------------------------
// Lookups without a palette

TNetscapeColorLookup::TNetscapeColorLookup() { FColorCount = 216; }

uint8_t TNetscapeColorLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                         uint8_t &B) {
  const int Rl = (Red + 3) / 51, Gl = (Green + 3) / 51, Bl = (Blue + 3) / 51;
  R = static_cast<uint8_t>(51 * Rl);
  G = static_cast<uint8_t>(51 * Gl);
  B = static_cast<uint8_t>(51 * Bl);
  return static_cast<uint8_t>(Rl * 36 + Gl * 6 + Bl);
}

TGrayScaleLookup::TGrayScaleLookup() { FColorCount = 256; }

uint8_t TGrayScaleLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  const uint8_t Y = static_cast<uint8_t>((77 * Red + 150 * Green + 29 * Blue) >> 8);
  R = G = B = Y;
  return Y;
}

TMonochromeLookup::TMonochromeLookup() { FColorCount = 2; }

uint8_t TMonochromeLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                      uint8_t &B) {
  if (77 * Red + 150 * Green + 29 * Blue <= 32512) {
    R = G = B = 0;
    return 0;
  }
  R = G = B = 255;
  return 1;
}

}  // namespace GIFImage
}  // namespace quillon

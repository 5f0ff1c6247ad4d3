// GIF test helper: LZW codes of given widths packed least significant bit
// first, as they stand in a GIF's image data before the sub-blocks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qtest {

// Each entry is (code, width in bits).
inline std::vector<uint8_t> PackCodes(const std::vector<std::pair<int, int>> &Codes) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : Codes) {
    acc |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) out.push_back(uint8_t(acc));
  return out;
}

}  // namespace qtest

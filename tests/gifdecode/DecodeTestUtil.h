// Helpers of the decoder and optimiser tests: byte strings, code packing,
// sub-blocks, small GIF files, an image that records its warnings, and the
// frames of an animation composited as a viewer shows them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GIFEncoder.h"
#include "GIFImage.h"
#include "GifCodes.h"
#include "TestSupport.h"

namespace gifdecodetest {

using namespace quillon;
using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> Values) {
  Bytes b;
  for (int v : Values) b.push_back(uint8_t(v));
  return b;
}
inline Bytes operator+(Bytes A, const Bytes &Tail) {
  A.insert(A.end(), Tail.begin(), Tail.end());
  return A;
}

// A code and its width in bits.
using TCode = std::pair<int, int>;

// Codes packed least significant bit first.
inline Bytes Pack(const std::vector<TCode> &Codes) { return qtest::PackCodes(Codes); }

// Data as sub-blocks of at most Size bytes, without the terminator.
inline Bytes SubBlocks(const Bytes &Data, int Size) {
  Bytes out;
  for (size_t i = 0; i < Data.size(); i += size_t(Size)) {
    const size_t n = std::min(Data.size() - i, size_t(Size));
    out.push_back(uint8_t(n));
    out.insert(out.end(), Data.begin() + long(i), Data.begin() + long(i + n));
  }
  return out;
}

// The bytes of encoded image data (code size byte, sub-blocks, terminator)
// without the framing.
inline Bytes JoinSubBlocks(const Bytes &Data) {
  Bytes out;
  size_t i = 1;
  while (i < Data.size() && Data[i] != 0) {
    const size_t n = Data[i++];
    out.insert(out.end(), Data.begin() + long(i), Data.begin() + long(std::min(Data.size(), i + n)));
    i += n;
  }
  return out;
}

// Pixels as one row encoded by the codec's LZW encoder: code size byte,
// sub-blocks, terminator.
inline Bytes EncodeLZW(int Bits, const Bytes &Pixels) {
  TMemoryStream s;
  TLZWEncoder().Encode(s, Bits, 1 << Bits, Pixels.data(), false, 1, int(Pixels.size()));
  auto *p = static_cast<const uint8_t *>(s.Memory());
  return Bytes(p, p + s.Size());
}

// A GIF file of one Width x Height frame with a 256-colour global table
// (entry i = (i, 255 - i, i / 2)) and Data as its image data.
inline std::unique_ptr<TMemoryStream> TinyGIF(int Width, int Height, const Bytes &Data) {
  Bytes f = {'G', 'I', 'F', '8', '9', 'a', uint8_t(Width), uint8_t(Width >> 8), uint8_t(Height), uint8_t(Height >> 8),
             0xF7, 0, 0};
  for (int i = 0; i < 256; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  f.insert(f.end(), {0x2C, 0, 0, 0, 0, uint8_t(Width), uint8_t(Width >> 8), uint8_t(Height), uint8_t(Height >> 8), 0});
  f = f + Data + B({';'});
  auto s = std::make_unique<TMemoryStream>();
  s->WriteBuffer(f.data(), int64_t(f.size()));
  s->SetPosition(0);
  return s;
}

// The message of the GIFException f raises; "" when it raises none.
inline std::string GIFError(const std::function<void()> &f) {
  try {
    f();
  } catch (const GIFException &e) {
    return e.Message();
  }
  return "";
}

// An image that records its warnings.
struct TRecordingImage : TGIFImage {
  std::vector<std::string> Warnings;
  TRecordingImage() {
    SetOnGIFWarning([this](TObject *, int, const std::string &Message) { Warnings.push_back(Message); });
  }
  // Freeing frames may warn, after the record is gone.
  ~TRecordingImage() override { SetOnGIFWarning(nullptr); }
};

// A canvas pixel that no frame has painted (or that a disposal cleared).
constexpr uint32_t kUnset = 0xFFFFFFFF;

// The frames of an animation as a viewer shows them: each frame drawn over
// what the previous ones left (transparent pixels let it show through), then
// disposed of as its control block says. Colours are TColor values.
inline std::vector<std::vector<uint32_t>> Composite(TGIFImage &Image) {
  const int sw = Image.Width(), sh = Image.Height();
  std::vector<uint32_t> canvas(size_t(sw) * sh, kUnset);
  std::vector<std::vector<uint32_t>> shown;
  for (int i = 0; i < Image.Images().ItemCount(); ++i) {
    TGIFSubImage *f = Image.Images().ImageAt(i);
    const std::vector<uint32_t> before = canvas;
    if (!f->IsEmpty()) {
      const TGIFColorMap *map = f->EffectiveColorMap();
      const bool transparent = f->HasTransparency() && f->ControlBlock();
      const int t = transparent ? f->ControlBlock()->TransparentIndex() : -1;
      for (int y = 0; y < f->Height(); ++y)
        for (int x = 0; x < f->Width(); ++x) {
          const int sx = f->Left() + x, sy = f->Top() + y;
          const int p = f->Data()[size_t(y) * f->Width() + x];
          if (p == t || sx >= sw || sy >= sh) continue;
          uint32_t c = 0;
          if (p < map->Count()) {
            const uint8_t *rgb = map->Triples() + p * 3;
            c = RGB(rgb[0], rgb[1], rgb[2]);
          }
          canvas[size_t(sy) * sw + sx] = c;
        }
    }
    shown.push_back(canvas);
    const TGIFDisposal disposal = f->ControlBlock() ? f->ControlBlock()->DisposalMethod() : dsUnspecified;
    if (disposal == dsBackground) {
      for (int y = f->Top(); y < std::min(sh, f->Top() + f->Height()); ++y)
        for (int x = f->Left(); x < std::min(sw, f->Left() + f->Width()); ++x) canvas[size_t(y) * sw + x] = kUnset;
    } else if (disposal == dsPrevious) {
      canvas = before;
    }
    if (f->IsEmpty()) shown.pop_back();
  }
  return shown;
}

}  // namespace gifdecodetest

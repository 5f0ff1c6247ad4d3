// The LZW decoder of the codec: reading a frame's image data (code size
// byte, data sub-blocks, terminator) into its pixels.
#include <algorithm>
#include <cstring>

#include "GIFImage.h"

namespace quillon {
inline namespace GIFImage {

namespace {

constexpr int kTableSize = 4096;
constexpr int kStackSize = 8192;
// The last two bytes of the previous sub-block, then up to 255 of the
// current one; 4 more so that a code is always read with one 32-bit load.
constexpr int kBitBufferSize = 2 + 255;
constexpr int kBitBufferSlack = 4;

// The state of one frame's decoding. Pixels of the current string wait on
// the stack: the stack fills from its end downwards, so that the waiting
// pixels lie in display order from FStackTop to the end.
class TLZWDecoder {
 public:
  TLZWDecoder(TStream &Stream, TGIFSubImage &Frame, int CodeSize) : FStream(Stream), FFrame(Frame) {
    FCodeSize = std::min(CodeSize, 8);
    FClearCode = 1 << FCodeSize;
    FEndCode = FClearCode + 1;
    ResetTable();
  }

  // Fills Count pixels at Out in display order; false when the data
  // stopped before (the rest keeps its fill).
  bool Fill(uint8_t *Out, int64_t Count);
  // The next pixel from the stack, or from a new code when it is empty.
  int PopPixel() {
    if (FStackTop < kStackSize) return FStack[FStackTop++];
    return DecodeNext();
  }

 private:
  void ResetTable() {
    FCodeWidth = FCodeSize + 1;
    FTableLimit = 2 * FClearCode;
    FNextFree = FClearCode + 2;
    FStackTop = kStackSize;
  }
  // The next code, or -1 when no more bits can come.
  int ReadCodeBits(int Width) {
    if (FBitPos + Width < FBitCount) {
      uint32_t v;
      std::memcpy(&v, FBits + (FBitPos >> 3), 4);
      const int code = int((v >> (FBitPos & 7)) & ((1u << Width) - 1));
      FBitPos += Width;
      return code;
    }
    return ReadCodeBitsSlow(Width);
  }
  int ReadCodeBitsSlow(int Width);
  // Keeps the last two bytes and reads the next sub-block after them; false
  // when no count byte arrives.
  bool NextSubBlock();
  // Decodes the next code onto the stack: its pixel count, -1 when no data
  // is left, -2 at the end code.
  int DecodeString();
  // The next pixel of a new code, -1 or -2.
  int DecodeNext() {
    const int n = DecodeString();
    if (n < 0) return n;
    return FStack[FStackTop++];
  }
  // Moves the stream past the remaining sub-blocks and their terminator.
  void SkipSubBlocks();

  TStream &FStream;
  TGIFSubImage &FFrame;
  int FCodeSize, FCodeWidth, FClearCode, FEndCode, FNextFree, FTableLimit;
  int FFirstCode = 0, FOldCode = 0;
  int FBitPos = 0, FBitCount = 0, FByteCount = 2;
  int FStackTop = kStackSize;
  bool FTerminatorSeen = false, FDataEnded = false, FFirstCall = true;
  // Once the end code is met, nothing more is read: the data that followed
  // it has been skipped and the stream stands on the next block.
  bool FEndCodeSeen = false;
  uint16_t FPrefix[kTableSize];
  uint8_t FSuffix[kTableSize];
  uint8_t FStack[kStackSize];
  uint8_t FBits[kBitBufferSize + kBitBufferSlack] = {};
};

int TLZWDecoder::ReadCodeBitsSlow(int Width) {
  if (FFirstCall) {
    FFirstCall = false;
    return FClearCode;
  }
  if (FBitPos + Width >= FBitCount) {
    if (FDataEnded) {
      if (FBitPos >= FBitCount) FFrame.ReportWarning(1, sDecodeUnderrun);
      return -1;
    }
    if (!NextSubBlock()) return -1;
    // Sub-blocks may be as short as one byte, too short for a whole code:
    // read on until the code is complete or the data ends.
    while (FBitPos + Width > FBitCount && !FDataEnded)
      if (!NextSubBlock()) return -1;
    if (FBitPos + Width > FBitCount) {
      // The data ended inside the code (or before it): the bits that came
      // make no code, and no pixel comes from bits that never came.
      if (FBitPos >= FBitCount) FFrame.ReportWarning(1, sDecodeUnderrun);
      FBitPos = FBitCount;
      return -1;
    }
  }
  uint32_t v;
  std::memcpy(&v, FBits + (FBitPos >> 3), 4);
  const int code = int((v >> (FBitPos & 7)) & ((1u << Width) - 1));
  FBitPos += Width;
  return code;
}

bool TLZWDecoder::NextSubBlock() {
  FBits[0] = FBits[FByteCount - 2];
  FBits[1] = FBits[FByteCount - 1];
  int count = StreamReadByte(FStream);
  if (count < 0) return false;
  if (count == 0) {
    FTerminatorSeen = true;
    FDataEnded = true;
  }
  const int64_t left = std::max<int64_t>(0, FStream.Size() - FStream.Position());
  if (count > left) {
    FFrame.ReportWarning(1, sPrematureEnd);
    count = int(left);
  }
  ReadExact(FStream, FBits + 2, count);
  FByteCount = count + 2;
  FBitPos = FBitPos - FBitCount + 16;
  FBitCount = (count + 2) * 8;
  return true;
}

void TLZWDecoder::SkipSubBlocks() {
  int count = StreamReadByte(FStream);
  while (count > 0) {
    FStream.Seek(count, soCurrent);
    count = StreamReadByte(FStream);
  }
}

int TLZWDecoder::DecodeString() {
  if (FEndCodeSeen) return -2;
  int code = ReadCodeBits(FCodeWidth);
  if (code < 0) return code;
  if (code == FClearCode) {
    for (int i = 0; i < FClearCode; ++i) {
      FPrefix[i] = 0;
      FSuffix[i] = uint8_t(i);
    }
    std::memset(FPrefix + FClearCode, 0, sizeof(FPrefix[0]) * size_t(kTableSize - FClearCode));
    std::memset(FSuffix + FClearCode, 0, size_t(kTableSize - FClearCode));
    ResetTable();
    do code = ReadCodeBits(FCodeWidth);
    while (code == FClearCode);
    FFirstCode = FOldCode = code;
    if (code < 0) return code;
    // The first code after a clear stands for itself, whatever its value.
    FStack[--FStackTop] = uint8_t(code);
    return 1;
  }
  if (code == FEndCode) {
    FEndCodeSeen = true;
    if (!FTerminatorSeen) SkipSubBlocks();
    return -2;
  }
  const int incoming = code;
  int sp = kStackSize;
  if (code >= FNextFree) {
    FStack[--sp] = uint8_t(FFirstCode);
    code = FOldCode;
  }
  // A chain longer than the table can only come back to a code already
  // walked: damaged data, refused before the stack would overflow.
  while (code >= FClearCode) {
    if (sp == 1) RaiseGIFError(sDecodeCircular);
    FStack[--sp] = FSuffix[code];
    const int prefix = FPrefix[code];
    if (prefix == code) RaiseGIFError(sDecodeCircular);
    code = prefix;
  }
  FFirstCode = FSuffix[code];
  FStack[--sp] = uint8_t(FFirstCode);
  if (FNextFree < kTableSize) {
    FPrefix[FNextFree] = uint16_t(FOldCode);
    FSuffix[FNextFree] = uint8_t(FFirstCode);
    if (++FNextFree >= FTableLimit && FTableLimit < kTableSize) {
      FTableLimit *= 2;
      ++FCodeWidth;
    }
  }
  FOldCode = incoming;
  FStackTop = sp;
  return kStackSize - sp;
}

bool TLZWDecoder::Fill(uint8_t *Out, int64_t Count) {
  while (Count > 0) {
    int waiting = kStackSize - FStackTop;
    if (waiting == 0) {
      waiting = DecodeString();
      if (waiting < 0) return false;
    }
    const uint8_t *src = FStack + FStackTop;
    if (waiting <= Count) {
      // Most strings are short: copy them without a call.
      if (waiting <= 8) {
        for (int i = 0; i < waiting; ++i) Out[i] = src[i];
      } else {
        std::memcpy(Out, src, size_t(waiting));
      }
      Out += waiting;
      Count -= waiting;
      FStackTop = kStackSize;
    } else {
      std::memcpy(Out, src, size_t(Count));
      FStackTop += int(Count);
      Count = 0;
    }
  }
  return true;
}

}  // namespace

void TGIFSubImage::DecompressData(TStream &Stream) {
  AllocateData();
  const uint8_t fill = FHasTransparency && FControlBlock ? FControlBlock->TransparentIndex() : 0;
  if (fill != 0 && FIndexes) std::memset(FIndexes.get(), fill, size_t(FPixelBytes));
  const int codeSize = StreamReadByte(Stream);
  if (codeSize < 0) return;
  TLZWDecoder decoder(Stream, *this, codeSize);
  uint8_t *pixels = FIndexes.get();
  const int width = FWidth, height = FHeight;
  try {
    if (pixels) {
      if (!IsInterlaced()) {
        decoder.Fill(pixels, FPixelBytes);
      } else {
        int row = 0, step = 8, pass = 0;
        for (int done = 0; done < height; ++done) {
          if (!decoder.Fill(pixels + int64_t(row) * width, width)) break;
          row += step;
          while (row >= height && pass < 4) {
            if (pass > 0) step /= 2;
            ++pass;
            row = step / 2;
          }
        }
      }
    }
  } catch (...) {
    // The data after the last pixel is still passed over; a second error
    // there does not replace the first.
    try {
      decoder.PopPixel();
    } catch (...) {
    }
    throw;
  }
  decoder.PopPixel();
}

}  // namespace GIFImage
}  // namespace quillon

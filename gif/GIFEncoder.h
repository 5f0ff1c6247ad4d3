// Writing a frame's image data: the code size byte, the variable-width codes
// packed least significant bit first into sub-blocks of at most 255 bytes,
// and the 0 byte that ends them. TLZWEncoder compresses with a hashed string
// table; TRLEEncoder sends runs of equal pixels with codes every GIF decoder
// expands correctly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "GIFCommon.h"

namespace quillon {
inline namespace GIFImage {

// A write-through stream of the codec. Reading, writing and seeking raise
// Exception "Invalid stream operation" unless a descendant allows them.
class TGIFStream : public TStream {
 public:
  TGIFStream(TStream &Target, TGIFWarning WarningSink)
      : FWarningSink(std::move(WarningSink)), FTarget(Target) {}
  int64_t Read(void *Buffer, int64_t Count) override;
  int64_t Write(const void *Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

 protected:
  TGIFWarning FWarningSink;
  TStream &FTarget;
  uint8_t FBlockBuffer[256] = {};  // count byte, then up to 255 data bytes
  int FBlockFill = 1;              // next free byte; 1 when empty
};

// Packs what is written into data sub-blocks: each 255 bytes go out as one
// block at once; the last, shorter block when the writer is closed or freed.
class TGIFWriter : public TGIFStream {
 public:
  using TGIFStream::TGIFStream;
  // Flushes a pending block; a failure to write it is dropped here (call
  // Close to see it).
  ~TGIFWriter() override;

  int64_t Write(const void *Buffer, int64_t Count) override;
  void PutByte(uint8_t Value) {
    FPending = true;
    FBlockBuffer[FBlockFill++] = Value;
    if (FBlockFill == 256) FlushBlock();
  }
  void FlushBlock();
  // Writes the pending block, if any.
  void Close() {
    if (FPending) FlushBlock();
  }

 private:
  bool FPending = false;
};

// Collects what is written and passes it on to Target in blocks of
// BufferSize bytes, so that saving a file takes a few large writes instead
// of one per block of the file. Flush passes on what is pending; the
// destructor flushes too (a failure there is dropped: call Flush to see it).
// Reading, seeking and the size flush first and then go to Target.
class TGIFBufferedWriter : public TStream {
 public:
  static constexpr int64_t BufferSize = 64 * 1024;

  explicit TGIFBufferedWriter(TStream &Target);
  ~TGIFBufferedWriter() override;
  TGIFBufferedWriter(const TGIFBufferedWriter &) = delete;
  TGIFBufferedWriter &operator=(const TGIFBufferedWriter &) = delete;

  int64_t Read(void *Buffer, int64_t Count) override;
  int64_t Write(const void *Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;
  void Flush();

 private:
  TStream &FTarget;
  std::unique_ptr<uint8_t[]> FBuffer;
  int64_t FFill = 0;
};

// The string table of the LZW encoder: 8009 slots of key shl 12 or code; a
// slot whose upper 20 bits are all ones is free. Keys are (code shl 8) or
// pixel, so a key never reaches 0xFFFFF.
class THashTable {
 public:
  static constexpr int kSlots = 8009;
  static constexpr uint32_t kAbsent = 0xFFFF;

  // ((Code xor (Code shr 4)) shl 8) mod 8009 for every code: the slot of a
  // key is this plus its low byte, less 8009 when that passes the end.
  static constexpr std::array<uint16_t, 4096> kCodePart = [] {
    std::array<uint16_t, 4096> t{};
    for (uint32_t code = 0; code < 4096; ++code) t[code] = uint16_t(((code ^ (code >> 4)) << 8) % kSlots);
    return t;
  }();

  THashTable() { Clear(); }
  void Clear();
  void Store(uint32_t Key, uint32_t Code) { Store(Key, Code, Hash(Key)); }
  // The same with the key's slot given.
  void Store(uint32_t Key, uint32_t Code, uint32_t Slot) {
    uint32_t h = Slot;
    for (int n = 0; n < kProbeLimit; ++n) {
      if (FSlots[h] >= kFreeSlot) {
        FSlots[h] = (Key << 12) | (Code & 0xFFF);
        return;
      }
      h = NextSlot(h);
    }
    StoreBeyondCycle(Key, Code);
  }
  // The slot of Key: (Key xor (Key shr 4)) mod 8009.
  static uint32_t Hash(uint32_t Key) { return (Key ^ (Key >> 4)) % kSlots; }
  // The same for the key (Code shl 8) or Pixel, without a division: the
  // part of Code comes from a table, so that the slot of the next key is
  // ready a few cycles after the code is found.
  // Code is below 4096 and Pixel below 256.
  static uint32_t HashOf(uint32_t Code, uint32_t Pixel) {
    uint32_t h = kCodePart[Code] + ((((Code & 0xF) << 4) ^ Pixel ^ (Pixel >> 4)) & 0xFF);
    // Rarely true: a predicted branch keeps the wrap off the dependency chain.
    if (__builtin_expect(h >= uint32_t(kSlots), 0)) h -= kSlots;
    return h;
  }

  // The code stored for Key, or kAbsent.
  uint32_t Find(uint32_t Key) const { return Find(Key, Hash(Key)); }
  // The same with the key's slot given.
  uint32_t Find(uint32_t Key, uint32_t Slot) const {
    uint32_t h = Slot;
    const uint32_t tag = Key << 12;
    for (int n = 0; n < kProbeLimit; ++n) {
      uint32_t s = FSlots[h];
      if (s >= kFreeSlot) return kAbsent;
      if ((s & 0xFFFFF000u) == tag) return s & 0xFFF;
      h = NextSlot(h);
    }
    return FindBeyondCycle(tag);
  }

 private:
  static constexpr uint32_t kFreeSlot = 0xFFFFF000u;
  // Slot 0 plus one whole probe cycle; a key whose cycle is full goes to the
  // first free slot in slot order (only tables of 6 or fewer bits per pixel
  // hold more strings than a cycle has slots).
  static constexpr int kProbeLimit = 4005;

  static uint32_t NextSlot(uint32_t H) {
    if (H == 0) return kSlots - 1;
    uint32_t n = 2 * H;
    return n >= uint32_t(kSlots) ? n - kSlots : n;
  }
  uint32_t FindBeyondCycle(uint32_t Tag) const;
  void StoreBeyondCycle(uint32_t Key, uint32_t Code);

  uint32_t FSlots[kSlots];
};

// Common part of the two encoders: arguments, bit packing and the walk over
// the pixels (rows in storage order or in the four interlace passes).
class TGIFEncoder : public TObject {
 public:
  ~TGIFEncoder() override = default;

  // Writes the code size byte, the sub-blocks and the 0 terminator. Pixels
  // are Width x Height bytes, rows from the top; a pixel at or above
  // ColorCount raises GIFException "Color not in color table" (the stream
  // then holds a partial file without its terminator).
  void Encode(TStream &Stream, int Bits, int ColorCount, const uint8_t *Pixels, bool Interlaced, int Height,
              int Width);

  const TGIFWarning &WarningSink() const { return FWarningSink; }
  void SetWarningSink(TGIFWarning Sink) { FWarningSink = std::move(Sink); }

 protected:
  TGIFEncoder() = default;

  virtual void EmitCode(int Code);
  virtual void EmitClear();
  virtual void EncodePixels() = 0;

  // Base bit packing; the end code also sends the bits left (when any).
  void PackCode(int Code) {
    // Bits above FBitCount are always 0 (bytes leave by shifting), so the
    // code is simply or'ed in above the waiting bits.
    FBitAccumulator |= uint32_t(Code) << FBitCount;
    FBitCount += FCodeWidth;
    while (FBitCount >= 8) {
      FBlockWriter->PutByte(uint8_t(FBitAccumulator));
      FBitAccumulator >>= 8;
      FBitCount -= 8;
    }
    if (Code == FEndValue && FBitCount > 0) {
      FBlockWriter->PutByte(uint8_t(FBitAccumulator));
      FBitAccumulator = 0;
      FBitCount = 0;
    }
  }

  // The pixel at FPixelPos, checked against the colour count.
  int TakePixel() {
    int p = *FPixelPos++;
    if (p >= FIndexLimit) RaiseGIFError(sInvalidColor);
    return p;
  }
  // Whether another pixel follows; moves FPixelPos to the next row of the
  // walk when the current one is done.
  bool AdvancePixel() {
    if (--FRowLeft > 0) return true;
    return NextRow();
  }

  TGIFWarning FWarningSink;
  int32_t FIndexLimit = 0;
  uint8_t FPixelBits = 0;
  TStream *FTarget = nullptr;
  int32_t FFrameWidth = 0;
  int32_t FFrameHeight = 0;
  bool FInterlaced = false;
  const uint8_t *FPixelData = nullptr;
  TGIFWriter *FBlockWriter = nullptr;
  uint32_t FBitAccumulator = 0;
  int32_t FBitCount = 0;
  bool FJustCleared = false;
  int32_t FCodeWidth = 0;
  int32_t FStartWidth = 0;
  int32_t FWidthLimit = 0;
  int32_t FClearValue = 0;
  int32_t FEndValue = 0;
  int32_t FFirstFree = 0;
  const uint8_t *FPixelPos = nullptr;
  int64_t FRowLeft = 0;
  int32_t FRow = 0;
  int32_t FPassIndex = 0;

 private:
  bool NextRow();
};

// GIF LZW with the hashed string table: a clear code first, codes growing
// from Bits + 1 to 12 bits, a clear code whenever the table is full.
class TLZWEncoder final : public TGIFEncoder {
 public:
  TLZWEncoder() = default;

 protected:
  void EmitCode(int Code) override;
  void EmitClear() override;
  void EncodePixels() override;

 private:
  void Emit(int Code) {
    PackCode(Code);
    if (FNextCode > FWidthLimit || FJustCleared) {
      if (FJustCleared) {
        FCodeWidth = FStartWidth;
        FWidthLimit = (1 << FCodeWidth) - 1;
        FJustCleared = false;
      } else {
        ++FCodeWidth;
        FWidthLimit = FCodeWidth == 12 ? 4096 : (1 << FCodeWidth) - 1;
      }
    }
  }

  uint16_t FCurrent = 0;
  uint16_t FNextCode = 0;
  std::unique_ptr<THashTable> FStringTable;
};

// Run-length codes: after a clear, a run is sent as codes for runs of 1, 2,
// 3 ... pixels, which build table entries holding those runs; later runs of
// the same pixel reuse the longest entry. Every code is one a standard LZW
// decoder expands into the run.
class TRLEEncoder final : public TGIFEncoder {
 public:
  TRLEEncoder() = default;

  static int64_t IntSqrt(int64_t N);
  // Codes needed to send Count pixels as runs growing 1, 2, 3 ... with a
  // table of Room entries between clears.
  static int64_t TriangleCount(int64_t Count, int64_t Room);

 protected:
  void EmitClear() override;
  void EncodePixels() override;

 private:
  void EmitPlain(int Code);
  void RaiseClearLimit() { FClearAt = FCodeRoom; }
  void RestoreClearLimit();
  void FlushRunAfterClear(int64_t Count);
  void FlushRunByClearOrRepeat(int64_t Count);
  void FlushRunWithTable(int64_t Count);
  void FlushRun(int64_t Count);

  int32_t FCodeRoom = 0;
  int32_t FWidenAtInit = 0;
  int32_t FClearAtInit = 0;
  int32_t FRunPixel = -1;
  int32_t FLongestRun = 0;
  int32_t FRunTablePixel = -1;
  int32_t FCodesSinceClear = 0;
  int32_t FClearAt = 0;
  int32_t FWidenAt = 0;
};

}  // namespace GIFImage
}  // namespace quillon

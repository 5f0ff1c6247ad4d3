/*
 * Writes the image data of a GIF frame as a code size byte, a chain of length-prefixed blocks
 * holding variable-width codes, and a closing zero byte. Encode sets up the shared state and calls
 * EncodePixels, which walks the pixels span by span and sends codes through a block writer that
 * lives for that call. The LZW encoder looks up growing strings in a hash table, while the
 * run-length encoder uses table entries for runs of one colour. A separate buffered stream gathers
 * small writes before they reach their target.
 */
#include "GIFEncoder.h"

#include <algorithm>
#include <cstring>

namespace quillon {
inline namespace GIFImage {

// ---------------------------------------------------------------------------
// Streams

int64_t TGIFStream::Read(void *, int64_t) { throw Exception(sInvalidStream); }
// A call that reaches this default throws instead of reporting a short count.
int64_t TGIFStream::Write(const void *, int64_t) { throw Exception(sInvalidStream); }
int64_t TGIFStream::Seek(int64_t, TSeekOrigin) { throw Exception(sInvalidStream); }

// Close can throw when the target fails, and an exception leaving a destructor ends the program. A
// caller that needs to see the failure calls Close itself, as Encode does.
TGIFWriter::~TGIFWriter() {
  try {
    Close();
  } catch (...) {
  }
}

// Byte 0 of the buffer is kept for the length, so an empty block has fill 1 and a full one holds
// 255 data bytes. Writing 300 bytes to an empty block sends 255 and leaves 45, with fill 46.
int64_t TGIFWriter::Write(const void *Buffer, int64_t Count) {
  const uint8_t *p = static_cast<const uint8_t *>(Buffer);
  int64_t left = Count;
  while (left > 0) {
    FPending = true;
    int n = int(std::min<int64_t>(left, 256 - FBlockFill));
    std::memcpy(FBlockBuffer + FBlockFill, p, size_t(n));
    FBlockFill += n;
    p += n;
    left -= n;
    if (FBlockFill == 256) FlushBlock();
  }
  return Count;
}

// Needs at least one data byte, since a length of 0 would end the chain for a GIF reader. The
// state is reset before the write, so a block whose write throws is not sent again.
void TGIFWriter::FlushBlock() {
  FBlockBuffer[0] = uint8_t(FBlockFill - 1);
  int n = FBlockFill;
  FBlockFill = 1;
  FPending = false;
  FTarget.WriteBuffer(FBlockBuffer, n);
}

TGIFBufferedWriter::TGIFBufferedWriter(TStream &Target)
    : FTarget(Target), FBuffer(std::make_unique<uint8_t[]>(size_t(BufferSize))) {}

// The target must outlive this object, because held bytes are written here. Errors are swallowed,
// so call Flush first to learn of them.
TGIFBufferedWriter::~TGIFBufferedWriter() {
  try {
    Flush();
  } catch (...) {
  }
}

void TGIFBufferedWriter::Flush() {
  if (FFill == 0) return;
  const int64_t n = FFill;
  FFill = 0;
  FTarget.WriteBuffer(FBuffer.get(), n);
}

int64_t TGIFBufferedWriter::Write(const void *Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Held bytes go out first to keep the order. Data that exactly fills the buffer is copied and
  // waits for a later flush.
  if (FFill + Count > BufferSize) {
    Flush();
    // What fills a buffer on its own goes out as it is.
    if (Count >= BufferSize) {
      FTarget.WriteBuffer(Buffer, Count);
      return Count;
    }
  }
  std::memcpy(FBuffer.get() + FFill, Buffer, size_t(Count));
  FFill += Count;
  return Count;
}

int64_t TGIFBufferedWriter::Read(void *Buffer, int64_t Count) {
  Flush();
  return FTarget.Read(Buffer, Count);
}

int64_t TGIFBufferedWriter::Seek(int64_t Offset, TSeekOrigin Origin) {
  // A plain position query needs no flush: with the target at 1000 and 24 bytes held, the answer
  // is 1024. A negative result is passed on unchanged.
  if (Origin == soCurrent && Offset == 0) {
    const int64_t at = FTarget.Seek(0, soCurrent);
    return at < 0 ? at : at + FFill;
  }
  Flush();
  return FTarget.Seek(Offset, Origin);
}

int64_t TGIFBufferedWriter::Size() {
  Flush();
  return FTarget.Size();
}

void TGIFBufferedWriter::SetSize(int64_t NewSize) {
  // Flushing after the resize could write held bytes past the new end.
  Flush();
  FTarget.SetSize(NewSize);
}

// ---------------------------------------------------------------------------
// String table

void THashTable::Clear() { std::memset(FSlots, 0xFF, sizeof FSlots); }

void THashTable::StoreBeyondCycle(uint32_t Key, uint32_t Code) {
  for (int i = 0; i < kSlots; ++i)
    if (FSlots[i] >= kFreeSlot) {
      // A slot packs the 20-bit key above the 12-bit code: key 0x10203 with code 0x104 becomes
      // 0x10203104.
      FSlots[i] = (Key << 12) | (Code & 0xFFF);
      return;
    }
  // A table never holds more than 4089 strings, so a free slot exists.
}

uint32_t THashTable::FindBeyondCycle(uint32_t Tag) const {
  for (int i = 0; i < kSlots; ++i) {
    uint32_t s = FSlots[i];
    // Stopping at the first free slot is right because StoreBeyondCycle fills the lowest free one.
    // This holds as long as slots are emptied all at once, by Clear.
    if (s >= kFreeSlot) return kAbsent;
    if ((s & 0xFFFFF000u) == Tag) return s & 0xFFF;
  }
  return kAbsent;
}

// ---------------------------------------------------------------------------
// Encoder base

void TGIFEncoder::Encode(TStream &Stream, int Bits, int ColorCount, const uint8_t *Pixels, bool Interlaced,
                         int Height, int Width) {
  // Codes are at most 12 bits, so pixels have at most 8; a colour count
  // beyond what the code size can carry would make pixels collide with the
  // clear and end codes, so it is cut to 2^bits.
  FPixelBits = uint8_t(std::clamp(Bits, 2, 8));
  FIndexLimit = std::min(ColorCount, 1 << FPixelBits);
  FTarget = &Stream;
  FFrameWidth = Width;
  FFrameHeight = Height;
  FInterlaced = Interlaced;
  FPixelData = Pixels;
  FStartWidth = FPixelBits + 1;

  StreamWriteByte(Stream, FPixelBits);

  // For 8-bit pixels this gives width 9, limit 511, clear code 256, end code 257 and first free
  // code 258.
  FCodeWidth = FStartWidth;
  FWidthLimit = (1 << FCodeWidth) - 1;
  FClearValue = 1 << (FStartWidth - 1);
  FEndValue = FClearValue + 1;
  FFirstFree = FClearValue + 2;
  FBitAccumulator = 0;
  FBitCount = 0;
  FJustCleared = false;
  // Without interlacing the whole image counts as one row; the product is taken in 64 bits so that
  // large frames do not overflow.
  FRowLeft = Interlaced ? int64_t(Width) : int64_t(Width) * Height;
  FRow = 0;
  FPassIndex = 0;
  FPixelPos = Pixels;

  TGIFWriter writer(Stream, FWarningSink);
  FBlockWriter = &writer;
  try {
    // An empty image skips EncodePixels, which takes its first pixel unchecked, but still gets an
    // end code.
    if (Pixels && Width > 0 && Height > 0) EncodePixels();
    EmitCode(FEndValue);
    writer.Close();
  } catch (...) {
    FBlockWriter = nullptr;
    throw;  // the writer flushes what it holds as it goes
  }
  FBlockWriter = nullptr;
  StreamWriteByte(Stream, 0);
}

void TGIFEncoder::EmitCode(int Code) { PackCode(Code); }

void TGIFEncoder::EmitClear() {
  FJustCleared = true;
  EmitCode(FClearValue);
}

bool TGIFEncoder::NextRow() {
  if (!FInterlaced) return false;
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  FRowLeft = FFrameWidth;
  FRow += kStep[FPassIndex];
  // A loop, because small images can skip whole passes. Height 5 gives rows 0, 4, 2, 1, 3; height
  // 1 runs through all the passes and ends.
  while (FRow >= FFrameHeight) {
    if (++FPassIndex > 3) return false;
    FRow = kStart[FPassIndex];
  }
  FPixelPos = FPixelData + int64_t(FRow) * FFrameWidth;
  return true;
}

// ---------------------------------------------------------------------------
// LZW

void TLZWEncoder::EmitCode(int Code) { Emit(Code); }

void TLZWEncoder::EmitClear() {
  FJustCleared = true;
  Emit(FClearValue);
  // A decoder forgets its strings at the clear code, so table and next code must start over with
  // it.
  FStringTable->Clear();
  FNextCode = uint16_t(FClearValue + 2);
}

// Every found string feeds the next key's slot, so the loop runs at the speed
// of that chain: keep the rare wrap of the slot a predicted branch rather
// than a conditional move on the chain.
__attribute__((optimize("no-if-conversion", "no-if-conversion2"))) void TLZWEncoder::EncodePixels() {
  FStringTable = std::make_unique<THashTable>();
  // Frees the table also when a bad pixel or a failed write throws.
  struct Release {
    std::unique_ptr<THashTable> &Table;
    ~Release() { Table.reset(); }
  } release{FStringTable};
  THashTable &table = *FStringTable;
  const uint32_t limit = uint32_t(FIndexLimit);

  EmitClear();
  uint32_t current = uint32_t(TakePixel());
  // The walk goes span by span (the whole buffer, or one row when
  // interlaced) with the position in registers; AdvancePixel moves on to
  // the next span.
  const uint8_t *p = FPixelPos;
  // The pixel just taken is still counted in FRowLeft, hence the - 1.
  const uint8_t *end = p + (FRowLeft - 1);
  for (;;) {
    if (p == end) {
      FPixelPos = p;
      FRowLeft = 1;
      if (!AdvancePixel()) break;
      p = FPixelPos;
      end = p + FRowLeft;
    }
    uint32_t c = *p++;
    // An unchecked index could pass for a control code: with 2-bit pixels, 4 is the clear code.
    if (c >= limit) RaiseGIFError(sInvalidColor);
    uint32_t key = (current << 8) | c;
    uint32_t slot = THashTable::HashOf(current, c);
    uint32_t code = table.Find(key, slot);
    if (code != THashTable::kAbsent) {
      current = code;
      continue;
    }
    Emit(int(current));
    current = c;
    // Code 4095 is not assigned. With 8-bit pixels the table takes 258 to 4094, 3837 strings,
    // before it is cleared.
    if (FNextCode >= 4095) {
      EmitClear();
    } else {
      table.Store(key, FNextCode, slot);
      ++FNextCode;
    }
  }
  FCurrent = uint16_t(current);
  Emit(int(current));
}

// ---------------------------------------------------------------------------
// Run-length codes

int64_t TRLEEncoder::IntSqrt(int64_t N) {
  if (N < 2) return N;
  // The start value is a power of two above the root, and Newton steps bring it down: for 100 it
  // goes 16, 11, 10. The r + 1 test stops it swinging between two neighbours.
  int64_t r = 1;
  for (int64_t m = N; m > 0; m /= 4) r *= 2;
  for (int i = 0; i < 128; ++i) {
    int64_t s = (N / r + r) / 2;
    if (s == r || s == r + 1) break;
    r = s;
  }
  return r;
}

// Counts the codes for a run built from an empty table, where successive codes cover 1, 2, 3 and
// more pixels. Ten pixels take 4 codes, eleven take 5. Room caps the codes per table: with Room 4,
// 23 pixels take two tables of 4 codes plus 2.
int64_t TRLEEncoder::TriangleCount(int64_t Count, int64_t Room) {
  int64_t answer = 0;
  int64_t cost = Room * (Room + 1) / 2;
  if (cost > 0) {
    answer = Count / cost * Room;
    Count %= cost;
  }
  if (Count > 0) {
    int64_t s = IntSqrt(Count);
    while (s > 0 && s * (s + 1) >= 2 * Count) --s;
    while (s * (s + 1) < 2 * Count) ++s;
    answer += s;
  }
  return answer;
}

void TRLEEncoder::EmitClear() {
  FWidenAt = FWidenAtInit;
  FClearAt = FClearAtInit;
  FCodesSinceClear = 0;
  FLongestRun = 0;
  TGIFEncoder::EmitClear();
  // The width goes back after the clear code is out, as a decoder still reads that code at the old
  // width.
  FCodeWidth = FStartWidth;
}

void TRLEEncoder::EmitPlain(int Code) {
  FJustCleared = false;
  PackCode(Code);
  ++FCodesSinceClear;
  // Keeps in step with the decoder, which adds one entry per code after the first. With 8-bit
  // pixels the width becomes 10 after 255 codes and 11 after 767.
  if (FCodesSinceClear == FWidenAt) {
    FWidenAt += 1 << FCodeWidth;
    ++FCodeWidth;
  }
  if (FCodesSinceClear >= FClearAt) EmitClear();
}

void TRLEEncoder::RestoreClearLimit() {
  FClearAt = FClearAtInit;
  // The count may have passed the normal limit while it was raised, so the overdue clear is sent
  // now.
  if (FCodesSinceClear >= FClearAt) EmitClear();
}

void TRLEEncoder::FlushRunAfterClear(int64_t Count) {
  RaiseClearLimit();
  FRunTablePixel = FRunPixel;
  // n is the longest run the next code can cover. For 8-bit pixels a run of 10 becomes the pixel,
  // 258, 259, 260; for 8 the last code is 258 again, for the 2 pixels left.
  int64_t n = 1;
  while (Count > 0) {
    if (n == 1) {
      FLongestRun = 1;
      EmitPlain(FRunPixel);
      Count -= 1;
    } else if (Count >= n) {
      FLongestRun = int32_t(n);
      EmitPlain(int(FFirstFree + n - 2));
      Count -= n;
    } else if (Count == 1) {
      ++FLongestRun;
      EmitPlain(FRunPixel);
      Count = 0;
    } else {
      ++FLongestRun;
      EmitPlain(int(FFirstFree + Count - 2));
      Count = 0;
    }
    // EmitPlain may have cleared the table, and then the run entries have to be built again from
    // one pixel.
    n = FCodesSinceClear == 0 ? 1 : n + 1;
  }
  RestoreClearLimit();
}

void TRLEEncoder::FlushRunByClearOrRepeat(int64_t Count) {
  // A run of 5 costs 1 + 3 codes after a clear and so beats five plain ones; at 4 both cost the
  // same and the pixel is repeated.
  if (1 + TriangleCount(Count, FCodeRoom) < Count) {
    EmitClear();
    FlushRunAfterClear(Count);
  } else {
    for (int64_t i = 0; i < Count; ++i) EmitPlain(FRunPixel);
  }
}

void TRLEEncoder::FlushRunWithTable(int64_t Count) {
  // With a longest entry of 5, a run of 23 takes four repeats and one code for the remaining 3.
  // Starting over would take 1 + 7 codes, so the table is kept.
  int64_t repeats = Count / FLongestRun;
  int64_t rest = Count % FLongestRun;
  int64_t restCodes = rest > 0 ? 1 : 0;
  if (FCodesSinceClear + repeats + restCodes > FCodeRoom) {
    repeats = FCodeRoom - FCodesSinceClear;
    rest = Count - repeats * FLongestRun;
    restCodes = 1 + TriangleCount(rest, FCodeRoom);
  }
  if (1 + TriangleCount(Count, FCodeRoom) < repeats + restCodes) {
    EmitClear();
    FlushRunAfterClear(Count);
    return;
  }
  RaiseClearLimit();
  // Saved because a clear inside EmitPlain sets FLongestRun to 0, while the pixels left are
  // counted with the old length.
  const int longest = FLongestRun;
  for (int64_t i = 0; i < repeats; ++i) {
    if (FJustCleared) {
      // The table is gone: what remains starts over after the clear.
      rest += (repeats - i) * longest;
      break;
    }
    EmitPlain(FFirstFree + longest - 2);
  }
  if (rest > 0) {
    if (FJustCleared)
      FlushRunAfterClear(rest);
    else if (rest > FLongestRun)
      FlushRunByClearOrRepeat(rest);  // no entry holds a run that long
    else if (rest == 1)
      EmitPlain(FRunPixel);
    else
      EmitPlain(int(FFirstFree + rest - 2));
  }
  RestoreClearLimit();
}

// Count must be at least 1. Run entries are usable just for the colour they were built from, hence
// the FRunTablePixel test.
void TRLEEncoder::FlushRun(int64_t Count) {
  if (Count == 1)
    EmitPlain(FRunPixel);
  else if (FJustCleared)
    FlushRunAfterClear(Count);
  else if (FLongestRun > 1 && FRunTablePixel == FRunPixel)
    FlushRunWithTable(Count);
  else
    FlushRunByClearOrRepeat(Count);
}

void TRLEEncoder::EncodePixels() {
  // These limits must be set before EmitClear, which copies them. With 8-bit pixels the clear
  // comes at 254 codes, one before the widening at 255, so codes stay 9 bits wide unless the limit
  // is raised.
  FWidenAtInit = FClearValue - 1;
  FClearAtInit = FPixelBits <= 3 ? 9 : FClearValue - 2;
  FCodeRoom = 4095 - FFirstFree;
  EmitClear();
  FRunPixel = -1;
  int64_t run = 0;
  do {
    int p = TakePixel();
    if (run > 0 && p != FRunPixel) {
      FlushRun(run);
      run = 0;
    }
    if (run == 0) FRunPixel = p;
    ++run;
  } while (AdvancePixel());
  // The last run has no following colour to trigger its flush.
  FlushRun(run);
}

}  // namespace GIFImage
}  // namespace quillon

/*
 * Holds one colour table as packed red, green, blue bytes in a malloc block, with its count,
 * capacity and a sorted flag beside it. The imports and ReadTable empty the table first, reserve
 * room, fill it and set the count last, while AppendColor grows it one colour at a time.
 * SortByUsage takes pixel counts from the derived class, has it remap the pixels and then moves
 * the colours to match. ClearColors and ReadTable do not call NotifyChanged themselves.
 */
#include "GIFColorMap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quillon {
inline namespace GIFImage {

// 5 colours give 3 bits, since 4 is too few and 8 is enough; a count above 256 still gives 8.
int BitsForColorCount(int Count) {
  if (Count <= 0) return 0;
  int bits = 1;
  while ((1 << bits) < Count && bits < 8) ++bits;
  return bits;
}

TGIFColorMap::~TGIFColorMap() { ClearColors(); }

void TGIFColorMap::ClearColors() {
  std::free(FTriples);
  FTriples = nullptr;
  FEntryCount = 0;
  FAllocated = 0;
  FSorted = false;
}

void TGIFColorMap::EnsureCapacity(int N) {
  if (N < FAllocated) return;
  // 17 colours get (17 + 31) / 32 * 32 = 32 places. A request above 256 gets only 256, so callers
  // must limit N before they fill the table.
  int room = N <= 16 ? 16 : (N + 31) / 32 * 32;
  if (room > MaxColors) room = MaxColors;
  if (room == FAllocated) return;
  auto *p = static_cast<uint8_t *>(std::realloc(FTriples, size_t(room) * 3));
  if (!p) throw EOutOfMemory("Out of memory");
  // FTriples changes only after realloc has succeeded; on failure the map still owns its old,
  // valid block.
  FTriples = p;
  FAllocated = room;
}

int TGIFColorMap::IndexOf(TColor Color) const {
  uint8_t r = GetRValue(Color), g = GetGValue(Color), b = GetBValue(Color);
  auto match = [&](int i) {
    const uint8_t *t = FTriples + i * 3;
    return t[0] == r && t[1] == g && t[2] == b;
  };
  // The direction affects the answer only for duplicates: with one colour at 2 and 7, a sorted map
  // answers 2 and an unsorted one 7.
  if (FSorted) {
    for (int i = 0; i < FEntryCount; ++i)
      if (match(i)) return i;
  } else {
    for (int i = FEntryCount - 1; i >= 0; --i)
      if (match(i)) return i;
  }
  return -1;
}

int TGIFColorMap::AppendColor(TColor Color) {
  if (FEntryCount >= MaxColors) RaiseGIFError(sTooManyColors);
  if (FEntryCount >= FAllocated) EnsureCapacity(FEntryCount + 1);
  uint8_t *t = FTriples + FEntryCount * 3;
  t[0] = GetRValue(Color);
  t[1] = GetGValue(Color);
  t[2] = GetBValue(Color);
  int index = FEntryCount++;
  FSorted = false;
  NotifyChanged();
  return index;
}

int TGIFColorMap::FindOrAppend(TColor Color) {
  int i = IndexOf(Color);
  return i >= 0 ? i : AppendColor(Color);
}

void TGIFColorMap::RemoveColorAt(int Index) {
  if (Index < 0 || Index >= FEntryCount) RaiseGIFError(sBadColorIndex);
  // The ranges overlap, hence memmove. Later colours move down one index, and RemapPixels is not
  // called here.
  std::memmove(FTriples + Index * 3, FTriples + (Index + 1) * 3, size_t(FEntryCount - Index - 1) * 3);
  --FEntryCount;
  FSorted = false;
  NotifyChanged();
}

TColor TGIFColorMap::ColorAt(int Index) {
  if (Index < 0 || Index >= FEntryCount) {
    ReportWarning(1, sBadColorIndex);
    if (FEntryCount == 0) RaiseGIFError(sEmptyColorMap);
    Index = 0;
  }
  const uint8_t *t = FTriples + Index * 3;
  return RGB(t[0], t[1], t[2]);
}

void TGIFColorMap::ImportPalette(HPALETTE Palette) {
  ClearColors();
  TPaletteEntry entries[MaxColors];
  int n = GetPaletteEntries(Palette, 0, MaxColors, entries);
  if (n <= 0) return;
  EnsureCapacity(n);
  for (int i = 0; i < n; ++i) {
    FTriples[i * 3] = entries[i].peRed;
    FTriples[i * 3 + 1] = entries[i].peGreen;
    FTriples[i * 3 + 2] = entries[i].peBlue;
  }
  FEntryCount = n;
  NotifyChanged();
}

void TGIFColorMap::ImportRGBQuads(const TRGBQuad *Quads, int N) {
  ClearColors();
  if (N <= 0 || !Quads) return;
  if (N > MaxColors) N = MaxColors;
  EnsureCapacity(N);
  for (int i = 0; i < N; ++i) {
    FTriples[i * 3] = Quads[i].rgbRed;
    FTriples[i * 3 + 1] = Quads[i].rgbGreen;
    FTriples[i * 3 + 2] = Quads[i].rgbBlue;
  }
  FEntryCount = N;
  NotifyChanged();
}

void TGIFColorMap::ImportFromDIB(const TBitmap &Bitmap) {
  ClearColors();
  const auto &table = Bitmap.ColorTable();
  int n = int(table.size() < size_t(MaxColors) ? table.size() : size_t(MaxColors));
  ImportRGBQuads(table.data(), n);
  // ImportRGBQuads returns without notifying when the bitmap has no colours, so this call reports
  // the emptied table.
  NotifyChanged();
}

HPALETTE TGIFColorMap::CreateHPalette() const {
  if (FEntryCount == 0) return nullptr;
  TMaxLogPalette block;
  block.palNumEntries = uint16_t(FEntryCount);
  for (int i = 0; i < FEntryCount; ++i)
    block.palPalEntry[i] = {FTriples[i * 3], FTriples[i * 3 + 1], FTriples[i * 3 + 2], PC_NOCOLLAPSE};
  return CreatePalette(block);
}

void TGIFColorMap::WriteTable(TStream &Stream) const {
  if (FEntryCount == 0) return;
  uint8_t table[MaxColors * 3] = {};
  std::memcpy(table, FTriples, size_t(FEntryCount) * 3);
  // 5 colours need 3 bits: 3 << 3 = 24 bytes go out, 15 of colours and 9 zeros from the cleared
  // buffer.
  Stream.WriteBuffer(table, int64_t(3) << TableBits());
}

void TGIFColorMap::ReadTable(TStream &Stream, int N) {
  ClearColors();
  if (N <= 0) return;
  if (N > MaxColors) N = MaxColors;
  EnsureCapacity(N);
  ReadExact(Stream, FTriples, int64_t(N) * 3);
  // Set only after the whole read, so that an exception from ReadExact leaves the count at 0.
  FEntryCount = N;
}

namespace {

// Quick sort of the pairs by count, largest first: the pivot is the middle
// element, the left part is sorted by recursion and the right part by the
// loop. The exact partitioning decides the order of equal counts.
void SortPairs(TUsageCount *Pairs, int Low, int High) {
  while (Low < High) {
    int i = Low, j = High;
    int pivot = Pairs[(Low + High) / 2].Count;
    do {
      while (Pairs[i].Count > pivot) ++i;
      while (Pairs[j].Count < pivot) --j;
      // Equal counts are swapped too, so both indexes move past them and the scans end.
      if (i <= j) {
        std::swap(Pairs[i], Pairs[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (Low < j) SortPairs(Pairs, Low, j);
    Low = i;
  }
}

}  // namespace

bool TGIFColorMap::SortByUsage() {
  if (FEntryCount < 2) return false;
  FSorted = true;
  TColorUsage pairs{};
  CountUsage(pairs);
  // Pixels beyond the table come from damaged files (or a transparent index
  // past the table): they keep their index, and the table keeps its size so
  // that they stay within what the image data can encode.
  bool beyond = false;
  for (int i = FEntryCount; i < MaxColors && !beyond; ++i) beyond = pairs[size_t(i)].Count > 0;
  SortPairs(pairs.data(), 0, FEntryCount - 1);

  bool inOrder = true;
  for (int i = 0; i < FEntryCount && inOrder; ++i) inOrder = pairs[i].Index == i;
  if (inOrder) return true;

  TColorRemap map;
  for (int i = 0; i < MaxColors; ++i) map[size_t(i)] = uint8_t(i);
  // Counts 0, 5, 9 for colours 0, 1, 2 sort as 2, 1, 0, giving map[2] = 0 and map[0] = 2. Without
  // pixels beyond the table, count becomes 2; as that narrows the table from 2 bits to 1,
  // RequiredCount may raise it again.
  for (int i = 0; i < FEntryCount; ++i) map[uint8_t(pairs[i].Index)] = uint8_t(i);
  int count = FEntryCount;
  if (!beyond)
    for (int i = 0; i < FEntryCount; ++i)
      if (pairs[i].Count == 0) {
        count = i;
        break;
      }
  // A narrower table may be more than its own frame's business.
  if (count < FEntryCount && BitsForColorCount(count) < TableBits())
    count = std::max(count, std::min(FEntryCount, RequiredCount()));
  // Runs while FTriples and FEntryCount still hold the old order; both change only after it
  // returns.
  RemapPixels(map, count);

  // A separate buffer, because moving in place would overwrite colours not yet moved.
  uint8_t moved[MaxColors * 3];
  for (int j = 0; j < FEntryCount; ++j) std::memcpy(moved + map[j] * 3, FTriples + j * 3, 3);
  std::memcpy(FTriples, moved, size_t(count) * 3);
  FEntryCount = count;
  NotifyChanged();
  return true;
}

void TGIFColorMap::Assign(TPersistent *Source) {
  auto *src = dynamic_cast<TGIFColorMap *>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // Clearing first would destroy the source when a map is assigned to itself.
  if (src == this) return;
  ClearColors();
  if (src->FAllocated > 0) {
    FTriples = static_cast<uint8_t *>(std::calloc(size_t(src->FAllocated), 3));
    if (!FTriples) throw EOutOfMemory("Out of memory");
    std::memcpy(FTriples, src->FTriples, size_t(src->FEntryCount) * 3);
  }
  // Set after the allocation, so a failed one leaves an empty map.
  FAllocated = src->FAllocated;
  FEntryCount = src->FEntryCount;
  FSorted = src->FSorted;
  NotifyChanged();
}

}  // namespace GIFImage
}  // namespace quillon

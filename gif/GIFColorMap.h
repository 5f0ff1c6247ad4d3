// GIF colour tables: at most 256 RGB colours, read and written as file
// tables, filled from palettes and bitmaps, exported as palettes and
// reordered by use.
#pragma once

#include <array>
#include <cstdint>

#include "GIFCommon.h"

namespace quillon {
inline namespace GIFImage {

// Use count and colour index of one colour, as CountUsage fills them.
struct TUsageCount {
  int32_t Count = 0;
  int32_t Index = 0;
};
using TColorUsage = std::array<TUsageCount, 256>;
// New index by old index.
using TColorRemap = std::array<uint8_t, 256>;

// Bits of a table for Count colours: 0 for none, else the smallest b >= 1
// with 2^b >= Count (8 for 129-256).
int BitsForColorCount(int Count);

// A colour table. Colours cross the interface as TColor (red in the low
// byte); the table stores red, green, blue bytes. The owner-specific parts
// (warnings, pixel use and remapping, change notification) are given by the
// global and the local kind. A derived destructor calls NotifyChanged itself:
// the base's destructor only frees the colours.
class TGIFColorMap : public TPersistent {
 public:
  static constexpr int MaxColors = 256;

  TGIFColorMap() = default;
  ~TGIFColorMap() override;
  TGIFColorMap(const TGIFColorMap &) = delete;
  TGIFColorMap &operator=(const TGIFColorMap &) = delete;

  int Count() const { return FEntryCount; }
  int Capacity() const { return FAllocated; }
  bool Sorted() const { return FSorted; }
  // The colours, 3 bytes each (red, green, blue); nullptr when none.
  const uint8_t *Triples() const { return FTriples; }

  void ClearColors();
  // Room for N colours: 16 up to 16, else N rounded up to 32, at most 256.
  void EnsureCapacity(int N);
  int TableBits() const { return BitsForColorCount(FEntryCount); }

  // Index of Color; sorted maps answer the first match, others the last.
  int IndexOf(TColor Color) const;
  int AppendColor(TColor Color);
  int FindOrAppend(TColor Color);
  void RemoveColorAt(int Index);
  // The colour at Index; an index out of range warns "Invalid color index"
  // and answers colour 0, or raises "Color table is empty" when there is none.
  TColor ColorAt(int Index);

  void ImportPalette(HPALETTE Palette);
  // N entries in blue, green, red, unused order.
  void ImportRGBQuads(const TRGBQuad *Quads, int N);
  // The colour table of Bitmap (up to 256 entries).
  void ImportFromDIB(const TBitmap &Bitmap);
  // A new palette with one entry per colour (flags PC_NOCOLLAPSE); nullptr
  // for an empty map.
  HPALETTE CreateHPalette() const;

  // The colours, then black entries up to 2^TableBits; nothing when empty.
  void WriteTable(TStream &Stream) const;
  // Reads N colours; raises "Premature end of data" leaving the map empty.
  void ReadTable(TStream &Stream, int N);

  // Orders the colours by decreasing use, remapping the pixels and dropping
  // unused colours when the order changes. False with fewer than 2 colours.
  // Pixel indexes beyond the table (damaged files) keep their index, and the
  // table then keeps its size, so that they show and encode as before; nor
  // does it drop below RequiredCount.
  bool SortByUsage();

  void Assign(TPersistent *Source) override;

  virtual void ReportWarning(int Severity, const std::string &Message) = 0;
  virtual void CountUsage(TColorUsage &Pairs) = 0;
  // Moves the pixels (and what else indexes the table) to their new places;
  // the table keeps NewCount colours afterwards.
  virtual void RemapPixels(const TColorRemap &Map, int NewCount) = 0;
  virtual bool OptimizeOrder() = 0;
  virtual void NotifyChanged() = 0;
  // The fewest colours the table must keep so that the image stays
  // savable: SortByUsage drops unused colours only down to it. None here.
  virtual int RequiredCount() { return 0; }

 private:
  uint8_t *FTriples = nullptr;
  int32_t FEntryCount = 0;
  int32_t FAllocated = 0;
  bool FSorted = false;
};

}  // namespace GIFImage
}  // namespace quillon

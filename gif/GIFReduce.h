// Colour reduction of the GIF codec: turning a true-colour bitmap into an
// 8-bit paletted bitmap before it becomes a GIF frame. Holds the bitmap
// access classes, the colour lookups that map a colour to a palette index
// for the dither engines (GIFDither.h), the palette makers, the octree
// quantiser and MakePalettedBitmap, which combines a reduction method with a
// dither method. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "GIFDither.h"
#include "Graphics.h"

namespace quillon {
inline namespace GIFImage {

// How a true-colour bitmap is reduced to at most 256 colours.
enum TReductionMethod : uint8_t {
  rdNoReduction = 0,    // a 24-bit copy
  rdWindows20 = 1,      // the stock 20-colour palette
  rdHalftone = 2,       // the halftone palette
  rdWindowsGray4 = 3,   // 4 grays
  rdMonochrome = 4,     // black and white
  rdGray256 = 5,        // 256 grays
  rdCube216 = 6,        // the 216-colour cube
  rdOctree = 7,         // an octree palette of 2^QuantizeBits colours
  rdOctreeWindows = 8,  // an octree palette of 236 colours between 20 stock colours
  rdGivenPalette = 9,   // the caller's palette
};

// ---------------------------------------------------------------------------
// Bitmap helpers

// Bytes of a row of Width pixels of BitsPerPixel bits, padded to a multiple
// of Alignment bits (32 gives the rows of a device-independent bitmap).
int64_t RowByteWidth(int64_t Width, int BitsPerPixel, int Alignment);
TPixelFormat BitmapPixelFormat(const TBitmap *Bitmap);
void SetBitmapPixelFormat(TBitmap *Bitmap, TPixelFormat Format);

// ---------------------------------------------------------------------------
// Bitmap access

class TDIB {
 public:
  TDIB(TBitmap *Bitmap, TPixelFormat Format) : FTargetBitmap(Bitmap), FTargetFormat(Format) {}
  TDIB(const TDIB &) = delete;
  TDIB &operator=(const TDIB &) = delete;
  virtual ~TDIB();
  // The first byte of row Row (from the top).
  virtual uint8_t *RowAddress(int Row) = 0;
  TBitmap *TargetBitmap() const { return FTargetBitmap; }
  TPixelFormat TargetFormat() const { return FTargetFormat; }

 protected:
  TBitmap *FTargetBitmap;  // not owned
  TPixelFormat FTargetFormat;
};

// Reads a bitmap's rows in one pixel format; creating it converts the
// caller's bitmap to that format in place.
class TDIBReader final : public TDIB {
 public:
  TDIBReader(TBitmap *Bitmap, TPixelFormat Format);
  ~TDIBReader() override;
  uint8_t *RowAddress(int Row) override { return FTargetBitmap->ScanLine(Row); }
};

// The header of a device-independent bitmap.
struct TBitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // above 0: rows from the bottom; below 1: rows from the top
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

// Header and colour table of an 8-bit device-independent bitmap (a 24-bit
// one uses only the header).
struct TBitmapInfo {
  TBitmapInfoHeader bmiHeader;
  TRGBQuad bmiColors[256];
};

// Builds an 8- or 24-bit device-independent bitmap in memory (rows padded to
// 4 bytes) and loads it into the target bitmap when it is stored: by
// StoreInBitmap, or when the writer is destroyed.
class TDIBWriter final : public TDIB {
 public:
  // Format pf8bit or pf24bit, else GIFException "Unsupported PixelFormat";
  // Width above 0 and Height not 0, else "Invalid image dimensions". The
  // palette's entries (not owned) become the 8-bit colour table.
  TDIBWriter(TBitmap *Bitmap, HPALETTE Palette, int Height, int Width, TPixelFormat Format);
  // Stores the pixels when they were not stored yet; an error is dropped here
  // (call StoreInBitmap to see it).
  ~TDIBWriter() override;
  // Builds the pixel block on first use (zero-filled); Row outside the
  // image raises EInvalidGraphicOperation "Scan line index out of range".
  uint8_t *RowAddress(int Row) override;
  // Loads the pixel block into the target bitmap and releases the block.
  void StoreInBitmap();

  const TBitmapInfo &HeaderBlock() const { return FHeaderBlock; }
  int HeaderSize() const { return FHeaderSize; }
  int64_t PixelSize() const { return FPixelSize; }

 private:
  void EnsureDIB();
  void BuildDIB();
  void FreeDIB();

  int FImageHeight;
  int FImageWidth;
  HPALETTE FPaletteHandle;  // not owned
  TBitmapInfo FHeaderBlock;
  int FHeaderSize = 0;
  int64_t FRowBytes = 0;
  std::unique_ptr<uint8_t[]> FPixelBlock;
  int64_t FPixelSize = 0;
};

// ---------------------------------------------------------------------------
// Colour lookups (the base class is in GIFDither.h)

// A palette's entries by channel, for measuring a colour against eight
// entries at a time; padded to a multiple of 8 with copies of entry 0.
struct TPaletteColumns {
  alignas(32) int32_t Red[256];
  alignas(32) int32_t Green[256];
  alignas(32) int32_t Blue[256];
  alignas(32) int32_t Index[256];
  int PaddedCount = 0;

  void Load(const TPaletteEntry *Entries, int Count);
  // The entry with the smallest squared distance to the colour, the lowest
  // index among equals.
  uint8_t NearestBySquares(int R, int G, int B) const;
  // The entry with the smallest sum of absolute channel differences, the
  // lowest index among equals.
  uint8_t NearestBySum(int R, int G, int B) const;
};

// Inverse table on 5-5-5 RGB cells over a palette: a cell not known from
// the palette itself is filled on first use with the entry nearest to the
// first colour of that cell looked up.
class TFastColorLookup final : public TColorLookup {
 public:
  explicit TFastColorLookup(HPALETTE Palette);
  uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;

 private:
  static int Cell(uint8_t Red, uint8_t Green, uint8_t Blue) {
    return (Red >> 3) | ((Green >> 3) << 5) | ((Blue >> 3) << 10);
  }
  TPaletteEntry FEntries[256];
  std::unique_ptr<int16_t[]> FInverseTable;  // 32768 cells, -1 = unknown
  std::unique_ptr<TPaletteColumns> FColumns;
};

// The palette's nearest entry for every colour: the smallest squared
// distance in red, green and blue, the lowest index on a tie, exactly as
// GetNearestPaletteIndex answers. Every entry is measured, eight at a time;
// answers are remembered per exact colour, so a colour that repeats is not
// searched again. A palette of more than 256 entries is searched in its
// first 256, the indexes a byte can hold.
class TSlowColorLookup final : public TColorLookup {
 public:
  explicit TSlowColorLookup(HPALETTE Palette);
  ~TSlowColorLookup() override;
  uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;

 private:
  static constexpr int kCacheBits = 14;
  TPaletteEntry FEntries[256];
  HPALETTE FPaletteHandle;  // not owned
  std::unique_ptr<TPaletteColumns> FColumns;
  // Each slot: 0x01000000 | colour (red in bits 0-7) in bits 0-31 and the
  // index in bits 32-39; 0 = empty.
  std::unique_ptr<uint64_t[]> FCache;
};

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

// ---------------------------------------------------------------------------
// Palette makers: each answers a new palette that the caller deletes.

HPALETTE MakeGrayPalette();           // 256 grays
HPALETTE MakeMonochromePalette();     // black and white
HPALETTE MakeWindowsGrayPalette();    // grays 0, 128, 192, 255
HPALETTE MakeHalftonePalette();       // the halftone palette
HPALETTE MakeCubePalette();           // 216 colours, entry r x 36 + g x 6 + b = (51r, 51g, 51b)

// ---------------------------------------------------------------------------
// Octree quantiser

class TColorQuantizer;

class TOctreeNode {
 public:
  // A node of the given level: a leaf at the tree's depth (the quantiser's
  // leaf count grows), otherwise pushed at the head of its level's list.
  TOctreeNode(int Level, TColorQuantizer &Quantizer);
  TOctreeNode(const TOctreeNode &) = delete;
  TOctreeNode &operator=(const TOctreeNode &) = delete;
  ~TOctreeNode();  // destroys the children

  bool FLeaf = false;
  int64_t FPixels = 0;
  int64_t FSumRed = 0;
  int64_t FSumGreen = 0;
  int64_t FSumBlue = 0;
  TOctreeNode *FNextInLevel = nullptr;  // next reducible node of the same level
  TOctreeNode *FChildren[8] = {};
};

class TColorQuantizer {
 public:
  // Keeps at most Limit leaves in a tree of Depth levels (1..8).
  TColorQuantizer(int Limit, int Depth);
  TColorQuantizer(const TColorQuantizer &) = delete;
  TColorQuantizer &operator=(const TColorQuantizer &) = delete;
  ~TColorQuantizer();

  // Adds every pixel of a 24-bit reader, rows from the top, pixels from the
  // left. True.
  bool AddImagePixels(TDIB &Reader);
  // One entry per leaf, depth first, children in index order.
  void FillColorTable(std::vector<TRGBQuad> &Table) const;

  int Leaves() const { return FLeaves; }

 private:
  friend class TOctreeNode;
  TOctreeNode *InsertColor(TOctreeNode *&Node, uint8_t Red, uint8_t Green, uint8_t Blue, int Level);
  // Merges the newest reducible node of the deepest level that has one into
  // a leaf; false when nothing is left to merge.
  bool MergeNode();
  static void FreeTree(TOctreeNode *&Node);

  TOctreeNode *FRoot = nullptr;
  int FLeaves = 0;
  TOctreeNode *FLevelLists[8] = {};
  int FColorLimit;
  int FTreeDepth;
};

// A new palette of the bitmap's colours, made by an octree of Depth levels
// with at most Colors leaves. With SystemColors the palette has 256 entries:
// the first and last 10 stock colours around 236 quantised ones. Colors is
// limited to 1..256.
HPALETTE MakeQuantizedPalette(TDIB &Reader, int Colors, int Depth, bool SystemColors);
// As above for a bitmap, read (and so converted) as 24 bits.
HPALETTE MakeQuantizedPalette(TBitmap *Bitmap, int Colors, int Depth, bool SystemColors);

// ---------------------------------------------------------------------------

// A new 8-bit bitmap (24-bit for rdNoReduction) holding Bitmap reduced by
// Method and dithered by Dither. Palette is the palette of rdGivenPalette
// (copied). QuantizeBits gives rdOctree 2^QuantizeBits colours; it is
// limited to 1..8. The source is converted to 24 bits in place. An unknown
// method or dither method, or an empty palette, gives an empty bitmap.
std::unique_ptr<TBitmap> MakePalettedBitmap(TBitmap *Bitmap, TReductionMethod Method, TDitherMethod Dither,
                                            HPALETTE Palette, int QuantizeBits);

}  // namespace GIFImage
}  // namespace quillon

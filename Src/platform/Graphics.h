// Device-independent graphics: colours, palettes, the graphic base class and
// a bitmap with 1, 4, 8, 16, 24 and 32 bits per pixel that reads and writes BMP
// files. Nothing here needs a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Classes.h"
#include "Clipboard.h"
#include "SysUtils.h"

namespace quillon {
inline namespace Canvas {
class TCanvas;
class TBitmapCanvas;
}  // namespace Canvas

inline namespace Graphics {

// ---------------------------------------------------------------------------
// Colours: bits 0-7 red, 8-15 green, 16-23 blue; the upper byte is not colour.

using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;

constexpr TColor RGB(uint8_t R, uint8_t G, uint8_t B) {
  return TColor(R) | (TColor(G) << 8) | (TColor(B) << 16);
}
constexpr uint8_t GetRValue(TColor C) { return uint8_t(C); }
constexpr uint8_t GetGValue(TColor C) { return uint8_t(C >> 8); }
constexpr uint8_t GetBValue(TColor C) { return uint8_t(C >> 16); }

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TRect &) const = default;
};

// One entry of a palette.
struct TPaletteEntry {
  uint8_t peRed = 0, peGreen = 0, peBlue = 0, peFlags = 0;
  bool operator==(const TPaletteEntry &) const = default;
};

// One entry of a device-independent bitmap's colour table.
struct TRGBQuad {
  uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
  bool operator==(const TRGBQuad &) const = default;
};

constexpr uint8_t PC_RESERVED = 1;
constexpr uint8_t PC_EXPLICIT = 2;
constexpr uint8_t PC_NOCOLLAPSE = 4;
constexpr uint16_t PALETTE_VERSION = 0x300;
constexpr uint32_t CLR_INVALID = 0xFFFFFFFF;

// A palette block of up to 256 entries, as palette makers fill it.
struct TMaxLogPalette {
  uint16_t palVersion = PALETTE_VERSION;
  uint16_t palNumEntries = 0;
  TPaletteEntry palPalEntry[256] = {};
};

// ---------------------------------------------------------------------------
// Palettes. A palette is a handle; nullptr is "no palette". Whoever creates
// one deletes it with DeleteObject; the stock palette is never deleted.

struct TPaletteObject;
using HPALETTE = TPaletteObject *;

// A new palette of Count entries (1..65536); nullptr for a count out of range.
HPALETTE CreatePalette(const TPaletteEntry *Entries, int Count);
HPALETTE CreatePalette(const TMaxLogPalette &Block);
// Frees a palette; false for nullptr and for the stock palette.
bool DeleteObject(HPALETTE Palette);
// The stock default palette of 20 colours (black, dark red, dark green,
// olive, navy, purple, teal, silver, money green, sky blue, cream, medium
// grey, grey, red, lime, yellow, blue, fuchsia, aqua, white).
HPALETTE DefaultPalette();
// A new halftone palette of 256 entries: the first 10 stock colours, the
// 6x6x6 colour cube (levels 0, 51, ..., 255; entry 10 + 36r + 6g + b), 20
// greys between the cube's greys, and the last 10 stock colours.
HPALETTE CreateHalftonePalette();
// A new palette with the entries of Palette; nullptr for nullptr.
HPALETTE CopyPalette(HPALETTE Palette);
// Number of entries; 0 for nullptr.
int GetPaletteEntryCount(HPALETTE Palette);
// Copies up to Count entries from Start into Entries and answers how many
// were copied; with Entries nullptr it answers the palette's entry count.
int GetPaletteEntries(HPALETTE Palette, int Start, int Count, TPaletteEntry *Entries);
// Replaces up to Count entries from Start; answers how many were set.
int SetPaletteEntries(HPALETTE Palette, int Start, int Count, const TPaletteEntry *Entries);
// The entry nearest to Color: the smallest squared distance in red, green
// and blue, the lowest index on a tie. CLR_INVALID for nullptr or an empty
// palette.
uint32_t GetNearestPaletteIndex(HPALETTE Palette, TColor Color);

// ---------------------------------------------------------------------------
// Exceptions of the graphics layer.

class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};
class EInvalidGraphicOperation : public Exception {
 public:
  using Exception::Exception;
};
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

// ---------------------------------------------------------------------------
// The base of every picture class.

enum TProgressStage { psStarting, psRunning, psEnding };

using TProgressEvent = std::function<void(TObject *Sender, TProgressStage Stage, uint8_t PercentDone,
                                          bool RedrawNow, const TRect &R, const std::string &Msg)>;

class TGraphic : public TPersistent {
 public:
  TGraphic() = default;
  ~TGraphic() override = default;

  bool Empty() const { return GetEmpty(); }
  int Width() const { return GetWidth(); }
  int Height() const { return GetHeight(); }
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  HPALETTE Palette() const { return GetPalette(); }
  // The graphic's palette; owned by the graphic.
  virtual HPALETTE GetPalette() const { return nullptr; }
  // Takes ownership of Value.
  virtual void SetPalette(HPALETTE Value) { DeleteObject(Value); }

  virtual bool GetEmpty() const = 0;
  virtual int GetWidth() const = 0;
  virtual int GetHeight() const = 0;
  // True only when G is this same object, unless a class says otherwise.
  virtual bool Equals(const TGraphic *G) const { return G == this; }
  // Paints the graphic into Rect of ACanvas (TCanvas::StretchDraw calls it).
  virtual void Draw(TCanvas &ACanvas, const TRect &Rect) = 0;

  virtual void LoadFromStream(TStream &Stream) = 0;
  virtual void SaveToStream(TStream &Stream) = 0;
  void LoadFromFile(const std::string &FileName);
  void SaveToFile(const std::string &FileName);
  // Form streaming; the plain picture stream unless a class says otherwise.
  virtual void WriteData(TStream &Stream) { SaveToStream(Stream); }
  virtual void ReadData(TStream &Stream) { LoadFromStream(Stream); }
  // The clipboard form of the graphic. The base raises EInvalidGraphic
  // "Unsupported clipboard format" for loading and stores nothing.
  virtual void LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE APalette);
  // Loads the graphic from a memory block holding its stream form.
  void LoadFromGlobal(HGLOBAL AData);
  virtual void SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette);

  bool Modified() const { return FModified; }
  void SetModified(bool Value);
  bool PaletteModified() const { return FPaletteModified; }
  void SetPaletteModified(bool Value) { FPaletteModified = Value; }
  bool Transparent() const { return FTransparent; }
  virtual void SetTransparent(bool Value);

  const TNotifyEvent &OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Handler) { FOnChange = std::move(Handler); }
  const TProgressEvent &OnProgress() const { return FOnProgress; }
  void SetOnProgress(TProgressEvent Handler) { FOnProgress = std::move(Handler); }

  // Marks the graphic modified and raises OnChange with Sender.
  virtual void Changed(TObject *Sender);
  // Raises OnProgress when it is set.
  void Progress(TObject *Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                const TRect &R, const std::string &Msg);

 private:
  bool FModified = false;
  bool FPaletteModified = false;
  bool FTransparent = false;
  TNotifyEvent FOnChange;
  TProgressEvent FOnProgress;
};

// ---------------------------------------------------------------------------
// Bitmaps.

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

// Bytes of one row: Width x BitsPerPixel rounded up to a multiple of
// Alignment bits (32 for the rows of a bitmap). 64-bit so that no width
// overflows.
int64_t BytesPerScanLine(int64_t Width, int BitsPerPixel, int Alignment);
int BitsOfPixelFormat(TPixelFormat Format);  // 0 for formats a bitmap cannot hold

// A picture in memory: rows from the top, each padded to 4 bytes; 24-bit
// pixels are blue, green, red; 32-bit pixels blue, green, red, unused;
// pf15bit and pf16bit pixels are little-endian 16-bit words, blue in the low
// bits, as 5-5-5 (top bit unused) and 5-6-5. The
// 1, 4 and 8-bit formats index a colour table (most significant bits first
// within a byte). A new bitmap is empty and 24-bit (pfDevice reads as 24).
class TBitmap : public TGraphic {
 public:
  TBitmap();
  ~TBitmap() override;
  TBitmap(const TBitmap &) = delete;
  TBitmap &operator=(const TBitmap &) = delete;

  // From another TBitmap (pixels, format, colour table, palette copy,
  // transparency); nullptr empties the bitmap; others as TPersistent says.
  void Assign(TPersistent *Source) override;

  // Stretches the whole bitmap into Rect with the canvas' copy mode.
  void Draw(TCanvas &ACanvas, const TRect &Rect) override;
  // The bitmap's own canvas, made on first use; drawing on it marks the
  // bitmap changed.
  TCanvas *Canvas();

  bool GetEmpty() const override { return FWidth == 0 || FHeight == 0; }
  int GetWidth() const override { return FWidth; }
  int GetHeight() const override { return FHeight; }
  // Resizing keeps the pixels of the area the old and new sizes share; new
  // pixels are 0. Sizes are limited to 0..MaxDimension.
  void SetWidth(int Value) override { SetSize(Value, FHeight); }
  void SetHeight(int Value) override { SetSize(FWidth, Value); }
  void SetSize(int AWidth, int AHeight);
  static constexpr int MaxDimension = 1 << 20;

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Converts the pixels in place. To 1, 4 or 8 bits the colours are matched
  // (GetNearestPaletteIndex) to the bitmap's own colour table or palette when
  // it has at most 2^bits entries, else to a default table: black and white;
  // the 16 basic colours of the stock palette; the halftone palette. Between
  // indexed formats whose table fits, the indexes are kept as they are.
  // pfCustom raises EInvalidGraphic.
  void SetPixelFormat(TPixelFormat Value);
  int BitsPerPixel() const { return BitsOfPixelFormat(FPixelFormat); }

  // Row Row from the top; EInvalidGraphicOperation "Scan line index out of
  // range" outside 0..Height-1.
  uint8_t *ScanLine(int Row);
  const uint8_t *ScanLine(int Row) const;
  int64_t RowBytes() const { return FRowBytes; }

  // Colour of a pixel (through the colour table for indexed formats; black
  // for an index beyond it), and setting one (the nearest table entry for
  // indexed formats). Out-of-range coordinates read as clBlack and are not
  // written.
  TColor PixelColor(int X, int Y) const;
  void SetPixelColor(int X, int Y, TColor Color);

  // The colour table of an indexed bitmap (empty for 24 and 32 bits).
  const std::vector<TRGBQuad> &ColorTable() const { return FColorTable; }
  // Replaces the colour table (at most 2^bits entries are kept); indexes are
  // not changed. Drops the palette made from the old table.
  void SetColorTable(std::span<const TRGBQuad> Table);

  // The bitmap's palette, owned by the bitmap: for indexed formats made from
  // the colour table on first use; for 24 and 32 bits the one set, if any.
  HPALETTE GetPalette() const override;
  // Takes ownership of Value; for indexed formats the colour table becomes
  // the palette's entries.
  void SetPalette(HPALETTE Value) override;
  // Hands the palette to the caller, who then owns it.
  HPALETTE ReleasePalette();

  // The colour taken as transparent: the one set, else the colour of the
  // bottom-left pixel. Setting one other than clNone turns on Transparent.
  TColor TransparentColor() const;
  void SetTransparentColor(TColor Value);
  // A 1-bit mask of the bitmap's size in which every pixel of
  // TransparentColor is 1 (white) and every other 0 (black).
  std::unique_ptr<TBitmap> CreateMask() const;

  // BMP: file header, 40-byte information header (followed by the bit
  // fields for 5-6-5), colour table, rows from the bottom. Reading also takes
  // top-down rows, the 108 and 124-byte headers, 12-byte core headers, and
  // 32-bit and 16-bit rows with the standard bit fields; anything else
  // raises EInvalidGraphic "Bitmap image is not valid" with the stream
  // position where it began.
  void LoadFromStream(TStream &Stream) override;
  void SaveToStream(TStream &Stream) override;

  // CF_BITMAP: a block holding the bitmap as a BMP file, and a copy of its
  // palette (nullptr when it has none), both for the caller to own.
  void LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE APalette) override;
  void SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette) override;

 private:
  void Allocate(int AWidth, int AHeight, TPixelFormat Format);
  void DropPalette();

  int FWidth = 0;
  int FHeight = 0;
  TPixelFormat FPixelFormat = pf24bit;
  int64_t FRowBytes = 0;
  std::vector<uint8_t> FPixels;
  std::vector<TRGBQuad> FColorTable;
  mutable HPALETTE FPalette = nullptr;
  TColor FTransparentColor = clNone;
  std::unique_ptr<TBitmapCanvas> FCanvas;
};

}  // namespace Graphics
}  // namespace quillon

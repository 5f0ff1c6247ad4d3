/*
 * Implements colour palettes and an uncompressed bitmap that can be converted, masked, and read or
 * written in BMP form. TGraphic routes loading from files and memory blocks through
 * LoadFromStream, so a picture type supplies the stream code. TBitmap holds its rows top first in
 * one buffer, each padded to 4 bytes; FColorTable gives the colours of indexed pixels and FPalette
 * is a handle that GetPalette can make from it. Code that replaces the table has to drop or
 * replace the handle too. Resizing, converting and loading end in Changed, while SetPixelColor and
 * writes through ScanLine notify nobody.
 */
#include "Graphics.h"

#include "Canvas.h"

#include <algorithm>
#include <cstring>

namespace quillon {
inline namespace Graphics {

// ---------------------------------------------------------------------------
// Palettes

struct TPaletteObject {
  std::vector<TPaletteEntry> Entries;
  // A stock palette is shared, so DeleteObject and SetPaletteEntries refuse it.
  bool Stock = false;
};

namespace {

// Order matters: CreateHalftonePalette puts the first ten at the front and the last ten at the
// back, and DefaultTable takes entries 0 to 7 and 12 to 19 for 16 colours.
constexpr TPaletteEntry kStockEntries[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},   {0, 0, 128, 0},
    {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0}, {166, 202, 240, 0},
    {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},
    {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0}};

int SquaredDistance(const TPaletteEntry &E, int R, int G, int B) {
  int dr = E.peRed - R, dg = E.peGreen - G, db = E.peBlue - B;
  return dr * dr + dg * dg + db * db;
}

// Answers -1 for an empty list. The largest distance is 3 * 255 * 255 = 195075, well under the
// starting 1 << 30, so otherwise an entry is found; equal distances keep the lowest index.
int NearestEntry(const std::vector<TPaletteEntry> &Entries, TColor Color) {
  int r = GetRValue(Color), g = GetGValue(Color), b = GetBValue(Color);
  int best = -1, bestDist = 1 << 30;
  for (size_t i = 0; i < Entries.size(); ++i) {
    int d = SquaredDistance(Entries[i], r, g, b);
    if (d < bestDist) {
      bestDist = d;
      best = int(i);
      if (d == 0) break;
    }
  }
  return best;
}

}  // namespace

HPALETTE CreatePalette(const TPaletteEntry *Entries, int Count) {
  if (Count < 1 || Count > 65536 || !Entries) return nullptr;
  auto *p = new TPaletteObject;
  p->Entries.assign(Entries, Entries + Count);
  return p;
}

HPALETTE CreatePalette(const TMaxLogPalette &Block) {
  return CreatePalette(Block.palPalEntry, std::min<int>(Block.palNumEntries, 256));
}

bool DeleteObject(HPALETTE Palette) {
  if (!Palette || Palette->Stock) return false;
  delete Palette;
  return true;
}

HPALETTE DefaultPalette() {
  // Built on first use and shared by all callers.
  static TPaletteObject stock{std::vector<TPaletteEntry>(std::begin(kStockEntries), std::end(kStockEntries)),
                              true};
  return &stock;
}

// Fills all 256 places: 10 stock colours, a 6 * 6 * 6 cube in steps of 51 (216 colours), 20 greys
// and the last 10 stock colours.
HPALETTE CreateHalftonePalette() {
  TPaletteEntry e[256];
  int n = 0;
  for (int i = 0; i < 10; ++i) e[n++] = kStockEntries[i];
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) e[n++] = {uint8_t(51 * r), uint8_t(51 * g), uint8_t(51 * b), 0};
  for (int k = 0; k < 5; ++k)
    for (int j = 1; j <= 4; ++j) {
      // Greys between the cube's own: k = 0 gives 10, 20, 31 and 41, and k = 1 goes on from 51
      // with 61.
      uint8_t v = uint8_t(51 * k + (51 * j + 2) / 5);
      e[n++] = {v, v, v, 0};
    }
  for (int i = 10; i < 20; ++i) e[n++] = kStockEntries[i];
  return CreatePalette(e, n);
}

HPALETTE CopyPalette(HPALETTE Palette) {
  if (!Palette) return nullptr;
  // The copy is an ordinary palette even when the source is stock, so its owner may edit it and
  // must delete it.
  return CreatePalette(Palette->Entries.data(), int(Palette->Entries.size()));
}

int GetPaletteEntryCount(HPALETTE Palette) { return Palette ? int(Palette->Entries.size()) : 0; }

int GetPaletteEntries(HPALETTE Palette, int Start, int Count, TPaletteEntry *Entries) {
  if (!Palette) return 0;
  int size = int(Palette->Entries.size());
  // Without a buffer the call just asks for the size, whatever Start and Count are.
  if (!Entries) return size;
  if (Start < 0 || Count <= 0 || Start >= size) return 0;
  // Trims to what exists: 5 entries asked from position 18 of 20 give 2.
  int n = std::min(Count, size - Start);
  std::copy_n(Palette->Entries.begin() + Start, n, Entries);
  return n;
}

int SetPaletteEntries(HPALETTE Palette, int Start, int Count, const TPaletteEntry *Entries) {
  if (!Palette || Palette->Stock || !Entries) return 0;
  int size = int(Palette->Entries.size());
  if (Start < 0 || Count <= 0 || Start >= size) return 0;
  int n = std::min(Count, size - Start);
  std::copy_n(Entries, n, Palette->Entries.begin() + Start);
  return n;
}

uint32_t GetNearestPaletteIndex(HPALETTE Palette, TColor Color) {
  if (!Palette || Palette->Entries.empty()) return CLR_INVALID;
  return uint32_t(NearestEntry(Palette->Entries, Color));
}

// ---------------------------------------------------------------------------
// TGraphic

void TGraphic::LoadFromFile(const std::string &FileName) {
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::string &FileName) {
  // A picture that fails to save (a full disk, a picture that cannot be
  // written) leaves no partial file behind.
  WriteFileWhole(FileName, [this](TStream &Stream) { SaveToStream(Stream); });
}

void TGraphic::SetModified(bool Value) {
  // Setting true also fires FOnChange through Changed; setting false clears the flag silently.
  if (Value)
    Changed(this);
  else
    FModified = false;
}

void TGraphic::SetTransparent(bool Value) {
  if (Value != FTransparent) {
    FTransparent = Value;
    Changed(this);
  }
}

void TGraphic::Changed(TObject *Sender) {
  FModified = true;
  // The handler is given this graphic, not the Sender passed in.
  if (FOnChange) FOnChange(this);
}

void TGraphic::Progress(TObject *Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                        const TRect &R, const std::string &Msg) {
  if (FOnProgress) FOnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}

void TGraphic::LoadFromClipboardFormat(TClipboardFormat, HGLOBAL, HPALETTE) {
  throw EInvalidGraphic("Unsupported clipboard format");
}

void TGraphic::SaveToClipboardFormat(TClipboardFormat &, HGLOBAL &AData, HPALETTE &APalette) {
  AData = nullptr;
  APalette = nullptr;
}

// ---------------------------------------------------------------------------
// TBitmap

int64_t BytesPerScanLine(int64_t Width, int BitsPerPixel, int Alignment) {
  // An alignment of 0 or less means whole bytes. Otherwise the bits are rounded up to it: 5 pixels
  // of 24 bits are 120 bits, which at 32 become 128 bits or 16 bytes.
  if (Alignment <= 0) Alignment = 8;
  int64_t bits = Width * BitsPerPixel;
  return ((bits + Alignment - 1) / Alignment * Alignment) / 8;
}

int BitsOfPixelFormat(TPixelFormat Format) {
  switch (Format) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pfDevice:
    case pf24bit: return 24;
    case pf32bit: return 32;
    // Zero makes SetPixelFormat reject the format.
    default: return 0;
  }
}

namespace {

TPixelFormat FormatOfBits(int Bits) {
  switch (Bits) {
    case 1: return pf1bit;
    case 4: return pf4bit;
    case 8: return pf8bit;
    case 16: return pf15bit;  // 5-6-5 only with its bit fields
    case 24: return pf24bit;
    case 32: return pf32bit;
    default: return pfCustom;
  }
}

TRGBQuad QuadOf(const TPaletteEntry &E) { return {E.peBlue, E.peGreen, E.peRed, 0}; }
TPaletteEntry EntryOf(const TRGBQuad &Q) { return {Q.rgbRed, Q.rgbGreen, Q.rgbBlue, 0}; }
TColor ColorOf(const TRGBQuad &Q) { return RGB(Q.rgbRed, Q.rgbGreen, Q.rgbBlue); }

std::vector<TRGBQuad> QuadsOfPalette(HPALETTE Palette) {
  std::vector<TRGBQuad> quads;
  int n = GetPaletteEntryCount(Palette);
  if (n > 0) {
    std::vector<TPaletteEntry> e(n);
    GetPaletteEntries(Palette, 0, n, e.data());
    quads.reserve(n);
    for (auto &x : e) quads.push_back(QuadOf(x));
  }
  return quads;
}

// The table a conversion to Bits bits uses when the bitmap brings none.
std::vector<TRGBQuad> DefaultTable(int Bits) {
  if (Bits == 1) return {{0, 0, 0, 0}, {255, 255, 255, 0}};
  if (Bits == 4) {
    std::vector<TRGBQuad> t;
    // Leaves out stock entries 8 to 11, so 8 + 8 = 16 colours remain.
    for (int i = 0; i < 20; ++i)
      if (i < 8 || i >= 12) t.push_back(QuadOf(kStockEntries[i]));
    return t;
  }
  HPALETTE h = CreateHalftonePalette();
  // QuadsOfPalette copies the colours, so the temporary palette can be deleted before returning.
  auto t = QuadsOfPalette(h);
  DeleteObject(h);
  return t;
}

// 16-bit pixels: little-endian words, blue in the low 5 bits; 5-5-5 leaves
// the top bit unused, 5-6-5 gives green 6 bits. Channels widen by repeating
// their top bits, so white stays white.
inline TColor Color16(const uint8_t *Row, int X, bool Is565) {
  // The flag matters: word 0x7C00 is (255, 0, 0) as 5-5-5 but (123, 130, 0) as 5-6-5.
  const unsigned w = unsigned(Row[2 * X]) | (unsigned(Row[2 * X + 1]) << 8);
  const unsigned b5 = w & 0x1F;
  const unsigned g = Is565 ? (w >> 5) & 0x3F : (w >> 5) & 0x1F;
  const unsigned r5 = Is565 ? (w >> 11) & 0x1F : (w >> 10) & 0x1F;
  const unsigned g8 = Is565 ? (g << 2) | (g >> 4) : (g << 3) | (g >> 2);
  return RGB(uint8_t((r5 << 3) | (r5 >> 2)), uint8_t(g8), uint8_t((b5 << 3) | (b5 >> 2)));
}

// Cuts each channel to its top bits. Color16 repeats those bits below, so a colour it produced
// goes back to the same word, apart from the unused top bit of 5-5-5, which becomes 0.
inline void PutColor16(uint8_t *Row, int X, bool Is565, TColor C) {
  const unsigned r = GetRValue(C) >> 3, b = GetBValue(C) >> 3;
  const unsigned w = Is565 ? (r << 11) | (unsigned(GetGValue(C) >> 2) << 5) | b
                           : (r << 10) | (unsigned(GetGValue(C) >> 3) << 5) | b;
  Row[2 * X] = uint8_t(w);
  Row[2 * X + 1] = uint8_t(w >> 8);
}

// The leftmost pixel sits in the highest bits: at 4 bits X = 3 is the low half of byte 1, at 1 bit
// X = 5 is bit 2 of byte 0.
inline unsigned GetIndex(const uint8_t *Row, int X, int Bits) {
  switch (Bits) {
    case 8: return Row[X];
    case 4: return (Row[X >> 1] >> ((X & 1) ? 0 : 4)) & 0x0F;
    default: return (Row[X >> 3] >> (7 - (X & 7))) & 1;
  }
}

// Packed pixels share a byte, so the pixel's own bits are cleared and set while its neighbours
// stay as they were.
inline void PutIndex(uint8_t *Row, int X, int Bits, unsigned Index) {
  switch (Bits) {
    case 8: Row[X] = uint8_t(Index); break;
    case 4: {
      int shift = (X & 1) ? 0 : 4;
      Row[X >> 1] = uint8_t((Row[X >> 1] & ~(0x0F << shift)) | ((Index & 0x0F) << shift));
      break;
    }
    default: {
      int shift = 7 - (X & 7);
      Row[X >> 3] = uint8_t((Row[X >> 3] & ~(1 << shift)) | ((Index & 1) << shift));
      break;
    }
  }
}

// Nearest-entry search over a colour table with a one-colour memo, for
// whole-image conversions.
class TTableMatcher {
 public:
  explicit TTableMatcher(const std::vector<TRGBQuad> &Table) {
    for (auto &q : Table) FEntries.push_back(EntryOf(q));
  }
  unsigned Match(TColor C) {
    if (C != FLastColor) {
      FLastColor = C;
      int i = NearestEntry(FEntries, C);
      // An empty table gives index 0 in place of -1.
      FLastIndex = i < 0 ? 0 : unsigned(i);
    }
    return FLastIndex;
  }

 private:
  std::vector<TPaletteEntry> FEntries;
  TColor FLastColor = 0xFFFFFFFF;
  unsigned FLastIndex = 0;
};

// Largest pixel block a bitmap allocates (4 GiB).
constexpr int64_t kMaxPixelBytes = int64_t(1) << 32;

[[noreturn]] void InvalidBitmap() { throw EInvalidGraphic("Bitmap image is not valid"); }

}  // namespace

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() { DropPalette(); }

// Resetting the handle makes a second call harmless. DeleteObject leaves a stock palette alone, so
// a bitmap may hold one.
void TBitmap::DropPalette() {
  if (FPalette) DeleteObject(FPalette);
  FPalette = nullptr;
}

// Replaces the pixels with zeroed ones. The size check and the allocation come before any field is
// changed, so a throw here leaves the fields as they were. Colour table and palette are left to
// the caller.
void TBitmap::Allocate(int AWidth, int AHeight, TPixelFormat Format) {
  int bits = BitsOfPixelFormat(Format);
  int64_t rowBytes = BytesPerScanLine(AWidth, bits, 32);
  if (rowBytes * AHeight > kMaxPixelBytes) throw EOutOfResources("Out of system resources");
  std::vector<uint8_t> pixels(size_t(rowBytes * AHeight), 0);
  FPixels.swap(pixels);
  FRowBytes = rowBytes;
  FWidth = AWidth;
  FHeight = AHeight;
  FPixelFormat = Format;
}

void TBitmap::Assign(TPersistent *Source) {
  if (Source == this) return;
  if (!Source) {
    // Assigning nullptr empties the picture but keeps its pixel format.
    DropPalette();
    FColorTable.clear();
    Allocate(0, 0, FPixelFormat);
    Changed(this);
    return;
  }
  auto *src = dynamic_cast<TBitmap *>(Source);
  if (!src) {
    TGraphic::Assign(Source);
    return;
  }
  FPixels = src->FPixels;
  FRowBytes = src->FRowBytes;
  FWidth = src->FWidth;
  FHeight = src->FHeight;
  FPixelFormat = src->FPixelFormat;
  FColorTable = src->FColorTable;
  DropPalette();
  // Each bitmap deletes its own palette, so the handle is copied and not shared.
  FPalette = CopyPalette(src->FPalette);
  // Set directly, because SetTransparentColor would also switch transparency on; the flag is taken
  // from the source below.
  FTransparentColor = src->FTransparentColor;
  if (Transparent() != src->Transparent()) TGraphic::SetTransparent(src->Transparent());
  Changed(this);
}

// Keeps the top left part that fits both sizes; added area is zero, which is index 0 in an indexed
// bitmap.
void TBitmap::SetSize(int AWidth, int AHeight) {
  AWidth = std::clamp(AWidth, 0, MaxDimension);
  AHeight = std::clamp(AHeight, 0, MaxDimension);
  if (AWidth == FWidth && AHeight == FHeight) return;
  int bits = BitsPerPixel();
  std::vector<uint8_t> old;
  // The old rows are moved out first because Allocate replaces FPixels, and they are still needed
  // for the copy.
  old.swap(FPixels);
  int64_t oldRowBytes = FRowBytes;
  int oldWidth = FWidth, oldHeight = FHeight;
  Allocate(AWidth, AHeight, FPixelFormat);
  int rows = std::min(oldHeight, AHeight);
  int cols = std::min(oldWidth, AWidth);
  if (rows > 0 && cols > 0) {
    int64_t wholeBytes = int64_t(cols) * bits / 8;
    int restBits = int(int64_t(cols) * bits % 8);
    for (int y = 0; y < rows; ++y) {
      const uint8_t *s = old.data() + y * oldRowBytes;
      uint8_t *d = FPixels.data() + y * FRowBytes;
      std::memcpy(d, s, size_t(wholeBytes));
      // The last byte is shared with pixels that are cut off. For 13 columns at 1 bit, one whole
      // byte is copied and 5 bits rest; 0xFF00 >> 5 has the low byte 0xF8, which keeps the top 5
      // bits and zeroes the others.
      if (restBits) d[wholeBytes] = uint8_t(s[wholeBytes] & (0xFF00 >> restBits));
    }
  }
  // Without a table PixelColor would answer black for each index and SetPixelColor would do
  // nothing.
  if (bits <= 8 && FColorTable.empty()) FColorTable = DefaultTable(bits);
  Changed(this);
}

// Row 0 is the top row. The pointer goes stale once the pixel buffer is replaced, as by resizing,
// converting or loading.
uint8_t *TBitmap::ScanLine(int Row) {
  if (Row < 0 || Row >= FHeight) throw EInvalidGraphicOperation("Scan line index out of range");
  return FPixels.data() + int64_t(Row) * FRowBytes;
}

const uint8_t *TBitmap::ScanLine(int Row) const { return const_cast<TBitmap *>(this)->ScanLine(Row); }

TColor TBitmap::PixelColor(int X, int Y) const {
  if (X < 0 || Y < 0 || X >= FWidth || Y >= FHeight) return clBlack;
  const uint8_t *row = FPixels.data() + int64_t(Y) * FRowBytes;
  int bits = BitsPerPixel();
  if (bits >= 24) {
    // Bytes lie in the order blue, green, red; the fourth byte of a 32-bit pixel is not looked at.
    const uint8_t *p = row + int64_t(X) * (bits / 8);
    return RGB(p[2], p[1], p[0]);
  }
  if (bits == 16) return Color16(row, X, FPixelFormat == pf16bit);
  unsigned i = GetIndex(row, X, bits);
  // A table may be shorter than the pixel depth allows, so an index past its end reads as black.
  return i < FColorTable.size() ? ColorOf(FColorTable[i]) : clBlack;
}

void TBitmap::SetPixelColor(int X, int Y, TColor Color) {
  if (X < 0 || Y < 0 || X >= FWidth || Y >= FHeight) return;
  uint8_t *row = FPixels.data() + int64_t(Y) * FRowBytes;
  int bits = BitsPerPixel();
  if (bits >= 24) {
    uint8_t *p = row + int64_t(X) * (bits / 8);
    p[0] = GetBValue(Color);
    p[1] = GetGValue(Color);
    p[2] = GetRValue(Color);
  } else if (bits == 16) {
    PutColor16(row, X, FPixelFormat == pf16bit, Color);
  } else if (!FColorTable.empty()) {
    int r = GetRValue(Color), g = GetGValue(Color), b = GetBValue(Color);
    unsigned best = 0;
    int bestDist = 1 << 30;
    // Stops at an exact match, so of two equal entries the first is used.
    for (size_t i = 0; i < FColorTable.size() && bestDist > 0; ++i) {
      int d = SquaredDistance(EntryOf(FColorTable[i]), r, g, b);
      if (d < bestDist) {
        bestDist = d;
        best = unsigned(i);
      }
    }
    PutIndex(row, X, bits, best);
  }
}

void TBitmap::SetColorTable(std::span<const TRGBQuad> Table) {
  int bits = BitsPerPixel();
  // At most 2, 16 or 256 entries are kept for 1, 4 or 8 bits; more could not be reached by an
  // index.
  size_t limit = bits <= 8 ? size_t(1) << bits : 256;
  FColorTable.assign(Table.begin(), Table.begin() + std::min(Table.size(), limit));
  // The handle shows the old colours; GetPalette builds a new one from this table when asked.
  DropPalette();
  Changed(this);
}

// Makes the handle on first request and caches it. The bitmap goes on owning it, so callers must
// not delete it; ReleasePalette is the way to take it over.
HPALETTE TBitmap::GetPalette() const {
  if (!FPalette && BitsPerPixel() <= 8 && !FColorTable.empty()) {
    std::vector<TPaletteEntry> e;
    e.reserve(FColorTable.size());
    for (auto &q : FColorTable) e.push_back(EntryOf(q));
    FPalette = CreatePalette(e.data(), int(e.size()));
  }
  return FPalette;
}

// Takes ownership of Value. For indexed bitmaps the colour table is replaced as well while the
// pixel indexes stay, so the picture may change its colours.
void TBitmap::SetPalette(HPALETTE Value) {
  if (Value == FPalette) return;
  DropPalette();
  FPalette = Value;
  if (Value && BitsPerPixel() <= 8) {
    auto quads = QuadsOfPalette(Value);
    size_t limit = size_t(1) << BitsPerPixel();
    if (quads.size() > limit) quads.resize(limit);
    FColorTable = std::move(quads);
  }
  SetPaletteModified(true);
  Changed(this);
}

HPALETTE TBitmap::ReleasePalette() {
  // Goes through GetPalette so that a bitmap with just a colour table still yields a palette. Once
  // FPalette is reset the caller owns the handle and must delete it.
  HPALETTE h = GetPalette();
  FPalette = nullptr;
  return h;
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == pfDevice) Value = pf24bit;
  int newBits = BitsOfPixelFormat(Value);
  if (newBits == 0) throw EInvalidGraphic("Unsupported pixel format");
  if (Value == FPixelFormat) return;
  int oldBits = BitsPerPixel();

  std::vector<TRGBQuad> target;
  bool keepIndexes = false;
  if (newBits <= 8) {
    // The bitmap's own colours are used if they fit the new depth: an 8-bit bitmap with 16 entries
    // keeps its table at 4 bits, while one with 256 entries gets the default 16 colours and is
    // matched to them.
    std::vector<TRGBQuad> own = oldBits <= 8 ? FColorTable : QuadsOfPalette(FPalette);
    if (!own.empty() && own.size() <= (size_t(1) << newBits)) {
      target = std::move(own);
      // Indexes can be carried over if the old pixels were indexes into this very table; direct
      // colours have to be matched against it.
      keepIndexes = oldBits <= 8;
    } else {
      target = DefaultTable(newBits);
    }
  } else if (oldBits <= 8) {
    GetPalette();  // the colours stay known as the bitmap's palette
  }

  TBitmap out;
  out.Allocate(FWidth, FHeight, Value);
  // The matcher copies the entries, so target can still be moved into FColorTable afterwards.
  TTableMatcher matcher(target);
  for (int y = 0; y < FHeight; ++y) {
    const uint8_t *s = FPixels.data() + int64_t(y) * FRowBytes;
    uint8_t *d = out.FPixels.data() + int64_t(y) * out.FRowBytes;
    for (int x = 0; x < FWidth; ++x) {
      if (newBits <= 8) {
        unsigned index;
        // An index beyond the table falls through to matching, where PixelColor gives it as black.
        if (keepIndexes && (index = GetIndex(s, x, oldBits)) < target.size())
          ;
        else
          index = matcher.Match(PixelColor(x, y));
        PutIndex(d, x, newBits, index);
      } else if (newBits == 16) {
        PutColor16(d, x, Value == pf16bit, PixelColor(x, y));
      } else {
        TColor c = PixelColor(x, y);
        // In 32-bit output the fourth byte stays 0, as Allocate left it.
        uint8_t *p = d + int64_t(x) * (newBits / 8);
        p[0] = GetBValue(c);
        p[1] = GetGValue(c);
        p[2] = GetRValue(c);
      }
    }
  }
  // The new pixels go in after the loop, since PixelColor reads the old buffer, format and table
  // until then.
  FPixels.swap(out.FPixels);
  FRowBytes = out.FRowBytes;
  FPixelFormat = Value;
  if (newBits <= 8) {
    // The old handle may not agree with the new table; the colours needed from it were copied into
    // target.
    DropPalette();
    FColorTable = std::move(target);
  } else {
    FColorTable.clear();
  }
  Changed(this);
}

TColor TBitmap::TransparentColor() const {
  if (FTransparentColor != clNone) return FTransparentColor & 0xFFFFFF;
  // With no colour set, the bottom left pixel decides. An empty bitmap asks for row -1 and so gets
  // black.
  return PixelColor(0, FHeight - 1);
}

void TBitmap::SetTransparentColor(TColor Value) {
  FTransparentColor = Value;
  // Choosing a colour turns transparency on, but clNone just returns to the corner pixel and
  // leaves the flag alone.
  if (Value != clNone) SetTransparent(true);
}

// In the mask 1 marks a transparent pixel, shown white by the default two-colour table. SetSize
// zeroes the rows, so just the matching pixels are written. The caller owns the result.
std::unique_ptr<TBitmap> TBitmap::CreateMask() const {
  auto mask = std::make_unique<TBitmap>();
  mask->SetPixelFormat(pf1bit);
  mask->SetSize(FWidth, FHeight);
  TColor key = TransparentColor();
  for (int y = 0; y < FHeight; ++y) {
    uint8_t *d = mask->ScanLine(y);
    for (int x = 0; x < FWidth; ++x)
      if (PixelColor(x, y) == key) PutIndex(d, x, 1, 1);
  }
  return mask;
}

// BMP layout: a 14-byte file header, then an information header whose first
// 4 bytes give its size, the colour table and the rows.
namespace {

inline uint16_t U16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before its shift, as shifting it as an int could reach the
// sign bit.
inline uint32_t U32(const uint8_t *p) { return uint32_t(p[0] | (p[1] << 8) | (p[2] << 16)) | (uint32_t(p[3]) << 24); }
inline void Put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t *p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

void ReadOrFail(TStream &S, void *Buf, int64_t N) {
  if (S.Read(Buf, N) != N) InvalidBitmap();
}

}  // namespace

// Reads everything into locals and tmp and changes the bitmap at the end, so a bad file leaves the
// old picture whole and the stream back where it started.
void TBitmap::LoadFromStream(TStream &Stream) {
  int64_t start = Stream.Position();
  try {
    uint8_t fh[14];
    ReadOrFail(Stream, fh, 14);
    if (fh[0] != 'B' || fh[1] != 'M') InvalidBitmap();
    uint32_t offBits = U32(fh + 10);
    uint8_t ih[124] = {};
    ReadOrFail(Stream, ih, 4);
    uint32_t headerSize = U32(ih);
    int64_t width, height;
    int bits;
    uint32_t compression = 0, clrUsed = 0;
    int quadSize = 4;
    // The 12-byte header has 16-bit sizes and colour entries of 3 bytes instead of 4.
    if (headerSize == 12) {
      ReadOrFail(Stream, ih + 4, 8);
      width = U16(ih + 4);
      height = int16_t(U16(ih + 6));
      bits = U16(ih + 10);
      quadSize = 3;
    } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
               headerSize == 124) {
      ReadOrFail(Stream, ih + 4, headerSize - 4);
      width = int32_t(U32(ih + 4));
      height = int32_t(U32(ih + 8));
      bits = U16(ih + 14);
      compression = U32(ih + 16);
      clrUsed = U32(ih + 32);
      if (compression == 3 && headerSize == 40) {  // bit-field masks follow the header
        ReadOrFail(Stream, ih + 40, 12);
        // Counts the masks as header, giving 14 + 52 = 66 bytes consumed. Headers of 52 bytes and
        // more hold them at the same offset 40, so the check below serves both.
        headerSize += 12;
      }
    } else {
      InvalidBitmap();
    }
    // A negative height means that the top row comes first. Being 64-bit, height can be negated
    // even at the lowest 32-bit value.
    bool topDown = height < 0;
    if (topDown) height = -height;
    if (width < 0 || width > MaxDimension || height > MaxDimension) InvalidBitmap();
    TPixelFormat format = FormatOfBits(bits);
    if (format == pfCustom) InvalidBitmap();
    if (compression == 3) {
      // Only the plain layouts: 32-bit blue, green, red bytes, and the 16-bit
      // 5-5-5 and 5-6-5 words.
      const uint32_t r = U32(ih + 40), g = U32(ih + 44), b = U32(ih + 48);
      if (bits == 32 && r == 0x00FF0000 && g == 0x0000FF00 && b == 0x000000FF)
        ;
      else if (bits == 16 && r == 0x7C00 && g == 0x03E0 && b == 0x001F)
        format = pf15bit;
      else if (bits == 16 && r == 0xF800 && g == 0x07E0 && b == 0x001F)
        format = pf16bit;
      else
        InvalidBitmap();
    } else if (compression != 0) {
      InvalidBitmap();
    }
    std::vector<TRGBQuad> table;
    int64_t consumed = 14 + headerSize;
    if (bits <= 8) {
      // A count of 0 stands for the full table, such as 16 entries at 4 bits. The limit is checked
      // before memory is taken.
      uint32_t count = clrUsed ? clrUsed : (1u << bits);
      if (count > 256) InvalidBitmap();
      table.resize(count);
      std::vector<uint8_t> raw(size_t(count) * quadSize);
      ReadOrFail(Stream, raw.data(), int64_t(raw.size()));
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *q = raw.data() + size_t(i) * quadSize;
        table[i] = {q[0], q[1], q[2], 0};
      }
      // Counted before the table is trimmed, because the surplus entries were read from the stream
      // too.
      consumed += int64_t(raw.size());
      if (table.size() > (size_t(1) << bits)) table.resize(size_t(1) << bits);  // entries no index can reach
    }
    if (offBits > consumed) {
      // Skips bytes between table and pixels, up to 1 MiB; a longer gap makes the sizes differ and
      // is refused. An offset below what was consumed is ignored and the rows are read from here.
      std::vector<uint8_t> gap(size_t(std::min<int64_t>(offBits - consumed, 1 << 20)));
      if (int64_t(gap.size()) != offBits - consumed) InvalidBitmap();
      ReadOrFail(Stream, gap.data(), int64_t(gap.size()));
    }
    int64_t rowBytes = BytesPerScanLine(width, bits, 32);
    int64_t need = rowBytes * height;
    int64_t left = Stream.Size() - Stream.Position();
    // Checked before Allocate, so a short file that claims a huge picture fails without taking the
    // memory.
    if (need > left) InvalidBitmap();

    TBitmap tmp;
    tmp.Allocate(int(width), int(height), format);
    for (int64_t r = 0; r < height; ++r) {
      // Turns file order into top-first order: with 3 rows stored bottom up, r = 0 goes to row 2.
      int64_t y = topDown ? r : height - 1 - r;
      ReadOrFail(Stream, tmp.FPixels.data() + y * rowBytes, rowBytes);
    }
    FPixels.swap(tmp.FPixels);
    FRowBytes = rowBytes;
    FWidth = int(width);
    FHeight = int(height);
    FPixelFormat = format;
    FColorTable = std::move(table);
    DropPalette();
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  // Outside the try block, so an exception from the change handler does not rewind the stream.
  Changed(this);
}

void TBitmap::SaveToStream(TStream &Stream) {
  int bits = BitsPerPixel();
  size_t colours = bits <= 8 ? FColorTable.size() : 0;
  // 5-6-5 words need their bit fields; 5-5-5 is the plain 16-bit layout.
  const bool fields = FPixelFormat == pf16bit;
  // A 256-colour bitmap gets 14 + 40 + 1024 = 1078 bytes. Masks and colour table both start at
  // offset 54 but cannot meet, as pf16bit has no table here.
  uint32_t headerBytes = 14 + 40 + (fields ? 12 : 0) + uint32_t(colours * 4);
  int64_t pixelBytes = FRowBytes * FHeight;
  std::vector<uint8_t> head(headerBytes, 0);
  head[0] = 'B';
  head[1] = 'M';
  // The size field has 32 bits, so a larger total is written as the highest value.
  Put32(&head[2], uint32_t(std::min<int64_t>(headerBytes + pixelBytes, 0xFFFFFFFF)));
  Put32(&head[10], headerBytes);
  Put32(&head[14], 40);
  Put32(&head[18], uint32_t(FWidth));
  Put32(&head[22], uint32_t(FHeight));
  Put16(&head[26], 1);
  Put16(&head[28], uint32_t(bits));
  if (fields) {
    Put32(&head[30], 3);
    Put32(&head[54], 0xF800);
    Put32(&head[58], 0x07E0);
    Put32(&head[62], 0x001F);
  }
  Put32(&head[34], uint32_t(pixelBytes));
  // Storing the count lets a table shorter than the full depth be read back at its true length.
  Put32(&head[46], uint32_t(colours));
  for (size_t i = 0; i < colours; ++i) {
    uint8_t *q = &head[54 + i * 4];
    q[0] = FColorTable[i].rgbBlue;
    q[1] = FColorTable[i].rgbGreen;
    q[2] = FColorTable[i].rgbRed;
  }
  Stream.WriteBuffer(head.data(), int64_t(head.size()));
  // The positive height in the header announces bottom-up rows, so the last row is written first.
  for (int y = FHeight - 1; y >= 0; --y) Stream.WriteBuffer(FPixels.data() + int64_t(y) * FRowBytes, FRowBytes);
}

void TBitmap::LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE) {
  if (AFormat != CF_BITMAP || !AData) throw EInvalidGraphic("Unsupported clipboard format");
  // The block holds a whole BMP file with its file header, as SaveToClipboardFormat writes it.
  LoadFromGlobal(AData);
}

void TGraphic::LoadFromGlobal(HGLOBAL AData) {
  const void *memory = GlobalLock(AData);
  try {
    TMemoryStream stream;
    // The block is copied into a stream of its own and stays the caller's; both ways out unlock
    // it.
    stream.WriteBuffer(memory, int64_t(GlobalSize(AData)));
    stream.SetPosition(0);
    LoadFromStream(stream);
  } catch (...) {
    GlobalUnlock(AData);
    throw;
  }
  GlobalUnlock(AData);
}

void TBitmap::SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette) {
  TMemoryStream stream;
  SaveToStream(stream);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size_t(stream.Size()));
  if (!block) throw EOutOfMemory("Out of memory");
  std::memcpy(GlobalLock(block), stream.Memory(), size_t(stream.Size()));
  GlobalUnlock(block);
  // The outputs are set after the steps that can fail for lack of block memory. The caller then
  // owns the block until SetClipboardData accepts it.
  AFormat = CF_BITMAP;
  AData = block;
  // A copy, since the bitmap keeps its own handle; nullptr when it has no palette. The caller must
  // delete it.
  APalette = CopyPalette(GetPalette());
}

}  // namespace Graphics
}  // namespace quillon

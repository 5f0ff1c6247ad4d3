/*
 * Implements GDI-style device contexts, bitmaps and raster operations in memory, one pixel at a
 * time. Handles are plain pointers, and a locked registry lists the live contexts and the bitmaps
 * made here, so that a stale context is refused before it is used. A blit takes its operation code
 * from the upper half of the raster value, gets source and pattern from TBlitter and combines them
 * with the destination in ApplyRop3. TCanvas creates its context on first use over the surface it
 * was given, and TBitmap draws itself through its own canvas.
 */
#include "Canvas.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <unordered_set>

namespace quillon {
inline namespace Canvas {

// Bitmap is only borrowed and is not freed with the context. StockBitmap is owned and exists only
// in a context made without a surface, which is how DeleteDC recognises the contexts it may free.
struct TDeviceContext {
  bool Memory = true;
  HBITMAP Bitmap = nullptr;
  std::unique_ptr<TBitmap> StockBitmap;  // the 1 x 1 monochrome bitmap of a memory DC
  HPALETTE Palette = nullptr;
  TColor TextColor = clBlack;
  TColor BkColor = clWhite;
  TColor BrushColor = clWhite;
};

namespace {

// Live device contexts and the bitmaps this module made, so that stale or
// foreign handles are answered as such instead of being used.
struct TRegistry {
  // Guards the two sets, not the contexts and bitmaps they point to.
  std::mutex Lock;
  std::unordered_set<HDC> DCs;
  std::unordered_set<HBITMAP> Bitmaps;
};

TRegistry &Registry() {
  static TRegistry *r = new TRegistry;  // outlives static destruction
  return *r;
}

// Looks the pointer up without dereferencing it, so a deleted handle simply gives false. The lock
// ends with the call and does not keep the context alive for the caller.
bool IsLive(HDC DC) {
  if (!DC) return false;
  TRegistry &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  return r.DCs.count(DC) != 0;
}

HDC NewDC(bool Memory, HBITMAP Bitmap) {
  auto dc = std::make_unique<TDeviceContext>();
  dc->Memory = Memory;
  if (Bitmap) {
    dc->Bitmap = Bitmap;
  } else {
    dc->StockBitmap = std::make_unique<TBitmap>();
    dc->StockBitmap->SetPixelFormat(pf1bit);
    dc->StockBitmap->SetSize(1, 1);
    dc->Bitmap = dc->StockBitmap.get();
  }
  TRegistry &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // Ownership is released only after the insert, so a throwing insert still frees the context.
  r.DCs.insert(dc.get());
  return dc.release();
}

void FreeDC(HDC DC) {
  {
    TRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    // Erased before the delete: afterwards a new context could get the same address and lose its
    // entry here.
    r.DCs.erase(DC);
  }
  delete DC;
}

HBITMAP RegisterBitmap(std::unique_ptr<TBitmap> Bitmap) {
  TRegistry &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Bitmaps.insert(Bitmap.get());
  return Bitmap.release();
}

bool IsMono(const TBitmap *B) { return B->PixelFormat() == pf1bit; }

// Pixels run from the top bit down. X = 10 is in byte 10 >> 3 = 1, shifted right by 7 - 2 = 5,
// which is mask 0x20.
uint32_t MonoBit(const TBitmap *B, int X, int Y) { return (B->ScanLine(Y)[X >> 3] >> (7 - (X & 7))) & 1; }

void PutMonoBit(TBitmap *B, int X, int Y, uint32_t Bit) {
  uint8_t &byte = B->ScanLine(Y)[X >> 3];
  const uint8_t m = uint8_t(0x80 >> (X & 7));
  byte = Bit ? uint8_t(byte | m) : uint8_t(byte & ~m);
}

// The truth table Code over pattern (bit 2 of the index), source (bit 1)
// and destination (bit 0), applied to every bit of the three values.
uint32_t ApplyRop3(uint8_t Code, uint32_t P, uint32_t S, uint32_t D) {
  // Each set bit i of Code adds the positions where P, S and D match the three binary digits of i.
  // Code 0xCC has bits 2, 3, 6 and 7 set, the entries with S = 1, so the result is S.
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i)
    if ((Code >> i) & 1) r |= ((i & 4) ? P : ~P) & ((i & 2) ? S : ~S) & ((i & 1) ? D : ~D);
  return r;
}

// One pixel's operands in the destination's terms: colours for a colour
// destination, all-zero or all-one words for a monochrome one.
struct TBlitter {
  HDC Dest;
  HDC Source;
  TBitmap *D;
  TBitmap *S;
  bool DestMono;
  bool SourceMono;

  // ASource may be null for an operation that reads no source; SourceValue must not be called
  // then.
  TBlitter(HDC ADest, HDC ASource)
      : Dest(ADest), Source(ASource), D(ADest->Bitmap), S(ASource ? ASource->Bitmap : nullptr),
        DestMono(IsMono(D)), SourceMono(S && IsMono(S)) {}

  uint32_t SourceValue(int X, int Y) const {
    if (DestMono) {
      // A colour pixel becomes one only where it equals the source context's background colour,
      // and zero elsewhere.
      bool one = SourceMono ? MonoBit(S, X, Y) != 0 : S->PixelColor(X, Y) == (Source->BkColor & 0xFFFFFF);
      return one ? 0xFFFFFFFFu : 0;
    }
    // In this direction the destination context supplies the colours: its background for ones, its
    // text colour for zeros.
    if (SourceMono) return MonoBit(S, X, Y) ? Dest->BkColor : Dest->TextColor;
    return S->PixelColor(X, Y);
  }
  uint32_t Pattern() const {
    if (DestMono) return (Dest->BrushColor & 0xFFFFFF) == 0xFFFFFF ? 0xFFFFFFFFu : 0;
    return Dest->BrushColor;
  }
  // The parameter S is a pixel value and hides the bitmap member of the same name.
  void Combine(uint8_t Code, int X, int Y, uint32_t S) const {
    if (DestMono) {
      uint32_t d = MonoBit(D, X, Y) ? 0xFFFFFFFFu : 0;
      PutMonoBit(D, X, Y, ApplyRop3(Code, Pattern(), S, d) & 1);
    } else {
      // The mask drops the top byte, which inverted terms fill: code 0x55 (not D) turns 0 into
      // 0xFFFFFFFF, stored as 0xFFFFFF.
      D->SetPixelColor(X, Y, ApplyRop3(Code, Pattern(), S, D->PixelColor(X, Y)) & 0xFFFFFF);
    }
  }
};

bool InSurface(const TBitmap *B, int X, int Y) { return X >= 0 && Y >= 0 && X < B->Width() && Y < B->Height(); }

// Whether the operation reads the source (its table differs between S = 0
// and S = 1).
bool UsesSource(uint8_t Code) { return ((Code >> 2) & 0x33) != (Code & 0x33); }

}  // namespace

HDC CreateCompatibleDC(HDC DC) {
  // Null is allowed. The new context starts on its own monochrome bitmap whatever DC is, so
  // CreateCompatibleBitmap gives monochrome bitmaps for it until a colour bitmap is selected.
  if (DC && !IsLive(DC)) return nullptr;
  return NewDC(true, nullptr);
}

bool DeleteDC(HDC DC) {
  if (!IsLive(DC) || !DC->StockBitmap) return false;  // a canvas' DC is its canvas's to free
  FreeDC(DC);
  return true;
}

uint32_t GetObjectType(HDC DC) {
  if (!IsLive(DC)) return 0;
  return DC->Memory ? OBJ_MEMDC : OBJ_DC;
}

HBITMAP CreateCompatibleBitmap(HDC DC, int Width, int Height) {
  if (!IsLive(DC) || Width < 0 || Height < 0 || Width > TBitmap::MaxDimension || Height > TBitmap::MaxDimension)
    return nullptr;
  auto b = std::make_unique<TBitmap>();
  if (IsMono(DC->Bitmap)) b->SetPixelFormat(pf1bit);
  b->SetSize(Width, Height);
  return RegisterBitmap(std::move(b));
}

HBITMAP CreateBitmap(int Width, int Height, unsigned Planes, unsigned BitCount, const void *Bits) {
  if (Planes != 1 || BitCount != 1 || Width < 0 || Height < 0 || Width > TBitmap::MaxDimension ||
      Height > TBitmap::MaxDimension)
    return nullptr;
  auto b = std::make_unique<TBitmap>();
  b->SetPixelFormat(pf1bit);
  b->SetSize(Width, Height);
  if (Bits) {
    // Source rows are padded to 16 bits: a width of 17 takes (17 + 15) / 16 * 2 = 4 bytes. The
    // bitmap's rows may differ in length, so the shorter length is copied.
    const int64_t srcRow = int64_t((Width + 15) / 16) * 2;
    const int64_t bytes = std::min<int64_t>(srcRow, b->RowBytes());
    for (int y = 0; y < Height; ++y)
      std::memcpy(b->ScanLine(y), static_cast<const uint8_t *>(Bits) + y * srcRow, size_t(bytes));
  }
  return RegisterBitmap(std::move(b));
}

bool DeleteObject(HBITMAP Bitmap) {
  {
    TRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    // The erase is also the ownership test: it finds nothing for a bitmap that was not registered
    // here or is already deleted.
    if (!Bitmap || !r.Bitmaps.erase(Bitmap)) return false;
  }
  delete Bitmap;
  return true;
}

HBITMAP SelectObject(HDC DC, HBITMAP Bitmap) {
  if (!IsLive(DC) || !Bitmap) return nullptr;
  HBITMAP old = DC->Bitmap;
  DC->Bitmap = Bitmap;
  // The former bitmap is returned so that the caller can select it again; ownership does not move.
  return old;
}

HPALETTE SelectPalette(HDC DC, HPALETTE Palette, bool) {
  if (!IsLive(DC)) return nullptr;
  HPALETTE old = DC->Palette;
  DC->Palette = Palette;
  return old;
}

unsigned RealizePalette(HDC DC) { return IsLive(DC) ? unsigned(GetPaletteEntryCount(DC->Palette)) : 0; }

HPALETTE GetCurrentPalette(HDC DC) { return IsLive(DC) ? DC->Palette : nullptr; }

TColor SetTextColor(HDC DC, TColor Color) {
  if (!IsLive(DC)) return CLR_INVALID;
  return std::exchange(DC->TextColor, Color & 0xFFFFFF);
}

TColor SetBkColor(HDC DC, TColor Color) {
  if (!IsLive(DC)) return CLR_INVALID;
  return std::exchange(DC->BkColor, Color & 0xFFFFFF);
}

TColor GetTextColor(HDC DC) { return IsLive(DC) ? DC->TextColor : CLR_INVALID; }
TColor GetBkColor(HDC DC) { return IsLive(DC) ? DC->BkColor : CLR_INVALID; }

TColor SetBrushColor(HDC DC, TColor Color) {
  if (!IsLive(DC)) return CLR_INVALID;
  return std::exchange(DC->BrushColor, Color & 0xFFFFFF);
}

bool BitBlt(HDC Dest, int X, int Y, int Width, int Height, HDC Source, int SrcX, int SrcY, uint32_t Rop) {
  // With equal sizes the scaling becomes i * Width / Width = i, a one-to-one copy.
  return StretchBlt(Dest, X, Y, Width, Height, Source, SrcX, SrcY, Width, Height, Rop);
}

bool StretchBlt(HDC Dest, int X, int Y, int Width, int Height, HDC Source, int SrcX, int SrcY, int SrcWidth,
                int SrcHeight, uint32_t Rop) {
  const uint8_t code = uint8_t(Rop >> 16);
  const bool needSource = UsesSource(code);
  if (!IsLive(Dest) || (needSource && !IsLive(Source))) return false;
  // An empty destination counts as done. Negative sizes are not mirrored: they fail, as does an
  // empty source, unless Width or Height is 0.
  if (Width <= 0 || Height <= 0 || SrcWidth <= 0 || SrcHeight <= 0) return Width == 0 || Height == 0;
  // A source that is not needed was not checked above, so it must not reach TBlitter, which
  // dereferences it.
  const TBlitter b(Dest, needSource ? Source : nullptr);
  for (int j = 0; j < Height; ++j) {
    const int y = Y + j;
    if (y < 0 || y >= b.D->Height()) continue;
    // Rounds down, in 64 bits so that the product cannot overflow. Stretching 2 rows to 5 reads
    // rows 0, 0, 0, 1, 1.
    const int sy = SrcY + int(int64_t(j) * SrcHeight / Height);
    for (int i = 0; i < Width; ++i) {
      const int x = X + i;
      if (x < 0 || x >= b.D->Width()) continue;
      uint32_t s = 0;
      if (needSource) {
        const int sx = SrcX + int(int64_t(i) * SrcWidth / Width);
        // Where the source has no pixel, the destination keeps its own.
        if (!InSurface(b.S, sx, sy)) continue;
        s = b.SourceValue(sx, sy);
      }
      b.Combine(code, x, y, s);
    }
  }
  return true;
}

bool MaskBlt(HDC Dest, int X, int Y, int Width, int Height, HDC Source, int SrcX, int SrcY, HBITMAP Mask,
             int MaskX, int MaskY, uint32_t Rop) {
  if (!IsLive(Dest) || !IsLive(Source) || (Mask && !IsMono(Mask))) return false;
  // Rop carries two codes: bits 16 to 23 apply where the mask is one, bits 24 to 31 where it is
  // zero. Without a mask, or outside its edges, the second applies.
  const uint8_t fore = uint8_t(Rop >> 16), back = uint8_t(Rop >> 24);
  if (Width <= 0 || Height <= 0) return true;
  const TBlitter b(Dest, Source);
  for (int j = 0; j < Height; ++j) {
    const int y = Y + j, sy = SrcY + j, my = MaskY + j;
    if (y < 0 || y >= b.D->Height()) continue;
    for (int i = 0; i < Width; ++i) {
      const int x = X + i, sx = SrcX + i, mx = MaskX + i;
      if (x < 0 || x >= b.D->Width() || !InSurface(b.S, sx, sy)) continue;
      const bool one = Mask && InSurface(Mask, mx, my) && MonoBit(Mask, mx, my);
      b.Combine(one ? fore : back, x, y, b.SourceValue(sx, sy));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TCanvas

TCanvas::TCanvas(TBitmap *Surface) : TCanvas(Surface, false) {}

// Memory is handed to the context, where it decides whether GetObjectType answers OBJ_MEMDC or
// OBJ_DC.
TCanvas::TCanvas(TBitmap *Surface, bool Memory) : FSurface(Surface), FMemory(Memory) {}

TCanvas::~TCanvas() { FreeHandle(); }

HDC TCanvas::Handle() {
  if (!FHandle) FHandle = NewDC(FMemory, FSurface);
  return FHandle;
}

void TCanvas::FreeHandle() {
  // Clearing FHandle lets the next Handle call make a new context, with default colours and no
  // palette.
  if (FHandle) FreeDC(std::exchange(FHandle, nullptr));
}

TRect TCanvas::ClipRect() const { return {0, 0, FSurface->Width(), FSurface->Height()}; }

void TCanvas::FillRect(const TRect &Rect) {
  if (FBrush.Style == bsClear) return;
  HDC dc = Handle();
  // The brush colour is lent to the context for this one fill and then put back. PATCOPY reads no
  // source, so the null handle is accepted; the 1 x 1 source size only satisfies the size check.
  const TColor old = SetBrushColor(dc, FBrush.Color);
  StretchBlt(dc, Rect.Left, Rect.Top, Rect.Width(), Rect.Height(), nullptr, 0, 0, 1, 1, PATCOPY);
  SetBrushColor(dc, old);
  Changed();
}

void TCanvas::CopyRect(const TRect &Dest, TCanvas &Canvas, const TRect &Source) {
  StretchBlt(Handle(), Dest.Left, Dest.Top, Dest.Width(), Dest.Height(), Canvas.Handle(), Source.Left, Source.Top,
             Source.Width(), Source.Height(), FCopyMode);
  Changed();
}

void TCanvas::Draw(int X, int Y, TGraphic *Graphic) {
  if (Graphic && !Graphic->Empty()) StretchDraw({X, Y, X + Graphic->Width(), Y + Graphic->Height()}, Graphic);
}

void TCanvas::StretchDraw(const TRect &Rect, TGraphic *Graphic) {
  if (!Graphic) return;
  // The graphic draws itself; a TBitmap does so in TBitmap::Draw, with this canvas's copy mode.
  Graphic->Draw(*this, Rect);
  Changed();
}

void TCanvas::Changed() {
  if (FOnChange) FOnChange(this);
}

}  // namespace Canvas

// ---------------------------------------------------------------------------
// The canvas side of TBitmap

inline namespace Graphics {

void TBitmap::Draw(TCanvas &ACanvas, const TRect &Rect) {
  if (Empty()) return;
  StretchBlt(ACanvas.Handle(), Rect.Left, Rect.Top, Rect.Width(), Rect.Height(), Canvas()->Handle(), 0, 0, Width(),
             Height(), ACanvas.CopyMode());
}

TCanvas *TBitmap::Canvas() {
  if (!FCanvas) {
    FCanvas = std::make_unique<TBitmapCanvas>(this);
    // Passes changes made through the canvas on to the bitmap. The lambda holds a bare pointer to
    // this bitmap, which owns the canvas.
    FCanvas->SetOnChange([this](TObject *) { Changed(this); });
  }
  return FCanvas.get();
}

}  // namespace Graphics
}  // namespace quillon

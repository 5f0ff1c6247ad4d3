// A software canvas: device contexts that draw into TBitmap surfaces,
// monochrome and compatible bitmaps, raster-operation blits (BitBlt,
// StretchBlt, MaskBlt), and TCanvas, the drawing surface that graphics
// paint themselves on. Nothing here needs a display.
//
// Colour rules of the blits follow the usual device rules: a monochrome
// (1-bit) source drawn on a colour destination gives the destination's text
// colour for 0 bits and its background colour for 1 bits; a colour source
// drawn on a monochrome destination gives 1 where the pixel equals the
// source's background colour and 0 elsewhere. 1-bit bitmaps are always
// monochrome here; every other format is colour.
#pragma once

#include <cstdint>
#include <memory>

#include "Graphics.h"

namespace quillon {
inline namespace Canvas {

// A bitmap object as device contexts select it. Bitmaps made by
// CreateBitmap and CreateCompatibleBitmap are freed with DeleteObject; any
// other TBitmap may be selected too and stays its owner's.
using HBITMAP = TBitmap *;

struct TDeviceContext;
using HDC = TDeviceContext *;

// Raster operations: the operation index in bits 16-23 (a truth table over
// pattern, source and destination), as the usual constants carry it.
constexpr uint32_t SRCCOPY = 0x00CC0020;
constexpr uint32_t SRCPAINT = 0x00EE0086;
constexpr uint32_t SRCAND = 0x008800C6;
constexpr uint32_t SRCINVERT = 0x00660046;
constexpr uint32_t NOTSRCCOPY = 0x00330008;
constexpr uint32_t DSTINVERT = 0x00550009;
constexpr uint32_t PATCOPY = 0x00F00021;
constexpr uint32_t BLACKNESS = 0x00000042;
constexpr uint32_t WHITENESS = 0x00FF0062;
// A four-operand operation for MaskBlt: Fore where the mask is 1, Back
// where it is 0.
constexpr uint32_t MAKEROP4(uint32_t Fore, uint32_t Back) { return ((Back << 8) & 0xFF000000u) | Fore; }

// Object types answered by GetObjectType.
constexpr uint32_t OBJ_DC = 3;
constexpr uint32_t OBJ_MEMDC = 10;

// A memory device context holding a stock 1 x 1 monochrome bitmap, with
// text colour black, background colour white and a white brush. DC may be
// nullptr. Free it with DeleteDC.
HDC CreateCompatibleDC(HDC DC);
// Frees a device context made by CreateCompatibleDC; false for anything
// else (a canvas frees its own).
bool DeleteDC(HDC DC);
// OBJ_DC for a canvas' device context, OBJ_MEMDC for a memory one (a
// bitmap's canvas or CreateCompatibleDC), 0 for a handle that is no longer
// (or never was) a device context.
uint32_t GetObjectType(HDC DC);

// A bitmap of the format of DC's surface: monochrome when DC holds a
// monochrome bitmap, else 24 bits; zero-filled. nullptr for a size out of
// range or a dead DC.
HBITMAP CreateCompatibleBitmap(HDC DC, int Width, int Height);
// A monochrome bitmap (Planes and BitCount 1; else nullptr) whose rows come
// from Bits (each padded to 16 bits, most significant bit first), or zero
// when Bits is nullptr.
HBITMAP CreateBitmap(int Width, int Height, unsigned Planes, unsigned BitCount, const void *Bits);
// Frees a bitmap made by CreateBitmap or CreateCompatibleBitmap; false for
// any other.
bool DeleteObject(HBITMAP Bitmap);

// Selects Bitmap into DC and answers the previous one (nullptr on failure).
HBITMAP SelectObject(HDC DC, HBITMAP Bitmap);
// Selects a palette and answers the previous one. Surfaces here are device
// independent, so palettes do not change pixels.
HPALETTE SelectPalette(HDC DC, HPALETTE Palette, bool ForceBackground);
unsigned RealizePalette(HDC DC);
// The palette selected into DC; nullptr when none.
HPALETTE GetCurrentPalette(HDC DC);
// Set the colours of monochrome conversions; each answers the previous
// colour (CLR_INVALID for a dead DC).
TColor SetTextColor(HDC DC, TColor Color);
TColor SetBkColor(HDC DC, TColor Color);
TColor GetTextColor(HDC DC);
TColor GetBkColor(HDC DC);
// The colour of the pattern of PATCOPY and the other pattern operations.
TColor SetBrushColor(HDC DC, TColor Color);

// Blits combine source and destination by Rop; the parts that fall outside
// either surface are left out. Answer false for dead DCs.
bool BitBlt(HDC Dest, int X, int Y, int Width, int Height, HDC Source, int SrcX, int SrcY, uint32_t Rop);
// Scales (nearest pixel) the source rectangle into the destination one.
// Sizes must be positive.
bool StretchBlt(HDC Dest, int X, int Y, int Width, int Height, HDC Source, int SrcX, int SrcY, int SrcWidth,
                int SrcHeight, uint32_t Rop);
// BitBlt with a monochrome mask bitmap: where the mask's bit is 1 the
// operation in Rop's low 24 bits applies, where it is 0 (or the mask ends)
// the one in bits 24-31 (see MAKEROP4).
bool MaskBlt(HDC Dest, int X, int Y, int Width, int Height, HDC Source, int SrcX, int SrcY, HBITMAP Mask,
             int MaskX, int MaskY, uint32_t Rop);

// ---------------------------------------------------------------------------
// Canvases

enum TBrushStyle { bsSolid, bsClear };

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

// A drawing surface over a bitmap. A canvas made with its own surface
// stands for a window's canvas (its device context answers OBJ_DC); the
// canvas of a TBitmap (TBitmap::Canvas) is a memory canvas (OBJ_MEMDC).
class TCanvas : public TPersistent {
 public:
  // A window-style canvas over Surface, which must outlive it.
  explicit TCanvas(TBitmap *Surface);
  ~TCanvas() override;
  TCanvas(const TCanvas &) = delete;
  TCanvas &operator=(const TCanvas &) = delete;

  // The device context, made on first use (again after FreeHandle).
  HDC Handle();
  bool HandleAllocated() const { return FHandle != nullptr; }
  // Frees the device context; the handle given out before is then dead.
  void FreeHandle();

  TBitmap *Surface() const { return FSurface; }
  TBrush &Brush() { return FBrush; }
  uint32_t CopyMode() const { return FCopyMode; }
  void SetCopyMode(uint32_t Value) { FCopyMode = Value; }
  // The whole surface.
  TRect ClipRect() const;

  // Fills Rect with the brush's colour (nothing for bsClear).
  void FillRect(const TRect &Rect);
  // Copies Source of Canvas into Dest (stretched) with CopyMode.
  void CopyRect(const TRect &Dest, TCanvas &Canvas, const TRect &Source);
  // Asks Graphic to draw itself at X, Y in its own size, or into Rect.
  void Draw(int X, int Y, TGraphic *Graphic);
  void StretchDraw(const TRect &Rect, TGraphic *Graphic);

  // Raises OnChange; drawing operations call it when they are done.
  void Changed();
  const TNotifyEvent &OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Handler) { FOnChange = std::move(Handler); }

 protected:
  TCanvas(TBitmap *Surface, bool Memory);

 private:
  TBitmap *FSurface;
  bool FMemory;
  HDC FHandle = nullptr;
  TBrush FBrush;
  uint32_t FCopyMode = SRCCOPY;
  TNotifyEvent FOnChange;
};

// The canvas of a bitmap (memory device context with the bitmap selected).
class TBitmapCanvas : public TCanvas {
 public:
  explicit TBitmapCanvas(TBitmap *ABitmap) : TCanvas(ABitmap, true) {}
};

}  // namespace Canvas
}  // namespace quillon

// One frame of a GIF image: its place on the logical screen, one colour
// index per pixel, an optional local colour table, the extensions in front
// of it, and its rendered forms (bitmap, transparency mask, palette).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "GIFColorMap.h"
#include "GIFExtensions.h"
#include "GIFItem.h"
#include "GIFReduce.h"

namespace quillon {
inline namespace GIFImage {

class TGIFSubImage;

// A frame's own colour table.
class TGIFLocalColorMap : public TGIFColorMap {
 public:
  explicit TGIFLocalColorMap(TGIFSubImage *AFrame) : FOwnerFrame(AFrame) {}
  ~TGIFLocalColorMap() override;

  void ReportWarning(int Severity, const std::string &Message) override;
  void CountUsage(TColorUsage &Pairs) override;
  void RemapPixels(const TColorRemap &Map, int NewCount) override;
  bool OptimizeOrder() override { return SortByUsage(); }
  // Drops the frame's cached palette.
  void NotifyChanged() override;
  // Frames without a table of their own are coded at the width of the
  // image's widest table (MaxBitsPerPixel). When this table alone is wider
  // than every other and those frames' pixels need that width (damaged
  // files hold pixels past the global table), the fewest colours that keep
  // the width they need; else 0. Answered from the image's TGIFDepthNeeds
  // while the optimiser keeps one, else from a pass over the frames.
  int RequiredCount() override;

  TGIFSubImage *Frame() const { return FOwnerFrame; }

 private:
  TGIFSubImage *FOwnerFrame;
};

// What the frames without a table of their own need of the width they are
// coded at, against what the other tables give: the image's frames with a
// table counted by its width, those without one by the width their pixels
// need. Made on the first question, in one pass over the pixels of the
// frames without a table. A record in use must hear of every frame that
// changes (its table's width, its pixels) or goes: Forget before, Note
// after. Only the frame between the two may be asked about.
class TGIFDepthNeeds {
 public:
  explicit TGIFDepthNeeds(TGIFImage &Image) : FImage(Image) {}
  void Forget(const TGIFSubImage &Frame) { Count(Frame, -1); }
  void Note(const TGIFSubImage &Frame) { Count(Frame, 1); }
  // RequiredCount of Frame's table (which has colours), the record holding
  // every frame of the image but Frame.
  int RequiredCount(const TGIFSubImage &Frame);

 private:
  void Count(const TGIFSubImage &Frame, int Step);

  TGIFImage &FImage;
  bool FMade = false;
  int FTablesOfWidth[9] = {};
  int FPixelsOfWidth[9] = {};
};

class TGIFSubImage : public TGIFItem {
 public:
  explicit TGIFSubImage(TGIFImage *AImage);
  // Takes the frame out of its image's frame list.
  ~TGIFSubImage() override;

  // From another frame (a copy), a TBitmap (reduced to 256 colours by the
  // image's settings), another graphic (through a bitmap) or nullptr (empty).
  void Assign(TPersistent *Source) override;
  // 2 when the local map is sorted or any extension is present, else 1.
  TGIFVersion RequiredVersion() const override;
  // Extensions, then (unless empty) the image descriptor, the local colour
  // table and the image data.
  void SaveToStream(TStream &Stream) override;
  void LoadFromStream(TStream &Stream) override;

  // Frees extensions, colours, pixels and rendered forms; size 0 x 0.
  void ClearImage();
  bool IsEmpty() const { return !FIndexes || FPixelBytes == 0 || FWidth == 0 || FHeight == 0; }

  // Bounds: 1 left, 2 top, 3 width, 4 height; other indexes answer 0.
  int BoundsValue(int Index) const;
  void SetBoundsValue(int Index, int Value);
  // A new size drops the rendered forms and allocates new zeroed pixels; the
  // image's logical screen grows to hold the frame.
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  TRect BoundsRect() const { return {FLeft, FTop, FLeft + FWidth, FTop + FHeight}; }
  int Left() const { return FLeft; }
  int Top() const { return FTop; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetLeft(int Value) { SetBoundsValue(1, Value); }
  void SetTop(int Value) { SetBoundsValue(2, Value); }
  void SetWidth(int Value) { SetBoundsValue(3, Value); }
  void SetHeight(int Value) { SetBoundsValue(4, Value); }

  // Pixels: width x height bytes, rows from the top, no padding. A size
  // that cannot be allocated raises GIFException.
  void AllocateData();
  void FreeData();
  // Allocates missing pixels; "Image is empty" for a frame of size 0.
  void RequirePixels();
  uint8_t *Data() { return FIndexes.get(); }
  const uint8_t *Data() const { return FIndexes.get(); }
  int64_t DataSize() const { return FPixelBytes; }
  // "Invalid pixel coordinates" outside the frame.
  uint8_t *RowAt(int Y);
  uint8_t &PixelAt(int X, int Y);

  bool IsInterlaced() const { return (FImageFlags & 0x40) != 0; }
  void SetInterlaced(bool Value) { FImageFlags = uint8_t(Value ? FImageFlags | 0x40 : FImageFlags & ~0x40); }
  uint8_t ImageFlags() const { return FImageFlags; }
  // Sets the packed field of the descriptor from the local map.
  void PreparePackedField();

  // The local map when it has colours, else the image's global map when
  // that has colours, else the (empty) local map.
  TGIFColorMap *EffectiveColorMap() const;
  TGIFLocalColorMap &LocalColorMap() { return *FLocalMap; }
  const TGIFLocalColorMap &LocalColorMap() const { return *FLocalMap; }
  TGIFExtensionList &Extensions() { return *FExtensionList; }
  bool HasTransparency() const { return FHasTransparency; }
  TGIFGraphicControlExtension *ControlBlock() const { return FControlBlock; }

  // The palette to draw the frame with; owned by the frame, its bitmap or
  // the image.
  HPALETTE ActivePalette();
  // Takes ownership of Value.
  void SetLocalPalette(HPALETTE Value);

  // The rendered frame, made on first use; nullptr for an empty frame.
  TBitmap *FrameBitmap();
  bool HasFrameBitmap() const { return FRenderBitmap != nullptr; }
  void CreateFrameBitmap();
  void DropFrameBitmap();
  // The transparency mask (1 bits, a set bit for each transparent pixel);
  // nullptr when none.
  TBitmap *Mask() const { return FMaskHandle.get(); }
  void DropMask();
  // Rebuilds a stale mask of a transparent frame; answers whether a mask
  // exists.
  bool EnsureMask();

  // --- drawing
  // The frame's place scaled from the logical screen into ARect.
  TRect ScaledFrameRect(const TRect &ARect) const;
  // The frame drawn at its scaled place in ARect (ATile: tiles of the image
  // from ARect's corner instead), through its mask when ATransparent.
  void PaintFrame(TCanvas &ACanvas, const TRect &ARect, bool ATile, bool ATransparent);
  // The frame drawn into ARect itself (or tiled from its corner).
  void StretchPaint(TCanvas &ACanvas, const TRect &ARect, bool ATile, bool ATransparent);

  // Marks the pixels set in MaskBitmap (any non-zero index) transparent,
  // with black appended to the local map as the transparent colour.
  void ApplyMask(TBitmap *MaskBitmap);
  // As ApplyMask, on a copy of Mask; nothing for nullptr.
  void ApplyMaskHandle(const TBitmap *Mask);

  // Writes the image data (code size byte, sub-blocks, terminator) with the
  // image's encoder.
  void CompressData(TStream &Stream);
  // Reads the image data into the pixels: the LZW decoder.
  void DecompressData(TStream &Stream);

  // Moves the pixels and the transparent index to the places Map gives in a
  // reordered colour table of OldCount colours that keeps NewCount. Pixels
  // beyond the old table keep their index. A transparent index that no
  // pixel uses and that would point past the table is dropped (the frame
  // is no longer transparent); one beyond the table that pixels use keeps
  // its index, so those pixels still show nothing. Answers whether other
  // pixels lay beyond the table (damaged data).
  bool RemapColors(const TColorRemap &Map, int OldCount, int NewCount);

  // --- the optimiser's steps
  // Whether any pixel has Index; an empty frame has none.
  bool ContainsIndex(uint8_t Index) const;
  // Drops the outer columns and rows of a transparent frame that hold only
  // its transparent index; a frame that shows nothing keeps the one pixel at
  // its top-left corner.
  void CropTransparentBorders();
  // Makes the pixels that show what Beneath shows at the same place
  // transparent.
  void MergeWithBeneath(TGIFSubImage *Beneath);
  // Whether a colour can be appended for transparency.
  bool CanAddTransparentColor() const;
  // An index to show transparency with, appending black when needed.
  int AllocateTransparentIndex();

 protected:
  void AssignTo(TPersistent *Dest) override;

 private:
  friend class TGIFGraphicControlExtension;

  // Assign without the translation of allocation failures.
  void AssignFrom(TPersistent *Source);
  void AssignFromBitmap(TBitmap *Source);
  void ImportPixels(TDIBReader &Reader, int Bits);
  struct TRenderJob;
  // The start both renderings share: a new bitmap, and the mask when one is
  // due; false for an empty frame, whose bitmap is made here.
  bool BeginRender(TRenderJob &Job);
  // Keeps the mask (when a pixel was masked) and the bitmap.
  void EndRender(TRenderJob &Job);
  void RenderDirect();
  void RenderDithered();
  // Fills Mask rows (whole 16-bit words) into a 1-bit bitmap.
  void StoreMask(const uint8_t *MaskRows, int64_t MaskRowBytes);
  void Progress(TProgressStage Stage, int PercentDone, bool RedrawNow, const char *Message);

  std::unique_ptr<TBitmap> FRenderBitmap;
  std::unique_ptr<TBitmap> FMaskHandle;
  bool FMaskStale = true;
  HPALETTE FLocalPaletteHandle = nullptr;
  // Allocated with calloc, so that a large frame's zeroed pages come lazily.
  struct TFreeDeleter {
    void operator()(uint8_t *P) const { std::free(P); }
  };
  std::unique_ptr<uint8_t[], TFreeDeleter> FIndexes;
  int64_t FPixelBytes = 0;
  std::unique_ptr<TGIFLocalColorMap> FLocalMap;
  // The image descriptor.
  uint8_t FSeparator = 0x2C;
  uint16_t FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  uint8_t FImageFlags = 0;
  std::unique_ptr<TGIFExtensionList> FExtensionList;
  bool FHasTransparency = false;
  TGIFGraphicControlExtension *FControlBlock = nullptr;  // lives in FExtensionList
};

}  // namespace GIFImage
}  // namespace quillon

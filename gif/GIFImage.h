// The GIF graphic class TGIFImage: a header (logical screen and global colour
// table), an ordered list of frames and the settings that govern how
// true-colour pictures become frames and how the image is painted; the
// header, trailer and frame list blocks; the codec's process-wide defaults;
// and the codec's start and end (picture registry and clipboard format).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "GIFColorMap.h"
#include "GIFCommon.h"
#include "GIFDither.h"
#include "GIFExtensions.h"
#include "GIFItem.h"
#include "GIFReduce.h"
#include "GIFSubImage.h"
#include "Picture.h"
#include "SmallSet.h"

namespace quillon {
inline namespace GIFImage {

class TGIFHeader;
class TGIFPainter;

// The header's colour table.
class TGIFGlobalColorMap : public TGIFColorMap {
 public:
  explicit TGIFGlobalColorMap(TGIFHeader *AHeader) : FOwnerHeader(AHeader) {}
  ~TGIFGlobalColorMap() override;

  void ReportWarning(int Severity, const std::string &Message) override;
  // Over the pixels of every frame whose effective map is this one; the
  // logical screen's background uses its colour too, so a sort keeps it.
  void CountUsage(TColorUsage &Pairs) override;
  // Also moves the logical screen's background index.
  void RemapPixels(const TColorRemap &Map, int NewCount) override;
  bool OptimizeOrder() override;
  // Drops the image's cached palette.
  void NotifyChanged() override;

 private:
  int BackgroundSlot() const;
  TGIFHeader *FOwnerHeader;
};

// Signature, version, logical screen descriptor and global colour table.
class TGIFHeader : public TGIFItem {
 public:
  explicit TGIFHeader(TGIFImage *AImage);
  ~TGIFHeader() override;

  // 2 when the global map is sorted or the aspect ratio is set, else 1.
  TGIFVersion RequiredVersion() const override;
  // "Unsupported GIF version" for an image without frames, before anything
  // is written.
  void SaveToStream(TStream &Stream) override;
  // "Invalid GIF signature" when neither the start nor 4 bytes later holds
  // "GIF".
  void LoadFromStream(TStream &Stream) override;
  void Assign(TPersistent *Source) override;

  // Empties the global map and zeroes the descriptor.
  void ResetHeader();
  // Recomputes the packed field from the colour maps.
  void ComputePackedField();

  TGIFGlobalColorMap &ColorMap() { return *FGlobalMap; }
  int Width() const { return FScreenWidth; }
  int Height() const { return FScreenHeight; }
  void SetWidth(int Value) { FScreenWidth = uint16_t(Value); }
  void SetHeight(int Value) { FScreenHeight = uint16_t(Value); }
  uint8_t PackedFields() const { return FScreenFlags; }
  uint8_t BackgroundColorIndex() const { return FBackgroundIndex; }
  void SetBackgroundColorIndex(uint8_t Value) { FBackgroundIndex = Value; }
  uint8_t AspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(uint8_t Value) { FAspectRatio = Value; }
  // The colour at the background index of the global map.
  TColor BackgroundColor() { return FGlobalMap->ColorAt(FBackgroundIndex); }
  int BitsPerPixel() const { return FGlobalMap->TableBits(); }
  int ColorResolution() const { return FGlobalMap->TableBits() - 1; }

 private:
  uint16_t FScreenWidth = 0;
  uint16_t FScreenHeight = 0;
  uint8_t FScreenFlags = 0;
  uint8_t FBackgroundIndex = 0;
  uint8_t FAspectRatio = 0;
  std::unique_ptr<TGIFGlobalColorMap> FGlobalMap;
};

// The ";" that ends a file.
class TGIFTrailer : public TGIFItem {
 public:
  using TGIFItem::TGIFItem;
  void SaveToStream(TStream &Stream) override;
  // Another byte warns "Invalid Image trailer"; a missing one is accepted.
  void LoadFromStream(TStream &Stream) override;
};

// The frames of an image.
class TGIFImageList : public TGIFList {
 public:
  using TGIFList::TGIFList;
  TGIFSubImage *ImageAt(int Index) const { return static_cast<TGIFSubImage *>(ItemAt(Index)); }
  void WriteToStream(TStream &Stream) override;
  // Reads frames up to the trailer (Parent is the image).
  void ReadFromStream(TStream &Stream, TPersistent *Parent) override;
};

enum TGIFPaintOption {
  poThreaded,
  poHonourTransparency,
  poPlayFrames,
  poRepeat,
  poRepeatForever,
  poWatchCanvas,
  poPaintDirect,
  poKeepBackground,
  poTile,
  poDither,
  poDitherOnPaletteDisplay,
};
using TGIFPaintOptions = TSmallSet<TGIFPaintOption, uint16_t>;

// What Optimize may do.
enum TGIFOptimizeOption { ooCrop, ooMerge, ooCleanup, ooColorMaps, ooCommonPalette };
using TGIFOptimizeOptions = TSmallSet<TGIFOptimizeOption, uint8_t>;

// Thread priorities of painters.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The process-wide defaults, copied into each new image.
extern TGIFPaintOptions DefaultPaintOptions;  // 0x068F
extern TReductionMethod DefaultReductionMethod;  // rdCube216
extern int DefaultQuantizeBits;  // 8
extern TDitherMethod DefaultDitherMethod;  // dtClosest
extern TGIFDataEncoding DefaultDataEncoding;  // deLZW
extern TThreadPriority DefaultPainterPriority;  // tpNormal
extern int DefaultPlaybackSpeed;  // 100
// Most pixels a frame or the logical screen may have when an image is
// loaded (frames the application adds are not limited); far above any real
// animation, far below what a crafted 65535 x 65535 header asks for.
extern int64_t DefaultPixelLimit;  // 2^27
// The screen has 8 or fewer bits per pixel (set at start).
extern bool GPaletteDisplay;
// Each frame renders its bitmap right after it is decoded.
extern bool GRenderOnLoad;
// WriteData optimises the image first.
extern bool GOptimizeOnStream;
// The GIF clipboard format (registered at start).
extern TClipboardFormat GIFClipboardFormat;

// The painters of an image, shared with their threads.
struct TGIFPainterList {
  std::recursive_mutex Lock;
  std::vector<TGIFPainter *> Items;
};

class TGIFImage : public TGraphic {
 public:
  TGIFImage();
  ~TGIFImage() override;
  TGIFImage(const TGIFImage &) = delete;
  TGIFImage &operator=(const TGIFImage &) = delete;

  // --- frames
  // Adds a frame at the end: a TGraphic becomes a new frame, a TGIFSubImage
  // made for this image is taken over itself (one that a list owns already
  // is copied); anything else raises "Object type not supported for
  // operation". Answers the frame's index.
  int AddImage(TPersistent *Source);
  // Frees every frame, empties the global map and the logical screen.
  void Clear();
  TGIFImageList &Images() { return *FFrameList; }
  TGIFHeader &Header() { return *FGIFHeader; }
  TGIFGlobalColorMap &GlobalColorMap() { return FGIFHeader->ColorMap(); }

  // --- TGraphic
  bool GetEmpty() const override { return FFrameList->ItemCount() == 0; }
  int GetWidth() const override { return FGIFHeader->Width(); }
  int GetHeight() const override { return FGIFHeader->Height(); }
  // "Image width (height) too small for contained frames" below a frame's
  // right (bottom) edge.
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  HPALETTE GetPalette() const override;
  // Takes ownership of Value.
  void SetPalette(HPALETTE Value) override;
  bool Equals(const TGraphic *G) const override { return G == this; }
  void Assign(TPersistent *Source) override;
  void SaveToStream(TStream &Stream) override;
  void LoadFromStream(TStream &Stream) override;
  void WriteData(TStream &Stream) override;
  void LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE APalette) override;
  void SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette) override;

  // Makes the image smaller without changing what it shows: colour tables
  // ordered by use, unused transparency and blocks dropped, pixels equal to
  // the frame beneath made transparent, transparent borders cropped.
  // DitherMethod and QuantizeBits are not used.
  void Optimize(TGIFOptimizeOptions Options, TReductionMethod ReductionMethod, TDitherMethod DitherMethod,
                int QuantizeBits);

  // --- sizes, versions, colours
  void GrowLogicalScreen();
  TGIFVersion RequiredVersion() const;
  int ScreenColorResolution() const;
  int MaxBitsPerPixel() const;
  // During a pass of the optimiser, the record that the frames' tables ask
  // what the other frames need of the coded width; else nullptr.
  TGIFDepthNeeds *DepthNeeds() const { return FDepthNeeds; }
  TColor BackgroundColorValue() { return FGIFHeader->BackgroundColor(); }
  bool ShouldDither() const;

  // --- rendering caches
  // The whole image rendered (frame 0 on the logical screen); nullptr when
  // empty.
  TBitmap *RenderedBitmap();
  TBitmap *NewCacheBitmap();
  void DropCachedBitmap();

  // --- painting
  // Paints the image into ARect of ACanvas: the still frame, or the
  // animation through the draw painter (which paints into the cache bitmap
  // unless poPaintDirect is set). Drawing the same canvas and rectangle
  // again does not restart it.
  void Draw(TCanvas &ACanvas, const TRect &ARect) override;
  // Creates a painter of this image for ARect of ACanvas, stored in
  // APainterVar and listed. A threaded painter is answered suspended (start
  // it with Launch); an inline one plays to its end here and the answer and
  // APainterVar are nullptr. nullptr also for an empty image or rectangle.
  TGIFPainter *StartPainter(TGIFPainter *&APainterVar, TCanvas *ACanvas, TGIFPaintOptions AOptions,
                            const TRect &ARect);
  // Stops the draw painter and waits until it has gone; drops the cache.
  void HaltDrawPainter();
  // Stops every painter of the image and waits for the threaded ones;
  // then drops the cached bitmap.
  void StopAllPainters();
  TGIFPainterList &PainterList() { return FPainterList; }
  // Held while a frame renders or the image's palette is made: threaded
  // painters render their frames on their own threads.
  std::recursive_mutex &RenderLock() const { return FRenderLock; }

  // --- warnings
  virtual void ReportWarning(TObject *Sender, int Severity, const std::string &Message);
  const TGIFWarning &OnGIFWarning() const { return FOnGIFWarning; }
  void SetOnGIFWarning(TGIFWarning Handler) { FOnGIFWarning = std::move(Handler); }

  // --- settings
  TGIFPaintOptions PaintOptions() const { return FPaintOptions; }
  void SetPaintOptions(TGIFPaintOptions Value) { FPaintOptions = Value; }
  TReductionMethod ReductionMethod() const { return FReductionMethod; }
  void SetReductionMethod(TReductionMethod Value) { FReductionMethod = Value; }
  int QuantizeBits() const { return FQuantizeBits; }
  void SetQuantizeBits(int Value) { FQuantizeBits = Value; }
  TDitherMethod DitherMethod() const { return FDitherMethod; }
  void SetDitherMethod(TDitherMethod Value) { FDitherMethod = Value; }
  TGIFDataEncoding DataEncoding() const { return FDataEncoding; }
  void SetDataEncoding(TGIFDataEncoding Value) { FDataEncoding = Value; }
  TThreadPriority PainterPriority() const { return FPainterPriority; }
  void SetPainterPriority(TThreadPriority Value) { FPainterPriority = Value; }
  int PlaybackSpeed() const { return FPlaybackSpeed; }
  void SetPlaybackSpeed(int Value) { FPlaybackSpeed = Value; }
  // Loading refuses a frame or logical screen of more pixels than this.
  int64_t PixelLimit() const { return FPixelLimit; }
  void SetPixelLimit(int64_t Value) { FPixelLimit = Value; }
  int StillFrame() const { return FStillFrame; }
  void SetStillFrame(int Value) { FStillFrame = Value; }
  TColor BackgroundPaintColor() const { return FBackgroundPaintColor; }
  void SetBackgroundPaintColor(TColor Value) { FBackgroundPaintColor = Value; }

  const TNotifyEvent &OnPaintBegin() const { return FOnPaintBegin; }
  void SetOnPaintBegin(TNotifyEvent H) { FOnPaintBegin = std::move(H); }
  const TNotifyEvent &OnFramePaint() const { return FOnFramePaint; }
  void SetOnFramePaint(TNotifyEvent H) { FOnFramePaint = std::move(H); }
  const TNotifyEvent &OnAfterFramePaint() const { return FOnAfterFramePaint; }
  void SetOnAfterFramePaint(TNotifyEvent H) { FOnAfterFramePaint = std::move(H); }
  const TNotifyEvent &OnLoopRestart() const { return FOnLoopRestart; }
  void SetOnLoopRestart(TNotifyEvent H) { FOnLoopRestart = std::move(H); }
  const TNotifyEvent &OnPaintEnd() const { return FOnPaintEnd; }
  void SetOnPaintEnd(TNotifyEvent H) { FOnPaintEnd = std::move(H); }

 protected:
  void AssignTo(TPersistent *Dest) override;

 private:
  void AssignFromImage(TGIFImage &Source);
  // Frame 0 copied into the cache at its place (opaque, untiled).
  void DrawFirstFrame(TBitmap &Cache);
  // ABitmap stretched into ARect, or tiled from its corner with poTile.
  void PaintTiled(TCanvas &ACanvas, const TRect &ARect, TBitmap *ABitmap);

  bool FInDraw = false;
  // Set by the destructor when the image is freed from an event of Draw's
  // painter, so that Draw returns without touching it.
  bool *FDrawEnded = nullptr;
  mutable bool FInGetPalette = false;
  mutable std::recursive_mutex FRenderLock;
  std::unique_ptr<TGIFImageList> FFrameList;
  std::unique_ptr<TGIFHeader> FGIFHeader;
  TGIFDepthNeeds *FDepthNeeds = nullptr;
  mutable HPALETTE FImagePalette = nullptr;
  TGIFPainterList FPainterList;
  TGIFPaintOptions FPaintOptions;
  TReductionMethod FReductionMethod;
  int FQuantizeBits;
  TDitherMethod FDitherMethod;
  TGIFDataEncoding FDataEncoding;
  TGIFWarning FOnGIFWarning;
  std::unique_ptr<TBitmap> FCacheBitmap;
  TGIFPainter *FDrawingPainter = nullptr;
  TThreadPriority FPainterPriority;
  int FPlaybackSpeed;
  int64_t FPixelLimit;
  int FStillFrame = -1;
  TColor FBackgroundPaintColor = clNone;
  TNotifyEvent FOnPaintBegin, FOnFramePaint, FOnAfterFramePaint, FOnLoopRestart, FOnPaintEnd;
};

// Answers Handle when it is set; otherwise raises EOutOfResources with the
// system's text for errno, or "Out of system resources".
[[noreturn]] void RaiseOutOfResources();
template <class H>
H CheckGDIResult(H Handle) {
  if (!Handle) RaiseOutOfResources();
  return Handle;
}

// The codec's start: registers TGIFImage for the extension "GIF" and the
// clipboard format "GIF Image", and finds whether the screen is a palette
// display. Its end frees the extension registries and unregisters the class.
void GIFImageStart();
void GIFImageEnd();

}  // namespace GIFImage
}  // namespace quillon

/*
 * Keeps the pixels of a frame as one colour index per byte and converts between that array, the
 * encoded stream and rendered bitmaps. Loading and assigning fill the index array, the local
 * colour table and the extension list; rendering reads them and leaves a bitmap, a mask and a
 * palette behind as caches, which a resize or a clear drops in whole or part. The mask is a
 * by-product of rendering, so it is made together with a bitmap and while it is marked stale.
 * Changes to the local table travel back through its owner pointer and discard the cached palette,
 * which is why the frame must outlive its table.
 */
#include "GIFSubImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "GIFEncoder.h"
#include "GIFImage.h"

namespace quillon {
inline namespace GIFImage {

// ---------------------------------------------------------------------------
// TGIFLocalColorMap

TGIFLocalColorMap::~TGIFLocalColorMap() {
  ClearColors();
  // This reaches SetLocalPalette on the frame, so the frame's members must still be alive;
  // ~TGIFSubImage therefore resets FLocalMap in its body instead of leaving it to member
  // destruction.
  NotifyChanged();
}

void TGIFLocalColorMap::ReportWarning(int Severity, const std::string &Message) {
  if (FOwnerFrame && FOwnerFrame->Image()) FOwnerFrame->Image()->ReportWarning(this, Severity, Message);
}

void TGIFLocalColorMap::CountUsage(TColorUsage &Pairs) {
  // All 256 entries are set, not just those of the table, because a pixel byte may lie past the
  // table's end; the counting loop then needs no range check. Each entry carries its own index, so
  // it can still be identified after the entries are reordered.
  for (int i = 0; i < 256; ++i) Pairs[size_t(i)] = {0, i};
  if (!FOwnerFrame || !FOwnerFrame->Data()) return;
  const uint8_t *p = FOwnerFrame->Data();
  const int64_t n = FOwnerFrame->DataSize();
  for (int64_t i = 0; i < n; ++i) ++Pairs[p[i]].Count;
}

// Count() is passed on as the old size, so the table must still hold its old number of colours
// when this is called.
void TGIFLocalColorMap::RemapPixels(const TColorRemap &Map, int NewCount) {
  if (FOwnerFrame && FOwnerFrame->RemapColors(Map, Count(), NewCount)) ReportWarning(1, sBadColorIndex);
}

int TGIFLocalColorMap::RequiredCount() {
  TGIFImage *image = FOwnerFrame ? FOwnerFrame->Image() : nullptr;
  if (!image || Count() == 0) return 0;
  if (TGIFDepthNeeds *needs = image->DepthNeeds()) return needs->RequiredCount(*FOwnerFrame);
  return TGIFDepthNeeds(*image).RequiredCount(*FOwnerFrame);
}

// ---------------------------------------------------------------------------
// TGIFDepthNeeds

namespace {

// The width that N colour indexes need: that of the highest, which is the
// highest bit set in any of them, so they are or-ed together a word at a
// time.
int BitsForIndexes(const uint8_t *P, int64_t N) {
  uint64_t any = 0;
  int64_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t word;
    // memcpy reads the word without requiring P + i to be aligned.
    std::memcpy(&word, P + i, 8);
    any |= word;
  }
  for (; i < N; ++i) any |= P[i];
  // Folds the eight bytes of the word into the lowest one. Indexes 3 and 18 give 0x13, which is
  // 19: not an index that occurs, but its highest bit is that of 18, so the width comes out the
  // same.
  any |= any >> 32;
  any |= any >> 16;
  any |= any >> 8;
  return BitsForColorCount(int(any & 0xFF) + 1);
}

}  // namespace

void TGIFDepthNeeds::Count(const TGIFSubImage &Frame, int Step) {
  // Until the first question there is nothing to keep up to date, since that question scans the
  // frames itself. Afterwards the width is worked out anew on each call, so Forget must see the
  // frame exactly as it was when noted, or it would take the step from the wrong counter. An empty
  // frame without a table is counted nowhere.
  if (!FMade) return;
  if (Frame.LocalColorMap().Count() > 0)
    FTablesOfWidth[Frame.LocalColorMap().TableBits()] += Step;
  else if (!Frame.IsEmpty())
    FPixelsOfWidth[BitsForIndexes(Frame.Data(), Frame.DataSize())] += Step;
}

int TGIFDepthNeeds::RequiredCount(const TGIFSubImage &Frame) {
  if (!FMade) {
    // Set before the loop, because Note does nothing while the record is unmade.
    FMade = true;
    TGIFImageList &frames = FImage.Images();
    for (int i = 0; i < frames.ItemCount(); ++i)
      if (frames.ImageAt(i) != &Frame) Note(*frames.ImageAt(i));
  }
  // The widest of the other tables: the header's width is the floor, and a local table counts if
  // it is wider than that.
  int others = FImage.Header().BitsPerPixel();
  for (int bits = 8; bits > others; --bits)
    if (FTablesOfWidth[bits] > 0) {
      others = bits;
      break;
    }
  int need = 8;
  while (need > 0 && FPixelsOfWidth[need] == 0) --need;
  // The smallest count that still needs the given width is one more than the narrower width can
  // hold. With others at 4 and need at 6 the answer is (1 << 5) + 1 = 33 colours, as 32 would fit
  // in 5 bits.
  return need > others ? (1 << (need - 1)) + 1 : 0;
}

void TGIFLocalColorMap::NotifyChanged() {
  if (FOwnerFrame) FOwnerFrame->SetLocalPalette(nullptr);
}

bool TGIFSubImage::RemapColors(const TColorRemap &Map, int OldCount, int NewCount) {
  const bool transparent = FHasTransparency && FControlBlock;
  // No pixel byte equals -1, so in a frame without transparency the first branch of the loop is
  // not taken.
  const int t = transparent ? FControlBlock->TransparentIndex() : -1;
  bool damaged = false, transparentUsed = false;
  if (uint8_t *p = FIndexes.get()) {
    for (int64_t i = 0; i < FPixelBytes; ++i) {
      // The transparent index is tested first, so pixels that use it are not reported as damage
      // even when it lies beyond the table.
      const uint8_t v = p[i];
      if (v == t)
        transparentUsed = true;
      else if (v >= OldCount)
        damaged = true;
      // Pixels beyond the old table are looked up too, so Map needs an entry for all 256 byte
      // values.
      p[i] = Map[v];
    }
  }
  if (transparent) {
    // The transparent index moves with its colour. It was read before the loop, and the pixels are
    // already renumbered here, so transparentUsed is the record of whether they used the old one.
    const int moved = Map[uint8_t(t)];
    if (moved < NewCount)
      FControlBlock->SetTransparentIndex(uint8_t(moved));
    else if (!transparentUsed)
      FControlBlock->SetTransparentFlag(false);
    // else: beyond the table and in use; the index stays and shows nothing.
  }
  return damaged;
}

// ---------------------------------------------------------------------------
// Life

TGIFSubImage::TGIFSubImage(TGIFImage *AImage)
    : TGIFItem(AImage),
      FLocalMap(std::make_unique<TGIFLocalColorMap>(this)),
      FExtensionList(std::make_unique<TGIFExtensionList>(this)) {}

TGIFSubImage::~TGIFSubImage() {
  // The frame leaves the list first, so the image no longer finds it there while it is being
  // emptied.
  if (FOwnerImage) FOwnerImage->Images().Detach(this);
  // Emptying grows the logical screen to the frame, which raises when the
  // screen is smaller than another frame (frames read beyond it, before the
  // load grows it): a destructor must not raise.
  try {
    ClearImage();
  } catch (const Exception &) {
  }
  // ClearImage may have stopped halfway, so what it would have released is released again here.
  // The table goes before the palette handle because its destructor calls SetLocalPalette, which
  // compares and deletes that handle.
  FExtensionList.reset();
  FLocalMap.reset();
  DeleteObject(FLocalPaletteHandle);
  FLocalPaletteHandle = nullptr;
}

void TGIFSubImage::ClearImage() {
  FExtensionList->DeleteAll();
  FLocalMap->ClearColors();
  FreeData();
  // With the height at 0 first, neither call allocates pixels, as the area is 0 both times. FLeft
  // and FTop keep their values, and SetBounds still makes the logical screen reach them.
  SetBoundsValue(4, 0);
  SetBoundsValue(3, 0);
  FHasTransparency = false;
  // The block it pointed to belonged to the extension list emptied above.
  FControlBlock = nullptr;
  DropFrameBitmap();
  DropMask();
  // The cached palette belongs to the colours just dropped.
  DeleteObject(FLocalPaletteHandle);
  FLocalPaletteHandle = nullptr;
}

TGIFVersion TGIFSubImage::RequiredVersion() const {
  // The sort flag of a colour table belongs to the 89a format, so a sorted table settles the
  // answer without looking at the extensions.
  if (FLocalMap->Sorted()) return gv89a;
  TGIFVersion v = gv87a;
  for (int i = 0; i < FExtensionList->ItemCount(); ++i)
    v = std::max(v, FExtensionList->ItemAt(i)->RequiredVersion());
  return v;
}

// ---------------------------------------------------------------------------
// Bounds and pixels

int TGIFSubImage::BoundsValue(int Index) const {
  switch (Index) {
    case 1: return FLeft;
    case 2: return FTop;
    case 3: return FWidth;
    case 4: return FHeight;
    default: return 0;
  }
}

void TGIFSubImage::SetBoundsValue(int Index, int Value) {
  int b[4] = {FLeft, FTop, FWidth, FHeight};
  // An index outside 1 to 4 changes no value, but SetBounds still runs and may grow the logical
  // screen.
  if (Index >= 1 && Index <= 4) b[Index - 1] = Value;
  SetBounds(b[0], b[1], b[2], b[3]);
}

void TGIFSubImage::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // Bounds are held in 16 bits, as in the image descriptor, so the comparison narrows the new size
  // the same way: 65546 becomes 10 and counts as no change for a frame 10 wide. A mere move keeps
  // the pixels and the rendered forms.
  const bool resized = uint16_t(AWidth) != FWidth || uint16_t(AHeight) != FHeight;
  FLeft = uint16_t(ALeft);
  FTop = uint16_t(ATop);
  FWidth = uint16_t(AWidth);
  FHeight = uint16_t(AHeight);
  if (resized) {
    DropFrameBitmap();
    DropMask();
    FreeData();
    AllocateData();
  }
  if (!FOwnerImage) return;
  bool warned = false;
  const int right = FLeft + FWidth, bottom = FTop + FHeight;
  if (FOwnerImage->Width() < right) {
    // A screen of width 0 is just taking its first size and gets no warning. One 100 wide that
    // receives a frame 50 wide at left 80 is warned about and grows to 130.
    if (FOwnerImage->Width() > 0) {
      ReportWarning(1, sBadWidth);
      warned = true;
    }
    FOwnerImage->SetWidth(right);
  }
  if (FOwnerImage->Height() < bottom) {
    if (FOwnerImage->Height() > 0) {
      ReportWarning(1, sBadHeight);
      warned = true;
    }
    FOwnerImage->SetHeight(bottom);
  }
  if (warned) ReportWarning(1, sScreenSizeExceeded);
}

void TGIFSubImage::AllocateData() {
  FreeData();
  // The product is taken in 64 bits, since 65535 x 65535 does not fit in an int. A size of 0
  // leaves the frame without pixels, which is what IsEmpty tests.
  const int64_t size = int64_t(FWidth) * int64_t(FHeight);
  if (size == 0) return;
  auto *p = static_cast<uint8_t *>(std::calloc(size_t(size), 1));
  if (!p) RaiseGIFError(Format("Failed to allocate %lld bytes for a frame of %d x %d", (long long)size,
                               int(FWidth), int(FHeight)));
  // Pointer and size are set after the allocation has succeeded; a failure leaves the null pointer
  // and size 0 from FreeData.
  FIndexes.reset(p);
  FPixelBytes = size;
}

void TGIFSubImage::FreeData() {
  FIndexes.reset();
  FPixelBytes = 0;
}

void TGIFSubImage::RequirePixels() {
  if (!FIndexes) AllocateData();
  if (FPixelBytes == 0) RaiseGIFError(sEmptyImage);
}

uint8_t *TGIFSubImage::RowAt(int Y) {
  if (Y < 0 || Y >= FHeight) RaiseGIFError(sBadPixelCoordinates);
  // A frame of height 0 has already failed the coordinate test, so the "empty" error arises here
  // for a frame that has rows but no width.
  RequirePixels();
  return FIndexes.get() + int64_t(Y) * FWidth;
}

uint8_t &TGIFSubImage::PixelAt(int X, int Y) {
  if (X < 0 || X >= FWidth) RaiseGIFError(sBadPixelCoordinates);
  return RowAt(Y)[X];
}

void TGIFSubImage::PreparePackedField() {
  if (FLocalMap->Count() > 0) {
    // The low three bits hold the table's width less one. A sorted table 5 bits wide gives 0x80 |
    // 0x20 | 4 = 0xA4, and the loader gets its size back as 2 << 4 = 32 colours.
    FImageFlags = uint8_t(0x80 | (FLocalMap->Sorted() ? 0x20 : 0) | ((FLocalMap->TableBits() - 1) & 7));
  } else {
    // Clears the table, sort and size bits (0x80, 0x20 and 0x07), which would announce a table
    // that is not written.
    FImageFlags &= 0x58;
  }
}

// ---------------------------------------------------------------------------
// Colours and palette

namespace {
// The render lock of a frame's image; none for a frame without an image.
std::unique_lock<std::recursive_mutex> LockRendering(TGIFImage *Image) {
  // The mutex has to be recursive: FrameBitmap holds it while the rendering calls ActivePalette,
  // and EnsureMask while it calls FrameBitmap, and both lock again.
  return Image ? std::unique_lock<std::recursive_mutex>(Image->RenderLock()) : std::unique_lock<std::recursive_mutex>();
}
}  // namespace

TGIFColorMap *TGIFSubImage::EffectiveColorMap() const {
  if (FLocalMap->Count() > 0) return FLocalMap.get();
  if (FOwnerImage && FOwnerImage->GlobalColorMap().Count() > 0) return &FOwnerImage->GlobalColorMap();
  // The result is not null even when no colours exist, so callers test Count() instead of the
  // pointer.
  return FLocalMap.get();
}

HPALETTE TGIFSubImage::ActivePalette() {
  const auto rendering = LockRendering(FOwnerImage);
  // A rendered bitmap is asked first, so that the palette returned is the one its pixels were made
  // for.
  if (FRenderBitmap) {
    if (HPALETTE p = FRenderBitmap->GetPalette()) return p;
  }
  if (FLocalPaletteHandle) return FLocalPaletteHandle;
  if (FOwnerImage && FOwnerImage->ShouldDither()) {
    FLocalPaletteHandle = MakeCubePalette();
    return FLocalPaletteHandle;
  }
  // The image's palette is passed through and not stored in FLocalPaletteHandle, because the frame
  // deletes whatever handle it keeps there.
  if (FLocalMap->Count() == 0) return FOwnerImage ? FOwnerImage->GetPalette() : nullptr;
  FLocalPaletteHandle = FLocalMap->CreateHPalette();
  return FLocalPaletteHandle;
}

void TGIFSubImage::SetLocalPalette(HPALETTE Value) {
  // Setting the handle already held must stop here, or it would be deleted and then kept.
  if (Value == FLocalPaletteHandle) return;
  DeleteObject(FLocalPaletteHandle);
  FLocalPaletteHandle = Value;
  // A bitmap made with another palette no longer matches and is dropped; the image is told, so
  // that it can be drawn again.
  if (FRenderBitmap && FRenderBitmap->GetPalette() != Value) {
    DropFrameBitmap();
    if (FOwnerImage) {
      FOwnerImage->SetPaletteModified(true);
      FOwnerImage->Changed(this);
    }
  }
}

// ---------------------------------------------------------------------------
// Rendering

void TGIFSubImage::Progress(TProgressStage Stage, int PercentDone, bool RedrawNow, const char *Message) {
  if (FOwnerImage) FOwnerImage->Progress(this, Stage, uint8_t(PercentDone), RedrawNow, TRect{}, Message);
}

TBitmap *TGIFSubImage::FrameBitmap() {
  const auto rendering = LockRendering(FOwnerImage);
  if (FRenderBitmap || IsEmpty()) return FRenderBitmap.get();
  try {
    Progress(psStarting, 0, false, sProgressRendering);
    bool ok = false;
    try {
      GuardAllocation([this] {
        if (FOwnerImage && FOwnerImage->ShouldDither())
          RenderDithered();
        else
          RenderDirect();
      });
      ok = true;
    } catch (...) {
      // Closes the progress begun with psStarting before the exception moves on. An EAbort then
      // ends at the outer catch, while others reach the caller.
      Progress(psEnding, 0, FOwnerImage && FOwnerImage->PaletteModified(), sProgressRendering);
      throw;
    }
    if (ok) {
      const bool modified = FOwnerImage && FOwnerImage->PaletteModified();
      Progress(psEnding, 100, modified, sProgressRendering);
      if (modified) FOwnerImage->Changed(this);
    }
  } catch (const EAbort &) {
    // An abort (from a progress handler, for example) leaves whatever
    // bitmap the frame holds by now.
  }
  return FRenderBitmap.get();
}

void TGIFSubImage::CreateFrameBitmap() { FRenderBitmap = std::make_unique<TBitmap>(); }

void TGIFSubImage::DropFrameBitmap() { FRenderBitmap.reset(); }

void TGIFSubImage::DropMask() {
  FMaskHandle.reset();
  // BeginRender builds a mask while this is set, so the next rendering of a transparent frame
  // makes a new one.
  FMaskStale = true;
}

bool TGIFSubImage::EnsureMask() {
  const auto rendering = LockRendering(FOwnerImage);
  if (FMaskStale && FHasTransparency) {
    // An existing bitmap would be returned by FrameBitmap as it is, without the rendering that
    // produces the mask.
    DropFrameBitmap();
    FrameBitmap();
  }
  return FMaskHandle != nullptr;
}

void TGIFSubImage::StoreMask(const uint8_t *MaskRows, int64_t MaskRowBytes) {
  auto mask = std::make_unique<TBitmap>();
  mask->SetPixelFormat(pf1bit);
  const TRGBQuad table[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  mask->SetColorTable(table);
  mask->SetSize(FWidth, FHeight);
  // The source rows are rounded up to 16 bits, while the bitmap has its own row size; copying the
  // smaller of the two stays inside both.
  const int64_t bytes = std::min<int64_t>(MaskRowBytes, mask->RowBytes());
  for (int y = 0; y < FHeight; ++y) std::memcpy(mask->ScanLine(y), MaskRows + y * MaskRowBytes, size_t(bytes));
  FMaskHandle = std::move(mask);
}

// What the two renderings share: the new bitmap and the mask being built.
struct TGIFSubImage::TRenderJob {
  std::unique_ptr<TBitmap> Bitmap;
  bool BuildMask = false;
  uint8_t Transparent = 0;
  int64_t MaskRowBytes = 0;  // whole 16-bit words
  std::vector<uint8_t> MaskRows;
  bool AnyMasked = false;

  uint8_t *MaskRow(int Y) { return MaskRows.data() + Y * MaskRowBytes; }
  // Sets the mask bit of column X, the most significant bit first.
  void Mask(uint8_t *Row, int X) {
    // Column 10 is byte 1, bit 0x80 >> 2 = 0x20.
    Row[X >> 3] |= uint8_t(0x80 >> (X & 7));
    AnyMasked = true;
  }
};

bool TGIFSubImage::BeginRender(TRenderJob &Job) {
  Job.Bitmap = std::make_unique<TBitmap>();
  if (int64_t(FWidth) * FHeight > 500000) Job.Bitmap->SetPixelFormat(pf1bit);
  if (IsEmpty()) {
    Job.Bitmap->SetSize(FWidth, FHeight);
    // The bitmap gets a copy, as the handle from ActivePalette may belong to the frame or to the
    // image.
    Job.Bitmap->SetPalette(CopyPalette(ActivePalette()));
    FRenderBitmap = std::move(Job.Bitmap);
    return false;
  }
  Job.BuildMask = FMaskStale && FHasTransparency;
  // Cleared even if no mask comes of it: a frame that is flagged transparent but has no
  // transparent pixel is then not rendered again by each EnsureMask call. The line above must read
  // the flag first.
  FMaskStale = false;
  Job.Transparent = FControlBlock ? FControlBlock->TransparentIndex() : 0;
  // A width of 20 gives (35 >> 4) * 2 = 4 bytes a row.
  Job.MaskRowBytes = int64_t((FWidth + 15) >> 4) * 2;
  if (Job.BuildMask) Job.MaskRows.assign(size_t(Job.MaskRowBytes * FHeight), 0);
  return true;
}

void TGIFSubImage::EndRender(TRenderJob &Job) {
  // Without a masked pixel no mask is stored, and Mask() stays null after a DropMask.
  if (Job.BuildMask && Job.AnyMasked) StoreMask(Job.MaskRows.data(), Job.MaskRowBytes);
  FRenderBitmap = std::move(Job.Bitmap);
}

void TGIFSubImage::RenderDirect() {
  TRenderJob job;
  if (!BeginRender(job)) return;
  {
    // FRenderBitmap is still empty here, so ActivePalette answers from the cached, local or image
    // palette. The writer works on job.Bitmap and must have stored its rows before EndRender moves
    // that bitmap into the frame.
    TDIBWriter writer(job.Bitmap.get(), ActivePalette(), FHeight, FWidth, pf8bit);
    const uint8_t *src = FIndexes.get();
    for (int y = 0; y < FHeight; ++y, src += FWidth) {
      if ((y & 31) == 0) Progress(psRunning, int(int64_t(y) * 100 / FHeight), false, sProgressRendering);
      // The indexes go over unchanged; the palette alone gives them their colours.
      std::memcpy(writer.RowAddress(y), src, FWidth);
      if (job.BuildMask) {
        uint8_t *m = job.MaskRow(y);
        for (int x = 0; x < FWidth; ++x)
          if (src[x] == job.Transparent) job.Mask(m, x);
      }
    }
    writer.StoreInBitmap();
  }
  EndRender(job);
}

void TGIFSubImage::RenderDithered() {
  TRenderJob job;
  if (!BeginRender(job)) return;
  // The colours of the effective map; indexes beyond it show black.
  uint8_t colors[256][3] = {};
  TGIFColorMap *map = EffectiveColorMap();
  if (map->Count() > 0) std::memcpy(colors, map->Triples(), size_t(map->Count()) * 3);
  uint8_t fill = 0;
  if (job.BuildMask) {
    const uint8_t *c = colors[job.Transparent];
    // MulDiv rounds to the nearest.
    auto mulDiv = [](int a, int b, int c) { return (a * b + c / 2) / c; };
    fill = uint8_t(mulDiv(c[1], 6, 51) + c[2] / 51 + mulDiv(c[0], 36, 51) + 1);
  }
  {
    TDIBWriter writer(job.Bitmap.get(), ActivePalette(), FHeight, FWidth, pf8bit);
    TNetscapeColorLookup lookup;
    TFloydSteinbergDitherer ditherer(FWidth, &lookup);
    const uint8_t *src = FIndexes.get();
    for (int y = 0; y < FHeight; ++y, src += FWidth) {
      if ((y & 31) == 0) Progress(psRunning, int(int64_t(y) * 100 / FHeight), false, sProgressRendering);
      uint8_t *dst = writer.RowAddress(y);
      // Transparent columns are skipped below without a write, so they keep this value.
      if (job.BuildMask) std::memset(dst, fill, FWidth);
      uint8_t *m = job.BuildMask ? job.MaskRow(y) : nullptr;
      for (int n = 0; n < FWidth; ++n) {
        // The ditherer decides the order in which columns are visited, so x comes from it and n
        // just counts them. Each turn must advance it once, by SkipColumn or by DitherPixel.
        const int x = ditherer.CurrentColumn();
        const uint8_t p = src[x];
        if (job.BuildMask && p == job.Transparent) {
          job.Mask(m, x);
          ditherer.SkipColumn();
          continue;
        }
        uint8_t r, g, b;
        dst[x] = ditherer.DitherPixel(colors[p][0], colors[p][1], colors[p][2], r, g, b);
      }
      ditherer.StartNextLine();
    }
    writer.StoreInBitmap();
  }
  EndRender(job);
}

void TGIFSubImage::AssignTo(TPersistent *Dest) {
  if (auto *bitmap = dynamic_cast<TBitmap *>(Dest)) {
    bitmap->Assign(FrameBitmap());
    return;
  }
  TGIFItem::AssignTo(Dest);
}

// ---------------------------------------------------------------------------
// Building a frame

void TGIFSubImage::Assign(TPersistent *Source) {
  GuardAllocation([&] { AssignFrom(Source); });
}

void TGIFSubImage::AssignFrom(TPersistent *Source) {
  // Clearing the target first would destroy the source if both were the same frame.
  if (Source == this) return;
  if (!Source) {
    ClearImage();
    return;
  }
  if (auto *frame = dynamic_cast<TGIFSubImage *>(Source)) {
    ClearImage();
    if (!frame->IsEmpty()) {
      // The fields are copied directly instead of through SetBounds, so no size warning is raised
      // here and the logical screen does not grow. AllocateData relies on the width and height set
      // just before it, which makes both pixel arrays the same size.
      FSeparator = frame->FSeparator;
      FLeft = frame->FLeft;
      FTop = frame->FTop;
      FWidth = frame->FWidth;
      FHeight = frame->FHeight;
      FImageFlags = frame->FImageFlags;
      FHasTransparency = frame->FHasTransparency;
      AllocateData();
      std::memcpy(FIndexes.get(), frame->FIndexes.get(), size_t(FPixelBytes));
      FLocalMap->Assign(frame->FLocalMap.get());
    }
    // The extensions of a frame without pixels (comments or a looping block
    // at the end of a file) are copied too, so a copy keeps every block.
    if (frame->FExtensionList->ItemCount() > 0) {
      // The extensions are written to memory and read back with this frame as their owner, so the
      // copy gets blocks of its own and shares none with the source.
      TMemoryStream stream;
      frame->FExtensionList->WriteToStream(stream);
      stream.SetPosition(0);
      FExtensionList->ReadFromStream(stream, this);
    }
    if (frame->FRenderBitmap) {
      // The bitmap comes last because a change to the local table can reach SetLocalPalette, which
      // may drop a bitmap. The mask is not copied: ClearImage left it stale, so EnsureMask builds
      // it on demand.
      CreateFrameBitmap();
      FRenderBitmap->Assign(frame->FRenderBitmap.get());
    }
    return;
  }
  if (auto *bitmap = dynamic_cast<TBitmap *>(Source)) {
    AssignFromBitmap(bitmap);
    return;
  }
  if (auto *picture = dynamic_cast<TPicture *>(Source)) {
    // A picture without a graphic hands over nullptr, which empties the frame.
    AssignFrom(picture->Graphic());
    return;
  }
  if (auto *graphic = dynamic_cast<TGraphic *>(Source)) {
    ClearImage();
    if (graphic->Empty()) return;
    TBitmap bitmap;
    bitmap.Assign(graphic);
    AssignFromBitmap(&bitmap);
    return;
  }
  TGIFItem::Assign(Source);
}

void TGIFSubImage::AssignFromBitmap(TBitmap *Source) {
  ClearImage();
  if (Source->Empty()) return;
  SetBoundsValue(3, Source->Width());
  SetBoundsValue(4, Source->Height());
  int bits;
  switch (Source->PixelFormat()) {
    case pf1bit: bits = 1; break;
    case pf4bit: bits = 4; break;
    case pf8bit: bits = 8; break;
    default: bits = 0; break;
  }
  if (bits) {
    CreateFrameBitmap();
    FRenderBitmap->Assign(Source);
  } else {
    // Deeper bitmaps are first reduced by the image's settings, or by fixed defaults for a frame
    // without an image. The format of the result is read again below because it decides how
    // ImportPixels unpacks the rows.
    FRenderBitmap = MakePalettedBitmap(Source, FOwnerImage ? FOwnerImage->ReductionMethod() : rdCube216,
                                       FOwnerImage ? FOwnerImage->DitherMethod() : dtClosest, nullptr,
                                       FOwnerImage ? FOwnerImage->QuantizeBits() : 8);
    switch (FRenderBitmap->PixelFormat()) {
      case pf1bit: bits = 1; break;
      case pf4bit: bits = 4; break;
      case pf8bit: bits = 8; break;
      default: bits = 24; break;
    }
  }
  AllocateData();
  Progress(psStarting, 0, false, sProgressConverting);
  try {
    {
      TDIBReader reader(FRenderBitmap.get(), bits == 1 ? pf1bit : bits == 4 ? pf4bit : bits == 8 ? pf8bit : pf24bit);
      ImportPixels(reader, bits);
    }
    // The mask follows the import, since ApplyMask overwrites pixels and appends to the colour
    // table, both of which must be filled by then.
    if (Source->Transparent()) {
      std::unique_ptr<TBitmap> mask = Source->CreateMask();
      ApplyMaskHandle(mask.get());
    }
  } catch (...) {
    Progress(psEnding, 0, FOwnerImage && FOwnerImage->PaletteModified(), sProgressConverting);
    throw;
  }
  Progress(psEnding, 100, FOwnerImage && FOwnerImage->PaletteModified(), sProgressConverting);
}

void TGIFSubImage::ImportPixels(TDIBReader &Reader, int Bits) {
  TBitmap *bitmap = Reader.TargetBitmap();
  const int width = FWidth, height = FHeight;
  uint8_t *dst = FIndexes.get();
  auto report = [&](int y) {
    if ((y & 31) == 0) Progress(psRunning, int(int64_t(y) * 100 / height), false, sProgressConverting);
  };
  switch (Bits) {
    case 8:
      // The pixel bytes are copied as they are, so the table has to keep the order of the bitmap's
      // colours.
      FLocalMap->ImportFromDIB(*bitmap);
      for (int y = 0; y < height; ++y, dst += width) {
        report(y);
        std::memcpy(dst, Reader.RowAddress(y), size_t(width));
      }
      break;
    case 4:
      FLocalMap->ImportPalette(bitmap->GetPalette());
      for (int y = 0; y < height; ++y, dst += width) {
        report(y);
        const uint8_t *src = Reader.RowAddress(y);
        // Two pixels share a byte, the left one in the high half: 0x3A gives 3, then 10.
        for (int x = 0; x < width; ++x) dst[x] = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
      }
      break;
    case 1:
      FLocalMap->ImportPalette(bitmap->GetPalette());
      for (int y = 0; y < height; ++y, dst += width) {
        report(y);
        const uint8_t *src = Reader.RowAddress(y);
        // Eight pixels share a byte, the leftmost in the highest bit: column 10 is bit 5 of byte
        // 1.
        for (int x = 0; x < width; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
      }
      break;
    default: {
      // A small cache of recent colours in front of the colour table.
      struct TCacheSlot {
        TColor Color;
        int Index;  // -1: empty
      };
      TCacheSlot cache[8];
      for (auto &slot : cache) slot = {0, -1};
      int current = 0;
      // The table must start empty before the first FindOrAppend, as the cache holds indexes into
      // it.
      FLocalMap->ClearColors();
      for (int y = 0; y < height; ++y, dst += width) {
        report(y);
        const uint8_t *src = Reader.RowAddress(y);
        for (int x = 0; x < width; ++x, src += 3) {
          // The bytes of a 24-bit row are stored as blue, green, red.
          const TColor color = RGB(src[2], src[1], src[0]);
          int found = -1;
          int s = current;
          do {
            // Slots fill upwards from 1, so the backward search meets recent colours first and an
            // empty slot ends it. It may stop short of a colour held further round after a hit has
            // moved current back; that costs a call to FindOrAppend, which still gives the right
            // index.
            if (cache[s].Index < 0) break;
            if (cache[s].Color == color) {
              found = s;
              break;
            }
            // The mask wraps slot 0 round to 7.
            s = (s - 1) & 7;
          } while (s != current);
          if (found >= 0) {
            current = found;
          } else {
            current = (current + 1) & 7;
            cache[current] = {color, FLocalMap->FindOrAppend(color)};
          }
          dst[x] = uint8_t(cache[current].Index);
        }
      }
      break;
    }
  }
}

void TGIFSubImage::ApplyMask(TBitmap *MaskBitmap) {
  // Reordering has to come before the append, because it renumbers colours and t must stay valid
  // for the pixels written below.
  FLocalMap->OptimizeOrder();
  // An empty table has no colours for the pixels, and a full one has no place for the transparent
  // colour; in both cases the mask is ignored.
  if (FLocalMap->Count() == 0 || FLocalMap->Count() >= TGIFColorMap::MaxColors) return;
  const int t = FLocalMap->AppendColor(clBlack);
  bool marked = false;
  if (FIndexes && MaskBitmap && !MaskBitmap->Empty()) {
    TDIBReader reader(MaskBitmap, pf8bit);
    // A mask of another size is applied where it overlaps the frame.
    const int rows = std::min<int>(FHeight, MaskBitmap->Height());
    const int cols = std::min<int>(FWidth, MaskBitmap->Width());
    for (int y = 0; y < rows; ++y) {
      const uint8_t *m = reader.RowAddress(y);
      uint8_t *p = FIndexes.get() + int64_t(y) * FWidth;
      for (int x = 0; x < cols; ++x)
        if (m[x] != 0) {
          p[x] = uint8_t(t);
          marked = true;
        }
    }
  }
  if (marked) {
    // The block is fully set up before the extension list takes ownership of it through release().
    auto gce = std::make_unique<TGIFGraphicControlExtension>(this);
    gce->SetTransparentFlag(true);
    gce->SetTransparentIndex(uint8_t(t));
    FExtensionList->Append(gce.release());
  } else {
    // No pixel uses the appended colour, so removing it leaves the indexes as they were.
    FLocalMap->RemoveColorAt(t);
  }
}

void TGIFSubImage::ApplyMaskHandle(const TBitmap *Mask) {
  if (!Mask) return;
  TBitmap copy;
  copy.Assign(const_cast<TBitmap *>(Mask));
  ApplyMask(&copy);
}

// ---------------------------------------------------------------------------
// Streams

void TGIFSubImage::SaveToStream(TStream &Stream) {
  // Extensions precede the image in the format, as a graphic control block applies to the image
  // after it. They are written even for a frame without pixels.
  FExtensionList->WriteToStream(Stream);
  if (IsEmpty()) return;
  PreparePackedField();
  // Numbers are stored low byte first: a width of 300 (0x012C) becomes 0x2C, 0x01.
  const uint8_t d[10] = {FSeparator,          uint8_t(FLeft),   uint8_t(FLeft >> 8),  uint8_t(FTop),
                         uint8_t(FTop >> 8),  uint8_t(FWidth),  uint8_t(FWidth >> 8), uint8_t(FHeight),
                         uint8_t(FHeight >> 8), FImageFlags};
  Stream.WriteBuffer(d, 10);
  FLocalMap->WriteTable(Stream);
  CompressData(Stream);
}

void TGIFSubImage::LoadFromStream(TStream &Stream) {
  ClearImage();
  FExtensionList->ReadFromStream(Stream, this);
  const int next = StreamReadByte(Stream);
  if (next < 0) return;
  // The byte was read just to look ahead. It is put back so that the descriptor is read whole, or
  // so that the caller still finds the end mark.
  Stream.Seek(-1, soCurrent);
  if (next == ';' || next == 0) return;
  uint8_t d[10];
  ReadExact(Stream, d, 10);
  FSeparator = d[0];
  FLeft = uint16_t(d[1] | (d[2] << 8));
  FTop = uint16_t(d[3] | (d[4] << 8));
  FWidth = uint16_t(d[5] | (d[6] << 8));
  FHeight = uint16_t(d[7] | (d[8] << 8));
  FImageFlags = d[9];
  // A frame with a zero side takes the size of the logical screen; without an image the size stays
  // as read.
  if (FWidth == 0 || FHeight == 0) {
    if (FOwnerImage) {
      FWidth = uint16_t(FOwnerImage->Width());
      FHeight = uint16_t(FOwnerImage->Height());
    }
    ReportWarning(1, sScreenSizeExceeded);
  }
  // A frame above the limit is refused before its pixels are allocated (and
  // filled); it takes no room on the logical screen.
  const int64_t limit = FOwnerImage ? FOwnerImage->PixelLimit() : DefaultPixelLimit;
  if (int64_t(FWidth) * FHeight > limit) {
    const int width = FWidth, height = FHeight;
    // The size is reset before the check raises, so the refused frame is left empty; the locals
    // keep the numbers for the message.
    FWidth = FHeight = 0;
    CheckPixelLimit(sFrameTooLarge, width, height, limit);
  }
  // The low three bits give the table size: 0x84 means 2 << 4 = 32 colours. The table stands
  // between the descriptor and the pixel data, so it must be read before DecompressData.
  if (FImageFlags & 0x80) FLocalMap->ReadTable(Stream, 2 << (FImageFlags & 7));
  DecompressData(Stream);
  if (GRenderOnLoad) FrameBitmap();
}

void TGIFSubImage::CompressData(TStream &Stream) {
  int bits, colors;
  if (FLocalMap->Count() > 0) {
    bits = FLocalMap->TableBits();
    colors = FLocalMap->Count();
  } else {
    // A frame without its own table is coded at a width shared across the image, and the colour
    // count is all that the width can express: 8 bits give 256.
    bits = FOwnerImage ? FOwnerImage->MaxBitsPerPixel() : 0;
    colors = 1 << bits;
  }
  std::unique_ptr<TGIFEncoder> encoder;
  if (FOwnerImage && FOwnerImage->DataEncoding() == deRLE)
    encoder = std::make_unique<TRLEEncoder>();
  else
    encoder = std::make_unique<TLZWEncoder>();
  // The sink captures the image pointer alone, and the encoder that holds it is destroyed at the
  // end of this method.
  if (TGIFImage *image = FOwnerImage)
    encoder->SetWarningSink(
        [image](TObject *Sender, int Severity, const std::string &Message) { image->ReportWarning(Sender, Severity, Message); });
  encoder->Encode(Stream, bits, colors, FIndexes.get(), IsInterlaced(), FHeight, FWidth);
}

}  // namespace GIFImage
}  // namespace quillon

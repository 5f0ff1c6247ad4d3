// The optimiser: makes an image smaller without changing what it shows.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "GIFImage.h"
#include "GIFPainter.h"

namespace quillon {
inline namespace GIFImage {

namespace {

bool IsTransparent(const TGIFSubImage *Frame) { return Frame->HasTransparency() && Frame->ControlBlock(); }

bool DisposesAway(const TGIFSubImage *Frame) {
  const TGIFGraphicControlExtension *cb = Frame->ControlBlock();
  return cb && (cb->DisposalMethod() == dsBackground || cb->DisposalMethod() == dsPrevious);
}

bool Intersect(const TRect &A, const TRect &B, TRect &Out) {
  Out = {std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
  return Out.Left < Out.Right && Out.Top < Out.Bottom;
}

bool Within(const TRect &Inner, const TRect &Outer) {
  return Inner.Left >= Outer.Left && Inner.Top >= Outer.Top && Inner.Right <= Outer.Right &&
         Inner.Bottom <= Outer.Bottom;
}

TGIFDisposal Disposal(const TGIFSubImage *Frame) {
  const TGIFGraphicControlExtension *cb = Frame->ControlBlock();
  return cb ? cb->DisposalMethod() : dsUnspecified;
}

// The frame leaves the picture as it drew it.
bool Keeps(const TGIFSubImage *Frame) { return Disposal(Frame) == dsUnspecified || Disposal(Frame) == dsKeep; }

// How long a painter shows the frame, in delay units.
int PlayedDelay(const TGIFSubImage *Frame) {
  const TGIFGraphicControlExtension *cb = Frame->ControlBlock();
  const int delay = cb ? cb->DelayTime() : 0;
  return delay == 0 ? GIFDefaultDelay : std::max<int>(delay, GIFMinimumDelay);
}

bool HasLoopExtension(TGIFSubImage *Frame) {
  TGIFExtensionList &extensions = Frame->Extensions();
  for (int e = 0; e < extensions.ItemCount(); ++e)
    if (dynamic_cast<TGIFAppExtNSLoop *>(extensions.ExtensionAt(e))) return true;
  return false;
}

// Whether every pixel of the transparent frame is transparent.
bool ShowsNothing(const TGIFSubImage *Frame) {
  const uint8_t t = Frame->ControlBlock()->TransparentIndex();
  const uint8_t *p = Frame->Data();
  for (int64_t i = 0; i < Frame->DataSize(); ++i)
    if (p[i] != t) return false;
  return true;
}

// A frame that shows nothing can go when what the animation shows and when
// stays the same: it is not the first frame (the time before the second
// frame would be lost, and a painter clearing the background before frame 0
// clears the first frame's area), it and the frame before it keep what they
// drew (a disposal of the frame before would otherwise show later), it does
// not start the loop, and the frame before can take over its time within
// the longest delay a painter plays.
bool CanRemoveBlankFrame(TGIFImageList &Frames, int Index) {
  if (Index <= 0) return false;
  TGIFSubImage *frame = Frames.ImageAt(Index), *previous = Frames.ImageAt(Index - 1);
  return Keeps(frame) && Keeps(previous) && !HasLoopExtension(frame) &&
         PlayedDelay(previous) + PlayedDelay(frame) <= GIFMaximumDelay;
}

// The frame's own table gives the width at which the frames without a table
// are coded and which their pixels need: without the frame they would no
// longer save.
bool CarriesNeededDepth(TGIFSubImage *Frame) { return Frame->LocalColorMap().RequiredCount() > 0; }

// The record of what the frames need of the coded width, which the image's
// tables ask during one pass of the optimiser instead of going over every
// frame; the pass tells it of each frame it changes or removes.
class TPassNeeds {
 public:
  TPassNeeds(TGIFImage &Image, TGIFDepthNeeds *&Slot) : FNeeds(Image), FSlot(Slot), FOuter(Slot) { FSlot = &FNeeds; }
  ~TPassNeeds() { FSlot = FOuter; }
  TPassNeeds(const TPassNeeds &) = delete;
  TPassNeeds &operator=(const TPassNeeds &) = delete;
  void Forget(TGIFSubImage *Frame) { FNeeds.Forget(*Frame); }
  void Note(TGIFSubImage *Frame) { FNeeds.Note(*Frame); }

 private:
  TGIFDepthNeeds FNeeds;
  TGIFDepthNeeds *&FSlot;
  TGIFDepthNeeds *FOuter;
};

}  // namespace

// ---------------------------------------------------------------------------
// The frame's steps

bool TGIFSubImage::ContainsIndex(uint8_t Index) const {
  if (IsEmpty()) return false;
  return std::memchr(FIndexes.get(), Index, size_t(FPixelBytes)) != nullptr;
}

void TGIFSubImage::CropTransparentBorders() {
  // A frame that shows nothing keeps one transparent pixel at its corner
  // (and its extensions): whether it can go is the optimiser's choice.
  if (IsEmpty() || !FHasTransparency || !FControlBlock) return;
  const uint8_t t = FControlBlock->TransparentIndex();
  const int width = FWidth, height = FHeight;
  const uint8_t *p = FIndexes.get();
  int x0 = 0, x1 = width - 1, y0 = 0, y1 = height - 1;
  auto clearColumn = [&](int x) {
    for (int y = y0; y <= y1; ++y)
      if (p[int64_t(y) * width + x] != t) return false;
    return true;
  };
  auto clearRow = [&](int y) {
    const uint8_t *row = p + int64_t(y) * width;
    for (int x = x0; x <= x1; ++x)
      if (row[x] != t) return false;
    return true;
  };
  while (x0 <= x1 && clearColumn(x0)) ++x0;
  while (x0 <= x1 && clearColumn(x1)) --x1;
  if (x0 <= x1) {
    while (y0 <= y1 && clearRow(y0)) ++y0;
    while (y0 <= y1 && clearRow(y1)) --y1;
  }
  if (x0 > x1 || y0 > y1) x0 = x1 = y0 = y1 = 0;
  if (x0 == 0 && y0 == 0 && x1 == width - 1 && y1 == height - 1) return;
  // The logical screen keeps its size: the fields are set directly.
  auto old = std::move(FIndexes);
  FPixelBytes = 0;
  FLeft = uint16_t(FLeft + x0);
  FTop = uint16_t(FTop + y0);
  FWidth = uint16_t(x1 - x0 + 1);
  FHeight = uint16_t(y1 - y0 + 1);
  AllocateData();
  for (int y = 0; y < FHeight; ++y)
    std::memcpy(FIndexes.get() + int64_t(y) * FWidth, old.get() + int64_t(y0 + y) * width + x0, FWidth);
  DropFrameBitmap();
  DropMask();
}

bool TGIFSubImage::CanAddTransparentColor() const {
  if (FLocalMap->Count() > 0) return FLocalMap->Count() < TGIFColorMap::MaxColors;
  if (FOwnerImage && FOwnerImage->GlobalColorMap().Count() > 0)
    return FOwnerImage->GlobalColorMap().Count() < TGIFColorMap::MaxColors;
  return false;
}

int TGIFSubImage::AllocateTransparentIndex() {
  if (FLocalMap->Count() > 0) return FLocalMap->AppendColor(clBlack);
  TGIFColorMap &global = FOwnerImage->GlobalColorMap();
  // Another frame's transparent index in the global map serves, unless this
  // frame shows that index as a colour of its own: made transparent, those
  // pixels would let the frame beneath show through.
  for (int i = 0; i < FOwnerImage->Images().ItemCount(); ++i) {
    const TGIFSubImage *other = FOwnerImage->Images().ImageAt(i);
    if (other == this || !IsTransparent(other) || other->FLocalMap->Count() > 0) continue;
    const uint8_t t = other->ControlBlock()->TransparentIndex();
    if (t < global.Count() && !ContainsIndex(t)) return t;
  }
  return global.AppendColor(clBlack);
}

void TGIFSubImage::MergeWithBeneath(TGIFSubImage *Beneath) {
  if (IsEmpty() || !Beneath || Beneath->IsEmpty() || DisposesAway(Beneath)) return;
  TRect common;
  if (!Intersect(BoundsRect(), Beneath->BoundsRect(), common)) return;
  const TGIFColorMap *map = EffectiveColorMap();
  bool wasTransparent = IsTransparent(this);
  int t = wasTransparent ? FControlBlock->TransparentIndex() : -1;
  // A transparent index past the table that no pixel uses cannot take
  // pixels (they could not be saved): a new one is found as for an opaque
  // frame.
  if (wasTransparent && t >= map->Count() && !ContainsIndex(uint8_t(t))) {
    wasTransparent = false;
    t = -1;
  }
  if (!wasTransparent && !CanAddTransparentColor()) return;
  const int beneathT = IsTransparent(Beneath) ? Beneath->ControlBlock()->TransparentIndex() : -1;
  const TGIFColorMap *beneathMap = Beneath->EffectiveColorMap();
  const bool sameMap = map == beneathMap;
  for (int y = common.Top; y < common.Bottom; ++y) {
    uint8_t *row = FIndexes.get() + int64_t(y - FTop) * FWidth + (common.Left - FLeft);
    const uint8_t *under =
        Beneath->FIndexes.get() + int64_t(y - Beneath->FTop) * Beneath->FWidth + (common.Left - Beneath->FLeft);
    for (int x = 0; x < common.Right - common.Left; ++x) {
      const int p = row[x], q = under[x];
      if (p == t || q == beneathT) continue;
      // Indexes beyond a table (damaged files) show no colour to compare.
      if (p >= map->Count() || q >= beneathMap->Count()) continue;
      if (sameMap ? p != q : std::memcmp(map->Triples() + p * 3, beneathMap->Triples() + q * 3, 3) != 0) continue;
      if (t < 0) t = AllocateTransparentIndex();
      row[x] = uint8_t(t);
    }
  }
  if (!wasTransparent && t >= 0) {
    TGIFGraphicControlExtension *cb = FControlBlock;
    if (!cb) {
      cb = new TGIFGraphicControlExtension(this);
      FExtensionList->Append(cb);
    }
    cb->SetTransparentFlag(true);
    cb->SetTransparentIndex(uint8_t(t));
  }
  DropFrameBitmap();
  DropMask();
}

// ---------------------------------------------------------------------------
// The image

void TGIFImage::Optimize(TGIFOptimizeOptions Options, TReductionMethod ReductionMethod, TDitherMethod, int) {
  TGIFImageList &frames = *FFrameList;
  if (frames.ItemCount() == 0) return;
  StopAllPainters();
  std::lock_guard<std::recursive_mutex> hold(FPainterList.Lock);
  Progress(this, psStarting, 0, false, TRect{}, sProgressOptimizing);
  try {
    const int total = 6 * frames.ItemCount();
    int step = 0;
    auto report = [&] {
      Progress(this, psRunning, uint8_t(std::min(100, step * 100 / total)), false, TRect{}, sProgressOptimizing);
    };

    if (Options.contains(ooColorMaps)) {
      if (GlobalColorMap().Count() > 0) GlobalColorMap().OptimizeOrder();
      TPassNeeds needs(*this, FDepthNeeds);
      for (int i = 0; i < frames.ItemCount(); ++i) {
        ++step;
        TGIFSubImage *f = frames.ImageAt(i);
        if (f->LocalColorMap().Count() > 0) {
          needs.Forget(f);
          f->LocalColorMap().OptimizeOrder();
          needs.Note(f);
        }
        report();
      }
    } else {
      step += frames.ItemCount();
    }

    if (Options.contains(ooCleanup)) {
      for (int i = 0; i < frames.ItemCount(); ++i) {
        ++step;
        TGIFSubImage *f = frames.ImageAt(i);
        if (IsTransparent(f) && !f->ContainsIndex(f->ControlBlock()->TransparentIndex()))
          f->ControlBlock()->SetTransparentFlag(false);
        report();
      }
      for (int i = 0; i + 1 < frames.ItemCount(); ++i) {
        ++step;
        TGIFSubImage *f = frames.ImageAt(i), *next = frames.ImageAt(i + 1);
        // A next frame that restores to previous brings back the picture as
        // this frame's disposal left it: then the disposal shows.
        TRect common;
        if (DisposesAway(f) && !IsTransparent(next) && Disposal(next) != dsPrevious &&
            Intersect(f->BoundsRect(), next->BoundsRect(), common) && Within(f->BoundsRect(), next->BoundsRect()))
          f->ControlBlock()->SetDisposalMethod(dsUnspecified);
        report();
      }
    } else {
      step += 2 * frames.ItemCount();
    }

    if (Options.contains(ooMerge)) {
      for (int c = frames.ItemCount() - 1; c >= 1; --c) {
        ++step;
        int b = c - 1;
        while (b > 0 && frames.ImageAt(b)->ControlBlock() &&
               frames.ImageAt(b)->ControlBlock()->DisposalMethod() == dsPrevious)
          --b;
        frames.ImageAt(c)->MergeWithBeneath(frames.ImageAt(b));
        report();
      }
    } else {
      step += frames.ItemCount();
    }

    if (Options.contains(ooCrop)) {
      // Frame 0 stays as it is: a painter that keeps the background clears
      // its area before it, so its size shows. A frame that restores to the
      // background clears its whole area afterwards, so its size shows too.
      TPassNeeds needs(*this, FDepthNeeds);
      for (int c = frames.ItemCount() - 1; c >= 0; --c) {
        ++step;
        TGIFSubImage *f = frames.ImageAt(c);
        if (c > 0 && !f->IsEmpty() && IsTransparent(f) && Disposal(f) != dsBackground) {
          needs.Forget(f);
          if (ShowsNothing(f) && CanRemoveBlankFrame(frames, c) && !CarriesNeededDepth(f)) {
            TGIFSubImage *previous = frames.ImageAt(c - 1);
            const int delay = PlayedDelay(previous) + PlayedDelay(f);
            TGIFGraphicControlExtension *cb = previous->ControlBlock();
            if (!cb) {
              cb = new TGIFGraphicControlExtension(previous);
              previous->Extensions().Append(cb);
            }
            cb->SetDelayTime(uint16_t(delay));
            frames.DeleteAt(c);
          } else {
            f->CropTransparentBorders();
            needs.Note(f);
          }
        }
        report();
      }
    } else {
      step += frames.ItemCount();
    }

    step += frames.ItemCount();

    if (Options.contains(ooCleanup)) {
      TPassNeeds needs(*this, FDepthNeeds);
      for (int i = frames.ItemCount() - 1; i >= 0; --i) {
        TGIFSubImage *f = frames.ImageAt(i);
        TGIFExtensionList &extensions = f->Extensions();
        for (int e = extensions.ItemCount() - 1; e >= 0; --e) {
          TGIFExtension *x = extensions.ExtensionAt(e);
          const bool drop = dynamic_cast<TGIFCommentExtension *>(x) || dynamic_cast<TGIFTextExtension *>(x) ||
                            dynamic_cast<TGIFUnknownAppExtension *>(x) ||
                            (dynamic_cast<TGIFAppExtNSLoop *>(x) && !(i == 0 && frames.ItemCount() > 1));
          if (drop) extensions.DeleteAt(e);
        }
        TGIFGraphicControlExtension *cb = f->ControlBlock();
        const bool single = frames.ItemCount() == 1;
        if (cb && (cb->DelayTime() == 0 || single) && !cb->TransparentFlag() && !f->HasTransparency() &&
            !cb->UserInputFlag() && (cb->DisposalMethod() < dsBackground || single))
          extensions.DeleteAt(extensions.IndexOf(cb));
        // The last frame stays: an image without frames cannot be saved.
        if (f->IsEmpty() && extensions.ItemCount() == 0 && frames.ItemCount() > 1) {
          needs.Forget(f);
          if (CarriesNeededDepth(f))
            needs.Note(f);
          else
            frames.DeleteAt(i);
        }
      }
      report();
    } else if (Options.contains(ooCommonPalette) && ReductionMethod == rdGivenPalette) {
      RaiseGIFError(sInvalidReduction);
    }
  } catch (...) {
    Progress(this, psEnding, 0, false, TRect{}, sProgressOptimizing);
    throw;
  }
  Progress(this, psEnding, 100, false, TRect{}, sProgressOptimizing);
}

}  // namespace GIFImage
}  // namespace quillon

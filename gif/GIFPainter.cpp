/*
 * Plays a GIF on a canvas and draws its frames through their masks. TGIFImage::Draw either paints
 * one still frame or has StartPainter create a painter, whose Play loop waits out the delay, fires
 * events, paints and steps to the next frame. A threaded painter passes its events and paints
 * through Synchronize, so the main thread has to keep serving that queue for it to advance or end.
 * The image's painter list has its own lock. An ended threaded painter puts itself on a global
 * list, from which ReapEndedPainters joins and deletes it.
 */
#include "GIFPainter.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quillon {
inline namespace GIFImage {

namespace {

// a x b / c rounded to the nearest (halves away from zero); -1 when c is 0
// or the result does not fit.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const int64_t p = int64_t(a) * b;
  const int64_t ac = std::llabs(c);
  // Adding half the divisor to the magnitude rounds to the nearest, and the sign comes back
  // afterwards: MulDiv(5, 1, 2) gives (5 + 1) / 2 = 3 and MulDiv(-5, 1, 2) gives -3.
  int64_t q = (std::llabs(p) + ac / 2) / ac;
  if ((p < 0) != (c < 0)) q = -q;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return int(q);
}

TPainterClock GSystemClock;
std::atomic<TPainterClock *> GClock{nullptr};

// Threaded painters that have ended, waiting to be joined.
struct TEndedPainters {
  std::mutex Lock;
  std::vector<TGIFPainter *> Items;
};

TEndedPainters &EndedPainters() {
  static TEndedPainters *e = new TEndedPainters;  // outlives static destruction
  return *e;
}

// Runs the main thread's queued work when called on the main thread; then
// gives up the processor once.
void ServeMainThread() {
  // A painter thread inside Synchronize stands still until this queue is served, so the loops that
  // wait for a painter to end have to call this between their tests.
  if (IsMainThread())
    while (CheckSynchronize()) {
    }
  Sleep(0);
}

// The logical screen of a frame's image (the frame's own extent without one).
void ScreenSize(const TGIFSubImage &Frame, int &Width, int &Height) {
  if (TGIFImage *image = Frame.Image()) {
    Width = image->Width();
    Height = image->Height();
  } else {
    Width = Frame.Left() + Frame.Width();
    Height = Frame.Top() + Frame.Height();
  }
}

// Calls Fn(x, y) for each tile of the frame's size that starts inside
// ARect, the first at the frame's place from ARect's corner, stepping by
// the logical screen.
template <class F>
void ForEachTile(const TGIFSubImage &Frame, const TRect &ARect, F Fn) {
  int stepX, stepY;
  ScreenSize(Frame, stepX, stepY);
  // A step of 0 would keep the loops below from ending.
  if (stepX <= 0 || stepY <= 0) return;
  // With a screen 100 wide, a frame at left 10 and ARect from 0 to 250, tiles start at x = 10, 110
  // and 210.
  for (int y = ARect.Top + Frame.Top(); y < ARect.Bottom; y += stepY)
    for (int x = ARect.Left + Frame.Left(); x < ARect.Right; x += stepX) Fn(x, y);
}

}  // namespace

uint32_t TPainterClock::timeGetTime() { return GetTickCount(); }

void TPainterClock::Sleep(uint32_t Milliseconds) { SysUtils::Sleep(Milliseconds); }

TPainterClock &PainterClock() {
  TPainterClock *c = GClock.load();
  return c ? *c : GSystemClock;
}

void SetPainterClock(TPainterClock *Clock) { GClock.store(Clock); }

// ---------------------------------------------------------------------------
// Frame drawing

bool MaskedStretchBlit(HDC DestDC, int DestX, int DestY, int DestW, int DestH, HDC SourceDC, int SourceX,
                       int SourceY, int SourceW, int SourceH, HDC MaskDC, int MaskX, int MaskY) {
  if (DestW == SourceW && DestH == SourceH) {
    // Same size: one masked blit, with the mask taken out of its DC.
    HBITMAP placeholder = CheckGDIResult(CreateCompatibleBitmap(MaskDC, 1, 1));
    // MaskBlt takes the mask as a bitmap, and a bitmap can be selected into one DC at a time. A 1
    // x 1 placeholder stands in for it in MaskDC, and the mask goes back below so the caller finds
    // its DC as it was.
    HBITMAP mask = SelectObject(MaskDC, placeholder);
    // Where the mask is 1 the first operation leaves the destination alone; where it is 0, SRCCOPY
    // puts the source pixel there.
    const bool ok = MaskBlt(DestDC, DestX, DestY, DestW, DestH, SourceDC, SourceX, SourceY, mask, MaskX, MaskY,
                            MAKEROP4(0x00AA0029, SRCCOPY));
    SelectObject(MaskDC, mask);
    DeleteObject(placeholder);
    (void)ok;
    return true;
  }

  // The source with its transparent pixels turned black.
  struct TScratch {
    HDC DC = nullptr;
    HBITMAP Bitmap = nullptr;
    HBITMAP OldBitmap = nullptr;
    // The old bitmap goes back into the DC first, because GDI does not delete a bitmap that is
    // still selected. The null tests allow for a scratch that was only partly set up.
    ~TScratch() {
      if (OldBitmap) SelectObject(DC, OldBitmap);
      if (Bitmap) DeleteObject(Bitmap);
      if (DC) DeleteDC(DC);
    }
  };
  TScratch color;
  color.DC = CheckGDIResult(CreateCompatibleDC(DestDC));
  color.Bitmap = CheckGDIResult(CreateCompatibleBitmap(DestDC, SourceW, SourceH));
  color.OldBitmap = SelectObject(color.DC, color.Bitmap);
  {
    TScratch mono;
    mono.DC = CheckGDIResult(CreateCompatibleDC(DestDC));
    mono.Bitmap = CheckGDIResult(CreateBitmap(SourceW, SourceH, 1, 1, nullptr));
    mono.OldBitmap = SelectObject(mono.DC, mono.Bitmap);
    // NOTSRCCOPY inverts the mask: transparent pixels become 0, opaque ones 1. The SRCAND below
    // then blackens the transparent pixels of the source copy and keeps the opaque ones.
    BitBlt(mono.DC, 0, 0, SourceW, SourceH, MaskDC, MaskX, MaskY, NOTSRCCOPY);
    HPALETTE palette = GetCurrentPalette(SourceDC);
    if (!palette) palette = DefaultPalette();
    SelectPalette(color.DC, palette, false);
    RealizePalette(color.DC);
    BitBlt(color.DC, 0, 0, SourceW, SourceH, SourceDC, SourceX, SourceY, SRCCOPY);
    BitBlt(color.DC, 0, 0, SourceW, SourceH, mono.DC, 0, 0, SRCAND);
  }

  // Clear the opaque area of the destination, then add the masked source.
  const TColor oldText = SetTextColor(DestDC, clBlack);
  const TColor oldBack = SetBkColor(DestDC, clWhite);
  StretchBlt(DestDC, DestX, DestY, DestW, DestH, MaskDC, MaskX, MaskY, SourceW, SourceH, SRCAND);
  StretchBlt(DestDC, DestX, DestY, DestW, DestH, color.DC, 0, 0, SourceW, SourceH, SRCPAINT);
  SetTextColor(DestDC, oldText);
  SetBkColor(DestDC, oldBack);
  SelectPalette(color.DC, nullptr, false);
  return true;
}

// Scales both edges of the frame, not its left and width, so frames that touch on the screen still
// touch after rounding. With a screen 200 wide, a frame at 50 and 100 wide, and ARect from 0 to
// 100, the edges fall on 25 and 75.
TRect TGIFSubImage::ScaledFrameRect(const TRect &ARect) const {
  int w, h;
  ScreenSize(*this, w, h);
  return {ARect.Left + MulDiv(FLeft, ARect.Width(), w), ARect.Top + MulDiv(FTop, ARect.Height(), h),
          ARect.Left + MulDiv(FLeft + FWidth, ARect.Width(), w), ARect.Top + MulDiv(FTop + FHeight, ARect.Height(), h)};
}

// Tiles keep the frame's own size and are placed by ForEachTile, which needs the full ARect; a
// single picture is first scaled to its share of ARect.
void TGIFSubImage::PaintFrame(TCanvas &ACanvas, const TRect &ARect, bool ATile, bool ATransparent) {
  StretchPaint(ACanvas, ATile ? ARect : ScaledFrameRect(ARect), ATile, ATransparent);
}

void TGIFSubImage::StretchPaint(TCanvas &ACanvas, const TRect &ARect, bool ATile, bool ATransparent) {
  if (ATransparent && FHasTransparency && EnsureMask()) {
    TBitmap *bitmap = FrameBitmap();
    TBitmap *mask = Mask();
    if (!bitmap || !mask) return;
    HDC dest = ACanvas.Handle();
    HDC source = bitmap->Canvas()->Handle();
    struct TMaskDC {
      HDC DC;
      HBITMAP Old = nullptr;
      ~TMaskDC() {
        if (Old) SelectObject(DC, Old);
        DeleteDC(DC);
      }
    } maskDC{CheckGDIResult(CreateCompatibleDC(dest))};
    maskDC.Old = SelectObject(maskDC.DC, mask);
    if (ATile) {
      ForEachTile(*this, ARect, [&](int x, int y) {
        MaskedStretchBlit(dest, x, y, FWidth, FHeight, source, 0, 0, FWidth, FHeight, maskDC.DC, 0, 0);
      });
    } else {
      MaskedStretchBlit(dest, ARect.Left, ARect.Top, ARect.Width(), ARect.Height(), source, 0, 0, FWidth, FHeight,
                        maskDC.DC, 0, 0);
    }
    ACanvas.Changed();
    return;
  }
  TBitmap *bitmap = FrameBitmap();
  if (!bitmap) return;
  if (ATile)
    ForEachTile(*this, ARect,
                [&](int x, int y) { ACanvas.StretchDraw({x, y, x + FWidth, y + FHeight}, bitmap); });
  else
    ACanvas.StretchDraw(ARect, bitmap);
}

// ---------------------------------------------------------------------------
// TGIFPainter

TGIFPainter::TGIFPainter(TGIFImage *AImage, TGIFPaintOptions AOptions, const TRect &ARect, TCanvas *ACanvas)
    : TGIFPainter(AImage, AOptions, ARect, ACanvas, nullptr) {}

TGIFPainter::TGIFPainter(TGIFImage *AImage, TGIFPaintOptions AOptions, const TRect &ARect, TCanvas *ACanvas,
                         TGIFPainter **APainterVar)
    : FGIF(AImage),
      FTargetCanvas(ACanvas),
      FTargetRect(ARect),
      FOptions(AOptions),
      FSpeed(AImage->PlaybackSpeed()),
      FPainterSlot(APainterVar) {
  if (FPainterSlot) *FPainterSlot = this;
  const int count = AImage->Images().ItemCount();
  // A still image has no delays to wait for, so it is painted inline; IsThreaded answers from
  // these reduced options.
  if (count <= 1) FOptions -= TGIFPaintOptions{poThreaded, poPlayFrames};
  // Play waits on this event between frames, and RequestStop signals it to cut a wait short. A
  // negative speed gets no event, which makes a threaded Play run without pauses.
  if (count > 1 && FSpeed >= 0 && FOptions.contains(poThreaded) && FOptions.contains(poPlayFrames))
    FWakeEvent = std::make_unique<TEvent>(false, false);

  if (AImage->BackgroundPaintColor() != clNone)
    FBackgroundColor = AImage->BackgroundPaintColor();
  else if (AImage->GlobalColorMap().Count() == 0)
    FBackgroundColor = clWhite;  // the window colour
  else
    FBackgroundColor = AImage->BackgroundColorValue();

  // The disposal methods in use decide which buffers the painter keeps.
  unsigned disposals = 0;
  for (int i = 0; i < count; ++i) {
    TGIFExtensionList &extensions = AImage->Images().ImageAt(i)->Extensions();
    for (int e = 0; e < extensions.ItemCount(); ++e)
      if (auto *gce = dynamic_cast<TGIFGraphicControlExtension *>(extensions.ExtensionAt(e)))
        disposals |= 1u << gce->DisposalMethod();
  }
  // PaintFrameComposed erases the first frame's area under this option, which takes the same
  // buffers as a background disposal.
  if (FOptions.contains(poKeepBackground)) disposals |= 1u << dsBackground;
  const bool background = disposals & (1u << dsBackground);
  // Taken before the first paint, while the target still shows what lies under the animation;
  // EraseFrameArea copies from it to make a frame vanish.
  if (background && FOptions.contains(poHonourTransparency)) FUnderlay = CopyOfTarget();
  // FSavedArea also chooses the path: with it PaintCurrentFrame composes off screen, without it
  // frames are drawn straight onto the target.
  if (background || (disposals & (1u << dsPrevious))) {
    FSavedArea = CopyOfTarget();
    FSavedArea->Canvas()->Brush() = {FBackgroundColor, bsSolid};
    FComposeArea = std::make_unique<TBitmap>();
    FComposeArea->SetSize(FTargetRect.Width(), FTargetRect.Height());
    FComposeArea->Canvas()->Brush() = {FBackgroundColor, bsSolid};
  }
}

TGIFPainter::~TGIFPainter() { ReleaseResources(); }

std::unique_ptr<TBitmap> TGIFPainter::CopyOfTarget() {
  auto b = std::make_unique<TBitmap>();
  b->SetSize(FTargetRect.Width(), FTargetRect.Height());
  TCanvas *c = b->Canvas();
  c->SetCopyMode(SRCCOPY);
  c->CopyRect(c->ClipRect(), *FTargetCanvas, FTargetRect);
  return b;
}

void TGIFPainter::Launch() {
  if (!IsThreaded()) return;
  // Launch and RequestStop can both start the thread; the lock makes the test and the start one
  // step, so it is started once.
  std::lock_guard<std::mutex> guard(FStartLock);
  if (!Started()) Start();
}

// Terminate goes first, so the thread woken by the event already sees the flag. A painter not yet
// launched is started too: it leaves the image's list at the end of its thread, and without a run
// HaltDrawPainter and StopAllPainters would wait for it for ever.
void TGIFPainter::RequestStop() {
  Terminate();
  if (!IsThreaded()) return;
  if (FWakeEvent) FWakeEvent->SetEvent();
  FPriority = tpNormal;
  std::lock_guard<std::mutex> guard(FStartLock);
  if (!Started()) Start();
}

void TGIFPainter::DoSynchronize(const std::function<void()> &Method) {
  if (!IsThreaded()) {
    Method();
    return;
  }
  // InOwnSynchronizedStep compares with the thread id stored here. The destructor puts the outer
  // value back, also when Method throws, which keeps nested steps right.
  Synchronize([this, &Method] {
    struct TStep {
      std::atomic<std::thread::id> &Slot;
      std::thread::id Outer;
      ~TStep() { Slot.store(Outer); }
    } step{FStepThread, FStepThread.exchange(std::this_thread::get_id())};
    Method();
  });
}

void TGIFPainter::FireEvent(const TNotifyEvent &Event) {
  if (!Event) return;
  DoSynchronize([this, &Event] {
    FPaintEvent = Event;
    struct TClear {
      TNotifyEvent &E;
      ~TClear() { E = nullptr; }
    } clear{FPaintEvent};
    Event(this);
  });
}

void TGIFPainter::Execute() {
  try {
    Play();
  } catch (...) {
    // An exception may not leave a thread's body, so it is kept here; StartPainter rethrows it for
    // an inline painter.
    FException = std::current_exception();
    Terminate();
  }
}

void TGIFPainter::DoTerminate() {
  // This too goes through the queue, so a threaded painter cannot leave the image's list until the
  // main thread serves it.
  Synchronize([this] { ReleaseResources(); });
  TThread::DoTerminate();
}

void TGIFPainter::WaitInline(int Milliseconds) {
  TPainterClock &clock = PainterClock();
  // Play may pass zero or less when it runs late; the loop still turns once, so the main thread's
  // queue is served between frames.
  int left = std::max(Milliseconds, 1);
  while (left > 0 && !Terminated() && !FRestart) {
    const uint32_t before = clock.timeGetTime();
    // Short slices let a stop take effect soon: 250 ms becomes sleeps of 100, 100 and 50. The
    // unsigned difference below stays right when the millisecond counter wraps.
    clock.Sleep(uint32_t(std::min(left, 100)));
    left -= int(clock.timeGetTime() - before);
    // The caller's thread keeps serving its work meanwhile.
    if (IsMainThread()) CheckSynchronize();
  }
}

void TGIFPainter::Play() {
  TPainterClock &clock = PainterClock();
  const bool threaded = IsThreaded();
  if (FOptions.contains(poWatchCanvas)) DoSynchronize([this] { FCanvasDC = FTargetCanvas->Handle(); });
  FRestart = true;
  while (FRestart && !Terminated()) {
    FCurrentFrame = 0;
    FireEvent(FOnStartPaint);
    FHasPainted = false;
    FRestart = false;
    int loops = 1;
    int restartFrame = 0;
    bool loopSeen = false;
    int delay = threaded ? 0 : 1;
    FPreviousDisposal = dsKeep;
    uint32_t lastTime = clock.timeGetTime();
    int previousWait = 0;

    while ((loops != 0 || FOptions.contains(poRepeatForever)) && !Terminated() && !FRestart) {
      FCurrentFrame = restartFrame;
      if (FHasPainted) FireEvent(FOnLoop);
      do {
        // FGIF turns null when the image is freed, which an event handler may do. The frame
        // pointer must not be used after that, hence the repeated tests after events.
        if (Terminated() || FRestart || !FGIF) break;
        const int index = FCurrentFrame;
        if (index < 0 || index >= FGIF->Images().ItemCount()) break;
        TGIFSubImage *frame = FGIF->Images().ImageAt(index);
        if (frame->IsEmpty()) break;

        // Wait out the previous frame's delay, less half of any lateness.
        if (delay < 1) {
          clock.Sleep(0);
        } else {
          {
            // Other painters of the image render on their threads too.
            std::lock_guard<std::recursive_mutex> rendering(FGIF->RenderLock());
            // Rendering before the clock is read lets the time it takes count as part of the wait.
            frame->FrameBitmap();
          }
          const uint32_t now = clock.timeGetTime();
          int wait;
          // Speed 0 holds the frame: a threaded painter waits without limit until RequestStop
          // wakes it, while an inline one pauses for 1000 x 12 = 12000 ms.
          if (FSpeed < 1) {
            wait = threaded ? -1 : GIFMaximumDelay * GIFDelayExp;
          } else {
            // Lateness is the time since the last mark beyond the wait planned then. With delay
            // 10, speed 100 and 140 ms gone where 120 were planned, late is 20 / 2 = 10 and the
            // wait 110 ms; at speed 200 it is 55 ms.
            const int late = int(now - lastTime - uint32_t(previousWait)) / 2;
            wait = MulDiv(delay * GIFDelayExp - late, 100, FSpeed);
            previousWait = wait;
          }
          lastTime = now;
          if (threaded) {
            // Without a wake event (negative speed) there is nothing to wait on.
            if ((wait > 0 || FSpeed == 0) && FWakeEvent &&
                FWakeEvent->WaitFor(wait < 0 ? INFINITE : uint32_t(wait)) == wrSignaled) {
              // A wait cut short must not look like earliness at the next frame, so timing starts
              // afresh from here.
              previousWait = 0;
              lastTime = clock.timeGetTime();
            }
          } else {
            WaitInline(wait);
          }
        }
        if (Terminated()) break;
        FireEvent(FOnPaint);
        if (Terminated() || !FGIF) break;

        FDisposal = dsKeep;
        TGIFExtensionList &extensions = frame->Extensions();
        for (int e = 0; e < extensions.ItemCount(); ++e) {
          TGIFExtension *ext = extensions.ExtensionAt(e);
          if (auto *loop = dynamic_cast<TGIFAppExtNSLoop *>(ext)) {
            // The first loop extension counts and later ones are passed over. Its frame becomes
            // the start of the repeats, so frames before it play once.
            if (!loopSeen) {
              loopSeen = true;
              loops = loop->Loops();
              // A count of -1 passes the loop test and is not counted down, so it repeats until
              // stopped. An inline painter keeps 0 and ends after this pass unless poRepeatForever
              // is set. With poRepeat, a count of 3 read in the first pass gives three passes in
              // all.
              if (threaded && (loops == 0 || FOptions.contains(poRepeatForever))) loops = -1;
              restartFrame = FCurrentFrame;
            }
          } else if (auto *gce = dynamic_cast<TGIFGraphicControlExtension *>(ext)) {
            FDisposal = gce->DisposalMethod();
          }
        }

        // The stop is tested again inside the step, since it may arrive while the step waits in
        // the main thread's queue.
        DoSynchronize([this] {
          if (!Terminated()) PaintCurrentFrame();
        });
        FPreviousDisposal = FDisposal;
        if (Terminated()) break;

        delay = GIFDefaultDelay;
        // A delay of 0 means the default of 10 units, 120 ms; 1 is raised to 3 units, 36 ms. The
        // upper limit is for inline painters, which hold up their caller.
        if (TGIFGraphicControlExtension *gce = frame->ControlBlock(); gce && gce->DelayTime() != 0) {
          delay = std::max<int>(gce->DelayTime(), GIFMinimumDelay);
          if (!threaded) delay = std::min(delay, GIFMaximumDelay);
        }

        const int painted = FCurrentFrame;
        FireEvent(FOnAfterPaint);
        if (Terminated()) break;
        // A handler that set another frame number has chosen the next frame; otherwise the painter
        // steps on by one.
        if (FCurrentFrame == painted) ++FCurrentFrame;
      } while (FOptions.contains(poPlayFrames));

      if (loops > 0) --loops;
      if (!FOptions.contains(poPlayFrames) || !FOptions.contains(poRepeat)) break;
    }
    if (Terminated()) break;
  }
  FCurrentFrame = -1;
  FireEvent(FOnEndPaint);
}

void TGIFPainter::PaintCurrentFrame() {
  if (!FGIF) return;
  if (FSavedArea)
    PaintFrameComposed();
  else
    PaintFrameDirect();
}

void TGIFPainter::PaintFrameDirect() {
  FGIF->Images().ImageAt(FCurrentFrame)->PaintFrame(*FTargetCanvas, FTargetRect, FOptions.contains(poTile),
                                                    FOptions.contains(poHonourTransparency));
  FHasPainted = true;
}

void TGIFPainter::DrawFrameOn(TCanvas &ACanvas, const TRect &ARect) {
  TGIFSubImage *frame = FGIF->Images().ImageAt(FCurrentFrame);
  HDC dc = ACanvas.Handle();
  HPALETTE palette = frame->ActivePalette();
  if (!palette) palette = DefaultPalette();
  struct TRestore {
    HDC DC;
    HPALETTE Old;
    ~TRestore() { SelectPalette(DC, Old, false); }
  } restore{dc, SelectPalette(dc, palette, false)};
  RealizePalette(dc);
  frame->PaintFrame(ACanvas, ARect, FOptions.contains(poTile), FOptions.contains(poHonourTransparency));
}

void TGIFPainter::ShowArea(TBitmap &Area) {
  FTargetCanvas->SetCopyMode(SRCCOPY);
  FTargetCanvas->CopyRect(FTargetRect, *Area.Canvas(), Area.Canvas()->ClipRect());
}

void TGIFPainter::EraseFrameArea(TGIFSubImage &Frame) {
  TCanvas &saved = *FSavedArea->Canvas();
  const TRect whole = saved.ClipRect();
  const bool tile = FOptions.contains(poTile);
  if (FOptions.contains(poHonourTransparency) && FUnderlay) {
    saved.SetCopyMode(SRCCOPY);
    TCanvas &underlay = *FUnderlay->Canvas();
    if (tile)
      ForEachTile(Frame, whole, [&](int x, int y) {
        const TRect r{x, y, x + Frame.Width(), y + Frame.Height()};
        saved.CopyRect(r, underlay, r);
      });
    else
      saved.CopyRect(Frame.ScaledFrameRect(whole), underlay, Frame.ScaledFrameRect(whole));
    return;
  }
  if (tile && FGIF && Frame.Width() != FGIF->Width() && Frame.Height() != FGIF->Height())
    ForEachTile(Frame, whole,
                [&](int x, int y) { saved.FillRect({x, y, x + Frame.Width(), y + Frame.Height()}); });
  else
    saved.FillRect(Frame.ScaledFrameRect(whole));
}

void TGIFPainter::PaintFrameComposed() {
  if (FOptions.contains(poWatchCanvas) && GetObjectType(FCanvasDC) != OBJ_DC) {
    Terminate();
    return;
  }
  TGIFSubImage &frame = *FGIF->Images().ImageAt(FCurrentFrame);
  if (FOptions.contains(poKeepBackground) && FCurrentFrame == 0) EraseFrameArea(frame);
  switch (FDisposal) {
    case dsUnspecified:
    case dsKeep:
      DrawFrameOn(*FSavedArea->Canvas(), FSavedArea->Canvas()->ClipRect());
      ShowArea(*FSavedArea);
      break;
    case dsBackground:
      DrawFrameOn(*FSavedArea->Canvas(), FSavedArea->Canvas()->ClipRect());
      ShowArea(*FSavedArea);
      // Shown first, erased after: the target keeps the frame for its delay while the saved
      // picture is made ready for the next one.
      EraseFrameArea(frame);
      break;
    case dsPrevious:
      // After a kept frame the target already shows the saved picture, so drawing onto it is
      // enough. After the other two methods the target still shows a frame that FSavedArea lacks,
      // so the new picture is put together in FComposeArea and copied over.
      if (FPreviousDisposal == dsUnspecified || FPreviousDisposal == dsKeep) {
        // Drawn on the target only: the saved picture stays without it.
        DrawFrameOn(*FTargetCanvas, FTargetRect);
      } else if (FPreviousDisposal == dsBackground || FPreviousDisposal == dsPrevious) {
        TCanvas &compose = *FComposeArea->Canvas();
        compose.SetCopyMode(SRCCOPY);
        compose.CopyRect(compose.ClipRect(), *FSavedArea->Canvas(), FSavedArea->Canvas()->ClipRect());
        DrawFrameOn(compose, compose.ClipRect());
        ShowArea(*FComposeArea);
      }
      break;
    default:
      break;  // undefined disposal methods draw nothing
  }
  // Draw waits for this flag before it shows the cache, so it is set even when the disposal method
  // drew nothing.
  FHasPainted = true;
}

void TGIFPainter::ReleaseResources() {
  // DoTerminate and the destructor both come here; the flag makes the second call do nothing.
  if (FReleased) return;
  FReleased = true;
  if (TGIFImage *image = FGIF) {
    std::lock_guard<std::recursive_mutex> guard(image->PainterList().Lock);
    if (FPainterSlot && *FPainterSlot == this) *FPainterSlot = nullptr;
    auto &items = image->PainterList().Items;
    items.erase(std::remove(items.begin(), items.end(), this), items.end());
    FGIF = nullptr;
  } else if (FPainterSlot && *FPainterSlot == this) {
    // The image went first (the slot is not one of its own, see
    // ~TGIFImage).
    *FPainterSlot = nullptr;
  }
  FSavedArea.reset();
  FComposeArea.reset();
  FUnderlay.reset();
  if (IsThreaded()) {
    TEndedPainters &ended = EndedPainters();
    std::lock_guard<std::mutex> guard(ended.Lock);
    // A thread cannot join itself, so the painter hands itself over, and ReapEndedPainters deletes
    // it later.
    ended.Items.push_back(this);
  }
}

void ReapEndedPainters(bool Wait) {
  std::vector<TGIFPainter *> done;
  {
    TEndedPainters &ended = EndedPainters();
    std::lock_guard<std::mutex> guard(ended.Lock);
    // Painters to keep move to the front, the rest to the back. Without Wait, one whose thread is
    // still finishing stays for a later call.
    auto keep = std::stable_partition(ended.Items.begin(), ended.Items.end(),
                                      [Wait](TGIFPainter *p) { return !Wait && !p->Finished(); });
    done.assign(keep, ended.Items.end());
    ended.Items.erase(keep, ended.Items.end());
  }
  for (TGIFPainter *p : done) {
    // Joined after the lock is released, because another painter that is ending needs that lock to
    // add itself.
    p->WaitFor();
    delete p;
  }
}

// ---------------------------------------------------------------------------
// Painting an image

TGIFPainter *TGIFImage::StartPainter(TGIFPainter *&APainterVar, TCanvas *ACanvas, TGIFPaintOptions AOptions,
                                     const TRect &ARect) {
  ReapEndedPainters(false);
  if (Empty() || ARect.IsEmpty() || !ACanvas) return nullptr;
  if (FFrameList->ItemCount() == 1) AOptions -= TGIFPaintOptions{poThreaded, poPlayFrames};
  TGIFPainter *painter;
  {
    std::lock_guard<std::recursive_mutex> guard(FPainterList.Lock);
    painter = GuardAllocation([&] { return new TGIFPainter(this, AOptions, ARect, ACanvas, &APainterVar); });
    FPainterList.Items.push_back(painter);
    painter->SetOnPaintBegin(FOnPaintBegin);
    painter->SetOnFramePaint(FOnFramePaint);
    painter->SetOnAfterFramePaint(FOnAfterFramePaint);
    painter->SetOnLoopRestart(FOnLoopRestart);
    painter->SetOnPaintEnd(FOnPaintEnd);
    if (painter->IsThreaded()) {
      painter->SetPriority(FPainterPriority);
      return painter;
    }
  }
  // Inline: play to the end here; the painter goes before its failure is
  // passed on.
  std::exception_ptr failure;
  {
    // The destructor clears APainterVar and takes the painter off the list before the exception
    // goes on. After Execute this method uses locals alone, because a paint event may have freed
    // the image.
    std::unique_ptr<TGIFPainter> owned(painter);
    painter->Execute();
    failure = painter->CapturedException();
  }
  if (failure) std::rethrow_exception(failure);
  return nullptr;
}

void TGIFImage::HaltDrawPainter() {
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> guard(FPainterList.Lock);
      if (!FDrawingPainter) break;
      FDrawingPainter->RequestStop();
      // From the painter's own event it ends once the event has returned.
      if (!FDrawingPainter->IsThreaded() || FDrawingPainter->InOwnSynchronizedStep()) break;
    }
    // Called with the list lock released, since the painter's end needs both the main thread and
    // that lock.
    ServeMainThread();
  }
  DropCachedBitmap();
}

void TGIFImage::StopAllPainters() {
  for (;;) {
    int threaded = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(FPainterList.Lock);
      if (FPainterList.Items.empty()) break;
      for (auto it = FPainterList.Items.rbegin(); it != FPainterList.Items.rend(); ++it) {
        (*it)->RequestStop();
        // A painter whose event called this ends once the event has
        // returned, and then leaves the list by itself: no waiting for it.
        if ((*it)->IsThreaded() && !(*it)->InOwnSynchronizedStep()) ++threaded;
      }
    }
    if (threaded == 0) break;
    ServeMainThread();
  }
  // A painter leaves the image's list a little before its thread is over, so the threads still
  // finishing are joined here.
  ReapEndedPainters(true);
  // The painters are stopped: only the cache is left to drop.
  std::lock_guard<std::recursive_mutex> rendering(FRenderLock);
  FCacheBitmap.reset();
}

void TGIFImage::PaintTiled(TCanvas &ACanvas, const TRect &ARect, TBitmap *ABitmap) {
  if (!ABitmap) return;
  if (!FPaintOptions.contains(poTile)) {
    ACanvas.StretchDraw(ARect, ABitmap);
    return;
  }
  const int w = Width(), h = Height();
  if (w <= 0 || h <= 0) return;
  for (int y = ARect.Top; y < ARect.Bottom; y += h)
    for (int x = ARect.Left; x < ARect.Right; x += w) ACanvas.StretchDraw({x, y, x + w, y + h}, ABitmap);
}

void TGIFImage::Draw(TCanvas &ACanvas, const TRect &ARect) {
  // Draw serves the main thread's queue while it waits, and work from there may ask for another
  // Draw; that inner call returns here.
  if (FInDraw || Empty()) return;
  // A paint event may free the image while Draw waits for its painter: the
  // destructor sets ended, and Draw then returns without touching it.
  bool ended = false;
  FInDraw = true;
  FDrawEnded = &ended;
  struct TReset {
    TGIFImage *Image;
    bool &Ended;
    ~TReset() {
      if (Ended) return;
      Image->FInDraw = false;
      Image->FDrawEnded = nullptr;
    }
  } reset{this, ended};

  const int count = FFrameList->ItemCount();
  if (count == 1 || !FPaintOptions.contains(poPlayFrames)) {
    const int still = (FStillFrame < 0 || FStillFrame >= count) ? 0 : FStillFrame;
    FFrameList->ImageAt(still)->PaintFrame(ACanvas, ARect, FPaintOptions.contains(poTile),
                                          FPaintOptions.contains(poHonourTransparency));
    return;
  }

  const bool direct = FPaintOptions.contains(poPaintDirect);
  // While a cache exists, further draws copy it and leave the running painter alone.
  if (FCacheBitmap && !direct) {
    PaintTiled(ACanvas, ARect, RenderedBitmap());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(FPainterList.Lock);
    if (FDrawingPainter && FDrawingPainter->Canvas() == &ACanvas && FDrawingPainter->Rect() == ARect) return;
  }
  // The lock is not held here: a threaded painter's end needs the main
  // thread, which may be waiting below.
  HaltDrawPainter();
  if (ended) return;
  TCanvas *target = &ACanvas;
  TRect rect = ARect;
  if (!direct) {
    // The painter plays into the cache, which starts as what lies under
    // the image on the canvas.
    TBitmap *cache = NewCacheBitmap();
    target = cache->Canvas();
    rect = target->ClipRect();
    target->SetCopyMode(SRCCOPY);
    target->CopyRect(rect, ACanvas, ARect);
  }
  // The cache had to be filled before this, as the painter's constructor may copy its target. An
  // inline animation has already played to its end when StartPainter returns null.
  if (TGIFPainter *painter = StartPainter(FDrawingPainter, target, FPaintOptions, rect)) painter->Launch();
  if (direct || ended) return;
  // Show the cache once the painter has painted its first frame (or has
  // gone).
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> guard(FPainterList.Lock);
      if (!FDrawingPainter || FDrawingPainter->HasPainted() || FDrawingPainter->Finished()) break;
    }
    if (!IsMainThread() || !CheckSynchronize()) Sleep(0);
    // Serving the queue may have run an event that freed the image, so this is tested before its
    // lock is taken again.
    if (ended) return;
  }
  PaintTiled(ACanvas, ARect, RenderedBitmap());
}

}  // namespace GIFImage
}  // namespace quillon

// Painting GIF images: a frame drawn through its transparency mask, and
// TGIFPainter, which plays an animation on a canvas, in a thread of its own
// or inline in its caller, with frame delays, loop counts and the four
// disposal methods. The painters' clock can be replaced (tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "Canvas.h"
#include "GIFImage.h"
#include "SyncObjs.h"

namespace quillon {
inline namespace GIFImage {

// Timing of the painters.
constexpr int32_t GIFDelayExp = 12;        // milliseconds per delay unit
constexpr int32_t GIFDefaultDelay = 10;    // delay units of a frame without one
constexpr int32_t GIFMinimumDelay = 3;     // shortest delay in units
constexpr int32_t GIFMaximumDelay = 1000;  // longest delay of an inline painter

// The time source of the painters: a millisecond counter and a sleep.
class TPainterClock {
 public:
  virtual ~TPainterClock() = default;
  virtual uint32_t timeGetTime();
  virtual void Sleep(uint32_t Milliseconds);
};

// The clock painters use; SetPainterClock(nullptr) restores the system's.
// Change it only while no painter runs.
TPainterClock &PainterClock();
void SetPainterClock(TPainterClock *Clock);

// Draws the source rectangle of SourceDC stretched into the destination
// rectangle of DestDC, leaving the destination wherever the monochrome mask
// in MaskDC (at MaskX, MaskY, the source's size) has a 1.
bool MaskedStretchBlit(HDC DestDC, int DestX, int DestY, int DestW, int DestH, HDC SourceDC, int SourceX,
                       int SourceY, int SourceW, int SourceH, HDC MaskDC, int MaskX, int MaskY);

class TGIFPainter : public TThread {
 public:
  // A suspended painter of AImage for ARect of ACanvas. With APainterVar
  // the painter stores itself there and clears it when it goes (if it
  // still names this painter). TGIFImage::StartPainter creates, lists and
  // starts painters; use that.
  TGIFPainter(TGIFImage *AImage, TGIFPaintOptions AOptions, const TRect &ARect, TCanvas *ACanvas);
  TGIFPainter(TGIFImage *AImage, TGIFPaintOptions AOptions, const TRect &ARect, TCanvas *ACanvas,
              TGIFPainter **APainterVar);
  // An inline painter releases its resources here; a threaded one has done
  // so when its thread ended.
  ~TGIFPainter() override;

  // Starts a threaded painter.
  void Launch();
  // Asks the painter to end: it stops at its next step.
  void RequestStop();

  // The frame being painted; -1 when idle. An OnAfterFramePaint handler may
  // set the next frame to play.
  int CurrentFrame() const { return FCurrentFrame.load(); }
  void SetCurrentFrame(int Value) { FCurrentFrame.store(Value); }
  bool HasPainted() const { return FHasPainted.load(); }
  bool IsThreaded() const { return FOptions.contains(poThreaded); }
  TGIFImage *Image() const { return FGIF; }
  TCanvas *Canvas() const { return FTargetCanvas; }
  const TRect &Rect() const { return FTargetRect; }
  TGIFPaintOptions Options() const { return FOptions; }
  int Speed() const { return FSpeed; }
  TThreadPriority Priority() const { return FPriority; }
  // Threads here run at the system's normal priority; the value is kept.
  void SetPriority(TThreadPriority Value) { FPriority = Value; }
  // The exception that ended the painter, if any.
  std::exception_ptr CapturedException() const { return FException; }
  // The event being fired; empty between events.
  const TNotifyEvent &PaintEvent() const { return FPaintEvent; }
  // Whether the calling thread is running one of this threaded painter's
  // synchronised steps (an event or a paint) while the painter's own thread
  // waits for it: waiting there for the painter to end would never return.
  bool InOwnSynchronizedStep() const { return FStepThread.load() == std::this_thread::get_id(); }

  // Copies of the image's paint events (StartPainter sets them).
  void SetOnPaintBegin(TNotifyEvent H) { FOnStartPaint = std::move(H); }
  void SetOnFramePaint(TNotifyEvent H) { FOnPaint = std::move(H); }
  void SetOnAfterFramePaint(TNotifyEvent H) { FOnAfterPaint = std::move(H); }
  void SetOnLoopRestart(TNotifyEvent H) { FOnLoop = std::move(H); }
  void SetOnPaintEnd(TNotifyEvent H) { FOnEndPaint = std::move(H); }

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  friend class TGIFImage;

  void Play();
  void FireEvent(const TNotifyEvent &Event);
  void DoSynchronize(const std::function<void()> &Method);
  void WaitInline(int Milliseconds);
  void PaintCurrentFrame();
  void PaintFrameDirect();
  void PaintFrameComposed();
  void DrawFrameOn(TCanvas &ACanvas, const TRect &ARect);
  void ShowArea(TBitmap &Area);
  void EraseFrameArea(TGIFSubImage &Frame);
  std::unique_ptr<TBitmap> CopyOfTarget();
  // The painter's end: leaves the image's list, clears its variable and
  // frees its buffers.
  void ReleaseResources();
  // The image goes: the painter forgets it.
  void DetachImage() { FGIF = nullptr; }

  TGIFImage *FGIF;
  TCanvas *FTargetCanvas;
  TRect FTargetRect;
  TGIFPaintOptions FOptions;
  int FSpeed;
  std::atomic<int> FCurrentFrame{-1};
  std::atomic<bool> FHasPainted{false};
  bool FRestart = false;
  uint8_t FDisposal = dsKeep;
  uint8_t FPreviousDisposal = dsKeep;
  std::unique_ptr<TBitmap> FSavedArea;
  std::unique_ptr<TBitmap> FComposeArea;
  std::unique_ptr<TBitmap> FUnderlay;
  TColor FBackgroundColor = clWhite;
  std::unique_ptr<TEvent> FWakeEvent;
  HDC FCanvasDC = nullptr;
  TGIFPainter **FPainterSlot = nullptr;
  TNotifyEvent FPaintEvent;
  TNotifyEvent FOnStartPaint, FOnPaint, FOnAfterPaint, FOnLoop, FOnEndPaint;
  std::exception_ptr FException;
  TThreadPriority FPriority = tpNormal;
  std::mutex FStartLock;
  bool FReleased = false;
  // The thread running the painter's synchronised step; none between steps.
  std::atomic<std::thread::id> FStepThread{};
};

// Joins the threads of painters that have ended. With Wait it also waits
// for those still finishing their end; without, it takes only the finished.
void ReapEndedPainters(bool Wait);

}  // namespace GIFImage
}  // namespace quillon

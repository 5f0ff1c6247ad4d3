// The task's picture converters: one for the input-side video hooks, one for
// the previews and the output-side video hooks.
// The video hooks and the previews: callers on the encoder side hold
// FPreviewConvertLock around DoVideoHook and DoPreview, since both use the
// preview converter; the input side holds FInputHookLock.
#include <memory>
#include <string>

#include "AVUtilStubs.h"
#include "Assertions.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FormatConvert.h"
#include "Previewer.h"

namespace quillon {

void TCustomFFmpeg::CreateConverters() {
  FHookConverter = new TFormatConverter();
  FPreviewState.Converter = new TFormatConverter();
}

void TCustomFFmpeg::FreeConverters() {
  delete FHookConverter;
  FHookConverter = nullptr;
  delete FPreviewState.Converter;
  FPreviewState.Converter = nullptr;
}

int TCustomFFmpeg::GetVideoHookBitsPixel() {
  QUILLON_ASSERT(FHookConverter->BitsPixel() == FPreviewState.Converter->BitsPixel(), "FFmpeg");
  return FHookConverter->BitsPixel();
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int Value) {
  FHookConverter->SetBitsPixel(Value);
  FPreviewState.Converter->SetBitsPixel(Value);
}

// ---------------------------------------------------------------------------
// Preview flags

namespace {

void HookLog(TObject *Sender, TLogLevel Level, const std::string &Msg) {
  if (FFLogger) FFLogger->Log(Sender, Level, Msg);
}

}  // namespace

void TCustomFFmpeg::SetPreviewFlags(uint8_t AFlags) {
  std::shared_ptr<TPreviewer> retired;
  {
    std::lock_guard<TCriticalSection> lk(FLock);
    ApplyPreviewFlags(AFlags);
    FPreviewFlagsChanged = true;
    retired.swap(FRetiredPreviewer);
  }
  // The previewer (unless a delivery still holds it) goes here, outside the
  // lock: its window is freed on the main thread.
}

void TCustomFFmpeg::ApplyPreviewFlags(uint8_t AFlags) {
  if (AFlags == FPreviewFlags) return;
  if ((FPreviewFlags & 1) && !(AFlags & 1) && FPreviewState.Previewer) {
    FRetiredPreviewer = std::move(FPreviewState.Previewer);
    FPreviewState.Previewer.reset();
  }
  FPreviewFlags = AFlags;
}

void TCustomFFmpeg::ResetPreviewState() {
  std::shared_ptr<TPreviewer> previewer, retired;
  {
    std::lock_guard<TCriticalSection> lk(FLock);
    previewer.swap(FPreviewState.Previewer);
    retired.swap(FRetiredPreviewer);
    FPreviewState.LastTime = 0;
    FPreviewState.CurTime = 0;
  }
}

// ---------------------------------------------------------------------------
// Video hooks

void TCustomFFmpeg::DoVideoHook(bool AInput, TFormatConverter *AConverter, bool &ABitmapValid, int AFrameNumber,
                                int64_t APTS, AVCodecContext *ACodecContext, TAVPicture *APicture) {
  TVideoHookEvent &sink = AInput ? FOnVideoInputHook : FOnVideoOutputHook;
  const bool ok = AConverter->ToRGB(APicture->data, APicture->linesize, ACodecContext->pix_fmt, ACodecContext->width,
                                    ACodecContext->height, true);
  ABitmapValid = ok;
  bool stop_hook = !ok;
  if (!ok) {
    HookLog(this, llError, AConverter->LastErrMsg());
  } else {
    if (!sink) return;
    bool update = true;
    try {
      sink(this, AConverter->Bitmap(), AFrameNumber, APTS, update, stop_hook);
    } catch (const std::exception &e) {
      HookLog(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    }
    if (update) {
      // A handler may have resized the bitmap or changed its pixel format:
      // then nothing is written back.
      if (!AConverter->BitmapToPicture()) {
        HookLog(this, llWarning, "The hooked bitmap is not written back: " + AConverter->LastErrMsg());
        ABitmapValid = false;
      } else if (!AConverter->FromRGB(APicture->data, APicture->linesize, ACodecContext->width,
                                      ACodecContext->height, ACodecContext->pix_fmt)) {
        HookLog(this, llError, AConverter->LastErrMsg());
        stop_hook = true;
      }
    } else {
      std::lock_guard<TCriticalSection> lk(FLock);
      if (FPreviewFlags) ABitmapValid = false;
    }
  }
  if (stop_hook) sink = nullptr;
}

// ---------------------------------------------------------------------------
// Previews

void TCustomFFmpeg::DoPreview(TAVPicture *APicture, AVCodecContext *ACodecContext, int AFrameNumber, int64_t APTS,
                              bool ABitmapValid) {
  // Decided under the lock, delivered outside it: the event and the window
  // wait for the main thread, which may be changing the flags meanwhile.
  enum { kNone, kEvent, kWindow } kind = kNone;
  TPreviewBitmapEvent event;
  std::shared_ptr<TPreviewer> previewer;
  bool bitmap_valid = false;
  {
    std::lock_guard<TCriticalSection> lk(FLock);
    const uint8_t flags = FPreviewFlags;
    const bool want_event = (flags & 2) && FOnPreviewBitmap;
    const bool changed = FPreviewFlagsChanged;
    FPreviewFlagsChanged = false;
    if (!want_event && !(flags & 1)) return;
    FPreviewState.CurTime = FPreviewClock ? FPreviewClock() : av_gettime_relative();
    if (FPreviewState.CurTime - FPreviewState.LastTime <= FPreviewInterval) return;
    FPreviewState.LastTime = FPreviewState.CurTime;
    bitmap_valid = ABitmapValid && !changed;
    if (want_event) {
      kind = kEvent;
      event = FOnPreviewBitmap;
    } else {
      kind = kWindow;
      if (!FPreviewState.Previewer) FPreviewState.Previewer = std::make_shared<TPreviewer>();
      previewer = FPreviewState.Previewer;
    }
  }

  TFormatConverter *conv = FPreviewState.Converter;
  bool ok = bitmap_valid ||
            conv->ToRGB(APicture->data, APicture->linesize, ACodecContext->pix_fmt, ACodecContext->width,
                        ACodecContext->height, true);
  if (!ok) HookLog(this, llError, conv->LastErrMsg());
  if (ok) {
    try {
      if (kind == kEvent)
        event(this, conv->Bitmap(), AFrameNumber, APTS);
      else
        ok = previewer->ShowBitmap(conv->Bitmap(), AFrameNumber, APTS);
    } catch (const std::exception &e) {
      HookLog(this, llError, e.what());
      if (kind == kWindow) ok = false;
    }
  }

  std::shared_ptr<TPreviewer> retired;
  {
    std::lock_guard<TCriticalSection> lk(FLock);
    if (!ok) ApplyPreviewFlags(FPreviewFlags & uint8_t(kind == kEvent ? ~2 : ~1));
    retired.swap(FRetiredPreviewer);
  }
  previewer.reset();  // the last holder frees it here, outside the lock
}

}  // namespace quillon

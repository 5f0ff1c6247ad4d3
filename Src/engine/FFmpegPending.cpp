// Temporary stand-ins for the engine routines whose modules are still to
// come, so that the engine builds and links while it grows. Each stand-in
// fails the way a missing feature should (AVERROR(ENOSYS)); a free routine
// does nothing, since nothing it would free can exist yet. Every module that
// lands deletes its own stand-ins from this file.
#include <cstring>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegEnc.h"
#include "FFmpegMuxInit.h"
#include "FFmpegSched.h"

namespace quillon {


// Hooks and previews: the converters do not exist yet; the bitmap side is
// 32 bits per pixel.
void TCustomFFmpeg::CreateConverters() {}
void TCustomFFmpeg::FreeConverters() {}
int TCustomFFmpeg::GetVideoHookBitsPixel() { return 32; }
void TCustomFFmpeg::SetVideoHookBitsPixel(int) {}
void TCustomFFmpeg::SetPreviewFlags(uint8_t AFlags) {
  std::lock_guard<TCriticalSection> lk(FLock);
  ApplyPreviewFlags(AFlags);
  FPreviewFlagsChanged = true;
}
void TCustomFFmpeg::ApplyPreviewFlags(uint8_t AFlags) { FPreviewFlags = AFlags; }
void TCustomFFmpeg::DoVideoHook(bool, TFormatConverter *, bool &ABitmapValid, int, int64_t, AVCodecContext *,
                                TAVPicture *) {
  ABitmapValid = false;
}
void TCustomFFmpeg::DoPreview(TAVPicture *, AVCodecContext *, int, int64_t, bool) {}
void TCustomFFmpeg::ResetPreviewState() {
  FPreviewState.LastTime = 0;
  FPreviewState.CurTime = 0;
}

// The encoder's hooks and previews.
inline namespace FFmpegEnc {
void video_frame_hooks(POutputStream, AVFrame *) {}
void audio_output_hook(POutputStream, AVFrame *) {}
}  // namespace FFmpegEnc

}  // namespace quillon

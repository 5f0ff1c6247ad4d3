// The encoder thread's hooks and previews: the raw-picture and bitmap output
// hooks and the preview of every video frame about to be encoded. The
// task's picture buffer and preview converter serve every encoder thread of
// the task, one frame at a time (FPreviewConvertLock).
#include <mutex>
#include <string>

#include "AVUtilStubs.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpeg.h"
#include "FFmpegEnc.h"
#include "FormatConvert.h"

namespace quillon {
inline namespace FFmpegEnc {

namespace {

void TaskLog(TCustomFFmpeg *task, TLogLevel level, const std::string &msg) {
  if (FFLogger) FFLogger->Log(task, level, msg);
}

// Copies the frame into the hook buffer, fires the output hooks and puts the
// hooked picture back into the frame. The frame is left unchanged when the
// copy cannot be made.
void video_output_hook(TCustomFFmpeg *task, AVFrame *frame, AVCodecContext *enc_ctx, bool &bitmap_valid,
                       int frame_number, int64_t pts) {
  const AVPixelFormat pix_fmt = enc_ctx->pix_fmt;
  const int width = enc_ctx->width;
  const int height = enc_ctx->height;
  if (frame->format != pix_fmt || frame->width != width || frame->height != height) {
    // The copy is made with the encoder's format and size; a frame of
    // another would be read out of bounds.
    TaskLog(task, llWarning,
            "output hooks skipped: the frame's size or pixel format differs from the encoder's");
    return;
  }
  const int size = avpicture_get_size(pix_fmt, width, height);
  if (size < 0) {
    TaskLog(task, llError, "avpicture_get_size() returns error.");
    return;
  }
  THookBuffer &hb = task->FOutputHookBuf;
  if (!hb.Buf || hb.Size < size) {
    av_freep(&hb.Buf);
    hb.Size = 0;
    hb.Buf = static_cast<uint8_t *>(av_malloc(size_t(size)));
    if (!hb.Buf) {
      TaskLog(task, llError, "hook buf malloc error.");
      return;
    }
    hb.Size = size;
  }
  TAVPicture pic{};
  if (avpicture_fill(&pic, hb.Buf, pix_fmt, width, height) < 0) return;
  av_image_copy(pic.data, pic.linesize, const_cast<const uint8_t **>(frame->data), frame->linesize, pix_fmt, width,
                height);

  if (task->FOnVideoOutputHook)
    task->DoVideoHook(false, task->FPreviewState.Converter, bitmap_valid, frame_number, pts, enc_ctx, &pic);
  if (task->FOnFrameOutputHook)
    task->FOnFrameOutputHook(task, &pic, pix_fmt, frame_number, width, height, pts);

  // The frame leaves with the hooked picture, in buffers of its own.
  if (av_frame_make_writable(frame) < 0) return;
  av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t **>(pic.data), pic.linesize, pix_fmt, width,
                height);
}

}  // namespace

void video_frame_hooks(POutputStream ost, AVFrame *frame) {
  TCustomFFmpeg *task = ost_owner(ost);
  uint8_t flags;
  {
    std::lock_guard<TCriticalSection> lk(task->FLock);
    flags = task->FPreviewFlags;
  }
  std::lock_guard<std::mutex> lk(task->FPreviewConvertLock);
  const bool hooks = task->FOnVideoOutputHook || task->FOnFrameOutputHook;
  if (!hooks && !flags) return;

  AVCodecContext *enc_ctx = ost->enc_ctx;
  const int frame_number = int(ost->enc->packets_encoded + 1);
  const int64_t pts = frame->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                   : av_rescale_q(frame->pts, enc_ctx->time_base, AV_TIME_BASE_Q);
  bool bitmap_valid = false;
  if (hooks) video_output_hook(task, frame, enc_ctx, bitmap_valid, frame_number, pts);
  if (flags) {
    // The preview converts the frame itself (its planes as they now are).
    TAVPicture pic{};
    for (int i = 0; i < 8; ++i) {
      pic.data[i] = frame->data[i];
      pic.linesize[i] = frame->linesize[i];
    }
    if (frame->format == enc_ctx->pix_fmt && frame->width == enc_ctx->width && frame->height == enc_ctx->height)
      task->DoPreview(&pic, enc_ctx, frame_number, pts, bitmap_valid);
  }
}

}  // namespace FFmpegEnc
}  // namespace quillon

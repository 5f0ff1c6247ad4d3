// The encoder thread's audio hook and the audio preview: the audio being
// encoded is converted for the wave player (signed 16-bit interleaved,
// stereo for mono, stereo, quad and 5.1 sources) and queued in the task's
// circular buffer, which the player's refill thread drains. The task's
// audio encoder threads share the player, the resampler and its buffer one
// frame at a time (FAudioPreviewLock).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "AVUtilStubs.h"
#include "CircularBuffer.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFUtils.h"
#include "FFmpegEnc.h"
#include "SwResampleStubs.h"
#include "WavePlay.h"

namespace quillon {
// Each audio frame passes through audio_output_hook, which calls the user's hook, opens the player
// on the first previewed frame, brings the samples to the player's format and queues them in
// FAudioBuffer. The player pulls them out through wave_fill_callback on its own thread. The two
// sides steer each other through atomics: FAudioCallbackCount tells the encoder side to stop
// queuing while playback lags, and clearing FPreviewAudio ends the callback's wait for data. The
// open must come before the resampling, because it fixes the destination format that the resampler
// converts to.
inline namespace FFmpegEnc {

namespace {

// Bytes still queued after a callback from which playback counts as lagging; 8192 bytes are 2048
// stereo 16-bit samples, about 43 ms at 48 kHz.
constexpr int kBacklogBytes = 8192;
constexpr int kBacklogCallbacks = 8;
// Extra room in samples per channel, not bytes, for what the resampler held back from earlier
// frames.
constexpr int kResampleHeadroom = 256;

void TaskLog(TCustomFFmpeg *task, TLogLevel level, const std::string &msg) {
  if (FFLogger) FFLogger->Log(task, level, msg);
}

// The run's end is marked on the buffer however the run ended, so that a
// run ended by an error stops the waiting too.
bool PreviewEnded(TCustomFFmpeg *task) {
  // A cleared FPreviewAudio is enough on its own, so audio_output_hook releases a waiting callback
  // before it closes the player.
  return task->FTerminated.load() || task->FFinished.load() || task->FBroken.load() ||
         !task->FPreviewAudio.load() || task->FAudioBuffer->EndOfWriting();
}

}  // namespace

// Blocks until len bytes are delivered or the preview ends, in which case the rest is filled with
// silence.
extern "C" void wave_fill_callback(void *userdata, uint8_t *stream, int len) {
  auto *task = static_cast<TCustomFFmpeg *>(userdata);
  try {
    while (len > 0) {
      if (PreviewEnded(task)) {
        std::memset(stream, 0, size_t(len));
        break;
      }
      const intptr_t d = task->FAudioBuffer->DataSize();
      if (d > 0) {
        const int n = task->FAudioBuffer->Read(stream, int(std::min<intptr_t>(d, len)));
        if (n <= 0) {
          std::memset(stream, 0, size_t(len));
          break;
        }
        stream += n;
        len -= n;
      } else {
        // An empty buffer means no backlog; the zero lets audio_output_hook write again, without
        // which this loop could wait for data that is being dropped.
        task->FAudioCallbackCount.store(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Counts callbacks in a row that leave a backlog. With 20000 bytes queued, no new writes and
    // 4096 per call, 15904 and 11808 remain at counts 1 and 2, then 7712 sets the count back to 0.
    // If the eighth still finds a backlog, the queue is thrown away.
    if (task->FAudioCallbackCount.fetch_add(1) + 1 >= kBacklogCallbacks) {
      task->FAudioBuffer->Reset();
      task->FAudioCallbackCount.store(0);
    } else if (task->FAudioBuffer->DataSize() < kBacklogBytes) {
      task->FAudioCallbackCount.store(0);
    }
  } catch (...) {
    // Nothing leaves the player's thread; what is left of the buffer stays silent.
  }
}

bool audio_preview_open(TCustomFFmpeg *task, AVFrame *frame) {
  TPreviewAudioFormat &src = task->FAudioSrcFormat;
  TPreviewAudioFormat &dst = task->FAudioDstFormat;
  av_channel_layout_uninit(&src.Layout);
  // No real frame has these values, so the next audio_preview_resample records the frame's format
  // and builds a new resampler.
  src.SampleFmt = -1;
  src.SampleRate = -1;
  swr_free(&src.Swr);

  av_channel_layout_uninit(&dst.Layout);
  const int channels = frame->ch_layout.nb_channels;
  if (channels == 1 || channels == 2 || channels == 4 || channels == 6)
    av_channel_layout_default(&dst.Layout, 2);
  else if (av_channel_layout_copy(&dst.Layout, &frame->ch_layout) < 0)
    return false;
  // The rate stays as it was at opening; a later frame with another rate is resampled to it.
  dst.SampleRate = frame->sample_rate;
  dst.SampleFmt = AV_SAMPLE_FMT_S16;

  TFF_AudioSpec desired{};
  TFF_AudioSpec obtained{};
  desired.freq = frame->sample_rate;
  desired.format = 0x8010;
  // Clamped before narrowing, since 256 would otherwise wrap to 0.
  desired.channels = uint8_t(std::clamp(dst.Layout.nb_channels, 0, 255));
  desired.callback = wave_fill_callback;
  desired.userdata = task;
  if (!task->FWavePlayer->Open(desired, obtained)) {
    TaskLog(task, llError, "WaveOpen() failed: " + task->FWavePlayer->LastErrMsg());
    return false;
  }
  return true;
}

// Returns the byte count, or a negative error code. On success data points into the frame itself
// or into FResampleBuf, so it must be used before the frame is released or the next call
// overwrites the buffer.
int audio_preview_resample(TCustomFFmpeg *task, AVFrame *frame, const uint8_t *&data) {
  TPreviewAudioFormat &src = task->FAudioSrcFormat;
  TPreviewAudioFormat &dst = task->FAudioDstFormat;
  if (av_channel_layout_compare(&frame->ch_layout, &src.Layout) != 0 || frame->sample_rate != src.SampleRate ||
      frame->format != src.SampleFmt) {
    // The resampler is bound to the old source format; freeing it makes the code below create one
    // for the new format.
    swr_free(&src.Swr);
    av_channel_layout_uninit(&src.Layout);
    const int ret = av_channel_layout_copy(&src.Layout, &frame->ch_layout);
    if (ret < 0) return ret;
    src.SampleRate = frame->sample_rate;
    src.SampleFmt = frame->format;
  }
  const int dst_bytes = av_get_bytes_per_sample(AVSampleFormat(dst.SampleFmt));
  if (av_channel_layout_compare(&src.Layout, &dst.Layout) == 0 && src.SampleRate == dst.SampleRate &&
      src.SampleFmt == dst.SampleFmt) {
    // Only the samples themselves: the line may hold padding past them.
    data = frame->data[0];
    // For example, 1024 stereo samples of 2 bytes give 4096, even when linesize is larger.
    const int64_t bytes = int64_t(frame->nb_samples) * dst.Layout.nb_channels * dst_bytes;
    return int(std::min<int64_t>(bytes, frame->linesize[0]));
  }
  if (!src.Swr) {
    int ret = swr_alloc_set_opts2(&src.Swr, &dst.Layout, AVSampleFormat(dst.SampleFmt), dst.SampleRate,
                                  &src.Layout, AVSampleFormat(src.SampleFmt), src.SampleRate, 0, nullptr);
    if (ret < 0 || !src.Swr) {
      TaskLog(task, llError, "swr_alloc_set_opts2() failed");
      return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    ret = swr_init(src.Swr);
    if (ret < 0) {
      TaskLog(task, llFatal, "swr_init() failed");
      // A non-null Swr has to mean an initialised one, because later frames skip this block when
      // it is set.
      swr_free(&src.Swr);
      return ret;
    }
    FFLogger->Log(task, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels for audio preview",
                  src.SampleRate, NotNull(av_get_sample_fmt_name(AVSampleFormat(src.SampleFmt))),
                  src.Layout.nb_channels, dst.SampleRate,
                  NotNull(av_get_sample_fmt_name(AVSampleFormat(dst.SampleFmt))), dst.Layout.nb_channels);
  }
  // Capacity in samples per channel: 1024 samples from 48000 to 44100 Hz give 941, plus 256 makes
  // 1197.
  const int64_t out = av_rescale(frame->nb_samples, dst.SampleRate, frame->sample_rate) + kResampleHeadroom;
  const int size = av_samples_get_buffer_size(nullptr, dst.Layout.nb_channels, int(out),
                                              AVSampleFormat(dst.SampleFmt), 0);
  if (size < 0) return size;
  // Reallocates only when the buffer is too small; old contents may be lost, which is fine as each
  // conversion rewrites it.
  av_fast_malloc(&task->FResampleBuf, &task->FResampleBufSize, size_t(size));
  if (!task->FResampleBuf) {
    TaskLog(task, llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  // One plane is enough because the destination format is interleaved.
  uint8_t *out_planes[1] = {task->FResampleBuf};
  const int n = swr_convert(src.Swr, out_planes, int(out), const_cast<const uint8_t **>(frame->extended_data),
                            frame->nb_samples);
  if (n < 0) {
    TaskLog(task, llError, "swr_convert() failed: " + print_error(n));
    return n;
  }
  if (n == out) TaskLog(task, llError, "warning: audio buffer is probably too small");
  data = task->FResampleBuf;
  return n * dst.Layout.nb_channels * dst_bytes;
}

void audio_output_hook(POutputStream ost, AVFrame *frame) {
  TCustomFFmpeg *task = ost_owner(ost);
  // Held during the user's hook too, so a slow hook delays the task's other audio encoder threads.
  std::lock_guard<std::mutex> lk(task->FAudioPreviewLock);
  const bool hook = static_cast<bool>(task->FOnAudioOutputHook);
  // An open player keeps the frame going even with the preview off, so that the code at the end
  // can close it.
  if (!hook && !task->FPreviewAudio.load() && !task->FWavePlayer->Opened()) return;
  const int64_t pts = frame->pts == AV_NOPTS_VALUE
                          ? AV_NOPTS_VALUE
                          : av_rescale_q(frame->pts, ost->enc_ctx->time_base, AV_TIME_BASE_Q);
  if (hook)
    task->FOnAudioOutputHook(task, frame, pts, frame->linesize[0], frame->sample_rate,
                             frame->ch_layout.nb_channels, AVSampleFormat(frame->format));

  TWavePlayer *player = task->FWavePlayer.get();
  if (task->FPreviewAudio.load()) {
    if (!player->Opened()) {
      task->FAudioBuffer->Reset();
      // Clearing the flag keeps a failed open from being retried on every frame.
      if (!audio_preview_open(task, frame)) task->FPreviewAudio.store(false);
      task->FAudioCallbackCount.store(0);
    }
    if (!player->Opened()) return;
    const uint8_t *data = nullptr;
    const int n = audio_preview_resample(task, frame, data);
    if (n >= 0) {
      // While a backlog is counted the frame is dropped, so the preview does not fall further
      // behind the encoder; a Frate_emu_on_the_fly of 1 queues it regardless.
      if (task->FAudioCallbackCount.load() == 0 || task->Frate_emu_on_the_fly.load() == 1)
        task->FAudioBuffer->Write(data, n);
      if (player->Paused()) player->Resume();
      return;
    }
    // A failed conversion switches the preview off and falls through to the close below.
    task->FPreviewAudio.store(false);
  }
  if (player->Opened()) {
    player->Close();
    task->FAudioBuffer->Reset();
  }
}

}  // namespace FFmpegEnc
}  // namespace quillon

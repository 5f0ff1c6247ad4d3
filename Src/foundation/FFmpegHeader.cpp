#include "FFmpegHeader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLogWorker.h"
#include "FFmpegHW.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFmpegHeader {

void pkt_move(void *dst, void *src) { av_packet_move_ref(static_cast<AVPacket *>(dst), static_cast<AVPacket *>(src)); }

void frame_move(void *dst, void *src) { av_frame_move_ref(static_cast<AVFrame *>(dst), static_cast<AVFrame *>(src)); }

// ---------------------------------------------------------------------------
// TBaseFFmpeg

TBaseFFmpeg::TBaseFFmpeg() {
  FReadCallback.callback = read_interrupt_cb;
  FReadCallback.opaque = this;
  FWriteCallback.callback = write_interrupt_cb;
  FWriteCallback.opaque = this;
}

TBaseFFmpeg::~TBaseFFmpeg() {
  if (FCmdLineBuf) {
    std::free(FCmdLineBuf);
    FCmdLineBuf = nullptr;
  }
  hw_device_unref(&Ffilter_hw_device);
}

int TBaseFFmpeg::PrintSdp(const char *) { return AVERROR(ENOSYS); }

void TBaseFFmpeg::MarkBroken() noexcept {
  int64_t none = 0;
  FStopTime.compare_exchange_strong(none, std::max<int64_t>(av_gettime_relative(), 1));
  FBroken.store(true);
}

namespace {

// After the loop a stop ends a write that waits on a peer only once the wait
// has lasted this long past the stop: a reader that is merely slow still
// gets the delayed packets and the trailer.
constexpr int64_t kAfterLoopGraceUs = 1000000;

void LogInterrupt(TBaseFFmpeg *self, const char *text) noexcept {
  try {
    if (FFLogger) FFLogger->Log(self, llInfo, text);
  } catch (...) {
    // Nothing may leave an FFmpeg callback; the verdict stands without the line.
  }
}

// The verdict of one interrupt callback; the time-out is multiplied in 64 bits.
int CheckInterrupt(TBaseFFmpeg *self, bool broken, int64_t last, int timeout_ms,
                   const char *broken_text, const char *timeout_text,
                   const char *canceled_text) noexcept {
  if (broken) {
    LogInterrupt(self, broken_text);
    self->FInterrupted.store(true);
    return 1;
  }
  if (last == INT64_MAX || timeout_ms < 1) return 0;
  if (av_gettime_relative() - last <= int64_t{timeout_ms} * 1000) return 0;
  LogInterrupt(self, last != 0 ? timeout_text : canceled_text);
  self->FInterrupted.store(true);
  return 1;
}

// Whether the stop request ends the write or open the calling thread is in.
// Only one that waits on a peer (a pipe, FIFO, descriptor or network peer):
// FFmpeg asks the callback before every transfer, and a write it fails
// leaves that output failed for good, so a write to a regular file is never
// ended by a stop. Before and during the loop the wait ends at once; after
// it (delayed packets, trailers, the last report, the clean-up) once it has
// lasted the grace past the stop. Without the patched protocols nothing says
// so.
bool StopEndsWrite(TBaseFFmpeg *self) noexcept {
  if (!self->FBroken.load()) return false;
  int64_t since = 0;
  if (!orvane_thread_waiting_on_peer || !orvane_thread_waiting_on_peer(&since)) return false;
  if (self->FIOPhase.load() != ipAfterLoop) return true;
  return av_gettime_relative() - std::max(since, self->FStopTime.load()) >= kAfterLoopGraceUs;
}

// The thread's fallback callbacks are the instance's (nil: none).
thread_local TBaseFFmpeg *tl_fallback = nullptr;

void SetThreadFallback(TBaseFFmpeg *owner) noexcept {
  if (!orvane_set_thread_interrupt_callbacks) return;
  if (owner)
    orvane_set_thread_interrupt_callbacks(&owner->FReadCallback, &owner->FWriteCallback);
  else
    orvane_set_thread_interrupt_callbacks(nullptr, nullptr);
}

// Said once per process, when a libavformat without the interruptible
// protocols first serves a task.
void NoteUninterruptibleWaits(TBaseFFmpeg *owner) {
  static std::atomic<bool> said{false};
  if (orvane_thread_waiting_on_peer && orvane_set_thread_interrupt_callbacks) return;
  if (!avformat_open_input || said.exchange(true)) return;
  if (FFLogger)
    FFLogger->Log(owner, llWarning,
                  "This FFmpeg build cannot end a wait on a pipe, FIFO or descriptor: a stop or a time-out "
                  "takes effect only once the other end reads, writes or closes it");
}

thread_local unsigned tl_read_aborts = 0;

}  // namespace

int read_interrupt_cb(void *opaque) noexcept {
  auto *self = static_cast<TBaseFFmpeg *>(opaque);
  const int ret = CheckInterrupt(self, self->FBroken.load(), self->FLastRead.load(), self->FReadTimeout.load(),
                                 "reading broken", "connecting/reading timeout", "connecting/reading canceled");
  tl_read_aborts += ret;
  return ret;
}

unsigned read_interrupt_aborts() noexcept { return tl_read_aborts; }

int write_interrupt_cb(void *opaque) noexcept {
  auto *self = static_cast<TBaseFFmpeg *>(opaque);
  return CheckInterrupt(self, StopEndsWrite(self), self->FLastWrite.load(), self->FWriteTimeout.load(),
                        "writing broken", "connecting/writing timeout", "connecting/writing canceled");
}

TIOThreadScope::TIOThreadScope(TBaseFFmpeg &AOwner, bool AFallback) : FFallback(AFallback) {
  if (!FFallback) return;
  NoteUninterruptibleWaits(&AOwner);
  FOuter = tl_fallback;
  tl_fallback = &AOwner;
  SetThreadFallback(&AOwner);
}

TIOThreadScope::~TIOThreadScope() {
  if (!FFallback) return;
  tl_fallback = FOuter;
  SetThreadFallback(FOuter);
}

// ---------------------------------------------------------------------------
// MATCH_PER_STREAM_OPT

namespace {

enum TValueKind { vkInt, vkStr, vkInt64, vkDouble };

struct TPerStreamKey {
  const char *key;
  TSpecifierOptList TOptionsContext::*list;
  TValueKind kind;
};

#define KEY(field, suffix, kind) {#field "_" suffix, &TOptionsContext::field, kind}
const TPerStreamKey kPerStreamKeys[] = {
    KEY(muxing_queue_data_threshold, "i", vkInt),
    KEY(fix_sub_duration_heartbeat, "i", vkInt),
    KEY(copy_initial_nonkeyframes, "i", vkInt),
    KEY(max_muxing_queue_size, "i", vkInt),
    KEY(bits_per_raw_sample, "i", vkInt),
    KEY(audio_sample_rate, "i", vkInt),
    KEY(copy_prior_start, "i", vkInt),
    KEY(fix_sub_duration, "i", vkInt),
    KEY(guess_layout_max, "i", vkInt),
    KEY(top_field_first, "i", vkInt),
    KEY(audio_channels, "i", vkInt),
    KEY(display_hflips, "i", vkInt),
    KEY(display_vflips, "i", vkInt),
    KEY(reinit_filters, "i", vkInt),
    KEY(autorotate, "i", vkInt),
    KEY(autoscale, "i", vkInt),
    KEY(force_fps, "i", vkInt),
    KEY(pass, "i", vkInt),
    KEY(hwaccel_output_formats, "str", vkStr),
    KEY(chroma_intra_matrices, "str", vkStr),
    KEY(frame_aspect_ratios, "str", vkStr),
    KEY(enc_stats_post_fmt, "str", vkStr),
    KEY(forced_key_frames, "str", vkStr),
    KEY(bitstream_filters, "str", vkStr),
    KEY(enc_stats_pre_fmt, "str", vkStr),
    KEY(audio_ch_layouts, "str", vkStr),
    KEY(hwaccel_devices, "str", vkStr),
    KEY(max_frame_rates, "str", vkStr),
    KEY(enc_stats_post, "str", vkStr),
    KEY(enc_time_bases, "str", vkStr),
    KEY(filter_scripts, "str", vkStr),
    KEY(frame_pix_fmts, "str", vkStr),
    KEY(intra_matrices, "str", vkStr),
    KEY(inter_matrices, "str", vkStr),
    KEY(enc_stats_pre, "str", vkStr),
    KEY(mux_stats_fmt, "str", vkStr),
    KEY(canvas_sizes, "str", vkStr),
    KEY(passlogfiles, "str", vkStr),
    KEY(rc_overrides, "str", vkStr),
    KEY(codec_names, "str", vkStr),
    KEY(disposition, "str", vkStr),
    KEY(frame_rates, "str", vkStr),
    KEY(frame_sizes, "str", vkStr),
    KEY(sample_fmts, "str", vkStr),
    KEY(codec_tags, "str", vkStr),
    KEY(time_bases, "str", vkStr),
    KEY(mux_stats, "str", vkStr),
    KEY(fps_mode, "str", vkStr),
    KEY(hwaccels, "str", vkStr),
    KEY(discard, "str", vkStr),
    KEY(filters, "str", vkStr),
    KEY(presets, "str", vkStr),
    KEY(apad, "str", vkStr),
    KEY(max_frames, "i64", vkInt64),
    KEY(display_rotations, "dbl", vkDouble),
    KEY(ts_scale, "dbl", vkDouble),
    KEY(qscale, "dbl", vkDouble),
};
#undef KEY

template <class T>
constexpr TValueKind KindOf() {
  if constexpr (std::is_same_v<T, int>)
    return vkInt;
  else if constexpr (std::is_same_v<T, int64_t>)
    return vkInt64;
  else if constexpr (std::is_same_v<T, double>)
    return vkDouble;
  else
    return vkStr;
}

std::string ValueText(TValueKind kind, const _Tspec_union &u) {
  switch (kind) {
    case vkInt: return std::to_string(u.i);
    case vkInt64: return std::to_string(u.i64);
    case vkDouble: return Format("%.2f", u.dbl);
    case vkStr: return u.str ? u.str : "";
  }
  return "";
}

// "-name" and "/-alt" for each alternative name, cut to 127 characters.
std::string OptionNames(POptionDef canon) {
  std::string names = std::string("-") + canon->name;
  if ((canon->flags & OPT_HAS_ALT) && canon->u1.names_alt)
    for (const char *const *alt = canon->u1.names_alt; *alt; alt++) names += std::string("/-") + *alt;
  if (names.size() > 127) names.resize(127);
  return names;
}

template <class T>
int MatchPerStreamOpt(const char *key, T *outvar, AVFormatContext *s, AVStream *st, TOptionsContext *o) {
  if (!key || !*key) return 0;
  const TPerStreamKey *k = nullptr;
  for (const TPerStreamKey &e : kPerStreamKeys)
    if (std::strcmp(e.key, key) == 0) k = &e;
  if (!k) throw FFmpegException(nullptr, AV_LOG_FATAL, Format("\"%s\" not found in MATCH_PER_STREAM_OPT()", key));
  // The variable must have the width of the key's kind.
  if (k->kind != KindOf<T>()) throw FFmpegException(nullptr, AV_LOG_FATAL, "never occur.");

  const TSpecifierOptList &list = o->*(k->list);
  int matches = 0, last = -1;
  for (int i = 0; i < list.nb_opt; i++) {
    const TSpecifierOpt &opt = list.opt[i];
    int ret = check_stream_specifier(s, st, opt.specifier);
    if (ret < 0) return ret;
    if (ret == 0) continue;
    if constexpr (std::is_same_v<T, int>)
      *outvar = opt.u.i;
    else if constexpr (std::is_same_v<T, int64_t>)
      *outvar = opt.u.i64;
    else if constexpr (std::is_same_v<T, double>)
      *outvar = opt.u.dbl;
    else
      *outvar = opt.u.str;
    matches++;
    last = i;
  }

  if (matches > 1 && list.opt_canon) {
    const TSpecifierOpt &win = list.opt[last];
    const char *spec = win.specifier ? win.specifier : "";
    av_log(nullptr, AV_LOG_WARNING,
           "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be "
           "used.\n",
           OptionNames(list.opt_canon).c_str(), st->index, list.opt_canon->name, *spec ? ":" : "", spec,
           ValueText(k->kind, win.u).c_str());
  }
  return 0;
}

}  // namespace

int MATCH_PER_STREAM_OPT(const char *key, int *outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o) {
  return MatchPerStreamOpt(key, outvar, s, st, o);
}
int MATCH_PER_STREAM_OPT(const char *key, int64_t *outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o) {
  return MatchPerStreamOpt(key, outvar, s, st, o);
}
int MATCH_PER_STREAM_OPT(const char *key, double *outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o) {
  return MatchPerStreamOpt(key, outvar, s, st, o);
}
int MATCH_PER_STREAM_OPT(const char *key, char **outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o) {
  return MatchPerStreamOpt(key, outvar, s, st, o);
}
int MATCH_PER_STREAM_OPT(const char *key, const char **outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o) {
  return MatchPerStreamOpt(key, outvar, s, st, o);
}

}  // namespace FFmpegHeader
}  // namespace quillon

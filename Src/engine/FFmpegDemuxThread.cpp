// The demuxer thread of an input: reads packets, repairs their time stamps
// (wrap-around, offsets, scale, discontinuities), predicts decoding times,
// keeps the read rate of -re and -readrate, runs the streams' bitstream
// filters and hands every packet of a used stream to the scheduler. At the
// end of the input it flushes the filters and, for -stream_loop, signals the
// loop to the decoders and seeks back.
//
// FFmpeg counterpart: fftools/ffmpeg_demux.c (input_thread and the routines
// it calls).
//
// Threads: everything here runs on the input's own thread; see
// FFmpegDemux.h for what it shares with the rest of the task.
#include <cmath>
#include <cstdint>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegDemux.h"
#include "FFmpegSched.h"

namespace quillon {
inline namespace FFmpegDemux {

namespace {

// The thread's own state.
struct DemuxThreadContext {
  AVPacket *pkt_demux = nullptr;  // the packet being read
  AVPacket *pkt_bsf = nullptr;    // the output of a bitstream filter
  const DemuxSchedCalls *sch = nullptr;
  bool stopping = false;  // a sleep was ended by the task's stop

  DemuxThreadContext() = default;
  DemuxThreadContext(const DemuxThreadContext &) = delete;
  DemuxThreadContext &operator=(const DemuxThreadContext &) = delete;
  ~DemuxThreadContext() { demux_thread_uninit(); }

  int demux_thread_init(const DemuxSchedCalls *calls) {
    sch = calls;
    pkt_demux = av_packet_alloc();
    pkt_bsf = av_packet_alloc();
    return pkt_demux && pkt_bsf ? 0 : AVERROR(ENOMEM);
  }
  void demux_thread_uninit() {
    av_packet_free(&pkt_demux);
    av_packet_free(&pkt_bsf);
  }
};

void *log_ctx(Demuxer *d) { return static_cast<TInputFile *>(d); }
void *log_ctx(TInputStream *ist) { return ist; }

std::string num(int64_t v) { return std::to_string(v); }

const char *type_name(const TInputStream *ist) {
  return NotNull(av_get_media_type_string(ist->par->codec_type), "unknown");
}

// Time-stamp arithmetic on values read from media: a sum that leaves the
// 64-bit range stays at its edge (and never becomes AV_NOPTS_VALUE).
int64_t ts_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN + 1;
  return r == AV_NOPTS_VALUE ? INT64_MIN + 1 : r;
}
int64_t ts_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN + 1;
  return r == AV_NOPTS_VALUE ? INT64_MIN + 1 : r;
}
int64_t ts_abs(int64_t v) { return v == INT64_MIN ? INT64_MAX : (v < 0 ? -v : v); }

// v × scale, rounded to the nearest integer (halves to even) and held in
// range. A scale of 1 leaves the value exactly as it is.
int64_t ts_scaled(int64_t v, double scale) {
  if (scale == 1.0) return v;
  const double r = std::nearbyint(static_cast<double>(v) * scale);
  if (!(r > -9.2e18)) return r != r ? v : INT64_MIN + 1;  // NaN leaves it alone
  if (!(r < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(r);
}

// The stream a packet belongs to, or nil for one not known at opening.
DemuxStream *stream_of(Demuxer *d, const AVPacket *pkt) {
  if (pkt->stream_index < 0 || pkt->stream_index >= d->nb_streams) return nullptr;
  return ds_from_ist(d->streams[pkt->stream_index]);
}

// Programs none of whose streams are used are not demuxed at all.
void discard_unused_programs(Demuxer *d) {
  AVFormatContext *ctx = d->ctx;
  for (unsigned j = 0; j < ctx->nb_programs; j++) {
    AVProgram *p = ctx->programs[j];
    AVDiscard discard = AVDISCARD_ALL;
    for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
      const unsigned idx = p->stream_index[k];
      if (idx < static_cast<unsigned>(d->nb_streams) && !ds_from_ist(d->streams[idx])->discard) {
        discard = AVDISCARD_DEFAULT;
        break;
      }
    }
    p->discard = discard;
  }
}

void report_new_stream(Demuxer *d, const AVPacket *pkt) {
  if (pkt->stream_index < d->nb_streams_warn) return;
  const AVStream *st = d->ctx->streams[pkt->stream_index];
  ff_log(log_ctx(d), AV_LOG_WARNING, "New %s stream with index %d at pos:%s and DTS:%ss\n",
         NotNull(av_get_media_type_string(st->codecpar->codec_type), "unknown"), pkt->stream_index,
         num(pkt->pos), av_ts2timestr(pkt->dts, st->time_base));
  d->nb_streams_warn = pkt->stream_index + 1;
}

// ---------------------------------------------------------------------------
// Time stamps

void debug_ts_line(DemuxStream *ds, const AVPacket *pkt, const char *tag) {
  ff_log(log_ctx(ds), AV_LOG_INFO,
         "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
         "duration_time:%s\n",
         tag, ds->file_->index, pkt->stream_index, type_name(ds), av_ts2str(pkt->pts),
         av_ts2timestr(pkt->pts, pkt->time_base), av_ts2str(pkt->dts), av_ts2timestr(pkt->dts, pkt->time_base),
         av_ts2str(pkt->duration), av_ts2timestr(pkt->duration, pkt->time_base));
}

// Moves a known dts and pts of pkt back by delta (µs).
void ts_shift_back(AVPacket *pkt, int64_t delta) {
  const int64_t shift = av_rescale_q(delta, AV_TIME_BASE_Q, pkt->time_base);
  pkt->dts = ts_sub(pkt->dts, shift);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = ts_sub(pkt->pts, shift);
}

void ts_discontinuity_detect(Demuxer *d, DemuxStream *ds, AVPacket *pkt) {
  TCustomFFmpeg *Self = d->Owner;
  const bool fmt_is_discont = (d->ctx->iformat->flags & AVFMT_TS_DISCONT) != 0;
  const int bits = ds->st->pts_wrap_bits;
  const double delta_threshold = static_cast<double>(Self->Fdts_delta_threshold) * AV_TIME_BASE;
  const double error_threshold = static_cast<double>(Self->Fdts_error_threshold) * AV_TIME_BASE;
  constexpr int kRound = AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX;
  const int64_t pkt_dts = av_rescale_q_rnd(pkt->dts, pkt->time_base, AV_TIME_BASE_Q, static_cast<AVRounding>(kRound));

  bool correct = !Self->Fcopy_ts;
  if (Self->Fcopy_ts && ds->next_dts != AV_NOPTS_VALUE && fmt_is_discont && bits > 0 && bits < 60) {
    // With -copyts only a jump that is a wrap-around is mended.
    const int64_t wrap_dts = av_rescale_q_rnd(ts_add(pkt->dts, int64_t{1} << bits), pkt->time_base, AV_TIME_BASE_Q,
                                              static_cast<AVRounding>(kRound));
    if (ts_abs(ts_sub(wrap_dts, ds->next_dts)) < ts_abs(ts_sub(pkt_dts, ds->next_dts)) / 10) correct = true;
  }

  if (ds->next_dts != AV_NOPTS_VALUE && correct) {
    int64_t delta = ts_sub(pkt_dts, ds->next_dts);
    if (fmt_is_discont) {
      if (static_cast<double>(ts_abs(delta)) > delta_threshold || ts_add(pkt_dts, AV_TIME_BASE / 10) < ds->dts) {
        d->ts_offset_discont = ts_sub(d->ts_offset_discont, delta);
        ff_log(log_ctx(ds), AV_LOG_WARNING, "timestamp discontinuity (stream id=%d): %s, new offset= %s\n",
               ds->st->id, num(delta), num(d->ts_offset_discont));
        ts_shift_back(pkt, delta);
      }
    } else {
      if (static_cast<double>(ts_abs(delta)) > error_threshold) {
        ff_log(nullptr, AV_LOG_WARNING, "DTS %s, next:%s st:%d invalid dropping\n", num(pkt->dts), num(ds->next_dts),
               pkt->stream_index);
        pkt->dts = AV_NOPTS_VALUE;
      }
      if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t pkt_pts = av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q);
        delta = ts_sub(pkt_pts, ds->next_dts);
        if (static_cast<double>(ts_abs(delta)) > error_threshold) {
          ff_log(nullptr, AV_LOG_WARNING, "PTS %s, next:%s invalid dropping st:%d\n", num(pkt->pts),
                 num(ds->next_dts), pkt->stream_index);
          pkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  } else if (ds->next_dts == AV_NOPTS_VALUE && !Self->Fcopy_ts && fmt_is_discont && d->last_ts != AV_NOPTS_VALUE) {
    const int64_t delta = ts_sub(pkt_dts, d->last_ts);
    if (static_cast<double>(ts_abs(delta)) > delta_threshold) {
      d->ts_offset_discont = ts_sub(d->ts_offset_discont, delta);
      ff_log(nullptr, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %s, new offset= %s\n", num(delta),
             num(d->ts_offset_discont));
      ts_shift_back(pkt, delta);
    }
  }

  d->last_ts = pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
}

void ts_discontinuity_process(Demuxer *d, DemuxStream *ds, AVPacket *pkt) {
  const int64_t offset = av_rescale_q(d->ts_offset_discont, AV_TIME_BASE_Q, pkt->time_base);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = ts_add(pkt->dts, offset);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = ts_add(pkt->pts, offset);

  const AVMediaType type = ds->par->codec_type;
  if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->dts != AV_NOPTS_VALUE)
    ts_discontinuity_detect(d, ds, pkt);
}

int ist_dts_update(DemuxStream *ds, AVPacket *pkt, PFrameData fd) {
  const AVCodecParameters *par = ds->par;

  if (!ds->saw_first_ts) {
    const AVRational fr = ds->st->avg_frame_rate;
    ds->dts = fr.num ? static_cast<int64_t>(-static_cast<double>(par->video_delay) * AV_TIME_BASE / av_q2d(fr)) : 0;
    if (pkt->pts != AV_NOPTS_VALUE) ds->dts = ts_add(ds->dts, av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q));
    ds->first_dts = ds->dts;
    ds->saw_first_ts = 1;
  }

  if (ds->next_dts == AV_NOPTS_VALUE) ds->next_dts = ds->dts;
  if (pkt->dts != AV_NOPTS_VALUE) ds->next_dts = ds->dts = av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
  ds->dts = ds->next_dts;

  switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if (par->sample_rate > 0)
        ds->next_dts = ts_add(ds->next_dts, int64_t{AV_TIME_BASE} * par->frame_size / par->sample_rate);
      else
        ds->next_dts = ts_add(ds->next_dts, av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q));
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (ds->framerate.num) {
        const AVRational frame = av_inv_q(ds->framerate);
        const int64_t frames = av_rescale_q(ds->next_dts, AV_TIME_BASE_Q, frame);
        ds->next_dts = av_rescale_q(ts_add(frames, 1), frame, AV_TIME_BASE_Q);
      } else if (pkt->duration) {
        ds->next_dts = ts_add(ds->next_dts, av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q));
      } else if (par->framerate.num != 0) {
        const AVRational field_rate = av_mul_q(par->framerate, AVRational{2, 1});
        int fields = 2;
        const AVCodecParserContext *parser = av_stream_get_parser(ds->st);
        if (ds->codec_desc && (ds->codec_desc->props & AV_CODEC_PROP_FIELDS) && parser)
          fields = 1 + parser->repeat_pict;
        ds->next_dts = ts_add(ds->next_dts, av_rescale_q(fields, av_inv_q(field_rate), AV_TIME_BASE_Q));
      }
      break;
    default:
      break;
  }

  fd->dts_est = ds->dts;
  return 0;
}

int ts_fixup(Demuxer *d, AVPacket *pkt, PFrameData fd) {
  TCustomFFmpeg *Self = d->Owner;
  DemuxStream *ds = ds_from_ist(d->streams[pkt->stream_index]);
  const int64_t start_time = d->start_time_effective;

  pkt->time_base = ds->st->time_base;
  if (Self->Fdebug_ts) debug_ts_line(ds, pkt, "demuxer");

  // A stream whose time stamps wrapped just before the start: the first
  // packets, still from before the wrap, are taken back by one period.
  const int bits = ds->st->pts_wrap_bits;
  if (!ds->wrap_correction_done && start_time != AV_NOPTS_VALUE && bits > 0 && bits < 64) {
    const int64_t stime = av_rescale_q(start_time, AV_TIME_BASE_Q, pkt->time_base);
    const uint64_t period = uint64_t{1} << bits;
    // The sum wraps rather than overflows; compared as signed, a start too
    // close to the top of the range turns off the correction.
    const int64_t stime2 = static_cast<int64_t>(static_cast<uint64_t>(stime) + period);
    ds->wrap_correction_done = 1;
    if (stime2 > stime) {
      const int64_t half = stime + static_cast<int64_t>(period >> 1);
      if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > half) {
        pkt->dts = static_cast<int64_t>(static_cast<uint64_t>(pkt->dts) - period);
        ds->wrap_correction_done = 0;
      }
      if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > half) {
        pkt->pts = static_cast<int64_t>(static_cast<uint64_t>(pkt->pts) - period);
        ds->wrap_correction_done = 0;
      }
    }
  }

  const int64_t offset = av_rescale_q(d->ts_offset, AV_TIME_BASE_Q, pkt->time_base);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = ts_add(pkt->dts, offset);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = ts_add(pkt->pts, offset);

  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = ts_scaled(pkt->pts, ds->ts_scale);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = ts_scaled(pkt->dts, ds->ts_scale);

  // Later passes of -stream_loop follow the first.
  const int64_t duration = av_rescale_q(d->duration.ts, d->duration.tb, pkt->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) {
    pkt->pts = ts_add(pkt->pts, duration);
    const int64_t pkt_duration = d->have_audio_dec ? 0 : pkt->duration;
    const int64_t end = ts_add(pkt->pts, pkt_duration);
    if (d->max_pts.ts == AV_NOPTS_VALUE || av_compare_ts(d->max_pts.ts, d->max_pts.tb, end, pkt->time_base) < 0)
      d->max_pts = TTimestamp{end, pkt->time_base};
    if (d->min_pts.ts == AV_NOPTS_VALUE || av_compare_ts(d->min_pts.ts, d->min_pts.tb, pkt->pts, pkt->time_base) > 0)
      d->min_pts = TTimestamp{pkt->pts, pkt->time_base};
  }
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = ts_add(pkt->dts, duration);

  if (Self->Fdebug_ts) debug_ts_line(ds, pkt, "demuxer+tsfixup");

  ts_discontinuity_process(d, ds, pkt);
  return ist_dts_update(ds, pkt, fd);
}

// Where -t on the input ends its stream copies: µs on the streams' timeline,
// INT64_MAX without -t.
int64_t streamcopy_end(Demuxer *d) {
  if (d->recording_time == INT64_MAX) return INT64_MAX;
  TCustomFFmpeg *Self = d->Owner;
  int64_t start = 0;
  if (Self->Fcopy_ts) {
    start = d->start_time != AV_NOPTS_VALUE ? d->start_time : 0;
    if (!Self->Fstart_at_zero && d->start_time_effective != AV_NOPTS_VALUE) start = ts_add(start, d->start_time_effective);
  }
  return ts_add(d->recording_time, start);
}

int input_packet_process(Demuxer *d, AVPacket *pkt, unsigned *send_flags) {
  TCustomFFmpeg *Self = d->Owner;
  DemuxStream *ds = ds_from_ist(d->streams[pkt->stream_index]);

  PFrameData fd = TCustomFFmpeg::packet_data(pkt);
  if (!fd) return AVERROR(ENOMEM);
  int ret = ts_fixup(d, pkt, fd);
  if (ret < 0) return ret;

  if (d->recording_time != INT64_MAX && ds->dts >= streamcopy_end(d)) *send_flags |= DEMUX_SEND_STREAMCOPY_EOF;

  ds->data_size += static_cast<uint64_t>(pkt->size);
  ds->nb_packets++;
  fd->wallclock[LATENCY_PROBE_DEMUX] = av_gettime_relative();

  if (Self->Fdebug_ts) {
    ff_log(nullptr, AV_LOG_INFO,
           "demuxer+ffmpeg -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
           "duration:%s duration_time:%s off:%s off_time:%s\n",
           d->index, pkt->stream_index, type_name(ds), av_ts2str(pkt->pts), av_ts2timestr(pkt->pts, pkt->time_base),
           av_ts2str(pkt->dts), av_ts2timestr(pkt->dts, pkt->time_base), av_ts2str(pkt->duration),
           av_ts2timestr(pkt->duration, pkt->time_base), av_ts2str(d->ts_offset),
           av_ts2timestr(d->ts_offset, AV_TIME_BASE_Q));
  }
  return 0;
}

// -re and -readrate: holds the thread until the wall clock, less the time
// the task spent paused and scaled by the read rate, reaches each stream's
// position (after the initial burst). A stop ends the wait.
void readrate_sleep(Demuxer *d, DemuxThreadContext &dt) {
  TCustomFFmpeg *Self = d->Owner;
  int64_t file_start = 0;
  if (Self->Fcopy_ts) {
    if (d->start_time_effective != AV_NOPTS_VALUE && !Self->Fstart_at_zero) file_start = d->start_time_effective;
    if (d->start_time != AV_NOPTS_VALUE) file_start = ts_add(file_start, d->start_time);
  }
  if (!(d->readrate_initial_burst >= 0.0)) d->readrate_initial_burst = 0.5;
  const int64_t burst_until = static_cast<int64_t>(AV_TIME_BASE * d->readrate_initial_burst);

  for (int i = 0; i < d->nb_streams && !dt.stopping; i++) {
    const DemuxStream *ds = ds_from_ist(d->streams[i]);
    if (ds->dts == AV_NOPTS_VALUE) continue;
    const int64_t first = ds->first_dts != AV_NOPTS_VALUE ? ds->first_dts : 0;
    const int64_t stream_ts_offset = first > file_start ? first : file_start;
    const int64_t pts = av_rescale(ds->dts, 1000000, AV_TIME_BASE);
    // The pause is taken off the wall clock before the rate scales it.
    const int64_t elapsed = av_gettime_relative() - d->wallclock_start - Self->FTotalPauseTime.load();
    const double now_d = static_cast<double>(elapsed) * d->readrate + static_cast<double>(stream_ts_offset);
    const int64_t now = now_d >= 9.2e18 ? INT64_MAX : now_d <= -9.2e18 ? INT64_MIN + 1 : static_cast<int64_t>(now_d);
    const int64_t wait = ts_sub(ts_sub(pts, burst_until), now);
    if (wait > 0 && dt.sch->sleep(dt.sch->opaque, wait)) dt.stopping = true;
  }
}

// ---------------------------------------------------------------------------
// Handing packets on

int do_send(Demuxer *d, DemuxThreadContext &dt, DemuxStream *ds, AVPacket *pkt, unsigned flags, const char *what) {
  pkt->stream_index = ds->sch_idx_stream;
  const int ret = dt.sch->send(dt.sch->opaque, static_cast<unsigned>(d->index), pkt, flags);
  if (ret == AVERROR_EOF) {
    av_packet_unref(pkt);
    ff_log(log_ctx(ds), AV_LOG_VERBOSE, "All consumers of this stream are done\n");
    ds->finished = 1;
    if (++d->nb_streams_finished == d->nb_streams_used) {
      ff_log(log_ctx(d), AV_LOG_VERBOSE, "All consumers are done\n");
      return AVERROR_EOF;
    }
  } else if (ret < 0) {
    if (ret != AVERROR_EXIT)
      ff_log(log_ctx(d), AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", what, av_err2str(ret));
    return ret;
  }
  return 0;
}

// pkt nil flushes the stream's bitstream filters.
int demux_send(Demuxer *d, DemuxThreadContext &dt, DemuxStream *ds, AVPacket *pkt, unsigned flags) {
  int ret;

  // Subtitles drawn onto video need to hear about time passing.
  if (pkt && d->pkt_heartbeat && pkt->pts != AV_NOPTS_VALUE) {
    for (int i = 0; i < d->nb_streams; i++) {
      DemuxStream *ds1 = ds_from_ist(d->streams[i]);
      if (ds1->finished || !ds1->have_sub2video) continue;
      d->pkt_heartbeat->pts = pkt->pts;
      d->pkt_heartbeat->time_base = pkt->time_base;
      d->pkt_heartbeat->opaque = reinterpret_cast<void *>(PKT_OPAQUE_SUB_HEARTBEAT);
      ret = do_send(d, dt, ds1, d->pkt_heartbeat, 0, "heartbeat");
      if (ret < 0) return ret;
    }
  }

  if (!ds->bsf) {
    if (!pkt) throw FFmpegException("Never occur.");
    return do_send(d, dt, ds, pkt, flags, "demuxed");
  }

  if (pkt) {
    av_packet_rescale_ts(pkt, pkt->time_base, ds->bsf->time_base_in);
    pkt->time_base = ds->bsf->time_base_in;
  }
  ret = av_bsf_send_packet(ds->bsf, pkt);
  if (ret < 0) {
    if (pkt) av_packet_unref(pkt);
    ff_log(log_ctx(ds), AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n", av_err2str(ret));
    return ret;
  }
  for (;;) {
    ret = av_bsf_receive_packet(ds->bsf, dt.pkt_bsf);
    if (ret == AVERROR(EAGAIN)) return 0;
    if (ret < 0) {
      if (ret != AVERROR_EOF)
        ff_log(log_ctx(ds), AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", av_err2str(ret));
      return ret;
    }
    dt.pkt_bsf->time_base = ds->bsf->time_base_out;
    // -t holds for what the filters make, by its own time stamp: filters
    // may hold packets back, and a flush has no packet of its own.
    unsigned out_flags = 0;
    if (d->recording_time != INT64_MAX) {
      if (dt.pkt_bsf->dts == AV_NOPTS_VALUE)
        out_flags = flags;
      else if (av_rescale_q(dt.pkt_bsf->dts, dt.pkt_bsf->time_base, AV_TIME_BASE_Q) >= streamcopy_end(d))
        out_flags = DEMUX_SEND_STREAMCOPY_EOF;
    }
    ret = do_send(d, dt, ds, dt.pkt_bsf, out_flags, "filtered");
    if (ret < 0) {
      av_packet_unref(dt.pkt_bsf);
      return ret;
    }
  }
}

int demux_bsf_flush(Demuxer *d, DemuxThreadContext &dt) {
  for (int i = 0; i < d->nb_streams; i++) {
    DemuxStream *ds = ds_from_ist(d->streams[i]);
    if (!ds->bsf) continue;
    int ret = demux_send(d, dt, ds, nullptr, 0);
    ret = ret == AVERROR_EOF ? 0 : ret < 0 ? ret : AVERROR_BUG;
    if (ret < 0) {
      ff_log(log_ctx(ds), AV_LOG_ERROR, "Error flushing BSFs: %s\n", av_err2str(ret));
      return ret;
    }
    av_bsf_flush(ds->bsf);
  }
  return 0;
}

// Back to the start for the next pass of -stream_loop; end_pts is the
// decoders' end of the pass just read, when they know it.
int seek_to_start(Demuxer *d, TTimestamp end_pts) {
  AVFormatContext *ctx = d->ctx;
  // A seek reads; the read clock bounds it like a read.
  d->Owner->FLastRead.store(av_gettime_relative());
  const int ret = avformat_seek_file(ctx, -1, INT64_MIN, ctx->start_time, ctx->start_time, 0);
  if (ret < 0) return ret;

  if (end_pts.ts != AV_NOPTS_VALUE &&
      (d->max_pts.ts == AV_NOPTS_VALUE || av_compare_ts(d->max_pts.ts, d->max_pts.tb, end_pts.ts, end_pts.tb) < 0))
    d->max_pts = end_pts;

  if (d->max_pts.ts != AV_NOPTS_VALUE) {
    const int64_t min_pts =
        d->min_pts.ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(d->min_pts.ts, d->min_pts.tb, d->max_pts.tb);
    d->duration.ts = ts_sub(d->max_pts.ts, min_pts);
    d->duration.tb = d->max_pts.tb;
  }

  if (d->loop > 0) d->loop--;
  return 0;
}

// The end of the input, or a read that failed: flush, then loop or end.
// true when reading goes on.
bool input_ended(Demuxer *d, DemuxThreadContext &dt, int *pret) {
  TCustomFFmpeg *Self = d->Owner;
  int ret = *pret;
  const bool stopping = dt.stopping || Self->FBroken.load();

  if (ret == AVERROR_EOF) {
    ff_log_async(log_ctx(d), AV_LOG_VERBOSE, "EOF while reading input\n");
  } else {
    // An aborted read that nobody asked to stop is the read time-out, which
    // -xerror takes as the error it is.
    if (ret == AVERROR_EXIT && !stopping && Self->Fexit_on_error) ret = AVERROR(ETIMEDOUT);
    ff_log_async(log_ctx(d), AV_LOG_ERROR, "Error during demuxing: %s\n", av_err2str(ret));
    if (!Self->Fexit_on_error) ret = 0;
  }

  ret = err_merge(ret == AVERROR_EOF ? 0 : ret, demux_bsf_flush(d, dt));

  // Neither an error kept by -xerror nor a stop starts another pass.
  if (ret >= 0 && d->loop && !stopping) {
    dt.pkt_demux->stream_index = -1;
    ret = dt.sch->send(dt.sch->opaque, static_cast<unsigned>(d->index), dt.pkt_demux, 0);
    if (ret >= 0) ret = seek_to_start(d, TTimestamp{dt.pkt_demux->pts, dt.pkt_demux->time_base});
    av_packet_unref(dt.pkt_demux);
    if (ret >= 0) return true;
  }
  *pret = ret;
  return false;
}

int read_packets(Demuxer *d, DemuxThreadContext &dt) {
  TCustomFFmpeg *Self = d->Owner;
  AVPacket *pkt = dt.pkt_demux;
  int ret;

  for (;;) {
    unsigned send_flags = 0;

    Self->FLastRead.store(av_gettime_relative());
    const unsigned aborts = read_interrupt_aborts();
    ret = av_read_frame(d->ctx, pkt);
    if (ret >= 0 && read_interrupt_aborts() != aborts) {
      // The interrupt callback aborted a transfer of this read (a stop, or
      // the time-out), and the demuxer handed on what it had: a packet cut
      // short, or a parser's unfinished frame. It is dropped, and the input
      // ends as the aborted read would have ended it.
      av_packet_unref(pkt);
      ret = AVERROR_EXIT;
    }

    if (ret == AVERROR(EAGAIN)) {
      // Nothing yet (a live source); a stop ends the input like an abort.
      if (!dt.sch->sleep(dt.sch->opaque, 10000)) continue;
      dt.stopping = true;
      ret = AVERROR_EXIT;
    }
    if (ret < 0) {
      if (input_ended(d, dt, &ret)) continue;
      return ret;
    }

    if (Self->Fdo_pkt_dump) {
      // The dump's lines go out through the log thread: this thread never
      // waits for their delivery.
      TLogAsyncScope async;
      av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, Self->Fdo_hex_dump, d->ctx->streams[pkt->stream_index]);
    }

    DemuxStream *ds = stream_of(d, pkt);
    if (!ds || ds->discard || ds->finished) {
      report_new_stream(d, pkt);
      av_packet_unref(pkt);
      continue;
    }

    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
      ff_log_async(log_ctx(d), Self->Fexit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING,
                   "corrupt input packet in stream %d\n", pkt->stream_index);
      if (Self->Fexit_on_error) {
        av_packet_unref(pkt);
        return AVERROR_INVALIDDATA;
      }
    }

    ret = input_packet_process(d, pkt, &send_flags);
    if (ret < 0) return ret;

    if (d->readrate != 0.0f || d->rate_emu) readrate_sleep(d, dt);

    ret = demux_send(d, dt, ds, pkt, send_flags);
    if (ret < 0) return ret;
  }
}

int sched_send(void *opaque, unsigned demux_idx, AVPacket *pkt, unsigned flags) {
  return sch_demux_send(static_cast<Scheduler *>(opaque), demux_idx, pkt, flags);
}
int sched_sleep(void *opaque, int64_t timeout_us) {
  return sch_demux_sleep(static_cast<Scheduler *>(opaque), timeout_us);
}

}  // namespace

int input_thread_run(Demuxer *d, const DemuxSchedCalls &sch) {
  DemuxThreadContext dt;
  int ret = dt.demux_thread_init(&sch);
  if (ret < 0) return ret;

  discard_unused_programs(d);
  d->read_started = 1;
  d->wallclock_start = av_gettime_relative();

  ret = read_packets(d, dt);
  // The end of the input and a stop are normal ends.
  if (ret == AVERROR_EOF || ret == AVERROR_EXIT) ret = 0;
  return ret;
}

int input_thread(void *arg) {
  Demuxer *d = static_cast<Demuxer *>(arg);
  const DemuxSchedCalls sch{d->sch, sched_send, sched_sleep};
  return input_thread_run(d, sch);
}

}  // namespace FFmpegDemux
}  // namespace quillon

// The outputs of a configured filter graph: every frame that a buffer sink
// gives goes to its output stream's encoder through the scheduler. On the way
// the output's time base is chosen from its first frame, video is converted
// to the output frame rate by sending frames several times or not at all
// (by the stream's video sync method), audio gets continuous time stamps, and
// at the end the output is closed, with a parameters-only frame that opens an
// encoder which never got a real one.
//
// FFmpeg counterpart: fftools/ffmpeg_filter.c (fg_output_step and what it
// calls).
//
// Threads: the graph's filter thread. The dup and drop counters of an output
// are written here only and read by the progress report on the conversion
// thread; the task's FShowDupOrDrop is set here and cleared by the report.
//
// Owns: nothing beyond the records of FFmpegFilter.h; the last frame of
// frame-rate conversion is a reference (duplicates are new references of the
// same data, never copies).
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>

#include "AVFilterStubs.h"
#include "Assertions.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegFilterThread.h"
#include "FFmpegSched.h"

namespace quillon {
inline namespace FFmpegFilter {

namespace {

// Round to nearest, halves to even (the default floating-point rounding).
int64_t round_even(double v) { return std::llrint(v); }

int64_t median3(int64_t a, int64_t b, int64_t c) {
  if (a > b) std::swap(a, b);
  return std::max(a, std::min(b, c));
}

bool q_positive(AVRational q) { return q.num > 0 && q.den > 0; }

// floor(log2(v)) for v > 0, 0 otherwise.
int ilog2(int v) {
  int n = 0;
  for (unsigned u = v > 0 ? static_cast<unsigned>(v) : 0; u > 1; u >>= 1) n++;
  return n;
}

// The decimal separator of the user's locale: the one that LC_ALL,
// LC_NUMERIC or LANG names, looked up without touching the process locale.
std::string LocaleDecimalSeparator() {
  static const std::string sep = [] {
    std::string s = ".";
    if (locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr))) {
      const char *radix = nl_langinfo_l(RADIXCHAR, loc);
      if (radix && *radix) s = radix;
      freelocale(loc);
    }
    return s;
  }();
  return sep;
}

// The counters that the progress report reads from another thread.
void count_drop(TCustomFFmpeg *Self, OutputFilterPriv *ofp, int64_t n = 1) {
  atomic_fetch_add(ofp->nb_frames_drop, n);
  Self->FShowDupOrDrop = true;
}

}  // namespace

std::string LocaleFixed6(double v) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string s(buf, res.ec == std::errc() ? res.ptr : buf);
  const size_t dot = s.find('.');
  if (dot != std::string::npos) s.replace(dot, 1, LocaleDecimalSeparator());
  return s;
}

int choose_out_timebase(TCustomFFmpeg *Self, OutputFilterPriv *ofp, AVFrame *frame) {
  (void)Self;
  POutputStream ost = ofp->ost;
  FPSConvContext *fps = &ofp->fps;
  AVRational tb{0, 0};

  if (ofp->enc_timebase.num == ENC_TIME_BASE_DEMUX) {
    const TFrameData *fd = TCustomFFmpeg::frame_data_c(frame);
    if (!fd) return AVERROR(ENOMEM);
    if (!q_positive(fd->dec.tb)) {
      av_log(ost, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
      return AVERROR(EINVAL);
    }
    tb = fd->dec.tb;
  } else if (ofp->enc_timebase.num == ENC_TIME_BASE_FILTER) {
    tb = frame->time_base;
  } else if (ofp->enc_timebase.num != 0) {
    tb = ofp->enc_timebase;
  }

  if (ofp->type_ == AVMEDIA_TYPE_AUDIO) {
    if (!tb.num) tb = AVRational{1, frame->sample_rate};
  } else {
    AVRational fr = fps->framerate;
    if (!fr.num) {
      const AVRational fr_sink = av_buffersink_get_frame_rate(ofp->filter);
      if (q_positive(fr_sink)) fr = fr_sink;
    }

    if (ost->is_cfr) {
      if (!fr.num && !fps->framerate_max.num) {
        fr = AVRational{25, 1};
        av_log(ost, AV_LOG_WARNING,
               "No information about the input framerate is available. Falling back to a default value of "
               "25fps. Use the -r option if you want a different framerate.\n");
      }
      if (fps->framerate_max.num && (av_q2d(fr) > av_q2d(fps->framerate_max) || !fr.den))
        fr = fps->framerate_max;
    }

    if (fr.num > 0) {
      if (fps->framerate_supported) fr = fps->framerate_supported[av_find_nearest_q_idx(fr, fps->framerate_supported)];
      if (fps->framerate_clip) av_reduce(&fr.num, &fr.den, fr.num, fr.den, fps->framerate_clip);
    }

    if (!q_positive(tb)) tb = av_inv_q(fr);
    if (!q_positive(tb)) tb = frame->time_base;
    fps->framerate = fr;
  }

  ofp->tb_out = tb;
  ofp->tb_out_locked = 1;
  return 0;
}

double adjust_frame_pts_to_encoder_tb(TCustomFFmpeg *Self, AVFrame *frame, AVRational tb_dst,
                                      int64_t start_time) {
  double float_pts = static_cast<double>(AV_NOPTS_VALUE);

  if (frame->pts != AV_NOPTS_VALUE) {
    const AVRational filter_tb = frame->time_base;
    const int extra_bits = std::clamp(29 - ilog2(tb_dst.den), 0, 16);
    AVRational tb = tb_dst;
    tb.den = static_cast<int>(static_cast<unsigned>(tb.den) << extra_bits);

    float_pts = static_cast<double>(av_rescale_q(frame->pts, filter_tb, tb) -
                                    av_rescale_q(start_time, AV_TIME_BASE_Q, tb));
    float_pts /= static_cast<double>(1 << extra_bits);
    // Keep clear of exact halves, so that the later roundings cannot go
    // either way.
    if (float_pts != std::nearbyint(float_pts)) float_pts += (float_pts > 0 ? 1.0 : -1.0) / (1 << 17);

    frame->pts = av_rescale_q(frame->pts, filter_tb, tb_dst) - av_rescale_q(start_time, AV_TIME_BASE_Q, tb_dst);
    frame->time_base = tb_dst;
  }

  if (Self->Fdebug_ts)
    av_log(nullptr, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n", av_ts2str(frame->pts),
           av_ts2timestr(frame->pts, tb_dst), float_pts, tb_dst.num, tb_dst.den);
  return float_pts;
}

void video_sync_process(TCustomFFmpeg *Self, OutputFilterPriv *ofp, AVFrame *frame, int64_t &nb_frames,
                        int64_t &nb_frames_prev) {
  POutputStream ost = ofp->ost;
  FPSConvContext *fps = &ofp->fps;
  double sync_ipts = 0;

  if (!frame) {
    nb_frames_prev = nb_frames = median3(fps->frames_prev_hist[0], fps->frames_prev_hist[1], fps->frames_prev_hist[2]);
    if (!nb_frames && fps->last_dropped) {
      count_drop(Self, ofp);
      fps->last_dropped++;
    }
  } else {
    const TVideoSyncMethod method = ost->vsync_method;
    double duration = static_cast<double>(frame->duration) * av_q2d(frame->time_base) / av_q2d(ofp->tb_out);
    sync_ipts = adjust_frame_pts_to_encoder_tb(Self, frame, ofp->tb_out, ofp->ts_offset);
    // How far the frame lies from the next output slot.
    double delta0 = sync_ipts - static_cast<double>(ofp->next_pts);
    double delta = delta0 + duration;

    nb_frames_prev = 0;
    nb_frames = 1;

    if (delta0 < 0 && delta > 0 && method != VSYNC_PASSTHROUGH && method != VSYNC_DROP) {
      if (delta0 < -0.6)
        av_log(ost, AV_LOG_VERBOSE, "Past duration %s too large\n", LocaleFixed6(-delta0).c_str());
      else
        av_log(ost, AV_LOG_DEBUG, "Clipping frame in rate conversion by %s\n", LocaleFixed6(-delta0).c_str());
      sync_ipts = static_cast<double>(ofp->next_pts);
      duration += delta0;
      delta0 = 0;
    }

    switch (method) {
      case VSYNC_VSCFR:
      case VSYNC_CFR:
        if (method == VSYNC_VSCFR && fps->frame_number == 0 && delta0 >= 0.5) {
          av_log(ost, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", static_cast<int>(round_even(delta0)));
          delta = duration;
          delta0 = 0;
          ofp->next_pts = round_even(sync_ipts);
        }
        if (Self->Fframe_drop_threshold != 0 && delta < Self->Fframe_drop_threshold && fps->frame_number != 0) {
          nb_frames = 0;
        } else if (delta < -1.1) {
          nb_frames = 0;
        } else if (delta > 1.1) {
          nb_frames = round_even(delta);
          if (delta0 > 1.1) nb_frames_prev = round_even(delta0 - 0.6);
        }
        frame->duration = 1;
        break;
      case VSYNC_VFR:
        if (delta <= -0.6)
          nb_frames = 0;
        else if (delta > 0.6)
          ofp->next_pts = round_even(sync_ipts);
        frame->duration = round_even(duration);
        break;
      case VSYNC_DROP:
      case VSYNC_PASSTHROUGH:
        ofp->next_pts = round_even(sync_ipts);
        frame->duration = round_even(duration);
        break;
      default:
        throw FFmpegException("Never occur");
    }
  }

  fps->frames_prev_hist[2] = fps->frames_prev_hist[1];
  fps->frames_prev_hist[1] = fps->frames_prev_hist[0];
  fps->frames_prev_hist[0] = nb_frames_prev;

  if (nb_frames_prev == 0 && fps->last_dropped) {
    count_drop(Self, ofp);
    av_log(ost, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", fps->frame_number,
           fps->last_frame->pts);
  }

  // Copies of the previous frame that replace a dropped one, and the frame
  // itself, are not duplicates.
  const int64_t not_dup = (nb_frames_prev && fps->last_dropped) + (nb_frames > nb_frames_prev);
  if (nb_frames > not_dup) {
    if (static_cast<double>(nb_frames) > 30.0 * Self->Fdts_delta_threshold) {
      av_log(ost, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", nb_frames - 1);
      count_drop(Self, ofp);
      nb_frames = 0;
      // The output goes on from the skipped frame's slot: left behind, every
      // later frame would lie as far away and be skipped as well.
      if (frame) ofp->next_pts = round_even(sync_ipts);
      return;
    }
    Self->FShowDupOrDrop = true;
    const uint64_t dup_before = static_cast<uint64_t>(atomic_fetch_add(ofp->nb_frames_dup, nb_frames - not_dup));
    av_log(ost, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", nb_frames - 1);
    if (dup_before > fps->dup_warning) {
      av_log(ost, AV_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", fps->dup_warning);
      fps->dup_warning *= 10;
    }
  }

  fps->last_dropped = nb_frames == nb_frames_prev && frame;
  if (fps->last_dropped && (frame->flags & AV_FRAME_FLAG_KEY)) fps->dropped_keyframe = 1;
}

int close_output(TCustomFFmpeg *Self, OutputFilterPriv *ofp, FilterGraphThread *fgt) {
  (void)Self;
  FilterGraphPriv *fgp = fgp_from_fg(ofp->graph);
  int ret;

  // Nothing ever came out: open the encoder anyway, with a frame that
  // carries only the output's parameters.
  if (!fgt->got_frame) {
    AVFrame *frame = fgt->frame;
    frame->time_base = ofp->tb_out;
    frame->format = ofp->format;
    frame->width = ofp->width;
    frame->height = ofp->height;
    frame->sample_aspect_ratio = ofp->sample_aspect_ratio;
    frame->sample_rate = ofp->sample_rate;
    if (ofp->ch_layout.nb_channels) {
      ret = av_channel_layout_copy(&frame->ch_layout, &ofp->ch_layout);
      if (ret < 0) return ret;
    }

    PFrameData fd = TCustomFFmpeg::frame_data(frame);
    if (!fd) return AVERROR(ENOMEM);
    fd->frame_rate_filter = ofp->fps.framerate;

    QUILLON_ASSERT(!frame->buf[0], "FFmpegFilter");

    av_log(ofp->ost, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->index, frame);
    if (ret < 0) {
      av_frame_unref(frame);
      return ret;
    }
  }

  fgt->eof_out[ofp->index] = 1;
  ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->index, nullptr);
  return ret == AVERROR_EOF ? 0 : ret;
}

int fg_output_frame(TCustomFFmpeg *Self, OutputFilterPriv *ofp, FilterGraphThread *fgt, AVFrame *frame) {
  FilterGraphPriv *fgp = fgp_from_fg(ofp->graph);
  AVFrame *frame_prev = ofp->fps.last_frame;
  const bool video = ofp->type_ == AVMEDIA_TYPE_VIDEO;
  int64_t nb_frames = frame ? 1 : 0, nb_frames_prev = 0;

  if (video && (frame || fgt->got_frame)) video_sync_process(Self, ofp, frame, nb_frames, nb_frames_prev);

  for (int64_t i = 0; i < nb_frames; i++) {
    AVFrame *frame_out;
    if (video) {
      AVFrame *frame_in = (i < nb_frames_prev && frame_prev->buf[0]) ? frame_prev : frame;
      if (!frame_in) break;
      frame_out = fgp->frame_enc;
      const int ret = av_frame_ref(frame_out, frame_in);
      if (ret < 0) return ret;
      frame_out->pts = ofp->next_pts;
      if (ofp->fps.dropped_keyframe) {
        frame_out->flags |= AV_FRAME_FLAG_KEY;
        ofp->fps.dropped_keyframe = 0;
      }
    } else {
      frame->pts = frame->pts == AV_NOPTS_VALUE
                       ? ofp->next_pts
                       : av_rescale_q(frame->pts, frame->time_base, ofp->tb_out) -
                             av_rescale_q(ofp->ts_offset, AV_TIME_BASE_Q, ofp->tb_out);
      frame->time_base = ofp->tb_out;
      frame->duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, ofp->tb_out);
      ofp->next_pts = frame->pts + frame->duration;
      frame_out = frame;
    }

    const int ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->index, frame_out);
    if (ret < 0) {
      av_frame_unref(frame_out);
      if (!fgt->eof_out[ofp->index]) {
        fgt->eof_out[ofp->index] = 1;
        fgp->nb_outputs_done++;
      }
      return ret == AVERROR_EOF ? 0 : ret;
    }

    if (video) {
      ofp->fps.frame_number++;
      ofp->next_pts++;
      // Only the first copy of a key frame stays key.
      if (i == nb_frames_prev && frame) frame->flags &= ~AV_FRAME_FLAG_KEY;
    }
    fgt->got_frame = 1;
  }

  if (frame && frame_prev) {
    av_frame_unref(frame_prev);
    av_frame_move_ref(frame_prev, frame);
  }

  if (!frame) return close_output(Self, ofp, fgt);
  return 0;
}

int fg_output_step(TCustomFFmpeg *Self, OutputFilterPriv *ofp, FilterGraphThread *fgt, AVFrame *frame) {
  FilterGraphPriv *fgp = fgp_from_fg(ofp->graph);
  AVFilterContext *filter = ofp->filter;

  int ret = av_buffersink_get_frame_flags(filter, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
  if (ret == AVERROR_EOF && !fgt->eof_out[ofp->index]) {
    ret = fg_output_frame(Self, ofp, fgt, nullptr);
    return ret < 0 ? ret : 1;
  }
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 1;
  if (ret < 0) {
    av_log(fgp, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n", av_err2str(ret));
    return ret;
  }

  if (fgt->eof_out[ofp->index]) {
    av_frame_unref(frame);
    return 0;
  }

  frame->time_base = av_buffersink_get_time_base(filter);
  if (Self->Fdebug_ts)
    av_log(fgp, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", av_ts2str(frame->pts),
           av_ts2timestr(frame->pts, frame->time_base), frame->time_base.num, frame->time_base.den);

  if (!ofp->tb_out_locked) {
    ret = choose_out_timebase(Self, ofp, frame);
    if (ret < 0) {
      av_log(ofp->ost, AV_LOG_ERROR, "Could not choose an output time base\n");
      av_frame_unref(frame);
      return ret;
    }
  }

  PFrameData fd = TCustomFFmpeg::frame_data(frame);
  if (!fd) {
    av_frame_unref(frame);
    return AVERROR(ENOMEM);
  }
  fd->wallclock[LATENCY_PROBE_FILTER_POST] = av_gettime_relative();
  // A graph that touched the pictures or samples makes the decoder's bit
  // depth meaningless.
  if (!fgp->is_meta) fd->bits_per_raw_sample = 0;

  if (ofp->type_ == AVMEDIA_TYPE_VIDEO) {
    if (!frame->duration) {
      const AVRational fr = av_buffersink_get_frame_rate(filter);
      if (q_positive(fr)) frame->duration = av_rescale_q(1, av_inv_q(fr), frame->time_base);
    }
    fd->frame_rate_filter = ofp->fps.framerate;
  }

  ret = fg_output_frame(Self, ofp, fgt, frame);
  av_frame_unref(frame);
  return ret < 0 ? ret : 0;
}

}  // namespace FFmpegFilter
}  // namespace quillon

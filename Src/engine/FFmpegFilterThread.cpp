// The filter thread: one per filter graph, started by the scheduler with the
// task. It receives decoded frames (with end-of-stream markers and subtitle
// heartbeats) for the graph's inputs, configures the graph once every input's
// parameters are known and again when they change, feeds the buffer sources,
// paints subtitles onto a canvas for inputs fed by a subtitle stream
// (sub2video), and pulls the filtered frames out of the buffer sinks for the
// outputs (FFmpegFilterOutput.cpp).
//
// FFmpeg counterpart: fftools/ffmpeg_filter.c (filter_thread, send_frame,
// send_eof, read_frames and the sub2video routines).
//
// Threads: the graph's filter thread only; it touches its own graph's records
// and its FilterGraphThread.
//
// Owns: the FilterGraphThread (the configured FFmpeg graph, the receiving
// frame and the end-of-stream flags), freed when the thread ends.
#include <climits>
#include <cstring>
#include <string>

#include "AVFilterStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegFilterThread.h"
#include "FFmpegSched.h"

#define FG_ASSERT(cond) QUILLON_ASSERT(cond, "FFmpegFilter")

namespace quillon {
inline namespace FFmpegFilter {

namespace {

// What made the graph's configuration stale (bit set).
enum ReinitReason : int {
  VIDEO_CHANGED = 1 << 0,
  AUDIO_CHANGED = 1 << 1,
  MATRIX_CHANGED = 1 << 2,
  HWACCEL_CHANGED = 1 << 3,
};

// The payload of a command frame on a graph's control input.
struct FilterCommand {
  char *target;
  char *command;
  char *arg;
  double time;  // seconds; negative: now
  int all_filters;
};

const char *unknown_if_null(const char *str) { return str ? str : "unknown"; }

TCustomFFmpeg *owner_of(PFilterGraph fg) { return static_cast<TCustomFFmpeg *>(fg->Owner); }

// ---------------------------------------------------------------------------
// Sub2video: subtitles painted on a transparent RGB32 canvas that goes into
// a video input.

int sub2video_get_blank_frame(InputFilterPriv *ifp) {
  AVFrame *frame = ifp->sub2video.frame;
  av_frame_unref(frame);
  frame->width = ifp->width;
  frame->height = ifp->height;
  frame->format = ifp->format;
  frame->colorspace = ifp->color_space;
  frame->color_range = ifp->color_range;
  const int ret = av_frame_get_buffer(frame, 0);
  if (ret < 0) return ret;
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * static_cast<size_t>(frame->linesize[0]));
  return 0;
}

void sub2video_push_ref(InputFilterPriv *ifp, int64_t pts) {
  AVFrame *frame = ifp->sub2video.frame;
  ifp->sub2video.last_pts = frame->pts = pts;
  const int ret = av_buffersrc_add_frame_flags(ifp->filter, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0 && ret != AVERROR_EOF)
    av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", av_err2str(ret));
}

// Redraws the canvas: with sub its rectangles from its display start to its
// display end; without, a blank canvas from heartbeat_pts (when the canvas
// was never drawn) or from the end of the previous subtitle, open-ended.
void sub2video_update(InputFilterPriv *ifp, int64_t heartbeat_pts, const AVSubtitle *sub) {
  AVFrame *frame = ifp->sub2video.frame;
  int64_t pts, end_pts;
  unsigned num_rects = 0;

  if (sub) {
    pts = av_rescale_q(sub->pts + sub->start_display_time * 1000LL, AV_TIME_BASE_Q, ifp->time_base);
    end_pts = av_rescale_q(sub->pts + sub->end_display_time * 1000LL, AV_TIME_BASE_Q, ifp->time_base);
    num_rects = sub->num_rects;
  } else {
    pts = ifp->sub2video.initialize ? heartbeat_pts : ifp->sub2video.end_pts;
    end_pts = INT64_MAX;
  }

  if (sub2video_get_blank_frame(ifp) < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  for (unsigned i = 0; i < num_rects; i++)
    sub2video_copy_rect(frame->data[0], frame->linesize[0], frame->width, frame->height, sub->rects[i]);
  sub2video_push_ref(ifp, pts);
  ifp->sub2video.end_pts = end_pts;
  ifp->sub2video.initialize = 0;
}

// A heartbeat from the demuxer: push the current canvas again (or clear it
// once the subtitle has ended) so that what it is overlaid on does not wait.
void sub2video_heartbeat(InputFilterPriv *ifp, int64_t pts, AVRational tb) {
  // Subtitles usually lie ahead of the other streams in the file.
  const int64_t pts2 = av_rescale_q(pts, tb, ifp->time_base) - 1;
  if (pts2 <= ifp->sub2video.last_pts) return;
  if (pts2 >= ifp->sub2video.end_pts || ifp->sub2video.initialize)
    sub2video_update(ifp, pts2 + 1, nullptr);
  else
    sub2video_push_ref(ifp, pts2);
}

// ---------------------------------------------------------------------------

void send_command(PFilterGraph fg, AVFilterGraph *graph, double time, const char *target, const char *command,
                  const char *arg, int all_filters) {
  if (!graph) return;
  if (time < 0) {
    char response[4096] = {};
    const int ret = avfilter_graph_send_command(graph, target, command, arg, response, sizeof response,
                                                all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
    av_log(nullptr, AV_LOG_INFO, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, response);
  } else if (!all_filters) {
    av_log(nullptr, AV_LOG_ERROR, "Queuing commands only on filters supporting the specific command is unsupported\n");
  } else {
    const int ret = avfilter_graph_queue_command(graph, target, command, arg, 0, time);
    if (ret < 0) av_log(nullptr, AV_LOG_ERROR, "Queuing command failed with error %s\n", av_err2str(ret));
  }
}

// The open input whose buffer source has asked for data most often in vain.
unsigned choose_input(PFilterGraph fg, const FilterGraphThread *fgt) {
  int best_input = -1;
  int nb_requests_max = -1;
  for (int i = 0; i < fg->nb_inputs; i++) {
    if (fgt->eof_in[i]) continue;
    const int nb_requests =
        static_cast<int>(av_buffersrc_get_nb_failed_requests(ifp_from_ifilter(fg->inputs[i])->filter));
    if (nb_requests > nb_requests_max) {
      nb_requests_max = nb_requests;
      best_input = i;
    }
  }
  FG_ASSERT(best_input >= 0);
  return static_cast<unsigned>(best_input);
}

// Hands every frame the outputs have to the encoders; frame is scratch.
// AVERROR_EOF when every output has ended.
int read_frames(PFilterGraph fg, FilterGraphThread *fgt, AVFrame *frame) {
  FilterGraphPriv *fgp = fgp_from_fg(fg);
  TCustomFFmpeg *Self = owner_of(fg);

  // Not configured: ask for the first input whose parameters are missing.
  if (!fgt->graph) {
    for (int i = 0; i < fg->nb_inputs; i++) {
      if (ifp_from_ifilter(fg->inputs[i])->format < 0 && !fgt->eof_in[i]) {
        fgt->next_in = static_cast<unsigned>(i);
        return 0;
      }
    }
    // Every input known or ended would have configured the graph (an input
    // that ends without parameters fails in send_eof).
    FG_ASSERT(false);
    return AVERROR_BUG;
  }

  bool did_step = false;
  while (fgp->nb_outputs_done < static_cast<unsigned>(fg->nb_outputs)) {
    int ret = avfilter_graph_request_oldest(fgt->graph);
    if (ret == AVERROR(EAGAIN)) {
      fgt->next_in = choose_input(fg, fgt);
      break;
    }
    if (ret < 0) {
      if (ret == AVERROR_EOF)
        av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
      else
        av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", av_err2str(ret));
      return ret;
    }
    fgt->next_in = static_cast<unsigned>(fg->nb_inputs);

    // A graph with sources of its own runs one round per call, so that the
    // scheduler can pace it.
    if (did_step && fgp->have_sources) return 0;

    for (int i = 0; i < fg->nb_outputs; i++) {
      OutputFilterPriv *ofp = ofp_from_ofilter(fg->outputs[i]);
      do {
        ret = fg_output_step(Self, ofp, fgt, frame);
        if (ret < 0) return ret;
      } while (ret == 0);
    }
    did_step = true;
  }

  return fgp->nb_outputs_done == static_cast<unsigned>(fg->nb_outputs) ? AVERROR_EOF : 0;
}

// The reason text of a reconfiguration, with its trailing ", " removed.
std::string reinit_reason(int need_reinit, const AVFrame *frame) {
  std::string reason;
  if (need_reinit & AUDIO_CHANGED) {
    char layout[256] = {};
    if (av_channel_layout_describe(&frame->ch_layout, layout, sizeof layout) < 0) layout[0] = '\0';
    reason += Format("audio parameters changed to %d Hz, ", frame->sample_rate);
    reason += layout;
    reason += Format(", %s, ", unknown_if_null(av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format))));
  }
  if (need_reinit & VIDEO_CHANGED) {
    reason += Format("video parameters changed to %s(%s, %s), %dx%d, ",
                     unknown_if_null(av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format))),
                     unknown_if_null(av_color_range_name(frame->color_range)),
                     unknown_if_null(av_color_space_name(frame->colorspace)), frame->width, frame->height);
  }
  if (need_reinit & MATRIX_CHANGED) reason += "display matrix changed, ";
  if (need_reinit & HWACCEL_CHANGED) reason += "hwaccel changed, ";
  if (reason.size() > 1) reason.resize(reason.size() - 2);
  return reason;
}

int send_frame(PFilterGraph fg, FilterGraphThread *fgt, InputFilterPriv *ifp, AVFrame *frame) {
  TCustomFFmpeg *Self = owner_of(fg);
  int need_reinit = 0;
  int ret;

  if (ifp->type == AVMEDIA_TYPE_AUDIO) {
    if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
        av_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
      need_reinit |= AUDIO_CHANGED;
  } else if (ifp->type == AVMEDIA_TYPE_VIDEO) {
    if (ifp->format != frame->format || ifp->width != frame->width || ifp->height != frame->height ||
        ifp->color_space != frame->colorspace || ifp->color_range != frame->color_range)
      need_reinit |= VIDEO_CHANGED;
  }

  if (const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX)) {
    if (!ifp->displaymatrix_present || sd->size < sizeof ifp->displaymatrix ||
        std::memcmp(sd->data, ifp->displaymatrix, sizeof ifp->displaymatrix))
      need_reinit |= MATRIX_CHANGED;
  } else if (ifp->displaymatrix_present) {
    need_reinit |= MATRIX_CHANGED;
  }

  // -reinit_filter 0 keeps a configured graph whatever comes.
  if (!(ifp->opts.flags & IFILTER_FLAG_REINIT) && fgt->graph) need_reinit = 0;

  if (!ifp->hw_frames_ctx != !frame->hw_frames_ctx ||
      (ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data))
    need_reinit |= HWACCEL_CHANGED;

  if (need_reinit) {
    ret = ifilter_parameters_from_frame(ifp, frame);
    if (ret < 0) return ret;
  }

  if (need_reinit || !fgt->graph) {
    AVFrame *tmp = av_frame_alloc();
    if (!tmp) return AVERROR(ENOMEM);

    // Another input's parameters are still missing: keep the frame until
    // the graph can be built.
    if (!ifilter_has_all_input_formats(fg)) {
      av_frame_move_ref(tmp, frame);
      ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
      if (ret < 0) av_frame_free(&tmp);
      return ret;
    }

    // Drain what the old graph still holds.
    ret = fgt->graph ? read_frames(fg, fgt, tmp) : 0;
    av_frame_free(&tmp);
    if (ret < 0) return ret;

    if (fgt->graph) {
      const std::string reason = reinit_reason(need_reinit, frame);
      if (reason.empty())
        av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph\n");
      else
        av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph because %s\n", reason.c_str());
    }

    ret = configure_filtergraph(Self, fg, fgt);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
      return ret;
    }
  }

  frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
  frame->duration = av_rescale_q(frame->duration, frame->time_base, ifp->time_base);
  frame->time_base = ifp->time_base;

  PFrameData fd = TCustomFFmpeg::frame_data(frame);
  if (!fd) return AVERROR(ENOMEM);
  fd->wallclock[LATENCY_PROBE_FILTER_PRE] = av_gettime_relative();

  ret = av_buffersrc_add_frame_flags(ifp->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0) {
    av_frame_unref(frame);
    if (ret != AVERROR_EOF) av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", av_err2str(ret));
    return ret;
  }
  return 0;
}

int send_eof(FilterGraphThread *fgt, InputFilterPriv *ifp, int64_t pts, AVRational tb) {
  PFilterGraph fg = ifp->graph;

  if (fgt->eof_in[ifp->index]) return 0;
  fgt->eof_in[ifp->index] = 1;

  if (ifp->filter) {
    pts = av_rescale_q_rnd(pts, tb, ifp->time_base,
                           static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    const int ret = av_buffersrc_close(ifp->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
    return ret < 0 ? ret : 0;
  }

  // No frame ever came: take the parameters the source gave in advance (a
  // loopback decoder gives none).
  const AVFrame *fallback = ifp->opts.fallback;
  if (ifp->format < 0 && fallback) {
    ifp->format = fallback->format;
    ifp->sample_rate = fallback->sample_rate;
    ifp->width = fallback->width;
    ifp->height = fallback->height;
    ifp->sample_aspect_ratio = fallback->sample_aspect_ratio;
    ifp->color_space = fallback->colorspace;
    ifp->color_range = fallback->color_range;
    ifp->time_base = fallback->time_base;
    const int ret = av_channel_layout_copy(&ifp->ch_layout, &fallback->ch_layout);
    if (ret < 0) return ret;

    if (ifilter_has_all_input_formats(fg)) {
      const int err = configure_filtergraph(owner_of(fg), fg, fgt);
      if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error initializing filters!\n");
        return err;
      }
    }
  }

  if (ifp->format < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Cannot determine format of input stream %s after EOF\n", NotNull(ifp->opts.name));
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

// The thread's body; fgt is set up and freed by the caller.
int filter_thread_run(FilterGraphPriv *fgp, FilterGraphThread &fgt) {
  PFilterGraph fg = fgp;
  TCustomFFmpeg *Self = owner_of(fg);
  const unsigned nb_inputs = static_cast<unsigned>(fg->nb_inputs);
  int ret;

  // With every input's parameters known (always so without inputs) the
  // graph can be built now.
  if (ifilter_has_all_input_formats(fg)) {
    ret = configure_filtergraph(Self, fg, &fgt);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", av_err2str(ret));
      return ret;
    }
  }

  for (;;) {
    unsigned input_idx = fgt.next_in;
    const int input_status = sch_filter_receive(fgp->sch, static_cast<unsigned>(fgp->sch_idx), &input_idx, fgt.frame);
    if (input_status == AVERROR_EOF) {
      av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
      break;
    }
    if (input_status == AVERROR(EAGAIN)) {
      // Only when no particular input was asked for: the graph runs a step.
      FG_ASSERT(input_idx == nb_inputs);
    } else {
      FG_ASSERT(input_status >= 0);
      const intptr_t o = reinterpret_cast<intptr_t>(fgt.frame->opaque);

      if (input_idx == nb_inputs) {
        // The control input carries commands only.
        FG_ASSERT(o == FRAME_OPAQUE_SEND_COMMAND && fgt.frame->buf[0]);
        const auto *fc = reinterpret_cast<const FilterCommand *>(fgt.frame->buf[0]->data);
        send_command(fg, fgt.graph, fc->time, fc->target, fc->command, fc->arg, fc->all_filters);
        av_frame_unref(fgt.frame);
        continue;
      }

      InputFilterPriv *ifp = ifp_from_ifilter(fg->inputs[input_idx]);
      if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        const bool hb_frame = o == FRAME_OPAQUE_SUB_HEARTBEAT;
        ret = sub2video_frame(ifp, (fgt.frame->buf[0] || hb_frame) ? fgt.frame : nullptr, !fgt.graph);
      } else if (fgt.frame->buf[0]) {
        ret = send_frame(fg, &fgt, ifp, fgt.frame);
      } else {
        ret = send_eof(&fgt, ifp, fgt.frame->pts, fgt.frame->time_base);
      }
      av_frame_unref(fgt.frame);
      if (ret == AVERROR_EOF) {
        av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", input_idx);
        sch_filter_receive_finish(fgp->sch, static_cast<unsigned>(fgp->sch_idx), input_idx);
        continue;
      }
      if (ret < 0) return ret;
    }

    ret = read_frames(fg, &fgt, fgt.frame);
    if (ret == AVERROR_EOF) {
      av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
      break;
    }
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", av_err2str(ret));
      return ret;
    }
  }

  // Flush and close what has not ended.
  if (fgt.graph) {
    for (int i = 0; i < fg->nb_outputs; i++) {
      if (fgt.eof_out[i]) continue;
      ret = fg_output_frame(Self, ofp_from_ofilter(fg->outputs[i]), &fgt, nullptr);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

void sub2video_copy_rect(uint8_t *dst, int dst_linesize, int w, int h, const AVSubtitleRect *r) {
  if (r->type != SUBTITLE_BITMAP) {
    FFLogger->Log(nullptr, llWarning, "sub2video: non-bitmap subtitle");
    return;
  }
  // In 64 bits, so that a crafted rectangle cannot wrap around the check.
  if (r->x < 0 || r->y < 0 || int64_t{r->x} + r->w > w || int64_t{r->y} + r->h > h) {
    FFLogger->Log(nullptr, llWarning, "sub2video: rectangle (%d %d %d %d) overflowing %d %d", r->x, r->y, r->w, r->h,
                  w, h);
    return;
  }

  const auto *pal = reinterpret_cast<const uint32_t *>(r->data[1]);
  uint8_t *drow = dst + static_cast<ptrdiff_t>(r->y) * dst_linesize + static_cast<ptrdiff_t>(r->x) * 4;
  const uint8_t *srow = r->data[0];
  for (int y = 0; y < r->h; y++) {
    auto *d = reinterpret_cast<uint32_t *>(drow);
    for (int x = 0; x < r->w; x++) d[x] = pal[srow[x]];
    drow += dst_linesize;
    srow += r->linesize[0];
  }
}

int sub2video_frame(PInputFilter ifilter, AVFrame *frame, bool buffer) {
  InputFilterPriv *ifp = ifp_from_ifilter(ifilter);

  if (buffer) {
    if (!frame) return 0;
    AVFrame *tmp = av_frame_alloc();
    if (!tmp) return AVERROR(ENOMEM);
    av_frame_move_ref(tmp, frame);
    const int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
    if (ret < 0) {
      av_frame_free(&tmp);
      return ret;
    }
    return 0;
  }

  if (frame && !frame->buf[0]) {
    sub2video_heartbeat(ifp, frame->pts, frame->time_base);
    return 0;
  }

  if (!frame) {
    if (ifp->sub2video.end_pts < INT64_MAX) sub2video_update(ifp, INT64_MAX, nullptr);
    return av_buffersrc_add_frame(ifp->filter, nullptr);
  }

  ifp->width = frame->width ? frame->width : ifp->width;
  ifp->height = frame->height ? frame->height : ifp->height;
  sub2video_update(ifp, INT64_MIN, reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data));
  return 0;
}

int fg_thread_init(FilterGraphThread *fgt, const TFilterGraph *fg) {
  *fgt = FilterGraphThread{};
  fgt->frame = av_frame_alloc();
  fgt->eof_in = static_cast<uint8_t *>(av_calloc(static_cast<size_t>(fg->nb_inputs), 1));
  fgt->eof_out = static_cast<uint8_t *>(av_calloc(static_cast<size_t>(fg->nb_outputs), 1));
  if (!fgt->frame || !fgt->eof_in || !fgt->eof_out) {
    fg_thread_uninit(fgt);
    return AVERROR(ENOMEM);
  }
  return 0;
}

void fg_thread_uninit(FilterGraphThread *fgt) {
  av_frame_free(&fgt->frame);
  av_freep(&fgt->eof_in);
  av_freep(&fgt->eof_out);
  avfilter_graph_free(&fgt->graph);
  *fgt = FilterGraphThread{};
}

int filter_thread(void *arg) {
  auto *fgp = static_cast<FilterGraphPriv *>(arg);
  FilterGraphThread fgt;
  int ret = fg_thread_init(&fgt, fgp);
  if (ret < 0) return ret;

  // The thread's state goes with the thread, also when an impossible case
  // raises.
  struct Uninit {
    FilterGraphThread *fgt;
    ~Uninit() { fg_thread_uninit(fgt); }
  } uninit{&fgt};

  ret = filter_thread_run(fgp, fgt);
  // The end of the stream is a normal end.
  return ret == AVERROR_EOF ? 0 : ret;
}

}  // namespace FFmpegFilter
}  // namespace quillon

// Filter graphs: configuration. Builds the FFmpeg filter graph of a task's
// graph from its description: a buffer source per input (with the rotation
// that the input's display matrix asks for and a trim for its time range),
// the parsed filters, and per output a buffer sink behind the scaling,
// format, padding and trimming filters that the output stream needs; then
// reads back what the sinks will produce and feeds the frames that waited
// for the configuration. See FFmpegFilter.h.
//
// Numbers written into filter arguments use a decimal point, and the whole
// configuration runs under the C locale on its thread, so that FFmpeg reads
// them back the same way whatever locale the application has set.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "AVFilterStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegFilter.h"
#include "FFmpegHW.h"
#include "NumericLocale.h"
#include "SysUtils.h"

namespace quillon {
// Turns the input parameters saved by ifilter_parameters_from_frame into source arguments, so that
// call must come before configure_filtergraph. Each chain is built by passing a (last_filter,
// pad_idx) pair along: a helper creates a filter, links it behind the pair and moves the pair on.
// The AVFilterGraph owns the filters, and the filter pointers in the input and output records only
// borrow them, so cleanup_filtergraph clears those pointers together with the graph. Errors travel
// up as negative AVERROR codes, and configure_filtergraph then discards the partly built graph.
inline namespace FFmpegFilter {

namespace {

constexpr const char *kModule = "FFmpegFilter";

// value as printf's "%f" writes it in the C locale.
std::string c_fixed(double value) {
  char buf[400];  // holds any double in fixed notation with six decimals
  // to_chars ignores the locale and writes no terminating zero, so the string is built from the
  // range up to res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("0.000000");
}

std::string layout_describe(const AVChannelLayout *layout) {
  char buf[128];
  // The return value is the size needed including the terminating zero, or a negative error. Up to
  // 128 the text fits in buf; an error also takes that branch and gives an empty string.
  int ret = av_channel_layout_describe(layout, buf, sizeof buf);
  if (ret <= static_cast<int>(sizeof buf)) return ret > 0 ? std::string(buf) : std::string();
  std::string big(static_cast<size_t>(ret), '\0');
  ret = av_channel_layout_describe(layout, big.data(), big.size());
  // The second call fills a string that includes room for the terminator, so the string is cut
  // back to the text before it; otherwise a zero byte would end up inside the filter arguments.
  big.resize(ret > 0 ? std::strlen(big.c_str()) : 0);
  return big;
}

// FFmpeg's name look-ups return null for a value they don't know, hence NotNull. These functions
// and rate_text share the shape that choose_list expects of its name argument.
const char *pix_fmt_name(int fmt) { return NotNull(av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt))); }
const char *sample_fmt_name(int fmt) { return NotNull(av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt))); }
const char *color_space_name(AVColorSpace space) { return NotNull(av_color_space_name(space)); }
const char *color_range_name(AVColorRange range) { return NotNull(av_color_range_name(range)); }
std::string rate_text(int rate) { return std::to_string(rate); }

// Creates a filter of the given name in graph; nil args when empty.
int create_filter(AVFilterContext **ctx, const char *filter_name, const std::string &name, const std::string &args,
                  AVFilterGraph *graph) {
  const AVFilter *filter = avfilter_get_by_name(filter_name);
  if (!filter) return AVERROR_FILTER_NOT_FOUND;
  // The graph owns the new filter, so callers have nothing to free when a later link fails; it
  // goes away with the graph.
  return avfilter_graph_create_filter(ctx, filter, name.c_str(), args.empty() ? nullptr : args.c_str(), nullptr,
                                      graph);
}

// Appends the named filter behind (last_filter, pad_idx), which then name it.
int insert_filter(AVFilterContext **last_filter, int *pad_idx, const char *filter_name, const std::string &args) {
  AVFilterContext *ctx;
  // The filter's own name doubles as its instance name. The caller's pair moves on only after the
  // link has succeeded, so on failure it still names the old end of the chain.
  int ret = create_filter(&ctx, filter_name, filter_name, args, (*last_filter)->graph);
  if (ret < 0) return ret;
  ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
  if (ret < 0) return ret;
  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

// Appends a trim (video) or atrim (audio) for the time range, when there is
// one, behind (last_filter, pad_idx).
int insert_trim(int64_t start_time, int64_t duration, AVFilterContext **last_filter, int *pad_idx,
                const std::string &filter_name) {
  // INT64_MAX stands for no limit on the length and AV_NOPTS_VALUE for no start. With a start of
  // 5000000 and a length of INT64_MAX, a filter is added but only "starti" is set, which drops the
  // first five seconds and keeps the rest.
  if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE) return 0;

  AVFilterGraph *graph = (*last_filter)->graph;
  // The type of the pad being extended chooses the filter, so video and audio chains can share
  // this helper.
  const AVMediaType type = avfilter_pad_get_type((*last_filter)->output_pads, *pad_idx);
  const char *name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter *trim = avfilter_get_by_name(name);
  if (!trim) {
    ff_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }

  // The filter is allocated without being initialised, because the options below must be in place
  // before avfilter_init_str. Setting them as integers in microseconds also avoids formatting and
  // parsing them as text.
  AVFilterContext *ctx = avfilter_graph_alloc_filter(graph, trim, filter_name.c_str());
  if (!ctx) return AVERROR(ENOMEM);

  int ret = 0;
  // AV_OPT_SEARCH_CHILDREN is needed because the option belongs to the filter's private context,
  // not to AVFilterContext itself.
  if (duration != INT64_MAX) ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && start_time != AV_NOPTS_VALUE)
    ret = av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    ff_log(nullptr, AV_LOG_ERROR, "Error configuring the %s filter\n", name);
    return ret;
  }

  ret = avfilter_init_str(ctx, nullptr);
  if (ret < 0) return ret;
  ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
  if (ret < 0) return ret;
  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

// --- the format lists of outputs

// A format filter's list: "key=" with the output's single value, else its
// allowed values joined by '|' (the list ends with none), then ':'; nothing
// when the property may be any. Pixel and sample formats, sample rates and
// colour spaces and ranges are written so; a channel layout is described,
// not named, and has its own writer below.
template <typename T, typename Name>
void choose_list(std::string &args, const char *key, T one, const T *list, T none, Name name) {
  // T is deduced from the single value, the list and the terminator alike, so the three must have
  // the same type; callers therefore convert the pixel and sample format terminators to int.
  if (one == none && !list) return;
  args += key;
  args += '=';
  // A single value takes precedence over the list. Without one, a list of yuv420p, nv12 and the
  // terminator under "pix_fmts" becomes "pix_fmts=yuv420p|nv12:". The closing colon lets the next
  // call append its key directly to the same string.
  if (one != none) {
    args += name(one);
  } else {
    for (const T *p = list; *p != none; p++) {
      if (p != list) args += '|';
      args += name(*p);
    }
  }
  args += ':';
}

void choose_channel_layouts(const OutputFilterPriv *ofp, std::string &args) {
  // An unset layout has no channels and fails this check, which leads on to the list of allowed
  // layouts. That list ends with an entry of zero channels.
  if (av_channel_layout_check(&ofp->ch_layout)) {
    args += "channel_layouts=" + layout_describe(&ofp->ch_layout) + ':';
    return;
  }
  if (!ofp->ch_layouts) return;
  args += "channel_layouts=";
  for (const AVChannelLayout *p = ofp->ch_layouts; p->nb_channels; p++) {
    if (p != ofp->ch_layouts) args += '|';
    args += layout_describe(p);
  }
  args += ':';
}

// --- outputs

int configure_output_video_filter(OutputFilterPriv *ofp, AVFilterGraph *graph, AVFilterInOut *out) {
  POutputStream ost = ofp->ost;
  POutputFile of = ost->file_;
  AVFilterContext *last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;

  // The sink is created first but linked last: the chain runs from the parsed graph's open output
  // through the optional scale, format and trim filters into ofp->filter.
  int ret = create_filter(&ofp->filter, "buffersink", Format("out_%d_%d", of->index, ost->index), "", graph);
  if (ret < 0) return ret;

  // One known dimension is enough. A width of 1280 with a height of 0 gives "1280:0", and the
  // scale filter takes 0 as the input's own size. The stream's scaler options follow as further
  // ":key=value" pairs.
  if ((ofp->width || ofp->height) && ost->autoscale) {
    std::string args = Format("%d:%d", ofp->width, ofp->height);
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(ost->sws_dict, e))) args += Format(":%s=%s", e->key, e->value);

    AVFilterContext *filter;
    ret = create_filter(&filter, "scale", Format("scaler_out_%d_%d", of->index, ost->index), args, graph);
    if (ret < 0) return ret;
    ret = avfilter_link(last_filter, pad_idx, filter, 0);
    if (ret < 0) return ret;
    last_filter = filter;
    pad_idx = 0;
  }

  std::string format_args;
  choose_list(format_args, "pix_fmts", ofp->format, ofp->formats, int{AV_PIX_FMT_NONE}, pix_fmt_name);
  choose_list(format_args, "color_spaces", ofp->color_space, ofp->color_spaces, AVCOL_SPC_UNSPECIFIED,
              color_space_name);
  choose_list(format_args, "color_ranges", ofp->color_range, ofp->color_ranges, AVCOL_RANGE_UNSPECIFIED,
              color_range_name);
  // With no constraint at all the filter is left out, and format negotiation is free to choose.
  if (!format_args.empty()) {
    AVFilterContext *filter;
    ret = create_filter(&filter, "format", "format", format_args, graph);
    if (ret < 0) return ret;
    ret = avfilter_link(last_filter, pad_idx, filter, 0);
    if (ret < 0) return ret;
    last_filter = filter;
    pad_idx = 0;
  }

  // The trim applies the output file's own time range, separately from the trim behind each
  // input's source.
  ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx,
                    Format("trim_out_%d_%d", of->index, ost->index));
  if (ret < 0) return ret;

  return avfilter_link(last_filter, pad_idx, ofp->filter, 0);
}

int configure_output_audio_filter(OutputFilterPriv *ofp, AVFilterGraph *graph, AVFilterInOut *out) {
  POutputStream ost = ofp->ost;
  POutputFile of = ost->file_;
  AVFilterContext *last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;

  int ret = create_filter(&ofp->filter, "abuffersink", Format("out_%d_%d", of->index, ost->index), "", graph);
  if (ret < 0) return ret;
  // Lets the sink accept any channel count, including audio whose channel layout is unknown.
  ret = av_opt_set_int(ofp->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) return ret;

  std::string args;
  choose_list(args, "sample_fmts", ofp->format, ofp->formats, int{AV_SAMPLE_FMT_NONE}, sample_fmt_name);
  // A sample rate of 0 means both "not set" and "end of list".
  choose_list(args, "sample_rates", ofp->sample_rate, ofp->sample_rates, 0, rate_text);
  choose_channel_layouts(ofp, args);
  if (!args.empty()) {
    AVFilterContext *format;
    ret = create_filter(&format, "aformat", Format("format_out_%d_%d", of->index, ost->index), args, graph);
    if (ret < 0) return ret;
    ret = avfilter_link(last_filter, pad_idx, format, 0);
    if (ret < 0) return ret;
    last_filter = format;
    pad_idx = 0;
  }

  // The silence that apad appends can be endless, so it is added only when the file stops with its
  // shortest stream and also has a video stream that can end first.
  if (ost->apad && of->shortest) {
    bool have_video = false;
    for (int i = 0; i < of->nb_streams && !have_video; i++)
      have_video = of->streams[i]->type_ == AVMEDIA_TYPE_VIDEO;
    if (have_video) {
      ff_log(ofp->graph, AV_LOG_INFO, "%s is forwarded to lavfi similarly to -af %s=%s.\n", "-apad", "apad",
             ost->apad);
      AVFilterContext *apad;
      ret = create_filter(&apad, "apad", "apad", ost->apad, graph);
      if (ret < 0) return ret;
      ret = avfilter_link(last_filter, pad_idx, apad, 0);
      if (ret < 0) return ret;
      last_filter = apad;
      pad_idx = 0;
    }
  }

  // The trim sits behind apad so that the recording time limits the added silence too.
  ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx,
                    Format("trim for output stream %d:%d", of->index, ost->index));
  if (ret < 0) return ret;

  return avfilter_link(last_filter, pad_idx, ofp->filter, 0);
}

int configure_output_filter(PFilterGraph fg, AVFilterGraph *graph, POutputFilter ofilter, AVFilterInOut *out) {
  // An output without a stream has no file or stream index to build names from and no target
  // format, so the configuration stops here.
  if (!ofilter->ost) {
    ff_log(fgp_from_fg(fg), AV_LOG_FATAL, "Filter %s has an unconnected output\n", NotNull(ofilter->name));
    return AVERROR(EINVAL);
  }
  switch (avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
      return configure_output_video_filter(ofp_from_ofilter(ofilter), graph, out);
    case AVMEDIA_TYPE_AUDIO:
      return configure_output_audio_filter(ofp_from_ofilter(ofilter), graph, out);
    default:
      throw FFmpegException("Never occur.");
  }
}

// --- inputs

void sub2video_prepare(InputFilterPriv *ifp) {
  // A new buffer source has seen no subtitle pictures yet, so the state starts over. INT64_MIN
  // lies before any real time stamp.
  ifp->sub2video.last_pts = INT64_MIN;
  ifp->sub2video.end_pts = INT64_MIN;
  ifp->sub2video.initialize = 1;
}

// The filters that undo the rotation and flips of the input's display
// matrix, behind (last_filter, pad_idx).
int insert_rotation(InputFilterPriv *ifp, AVFilterContext **last_filter, int *pad_idx) {
  const int32_t *displaymatrix = ifp->displaymatrix;
  // An angle within one degree of a quarter turn counts as that quarter turn: 89.5 is handled as
  // 90. Transposing and flipping only move pixels, whereas the rotate filter has to interpolate.
  const double theta = get_rotation(displaymatrix);
  int ret = 0;

  if (std::fabs(theta - 90) < 1.0) {
    // At the same angle, the sign of a matrix element tells a plain turn from one combined with a
    // flip, and transpose does both in one step.
    ret = insert_filter(last_filter, pad_idx, "transpose", displaymatrix[3] > 0 ? "cclock_flip" : "clock");
  } else if (std::fabs(theta - 180) < 1.0) {
    // Both signs are negative for a plain half turn, which takes both flips. If only one is
    // negative the picture is mirrored, and one flip is enough.
    if (displaymatrix[0] < 0) ret = insert_filter(last_filter, pad_idx, "hflip", "");
    if (ret >= 0 && displaymatrix[4] < 0) ret = insert_filter(last_filter, pad_idx, "vflip", "");
  } else if (std::fabs(theta - 270) < 1.0) {
    ret = insert_filter(last_filter, pad_idx, "transpose", displaymatrix[3] < 0 ? "clock_flip" : "cclock");
  } else if (std::fabs(theta) > 1.0) {
    // The rotate filter takes an expression in radians, so 45 degrees becomes "45.000000*PI/180".
    // c_fixed keeps the decimal point independent of the locale.
    ret = insert_filter(last_filter, pad_idx, "rotate", c_fixed(theta) + "*PI/180");
  } else if (std::fabs(theta) < 1.0) {
    if (displaymatrix[4] < 0) ret = insert_filter(last_filter, pad_idx, "vflip", "");
  }
  return ret;
}

int configure_input_video_filter(PFilterGraph fg, AVFilterGraph *graph, InputFilterPriv *ifp, AVFilterInOut *in) {
  // Only the hardware frames context travels in this structure, as it cannot be written as text;
  // the other properties go into args. Fields left at their defaults do not override those.
  AVBufferSrcParameters *par = av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);

  // A subtitle input reaches the graph as video, so ifp->type says video while type_src still says
  // subtitle.
  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) sub2video_prepare(ifp);

  AVRational sar = ifp->sample_aspect_ratio;
  // A zero denominator is no valid ratio; 0/1 is FFmpeg's way of saying that the aspect ratio is
  // unknown.
  if (!sar.den) sar = AVRational{0, 1};
  std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:colorspace=%d:range=%d",
                            ifp->width, ifp->height, ifp->format, ifp->time_base.num, ifp->time_base.den, sar.num,
                            sar.den, static_cast<int>(ifp->color_space), static_cast<int>(ifp->color_range));
  const AVRational fr = ifp->opts.framerate;
  if (fr.num && fr.den) args += Format(":frame_rate=%d/%d", fr.num, fr.den);

  int ret = create_filter(&ifp->filter, "buffer",
                          Format("graph %d input from stream %s", fg->index, NotNull(ifp->opts.name)), args, graph);
  if (ret >= 0) {
    par->hw_frames_ctx = ifp->hw_frames_ctx;  // borrowed: the source takes its own reference
    ret = av_buffersrc_parameters_set(ifp->filter, par);
  }
  // Freed before ret is checked, so that success and failure both release it.
  av_freep(&par);
  if (ret < 0) return ret;

  AVFilterContext *last_filter = ifp->filter;
  int pad_idx = 0;

  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ifp->format));
  QUILLON_ASSERT(desc, kModule);

  // Hardware frames keep their pixels in device memory, which the software transpose, flip and
  // rotate filters cannot process, so rotation is skipped for them.
  if ((ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
    ret = insert_rotation(ifp, &last_filter, &pad_idx);
    if (ret < 0) return ret;
  }

  // trim_end_us is handed over as insert_trim's duration, so it acts as a maximum length and not
  // as an end position.
  ret = insert_trim(ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last_filter, &pad_idx,
                    Format("trim_in_%s", NotNull(ifp->opts.name)));
  if (ret < 0) return ret;

  // Pad 0 is right whether or not filters were inserted: the source has a single output, and the
  // insert helpers reset pad_idx to 0.
  return avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

int configure_input_audio_filter(PFilterGraph fg, AVFilterGraph *graph, InputFilterPriv *ifp, AVFilterInOut *in) {
  std::string args = Format("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ifp->time_base.num, ifp->time_base.den,
                            ifp->sample_rate, sample_fmt_name(ifp->format));
  // A layout that is invalid or has no known channel order cannot be described usefully, so only
  // the count is passed, for example ":channels=6".
  if (av_channel_layout_check(&ifp->ch_layout) && ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    args += ":channel_layout=" + layout_describe(&ifp->ch_layout);
  else
    args += Format(":channels=%d", ifp->ch_layout.nb_channels);

  int ret = create_filter(&ifp->filter, "abuffer", Format("graph_%d_in_%s", fg->index, NotNull(ifp->opts.name)),
                          args, graph);
  if (ret < 0) return ret;

  AVFilterContext *last_filter = ifp->filter;
  int pad_idx = 0;
  ret = insert_trim(ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last_filter, &pad_idx,
                    Format("trim for input stream %s", NotNull(ifp->opts.name)));
  if (ret < 0) return ret;

  return avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

int configure_input_filter(PFilterGraph fg, AVFilterGraph *graph, PInputFilter ifilter, AVFilterInOut *in) {
  InputFilterPriv *ifp = ifp_from_ifilter(ifilter);
  switch (ifp->type) {
    case AVMEDIA_TYPE_VIDEO:
      return configure_input_video_filter(fg, graph, ifp, in);
    case AVMEDIA_TYPE_AUDIO:
      return configure_input_audio_filter(fg, graph, ifp, in);
    default:
      throw FFmpegException("Never occur.");
  }
}

// A buffer source: no inputs, and the filter "buffer" or "abuffer".
bool filter_is_buffersrc(const AVFilterContext *f) {
  return f->nb_inputs == 0 && (!std::strcmp(f->filter->name, "buffer") || !std::strcmp(f->filter->name, "abuffer"));
}

// The graph only passes metadata through (besides its sources and sinks).
int graph_is_meta(AVFilterGraph *graph) {
  for (unsigned i = 0; i < graph->nb_filters; i++) {
    const AVFilterContext *f = graph->filters[i];
    // Sinks are recognised by having no outputs. A single other filter without the metadata-only
    // flag makes the result 0, and fg_output_step then clears the decoder's bit depth on every
    // frame it passes on.
    if (!((f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) || f->nb_outputs == 0 || filter_is_buffersrc(f)))
      return 0;
  }
  return 1;
}

// The graph's settings from the task and the output stream: thread counts,
// scaler and resampler options.
int configure_graph_settings(TCustomFFmpeg *Self, PFilterGraph fg, AVFilterGraph *graph) {
  FilterGraphPriv *fgp = fgp_from_fg(fg);
  // A complex graph may feed several outputs, so no single stream's options can apply to it; it
  // gets only the task's thread count. A simple graph takes its settings from its first output's
  // stream.
  if (!fgp->is_simple) {
    graph->nb_threads = Self->Ffilter_complex_nbthreads;
    return 0;
  }

  POutputStream ost = fg->outputs[0]->ost;
  // The task's thread setting comes first and an error in it is reported. Otherwise the encoder's
  // "threads" option is tried, and a value that the graph refuses is ignored.
  if (Self->Ffilter_nbthreads) {
    int ret = av_opt_set(graph, "threads", Self->Ffilter_nbthreads, 0);
    if (ret < 0) return ret;
  } else if (ost) {
    if (const AVDictionaryEntry *e = av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
      av_opt_set(graph, "threads", e->value, 0);
  }
  if (!ost) return 0;

  if (av_dict_count(ost->sws_dict)) {
    char *args = nullptr;
    int ret = av_dict_get_string(ost->sws_dict, &args, '=', ':');
    if (ret < 0) return ret;
    // The graph takes ownership of the new string and frees it with itself, so the old one is
    // released first.
    av_freep(&graph->scale_sws_opts);
    graph->scale_sws_opts = args;
  }
  if (av_dict_count(ost->swr_opts)) {
    char *args = nullptr;
    if (av_dict_get_string(ost->swr_opts, &args, '=', ':') >= 0) {
      // av_opt_set copies the string, unlike the direct assignment above, so args is freed here.
      av_opt_set(graph, "aresample_swr_opts", args, 0);
      av_free(args);
    }
  }
  return 0;
}

int configure_filtergraph_locked(TCustomFFmpeg *Self, PFilterGraph fg, FilterGraphThread *fgt) {
  FilterGraphPriv *fgp = fgp_from_fg(fg);

  // Stored in fgt at once, so that configure_filtergraph can free the graph whichever later step
  // fails.
  fgt->graph = avfilter_graph_alloc();
  if (!fgt->graph) return AVERROR(ENOMEM);
  AVFilterGraph *graph = fgt->graph;

  // Must run before parsing, because the thread count has to be set before any filter is added and
  // the scaler options are used as filters are created.
  int ret = configure_graph_settings(Self, fg, graph);
  if (ret < 0) return ret;

  AVFilterInOut *inputs = nullptr, *outputs = nullptr;
  {
    AVBufferRef *hw_device = hw_device_for_filter(Self->Ffilter_hw_device);
    ret = graph_parse(graph, fgp->graph_desc, &inputs, &outputs, hw_device, Self);
    // The reference is needed only while parsing and is released whether or not that succeeded.
    av_buffer_unref(&hw_device);
  }

  if (ret >= 0) {
    int i = 0;
    // The n-th open input of the parsed description belongs to fg->inputs[n], so both must keep
    // the same order. The assertion catches a description with more open pads than the record has
    // inputs; outputs are matched the same way below.
    for (AVFilterInOut *cur = inputs; cur && ret >= 0; cur = cur->next, i++) {
      QUILLON_ASSERT(i < fg->nb_inputs, kModule);
      ret = configure_input_filter(fg, graph, fg->inputs[i], cur);
    }
  }
  if (ret >= 0) {
    int i = 0;
    for (AVFilterInOut *cur = outputs; cur && ret >= 0; cur = cur->next, i++) {
      QUILLON_ASSERT(i < fg->nb_outputs, kModule);
      ret = configure_output_filter(fg, graph, fg->outputs[i], cur);
    }
  }
  // This frees only the lists of open pads, on success and failure alike; the filters stay in the
  // graph.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ret < 0) return ret;

  // Has to be set before avfilter_graph_config, which negotiates the formats and inserts
  // conversion filters where they are needed.
  if (fgp->disable_conversions) avfilter_graph_set_auto_convert(graph, AVFILTER_AUTO_CONVERT_NONE);
  ret = avfilter_graph_config(graph, nullptr);
  if (ret < 0) return ret;

  // Done after the configuration so that automatically inserted conversion filters are counted as
  // well.
  fgp->is_meta = graph_is_meta(graph);

  // What the sinks will produce.
  for (int i = 0; i < fg->nb_outputs; i++) {
    OutputFilterPriv *ofp = ofp_from_ofilter(fg->outputs[i]);
    AVFilterContext *sink = ofp->filter;

    // These fields held the output's wishes until now and are overwritten with the negotiated
    // result. Left unchanged, they act as fixed values if the graph is configured again:
    // choose_list prefers the single format, and the scaler uses the stored size.
    ofp->format = av_buffersink_get_format(sink);
    ofp->width = av_buffersink_get_w(sink);
    ofp->height = av_buffersink_get_h(sink);
    ofp->color_space = av_buffersink_get_colorspace(sink);
    ofp->color_range = av_buffersink_get_color_range(sink);

    // The time base and frame rate are fixed once the first frame has
    // chosen them.
    if (!ofp->tb_out_locked) {
      const AVRational fr = av_buffersink_get_frame_rate(sink);
      // The sink's rate only fills a gap; a frame rate that is already set is kept.
      if (ofp->fps.framerate.num <= 0 && ofp->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
        ofp->fps.framerate = fr;
      // Provisional until choose_out_timebase locks it. If no frame ever arrives, close_output
      // still uses this value for its parameters-only frame.
      ofp->tb_out = av_buffersink_get_time_base(sink);
    }
    ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
    ofp->sample_rate = av_buffersink_get_sample_rate(sink);
    // A layout may own an allocated channel map, which would leak if the getter simply overwrote
    // it.
    av_channel_layout_uninit(&ofp->ch_layout);
    ret = av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
    if (ret < 0) return ret;
  }

  // The frames that waited for the configuration, oldest first.
  for (int i = 0; i < fg->nb_inputs; i++) {
    InputFilterPriv *ifp = ifp_from_ifilter(fg->inputs[i]);
    AVFrame *tmp;
    // Reading fails once the queue is empty, which ends the loop. A frame that has been read
    // belongs to this loop, so it is freed before ret is checked.
    while (av_fifo_read(ifp->frame_queue, &tmp, 1) >= 0) {
      if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        ret = sub2video_frame(ifp, tmp, false);
      } else {
        ret = av_buffersrc_add_frame(ifp->filter, tmp);
      }
      av_frame_free(&tmp);
      if (ret < 0) return ret;
    }
  }

  // Inputs that ended before the configuration end again in the new graph.
  bool have_input_eof = false;
  for (int i = 0; i < fg->nb_inputs; i++) {
    if (!fgt->eof_in || !fgt->eof_in[i]) continue;
    // A null frame marks the end of the stream. It has to follow the queued frames above, since a
    // source accepts nothing after its end. eof_in may itself be null, in which case no input has
    // ended.
    ret = av_buffersrc_add_frame(ifp_from_ifilter(fg->inputs[i])->filter, nullptr);
    if (ret < 0) return ret;
    have_input_eof = true;
  }
  if (have_input_eof) {
    // Make sure the end of stream reaches the outputs.
    ret = avfilter_graph_request_oldest(graph);
    // EAGAIN and end of file are normal answers here: the graph needs more input, or it has
    // finished.
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) return ret;
  }
  return 0;
}

}  // namespace

void cleanup_filtergraph(PFilterGraph fg, FilterGraphThread *fgt) {
  // The pointers are cleared first because the filters they name are destroyed with the graph. A
  // graph that is still null is accepted, so this also works before the first configuration.
  for (int i = 0; i < fg->nb_outputs; i++) ofp_from_ofilter(fg->outputs[i])->filter = nullptr;
  for (int i = 0; i < fg->nb_inputs; i++) ifp_from_ifilter(fg->inputs[i])->filter = nullptr;
  avfilter_graph_free(&fgt->graph);
}

int configure_filtergraph(TCustomFFmpeg *Self, PFilterGraph fg, FilterGraphThread *fgt) {
  // The scope lasts until the function returns, so parsing, option setting and feeding the queued
  // frames all run under it.
  TCLocaleScope c_locale;
  // A graph is never altered in place: each configuration drops the old one and builds anew from
  // the description.
  cleanup_filtergraph(fg, fgt);
  const int ret = configure_filtergraph_locked(Self, fg, fgt);
  if (ret < 0) cleanup_filtergraph(fg, fgt);
  return ret < 0 ? ret : 0;
}

int ifilter_parameters_from_frame(PInputFilter ifilter, const AVFrame *frame) {
  InputFilterPriv *ifp = ifp_from_ifilter(ifilter);

  // Takes a new reference and drops the old one; a software frame, which has no context, clears
  // the field.
  int ret = av_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
  if (ret < 0) return ret;

  // Audio counts in samples, so 48000 Hz gives 1/48000. With the constant frame rate flag the base
  // is one frame, so 25/1 gives 1/25. Otherwise the frame's own time base is used.
  if (ifp->type == AVMEDIA_TYPE_AUDIO)
    ifp->time_base = AVRational{1, frame->sample_rate};
  else if (ifp->opts.flags & IFILTER_FLAG_CFR)
    ifp->time_base = av_inv_q(ifp->opts.framerate);
  else
    ifp->time_base = frame->time_base;

  ifp->format = frame->format;
  ifp->width = frame->width;
  ifp->height = frame->height;
  ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
  ifp->color_space = frame->colorspace;
  ifp->color_range = frame->color_range;
  ifp->sample_rate = frame->sample_rate;
  ret = av_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;

  const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
  // The size check keeps memcpy from reading past side data that is too short for a full matrix;
  // such data counts as absent.
  if (sd && sd->size >= sizeof ifp->displaymatrix) std::memcpy(ifp->displaymatrix, sd->data, sizeof ifp->displaymatrix);
  ifp->displaymatrix_present = sd && sd->size >= sizeof ifp->displaymatrix;
  return 0;
}

}  // namespace FFmpegFilter
}  // namespace quillon

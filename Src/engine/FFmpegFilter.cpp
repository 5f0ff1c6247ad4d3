// Filter graphs: creating a graph's records from its description, binding
// its inputs to input streams or loopback decoders and its outputs to
// encoders, parsing descriptions (with options loaded from files), and
// freeing graphs. See FFmpegFilter.h.
#include "FFmpegFilter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AVCodecStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "NumericLocale.h"

namespace quillon {
// Turns a filter description into the records of a graph and ties both ends of it to the rest of
// the task. fg_create parses the description once in a throw-away graph, notes each open input and
// output as an InputFilterPriv or OutputFilterPriv, and registers the graph with the scheduler.
// The bind functions then store what the decoder or encoder needs in those records and connect the
// scheduler nodes, so they need the sch_idx set at the end of fg_create. A simple graph is bound
// at once by init_simple_filtergraph, while fg_finalise_bindings binds the inputs of a complex one
// that are still free and requires its outputs to be bound already. Errors come back as negative
// codes and leave a partly built graph in the task's array, for fg_free to release.
inline namespace FFmpegFilter {

namespace {

constexpr const char *kModule = "FFmpegFilter";

// ---------------------------------------------------------------------------
// Logging class

const char *fg_item_name(void *obj) { return static_cast<FilterGraphPriv *>(obj)->log_name; }

// fg_item_name reads log_name each time it is called, so the new name that init_simple_filtergraph
// writes later takes effect without touching this class. The object given to it must be a
// FilterGraphPriv.
const AVClass fg_class = {
    .class_name = "FilterGraph",
    .item_name = fg_item_name,
    .option = nullptr,
    .version = AV_VERSION_INT(59, 8, 100),
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_FILTER,
};

const char *media_type_name(AVMediaType type) { return NotNull(av_get_media_type_string(type), "unknown"); }

std::string err_text(int err) { return print_error(err); }

// ---------------------------------------------------------------------------
// Inputs and outputs

InputFilterPriv *ifilter_alloc(PFilterGraph fg) {
  // Appends to the graph's array and raises nb_inputs, so a failure further down still leaves the
  // input where fg_free finds it.
  auto *ifp = static_cast<InputFilterPriv *>(allocate_array_elem(&fg->inputs, sizeof(InputFilterPriv),
                                                                 &fg->nb_inputs));
  if (!ifp) return nullptr;
  ifp->graph = fg;
  // The count already includes the new input, so the first one gets index 0. The scheduler
  // connection uses this index, which must therefore match the order in fg->inputs.
  ifp->index = fg->nb_inputs - 1;
  // Zero is a real pixel and sample format in FFmpeg, so unknown has to be negative;
  // ifilter_has_all_input_formats tests for exactly that.
  ifp->format = -1;
  ifp->color_space = AVCOL_SPC_UNSPECIFIED;
  ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
  // Holds frame pointers, not frames. It starts with room for 8 and grows on demand, and fg_free
  // frees whatever frames are still queued.
  ifp->frame_queue = av_fifo_alloc2(8, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
  if (!ifp->frame_queue) return nullptr;  // the half-made input goes with the graph
  return ifp;
}

OutputFilterPriv *ofilter_alloc(PFilterGraph fg) {
  auto *ofp = static_cast<OutputFilterPriv *>(allocate_array_elem(&fg->outputs, sizeof(OutputFilterPriv),
                                                                  &fg->nb_outputs));
  if (!ofp) return nullptr;
  ofp->graph = fg;
  // As for inputs, -1 keeps "any format" apart from format 0. ofilter_bind_ost replaces it only
  // when the encoder context already names a format.
  ofp->format = -1;
  ofp->color_space = AVCOL_SPC_UNSPECIFIED;
  ofp->color_range = AVCOL_RANGE_UNSPECIFIED;
  ofp->index = fg->nb_outputs - 1;
  return ofp;
}

// "filter:pad" for a filter with one pad on that side, else the filter's name.
char *describe_filter_link(const AVFilterInOut *inout, bool is_input) {
  // The string is newly allocated and belongs to the caller; null means out of memory. A scale
  // filter, with its single input pad "default", gives "scale:default", while overlay, with two
  // inputs, gives just "overlay".
  const AVFilterContext *ctx = inout->filter_ctx;
  const AVFilterPad *pads = is_input ? ctx->input_pads : ctx->output_pads;
  unsigned nb_pads = is_input ? ctx->nb_inputs : ctx->nb_outputs;
  if (nb_pads > 1) return av_strdup(ctx->filter->name);
  return av_strdup(Format("%s:%s", ctx->filter->name, NotNull(avfilter_pad_get_name(pads, inout->pad_idx))).c_str());
}

// Feeds a graph input from an input stream's decoder. An input can be bound once only: the flag is
// set before the checks, so a second call trips the assertion even after a failed first one.
int ifilter_bind_ist(TCustomFFmpeg *Self, PInputFilter ifilter, PInputStream ist) {
  InputFilterPriv *ifp = ifp_from_ifilter(ifilter);
  FilterGraphPriv *fgp = fgp_from_fg(ifilter->graph);

  QUILLON_ASSERT(!ifp->bound, kModule);
  ifp->bound = 1;

  const AVMediaType ist_type = ist->par->codec_type;
  // The types must agree, with one exception: a subtitle stream may feed a video input, because
  // its subtitles are drawn on a canvas that enters the graph as video.
  if (ifp->type != ist_type && !(ifp->type == AVMEDIA_TYPE_VIDEO && ist_type == AVMEDIA_TYPE_SUBTITLE)) {
    ff_log(fgp, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n", media_type_name(ist_type),
           media_type_name(ifp->type));
    return AVERROR(EINVAL);
  }
  ifp->type_src = ist_type;

  // Allocated before ist_filter_add, which receives a pointer to opts and so finds the fallback
  // frame in place.
  ifp->opts.fallback = av_frame_alloc();
  if (!ifp->opts.fallback) return AVERROR(ENOMEM);

  // A result of zero or more is the decoder's scheduler index, used as the source of the
  // connection below; a negative one is an error.
  int dec_idx = ist_filter_add(Self, ist, ifilter, fgp->is_simple, &ifp->opts);
  if (dec_idx < 0) return dec_idx;
  int ret = sch_connect(fgp->sch, SCH_DEC(dec_idx), SCH_FILTER_IN(fgp->sch_idx, ifp->index));
  if (ret < 0) return ret;

  // This follows ist_filter_add because the canvas size is taken from the opts handed to it.
  // Setting the format here also makes the input count as known in ifilter_has_all_input_formats
  // before any frame has arrived.
  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
    ifp->sub2video.frame = av_frame_alloc();
    if (!ifp->sub2video.frame) return AVERROR(ENOMEM);
    ifp->width = ifp->opts.sub2video_width;
    ifp->height = ifp->opts.sub2video_height;
    // The canvas is native-endian 32-bit BGRA; its time stamps microseconds.
    ifp->format = AV_PIX_FMT_RGB32;
    ifp->time_base = AVRational{1, AV_TIME_BASE};
    ff_log(fgp, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
  }
  return 0;
}

int ifilter_bind_dec(InputFilterPriv *ifp, PDecoder dec) {
  FilterGraphPriv *fgp = fgp_from_fg(ifp->graph);

  QUILLON_ASSERT(!ifp->bound, kModule);
  ifp->bound = 1;

  // Unlike ifilter_bind_ist, this path has no subtitle exception, so the decoder's type must equal
  // the pad's type.
  if (ifp->type != dec->type_) {
    ff_log(fgp, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n", media_type_name(dec->type_),
           media_type_name(ifp->type));
    return AVERROR(EINVAL);
  }
  ifp->type_src = ifp->type;

  // A decoder gives no parameters ahead of its first frame: the blank
  // fallback (format unknown) makes an input that ends without any frame
  // fail cleanly instead of leaving nothing to read.
  ifp->opts.fallback = av_frame_alloc();
  if (!ifp->opts.fallback) return AVERROR(ENOMEM);

  int dec_idx = dec_filter_add(dec, ifp, &ifp->opts);
  if (dec_idx < 0) return dec_idx;
  return sch_connect(fgp->sch, SCH_DEC(dec_idx), SCH_FILTER_IN(fgp->sch_idx, ifp->index));
}

// What the encoder takes of one kind (AV_CODEC_CONFIG_*), asked as its
// context will be once the stream's options are applied: under the strict
// compliance they give it (mjpeg takes limited range only below normal
// compliance). Nil when anything; the list is the codec's own.
const void *enc_config(POutputStream ost, AVCodecConfig config) {
  AVCodecContext *enc_ctx = ost->enc_ctx;
  const int strict = enc_ctx->strict_std_compliance;
  encoder_option_value(ost, "strict", &enc_ctx->strict_std_compliance);  // a bad value fails the open
  const void *list = enc_supported_config(enc_ctx, nullptr, config);
  // The strict value was changed only for the query. Restoring it leaves the context as it was
  // found, so repeated queries do not affect each other.
  enc_ctx->strict_std_compliance = strict;
  return list;
}

// Settles the one layout an audio output must have. ofilter_bind_ost calls it only when the
// encoder context has a channel count above zero; with no count it hands over the whole list of
// layouts instead.
int set_channel_layout(OutputFilterPriv *ofp, POutputStream ost) {
  const AVCodecContext *enc_ctx = ost->enc_ctx;
  if (enc_ctx->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    return av_channel_layout_copy(&ofp->ch_layout, &enc_ctx->ch_layout);

  // Only the channel count is known: the encoder's first layout of that
  // count, else FFmpeg's default layout for it.
  const int nb_channels = enc_ctx->ch_layout.nb_channels;
  if (const auto *layouts = static_cast<const AVChannelLayout *>(enc_config(ost, AV_CODEC_CONFIG_CHANNEL_LAYOUT))) {
    // The list ends at a layout of 0 channels. For a count of 6 and a list of mono, stereo and
    // 5.1, the first two are passed over and 5.1 is copied.
    for (; layouts->nb_channels; layouts++)
      if (layouts->nb_channels == nb_channels) return av_channel_layout_copy(&ofp->ch_layout, layouts);
  }
  // Reached when the encoder gives no list or none of its layouts has the count; 2 channels then
  // become stereo.
  av_channel_layout_default(&ofp->ch_layout, nb_channels);
  return 0;
}

// The colour space and range of a video output: the user's (-colorspace,
// -color_range), else what the encoder takes; the graph converts the pixels
// to them, and the encoder judges the frames it gets. A value the option
// does not take fails here, as the open would.
int bind_colours(OutputFilterPriv *ofp, POutputStream ost) {
  // The options are read into local copies that start from the context's values, so the encoder
  // context itself is not changed.
  int space = ost->enc_ctx->colorspace, range = ost->enc_ctx->color_range;
  int ret = encoder_option_value(ost, "colorspace", &space);
  if (ret >= 0) ret = encoder_option_value(ost, "color_range", &range);
  if (ret < 0) return ret;
  ofp->color_space = static_cast<AVColorSpace>(space);
  // A list is stored only when no single value is set, so the single value and the list never
  // compete. The range below follows the same rule.
  if (ofp->color_space == AVCOL_SPC_UNSPECIFIED)
    ofp->color_spaces = static_cast<const AVColorSpace *>(enc_config(ost, AV_CODEC_CONFIG_COLOR_SPACE));
  ofp->color_range = static_cast<AVColorRange>(range);
  if (ofp->color_range == AVCOL_RANGE_UNSPECIFIED)
    ofp->color_ranges = static_cast<const AVColorRange *>(enc_config(ost, AV_CODEC_CONFIG_COLOR_RANGE));
  return 0;
}

// Chooses the source of a complex graph's input from its label: "dec:N" names a loopback decoder,
// any other label names an input file and stream, and no label means an unused stream of the right
// type.
int fg_complex_bind_input(TCustomFFmpeg *Self, PFilterGraph fg, PInputFilter ifilter) {
  FilterGraphPriv *fgp = fgp_from_fg(fg);
  InputFilterPriv *ifp = ifp_from_ifilter(ifilter);
  PInputStream ist = nullptr;

  // This test has to come before the file index is parsed: strtol finds no digits in "dec:1" and
  // returns 0, which would pass for file 0.
  if (ifp->linklabel && std::strncmp(ifp->linklabel, "dec:", 4) == 0) {
    char *p;
    long dec_idx = std::strtol(ifp->linklabel + 4, &p, 0);
    // The index is kept as a long until it is known to be in range, so a huge number cannot wrap
    // into a valid one. It is clamped to int only for the message.
    if (dec_idx < 0 || dec_idx >= Self->Fnb_decoders) {
      ff_log(fgp, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n",
             static_cast<int>(dec_idx < INT_MIN ? INT_MIN : dec_idx > INT_MAX ? INT_MAX : dec_idx), fgp->graph_desc);
      return AVERROR(EINVAL);
    }
    int ret = ifilter_bind_dec(ifp, Self->Fdecoders[dec_idx]);
    if (ret < 0)
      ff_log(fgp, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n", NotNull(ifilter->name));
    return ret;
  }

  if (ifp->linklabel) {
    char *p;
    // For "1:a:0" the file index is 1 and p stops at ":a:0"; skipping the colon leaves "a:0" as
    // the stream specifier.
    long file_idx = std::strtol(ifp->linklabel, &p, 0);
    if (file_idx < 0 || file_idx >= Self->Fnb_input_files) {
      ff_log(fgp, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
             static_cast<int>(file_idx < INT_MIN ? INT_MIN : file_idx > INT_MAX ? INT_MAX : file_idx),
             fgp->graph_desc);
      return AVERROR(EINVAL);
    }
    PInputFile f = Self->Finput_files[file_idx];
    if (*p == ':') p++;
    // The first stream that fits wins, in file order. The media type is checked before the
    // specifier, so a label matching streams of several types picks one that this pad can take.
    for (int i = 0; i < f->nb_streams; i++) {
      PInputStream cand = f->streams[i];
      const AVMediaType type = cand->par->codec_type;
      if (type != ifp->type && !(type == AVMEDIA_TYPE_SUBTITLE && ifp->type == AVMEDIA_TYPE_VIDEO)) continue;
      // Only 1 counts as a match. Both 0 and a negative result pass the stream over, and if none
      // is left the error below reports the specifier.
      if (check_stream_specifier(f->ctx, cand->st, p) == 1) {
        ist = cand;
        break;
      }
    }
    if (!ist) {
      ff_log(fgp, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", p,
             fgp->graph_desc);
      return AVERROR(EINVAL);
    }
    ff_log(fgp, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", ifp->linklabel,
           ist->file_->index, ist->index);
  } else {
    // Without a label the media type is the only guide, so the result depends on which streams are
    // already in use and thus on the order in which inputs are bound.
    ist = ist_find_unused(Self, ifp->type);
    if (!ist) {
      ff_log(fgp, AV_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %s\n",
             NotNull(ifilter->name));
      return AVERROR(EINVAL);
    }
    ff_log(fgp, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->index,
           ist->file_->index, ist->index);
  }

  int ret = ifilter_bind_ist(Self, ifilter, ist);
  if (ret < 0)
    ff_log(fgp, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
           NotNull(ifilter->name));
  return ret;
}

// ---------------------------------------------------------------------------
// Parsing

// The whole content of the file at path into *data (av_malloc'ed) and *len.
int read_binary(const char *path, uint8_t **data, int *len, const TReadIO &rio) {
  *data = nullptr;
  *len = 0;

  AVIOContext *io = nullptr;
  rio.Stamp();
  int ret = avio_open2(&io, path, AVIO_FLAG_READ, rio.int_cb, nullptr);
  if (ret < 0) {
    ff_log(nullptr, AV_LOG_ERROR, "Cannot open file \"%s\": %s\n", path, err_text(ret));
    return ret;
  }

  const int64_t fsize = avio_size(io);
  // avio_read takes its length as an int, which sets the upper limit. A negative size means the
  // source cannot tell its length, so it cannot be read whole this way.
  if (fsize < 0 || fsize > INT_MAX) {
    ff_log(nullptr, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
    ret = AVERROR(EIO);
  } else if (!(*data = static_cast<uint8_t *>(av_malloc(fsize)))) {
    ret = AVERROR(ENOMEM);
  } else {
    rio.Stamp();
    ret = avio_read(io, *data, static_cast<int>(fsize));
    // A short read is a failure too: 60 bytes out of 100 give EIO, so the caller never gets part
    // of a value.
    if (ret != fsize) {
      ff_log(nullptr, AV_LOG_ERROR, "Error reading file %s\n", path);
      ret = ret < 0 ? ret : AVERROR(EIO);
    } else {
      *len = static_cast<int>(fsize);
      ret = 0;
    }
  }

  avio_close(io);
  // On failure the buffer is freed and both results are reset, so the caller has nothing to
  // release.
  if (ret < 0) {
    av_freep(data);
    *len = 0;
  }
  return ret;
}

// Sets one option of a filter. An option unknown under its name that begins
// with '/' names a file holding the value: read byte for byte for a binary
// option, as text otherwise.
int filter_opt_apply(AVFilterContext *f, const char *key, const char *val, const TReadIO &io) {
  // The key is tried exactly as written first; the file form is considered only when no option has
  // that name. With key "/text" and value "cap.txt", the content of cap.txt becomes the value of
  // "text".
  int ret = av_opt_set(f, key, val, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0) return 0;

  if (ret == AVERROR_OPTION_NOT_FOUND && key[0] == '/') {
    // The option is looked up before the file is opened, because its type decides how the file is
    // read. If this name is unknown too, ret keeps the first error, which is reported below under
    // the original key.
    const AVOption *o = av_opt_find(f, key + 1, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
    if (o) {
      if (o->type == AV_OPT_TYPE_BINARY) {
        uint8_t *data;
        int len;
        ret = read_binary(val, &data, &len, io);
        if (ret < 0) {
          ff_log(nullptr, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key + 1, val);
          return ret;
        }
        // av_opt_set_bin copies the bytes, so the buffer can be freed straight away, whether or
        // not the call succeeded.
        ret = av_opt_set_bin(f, key + 1, data, len, AV_OPT_SEARCH_CHILDREN);
        av_freep(&data);
      } else {
        char *data = file_read(val, io);
        if (!data) {
          ff_log(nullptr, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key + 1, val);
          return AVERROR(EIO);
        }
        ret = av_opt_set(f, key + 1, data, AV_OPT_SEARCH_CHILDREN);
        av_freep(&data);
      }
      if (ret >= 0) return 0;
    }
  }

  ff_log(nullptr, AV_LOG_ERROR, "Error applying option \"%s\" to filter \"%s\": %s\n", key, f->filter->name,
         err_text(ret));
  return ret;
}

// Applies the options of every filter in the segment and stops at the first failure. The filters
// must already have been created, which the assertion checks.
int graph_opts_apply(AVFilterGraphSegment *seg, const TReadIO &io) {
  for (size_t i = 0; i < seg->nb_chains; i++) {
    AVFilterChain *ch = seg->chains[i];
    for (size_t j = 0; j < ch->nb_filters; j++) {
      AVFilterParams *p = ch->filters[j];
      QUILLON_ASSERT(p->filter, kModule);
      const AVDictionaryEntry *e = nullptr;
      while ((e = av_dict_iterate(p->opts, e))) {
        int ret = filter_opt_apply(p->filter, e->key, e->value, io);
        if (ret < 0) return ret;
      }
      // Emptying the dictionary keeps avfilter_graph_segment_apply from applying the same options
      // again; it would reject the keys that begin with '/', which only filter_opt_apply
      // understands.
      av_dict_free(&p->opts);
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

int graph_parse(AVFilterGraph *graph, const char *desc, AVFilterInOut **inputs, AVFilterInOut **outputs,
                AVBufferRef *hw_device, TBaseFFmpeg *owner) {
  *inputs = nullptr;
  *outputs = nullptr;
  // Numbers in the description have a decimal point, whatever the locale.
  TCLocaleScope c_locale;

  AVFilterGraphSegment *seg = nullptr;
  // The segment API is used step by step, because the device references and the options loaded
  // from files must be in place after the filters exist but before they are initialised.
  int ret = avfilter_graph_segment_parse(graph, desc, 0, &seg);
  if (ret < 0) return ret;

  ret = avfilter_graph_segment_create_filters(seg, 0);
  // Filters may look at hw_device_ctx while they initialise, so the references are set before the
  // segment is applied. Each filter gets a reference of its own, and the caller keeps hw_device.
  if (ret >= 0 && hw_device) {
    for (unsigned i = 0; i < graph->nb_filters; i++) {
      AVFilterContext *f = graph->filters[i];
      if (!(f->filter->flags & AVFILTER_FLAG_HWDEVICE)) continue;
      f->hw_device_ctx = av_buffer_ref(hw_device);
      if (!f->hw_device_ctx) {
        ret = AVERROR(ENOMEM);
        break;
      }
    }
  }
  if (ret >= 0) ret = graph_opts_apply(seg, task_read_io(owner));
  // This step initialises the filters, links them and returns the pads left open.
  if (ret >= 0) ret = avfilter_graph_segment_apply(seg, 0, inputs, outputs);

  // Frees only the parsed description, on success and failure alike; the filters created from it
  // belong to graph.
  avfilter_graph_segment_free(&seg);
  return ret;
}

// A graph without inputs also gives 1, so one fed only by source filters has nothing to wait for.
int ifilter_has_all_input_formats(PFilterGraph fg) {
  for (int i = 0; i < fg->nb_inputs; i++)
    if (ifp_from_ifilter(fg->inputs[i])->format < 0) return 0;
  return 1;
}

}  // namespace FFmpegFilter

// ---------------------------------------------------------------------------
// The stage's routines that the task and the other stages call (FFmpeg.h).

inline namespace FFmpeg {

// Takes over graph_desc in every case: it is freed here if no record can be allocated, and
// otherwise belongs to the graph until fg_free. After a later error *pfg still points to the
// unfinished graph, which stays in the task's array.
int fg_create(TCustomFFmpeg *Self, PFilterGraph *pfg, char *graph_desc, Scheduler *sch) {
  if (pfg) *pfg = nullptr;
  auto *fgp = static_cast<FilterGraphPriv *>(
      allocate_array_elem(&Self->Ffiltergraphs, sizeof(FilterGraphPriv), &Self->Fnb_filtergraphs));
  if (!fgp) {
    av_freep(&graph_desc);
    return AVERROR(ENOMEM);
  }
  PFilterGraph fg = fgp;
  if (pfg) *pfg = fg;

  fg->Owner = Self;
  fg->class_ = &fg_class;
  fg->index = Self->Fnb_filtergraphs - 1;
  fgp->graph_desc = graph_desc;
  fgp->disable_conversions = !Self->Fauto_conversion_filters;
  fgp->sch = sch;
  std::snprintf(fgp->log_name, sizeof fgp->log_name, "fc#%d", fg->index);

  fgp->frame_enc = av_frame_alloc();
  if (!fgp->frame_enc) return AVERROR(ENOMEM);

  // Parsing initialises the filters, and some open files on the way
  // (movie=, metadata's file=, ...), which can wait on a peer that asks the
  // task's callbacks. A graph from the global options is built before any
  // input or output has armed the clocks, so both time-outs count from here,
  // as they do from an input's or output's open.
  const int64_t now = av_gettime_relative();
  Self->FLastRead.store(now);
  Self->FLastWrite.store(now);

  // A throw-away graph, parsed only to learn the inputs and outputs.
  AVFilterGraph *graph = avfilter_graph_alloc();
  if (!graph) return AVERROR(ENOMEM);
  // No frame ever passes through this graph, so extra worker threads would serve no purpose.
  graph->nb_threads = 1;

  AVFilterInOut *inputs = nullptr, *outputs = nullptr;
  int ret = graph_parse(graph, fgp->graph_desc, &inputs, &outputs, nullptr, Self);
  if (ret < 0) goto fail;

  for (unsigned i = 0; i < graph->nb_filters; i++) {
    const AVFilter *f = graph->filters[i]->filter;
    // The second argument 0 asks for input pads. A filter such as amix also reports none, because
    // it creates them from its options, so the flag check keeps it from being taken for a source.
    if (!avfilter_filter_pad_count(f, 0) && !(f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS)) {
      fgp->have_sources = 1;
      break;
    }
  }

  for (AVFilterInOut *cur = inputs; cur; cur = cur->next) {
    InputFilterPriv *ifp = ifilter_alloc(fg);
    if (!ifp) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
    // The label moves to the input and the list entry is cleared; otherwise avfilter_inout_free
    // below would free a string the input still uses.
    ifp->linklabel = cur->name;
    cur->name = nullptr;
    ifp->type = avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);
    if (ifp->type != AVMEDIA_TYPE_VIDEO && ifp->type != AVMEDIA_TYPE_AUDIO) {
      ff_log(fgp, AV_LOG_FATAL, "%s", "Only video and audio filters supported currently.\n");
      ret = AVERROR(ENOSYS);
      goto fail;
    }
    ifp->name = describe_filter_link(cur, true);
    if (!ifp->name) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
  }

  for (AVFilterInOut *cur = outputs; cur; cur = cur->next) {
    OutputFilterPriv *ofp = ofilter_alloc(fg);
    if (!ofp) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
    // Ownership moves here as it does for inputs; ofilter_bind_ost frees the label once the output
    // is bound.
    ofp->linklabel = cur->name;
    cur->name = nullptr;
    ofp->type_ = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
    ofp->name = describe_filter_link(cur, false);
    if (!ofp->name) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
  }

  // A description such as one ending in nullsink leaves no open output, so no encoder could be
  // attached.
  if (!fg->nb_outputs) {
    ff_log(fgp, AV_LOG_FATAL, "%s", "A filtergraph has zero outputs, this is not supported\n");
    ret = AVERROR(ENOSYS);
    goto fail;
  }

  // The scheduler is told the number of inputs and outputs, so this waits until both loops are
  // done. The returned node index is what the bind functions connect to.
  ret = sch_add_filtergraph(sch, fg->nb_inputs, fg->nb_outputs, filter_thread, fgp);
  if (ret < 0) goto fail;
  fgp->sch_idx = ret;
  // ret held the node index, which may be above 0, while callers expect 0 for success.
  ret = 0;

// Success passes through here as well: the throw-away graph and what remains of the lists go
// either way, and the names were already copied or moved into the records.
fail:
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  avfilter_graph_free(&graph);
  return ret;
}

int init_simple_filtergraph(TCustomFFmpeg *Self, PInputStream ist, POutputStream ost, char *graph_desc,
                            Scheduler *sch, unsigned sched_idx_enc) {
  PFilterGraph fg;
  int ret = fg_create(Self, &fg, graph_desc, sch);
  if (ret < 0) return ret;
  FilterGraphPriv *fgp = fgp_from_fg(fg);

  // Set before ifilter_bind_ist, which passes the flag on to ist_filter_add.
  fgp->is_simple = 1;
  // Replaces the "fc#N" name from fg_create; video output stream 1 of file 0 becomes "vf#0:1".
  std::snprintf(fgp->log_name, sizeof fgp->log_name, "%cf#%d:%d", media_type_name(ost->type_)[0],
                ost->file_->index, ost->index);

  // "split", for example, has one input but two outputs, and a simple graph has just one stream to
  // connect at each end.
  if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
    ff_log(fgp, AV_LOG_ERROR,
           "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d "
           "input(s) and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
           fgp->graph_desc, fg->nb_inputs, fg->nb_outputs);
    return AVERROR(EINVAL);
  }

  ost->filter = fg->outputs[0];
  ret = ifilter_bind_ist(Self, fg->inputs[0], ist);
  if (ret < 0) return ret;
  return ofilter_bind_ost(Self, fg->outputs[0], ost, sched_idx_enc);
}

// Completes a graph once the outputs have been claimed. Inputs that are already bound are skipped,
// while an output without a stream is an error, since no encoder can be chosen for it here.
int fg_finalise_bindings(TCustomFFmpeg *Self, PFilterGraph fg) {
  for (int i = 0; i < fg->nb_inputs; i++) {
    if (ifp_from_ifilter(fg->inputs[i])->bound) continue;
    int ret = fg_complex_bind_input(Self, fg, fg->inputs[i]);
    if (ret < 0) return ret;
  }
  for (int i = 0; i < fg->nb_outputs; i++) {
    POutputFilter output = fg->outputs[i];
    if (!output->ost) {
      ff_log(fgp_from_fg(fg), AV_LOG_FATAL, "Filter %s has an unconnected output\n", NotNull(output->name));
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Records what the encoder accepts, either one fixed value or a list to choose from, then connects
// the output to the encoder. The encoder context must already exist, and an output can be bound
// only once.
int ofilter_bind_ost(TCustomFFmpeg *, POutputFilter ofilter, POutputStream ost, unsigned sched_idx_enc) {
  OutputFilterPriv *ofp = ofp_from_ofilter(ofilter);
  FilterGraphPriv *fgp = fgp_from_fg(ofilter->graph);
  POutputFile of = ost->file_;

  QUILLON_ASSERT(!ofilter->ost, kModule);
  QUILLON_ASSERT(ost->enc_ctx, kModule);
  ofilter->ost = ost;
  av_freep(&ofilter->linklabel);

  // An output file without a start time gives an offset of 0, so AV_NOPTS_VALUE never enters time
  // stamp arithmetic.
  ofp->ts_offset = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  ofp->enc_timebase = ost->enc_timebase;

  AVCodecContext *enc_ctx = ost->enc_ctx;
  int ret;
  switch (enc_ctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      ofp->width = enc_ctx->width;
      ofp->height = enc_ctx->height;
      // The encoder's own formats, all of them: a limited-range request is
      // met by a limited-range format, and the encoder judges it.
      if (enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
        ofp->format = enc_ctx->pix_fmt;
      else if (!ost->keep_pix_fmt)
        ofp->formats = static_cast<const int *>(enc_config(ost, AV_CODEC_CONFIG_PIX_FORMAT));
      ret = bind_colours(ofp, ost);
      if (ret < 0) return ret;
      // The flag belongs to the whole graph, so one output that keeps its pixel format turns
      // automatic conversion off for all of them; the |= keeps a setting made earlier.
      fgp->disable_conversions |= ost->keep_pix_fmt;

      ofp->fps.last_frame = av_frame_alloc();
      if (!ofp->fps.last_frame) return AVERROR(ENOMEM);
      ofp->fps.framerate = ost->frame_rate;
      ofp->fps.framerate_max = ost->max_frame_rate;
      // Null stands for any rate, so a forced frame rate is not matched against the encoder's
      // list.
      ofp->fps.framerate_supported =
          ost->force_fps ? nullptr : static_cast<const AVRational *>(enc_config(ost, AV_CODEC_CONFIG_FRAME_RATE));
      ofp->fps.framerate_clip = enc_ctx->codec_id == AV_CODEC_ID_MPEG4 ? 65535 : 0;
      ofp->fps.dup_warning = 1000;
      break;

    case AVMEDIA_TYPE_AUDIO:
      if (enc_ctx->sample_fmt != AV_SAMPLE_FMT_NONE)
        ofp->format = enc_ctx->sample_fmt;
      else
        ofp->formats = static_cast<const int *>(enc_config(ost, AV_CODEC_CONFIG_SAMPLE_FORMAT));
      if (enc_ctx->sample_rate)
        ofp->sample_rate = enc_ctx->sample_rate;
      else
        ofp->sample_rates = static_cast<const int *>(enc_config(ost, AV_CODEC_CONFIG_SAMPLE_RATE));
      // A count above zero fixes one layout, even if the order of the channels is still
      // unspecified; only without a count is the choice left open through the list.
      if (enc_ctx->ch_layout.nb_channels > 0) {
        ret = set_channel_layout(ofp, ost);
        if (ret < 0) return ret;
      } else {
        ofp->ch_layouts = static_cast<const AVChannelLayout *>(enc_config(ost, AV_CODEC_CONFIG_CHANNEL_LAYOUT));
      }
      break;

    default:
      throw FFmpegException("Never occur.");
  }

  // The connection is made last, when the output's requirements are complete. Any result that is
  // not negative is returned as 0.
  ret = sch_connect(fgp->sch, SCH_FILTER_OUT(fgp->sch_idx, ofp->index), SCH_ENC(sched_idx_enc));
  return ret < 0 ? ret : 0;
}

// Also releases a graph that fg_create or a bind left unfinished, as the FFmpeg free functions
// used here accept null members. The order is from the inside out: members, then each record, then
// the arrays, then the graph.
void fg_free(PFilterGraph *pfg) {
  PFilterGraph fg = *pfg;
  if (!fg) return;
  FilterGraphPriv *fgp = fgp_from_fg(fg);

  for (int j = 0; j < fg->nb_inputs; j++) {
    InputFilterPriv *ifp = ifp_from_ifilter(fg->inputs[j]);
    if (!ifp) continue;
    if (ifp->frame_queue) {
      // The queue holds only pointers, so each frame is taken out and freed before the queue
      // itself goes.
      AVFrame *frame;
      while (av_fifo_read(ifp->frame_queue, &frame, 1) >= 0) av_frame_free(&frame);
      av_fifo_freep2(&ifp->frame_queue);
    }
    av_frame_free(&ifp->sub2video.frame);
    av_frame_free(&ifp->opts.fallback);
    av_buffer_unref(&ifp->hw_frames_ctx);
    av_channel_layout_uninit(&ifp->ch_layout);
    av_freep(&ifp->linklabel);
    av_freep(&ifp->opts.name);
    av_freep(&ifp->name);
    av_freep(&fg->inputs[j]);
  }
  av_freep(&fg->inputs);
  fg->nb_inputs = 0;

  for (int j = 0; j < fg->nb_outputs; j++) {
    OutputFilterPriv *ofp = ofp_from_ofilter(fg->outputs[j]);
    if (!ofp) continue;
    av_frame_free(&ofp->fps.last_frame);
    av_freep(&ofp->linklabel);
    av_freep(&ofp->name);
    av_channel_layout_uninit(&ofp->ch_layout);
    av_freep(&fg->outputs[j]);
  }
  av_freep(&fg->outputs);
  fg->nb_outputs = 0;

  av_freep(&fgp->graph_desc);
  av_frame_free(&fgp->frame_enc);
  // Frees the record and clears the caller's pointer, so a second call with the same pointer
  // returns at the null check.
  av_freep(pfg);
}

int filtergraph_is_simple(const TFilterGraph *fg) { return cfgp_from_cfg(fg)->is_simple; }

}  // namespace FFmpeg
}  // namespace quillon

/*
 * Turns the options of one input into an open demuxer with a record for each of its streams, then
 * connects those streams to the scheduler when something needs them. ifile_open applies the
 * options, opens, probes and seeks the media, then calls ist_add per stream, which leaves the
 * stream discarded. The first ist_output_add or ist_filter_add goes through ist_use, which enables
 * the stream and, where decoding is needed, creates its single decoder. Time stamp offsets and
 * trim points both derive from the start position that seek_start settles. ifile_close tears down
 * streams before the format context they point into.
 */
#include "FFmpegDemux.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"

namespace quillon {
inline namespace FFmpegDemux {

namespace {

// ---------------------------------------------------------------------------
// Logging classes

const char *input_file_item_name(void *obj) {
  // The logger hands back the address it was given. That is the TInputFile part, so it is
  // converted to the whole Demuxer record to reach the name.
  return demuxer_from_ifile(static_cast<TInputFile *>(obj))->log_name;
}

// A null option table means that objects of this class can be named in log lines but carry no
// settable options. The parent offset of 0 means that no parent context is printed.
const AVClass input_file_class = {
    .class_name = "InputFile",
    .item_name = input_file_item_name,
    .option = nullptr,
    .version = AV_VERSION_INT(59, 8, 100),
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_DEMUXER,
};

const char *input_stream_item_name(void *obj) {
  return ds_from_ist(static_cast<TInputStream *>(obj))->log_name;
}

const AVClass input_stream_class = {
    .class_name = "InputStream",
    .item_name = input_stream_item_name,
    .option = nullptr,
    .version = AV_VERSION_INT(59, 8, 100),
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_DEMUXER,
};

// The logging context of a record is its own address, whose first field is
// the class.
void *log_ctx(Demuxer *d) { return static_cast<TInputFile *>(d); }
// Usable once class_ is set, which demux_stream_alloc does. A DemuxStream pointer also lands here,
// through its TInputStream base.
void *log_ctx(TInputStream *ist) { return ist; }

std::string err_text(int err) { return print_error(err); }

// a - b, held within the 64-bit range (option values may be anything).
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Subtraction can overflow upwards only when b is negative, so the sign of b tells which end was
  // passed. For example 10 - INT64_MIN gives INT64_MAX.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Here a positive b means that the sum ran past the top: INT64_MAX + 1 stays INT64_MAX.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The value of the last entry of a per-file list (the options set it for the
// whole input, whatever the specifier).
const TSpecifierOpt &last_opt(const TSpecifierOptList &l) { return l.opt[l.nb_opt - 1]; }

bool has_priv_option(const AVInputFormat *fmt, const char *name) {
  // Without -f the format is still unknown at this point, so the answer is false and the options
  // that depend on it are not set.
  if (!fmt || !fmt->priv_class) return false;
  const AVClass *cls = fmt->priv_class;
  // With the fake-object flag, av_opt_find needs just a pointer to a class pointer, so the
  // demuxer's private options can be searched before an instance of it exists.
  return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// A file name taken from the media itself is used only when it names a file
// in the current folder plainly: letters, digits, '_', '-' and '.', not
// starting with '.'.
bool safe_filename(const char *f) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
  if (!*f || *f == '.') return false;
  for (const char *p = f; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Separators and protocol colons fall outside the accepted set: "a/b" fails at '/', "file:x"
    // at ':'. Bytes of 0x80 and above fail too, so non-ASCII names are refused, while
    // "cover-1.jpg" passes.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ifile_open, step by step

// -t and -to: the duration limit of the input, from -ss when only -to is
// given.
int resolve_recording_time(Demuxer *d, int64_t start_time, int64_t *stop_time, int64_t *recording_time) {
  // INT64_MAX stands for "not given" in both values. When both are given -t wins and -to is put
  // back to that marker.
  if (*stop_time != INT64_MAX && *recording_time != INT64_MAX) {
    *stop_time = INT64_MAX;
    ff_log(log_ctx(d), AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  } else if (*stop_time != INT64_MAX && *recording_time == INT64_MAX) {
    const int64_t start = start_time == AV_NOPTS_VALUE ? 0 : start_time;
    // Equal values are refused as well, since they would leave a length of zero.
    if (*stop_time <= start) {
      ff_log(log_ctx(d), AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    *recording_time = sat_sub(*stop_time, start);
    // A negative start with a huge -to can saturate to INT64_MAX, which would read as "no limit".
    // In the ordinary case, -ss 10 -to 25 gives 25000000 - 10000000 = 15000000 microseconds.
    if (*recording_time == INT64_MAX) *recording_time = INT64_MAX - 1;  // still a limit
  }
  return 0;
}

// -f: an in-process demuxer of that name first, then FFmpeg's.
int find_input_format(Demuxer *d, const char *name, const AVInputFormat **fmt, bool *in_process) {
  *fmt = nullptr;
  *in_process = false;
  // With no name given the format stays null, and avformat_open_input detects it from the media.
  if (!name) return 0;
  *fmt = FindInputFormat(name);
  if (*fmt)
    *in_process = true;
  else
    *fmt = av_find_input_format(name);
  if (!*fmt) {
    ff_log(log_ctx(d), AV_LOG_FATAL, "Unknown input format: '%s'\n", name);
    return AVERROR(EINVAL);
  }
  return 0;
}

// Audio and video parameters given as options become demuxer options of the
// input group (raw and device demuxers read them).
void add_demuxer_options(TOptionsContext *o, const AVInputFormat *fmt) {
  AVDictionary **opts = &o->g->format_opts;
  if (o->sample_fmts.nb_opt) av_dict_set(opts, "sample_fmt", last_opt(o->sample_fmts).u.str, 0);
  if (o->audio_sample_rate.nb_opt) av_dict_set_int(opts, "sample_rate", last_opt(o->audio_sample_rate).u.i, 0);
  // The count becomes a layout string such as "2C", which libavutil reads as two channels of
  // unspecified order. It is set just for demuxers that have a ch_layout option of their own.
  if (o->audio_channels.nb_opt && has_priv_option(fmt, "ch_layout")) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%dC", last_opt(o->audio_channels).u.i);
    av_dict_set(opts, "ch_layout", buf, 0);
  }
  // Comes after the channel count on purpose: av_dict_set replaces the earlier entry, so an
  // explicit layout wins over a plain count when both are given.
  if (o->audio_ch_layouts.nb_opt && has_priv_option(fmt, "ch_layout"))
    av_dict_set(opts, "ch_layout", last_opt(o->audio_ch_layouts).u.str, 0);
  if (o->frame_rates.nb_opt && has_priv_option(fmt, "framerate"))
    av_dict_set(opts, "framerate", last_opt(o->frame_rates).u.str, 0);
  if (o->frame_sizes.nb_opt) av_dict_set(opts, "video_size", last_opt(o->frame_sizes).u.str, 0);
  if (o->frame_pix_fmts.nb_opt) av_dict_set(opts, "pixel_format", last_opt(o->frame_pix_fmts).u.str, 0);
}

// -c:v, -c:a, -c:s and -c:d force the demuxer's decoders per media type.
int force_decoders(TCustomFFmpeg *Self, TOptionsContext *o, AVFormatContext *ic) {
  // Each row holds pointers into the format context, so the loops below write the chosen decoder
  // and its id straight into ic.
  struct Forced {
    char letter;
    AVMediaType type;
    const AVCodec **codec;
    AVCodecID *id;
  } forced[] = {
      {'v', AVMEDIA_TYPE_VIDEO, &ic->video_codec, &ic->video_codec_id},
      {'a', AVMEDIA_TYPE_AUDIO, &ic->audio_codec, &ic->audio_codec_id},
      {'s', AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec, &ic->subtitle_codec_id},
      {'d', AVMEDIA_TYPE_DATA, &ic->data_codec, &ic->data_codec_id},
  };
  const char *names[4];
  int ret = 0;
  // The loop goes on after a failed name, so one run looks up all four types. The errors are
  // merged and returned afterwards.
  for (int i = 0; i < 4; i++) {
    names[i] = opt_match_per_type_str(&o->codec_names, forced[i].letter);
    if (names[i])
      ret = err_merge(ret, find_codec(Self, nullptr, names[i], forced[i].codec, false, forced[i].type));
  }
  if (ret < 0) return ret;
  // Runs only when each given name was found, so the codec pointer is set wherever names[i] is.
  // AV_CODEC_ID_NONE leaves the choice for that type to the demuxer.
  for (int i = 0; i < 4; i++) *forced[i].id = names[i] ? (*forced[i].codec)->id : AV_CODEC_ID_NONE;
  return 0;
}

// Creates and opens the format context; on success it belongs to the input.
int open_input(TCustomFFmpeg *Self, Demuxer *d, TOptionsContext *o, const char *filename) {
  const AVInputFormat *file_iformat;
  bool in_process;
  int ret = find_input_format(d, o->format, &file_iformat, &in_process);
  if (ret < 0) return ret;

  AVFormatContext *ic = avformat_alloc_context();
  if (!ic) return AVERROR(ENOMEM);
  if (in_process) use_custom_format_class(ic);

  add_demuxer_options(o, file_iformat);

  ret = force_decoders(Self, o, ic);
  // The context has not been given to avformat_open_input yet, so this error path has to free it
  // itself.
  if (ret < 0) {
    avformat_free_context(ic);
    return ret;
  }

  ic->flags |= AVFMT_FLAG_NONBLOCK;
  if (o->bitexact) ic->flags |= AVFMT_FLAG_BITEXACT;
  ic->interrupt_callback = Self->FReadCallback;

  bool scan_all_pmts_set = false;
  // The default is added only when the user gave no value, and the flag remembers that the entry
  // is ours so it can be taken out again after the open.
  if (!av_dict_get(o->g->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av_dict_set(&o->g->format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }

  Self->FLastRead = av_gettime_relative();
  // A failed open frees the context itself.
  ret = avformat_open_input(&ic, filename, file_iformat, &o->g->format_opts);
  if (ret < 0) {
    ff_log(log_ctx(d), AV_LOG_ERROR, "Error opening input: %s\n", err_text(ret));
    if (ret == AVERROR_PROTOCOL_NOT_FOUND) ff_log(log_ctx(d), AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
    return ret;
  }
  // Set only after a successful open. Until then d->ctx stays null, and avformat_close_input
  // accepts that when ifile_close runs on an input that failed to open.
  d->ctx = ic;

  // Extends the name in place once the format is known, for example "in#0" becomes "in#0/wav". The
  // size passed is what remains of the buffer, so a long format name is cut.
  const size_t len = std::strlen(d->log_name);
  std::snprintf(d->log_name + len, sizeof d->log_name - len, "/%s", ic->iformat->name);

  // A demuxer without this option leaves the entry in the dictionary. It is removed here so that
  // check_avoptions doesn't see an option the user never gave.
  if (scan_all_pmts_set) av_dict_set(&o->g->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  Self->remove_avoptions(&o->g->format_opts, o->g->codec_opts);
  // avformat_open_input leaves in the dictionary just the entries that nothing took, and the
  // result of this check becomes the result of the open.
  return Self->check_avoptions(o->g->format_opts);
}

// The per-stream decoder options of the probe, freed on every way out.
struct TProbeOptions {
  AVDictionary **opts = nullptr;
  unsigned count = 0;
  ~TProbeOptions() {
    // The count is filled in before the array exists, so a failed set-up reaches this loop with a
    // count but no array. The opts test covers that.
    for (unsigned i = 0; i < count && opts; i++) av_dict_free(&opts[i]);
    av_freep(&opts);
  }
};

int find_stream_info(TCustomFFmpeg *Self, Demuxer *d, TOptionsContext *o) {
  AVFormatContext *ic = d->ctx;
  TProbeOptions probe;
  // Taken before probing because avformat_find_stream_info may add streams. The option array has
  // one entry per stream known now, and freeing by the later count would run past its end.
  probe.count = ic->nb_streams;
  int ret = setup_find_stream_info_opts(ic, o->g->codec_opts, &probe.opts);
  if (ret < 0) return ret;

  // The hook sees the streams found while opening, before packets are read to complete their
  // parameters.
  if (Self->FOnBeforeFindStreamInfo) Self->FOnBeforeFindStreamInfo(Self, ic);

  Self->FLastRead = av_gettime_relative();
  ret = avformat_find_stream_info(ic, probe.opts);
  if (ret < 0) {
    ff_log(log_ctx(d), AV_LOG_FATAL, "could not find codec parameters\n");
    // A probing failure is fatal only when there is no stream at all. Otherwise the input goes on
    // with the parameters it has.
    if (ic->nb_streams == 0) return ret;
  }
  return 0;
}

// -ss and -sseof: the start position, sought in the input. *start_time
// receives the start that stays (AV_NOPTS_VALUE when none), *timestamp the
// position that the input's time stamps are offset by.
int seek_start(TCustomFFmpeg *Self, Demuxer *d, TOptionsContext *o, int64_t *start_time,
               int64_t start_time_eof, int64_t *timestamp) {
  AVFormatContext *ic = d->ctx;
  if (*start_time != AV_NOPTS_VALUE && start_time_eof != AV_NOPTS_VALUE) {
    ff_log(log_ctx(d), AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    start_time_eof = AV_NOPTS_VALUE;
  }
  if (start_time_eof != AV_NOPTS_VALUE) {
    if (start_time_eof >= 0) {
      ff_log(log_ctx(d), AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
      return AVERROR(EINVAL);
    }
    // The test also excludes AV_NOPTS_VALUE, which is negative. With a duration of 60 s, -sseof
    // -10 gives a start of 50 s, while -sseof -90 gives -30 s, which is dropped so that reading
    // begins at the start.
    if (ic->duration > 0) {
      *start_time = start_time_eof + ic->duration;
      if (*start_time < 0) {
        ff_log(log_ctx(d), AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
        *start_time = AV_NOPTS_VALUE;
      }
    } else {
      ff_log(log_ctx(d), AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
    }
  }

  *timestamp = *start_time == AV_NOPTS_VALUE ? 0 : *start_time;
  // Keeps the longest remaining duration over the task's inputs. It is computed before the
  // container's start time is added, so 60 s with a start of 50 s counts as 10 s.
  if (ic->duration != AV_NOPTS_VALUE)
    Self->FInputDuration = std::max<int64_t>(Self->FInputDuration, sat_sub(ic->duration, *timestamp));
  // Positions count from the start of the media unless -seek_timestamp says that they are raw time
  // stamps. With a container start of 1.4 s, -ss 10 gives a timestamp of 11.4 s while *start_time
  // stays at 10 s.
  if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE) *timestamp = sat_add(*timestamp, ic->start_time);

  if (*start_time != AV_NOPTS_VALUE) {
    // A separate copy, because the correction below may move the seek target but must not change
    // the offset that ifile_open derives from *timestamp.
    int64_t seek_timestamp = *timestamp;
    // Formats without this flag may seek by decoding time, which lies before presentation time
    // when frames are reordered. A stream with video_delay therefore moves the target back by 3 *
    // 1000000 / 23 = 130434 microseconds.
    if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
      bool dts_heuristic = false;
      for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->codecpar->video_delay) dts_heuristic = true;
      if (dts_heuristic) seek_timestamp = sat_sub(seek_timestamp, 3 * AV_TIME_BASE / 23);
    }
    Self->FLastRead = av_gettime_relative();
    // The upper bound equals the target, so the seek asks for a point at or before it and never
    // after. Stream index -1 means that the values are in AV_TIME_BASE units. A failed seek is a
    // warning, and reading continues from the current position.
    if (avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0) < 0)
      ff_log(log_ctx(d), AV_LOG_WARNING, "could not seek to position %0.3f\n",
             static_cast<double>(*timestamp) / AV_TIME_BASE);
  }
  return 0;
}

// -readrate, -re and -readrate_initial_burst.
int set_read_rate(TCustomFFmpeg *Self, Demuxer *d, TOptionsContext *o) {
  d->readrate = o->readrate ? o->readrate : 0.0f;
  if (d->readrate < 0.0f) {
    ff_log(log_ctx(d), AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n",
           static_cast<double>(d->readrate));
    return AVERROR(EINVAL);
  }
  // -re is shorthand for a rate of 1.0, and an explicit -readrate takes precedence over it.
  // rate_emu and the task's on-the-fly flag are set only when -re decided the rate.
  if (o->rate_emu) {
    if (d->readrate) {
      ff_log(log_ctx(d), AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n",
             static_cast<double>(d->readrate));
    } else {
      d->readrate = 1.0f;
      d->rate_emu = 1;
      Self->Frate_emu_on_the_fly = 1;
    }
  }
  if (d->readrate) {
    // A burst of zero counts as not given and takes the default of 0.5.
    d->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
    // Written as a negated comparison so that NaN is refused along with negative values.
    if (!(d->readrate_initial_burst >= 0.0)) {
      ff_log(log_ctx(d), AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
             d->readrate_initial_burst);
      return AVERROR(EINVAL);
    }
  } else if (o->readrate_initial_burst) {
    ff_log(log_ctx(d), AV_LOG_WARNING,
           "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
  }
  return 0;
}

// Decoder options that no stream took: a warning, or an error for an option
// that only encoders know.
int check_unused_decoder_options(Demuxer *d, TOptionsContext *o) {
  // Works by elimination: keys that some stream's decoder_opts holds are struck from this
  // dictionary, and what is left was used by no stream. It must therefore run after ist_add has
  // filled the options of the last stream. The dictionary is owned here and freed at the end.
  AVDictionary *unused_opts = strip_specifiers(o->g->codec_opts);
  for (int i = 0; i < d->nb_streams; i++) {
    const AVDictionaryEntry *e = nullptr;
    // Setting a key to a null value deletes it. A key that is not there is left alone, so a key
    // shared by several streams does no harm.
    while ((e = av_dict_iterate(ds_from_ist(d->streams[i])->decoder_opts, e)))
      av_dict_set(&unused_opts, e->key, nullptr, 0);
  }

  const AVClass *cclass = avcodec_get_class();
  const AVClass *fclass = avformat_get_class();
  const AVClass *cfclass = GetCustomFormatContextClass();
  const int flags = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  int ret = 0;
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_iterate(unused_opts, e))) {
    const AVOption *option = av_opt_find(&cclass, e->key, nullptr, 0, flags);
    const AVOption *foption = av_opt_find(&fclass, e->key, nullptr, 0, flags);
    const AVOption *cfoption = cfclass ? av_opt_find(&cfclass, e->key, nullptr, 0, flags) : nullptr;
    // Names that the codec class doesn't know are not judged here. Those that a format class knows
    // too are passed over, since the demuxer may have been their target.
    if (!option || foption || cfoption) continue;
    // An option without the decoding flag can't apply to an input whatever its streams are, so
    // this is an error. A decoding option that merely found no stream gets the warning below.
    if (!(option->flags & AV_OPT_FLAG_DECODING_PARAM)) {
      ff_log(log_ctx(d), AV_LOG_ERROR, "Codec AVOption %s (%s) is not a decoding option.\n", e->key,
             option->help ? option->help : "");
      ret = AVERROR(EINVAL);
      break;
    }
    ff_log(log_ctx(d), AV_LOG_WARNING,
           "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either "
           "wrong type (e.g. a video option with no video streams) or that it is a private option of "
           "some decoder which was not actually used for any stream.\n",
           e->key, option->help ? option->help : "");
  }
  av_dict_free(&unused_opts);
  return ret;
}

int dump_attachments(TCustomFFmpeg *Self, Demuxer *d, TOptionsContext *o) {
  for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
    const TSpecifierOpt &opt = o->dump_attachment.opt[i];
    for (int j = 0; j < d->nb_streams; j++) {
      PInputStream ist = d->streams[j];
      // Only 1 means a match. Both "no match" and an error from the specifier skip the stream. One
      // specifier may match several streams, and then each of them is dumped.
      if (check_stream_specifier(d->ctx, ist->st, opt.specifier) != 1) continue;
      int ret = dump_attachment(Self, ist, opt.u.str ? opt.u.str : "");
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// ist_add, step by step

int guess_input_channel_layout(PInputStream ist, AVCodecParameters *par, int guess_layout_max) {
  // Returns 1 when the layout is known at the end and 0 when it stays unspecified. A layout that
  // the media states is kept as it is.
  if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return 1;
  // The limit defaults to INT_MAX in the caller, so guessing is on for ordinary channel counts. A
  // limit of 2 leaves a 6-channel stream unspecified, and 0 turns guessing off.
  if (par->ch_layout.nb_channels > guess_layout_max) return 0;
  av_channel_layout_default(&par->ch_layout, par->ch_layout.nb_channels);
  // libavutil has no default layout for some counts and then leaves the order unspecified.
  if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) return 0;
  char layout_name[256];
  av_channel_layout_describe(&par->ch_layout, layout_name, sizeof layout_name);
  ff_log(log_ctx(ist), AV_LOG_WARNING, "Guessed Channel Layout: %s\n", layout_name);
  return 1;
}

int add_display_matrix_to_stream(TOptionsContext *o, AVFormatContext *ctx, PInputStream ist) {
  AVStream *st = ist->st;
  // DBL_MAX and -1 mark options that were not given, so that an explicit rotation of 0 or flip of
  // 0 still counts as set and replaces the matrix of the media.
  double rotation = DBL_MAX;
  int hflip = -1, vflip = -1;
  int ret = MATCH_PER_STREAM_OPT("display_rotations_dbl", &rotation, ctx, st, o);
  if (ret < 0) return ret;
  ret = MATCH_PER_STREAM_OPT("display_hflips_i", &hflip, ctx, st, o);
  if (ret < 0) return ret;
  ret = MATCH_PER_STREAM_OPT("display_vflips_i", &vflip, ctx, st, o);
  if (ret < 0) return ret;

  const bool rotation_set = rotation != DBL_MAX, hflip_set = hflip != -1, vflip_set = vflip != -1;
  if (!rotation_set && !hflip_set && !vflip_set) return 0;

  // The matrix is 3 by 3 int32 values, 36 bytes, held by the stream's codec parameters. ist_add
  // copies these to ist->par afterwards, so this has to come first for decoders and filters to see
  // it.
  AVPacketSideData *sd = av_packet_side_data_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                                                 AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9, 0);
  if (!sd) {
    ff_log(log_ctx(ist), AV_LOG_FATAL, "Failed to generate a display matrix!\n");
    return AVERROR(ENOMEM);
  }
  auto *matrix = reinterpret_cast<int32_t *>(sd->data);
  // av_display_rotation_set takes a clockwise angle while the option counts the other way, hence
  // the minus. It writes the whole matrix, so it also runs for a flip alone, and it has to come
  // before the flip, which modifies what is there.
  av_display_rotation_set(matrix, rotation_set ? -rotation : -0.0);
  av_display_matrix_flip(matrix, hflip_set ? hflip : 0, vflip_set ? vflip : 0);
  return 0;
}

// -hwaccel, -hwaccel_output_format and -hwaccel_device of a video stream.
int set_hwaccel(TOptionsContext *o, Demuxer *d, DemuxStream *ds) {
  AVStream *st = ds->st;
  const char *hwaccel = nullptr, *hwaccel_output_format = nullptr, *hwaccel_device = nullptr;
  int ret = MATCH_PER_STREAM_OPT("hwaccels_str", &hwaccel, d->ctx, st, o);
  if (ret < 0) return ret;
  ret = MATCH_PER_STREAM_OPT("hwaccel_output_formats_str", &hwaccel_output_format, d->ctx, st, o);
  if (ret < 0) return ret;

  static const char *const kDeprecatedDefault =
      "WARNING: defaulting hwaccel_output_format to %s for compatibility with old commandlines. "
      "This behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
      "\"-hwaccel_output_format %s\".\n";
  // These tests look at the name as the user typed it, before the renaming below. "cuvid"
  // therefore gets the CUDA output format by default, while "nvdec" goes to the last branch and
  // gets AV_PIX_FMT_NONE.
  if (!hwaccel_output_format && hwaccel && !std::strcmp(hwaccel, "cuvid")) {
    ff_log(log_ctx(ds), AV_LOG_WARNING, kDeprecatedDefault, "cuda", "cuda");
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_CUDA;
  } else if (!hwaccel_output_format && hwaccel && !std::strcmp(hwaccel, "qsv")) {
    ff_log(log_ctx(ds), AV_LOG_WARNING, kDeprecatedDefault, "qsv", "qsv");
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_QSV;
  } else if (!hwaccel_output_format && hwaccel && !std::strcmp(hwaccel, "mediacodec")) {
    // The mediacodec decoder only outputs hardware frames.
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
  } else if (hwaccel_output_format) {
    ds->dec_opts.hwaccel_output_format = av_get_pix_fmt(hwaccel_output_format);
    if (ds->dec_opts.hwaccel_output_format == AV_PIX_FMT_NONE)
      ff_log(log_ctx(ds), AV_LOG_FATAL, "Unrecognised hwaccel output format: %s\n", hwaccel_output_format);
  } else {
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_NONE;
  }

  if (hwaccel) {
    // nvdec and cuvid are the names the cuda method had before.
    if (!std::strcmp(hwaccel, "nvdec") || !std::strcmp(hwaccel, "cuvid")) hwaccel = "cuda";

    if (!std::strcmp(hwaccel, "none")) {
      ds->dec_opts.hwaccel_id = HWACCEL_NONE;
    } else if (!std::strcmp(hwaccel, "auto")) {
      // No device type is stored for "auto". The choice is left to the decoder stage, and
      // choose_decoder then takes the ordinary decoder for the codec.
      ds->dec_opts.hwaccel_id = HWACCEL_AUTO;
    } else {
      const AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel);
      if (type != AV_HWDEVICE_TYPE_NONE) {
        ds->dec_opts.hwaccel_id = HWACCEL_GENERIC;
        ds->dec_opts.hwaccel_device_type = type;
      }
      // The id is set just above only when libavutil knows the name, so a value that is still
      // HWACCEL_NONE means an unknown method. The supported names are then listed and the input
      // fails.
      if (ds->dec_opts.hwaccel_id == HWACCEL_NONE) {
        ff_log(log_ctx(ds), AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
        ff_log(log_ctx(ds), AV_LOG_FATAL, "Supported hwaccels: ");
        AVHWDeviceType t = AV_HWDEVICE_TYPE_NONE;
        while ((t = av_hwdevice_iterate_types(t)) != AV_HWDEVICE_TYPE_NONE)
          ff_log(log_ctx(ds), AV_LOG_FATAL, "%s ", av_hwdevice_get_type_name(t));
        ff_log(log_ctx(ds), AV_LOG_FATAL, "\n");
        return AVERROR(EINVAL);
      }
    }
  }

  ret = MATCH_PER_STREAM_OPT("hwaccel_devices_str", &hwaccel_device, d->ctx, st, o);
  if (ret < 0) return ret;
  if (hwaccel_device) {
    // The stream keeps its own copy of the string, which ist_free releases.
    ds->dec_opts.hwaccel_device = av_strdup(hwaccel_device);
    if (!ds->dec_opts.hwaccel_device) return AVERROR(ENOMEM);
  }
  return 0;
}

// -tag: a number (base prefix allowed), or up to four characters read as a
// little-endian code.
int set_codec_tag(TOptionsContext *o, Demuxer *d, AVStream *st) {
  const char *codec_tag = nullptr;
  int ret = MATCH_PER_STREAM_OPT("codec_tags_str", &codec_tag, d->ctx, st, o);
  if (ret < 0 || !codec_tag) return ret;
  char *next = nullptr;
  // Base 0 lets strtol accept decimal, 0x and leading-zero octal forms. A text is taken as a
  // number only if it is used up to its end, so "12ab" is read as characters.
  uint32_t tag = static_cast<uint32_t>(std::strtol(codec_tag, &next, 0));
  if (*next) {
    uint8_t buf[4] = {0, 0, 0, 0};
    // At most four characters are used, and shorter texts are padded with zero bytes. "avc1"
    // becomes the bytes 61 76 63 31 and so the tag 0x31637661.
    std::memcpy(buf, codec_tag, std::min<size_t>(sizeof buf, std::strlen(codec_tag)));
    tag = MKTAG(buf[0], buf[1], buf[2], buf[3]);
  }
  st->codecpar->codec_tag = tag;
  return 0;
}

// Options by media type (step 10 of the stream set-up).
int apply_media_options(TOptionsContext *o, Demuxer *d, DemuxStream *ds) {
  PInputStream ist = ds;
  AVStream *st = ist->st;
  AVCodecParameters *par = st->codecpar;
  int ret = 0;
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
      const char *framerate = nullptr;
      ret = MATCH_PER_STREAM_OPT("frame_rates_str", &framerate, d->ctx, st, o);
      if (ret < 0) return ret;
      if (framerate) {
        // A forced rate ends up in ist->framerate. Its non-zero numerator is what later makes
        // ist_use flag the rate as forced.
        ret = av_parse_video_rate(&ist->framerate, framerate);
        if (ret < 0) {
          ff_log(log_ctx(ist), AV_LOG_ERROR, "Error parsing framerate %s.\n", framerate);
          return ret;
        }
      }
      // -1 means that no field order was given. ist_use sets the decoder's field-order flag only
      // for values of 0 and above.
      ist->top_field_first = -1;
      return MATCH_PER_STREAM_OPT("top_field_first_i", &ist->top_field_first, d->ctx, st, o);
    }
    case AVMEDIA_TYPE_AUDIO: {
      int guess_layout_max = INT_MAX;
      ret = MATCH_PER_STREAM_OPT("guess_layout_max_i", &guess_layout_max, d->ctx, st, o);
      if (ret < 0) return ret;
      // The result is not needed: a stream whose layout stays unknown is still added.
      guess_input_channel_layout(ist, par, guess_layout_max);
      return 0;
    }
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
      ret = MATCH_PER_STREAM_OPT("fix_sub_duration_i", &ist->fix_sub_duration, d->ctx, st, o);
      if (ret < 0) return ret;
      const char *canvas_size = nullptr;
      ret = MATCH_PER_STREAM_OPT("canvas_sizes_str", &canvas_size, d->ctx, st, o);
      if (ret < 0) return ret;
      if (canvas_size) {
        // The size goes into the stream's codec parameters, which ist_add copies to ist->par.
        // ist_filter_add reads it there as the canvas for subtitles.
        ret = av_parse_video_size(&par->width, &par->height, canvas_size);
        if (ret < 0) {
          ff_log(log_ctx(ist), AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas_size);
          return ret;
        }
      }
      return 0;
    }
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      return 0;
    default:
      throw FFmpegException("Never occur.");
  }
}

// -bsf: the stream's bitstream filter chain; its output parameters become the
// stream's.
int set_bitstream_filters(TOptionsContext *o, Demuxer *d, DemuxStream *ds) {
  PInputStream ist = ds;
  const char *bsfs = nullptr;
  int ret = MATCH_PER_STREAM_OPT("bitstream_filters_str", &bsfs, d->ctx, ist->st, o);
  if (ret < 0 || !bsfs) return ret;

  ret = av_bsf_list_parse_str(bsfs, &ds->bsf);
  if (ret < 0) {
    ff_log(log_ctx(ist), AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
           err_text(ret));
    return ret;
  }
  // The filters take the exported parameters as input, so this runs after ist->par is filled.
  // Parameters and time base both have to be in place before av_bsf_init, which works out par_out
  // from them.
  ret = avcodec_parameters_copy(ds->bsf->par_in, ist->par);
  if (ret < 0) return ret;
  ds->bsf->time_base_in = ist->st->time_base;
  ret = av_bsf_init(ds->bsf);
  if (ret < 0) {
    ff_log(log_ctx(ist), AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", err_text(ret));
    return ret;
  }
  // From here on ist->par describes the packets after filtering, which is what the decoder
  // receives. If a step fails, ds->bsf stays in the stream record and ist_free releases it.
  return avcodec_parameters_copy(ist->par, ds->bsf->par_out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Inputs

Demuxer *demux_alloc(TCustomFFmpeg *Self) {
  // The array holds TInputFile pointers, but the element is allocated at the size of the larger
  // Demuxer, so demuxer_from_ifile can reach the rest of the record. The record is in the task's
  // array from this moment, and later errors in ifile_open leave it there.
  auto *d = static_cast<Demuxer *>(static_cast<TInputFile *>(
      allocate_array_elem(&Self->Finput_files, sizeof(Demuxer), &Self->Fnb_input_files)));
  if (!d) return nullptr;
  // The input array and the logging functions see the record through its
  // first part.
  QUILLON_ASSERT(static_cast<void *>(static_cast<TInputFile *>(d)) == static_cast<void *>(d), "FFmpegDemux");
  d->Owner = Self;
  d->class_ = &input_file_class;
  // The allocation has already raised the count, so the new record has the last index.
  d->index = Self->Fnb_input_files - 1;
  std::snprintf(d->log_name, sizeof d->log_name, "in#%d", d->index);
  return d;
}

}  // namespace FFmpegDemux

inline namespace FFmpeg {

// Returns 0 or a negative error. The order of the steps matters: time limits are settled before
// the media is touched, forced codecs before probing, the seek before the offsets, and the streams
// are added last, when their parameters are known.
int ifile_open(TCustomFFmpeg *Self, TOptionsContext *o, const char *filename, Scheduler *sch) {
  int64_t start_time = o->start_time;
  const int64_t start_time_eof = o->start_time_eof;
  int64_t stop_time = o->stop_time;
  int64_t recording_time = o->recording_time;

  Demuxer *d = demux_alloc(Self);
  if (!d) return AVERROR(ENOMEM);

  // ist_use later passes d->index as the scheduler's number for this demuxer, so the two counts
  // have to stay in step. Registering right after the allocation, before other steps can fail,
  // keeps them so.
  int ret = sch_add_demux(sch, input_thread, d);
  if (ret < 0) return ret;
  d->sch = sch;

  ret = resolve_recording_time(d, start_time, &stop_time, &recording_time);
  if (ret < 0) return ret;

  ret = open_input(Self, d, o, filename);
  if (ret < 0) return ret;
  AVFormatContext *ic = d->ctx;

  // Only for the forced codec ids it applies.
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    // The decoder found is dropped here. What counts is that choose_decoder writes a forced
    // codec's id into the stream's parameters, so that probing already works with it. ist_add
    // makes the lasting choice later.
    const AVCodec *dummy = nullptr;
    ret = choose_decoder(Self, o, ic, ic->streams[i], HWACCEL_NONE, AV_HWDEVICE_TYPE_NONE, &dummy);
    if (ret < 0) return ret;
  }

  if (o->find_stream_info) {
    ret = find_stream_info(Self, d, o);
    if (ret < 0) return ret;
  }

  int64_t timestamp = 0;
  ret = seek_start(Self, d, o, &start_time, start_time_eof, &timestamp);
  if (ret < 0) return ret;

  d->start_time = start_time;
  d->recording_time = recording_time;
  d->input_sync_ref = o->input_sync_ref;
  d->input_ts_offset = o->input_ts_offset;
  int64_t offset = timestamp;
  // Normally the full seek position is subtracted: with a container start of 1.4 s and -ss 10 the
  // offset is -11.4 s, so output begins near zero. With -copyts nothing is subtracted and time
  // stamps stay as read. Adding -start_at_zero takes off just the 1.4 s. An -itsoffset is added in
  // each case.
  if (Self->Fcopy_ts) offset = Self->Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  d->ts_offset = sat_sub(o->input_ts_offset, offset);
  d->accurate_seek = o->accurate_seek;
  d->loop = o->loop;
  d->nb_streams_warn = static_cast<int>(ic->nb_streams);
  d->duration = TTimestamp{0, AVRational{1, 1}};
  d->min_pts = TTimestamp{AV_NOPTS_VALUE, AVRational{1, 1}};
  d->max_pts = TTimestamp{AV_NOPTS_VALUE, AVRational{1, 1}};

  ret = set_read_rate(Self, d, o);
  if (ret < 0) return ret;

  for (unsigned i = 0; i < ic->nb_streams; i++) {
    ret = ist_add(o, d, ic->streams[i]);
    if (ret < 0) return ret;
  }

  av_dump_format(ic, d->index, filename, 0);

  ret = check_unused_decoder_options(d, o);
  if (ret < 0) return ret;

  return dump_attachments(Self, d, o);
}

}  // namespace FFmpeg

inline namespace FFmpegDemux {

namespace {

// Writes the attachment to a file of the current folder named by the media.
// The name is opened without following a symbolic link, which could lead
// out of the folder: without -y only a new file is made (a link of that
// name, even one that leads nowhere, counts as an existing file); with -y an
// existing regular file is emptied and a link is refused.
int dump_to_tag_name(TCustomFFmpeg *Self, PInputStream ist, const std::string &name) {
  const AVCodecParameters *par = ist->st->codecpar;
  Self->FLastWrite = av_gettime_relative();
  int ret = 0;
  // Failures to open arrive as exceptions, while a failed write shows as a short count. Both end
  // as a negative code in ret, and the stream object closes the file when the block is left.
  try {
    TFileStream out(name, fmCreate | fmNoFollow | (Self->Ffile_overwrite ? 0 : fmExclusive));
    if (out.Write(par->extradata, par->extradata_size) != par->extradata_size)
      ret = AVERROR(out.LastError() ? out.LastError() : EIO);
  } catch (const EStreamError &e) {
    // A missing error code becomes EIO, so a failed open can't come out as 0 and be taken for
    // success.
    ret = AVERROR(e.ErrorCode ? e.ErrorCode : EIO);
    if (e.ErrorCode == EEXIST)
      ff_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", name);
    else
      ff_log(log_ctx(ist), AV_LOG_FATAL, "Could not open file %s for writing.\n", name);
  }
  Self->FLastWrite = av_gettime_relative();
  if (ret >= 0)
    ff_log(log_ctx(ist), AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", par->extradata_size, name);
  return ret;
}

}  // namespace

int dump_attachment(TCustomFFmpeg *Self, PInputStream ist, const char *filename) {
  AVStream *st = ist->st;
  // An attachment's content is kept in the extradata of its parameters, filled when the header is
  // read. A stream without it is passed over with a warning and doesn't stop the task.
  if (st->codecpar->extradata_size <= 0 || !st->codecpar->extradata) {
    ff_log(log_ctx(ist), AV_LOG_WARNING, "No extradata to dump.\n");
    return 0;
  }
  std::string name = filename ? filename : "";
  // Remembers where the name comes from, because a name from the media gets a stricter check and
  // another way of opening than one the user typed.
  const bool named_by_input = name.empty();
  if (named_by_input) {
    const AVDictionaryEntry *e = av_dict_get(st->metadata, "filename", nullptr, 0);
    if (e && e->value) {
      // The tag comes with the media: it may name a path or a protocol.
      if (!safe_filename(e->value)) {
        ff_log(log_ctx(ist), AV_LOG_ERROR, "Filename %s is unsafe\n", e->value);
        return AVERROR(EINVAL);
      }
      name = e->value;
    }
  }
  if (name.empty()) {
    ff_log(log_ctx(ist), AV_LOG_FATAL, "No filename specified and no 'filename' tag\n");
    return AVERROR(EINVAL);
  }

  int ret = assert_file_overwrite(Self, name.c_str(), named_by_input);
  if (ret < 0) return ret;
  // A name from the options goes on to avio_open2 instead, so the user may write to a path or a
  // protocol that libavformat supports.
  if (named_by_input) return dump_to_tag_name(Self, ist, name);

  AVIOContext *out = nullptr;
  Self->FLastWrite = av_gettime_relative();
  ret = avio_open2(&out, name.c_str(), AVIO_FLAG_WRITE, &Self->FWriteCallback, nullptr);
  Self->FLastWrite = av_gettime_relative();
  if (ret < 0) {
    ff_log(log_ctx(ist), AV_LOG_FATAL, "Could not open file %s for writing.\n", name);
    return ret;
  }
  avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  // avio_write returns no status. Write errors are kept in the context and come out when it is
  // flushed and closed, so this result decides about success.
  ret = avio_closep(&out);
  if (ret >= 0)
    ff_log(log_ctx(ist), AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", st->codecpar->extradata_size, name);
  return ret;
}

// ---------------------------------------------------------------------------
// Input streams

DemuxStream *demux_stream_alloc(Demuxer *d, AVStream *st) {
  auto *ds = static_cast<DemuxStream *>(static_cast<TInputStream *>(
      allocate_array_elem(&d->streams, sizeof(DemuxStream), &d->nb_streams)));
  if (!ds) return nullptr;
  QUILLON_ASSERT(static_cast<void *>(static_cast<TInputStream *>(ds)) == static_cast<void *>(ds), "FFmpegDemux");
  // 0 is a valid scheduler index, so "not registered yet" has to be marked with -1. ist_use tests
  // for negative values.
  ds->sch_idx_stream = -1;
  ds->sch_idx_dec = -1;
  ds->st = st;
  ds->file_ = d;
  ds->index = st->index;
  ds->class_ = &input_stream_class;
  const char *type_str = av_get_media_type_string(st->codecpar->codec_type);
  // Gives names such as "vist#0:1/h264": the first letter of the media type, the input's index,
  // the stream's index and the codec.
  std::snprintf(ds->log_name, sizeof ds->log_name, "%cist#%d:%d/%s", type_str ? *type_str : '?', d->index,
                st->index, avcodec_get_name(st->codecpar->codec_id));
  return ds;
}

// Picks a decoder in three steps: the one named for the stream, then for hardware decoding of
// video one that supports the device type, then libavcodec's default for the codec id. Besides
// filling *pcodec, a named decoder changes the stream's parameters.
int choose_decoder(TCustomFFmpeg *Self, TOptionsContext *o, AVFormatContext *s, AVStream *st,
                   THWAccelID hwaccel_id, AVHWDeviceType hwaccel_device_type, const AVCodec **pcodec) {
  const char *codec_name = nullptr;
  int ret = MATCH_PER_STREAM_OPT("codec_names_str", &codec_name, s, st, o);
  if (ret < 0) return ret;

  if (codec_name) {
    ret = find_codec(Self, nullptr, codec_name, pcodec, false, st->codecpar->codec_type);
    if (ret < 0) return ret;
    // The named decoder overrides what the demuxer detected, so later look-ups by codec id agree
    // with it.
    st->codecpar->codec_id = (*pcodec)->id;
    // With recasting on, a decoder of another media type also changes the type of the stream, and
    // the checks by type that follow in ist_add go by the new one.
    if (Self->Frecast_media && st->codecpar->codec_type != (*pcodec)->type)
      st->codecpar->codec_type = (*pcodec)->type;
    return 0;
  }

  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && hwaccel_id == HWACCEL_GENERIC &&
      hwaccel_device_type != AV_HWDEVICE_TYPE_NONE) {
    void *i = nullptr;
    const AVCodec *c;
    while ((c = av_codec_iterate(&i))) {
      // The iteration yields encoders too, and several decoders may share one codec id. The first
      // one with a configuration for the requested device type is taken.
      if (c->id != st->codecpar->codec_id || !av_codec_is_decoder(c)) continue;
      const AVCodecHWConfig *config;
      for (int j = 0; (config = avcodec_get_hw_config(c, j)); j++) {
        if (config->device_type != hwaccel_device_type) continue;
        if (FFLogger)
          FFLogger->Log(Self, llVerbose, "Selecting decoder '%s' because of requested hwaccel method %s", c->name,
                        av_hwdevice_get_type_name(hwaccel_device_type));
        *pcodec = c;
        return 0;
      }
    }
  }

  *pcodec = avcodec_find_decoder(st->codecpar->codec_id);
  // A null decoder is not an error here, since the stream may be copied or left unused. ist_use
  // refuses it once decoding is asked for.
  return 0;
}

// Options are applied in an order that later steps depend on: the hardware method before the
// decoder is chosen, the decoder before its options are filtered, and changes to st->codecpar
// before these are copied to ist->par. The stream ends up known but not in use.
int ist_add(TOptionsContext *o, Demuxer *d, AVStream *st) {
  TCustomFFmpeg *Self = d->Owner;
  AVFormatContext *ic = d->ctx;

  DemuxStream *ds = demux_stream_alloc(d, st);
  if (!ds) return AVERROR(ENOMEM);
  PInputStream ist = ds;

  // Both flags keep the stream's packets from being delivered until ist_use finds a consumer for
  // it.
  ds->discard = 1;
  st->discard = AVDISCARD_ALL;
  ds->first_dts = AV_NOPTS_VALUE;
  ds->next_dts = AV_NOPTS_VALUE;
  ds->dec_opts.time_base = st->time_base;

  ds->ts_scale = 1.0;
  int ret = MATCH_PER_STREAM_OPT("ts_scale_dbl", &ds->ts_scale, ic, st, o);
  if (ret < 0) return ret;
  ist->autorotate = 1;
  ret = MATCH_PER_STREAM_OPT("autorotate_i", &ist->autorotate, ic, st, o);
  if (ret < 0) return ret;

  ret = set_codec_tag(o, d, st);
  if (ret < 0) return ret;

  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    ret = add_display_matrix_to_stream(o, ic, ist);
    if (ret < 0) return ret;
    ret = set_hwaccel(o, d, ds);
    if (ret < 0) return ret;
  }

  ret = choose_decoder(Self, o, ic, st, ds->dec_opts.hwaccel_id, ds->dec_opts.hwaccel_device_type, &ist->avdec);
  if (ret < 0) return ret;

  ret = filter_codec_opts(o->g->codec_opts, st->codecpar->codec_id, ic, st, ist->avdec, &ds->decoder_opts);
  if (ret < 0) return ret;

  // The default of -1 is non-zero, so ist_filter_add treats it as enabled. Only an explicit 0
  // turns the filters' reinitialisation off.
  ds->reinit_filters = -1;
  ret = MATCH_PER_STREAM_OPT("reinit_filters_i", &ds->reinit_filters, ic, st, o);
  if (ret < 0) return ret;

  ist->user_set_discard = AVDISCARD_NONE;
  const AVMediaType type = st->codecpar->codec_type;
  // -vn, -an, -sn and -dn mark the stream as disabled by the user, which ist_use reports as an
  // error and ist_find_unused passes over.
  if ((o->video_disable && type == AVMEDIA_TYPE_VIDEO) || (o->audio_disable && type == AVMEDIA_TYPE_AUDIO) ||
      (o->subtitle_disable && type == AVMEDIA_TYPE_SUBTITLE) || (o->data_disable && type == AVMEDIA_TYPE_DATA))
    ist->user_set_discard = AVDISCARD_ALL;

  const char *discard_str = nullptr;
  ret = MATCH_PER_STREAM_OPT("discard_str", &discard_str, ic, st, o);
  if (ret < 0) return ret;
  if (discard_str) {
    // libavformat's own option parser turns the text into a value in st->discard, which is then
    // stored as the user's setting. It replaces the mark left by the disable options.
    ret = av_opt_set(st, "discard", discard_str, 0);
    if (ret < 0) {
      ff_log(log_ctx(ist), AV_LOG_ERROR, "Error parsing discard %s.\n", discard_str);
      return ret;
    }
    ist->user_set_discard = st->discard;
  }

  // The multikey flag adds a second "flags" entry instead of replacing one that the user gave, and
  // the leading plus sets this flag while keeping the others.
  if (o->bitexact) av_dict_set(&ds->decoder_opts, "flags", "+bitexact", AV_DICT_MULTIKEY);
  // Attached pictures are sparse: their decoding must not wait for more
  // frames.
  if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) av_dict_set(&ds->decoder_opts, "thread_type", "-frame", 0);

  // Has to come before the copy below, because the guessed channel layout and the subtitle canvas
  // are written to st->codecpar.
  ret = apply_media_options(o, d, ds);
  if (ret < 0) return ret;

  // The stream's exported parameters are a copy of its own, so bitstream filters can change them
  // without touching those of libavformat.
  ist->par = avcodec_parameters_alloc();
  if (!ist->par) return AVERROR(ENOMEM);
  ret = avcodec_parameters_copy(ist->par, st->codecpar);
  if (ret < 0) {
    ff_log(log_ctx(ist), AV_LOG_ERROR, "Error exporting stream parameters.\n");
    return ret;
  }
  // An aspect ratio stated by the container takes precedence over the one in the codec parameters.
  // A zero numerator means that none is stated.
  if (st->sample_aspect_ratio.num) ist->par->sample_aspect_ratio = st->sample_aspect_ratio;

  ret = set_bitstream_filters(o, d, ds);
  if (ret < 0) return ret;

  // Looked up after the bitstream filters, whose output may have another codec id.
  ds->codec_desc = avcodec_descriptor_get(ist->par->codec_id);
  return 0;
}

// ---------------------------------------------------------------------------
// Freeing

void ist_free(PInputStream *pist) {
  PInputStream ist = *pist;
  if (!ist) return;
  DemuxStream *ds = ds_from_ist(ist);
  // The decoder was opened from dec_opts, whose pointers lead into this record, so it goes first
  // and the record itself last.
  dec_free(&ist->decoder);
  av_dict_free(&ds->decoder_opts);
  // The arrays are owned, but the filters and outputs they point to are not. The av_ free
  // functions used here accept null, so a stream whose set-up stopped half-way needs no special
  // handling.
  av_freep(&ist->filters);
  av_freep(&ist->outputs);
  av_freep(&ds->dec_opts.hwaccel_device);
  avcodec_parameters_free(&ist->par);
  av_frame_free(&ds->decoded_params);
  av_bsf_free(&ds->bsf);
  // TInputStream is the first part of DemuxStream, so freeing through this pointer releases the
  // whole record.
  av_freep(pist);
}

void demux_final_stats(Demuxer *d) {
  void *ctx = log_ctx(d);
  uint64_t total_packets = 0, total_size = 0;
  ff_log(ctx, AV_LOG_VERBOSE, "Input file #%d (%s):\n", d->index, d->ctx && d->ctx->url ? d->ctx->url : "");
  for (int j = 0; j < d->nb_streams; j++) {
    PInputStream ist = d->streams[j];
    DemuxStream *ds = ds_from_ist(ist);
    // The parameters are missing when ist_add failed before it could allocate them.
    if (!ist->par) continue;
    const AVMediaType type = ist->par->codec_type;
    // Streams without a consumer are left out of the lines and of the totals.
    if (ds->discard || type == AVMEDIA_TYPE_ATTACHMENT) continue;
    total_size += ds->data_size;
    total_packets += ds->nb_packets;
    const char *type_name = av_get_media_type_string(type);
    ff_log(ctx, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", d->index, j, type_name ? type_name : "unknown");
    ff_log(ctx, AV_LOG_VERBOSE, "%llu packets read (%llu bytes); ", static_cast<unsigned long long>(ds->nb_packets),
           static_cast<unsigned long long>(ds->data_size));
    if (ds->decoding_needed && ist->decoder) {
      ff_log(ctx, AV_LOG_VERBOSE, "%llu frames decoded; %llu decode errors",
             static_cast<unsigned long long>(ist->decoder->frames_decoded),
             static_cast<unsigned long long>(ist->decoder->decode_errors));
      if (type == AVMEDIA_TYPE_AUDIO)
        ff_log(ctx, AV_LOG_VERBOSE, " (%llu samples)", static_cast<unsigned long long>(ist->decoder->samples_decoded));
      ff_log(ctx, AV_LOG_VERBOSE, "; ");
    }
    ff_log(ctx, AV_LOG_VERBOSE, "\n");
  }
  ff_log(ctx, AV_LOG_VERBOSE, "  Total: %llu packets (%llu bytes) demuxed\n",
         static_cast<unsigned long long>(total_packets), static_cast<unsigned long long>(total_size));
}

// ---------------------------------------------------------------------------
// First use of a stream

namespace {

// Puts a stream into use. decoding_needed is a DECODING_FOR_ value, or 0 for stream copy. It may
// be called repeatedly for one stream: registration, the count of used streams and the decoder are
// handled once, while the kinds of use add up.
int ist_use(TCustomFFmpeg *Self, PInputStream ist, int decoding_needed) {
  Demuxer *d = demuxer_from_ifile(ist->file_);
  DemuxStream *ds = ds_from_ist(ist);

  if (ist->user_set_discard == AVDISCARD_ALL) {
    ff_log(log_ctx(ist), AV_LOG_ERROR, "Cannot %s a disabled input stream\n",
           decoding_needed ? "decode" : "streamcopy");
    return AVERROR(EINVAL);
  }
  if (decoding_needed && !ist->avdec) {
    ff_log(log_ctx(ist), AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
           avcodec_get_name(ist->par->codec_id));
    return AVERROR(EINVAL);
  }

  if (ds->sch_idx_stream < 0) {
    // The non-negative result is the stream's number within the scheduler's demuxer. It may differ
    // from the stream's index in the file, as unused streams are not registered.
    int ret = sch_add_demux_stream(d->sch, d->index);
    if (ret < 0) return ret;
    ds->sch_idx_stream = ret;
  }

  if (ds->discard) {
    ds->discard = 0;
    d->nb_streams_used++;
  }
  // Replaces the AVDISCARD_ALL set by ist_add, so the demuxer starts to deliver packets, subject
  // to a -discard setting.
  ist->st->discard = static_cast<AVDiscard>(ist->user_set_discard);
  ds->decoding_needed |= decoding_needed;
  // Independent of the line above, since one stream may be both copied and decoded.
  ds->streamcopy_needed |= !decoding_needed;

  // One decoder serves the outputs and filters of the stream together. Its flags and options are
  // fixed by the first request for decoding, and later ones reuse it.
  if (decoding_needed && ds->sch_idx_dec < 0) {
    const bool is_audio = ist->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    ds->dec_opts.flags = (ist->fix_sub_duration ? DECODER_FLAG_FIX_SUB_DURATION : 0) |
                         ((d->ctx->iformat->flags & AVFMT_NOTIMESTAMPS) ? DECODER_FLAG_TS_UNRELIABLE : 0) |
                         (d->loop && is_audio ? DECODER_FLAG_SEND_END_TS : 0) |
                         (ist->top_field_first >= 0 ? DECODER_FLAG_TOP_FIELD_FIRST : 0);
    if (ist->framerate.num) {
      // A rate given for the input is forced on the decoder. Without one the container's average
      // is passed as information, without the flag.
      ds->dec_opts.framerate = ist->framerate;
      ds->dec_opts.flags |= DECODER_FLAG_FRAMERATE_FORCED;
    } else {
      ds->dec_opts.framerate = ist->st->avg_frame_rate;
    }

    if (ist->avdec->id == AV_CODEC_ID_DVB_SUBTITLE && (ds->decoding_needed & DECODING_FOR_OST)) {
      // compute_edt becomes the default when the subtitles go to an output, but a value given by
      // the user stays.
      av_dict_set(&ds->decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
      if (ds->decoding_needed & DECODING_FOR_FILTER)
        ff_log(log_ctx(ist), AV_LOG_WARNING,
               "Warning using DVB subtitles for filtering and output at the same time is not fully "
               "supported, also see -compute_edt [0or1]\n");
    }

    // The name, such as "0:1", also becomes the name of the filter input in ist_filter_add.
    // dec_opts points at this buffer and at ist->par, so both have to stay in the stream record.
    std::snprintf(ds->dec_name, sizeof ds->dec_name, "%d:%d", ist->file_->index, ist->index);
    ds->dec_opts.name = ds->dec_name;
    ds->dec_opts.codec = ist->avdec;
    ds->dec_opts.par = ist->par;
    ds->dec_opts.log_parent = ist;

    // dec_init receives this frame for the decoder's parameters, and ist_filter_add copies them
    // from it to each filter input's fallback.
    if (!ds->decoded_params) ds->decoded_params = av_frame_alloc();
    if (!ds->decoded_params) return AVERROR(ENOMEM);

    int ret = dec_init(Self, &ist->decoder, d->sch, &ds->decoder_opts, &ds->dec_opts, ds->decoded_params);
    if (ret < 0) return ret;
    // A non-negative result of dec_init is the decoder's scheduler index. Storing it keeps a later
    // call from creating a second decoder.
    ds->sch_idx_dec = ret;

    ret = sch_connect(d->sch, SCH_DSTREAM(ist->file_->index, ds->sch_idx_stream), SCH_DEC(ds->sch_idx_dec));
    if (ret < 0) return ret;

    d->have_audio_dec |= is_audio;
  }
  return 0;
}

}  // namespace

}  // namespace FFmpegDemux

// ---------------------------------------------------------------------------
// What the other stages and the task call

inline namespace FFmpeg {

int ist_output_add(TCustomFFmpeg *Self, PInputStream ist, POutputStream ost) {
  DemuxStream *ds = ds_from_ist(ist);
  // An output with an encoder needs decoded frames, one without takes the packets as they are.
  int ret = ist_use(Self, ist, ost->enc ? DECODING_FOR_OST : 0);
  if (ret < 0) return ret;
  // grow_array also raises nb_outputs, hence the index of count minus one below.
  ret = grow_array(reinterpret_cast<void **>(&ist->outputs), sizeof(*ist->outputs), &ist->nb_outputs,
                   ist->nb_outputs + 1);
  if (ret < 0) return ret;
  ist->outputs[ist->nb_outputs - 1] = ost;
  // The caller gets the scheduler index of its source, which is a decoder index or a demuxer
  // stream index depending on whether the output encodes.
  return ost->enc ? ds->sch_idx_dec : ds->sch_idx_stream;
}

int ist_filter_add(TCustomFFmpeg *Self, PInputStream ist, PInputFilter ifilter, int is_simple,
                   TInputFilterOptions *opts) {
  Demuxer *d = demuxer_from_ifile(ist->file_);
  DemuxStream *ds = ds_from_ist(ist);

  // A simple graph serves a single output and counts as decoding for it, while a complex graph
  // counts as filtering. The difference matters for DVB subtitles in ist_use.
  int ret = ist_use(Self, ist, is_simple ? DECODING_FOR_OST : DECODING_FOR_FILTER);
  if (ret < 0) return ret;
  ret = grow_array(reinterpret_cast<void **>(&ist->filters), sizeof(*ist->filters), &ist->nb_filters,
                   ist->nb_filters + 1);
  if (ret < 0) return ret;
  ist->filters[ist->nb_filters - 1] = ifilter;

  if (ist->par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Only a rate given by the user also asks for constant frame rate. Otherwise the rate is
    // libavformat's estimate.
    if (ist->framerate.num > 0 && ist->framerate.den > 0) {
      opts->framerate = ist->framerate;
      opts->flags |= IFILTER_FLAG_CFR;
    } else {
      opts->framerate = av_guess_frame_rate(d->ctx, ist->st, nullptr);
    }
  } else if (ist->par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    // The canvas of the subtitles: their own size, else the largest video
    // of the input, else at least PAL's.
    opts->sub2video_width = ist->par->width;
    opts->sub2video_height = ist->par->height;
    if (!(opts->sub2video_width && opts->sub2video_height)) {
      for (int j = 0; j < d->nb_streams; j++) {
        const AVCodecParameters *par1 = d->streams[j]->par;
        if (par1 && par1->codec_type == AVMEDIA_TYPE_VIDEO) {
          // Width and height are maximised separately, so videos of 1280x720 and 640x960 give a
          // canvas of 1280x960.
          opts->sub2video_width = std::max(opts->sub2video_width, par1->width);
          opts->sub2video_height = std::max(opts->sub2video_height, par1->height);
        }
      }
    }
    if (!(opts->sub2video_width && opts->sub2video_height)) {
      opts->sub2video_width = std::max(opts->sub2video_width, 720);
      opts->sub2video_height = std::max(opts->sub2video_height, 576);
    }
    // One packet per input is enough for its subtitle streams. ifile_close frees it.
    if (!d->pkt_heartbeat) {
      d->pkt_heartbeat = av_packet_alloc();
      if (!d->pkt_heartbeat) return AVERROR(ENOMEM);
    }
    ds->have_sub2video = 1;
  }

  // av_frame_copy_props covers metadata and similar properties but not the format, size and
  // channel layout, which are therefore copied one by one.
  ret = av_frame_copy_props(opts->fallback, ds->decoded_params);
  if (ret < 0) return ret;
  opts->fallback->format = ds->decoded_params->format;
  opts->fallback->width = ds->decoded_params->width;
  opts->fallback->height = ds->decoded_params->height;
  ret = av_channel_layout_copy(&opts->fallback->ch_layout, &ds->decoded_params->ch_layout);
  if (ret < 0) return ret;

  int64_t tsoffset = 0;
  // The trim point has to use the same time scale as the offset in ifile_open. Without -copyts the
  // wanted start is at 0. With it, a container start of 1.4 s and -ss 10 give 11.4 s, or 10 s when
  // -start_at_zero has removed the container's start.
  if (Self->Fcopy_ts) {
    tsoffset = d->start_time == AV_NOPTS_VALUE ? 0 : d->start_time;
    if (!Self->Fstart_at_zero && d->ctx->start_time != AV_NOPTS_VALUE)
      tsoffset = sat_add(tsoffset, d->ctx->start_time);
  }
  // The seek may land before the requested position, and this limit lets the filters drop the
  // surplus frames. Without a start position or with accurate seeking off, nothing is trimmed at
  // the front.
  opts->trim_start_us = (d->start_time == AV_NOPTS_VALUE || !d->accurate_seek) ? AV_NOPTS_VALUE : tsoffset;
  opts->trim_end_us = d->recording_time;

  // The filter options get a string of their own. ist_use has filled dec_name by now, since both
  // kinds of filter request decoding.
  opts->name = av_strdup(ds->dec_name);
  if (!opts->name) return AVERROR(ENOMEM);
  opts->flags |= (ist->autorotate ? IFILTER_FLAG_AUTOROTATE : 0) | (ds->reinit_filters ? IFILTER_FLAG_REINIT : 0);
  return ds->sch_idx_dec;
}

void ifile_close(PInputFile *pf) {
  PInputFile f = *pf;
  if (!f) return;
  Demuxer *d = demuxer_from_ifile(f);
  // The statistics read the streams, their decoders and the URL, so they are printed before
  // anything is freed, and only if reading had begun.
  if (d->read_started) demux_final_stats(d);
  for (int i = 0; i < f->nb_streams; i++) ist_free(&f->streams[i]);
  av_freep(&f->streams);
  f->nb_streams = 0;
  // Closing the context frees the AVStream objects that the stream records point to, so the
  // records are released first. A null context from a failed open is accepted.
  avformat_close_input(&f->ctx);
  av_packet_free(&d->pkt_heartbeat);
  av_freep(pf);
}

// Searches inputs in the order they were opened and streams in file order. The result is not
// reserved: the same stream is found again until ist_use clears its discard flag. Returns null
// when nothing fits.
PInputStream ist_find_unused(TCustomFFmpeg *Self, AVMediaType type) {
  for (int i = 0; i < Self->Fnb_input_files; i++) {
    PInputFile f = Self->Finput_files[i];
    for (int j = 0; j < f->nb_streams; j++) {
      PInputStream ist = f->streams[j];
      if (ist->par->codec_type == type && ds_from_ist(ist)->discard && ist->user_set_discard != AVDISCARD_ALL)
        return ist;
    }
  }
  return nullptr;
}

}  // namespace FFmpeg
}  // namespace quillon

// Output stream creation: one stream of an output file with its encoder or
// stream copy, every per-stream option of the file, the video, audio and
// subtitle specifics, the encoder statistics formats and files, presets, and
// the stream's place in the scheduler (fed by a simple or complex filter
// graph, by a decoder, or straight by a demuxer stream).
//
// FFmpeg counterpart: the stream half of fftools/ffmpeg_mux_init.c
// (ost_add and what it calls).
//
// Threads: the thread that parses the task's command line, before the
// scheduler starts.
//
// Owns: the task's statistics files (Fenc_stats_files, closed by
// of_enc_stats_close); everything else made here belongs to the stream.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "FFmpegMuxInit.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"

namespace quillon {
// Builds one output stream at a time, with ost_add driving a fixed sequence over a record that the
// helpers fill in step by step. The stream is allocated and given a scheduler slot, an encoder is
// chosen (nil stands for stream copy), options are matched against the stream's specifier, and
// connect_stream then joins it to its source. Later steps read what earlier ones stored, such as
// the encoder context, the option dictionary and the scheduler indices, so the order matters.
// Steps report failure as a negative code, and the first one ends the build. Statistics files are
// shared through a list in the task, so several streams can write to the same path.
inline namespace FFmpegMuxInit {

namespace {

// Used when a statistics path is given without a format. enc_stats_init turns it into seven
// components: four directives with a one-space literal between each pair.
constexpr const char *DEFAULT_STATS_FORMAT = "{fidx} {sidx} {n} {t}";

// ---------------------------------------------------------------------------
// Logging

const char *output_stream_item_name(void *obj) {
  // The name is read from log_name at each message, so the prefix grows as setup_encoder appends
  // to it. A message logged before that step shows only the short form such as "vost#0:1".
  return ms_from_ost(static_cast<TOutputStream *>(obj))->log_name;
}

const AVClass output_stream_class = {
    .class_name = "OutputStream",
    .item_name = output_stream_item_name,
    .option = nullptr,
    .version = AV_VERSION_INT(59, 8, 100),
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
};

// The logging context of a stream is its own address, whose first field is
// the class.
void *log_ctx(POutputStream ost) { return ost; }

TCustomFFmpeg *owner(const Muxer *mux) { return mux->Owner; }
TCustomFFmpeg *owner(POutputStream ost) { return mux_from_of(ost->file_)->Owner; }

// ---------------------------------------------------------------------------
// Preset files

// The next line of s (without its line feed) in bp: nil when bp could not
// grow to hold it. A NUL byte also ends a line.
char *get_line(AVIOContext *s, AVBPrint *bp) {
  // The buffer is cleared, not freed, so one AVBPrint serves all the lines of a file. The pointer
  // returned for a line is therefore valid only until the next call.
  av_bprint_clear(bp);
  for (;;) {
    // avio_r8 gives 0 at the end of the input, so the same test also ends a last line that has no
    // line feed.
    const int c = avio_r8(s);
    if (c == 0 || c == '\n') break;
    av_bprint_chars(bp, static_cast<char>(c), 1);
  }
  return av_bprint_is_complete(bp) ? bp->str : nullptr;
}

// "key=value" lines of an opened preset file into the stream's encoder
// options (options already given win); empty lines and '#' comments are
// skipped.
int read_preset_lines(POutputStream ost, AVIOContext *s, const TReadIO &io) {
  AVBPrint bp;
  av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
  int ret = 0;
  while (!avio_feof(s)) {
    io.Stamp();
    char *line = get_line(s, &bp);
    if (!line) {
      ret = AVERROR(ENOMEM);
      break;
    }
    if (!*line || *line == '#') continue;
    // The first '=' splits the line, so a value may contain further ones: "a=b=c" gives the key
    // "a" and the value "b=c". The split is made in place by writing a NUL over the sign.
    char *eq = my_strchr(line, '=');
    if (!eq) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid line found in the preset file.\n");
      ret = AVERROR(EINVAL);
      break;
    }
    *eq = '\0';
    // av_dict_set duplicates both strings, so the line buffer can be reused at once. Not
    // overwriting also means that of two lines with the same key in one preset, the first one
    // counts.
    ret = av_dict_set(&ost->encoder_opts, line, eq + 1, AV_DICT_DONT_OVERWRITE);
    if (ret < 0) break;
  }
  av_bprint_finalize(&bp, nullptr);
  return ret;
}

// Finds the preset through get_avpreset_file, trying names specific to this encoder first, and
// merges its lines into encoder_opts. It has to run after the command line's codec options are in
// that dictionary, since an existing key is what makes them win.
int apply_preset(POutputStream ost, const char *preset, const AVCodec *enc) {
  AVIOContext *s = nullptr;
  const TReadIO io = task_read_io(owner(ost));
  int ret = get_avpreset_file(preset, enc->name, &s, io);
  if (ret == 0) {
    ret = read_preset_lines(ost, s, io);
    avio_closep(&s);
  }
  if (ret) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", preset);
    return ret;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Encoder statistics formats

struct TStatsDirective {
  const char *name;
  TEncStatsType type;
  // Accepted only in a format whose values are taken before encoding; set_directive refuses it
  // when pre is 0.
  bool pre_only;
  // Accepted only in a format whose values are taken after encoding, as with packet size, which
  // has no value before then.
  bool post_only;
  // Needs an input stream behind the output stream. Without one the directive is still accepted
  // and only a warning is logged.
  bool needs_input;
};

// Names are compared whole, so entries that begin alike, such as "t", "tb" and "tbi", do not clash
// and their order has no effect.
const TStatsDirective stats_directives[] = {
    {"fidx", ENC_STATS_FILE_IDX, false, false, false},
    {"sidx", ENC_STATS_STREAM_IDX, false, false, false},
    {"n", ENC_STATS_FRAME_NUM, false, false, false},
    {"ni", ENC_STATS_FRAME_NUM_IN, false, false, true},
    {"tb", ENC_STATS_TIMEBASE, false, false, false},
    {"tbi", ENC_STATS_TIMEBASE_IN, false, false, true},
    {"pts", ENC_STATS_PTS, false, false, false},
    {"t", ENC_STATS_PTS_TIME, false, false, false},
    {"ptsi", ENC_STATS_PTS_IN, false, false, true},
    {"ti", ENC_STATS_PTS_TIME_IN, false, false, true},
    {"dts", ENC_STATS_DTS, false, true, false},
    {"dt", ENC_STATS_DTS_TIME, false, true, false},
    {"sn", ENC_STATS_SAMPLE_NUM, true, false, false},
    {"samp", ENC_STATS_NB_SAMPLES, true, false, false},
    {"size", ENC_STATS_PKT_SIZE, false, true, false},
    {"br", ENC_STATS_BITRATE, false, true, false},
    {"abr", ENC_STATS_AVG_BITRATE, false, true, false},
    {"key", ENC_STATS_KEYFRAME, false, true, false},
};

// Copies *pstr up to delim (or its end) into a new buffer, a '\' taking the
// next character literally; *pstr is left on the delimiter or the end. An
// empty result gives *dst nil.
int unescape(char **dst, size_t *dst_len, const char **pstr, char delim) {
  // Two passes are made over the text: the first finds the delimiter and counts the unescaped
  // length, the second copies. For "pts\{{n}" with '{' as delimiter, the first stops at i = 5 with
  // len = 4, because the escaped brace counts once, and the copy is "pts{". A lone '\' at the very
  // end has nothing to escape and is copied as it stands.
  const char *src = *pstr;
  size_t len = 0;
  size_t i = 0;
  for (; src[i] && src[i] != delim; i++, len++)
    if (src[i] == '\\' && src[i + 1]) i++;
  *pstr = src + i;
  *dst = nullptr;
  *dst_len = 0;
  // An empty result is success, not an error. enc_stats_init relies on that to tell two adjacent
  // directives (no literal between them) from a lack of memory.
  if (!len) return 0;

  char *out = static_cast<char *>(av_malloc(len + 1));
  if (!out) return AVERROR(ENOMEM);
  size_t n = 0;
  for (size_t j = 0; j < i; j++) {
    if (src[j] == '\\' && src[j + 1]) j++;
    out[n++] = src[j];
  }
  // Both loops must apply the same escape rule; if they drifted apart, the copy would no longer
  // fit the len + 1 bytes allocated.
  QUILLON_ASSERT(n == len, "FFmpegMuxInit");
  out[n] = '\0';
  *dst = out;
  *dst_len = len;
  return 0;
}

// Appends a component to es; nil without memory.
TEncStatsComponent *add_component(TEncStats *es) {
  // The array may move when it grows, so a component pointer obtained earlier must not be used
  // after another call. Callers fill in the new component before adding the next.
  if (grow_array(reinterpret_cast<void **>(&es->components), sizeof(*es->components), &es->nb_components,
                 es->nb_components + 1) < 0)
    return nullptr;
  return &es->components[es->nb_components - 1];
}

// The kind of one directive into c, or an error.
int set_directive(POutputStream ost, TEncStatsComponent *c, const char *val, int pre) {
  for (const TStatsDirective &d : stats_directives) {
    if (std::strcmp(val, d.name)) continue;
    c->type_ = d.type;
    // The two restrictions mirror each other. "size" with pre = 1 is refused as post-encoding
    // only, and "sn" with pre = 0 as pre-encoding only.
    if ((pre && d.post_only) || (!pre && d.pre_only)) {
      ff_log(log_ctx(ost), AV_LOG_ERROR, "Format directive \"%s\" may only be used %s-encoding\n", val,
             pre ? "post" : "pre");
      return AVERROR(EINVAL);
    }
    if (d.needs_input && !ost->ist)
      ff_log(log_ctx(ost), AV_LOG_WARNING,
             "Format directive \"%s\" is unavailable, because this output stream has no associated input "
             "stream\n",
             val);
    return 0;
  }
  ff_log(log_ctx(ost), AV_LOG_ERROR, "Invalid format directive: %s\n", val);
  return AVERROR(EINVAL);
}

// ---------------------------------------------------------------------------
// Video

int parse_matrix_coeffs(POutputStream ost, uint16_t *dest, const char *str) {
  // Reads 64 comma-separated numbers into dest, which must have room for 64 entries. With "1,2,3"
  // the entries 0 to 2 are stored, then the missing comma after the third is reported as a syntax
  // error at coeff 2.
  const char *p = str;
  for (int i = 0;; i++) {
    dest[i] = static_cast<uint16_t>(my_atoi(p));
    // Leaving here, before a comma is looked for, lets the last number end the text. Anything
    // after the 64th value is ignored.
    if (i == 63) break;
    p = my_strchr(p, ',');
    if (!p) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d", str, i);
      return AVERROR(EINVAL);
    }
    p++;
  }
  return 0;
}

// The pixel formats an encoder lists (ended by AV_PIX_FMT_NONE), or nil
// when it takes any.
const AVPixelFormat *encoder_pix_fmts(const AVCodec *codec) {
  const void *list = nullptr;
  int n = 0;
  // No codec context is passed, so the list describes the encoder in general and not one
  // configured instance. A failed query and an unrestricted encoder both come out as nil, and
  // pix_fmt_parse then accepts the requested format unchanged.
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list, &n) < 0) return nullptr;
  return static_cast<const AVPixelFormat *>(list);
}

bool pix_fmt_in_list(const AVPixelFormat *formats, AVPixelFormat fmt) {
  for (const AVPixelFormat *p = formats; *p != AV_PIX_FMT_NONE; p++)
    if (*p == fmt) return true;
  return false;
}

AVPixelFormat choose_pixel_fmt(const AVCodec *codec, const AVPixelFormat *formats, AVPixelFormat target) {
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(target);
  // An even number of components means that the format has alpha: 2 for grey with alpha, 4 for YUV
  // or RGB with alpha, against 1 or 3 without. The flag makes loss of alpha count when candidates
  // are compared.
  const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  const AVPixelFormat *p = formats;
  for (; *p != AV_PIX_FMT_NONE; p++) {
    // best holds the winner so far and is played against each listed format in turn, so after a
    // full pass it is the closest of the whole list.
    best = av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
    if (*p == target) break;
  }
  // Reaching the end marker means that target was not in the list. Had it been found, the loop
  // would have stopped on it and target is returned unchanged.
  if (*p == AV_PIX_FMT_NONE) {
    if (target != AV_PIX_FMT_NONE)
      ff_log(nullptr, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
             NotNull(av_get_pix_fmt_name(target)), codec->name, NotNull(av_get_pix_fmt_name(best)));
    return best;
  }
  return target;
}

// The pixel format named name for the stream's encoder: its other-endian
// twin when only that one is supported, else the encoder's closest format.
AVPixelFormat pix_fmt_parse(POutputStream ost, const char *name) {
  // The lookup also accepts a name without its endianness and completes it with the machine's own,
  // so "yuv420p10" becomes yuv420p10le on a little-endian machine. The twin search below depends
  // on this.
  AVPixelFormat fmt = av_get_pix_fmt(name);
  if (fmt == AV_PIX_FMT_NONE) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", name);
    return AV_PIX_FMT_NONE;
  }
  const AVCodec *codec = ost->enc_ctx->codec;
  const AVPixelFormat *formats = encoder_pix_fmts(codec);
  if (!formats || pix_fmt_in_list(formats, fmt)) return fmt;

  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
  const size_t len = std::strlen(desc->name);
  // A descriptor name that differs from the requested one shows that the endianness was filled in
  // by the lookup and was not the user's choice. Only then may it be flipped; a format asked for
  // as "yuv420p10le" goes straight to the closest match instead.
  if (std::strcmp(desc->name, name) && len >= 2 &&
      (!std::strcmp(desc->name + len - 2, "le") || !std::strcmp(desc->name + len - 2, "be"))) {
    char name_other[64];
    // The requested name has no suffix, so the opposite one can simply be appended: a descriptor
    // ending in "le" gives 'b' and thus "yuv420p10be", one ending in "be" gives 'l'.
    my_snprintf(name_other, sizeof name_other, "%s%ce", name, desc->name[len - 2] == 'l' ? 'b' : 'l');
    const AVPixelFormat fmt_other = av_get_pix_fmt(name_other);
    if (fmt_other != AV_PIX_FMT_NONE && pix_fmt_in_list(formats, fmt_other)) {
      ff_log(log_ctx(ost), AV_LOG_VERBOSE, "Mapping pixel format %s.%s\n", name, name_other);
      fmt = fmt_other;
    }
  }
  // Reached with fmt still outside the list when no twin was usable, so the encoder's closest
  // format is substituted and a warning is logged.
  if (!pix_fmt_in_list(formats, fmt)) fmt = choose_pixel_fmt(codec, formats, fmt);
  return fmt;
}

// -r, -fpsmax and -aspect, which stream copy takes too.
int video_rates(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  AVFormatContext *oc = mux->fc;
  AVStream *st = ost->st;
  const char *frame_rate = nullptr, *max_frame_rate = nullptr, *aspect = nullptr;
  int ret = MATCH_PER_STREAM_OPT("frame_rates_str", &frame_rate, oc, st, o);
  if (ret < 0) return ret;
  if (frame_rate && av_parse_video_rate(&ost->frame_rate, frame_rate) < 0) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid framerate value: %s\n", frame_rate);
    return AVERROR(EINVAL);
  }
  ret = MATCH_PER_STREAM_OPT("max_frame_rates_str", &max_frame_rate, oc, st, o);
  if (ret < 0) return ret;
  if (max_frame_rate && av_parse_video_rate(&ost->max_frame_rate, max_frame_rate) < 0) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", max_frame_rate);
    return AVERROR(EINVAL);
  }
  // The check comes after both values have been parsed, so a malformed rate is reported as such
  // before the conflict between the two options is.
  if (frame_rate && max_frame_rate) {
    ff_log(log_ctx(ost), AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
    return AVERROR(EINVAL);
  }

  ret = MATCH_PER_STREAM_OPT("frame_aspect_ratios_str", &aspect, oc, st, o);
  if (ret < 0) return ret;
  if (aspect) {
    // Parsed into a local first, so frame_aspect_ratio keeps its old value when the text is
    // refused. Its numerator later serves as the "was it given" test in streamcopy_init, which is
    // why zero and negative ratios must not get through.
    AVRational q;
    if (av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
      return AVERROR(EINVAL);
    }
    ost->frame_aspect_ratio = q;
  }
  return 0;
}

// -s and -pix_fmt.
int video_picture(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  AVCodecContext *enc = ost->enc_ctx;
  const char *frame_size = nullptr, *pix_fmt = nullptr;
  int ret = MATCH_PER_STREAM_OPT("frame_sizes_str", &frame_size, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  if (frame_size && av_parse_video_size(&enc->width, &enc->height, frame_size) < 0) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid frame size: %s.\n", frame_size);
    return AVERROR(EINVAL);
  }

  ret = MATCH_PER_STREAM_OPT("frame_pix_fmts_str", &pix_fmt, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  // A leading '+' sets keep_pix_fmt and is then skipped: "+yuv420p" sets the flag and parses
  // "yuv420p". A bare "+" sets only the flag and leaves the encoder's pix_fmt alone.
  if (pix_fmt && *pix_fmt == '+') {
    ost->keep_pix_fmt = 1;
    pix_fmt++;
  }
  if (pix_fmt && *pix_fmt) {
    enc->pix_fmt = pix_fmt_parse(ost, pix_fmt);
    if (enc->pix_fmt == AV_PIX_FMT_NONE) return AVERROR(EINVAL);
  }
  return 0;
}

// -intra_matrix, -chroma_intra_matrix and -inter_matrix. The codec context
// frees the matrices (they come from FFmpeg's allocator).
int video_matrices(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  AVCodecContext *enc = ost->enc_ctx;
  const struct {
    const char *key;
    uint16_t **dst;
  } matrices[] = {
      {"intra_matrices_str", &enc->intra_matrix},
      {"chroma_intra_matrices_str", &enc->chroma_intra_matrix},
      {"inter_matrices_str", &enc->inter_matrix},
  };
  // Each matrix is handled on its own, and one whose option is absent keeps whatever the context
  // already holds.
  for (const auto &m : matrices) {
    const char *text = nullptr;
    int ret = MATCH_PER_STREAM_OPT(m.key, &text, mux->fc, ost->st, o);
    if (ret < 0) return ret;
    if (!text) continue;
    // Frees a matrix set earlier before the pointer is replaced. The new one is attached to the
    // context before it is parsed, so it still has an owner when the text turns out to be bad.
    av_freep(m.dst);
    *m.dst = static_cast<uint16_t *>(av_mallocz(64 * sizeof(uint16_t)));
    if (!*m.dst) return AVERROR(ENOMEM);
    ret = parse_matrix_coeffs(ost, *m.dst, text);
    if (ret < 0) return ret;
  }
  return 0;
}

// -rc_override "start,end,q/start,end,q/...": q > 0 is a quantiser, else
// -q is a quality factor in percent.
int video_rc_override(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  // One array element is appended per '/'-separated group. For "0,100,5/101,200,-80" the first
  // range gets qscale 5 and factor 1.0, the second gets qscale 0 and factor 80 / 100 = 0.8.
  AVCodecContext *enc = ost->enc_ctx;
  const char *p = nullptr;
  int ret = MATCH_PER_STREAM_OPT("rc_overrides_str", &p, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  for (int i = 0; p; i++) {
    int start, end, q;
    // All three numbers are required in each group. A trailing '/' leaves an empty group, which
    // fails here as well.
    if (my_sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "error parsing rc_override\n");
      return AVERROR(EINVAL);
    }
    // The result is kept in a separate variable because a failed reallocation leaves the old block
    // alive, and the context must go on pointing to it.
    auto *grown = static_cast<RcOverride *>(av_realloc_array(enc->rc_override, i + 1, sizeof(RcOverride)));
    if (!grown) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
      return AVERROR(ENOMEM);
    }
    enc->rc_override = grown;
    RcOverride &r = enc->rc_override[i];
    r.start_frame = start;
    r.end_frame = end;
    if (q > 0) {
      r.qscale = q;
      r.quality_factor = 1.0f;
    } else {
      r.qscale = 0;
      r.quality_factor = -q / 100.0f;
    }
    // The count is raised only after the entry has been filled, so it never covers a half-written
    // range.
    enc->rc_override_count = i + 1;
    p = my_strchr(p, '/');
    if (p) p++;
  }
  return 0;
}

// -pass and -passlogfile: the two-pass flags and the log file of this
// stream, named after its position among all output streams so far.
int video_two_pass(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  TCustomFFmpeg *Self = owner(mux);
  AVCodecContext *enc = ost->enc_ctx;
  int do_pass = 0;
  const char *prefix = nullptr;
  int ret = MATCH_PER_STREAM_OPT("pass_i", &do_pass, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  // do_pass is a set of bits: 1 writes statistics, 2 reads them, and 3 does both in one run. The
  // flag goes into the context and also, appended to any existing "flags" text, into the encoder's
  // options.
  if (do_pass & 1) {
    enc->flags |= AV_CODEC_FLAG_PASS1;
    ret = av_dict_set(&ost->encoder_opts, "flags", "+pass1", AV_DICT_APPEND);
    if (ret < 0) return ret;
  }
  if (do_pass & 2) {
    enc->flags |= AV_CODEC_FLAG_PASS2;
    ret = av_dict_set(&ost->encoder_opts, "flags", "+pass2", AV_DICT_APPEND);
    if (ret < 0) return ret;
  }

  ret = MATCH_PER_STREAM_OPT("passlogfiles_str", &prefix, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  if (prefix) {
    av_freep(&ost->logfile_prefix);
    ost->logfile_prefix = av_strdup(prefix);
    if (!ost->logfile_prefix) return AVERROR(ENOMEM);
  }

  if (!do_pass) return 0;
  // Starting at -1 turns the total number of streams into the index of the newest one. This needs
  // the current file to be in Foutput_files and this stream to be counted already. With two
  // streams in file 0, the first stream of file 1 gives -1 + 2 + 1 = 2 and the name
  // "ffmpeg2pass-2.log".
  int64_t ost_idx = -1;
  for (int i = 0; i < Self->Fnb_output_files; i++) ost_idx += PPtrIdx(Self->Foutput_files, i)->nb_streams;
  char logfilename[1024];
  my_snprintf(logfilename, sizeof logfilename, "%s-%lld.log",
              ost->logfile_prefix ? ost->logfile_prefix : "ffmpeg2pass", static_cast<long long>(ost_idx));
  // libx264 handles its statistics file by itself, so it only receives the name and none of the
  // log handling below applies. A "stats" option already given by the user is kept.
  if (!std::strcmp(enc->codec->name, "libx264"))
    return av_dict_set(&ost->encoder_opts, "stats", logfilename, AV_DICT_DONT_OVERWRITE);

  // The read must come before the write below: with both passes requested the two use the same
  // file name, and opening it for writing first could destroy the data that is to be read.
  if (enc->flags & AV_CODEC_FLAG_PASS2) {
    char *logbuffer = file_read(logfilename, task_read_io(Self));
    if (!logbuffer) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logfilename);
      return AVERROR(EIO);
    }
    // From here on the context holds the buffer, so an earlier one is released first.
    av_freep(&enc->stats_in);
    enc->stats_in = logbuffer;
  }
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    if (side_file_open(Self, &ost->logfile2pass, logfilename) < 0) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding\n", logfilename);
      return -1;
    }
  }
  return 0;
}

// -fps_mode (or the task's -vsync): an automatic method is chosen from the
// rate options, the output format and the input.
int video_sync(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  TCustomFFmpeg *Self = owner(mux);
  AVFormatContext *oc = mux->fc;
  // The task-wide method is the starting value, and the per-stream option, when present, replaces
  // it.
  ost->vsync_method = Self->Fvideo_sync_method;
  const char *fps_mode = nullptr;
  int ret = MATCH_PER_STREAM_OPT("fps_mode_str", &fps_mode, oc, ost->st, o);
  if (ret < 0) return ret;
  if (fps_mode) {
    ret = parse_and_set_vsync(Self, fps_mode, &ost->vsync_method, mux->index, ost->index, 0);
    if (ret < 0) return ret;
  }

  const bool rate_given = ost->frame_rate.num || ost->max_frame_rate.num;
  // A forced rate only makes sense if the output is timed at a constant rate, so modes that pass
  // or drop timestamps freely are refused. The automatic mode is let through because it resolves
  // to constant rate below.
  if (rate_given && !(ost->vsync_method == VSYNC_AUTO || ost->vsync_method == VSYNC_CFR ||
                      ost->vsync_method == VSYNC_VSCFR)) {
    ff_log(log_ctx(ost), AV_LOG_FATAL,
           "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
    return AVERROR(EINVAL);
  }

  // Resolved in order of precedence: a given rate means constant, AVI means variable, then the
  // format's own flags decide, and otherwise the rate is constant. A format that allows variable
  // rates but stores no timestamps gets pass-through.
  if (ost->vsync_method == VSYNC_AUTO) {
    if (rate_given)
      ost->vsync_method = VSYNC_CFR;
    else if (!std::strcmp(oc->oformat->name, "avi"))
      ost->vsync_method = VSYNC_VFR;
    else if (oc->oformat->flags & AVFMT_VARIABLE_FPS)
      ost->vsync_method = (oc->oformat->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR;
    else
      ost->vsync_method = VSYNC_CFR;

    // An input file with a single stream and no timestamp offset has nothing to stay in step with,
    // so constant rate becomes its variant VSCFR. Modes other than constant rate are left as
    // chosen.
    if (ost->ist && ost->vsync_method == VSYNC_CFR) {
      const TInputFile *ifile = ost->ist->file_;
      if (ifile->nb_streams == 1 && ifile->input_ts_offset == 0) ost->vsync_method = VSYNC_VSCFR;
    }
    // Copied timestamps may start far from zero, and this selects the same variant for them
    // whatever the number of input streams. A method set explicitly by the user does not come this
    // way.
    if (ost->vsync_method == VSYNC_CFR && Self->Fcopy_ts) ost->vsync_method = VSYNC_VSCFR;
  }
  // Computed last, from the final method, so both constant-rate variants count.
  ost->is_cfr = ost->vsync_method == VSYNC_CFR || ost->vsync_method == VSYNC_VSCFR;
  return 0;
}

int new_stream_video(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  int ret = video_rates(mux, o, ost);
  // Stream copy has no encoder context and stops here. The steps that follow dereference enc_ctx,
  // so they must stay behind this test.
  if (ret < 0 || !ost->enc_ctx) return ret;
  if ((ret = video_picture(mux, o, ost)) < 0) return ret;
  if ((ret = video_matrices(mux, o, ost)) < 0) return ret;
  if ((ret = video_rc_override(mux, o, ost)) < 0) return ret;
  if ((ret = video_two_pass(mux, o, ost)) < 0) return ret;

  ret = MATCH_PER_STREAM_OPT("force_fps_i", &ost->force_fps, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  // -1 stands for "not given"; 0 and 1 are both real choices, so a zero default could not be told
  // from a request.
  ost->top_field_first = -1;
  ret = MATCH_PER_STREAM_OPT("top_field_first_i", &ost->top_field_first, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  if (ost->top_field_first >= 0)
    ff_log(log_ctx(ost), AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");

  return video_sync(mux, o, ost);
}

// ---------------------------------------------------------------------------
// Audio and subtitles

int new_stream_audio(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  AVCodecContext *enc = ost->enc_ctx;
  if (!enc) return 0;
  AVFormatContext *oc = mux->fc;
  AVStream *st = ost->st;

  int channels = 0;
  int ret = MATCH_PER_STREAM_OPT("audio_channels_i", &channels, oc, st, o);
  if (ret < 0) return ret;
  if (channels) {
    // Releases whatever the layout held before its fields are overwritten. Only the number of
    // channels is known at this point, hence the unspecified order.
    av_channel_layout_uninit(&enc->ch_layout);
    enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    enc->ch_layout.nb_channels = channels;
  }

  const char *layout = nullptr;
  ret = MATCH_PER_STREAM_OPT("audio_ch_layouts_str", &layout, oc, st, o);
  if (ret < 0) return ret;
  // Handled after the channel count, so an explicit layout wins: a count of 2 together with "5.1"
  // ends with six channels.
  if (layout) {
    av_channel_layout_uninit(&enc->ch_layout);
    if (av_channel_layout_from_string(&enc->ch_layout, layout) < 0) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Unknown channel layout: %s\n", layout);
      return AVERROR(EINVAL);
    }
  }

  const char *sample_fmt = nullptr;
  ret = MATCH_PER_STREAM_OPT("sample_fmts_str", &sample_fmt, oc, st, o);
  if (ret < 0) return ret;
  if (sample_fmt && (enc->sample_fmt = av_get_sample_fmt(sample_fmt)) == AV_SAMPLE_FMT_NONE) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid sample format '%s'\n", sample_fmt);
    return AVERROR(EINVAL);
  }

  ret = MATCH_PER_STREAM_OPT("audio_sample_rate_i", &enc->sample_rate, oc, st, o);
  if (ret < 0) return ret;

  const char *apad = nullptr;
  ret = MATCH_PER_STREAM_OPT("apad_str", &apad, oc, st, o);
  if (ret < 0) return ret;
  if (apad) {
    av_freep(&ost->apad);
    // The stream keeps its own copy of the text, and the value from an earlier call is freed
    // first.
    ost->apad = av_strdup(apad);
    if (!ost->apad) return AVERROR(ENOMEM);
  }
  return 0;
}

int subtitle_props(AVCodecID id) {
  const AVCodecDescriptor *desc = avcodec_descriptor_get(id);
  // Keeps only the text and bitmap bits, so that two codecs can be compared by kind. An unknown
  // codec gives 0, which the caller treats as undecidable.
  return desc ? desc->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : 0;
}

int new_stream_subtitle(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  AVCodecContext *enc = ost->enc_ctx;
  if (!enc) return 0;
  const char *frame_size = nullptr;
  int ret = MATCH_PER_STREAM_OPT("frame_sizes_str", &frame_size, mux->fc, ost->st, o);
  if (ret < 0) return ret;
  if (frame_size) {
    ret = av_parse_video_size(&enc->width, &enc->height, frame_size);
    if (ret < 0) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid frame size: %s.\n", frame_size);
      return ret;
    }
  }

  const int input_props = ost->ist ? subtitle_props(ost->ist->par->codec_id) : 0;
  const int output_props = subtitle_props(enc->codec_id);
  // The conversion is refused only when both kinds are known and differ, for instance a bitmap
  // input with a text encoder. If either side is 0, the check is skipped and the encoder has to
  // cope.
  if (input_props && output_props && input_props != output_props) {
    ff_log(log_ctx(ost), AV_LOG_ERROR,
           "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// The simple filter graph of an encoded stream fed by an input stream: the
// -filter text, the -filter_script file, or a pass-through; *dst stays nil
// for streams that have none.
int ost_get_filters(TOptionsContext *o, AVFormatContext *oc, POutputStream ost, char **dst) {
  // On success *dst is a heap string that the caller must pass on or free; ost_add hands it to
  // connect_stream. It is set only for streams that have both an encoder and an input stream. In
  // the other cases a given filter is an error and a missing one leaves *dst alone.
  const char *script = nullptr, *filters = nullptr;
  int ret = MATCH_PER_STREAM_OPT("filter_scripts_str", &script, oc, ost->st, o);
  if (ret < 0) return ret;
  ret = MATCH_PER_STREAM_OPT("filters_str", &filters, oc, ost->st, o);
  if (ret < 0) return ret;

  const char *kind = filters ? "Filtergraph" : "Filtergraph script";
  const char *given = filters ? filters : script;
  if (!ost->enc) {
    if (given) {
      ff_log(log_ctx(ost), AV_LOG_ERROR,
             "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
             "together.\n",
             kind, given);
      return AVERROR(ENOSYS);
    }
    return 0;
  }
  if (!ost->ist) {
    if (given) {
      ff_log(log_ctx(ost), AV_LOG_ERROR,
             "%s '%s' was specified for a stream fed from a complex filtergraph. Simple and complex filtering "
             "cannot be used together for the same stream.\n",
             kind, given);
      return AVERROR(EINVAL);
    }
    return 0;
  }
  if (filters && script) {
    ff_log(log_ctx(ost), AV_LOG_ERROR, "Both -filter and -filter_script set\n");
    return AVERROR(EINVAL);
  }
  if (script)
    *dst = file_read(script, task_read_io(owner(ost)));
  else if (filters)
    *dst = av_strdup(filters);
  else
    *dst = av_strdup(ost->type_ == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
  return *dst ? 0 : AVERROR(ENOMEM);
}

// ---------------------------------------------------------------------------
// ost_add, step by step

MuxStream *mux_stream_alloc(Muxer *mux, AVMediaType type) {
  // The array stores base-class pointers while each element has the size of the full MuxStream.
  // The double cast goes from void through the base type and down, and the assertion below checks
  // that both views share one address.
  auto *ms = static_cast<MuxStream *>(static_cast<TOutputStream *>(
      allocate_array_elem(&mux->streams, sizeof(MuxStream), &mux->nb_streams)));
  if (!ms) return nullptr;
  QUILLON_ASSERT(static_cast<void *>(static_cast<TOutputStream *>(ms)) == static_cast<void *>(ms),
                 "FFmpegMuxInit");
  ms->file_ = mux;
  // Taken from the count after the allocation has raised it, so it is the position of this stream
  // in mux->streams.
  ms->index = mux->nb_streams - 1;
  ms->type_ = type;
  ms->class_ = &output_stream_class;
  // -1 marks an index the scheduler has not handed out yet. Streams with no input stream and no
  // filter output keep it in sch_idx, and setup_muxing_options tests for exactly that.
  ms->sch_idx = -1;
  ms->sch_idx_enc = -1;
  ms->last_mux_dts = AV_NOPTS_VALUE;
  const char *type_str = av_get_media_type_string(type);
  // The first letter of the media type leads the name: video stream 1 of file 0 becomes
  // "vost#0:1".
  my_snprintf(ms->log_name, sizeof ms->log_name, "%cost#%d:%d", type_str ? *type_str : '?', mux->index,
              ms->index);
  return ms;
}

// -streamid for this stream's index.
int set_stream_id(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  // The dictionary is keyed by the stream's index written in decimal, so index 3 looks up "3". A
  // stream without an entry keeps its default id.
  char key[16];
  my_snprintf(key, sizeof key, "%d", ost->index);
  const AVDictionaryEntry *e = av_dict_get(o->streamid, key, nullptr, 0);
  if (!e) return 0;
  char *end = nullptr;
  // Base 0 accepts decimal, octal and hexadecimal, so "0x101" gives 257. Empty text and trailing
  // characters are both refused.
  const long id = my_strtol(e->value, &end, 0);
  if (!*e->value || *end) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
    return AVERROR(EINVAL);
  }
  ost->st->id = static_cast<int>(id);
  return 0;
}

// The encoder's context, its scheduler node and its stage record; "/" and
// the encoder's name (or "/copy") complete the stream's log name.
int setup_encoder(Muxer *mux, POutputStream ost, const AVCodec *enc, POutputFilter ofilter) {
  MuxStream *ms = ms_from_ost(ost);
  // Having no encoder is how stream copy is expressed from here on: enc_ctx and ost->enc both stay
  // nil, and later steps test one or the other. A complex filter graph outputs decoded frames,
  // which cannot be copied as packets, so that pairing is rejected.
  if (!enc) {
    if (ofilter) {
      ff_log(log_ctx(ost), AV_LOG_ERROR,
             "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
             "cannot be used together.\n");
      return AVERROR(EINVAL);
    }
    av_strlcatf(ms->log_name, sizeof ms->log_name, "/copy");
    return 0;
  }
  ost->enc_ctx = avcodec_alloc_context3(enc);
  if (!ost->enc_ctx) return AVERROR(ENOMEM);
  // The scheduler node comes first because enc_alloc needs its index. A non-negative result is
  // that index. Subtitle encoders are registered without an open callback, unlike video and audio.
  int ret = sch_add_enc(mux->sch, encoder_thread, ost, ost->type_ == AVMEDIA_TYPE_SUBTITLE ? nullptr : enc_open);
  if (ret < 0) return ret;
  ms->sch_idx_enc = ret;
  ret = enc_alloc(&ost->enc, enc, mux->sch, ms->sch_idx_enc);
  if (ret < 0) return ret;
  av_strlcatf(ms->log_name, sizeof ms->log_name, "/%s", enc->name);
  return 0;
}

// Called after setup_encoder so that the message carries the completed log name. It also enforces
// a precondition of ost_add: a stream with neither an input stream nor a filter output must be an
// attachment. Breaking that rule throws instead of returning a code.
void log_source(Muxer *mux, POutputStream ost, PInputStream ist, POutputFilter ofilter) {
  const char *type = NotNull(av_get_media_type_string(ost->type_), "unknown");
  if (ist)
    ff_log(log_ctx(ost), AV_LOG_VERBOSE, "Created %s stream from input stream %d:%d\n", type, ist->file_->index,
           ist->index);
  else if (ofilter)
    ff_log(log_ctx(ost), AV_LOG_VERBOSE, "Created %s stream from complex filtergraph %d:[%s]\n", type,
           ofilter->graph->index, NotNull(ofilter->name));
  else if (ost->type_ == AVMEDIA_TYPE_ATTACHMENT)
    ff_log(log_ctx(ost), AV_LOG_VERBOSE, "Created %s stream from attached file\n", type);
  else
    throw FFmpegException("should never occur");
}

// The three statistics files of an encoded audio or video stream.
int setup_enc_stats(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  // Each row ties a path option and a format option to the record they fill. Only the first is
  // evaluated before encoding; the muxer's row uses pre = 0 as well, so packet directives are
  // allowed there.
  const struct {
    const char *path_key;
    const char *fmt_key;
    TEncStats *es;
    int pre;
  } files[] = {
      {"enc_stats_pre_str", "enc_stats_pre_fmt_str", &ost->enc_stats_pre, 1},
      {"enc_stats_post_str", "enc_stats_post_fmt_str", &ost->enc_stats_post, 0},
      {"mux_stats_str", "mux_stats_fmt_str", &ms_from_ost(ost)->stats, 0},
  };
  for (const auto &f : files) {
    const char *path = nullptr;
    int ret = MATCH_PER_STREAM_OPT(f.path_key, &path, mux->fc, ost->st, o);
    if (ret < 0) return ret;
    if (!path) continue;
    // Reset on each round, so a format given for one of the files does not carry over to the next.
    // The lookup leaves the default in place when no format option matches.
    const char *format = DEFAULT_STATS_FORMAT;
    ret = MATCH_PER_STREAM_OPT(f.fmt_key, &format, mux->fc, ost->st, o);
    if (ret < 0) return ret;
    ret = enc_stats_init(owner(mux), ost, f.es, format, path, f.pre);
    if (ret < 0) return ret;
  }
  return 0;
}

// -enc_time_base: "demux", "filter" or a ratio.
int setup_enc_time_base(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  const char *tb = nullptr;
  int ret = MATCH_PER_STREAM_OPT("enc_time_bases_str", &tb, mux->fc, ost->st, o);
  if (ret < 0 || !tb) return ret;
  AVRational q;
  if (!std::strcmp(tb, "demux")) {
    // The two symbolic choices are stored as a special numerator with denominator 0. A parsed
    // ratio must have a positive denominator, so the two forms cannot be confused.
    q = AVRational{ENC_TIME_BASE_DEMUX, 0};
  } else if (!std::strcmp(tb, "filter")) {
    q = AVRational{ENC_TIME_BASE_FILTER, 0};
  } else {
    ret = av_parse_ratio(&q, tb, INT_MAX, 0, nullptr);
    if (ret < 0 || q.den <= 0) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid time base: %s\n", tb);
      return ret < 0 ? ret : AVERROR(EINVAL);
    }
    if (q.num < 0)
      ff_log(log_ctx(ost), AV_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_timebase demux\n");
  }
  ost->enc_timebase = q;
  return 0;
}

// Encoder options of an encoded stream: the codec options that apply to
// it, a preset file, the statistics files and the encoder time base. A
// stream copy keeps the codec options that apply to no codec in particular.
int setup_encoder_options(Muxer *mux, TOptionsContext *o, POutputStream ost, const AVCodec *enc) {
  AVFormatContext *oc = mux->fc;
  // Stream copy needs no more than this: presets, statistics and the encoder time base all
  // presuppose an encoder. streamcopy_init later applies the dictionary to a temporary context.
  if (!enc) return filter_codec_opts(o->g->codec_opts, AV_CODEC_ID_NONE, oc, ost->st, nullptr, &ost->encoder_opts);

  int ret = filter_codec_opts(o->g->codec_opts, enc->id, oc, ost->st, enc, &ost->encoder_opts);
  if (ret < 0) return ret;

  const char *preset = nullptr;
  ret = MATCH_PER_STREAM_OPT("presets_str", &preset, oc, ost->st, o);
  if (ret < 0) return ret;
  // On unless an option says otherwise, so the default has to be in place before the lookup.
  ost->autoscale = 1;
  ret = MATCH_PER_STREAM_OPT("autoscale_i", &ost->autoscale, oc, ost->st, o);
  if (ret < 0) return ret;
  // Runs after filter_codec_opts has filled encoder_opts, because the preset may only add keys
  // that are not there yet.
  if (preset && (ret = apply_preset(ost, preset, enc)) < 0) return ret;

  if (ost->type_ == AVMEDIA_TYPE_VIDEO || ost->type_ == AVMEDIA_TYPE_AUDIO) {
    ret = setup_enc_stats(mux, o, ost);
    if (ret < 0) return ret;
  }
  return setup_enc_time_base(mux, o, ost);
}

// -time_base, -frames, -copypriorss, -bsf, -tag and -q.
int setup_stream_options(Muxer *mux, TOptionsContext *o, POutputStream ost) {
  MuxStream *ms = ms_from_ost(ost);
  AVFormatContext *oc = mux->fc;
  AVStream *st = ost->st;

  const char *time_base = nullptr;
  int ret = MATCH_PER_STREAM_OPT("time_bases_str", &time_base, oc, st, o);
  if (ret < 0) return ret;
  if (time_base) {
    AVRational q;
    if (av_parse_ratio(&q, time_base, INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Invalid time base: %s\n", time_base);
      return AVERROR(EINVAL);
    }
    st->time_base = q;
  }

  // INT64_MAX means no limit and must be set before the lookup, which changes it only if an option
  // matches.
  ms->max_frames = INT64_MAX;
  ret = MATCH_PER_STREAM_OPT("max_frames_i64", &ms->max_frames, oc, st, o);
  if (ret < 0) return ret;
  // Looks at the raw option list and not at the matched value, because what matters is an entry
  // with an empty specifier. Such a limit also applies to streams other than video; one warning
  // per stream is enough, hence the break.
  for (int i = 0; i < o->max_frames.nb_opt; i++) {
    const char *spec = o->max_frames.opt[i].specifier;
    if (!*spec && ost->type_ != AVMEDIA_TYPE_VIDEO) {
      ff_log(log_ctx(ost), AV_LOG_WARNING,
             "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
      break;
    }
  }

  // Three states are needed: -1 for not given, 0 for no, and positive for yes. streamcopy_init
  // sets a copy start time only for an explicit 0.
  ms->copy_prior_start = -1;
  ret = MATCH_PER_STREAM_OPT("copy_prior_start_i", &ms->copy_prior_start, oc, st, o);
  if (ret < 0) return ret;

  const char *bsfs = nullptr;
  ret = MATCH_PER_STREAM_OPT("bitstream_filters_str", &bsfs, oc, st, o);
  if (ret < 0) return ret;
  // An empty filter text counts as no filter, so the parser is not called for it.
  if (bsfs && *bsfs) {
    ret = av_bsf_list_parse_str(bsfs, &ms->bsf_ctx);
    if (ret < 0) {
      ff_log(log_ctx(ost), AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
             av_err2str(ret));
      return ret;
    }
  }

  const char *codec_tag = nullptr;
  ret = MATCH_PER_STREAM_OPT("codec_tags_str", &codec_tag, oc, st, o);
  if (ret < 0) return ret;
  if (codec_tag) {
    char *next = nullptr;
    // A text that is a number as a whole is used as the tag's value; if anything is left over, the
    // text is read as characters. "avc1" stops the conversion at 'a' and gives 0x31637661, the
    // same as writing that number. "ab" gives 0x6261, and characters beyond the fourth are
    // ignored.
    uint32_t tag = static_cast<uint32_t>(my_strtol(codec_tag, &next, 0));
    if (*next) {
      // Four characters, as a little-endian code (missing bytes are 0).
      uint8_t buf[4] = {0, 0, 0, 0};
      std::memcpy(buf, codec_tag, std::min<size_t>(sizeof buf, std::strlen(codec_tag)));
      tag = MKTAG(buf[0], buf[1], buf[2], buf[3]);
    }
    // The tag is stored in every place a later step may read: the output stream, the input-side
    // parameters, which streamcopy_init treats as the user's choice when non-zero, and the encoder
    // context if there is one.
    st->codecpar->codec_tag = tag;
    ost->par_in->codec_tag = tag;
    if (ost->enc_ctx) ost->enc_ctx->codec_tag = tag;
  }

  double qscale = -1;
  ret = MATCH_PER_STREAM_OPT("qscale_dbl", &qscale, oc, st, o);
  if (ret < 0) return ret;
  // A negative value means that no quality was given, so 0 remains a valid request. The scale is
  // converted to lambda units, where FF_QP2LAMBDA is 118: 2.5 becomes 295.
  if (ost->enc_ctx && qscale >= 0) {
    ost->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ost->enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
  }
  return 0;
}

// The pre-mux queue limits, the raw sample size, the heartbeat and
// key-frame copy switches, the global header, and the scaler and resampler
// options of the stream's filter graph.
int setup_muxing_options(Muxer *mux, TOptionsContext *o, POutputStream ost, const AVCodec *enc) {
  MuxStream *ms = ms_from_ost(ost);
  AVFormatContext *oc = mux->fc;
  AVStream *st = ost->st;
  int ret;

  // Only a stream known to the scheduler has a queue to limit, so an attachment passes this by.
  // The defaults are 128 packets and 50 MiB, that is 52428800 bytes.
  if (ms->sch_idx >= 0) {
    int max_packets = 128;
    int data_threshold = 50 * 1024 * 1024;
    ret = MATCH_PER_STREAM_OPT("max_muxing_queue_size_i", &max_packets, oc, st, o);
    if (ret < 0) return ret;
    ret = MATCH_PER_STREAM_OPT("muxing_queue_data_threshold_i", &data_threshold, oc, st, o);
    if (ret < 0) return ret;
    sch_mux_stream_buffering(mux->sch, mux->sch_idx, ms->sch_idx, data_threshold, max_packets);
  }

  ret = MATCH_PER_STREAM_OPT("bits_per_raw_sample_i", &ost->bits_per_raw_sample, oc, st, o);
  if (ret < 0) return ret;
  int heartbeat = 0;
  ret = MATCH_PER_STREAM_OPT("fix_sub_duration_heartbeat_i", &heartbeat, oc, st, o);
  if (ret < 0) return ret;
  ost->fix_sub_duration_heartbeat = static_cast<uint32_t>(heartbeat);

  // Must be set before the encoder is opened, since it decides whether codec headers go into the
  // extradata or into the packets.
  if ((oc->oformat->flags & AVFMT_GLOBALHEADER) && ost->enc_ctx) ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  // The option group's settings are copied, not shared, so that the change made below for 24-bit
  // audio stays with this stream.
  if ((ret = av_dict_copy(&ost->sws_dict, o->g->sws_dict, 0)) < 0) return ret;
  if ((ret = av_dict_copy(&ost->swr_opts, o->g->swr_opts, 0)) < 0) return ret;
  // For codecs with exactly 24 bits per sample, such as pcm_s24le. The resampler is told the real
  // width because samples travel in 32-bit containers. Coming after the copy, it replaces a value
  // given by the user.
  if (enc && av_get_exact_bits_per_sample(enc->id) == 24 &&
      (ret = av_dict_set(&ost->swr_opts, "output_sample_bits", "24", 0)) < 0)
    return ret;

  return MATCH_PER_STREAM_OPT("copy_initial_nonkeyframes_i", &ms->copy_initial_nonkeyframes, oc, st, o);
}

// The stream's place in the scheduler: after its encoder (fed by a filter
// graph or a decoder), or after its demuxer stream.
int connect_stream(Muxer *mux, POutputStream ost, PInputStream ist, POutputFilter ofilter, char *filters) {
  TCustomFFmpeg *Self = owner(mux);
  MuxStream *ms = ms_from_ost(ost);
  Scheduler *sch = mux->sch;
  int ret;

  // Encoded video and audio go through a filter graph, and the graph is bound to the encoder by
  // the call in either branch. What is left to connect is the encoder's output to the muxer.
  if (ost->enc && (ost->type_ == AVMEDIA_TYPE_VIDEO || ost->type_ == AVMEDIA_TYPE_AUDIO)) {
    if (ofilter) {
      // filters belongs to this function once it is called. A complex graph has no use for the
      // text, so it is freed; the simple graph receives the pointer itself.
      av_freep(&filters);
      ost->filter = ofilter;
      ret = ofilter_bind_ost(Self, ofilter, ost, ms->sch_idx_enc);
      if (ret < 0) return ret;
    } else {
      ret = init_simple_filtergraph(Self, ist, ost, filters, sch, ms->sch_idx_enc);
      if (ret < 0) {
        ff_log(log_ctx(ost), AV_LOG_ERROR, "Error initializing a simple filtergraph\n");
        return ret;
      }
    }
    return sch_connect(sch, SCH_ENC(ms->sch_idx_enc), SCH_MSTREAM(mux->sch_idx, ms->sch_idx));
  }

  av_freep(&filters);
  // Nothing feeds the stream through the scheduler, as with an attachment, so there is nothing to
  // connect.
  if (!ist) return 0;
  ret = ist_output_add(Self, ist, ost);
  if (ret < 0) {
    ff_log(log_ctx(ost), AV_LOG_ERROR, "Error binding an input stream\n");
    return ret;
  }
  // The meaning of this index depends on the stream. With an encoder it names a decoder node,
  // otherwise a stream of the demuxer, and the connections below must read it accordingly.
  ms->sch_idx_src = ret;
  // The encoders that get here are those outside the video and audio branch, such as subtitles.
  // They take decoded data straight from the decoder, with no filter graph between.
  if (ost->enc) {
    ret = sch_connect(sch, SCH_DEC(ms->sch_idx_src), SCH_ENC(ms->sch_idx_enc));
    if (ret < 0) return ret;
    return sch_connect(sch, SCH_ENC(ms->sch_idx_enc), SCH_MSTREAM(mux->sch_idx, ms->sch_idx));
  }
  return sch_connect(sch, SCH_DSTREAM(ist->file_->index, ms->sch_idx_src), SCH_MSTREAM(mux->sch_idx, ms->sch_idx));
}

// Refuses stream copy where the task's hooks or previews need decoded
// frames of the stream's type.
int check_copy_allowed(TCustomFFmpeg *Self, POutputStream ost) {
  if (ost->type_ == AVMEDIA_TYPE_AUDIO) {
    if (Self->FOnAudioInputHook || Self->FOnAudioOutputHook) {
      ff_log(log_ctx(ost), AV_LOG_FATAL,
             "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    if (Self->FPreviewAudio) {
      ff_log(log_ctx(ost), AV_LOG_FATAL,
             "-acodec/-c:audio copy and PreviewAudio are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
  } else if (ost->type_ == AVMEDIA_TYPE_VIDEO) {
    if (Self->FOnVideoInputHook || Self->FOnVideoOutputHook) {
      ff_log(log_ctx(ost), AV_LOG_FATAL,
             "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    if (Self->FOnFrameInputHook || Self->FOnFrameOutputHook) {
      ff_log(log_ctx(ost), AV_LOG_FATAL,
             "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
    uint8_t preview;
    {
      // The flags are copied under the lock and tested afterwards, so the lock is not held while a
      // message is logged.
      std::lock_guard<TCriticalSection> lk(Self->FLock);
      preview = Self->FPreviewFlags;
    }
    if (preview) {
      ff_log(log_ctx(ost), AV_LOG_FATAL,
             "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n");
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces

int check_opt_bitexact(void *obj, const AVDictionary *dict, const char *opt_name, int flag) {
  // Looks for one flag inside a textual option value, such as "bitexact" in "flags", before any
  // codec has been opened with it. Returns 0 when the dictionary lacks the option or obj does not
  // know it.
  const AVDictionaryEntry *e = av_dict_get(dict, opt_name, nullptr, 0);
  const AVOption *opt = av_opt_find(obj, opt_name, nullptr, 0, 0);
  if (!e || !opt) return 0;
  int flags = 0;
  av_opt_eval_flags(obj, opt, e->value, &flags);
  return (flags & flag) ? 1 : 0;
}

int choose_encoder(TOptionsContext *o, AVFormatContext *oc, POutputStream ost, const AVCodec **enc) {
  const AVMediaType type = ost->type_;
  const char *name = nullptr;
  *enc = nullptr;
  int ret = MATCH_PER_STREAM_OPT("codec_names_str", &name, oc, ost->st, o);
  if (ret < 0) return ret;

  // Streams of other types cannot be encoded here. Leaving *enc nil selects copy, so no name and
  // "copy" mean the same, and any other name is an error.
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
    if (name && std::strcmp(name, "copy")) {
      ff_log(log_ctx(ost), AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
             name, NotNull(av_get_media_type_string(type), "unknown"));
      return AVERROR(ENOSYS);
    }
    return 0;
  }

  if (!name) {
    // With no encoder named, the codec comes from the output format and the file's URL. The id is
    // stored in par_in before the encoder lookup, so the error message can still name the codec
    // when no encoder for it exists.
    ost->par_in->codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
    *enc = avcodec_find_encoder(ost->par_in->codec_id);
    if (!*enc) {
      ff_log(log_ctx(ost), AV_LOG_FATAL,
             "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably disabled. "
             "Please choose an encoder manually.\n",
             oc->oformat->name, avcodec_get_name(ost->par_in->codec_id));
      return AVERROR_ENCODER_NOT_FOUND;
    }
  } else if (std::strcmp(name, "copy")) {
    ret = find_codec(owner(ost), log_ctx(ost), name, enc, true, type);
    if (ret < 0) return ret;
    ost->par_in->codec_id = (*enc)->id;
  }
  return 0;
}

int get_avpreset_file(const char *preset_name, const char *codec_name, AVIOContext **s, const TReadIO &io) {
  // Searches AVCONV_DATADIR, then ".avconv" under HOME, then the program's folder, and stops at
  // the first file that opens. In each place the codec's own file is tried before the general one:
  // codec "libx264" and preset "slow" under "/home/u" give
  // "/home/u/.avconv/libx264-slow.avpreset", then "/home/u/.avconv/slow.avpreset".
  char *env_datadir = getenv_utf8("AVCONV_DATADIR");
  char *env_home = getenv_utf8("HOME");
  std::string exe_dir = ExePath();
  for (char &c : exe_dir)
    if (c == '\\') c = '/';
  while (exe_dir.size() > 1 && exe_dir.back() == '/') exe_dir.pop_back();

  // The third entry points into exe_dir, so the string must be fully trimmed before this line and
  // must not change or go out of scope during the search.
  const char *bases[3] = {env_datadir, env_home, exe_dir.empty() ? nullptr : exe_dir.c_str()};
  // Negative from the start, so that it stands as the result if none of the three places is
  // available.
  int ret = -1;
  char filename[1000];
  for (int i = 0; i < 3 && ret < 0; i++) {
    if (!bases[i]) continue;
    const char *sub = i == 1 ? "/.avconv" : "";
    if (codec_name) {
      my_snprintf(filename, sizeof filename, "%s%s/%s-%s.avpreset", bases[i], sub, codec_name, preset_name);
      io.Stamp();
      ret = avio_open2(s, filename, AVIO_FLAG_READ, io.int_cb, nullptr);
    }
    if (ret < 0) {
      my_snprintf(filename, sizeof filename, "%s%s/%s.avpreset", bases[i], sub, preset_name);
      io.Stamp();
      ret = avio_open2(s, filename, AVIO_FLAG_READ, io.int_cb, nullptr);
    }
  }
  freeenv_utf8(env_home);
  freeenv_utf8(env_datadir);
  return ret;
}

int enc_stats_get_file(TCustomFFmpeg *Self, AVIOContext **io, pthread_mutex_t **lock, const char *path) {
  // A path already opened yields the same writer and the same lock, which lets several streams
  // append to one file without mixing their output. Paths are compared as plain text, so "a.log"
  // and "./a.log" count as different files.
  for (int i = 0; i < Self->Fnb_enc_stats_files; i++) {
    const TEncStatsFile &f = Self->Fenc_stats_files[i];
    if (!std::strcmp(path, f.path)) {
      *io = f.io;
      *lock = f.lock;
      return 0;
    }
  }

  // The entry is added only once the file, its name and its lock exist, so
  // that every entry of the list is whole.
  TEncStatsFile f = {nullptr, nullptr, nullptr};
  // The time is refreshed right before the open because the open already runs under the task's
  // write callback.
  Self->FLastWrite = av_gettime_relative();
  int ret = avio_open2(&f.io, path, AVIO_FLAG_WRITE, &Self->FWriteCallback, nullptr);
  if (ret < 0) {
    ff_log(nullptr, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", path, av_err2str(ret));
    return ret;
  }
  f.path = av_strdup(path);
  // The mutex has its own heap block and is not stored inside the entry. Growing the list may move
  // the entries, while streams keep pointers to the lock.
  f.lock = static_cast<pthread_mutex_t *>(av_mallocz(sizeof(pthread_mutex_t)));
  if (f.path && f.lock) ret = grow_array(reinterpret_cast<void **>(&Self->Fenc_stats_files),
                                         sizeof(TEncStatsFile), &Self->Fnb_enc_stats_files,
                                         Self->Fnb_enc_stats_files + 1);
  if (!f.path || !f.lock || ret < 0) {
    av_freep(&f.path);
    av_freep(&f.lock);
    avio_closep(&f.io);
    return AVERROR(ENOMEM);
  }
  // Initialised only once nothing can fail any more, so the error path above can free the block
  // without destroying a mutex.
  pthread_mutex_init(f.lock, nullptr);
  Self->Fenc_stats_files[Self->Fnb_enc_stats_files - 1] = f;
  *io = f.io;
  *lock = f.lock;
  return 0;
}

int enc_stats_init(TCustomFFmpeg *Self, POutputStream ost, TEncStats *es, const char *fmt_spec, const char *path,
                   int pre) {
  // Literals and directives alternate: text up to '{' is a literal, text up to '}' is a directive.
  // "{n} {t}" starts with an empty literal, which is skipped, and gives n, a space and t. A plain
  // brace in the output is written as "\{".
  const char *next = fmt_spec;
  while (*next) {
    char *val = nullptr;
    size_t val_len = 0;
    int ret = unescape(&val, &val_len, &next, '{');
    if (ret < 0) return ret;
    if (val) {
      TEncStatsComponent *c = add_component(es);
      if (!c) {
        av_freep(&val);
        return AVERROR(ENOMEM);
      }
      c->type_ = ENC_STATS_LITERAL;
      // The buffer from unescape now belongs to the component and must not be freed here. A
      // directive's text, in contrast, is needed only for the lookup and is released after it.
      c->str = reinterpret_cast<uint8_t *>(val);
      c->str_len = val_len;
    }
    // The text ended inside a literal, so there is no directive left to read. Otherwise next
    // stands on the '{', which the increment steps over.
    if (!*next) break;
    next++;

    ret = unescape(&val, &val_len, &next, '}');
    if (ret < 0) return ret;
    if (!val) {
      ff_log(nullptr, AV_LOG_ERROR, "Empty formatting directive in: %s\n", fmt_spec);
      return AVERROR(EINVAL);
    }
    // unescape stops either at the delimiter or at the end of the text; being at the end means
    // that the '}' never came.
    if (!*next) {
      ff_log(log_ctx(ost), AV_LOG_ERROR, "Missing closing brace in: %s\n", fmt_spec);
      av_freep(&val);
      return AVERROR(EINVAL);
    }
    next++;

    TEncStatsComponent *c = add_component(es);
    ret = c ? set_directive(ost, c, val, pre) : AVERROR(ENOMEM);
    av_freep(&val);
    if (ret < 0) return ret;
  }

  // Done last, so a format with an error in it does not create or overwrite the file. The writer
  // and the lock stay the property of the task's list, and es only borrows them.
  int ret = enc_stats_get_file(Self, &es->io, &es->lock, path);
  if (ret < 0) return ret;
  es->lock_initialized = 1;
  return 0;
}

int streamcopy_init(Muxer *mux, POutputStream ost) {
  TCustomFFmpeg *Self = owner(mux);
  MuxStream *ms = ms_from_ost(ost);
  PInputStream ist = ost->ist;
  const TInputFile *ifile = ist->file_;
  AVCodecParameters *par = ost->par_in;
  // Saved here because filling par from the context below replaces its codec_tag. Non-zero means
  // that the user chose a tag.
  uint32_t codec_tag = par->codec_tag;
  AVRational fr = ost->frame_rate;

  AVCodecContext *codec_ctx = avcodec_alloc_context3(nullptr);
  if (!codec_ctx) return AVERROR(ENOMEM);
  // Frees the temporary context on every way out of the function, including the early error
  // returns.
  struct ContextGuard {
    AVCodecContext **ctx;
    ~ContextGuard() { avcodec_free_context(ctx); }
  } guard{&codec_ctx};

  // The input's parameters take a detour through a codec context because the user's codec options
  // can be applied only there. The result goes back into par_in, the parameters of this output
  // stream.
  int ret = avcodec_parameters_to_context(codec_ctx, ist->par);
  if (ret >= 0) ret = av_opt_set_dict(codec_ctx, &ost->encoder_opts);
  if (ret < 0) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Error setting up codec context options.\n");
    return ret;
  }
  ret = avcodec_parameters_from_context(par, codec_ctx);
  if (ret < 0) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Error getting reference codec parameters.\n");
    return ret;
  }

  if (!codec_tag) {
    // The input's tag, unless the output format's table maps it to another
    // codec while the codec has a tag of its own there.
    const AVCodecTag *const *ct = mux->fc->oformat->codec_tag;
    unsigned int codec_tag_tmp;
    // The input's tag is kept if the format has no table, if the table maps the tag to the same
    // codec, or if the table has no tag for this codec. In the remaining case codec_tag stays 0,
    // which leaves the choice to the muxer.
    if (!ct || av_codec_get_id(ct, par->codec_tag) == par->codec_id || !av_codec_get_tag2(ct, par->codec_id, &codec_tag_tmp))
      codec_tag = par->codec_tag;
  }
  par->codec_tag = codec_tag;

  // The rate is taken from -r first, then from the rate forced on the input, and last from the
  // input's measured average. Only the first two are kept in fr, which the time base fallback
  // below uses.
  if (!fr.num) fr = ist->framerate;
  ost->st->avg_frame_rate = fr.num ? fr : ist->st->avg_frame_rate;

  ret = avformat_transfer_internal_stream_timing_info(mux->fc->oformat, ost->st, ist->st,
                                                      static_cast<AVTimebaseSource>(Self->Fcopy_tb));
  if (ret < 0) return ret;
  // Needed only when no usable time base has been set so far. A known rate is inverted, so 25/1
  // gives 1/25; otherwise the codec's time base is used, and adding 0/1 merely reduces the
  // fraction, for example 2/50 to 1/25.
  if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
    if (fr.num)
      ost->st->time_base = av_inv_q(fr);
    else
      ost->st->time_base = av_add_q(av_stream_get_codec_timebase(ost->st), AVRational{0, 1});
  }

  // Only an explicit 0 gets here, since -1 means not given. The start is the output's start time
  // or 0. With copied timestamps it is raised to where the input really begins: an unset output
  // start and an input starting at 1400000 with offset 0 give 1400000.
  if (!ms->copy_prior_start) {
    ms->ts_copy_start = mux->start_time == AV_NOPTS_VALUE ? 0 : mux->start_time;
    if (Self->Fcopy_ts && ifile->start_time != AV_NOPTS_VALUE)
      ms->ts_copy_start = std::max(ms->ts_copy_start, ifile->start_time + ifile->ts_offset);
  }

  const AVCodecParameters *src = ist->st->codecpar;
  for (int i = 0; i < src->nb_coded_side_data; i++) {
    const AVPacketSideData *sd_src = &src->coded_side_data[i];
    // Allocates a new block in the output stream and copies the bytes, so input and output can be
    // freed independently of each other.
    AVPacketSideData *sd_dst = av_packet_side_data_new(&ost->st->codecpar->coded_side_data,
                                                       &ost->st->codecpar->nb_coded_side_data, sd_src->type,
                                                       sd_src->size, 0);
    if (!sd_dst) return AVERROR(ENOMEM);
    std::memcpy(sd_dst->data, sd_src->data, sd_src->size);
  }

  ret = check_copy_allowed(Self, ost);
  if (ret < 0) return ret;

  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    // These values are not kept as a byte alignment for MP3, and none is kept for AC-3. Both are
    // reset to 0, meaning not set, so the input's value does not reach the output header.
    if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
        par->codec_id == AV_CODEC_ID_MP3)
      par->block_align = 0;
    if (par->codec_id == AV_CODEC_ID_AC3) par->block_align = 0;
  } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    AVRational sar;
    if (ost->frame_aspect_ratio.num) {
      // The option gives the shape of the whole picture, while the stream stores the shape of one
      // pixel, hence the factor height / width. 16:9 at 720x576 gives 16/9 * 576/720 = 64/45.
      sar = av_mul_q(ost->frame_aspect_ratio, AVRational{par->height, par->width});
      ff_log(log_ctx(ost), AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else if (ist->st->sample_aspect_ratio.num) {
      sar = ist->st->sample_aspect_ratio;
    } else {
      sar = par->sample_aspect_ratio;
    }
    ost->st->sample_aspect_ratio = par->sample_aspect_ratio = sar;
    // The average rate was settled above (-r wins over the input's).
    ost->st->r_frame_rate = ist->st->r_frame_rate;
  }
  return 0;
}

int ost_add(Muxer *mux, TOptionsContext *o, AVMediaType type, PInputStream ist, POutputFilter ofilter,
            POutputStream *post) {
  AVFormatContext *oc = mux->fc;

  // ist and ofilter say what feeds the stream; both may be nil only for an attachment. There is no
  // rollback on failure: a stream that is only partly set up stays in mux->streams and belongs to
  // the muxer.
  AVStream *st = avformat_new_stream(oc, nullptr);
  if (!st) return AVERROR(ENOMEM);
  MuxStream *ms = mux_stream_alloc(mux, type);
  if (!ms) return AVERROR(ENOMEM);
  POutputStream ost = ms;

  int ret;
  // Only streams fed through the scheduler get a slot there, so its numbering can lag behind the
  // file's. If stream 1 is an attachment between two ordinary ones, sch_stream_idx holds {0, 2}.
  if (ist || ofilter) {
    ret = grow_array(reinterpret_cast<void **>(&mux->sch_stream_idx), sizeof(*mux->sch_stream_idx),
                     &mux->nb_sch_stream_idx, mux->nb_sch_stream_idx + 1);
    if (ret < 0) return ret;
    ret = sch_add_mux_stream(mux->sch, mux->sch_idx);
    if (ret < 0) return ret;
    // The table is indexed by the number the scheduler returns, so the two must grow in step. A
    // stream added to the scheduler elsewhere would break the mapping.
    QUILLON_ASSERT(ret == mux->nb_sch_stream_idx - 1, "FFmpegMuxInit");
    mux->sch_stream_idx[ret] = ost->index;
    ms->sch_idx = ret;
  }

  // Must precede every per-stream option lookup, as these match against ost->st.
  ost->st = st;
  if ((ret = set_stream_id(mux, o, ost)) < 0) return ret;

  ost->par_in = avcodec_parameters_alloc();
  if (!ost->par_in) return AVERROR(ENOMEM);
  ms->last_mux_dts = AV_NOPTS_VALUE;
  ost->ist = ist;
  ost->kf.ref_pts = AV_NOPTS_VALUE;
  // Both types are set before the first option lookup, because a specifier such as "v:0" is
  // matched against the type in the stream's codec parameters.
  ost->par_in->codec_type = type;
  st->codecpar->codec_type = type;

  const AVCodec *enc = nullptr;
  ret = choose_encoder(o, oc, ost, &enc);
  if (ret < 0) {
    ff_log(log_ctx(ost), AV_LOG_FATAL, "Error selecting an encoder\n");
    return ret;
  }
  if ((ret = setup_encoder(mux, ost, enc, ofilter)) < 0) return ret;
  log_source(mux, ost, ist, ofilter);

  ms->pkt = av_packet_alloc();
  if (!ms->pkt) return AVERROR(ENOMEM);

  if ((ret = setup_encoder_options(mux, o, ost, enc)) < 0) return ret;

  // The file-wide switch wins. Otherwise the encoder's own flags decide, and they can be read only
  // now that command line and preset options are both in encoder_opts.
  if (o->bitexact)
    ost->bitexact = 1;
  else if (ost->enc_ctx)
    ost->bitexact = check_opt_bitexact(ost->enc_ctx, ost->encoder_opts, "flags", AV_CODEC_FLAG_BITEXACT);

  if ((ret = setup_stream_options(mux, o, ost)) < 0) return ret;
  if ((ret = setup_muxing_options(mux, o, ost, enc)) < 0) return ret;

  char *filters = nullptr;
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: ret = new_stream_video(mux, o, ost); break;
    case AVMEDIA_TYPE_AUDIO: ret = new_stream_audio(mux, o, ost); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = new_stream_subtitle(mux, o, ost); break;
    default: ret = 0; break;
  }
  if (ret < 0) return ret;
  if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
    // From here until connect_stream the text is owned by this function, so a step added in
    // between that can fail would have to free it.
    ret = ost_get_filters(o, oc, ost, &filters);
    if (ret < 0) return ret;
  }

  // The filter text goes to the simple filter graph (or is freed).
  if ((ret = connect_stream(mux, ost, ist, ofilter, filters)) < 0) return ret;

  // Runs only for copied streams that have an input, and after the connection is made. It relies
  // on ost->ist, par_in and the options gathered above, including the tag, the rate and the copy
  // start setting.
  if (ist && !ost->enc && (ret = streamcopy_init(mux, ost)) < 0) return ret;

  // Recorded only if the input states a positive duration, together with the time base it is
  // counted in, since the output's time base may differ.
  if (ist && ist->st->duration > 0) {
    ms->stream_duration = ist->st->duration;
    ms->stream_duration_tb = ist->st->time_base;
  }

  if (post) *post = ost;
  return 0;
}

}  // namespace FFmpegMuxInit

// ---------------------------------------------------------------------------

inline namespace FFmpeg {

// The list is the sole owner of the writers and locks, while the streams' statistics records only
// point to them. It must therefore run after the last statistics line has been written.
int of_enc_stats_close(TCustomFFmpeg *Self) {
  for (int i = 0; i < Self->Fnb_enc_stats_files; i++) {
    TEncStatsFile &f = Self->Fenc_stats_files[i];
    av_freep(&f.path);
    avio_closep(&f.io);
    if (f.lock) {
      pthread_mutex_destroy(f.lock);
      av_freep(&f.lock);
    }
  }
  // The pointer becomes nil and the count 0, so a second call finds nothing to do and a later open
  // starts a fresh list.
  av_freep(&Self->Fenc_stats_files);
  Self->Fnb_enc_stats_files = 0;
  return 0;
}

}  // namespace FFmpeg
}  // namespace quillon

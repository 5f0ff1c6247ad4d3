// The engine's option handlers and the parse driver; see FFmpegOpt.h.
#include "FFmpegOpt.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegHW.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "MyUtilStubs.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"
#include "SysUtils.h"

namespace quillon {

// Handlers share one signature but not one meaning of optctx: a per-file handler gets the
// TOptionsContext of the file being opened, while a global handler gets the Scheduler. As the
// parameter is a void pointer, a handler that uses the wrong accessor still compiles and then
// reads unrelated memory. A negative result is an AVERROR code and stops the parse. Per-file
// handlers write into the options context or its option group, global ones into fields of the
// task.
inline namespace FFmpegOpt {

namespace {

// ---------------------------------------------------------------------------
// Small helpers

// The context of a per-file handler, and the table it parses with.
TOptionsContext *file_ctx(void *optctx) { return static_cast<TOptionsContext *>(optctx); }
// Taken from the owning task, so a shorthand handler looks names up in the same table the whole
// parse uses.
const TOptionDef *table_of(const TOptionsContext *o) { return o->Owner->FOptionDef; }

// The scheduler a global handler receives, and the task that owns it.
Scheduler *sch_of(void *optctx) { return static_cast<Scheduler *>(optctx); }
// Requires that the scheduler's owner is a TCustomFFmpeg: the cast is static and checks nothing at
// run time.
TCustomFFmpeg *task_of(void *optctx) { return static_cast<TCustomFFmpeg *>(sch_owner(sch_of(optctx))); }

// Lets a handler treat a missing argument as an empty string, so string functions and %s formats
// get a valid pointer.
const char *nz(const char *s) { return s ? s : ""; }

// parse_option's result as a handler's: the count of consumed arguments is
// of no interest to the caller.
int option_result(int ret) { return ret < 0 ? ret : 0; }

// parse_option with a name built from a format.
template <class... A>
int parse_option_fmt(TOptionsContext *o, const char *arg, const char *fmt, A... args) {
  // The name exists only for this one lookup and is freed whatever parse_option answers; a failed
  // allocation is reported before the table is touched.
  char *name = av_asprintf(fmt, args...);
  if (!name) return AVERROR(ENOMEM);
  int ret = parse_option(o, name, arg, table_of(o));
  av_free(name);
  return option_result(ret);
}

// Sum and difference of time stamps without overflow: they come from media
// and command lines.
int64_t add_wrap(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is taken on unsigned values, which wrap modulo
  // 2^64, and then cast back: INT64_MAX plus 1 gives INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t sub_wrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The help option, applied as a global option: it receives the scheduler,
// but shows the default help of an options context, so it gets one of the
// task.
int opt_help_of_task(void *optctx, const char *opt, const char *arg) {
  // A throwaway options context is built only so that show_help gets the type it expects; it is
  // emptied again before the result of show_help is passed on.
  TCustomFFmpeg *Self = task_of(optctx);
  TOptionsContext o;
  init_options(Self, &o);
  int ret = show_help(&o, opt, arg);
  uninit_options(Self, &o);
  return ret;
}

// Applies the global group for one task: its rows resolved against the task.
int parse_global_options(TCustomFFmpeg *Self, const TOptionGroup *g, Scheduler *sch) {
  // Works on copies of the group's rows and options, so that neither the shared option table nor
  // the parse context is changed. Both copies live only for this call, which is long enough
  // because parse_optgroup has applied the options by the time it returns.
  std::vector<TOptionDef> rows;
  std::vector<TOption> opts;
  try {
    // Both vectors reach their final size before any address is taken. Growing rows inside the
    // loop below could move its elements and leave the opt pointers already stored dangling.
    rows.resize(g->nb_opts);
    opts.assign(g->opts, g->opts + g->nb_opts);
  } catch (const std::bad_alloc &) {
    return AVERROR(ENOMEM);
  }
  for (int i = 0; i < g->nb_opts; i++) {
    rows[i] = resolve_option(Self, *opts[i].opt);
    opts[i].opt = &rows[i];
  }
  // A shallow copy of the group with only the option list exchanged; the other members still
  // belong to g, so nothing of resolved is released here.
  TOptionGroup resolved = *g;
  resolved.opts = opts.data();
  return parse_optgroup(sch, &resolved, Self->FOptionDef);
}

// ---------------------------------------------------------------------------
// Presets

// opt_default with the group's dictionaries as target: what it routes goes
// straight into the group being opened.
int opt_default_new(TOptionsContext *o, const char *opt, const char *arg) {
  // The context's own dictionaries are set aside and replaced by empty ones, so that after
  // opt_default they hold just what this one option produced. Without that, entries collected
  // earlier, by opt_target for example, would be copied into the group too and overwrite what is
  // there.
  AVDictionary *cbak = o->def_opts.codec_opts;
  AVDictionary *fbak = o->def_opts.format_opts;
  o->def_opts.codec_opts = nullptr;
  o->def_opts.format_opts = nullptr;

  int ret = opt_default(o, opt, arg);

  // Flag 0 lets the new entry replace one of the same key in the group, so of two preset lines
  // with the same key the later one counts.
  av_dict_copy(&o->g->codec_opts, o->def_opts.codec_opts, 0);
  av_dict_copy(&o->g->format_opts, o->def_opts.format_opts, 0);
  av_dict_free(&o->def_opts.codec_opts);
  av_dict_free(&o->def_opts.format_opts);
  // The saved dictionaries are put back on failure as well, since uninit_options releases them
  // through the context.
  o->def_opts.codec_opts = cbak;
  o->def_opts.format_opts = fbak;
  return ret;
}

// ---------------------------------------------------------------------------
// Local time

// The local date and time of a Unix time, "yyyy-mm-dd hh:nn:ss", and the
// zone in effect then as "UTC" or "UTC+hh:mm"; false when the time has no
// local form.
bool local_date_time(int64_t unix_time, std::string &date_time, std::string &zone) {
  const time_t t = static_cast<time_t>(unix_time);
  struct tm tm;
  tzset();  // follow changes of TZ
  if (!localtime_r(&t, &tm)) return false;
  char buf[64];
  // strftime returns 0 when the text does not fit, in which case the buffer's contents are
  // undefined and must not be used.
  if (!std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm)) return false;
  date_time = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "UTC";
  } else {
    // Hours and minutes are taken from the magnitude, so that the sign appears once, in front. An
    // offset of -12600 seconds gives 12600 / 3600 = 3 and 12600 % 3600 / 60 = 30, hence
    // "UTC-03:30".
    const long a = off < 0 ? -off : off;
    zone = Format("UTC%s%.2d:%.2d", off < 0 ? "-" : "+", static_cast<int>(a / 3600),
                  static_cast<int>(a % 3600 / 60));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row resolution

TOptionDef resolve_option(TBaseFFmpeg *FFmpeg, const TOptionDef &row) {
  // Returns a copy of a table row that can be applied to one task. A row that describes a field of
  // the task by offset gets the field's address instead, and the show_help row is redirected to
  // the wrapper that accepts a scheduler. Other rows come back unchanged. The copy is bound to
  // this FFmpeg object and must not be used for another one.
  TOptionDef r = row;
  if (is_instance_row(row)) {
    void *dst = instance_field(FFmpeg, row.u.off);
    QUILLON_ASSERT(dst, "FFmpegOpt");
    r.u.dst_ptr = dst;
  } else if (row.type_ == OPT_TYPE_FUNC && row.u.func_arg == show_help) {
    r.u.func_arg = opt_help_of_task;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Per-file handlers

int opt_audio_codec(void *optctx, const char *, const char *arg) {
  // The short codec, frame, filter and quality handlers feed the general option back through
  // parse_option with a stream type as specifier. The value is thus converted and stored exactly
  // as if the long form had been given: an audio codec of "mp2" ends up as "codec:a" with "mp2".
  // opt_target and opt_preset call the codec handlers directly for the same effect.
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "codec:a", arg, table_of(o)));
}

int opt_video_codec(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "codec:v", arg, table_of(o)));
}

int opt_subtitle_codec(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "codec:s", arg, table_of(o)));
}

int opt_data_codec(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "codec:d", arg, table_of(o)));
}

// The limit is stored under the general frames option for video streams, so its number is checked
// by that row's type and not here.
int opt_video_frames(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "frames:v", arg, table_of(o)));
}

int opt_audio_frames(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "frames:a", arg, table_of(o)));
}

int opt_data_frames(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "frames:d", arg, table_of(o)));
}

// The filter text goes through unparsed; it becomes the value of the general filter option for
// video streams.
int opt_video_filters(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "filter:v", arg, table_of(o)));
}

int opt_audio_filters(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "filter:a", arg, table_of(o)));
}

int opt_audio_qscale(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  return option_result(parse_option(o, "q:a", arg, table_of(o)));
}

// "vtag" becomes "tag:v" (any specifier after the name is kept before it).
int opt_old2new(void *optctx, const char *opt, const char *arg) {
  // The first letter of the old name is the stream type and moves to the end, the rest is the new
  // name: "atag" gives opt + 1 = "tag" and *opt = 'a', so "tag:a". The name must therefore have at
  // least two letters.
  return parse_option_fmt(file_ctx(optctx), arg, "%s:%c", opt + 1, *opt);
}

int opt_bitrate(void *optctx, const char *opt, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  // Bit rates go straight into the group's codec dictionary instead of through the option table.
  // "ab" is stored as "b:a", a bare "b" is taken as video after a warning, and a name that already
  // has a specifier, such as "b:a", is kept as it is.
  if (!std::strcmp(opt, "ab")) {
    av_dict_set(&o->g->codec_opts, "b:a", arg, 0);
  } else if (!std::strcmp(opt, "b")) {
    FFLogger->Log(o->Owner, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    av_dict_set(&o->g->codec_opts, "b:v", arg, 0);
  } else {
    av_dict_set(&o->g->codec_opts, opt, arg, 0);
  }
  return 0;
}

int opt_qscale(void *optctx, const char *opt, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  // A bare "qscale" is read as video quality. In the other case "qscale" is six characters long,
  // so for "qscale:a" opt + 6 is ":a" and the option applied is "q:a".
  if (!std::strcmp(opt, "qscale")) {
    FFLogger->Log(o->Owner, llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return option_result(parse_option(o, "q:v", arg, table_of(o)));
  }
  // The row matched, so opt is "qscale" followed by ':' and a specifier.
  return parse_option_fmt(o, arg, "q%s", opt + 6);
}

int opt_profile(void *optctx, const char *opt, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  // Like a bare bit rate, a profile without specifier is stored for video; with one, as in
  // "profile:a", the name is already the dictionary key wanted.
  if (!std::strcmp(opt, "profile")) {
    FFLogger->Log(o->Owner, llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
    av_dict_set(&o->g->codec_opts, "profile:v", arg, 0);
    return 0;
  }
  av_dict_set(&o->g->codec_opts, opt, arg, 0);
  return 0;
}

int opt_timecode(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  char *tcr = av_asprintf("timecode=%s", nz(arg));
  if (!tcr) return AVERROR(ENOMEM);
  // The time code is recorded twice: as global metadata of the file and, if that worked, as the
  // codec option gop_timecode. The second step must not replace an error of the first, hence the
  // test on ret.
  int ret = parse_option(o, "metadata:g", tcr, table_of(o));
  if (ret >= 0) ret = av_dict_set(&o->g->codec_opts, "gop_timecode", arg, 0);
  av_free(tcr);
  return option_result(ret);
}

int opt_attach(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  // The copy first: the list never holds an empty slot.
  char *name = av_strdup(arg);
  if (!name) return AVERROR(ENOMEM);
  // On success grow_array has raised nb_attachments itself, so the new slot is at the count minus
  // one. On failure the name is not yet in the list and has to be freed here; afterwards
  // uninit_options owns it.
  int ret = grow_array(reinterpret_cast<void **>(&o->attachments), sizeof(*o->attachments),
                       &o->nb_attachments, o->nb_attachments + 1);
  if (ret < 0) {
    av_free(name);
    return ret;
  }
  o->attachments[o->nb_attachments - 1] = name;
  return 0;
}

int opt_streamid(void *optctx, const char *opt, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  char idx_str[16];
  // Splitting writes a terminator into the text, so it is done on a local copy, which holds at
  // most 15 characters. "0:257" becomes the key "0" with the value "257"; a repeated index
  // replaces the earlier value.
  av_strlcpy(idx_str, nz(arg), sizeof(idx_str));
  char *p = std::strchr(idx_str, ':');
  if (!p) {
    av_log(o, AV_LOG_FATAL,
           "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", nz(arg), opt);
    return AVERROR(EINVAL);
  }
  *p++ = '\0';
  return option_result(av_dict_set(&o->streamid, idx_str, p, 0));
}

// Turns one -map argument into entries of o->stream_maps. "[label]" adds a filter graph output,
// "file:specifier" adds one entry for each matching stream of an input, and a leading '-' disables
// matching entries made by earlier maps, so the order of the options matters. A trailing '?' makes
// a map without effect acceptable. The inputs must already be open, as their streams are looked up
// here.
int opt_map(void *optctx, const char *, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  TBaseFFmpeg *Self = o->Owner;
  bool negative = false, disabled = false, touched = false;
  int ret = 0;

  arg = nz(arg);
  if (*arg == '-') {
    negative = true;
    arg++;
  }
  // A copy, because the '?' is cut off in place below. arg keeps the '?' and is used for the
  // messages about unmatched maps.
  char *map = av_strdup(arg);
  if (!map) return AVERROR(ENOMEM);

  if (map[0] == '[') {
    // A filter graph output, by its link label.
    const char *c = map + 1;
    ret = grow_array(reinterpret_cast<void **>(&o->stream_maps), sizeof(*o->stream_maps),
                     &o->nb_stream_maps, o->nb_stream_maps + 1);
    if (ret < 0) goto finish;
    touched = true;
    TStreamMap *m = PtrIdx(o->stream_maps, o->nb_stream_maps - 1);
    // Reads up to the closing bracket: for "[out]" c starts at "out]" and the label becomes "out".
    // The entry is already counted at this point, so uninit_options releases it whatever follows.
    m->linklabel = av_get_token(&c, "]");
    if (!m->linklabel) {
      av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", map);
      ret = AVERROR(EINVAL);
      goto finish;
    }
  } else {
    char *allow_unused = std::strchr(map, '?');
    if (allow_unused) *allow_unused = '\0';
    char *p = nullptr;
    // p is left at the first character after the number. "1:a:0" gives file 1 and the specifier
    // "a:0", while "1" alone gives an empty specifier, which matches each stream of the file.
    const long long file_idx = std::strtoll(map, &p, 0);
    // Checked on the full long long before the narrowing cast below, so a huge number cannot wrap
    // round to a valid index.
    if (file_idx < 0 || file_idx >= Self->Fnb_input_files) {
      av_log(nullptr, AV_LOG_ERROR, "Invalid input file index: %lld.\n", file_idx);
      ret = AVERROR(EINVAL);
      goto finish;
    }
    const char *spec = *p == ':' ? p + 1 : p;
    TInputFile *f = PPtrIdx(Self->Finput_files, static_cast<int>(file_idx));
    if (negative) {
      // Disables maps made before; a map of a graph output names no stream.
      for (int i = 0; i < o->nb_stream_maps; i++) {
        TStreamMap *m = PtrIdx(o->stream_maps, i);
        // Set for each earlier map, matching or not. A negative map is therefore reported as
        // matching nothing only when there are no earlier maps at all.
        touched = true;
        if (m->linklabel || m->file_index != file_idx || m->stream_index < 0 ||
            m->stream_index >= static_cast<int>(f->ctx->nb_streams))
          continue;
        // The entry is only marked, not removed, so the positions of the other maps in the list
        // stay the same.
        if (check_stream_specifier(f->ctx, f->ctx->streams[m->stream_index], spec) > 0)
          m->disabled = 1;
      }
    } else {
      // The loop reads both the task's stream list and that of the format context, so it is
      // bounded by both counts.
      for (int i = 0; i < f->nb_streams && i < static_cast<int>(f->ctx->nb_streams); i++) {
        if (check_stream_specifier(f->ctx, f->ctx->streams[i], spec) <= 0) continue;
        // A stream the user has discarded cannot be mapped. It is remembered in disabled, so that
        // if nothing else matches, the message can tell this case from a specifier that fits no
        // stream.
        if (PPtrIdx(f->streams, i)->user_set_discard == AVDISCARD_ALL) {
          disabled = true;
          continue;
        }
        ret = grow_array(reinterpret_cast<void **>(&o->stream_maps), sizeof(*o->stream_maps),
                         &o->nb_stream_maps, o->nb_stream_maps + 1);
        if (ret < 0) goto finish;
        touched = true;
        TStreamMap *m = PtrIdx(o->stream_maps, o->nb_stream_maps - 1);
        m->file_index = static_cast<int>(file_idx);
        m->stream_index = i;
      }
    }
    // Reached for input maps only: a link label is not checked against the filter graphs here.
    // With '?' an unmatched map is a verbose message and success, otherwise an error.
    if (!touched) {
      if (allow_unused) {
        FFLogger->Log(Self, llVerbose, "Stream map '%s' matches no streams; ignoring.", arg);
      } else if (disabled) {
        av_log(nullptr, AV_LOG_FATAL,
               "Stream map '%s' matches disabled streams.\n"
               "To ignore this, add a trailing '?' to the map.\n",
               arg);
        ret = AVERROR(EINVAL);
      } else {
        av_log(nullptr, AV_LOG_FATAL,
               "Stream map '%s' matches no streams.\n"
               "To ignore this, add a trailing '?' to the map.\n",
               arg);
        ret = AVERROR(EINVAL);
      }
    }
  }

finish:
  av_free(map);
  return ret;
}

int opt_target(void *optctx, const char *opt, const char *arg) {
  // Expands one target name into the set of options for a disc or tape format. First the
  // television norm is settled, by prefix or from the inputs, then options are applied through the
  // option table or opt_default, and finally what opt_default collected is merged into the group.
  TOptionsContext *o = file_ctx(optctx);
  TBaseFFmpeg *Self = o->Owner;
  const TOptionDef *table = table_of(o);
  enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
  // Indexed by norm, so the entries must keep the order PAL, NTSC, FILM. UNKNOWN has no entry and
  // is turned away before the table is used.
  static const char *const frame_rates[] = {"25", "30000/1001", "24000/1001"};

  arg = nz(arg);
  if (!std::strncmp(arg, "pal-", 4)) {
    norm = PAL;
    arg += 4;
  } else if (!std::strncmp(arg, "ntsc-", 5)) {
    norm = NTSC;
    arg += 5;
  } else if (!std::strncmp(arg, "film-", 5)) {
    norm = FILM;
    arg += 5;
  } else {
    // The first video stream of the inputs with a telling time base decides.
    for (int j = 0; j < Self->Fnb_input_files && norm == UNKNOWN; j++) {
      const AVFormatContext *ctx = PPtrIdx(Self->Finput_files, j)->ctx;
      // The inner break leaves only the loop over streams; the test of norm in the outer loop then
      // ends the search over files. Files without a format context are passed over.
      for (unsigned i = 0; ctx && i < ctx->nb_streams; i++) {
        const AVStream *st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num == 0) continue;
        // The reciprocal of the time base in thousandths, rounded: 1/25 gives 25000, 1001/30000
        // gives 29970 and 1001/24000 gives 23976. A zero numerator was skipped above, as it would
        // divide by zero. The rate 23976 is taken as NTSC here; FILM is chosen only by its prefix.
        const long long fr = std::llround(st->time_base.den * 1000.0 / st->time_base.num);
        if (fr == 25000) {
          norm = PAL;
          break;
        }
        if (fr == 29970 || fr == 23976) {
          norm = NTSC;
          break;
        }
      }
    }
    if (norm != UNKNOWN)
      FFLogger->Log(Self, llInfo, "Assuming %s for target.", norm == PAL ? "PAL" : "NTSC");
  }

  if (norm == UNKNOWN) {
    av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
    av_log(nullptr, AV_LOG_FATAL, "Please prefix target with 'pal-', 'ntsc-' or 'film-',\n");
    av_log(nullptr, AV_LOG_FATAL, "or set a framerate with '-r xxx'.\n");
    return AVERROR(EINVAL);
  }

  // FILM counts as not PAL, so it shares picture sizes and the group length of 18 with NTSC and
  // differs only in its frame rate.
  const bool pal = norm == PAL;
  if (!std::strcmp(arg, "vcd")) {
    opt_video_codec(o, "c:v", "mpeg1video");
    opt_audio_codec(o, "c:a", "mp2");
    parse_option(o, "f", "vcd", table);
    parse_option(o, "s", pal ? "352x288" : "352x240", table);
    parse_option(o, "r", frame_rates[norm], table);
    // Options given through opt_default are collected in o->def_opts and reach the group only by
    // the copy at the end, unlike those given to parse_option, which act on the context at once.
    opt_default(o, "g", pal ? "15" : "18");
    opt_default(o, "b:v", "1150000");
    opt_default(o, "maxrate:v", "1150000");
    opt_default(o, "minrate:v", "1150000");
    opt_default(o, "bufsize:v", "327680");  // 40 * 1024 * 8
    opt_default(o, "b:a", "224000");
    parse_option(o, "ar", "44100", table);
    parse_option(o, "ac", "2", table);
    opt_default(o, "packetsize", "2324");
    opt_default(o, "muxrate", "1411200");  // 2352 * 75 * 8
    // The system clock starts at 36000 and the first two packs hold only
    // padding and the first pack of the other stream: data starts at
    // 36000 + 3 * 1200.
    o->mux_preload = (36000 + 3 * 1200) / 90000.0f;  // 0.44
  } else if (!std::strcmp(arg, "svcd")) {
    opt_video_codec(o, "c:v", "mpeg2video");
    opt_audio_codec(o, "c:a", "mp2");
    parse_option(o, "f", "svcd", table);
    parse_option(o, "s", pal ? "480x576" : "480x480", table);
    parse_option(o, "r", frame_rates[norm], table);
    parse_option(o, "pix_fmt", "yuv420p", table);
    opt_default(o, "g", pal ? "15" : "18");
    opt_default(o, "b:v", "2040000");
    opt_default(o, "maxrate:v", "2516000");
    opt_default(o, "minrate:v", "0");
    opt_default(o, "bufsize:v", "1835008");  // 224 * 1024 * 8
    opt_default(o, "scan_offset", "1");
    opt_default(o, "b:a", "224000");
    parse_option(o, "ar", "44100", table);
    opt_default(o, "packetsize", "2324");
  } else if (!std::strcmp(arg, "dvd")) {
    // The exact name "dvd" has to be tested before the prefix "dv" below, which would match it
    // too.
    opt_video_codec(o, "c:v", "mpeg2video");
    opt_audio_codec(o, "c:a", "ac3");
    parse_option(o, "f", "dvd", table);
    parse_option(o, "s", pal ? "720x576" : "720x480", table);
    parse_option(o, "r", frame_rates[norm], table);
    parse_option(o, "pix_fmt", "yuv420p", table);
    opt_default(o, "g", pal ? "15" : "18");
    opt_default(o, "b:v", "6000000");
    opt_default(o, "maxrate:v", "9000000");
    opt_default(o, "minrate:v", "0");
    opt_default(o, "bufsize:v", "1835008");  // 224 * 1024 * 8
    opt_default(o, "packetsize", "2048");    // from www.mpucoder.com: DVD sectors hold 2048 bytes
    opt_default(o, "muxrate", "10080000");   // from mplex's sources
    opt_default(o, "b:a", "448000");
    parse_option(o, "ar", "48000", table);
  } else if (!std::strncmp(arg, "dv", 2)) {
    // Any other name starting with "dv" lands here. "dv50" selects yuv422p for both norms;
    // otherwise PAL gets yuv420p and the rest yuv411p.
    parse_option(o, "f", "dv", table);
    parse_option(o, "s", pal ? "720x576" : "720x480", table);
    parse_option(o, "pix_fmt", !std::strncmp(arg, "dv50", 4) ? "yuv422p" : pal ? "yuv420p" : "yuv411p",
                 table);
    parse_option(o, "r", frame_rates[norm], table);
    parse_option(o, "ar", "48000", table);
    parse_option(o, "ac", "2", table);
  } else {
    av_log(o, AV_LOG_ERROR, "Unknown target: %s\n", arg);
    return AVERROR(EINVAL);
  }
  (void)opt;

  // AV_DICT_DONT_OVERWRITE makes the target a set of defaults: an entry already in the group
  // stays. With "b:v" set to 3000000 there, the target "dvd" leaves it alone and does not put
  // 6000000 in its place.
  av_dict_copy(&o->g->codec_opts, o->def_opts.codec_opts, AV_DICT_DONT_OVERWRITE);
  av_dict_copy(&o->g->format_opts, o->def_opts.format_opts, AV_DICT_DONT_OVERWRITE);
  return 0;
}

int opt_recording_timestamp(void *optctx, const char *opt, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  int64_t recording_timestamp;
  int ret = av_parse_time(&recording_timestamp, nz(arg), 0);
  if (ret < 0) return ret;

  // av_parse_time gives microseconds when it parses a date, while local_date_time wants whole
  // seconds, so the value is rounded to the nearest one.
  const int64_t seconds = std::llround(recording_timestamp / 1e6);
  std::string date_time, zone;
  if (!local_date_time(seconds, date_time, zone)) return AVERROR(EINVAL);
  // The text carries the zone explicitly, for example "creation_time=2020-01-02 03:04:05
  // UTC+01:00", and is applied like a metadata option the user had written.
  const std::string text = "creation_time=" + date_time + " " + zone;
  ret = parse_option(o, "metadata", text.c_str(), table_of(o));
  FFLogger->Log(o->Owner, llWarning, "%s is deprecated, set the 'creation_time' metadata tag instead.", opt);
  return option_result(ret);
}

// The next line of a preset as the C runtime's fgets would give it into a
// buffer of size bytes: up to and including a line feed, at most size - 1
// bytes; false at the end of text.
bool next_preset_line(const AVBPrint &text, size_t &pos, char *line, size_t size) {
  if (pos >= text.len) return false;
  size_t n = 0;
  // The limit n + 1 < size keeps one byte for the terminator. A line longer than the buffer is
  // handed out in pieces: with 1000 bytes, a line of 1500 comes as 999 bytes and then 501, and the
  // caller treats each piece as a line of its own. size must be at least 2, or pos would not
  // advance.
  while (pos < text.len && n + 1 < size) {
    const char c = text.str[pos++];
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  return true;
}

int opt_preset(void *optctx, const char *opt, const char *arg) {
  TOptionsContext *o = file_ctx(optctx);
  char filename[1000], line[1000], tmp_line[1000];
  arg = nz(arg);

  // The first letter of the option name selects the codec name that helps find the preset file;
  // the letter 'f' is passed on as a flag of its own.
  const char *codec_name = opt_match_per_type_str(&o->codec_names, *opt);
  const TReadIO io = task_read_io(o->Owner);
  AVIOContext *f = nullptr;
  if (get_preset_file(&f, filename, sizeof(filename), arg, *opt == 'f', codec_name, io) < 0) {
    if (!std::strncmp(arg, "libx264-lossless", std::strlen("libx264-lossless")))
      av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
    else
      av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
    return AVERROR(ENOENT);
  }
  // The file is read whole first; its lines are taken as fgets would.
  AVBPrint text;
  // Unlimited size means that the buffer falls short only when memory runs out, which is why an
  // incomplete buffer is reported as ENOMEM below.
  av_bprint_init(&text, 0, AV_BPRINT_SIZE_UNLIMITED);
  int ret = read_whole(f, &text, io);
  avio_closep(&f);
  if (ret >= 0 && !av_bprint_is_complete(&text)) ret = AVERROR(ENOMEM);
  if (ret < 0) {
    // The text buffer may already hold part of the file when reading fails, so it is released on
    // this path too.
    av_bprint_finalize(&text, nullptr);
    return ret;
  }

  size_t pos = 0;
  while (next_preset_line(text, pos, line, sizeof(line))) {
    // Skips empty lines and those whose first character is '#'. A '#' further on does not start a
    // comment but stays part of the value.
    if (std::strcspn(line, "#\n\r") == 0) continue;
    // Splitting cuts up the copy; line stays whole for the error messages.
    av_strlcpy(tmp_line, line, sizeof(tmp_line));
    char *key = tmp_line, *value = nullptr, *endptr = nullptr;
    // The first split leaves value just after the first '=', the second cuts the line end off:
    // "crf=23\n" gives "crf" and "23", and "a=b=c" gives "a" and "b=c". Without '=' value is null,
    // and as endptr is null as well, the second call returns null and the line is refused.
    if (!av_strtok(key, "=", &value) || !av_strtok(value, "\r\n", &endptr)) {
      av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename, line);
      ret = AVERROR(EINVAL);
      break;
    }
    av_log(o, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", filename, key, value);

    if (!std::strcmp(key, "acodec"))
      opt_audio_codec(o, key, value);
    else if (!std::strcmp(key, "vcodec"))
      opt_video_codec(o, key, value);
    else if (!std::strcmp(key, "scodec"))
      opt_subtitle_codec(o, key, value);
    else if (!std::strcmp(key, "dcodec"))
      opt_data_codec(o, key, value);
    else if (opt_default_new(o, key, value) < 0) {
      // The codec keys above have handlers of their own; every other key has to be known to
      // opt_default, or the preset stops here. Lines applied before this one stay in effect.
      av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
             filename, line, key, value);
      ret = AVERROR(EINVAL);
      break;
    }
  }
  av_bprint_finalize(&text, nullptr);
  return ret;
}

// ---------------------------------------------------------------------------
// Global handlers

int opt_filter_complex(void *optctx, const char *, const char *arg) {
  // The graph keeps its own copy of the description, which is handed to fg_create and not released
  // here. The null argument stands for a graph that belongs to no single output stream. Its ends
  // are bound later, by fg_finalise_bindings, when the files are open.
  char *graph_desc = av_strdup(arg);
  if (!graph_desc) return AVERROR(ENOMEM);
  return fg_create(task_of(optctx), nullptr, graph_desc, sch_of(optctx));
}

int opt_filter_complex_script(void *optctx, const char *opt, const char *arg) {
  // The description is read through the task's read callback; the text, freshly allocated like the
  // copy above, is handed on in the same way.
  char *graph_desc = file_read(nz(arg), task_read_io(task_of(optctx)));
  if (!graph_desc) return AVERROR(EINVAL);
  av_log(nullptr, AV_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", opt, nz(arg));
  return fg_create(task_of(optctx), nullptr, graph_desc, sch_of(optctx));
}

int opt_filter_threads(void *optctx, const char *, const char *arg) {
  TBaseFFmpeg *Self = task_of(optctx);
  // The old value goes first, so a repeated option replaces it; if the copy fails the field is
  // left null and not dangling.
  av_freep(&Self->Ffilter_nbthreads);
  Self->Ffilter_nbthreads = av_strdup(arg);
  return Self->Ffilter_nbthreads ? 0 : AVERROR(ENOMEM);
}

int opt_abort_on(void *optctx, const char *, const char *arg) {
  static const AVOption opts[] = {
      {"abort_on", nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, static_cast<double>(INT64_MIN),
       static_cast<double>(INT64_MAX), 0, "flags"},
      {"empty_output", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, 0, "flags"},
      {"empty_output_stream", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, 0, "flags"},
      {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  // A class of this call's own: FFmpeg's item-name routine is bound at run time.
  AVClass cls = {};
  cls.class_name = "";
  cls.item_name = av_default_item_name;
  cls.option = opts;
  cls.version = LIBAVUTIL_VERSION_INT;
  // The option functions expect an object whose first member points to its AVClass. The address of
  // this pointer serves as such an object, so cls only has to live until the call returns.
  const AVClass *pclass = &cls;
  return av_opt_eval_flags(&pclass, &opts[0], nz(arg), &task_of(optctx)->Fabort_on_flags);
}

int opt_stats_period(void *optctx, const char *, const char *arg) {
  int64_t user_stats_period;
  // The last argument makes this a duration and not a date; the result is in microseconds, so
  // "0.5" is stored as 500000. Zero and negative periods are refused before the task's field is
  // changed.
  int ret = av_parse_time(&user_stats_period, nz(arg), 1);
  if (ret < 0) return ret;
  if (user_stats_period <= 0) {
    av_log(optctx, AV_LOG_ERROR, "stats_period %s must be positive.\n", nz(arg));
    return AVERROR(EINVAL);
  }
  task_of(optctx)->Fstats_period = user_stats_period;
  av_log(optctx, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", nz(arg));
  return 0;
}

int opt_progress(void *optctx, const char *, const char *arg) {
  TBaseFFmpeg *Self = task_of(optctx);
  arg = nz(arg);
  // A single dash means standard output, which FFmpeg's pipe protocol uses for writing when no
  // descriptor is given.
  if (!std::strcmp(arg, "-")) arg = "pipe:";
  AVIOContext *avio = nullptr;
  Self->FLastWrite = av_gettime_relative();  // the write time-out counts from now
  // The new target goes into a local variable first, so if opening fails an earlier progress
  // output stays open and in use.
  int ret = avio_open2(&avio, arg, AVIO_FLAG_WRITE, &Self->FWriteCallback, nullptr);
  if (ret < 0) {
    av_log(optctx, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg, av_err2str(ret));
    return ret;
  }
  // A second -progress replaces the first, which is closed.
  avio_closep(&Self->Fprogress_avio);
  Self->Fprogress_avio = avio;
  return 0;
}

int opt_vstats_file(void *optctx, const char *, const char *arg) {
  TBaseFFmpeg *Self = task_of(optctx);
  // As with the thread count, the last option given wins and a failed copy leaves the field null.
  av_freep(&Self->Fvstats_filename);
  Self->Fvstats_filename = av_strdup(arg);
  return Self->Fvstats_filename ? 0 : AVERROR(ENOMEM);
}

int opt_vstats(void *optctx, const char *opt, const char *) {
  const time_t now = std::time(nullptr);
  struct tm today;
  if (!localtime_r(&now, &today)) return AVERROR(EINVAL);
  char filename[40];
  // Builds a name from the local time of day: 09:05:07 gives "vstats_090507.log". opt_vstats_file
  // duplicates it, so the local buffer may go out of scope.
  std::snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min,
                today.tm_sec);
  return opt_vstats_file(optctx, opt, filename);
}

int opt_vsync(void *optctx, const char *, const char *arg) {
  TBaseFFmpeg *Self = task_of(optctx);
  FFLogger->Log(Self, llWarning, "-vsync is deprecated. Use -fps_mode");
  // The value goes through the parser that also serves the newer option and is written to the
  // task's field.
  return parse_and_set_vsync(Self, nz(arg), &Self->Fvideo_sync_method, -1, -1, 1);
}

int show_hwaccels(void *, const char *, const char *) {
  std::string text = "Hardware acceleration methods:\n";
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  // AV_HWDEVICE_TYPE_NONE both starts the iteration and is returned at its end. The names are
  // gathered into one text and logged with a single call.
  while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE) {
    text += av_hwdevice_get_type_name(type);
    text += "\n";
  }
  FFLogger->Log(text);
  return 0;
}

int opt_init_hw_device(void *optctx, const char *, const char *arg) {
  if (arg && !std::strcmp(arg, "list")) {
    TBaseFFmpeg *Self = task_of(optctx);
    FFLogger->Log(Self, llInfo, "Supported hardware device types:");
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
      FFLogger->Log(Self, llInfo, "%s", av_hwdevice_get_type_name(type));
    // After the list has been printed there is nothing to transcode. This code stops the parse,
    // and ffmpeg_parse_options passes it on without logging an error.
    return AVERROR_EXIT;
  }
  return hw_device_init_from_string(nz(arg), nullptr);
}

int opt_filter_hw_device(void *optctx, const char *, const char *arg) {
  TBaseFFmpeg *Self = task_of(optctx);
  // The first device stays in force: a second option is an error and, unlike a repeated file name
  // option, does not replace it.
  if (Self->Ffilter_hw_device) {
    FFLogger->Log(Self, llError, "Only one filter device can be used.");
    return AVERROR(EINVAL);
  }
  Self->Ffilter_hw_device = hw_device_get_by_name(nz(arg));  // a reference of the task's
  if (!Self->Ffilter_hw_device) {
    FFLogger->Log(Self, llError, "Invalid filter device %s.", nz(arg));
    return AVERROR(EINVAL);
  }
  return 0;
}

int opt_qsv_device(void *, const char *, const char *arg) {
  // The argument becomes the child device of a QSV device with a fixed name: "1" gives
  // "qsv=__qsv_device:hw_any,child_device=1".
  char *tmp = av_asprintf("%s%s", "qsv=__qsv_device:hw_any,child_device=", nz(arg));
  if (!tmp) return AVERROR(ENOMEM);
  int err = hw_device_init_from_string(tmp, nullptr);
  av_free(tmp);
  return err;
}

int opt_sdp_file(void *optctx, const char *, const char *arg) {
  return sch_sdp_filename(sch_of(optctx), nz(arg));
}

int opt_qphist(void *optctx, const char *opt, const char *) {
  av_log(optctx, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", opt);
  return 0;
}

int opt_adrift_threshold(void *optctx, const char *opt, const char *) {
  av_log(optctx, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", opt);
  return 0;
}

int opt_video_hook_bits_pixel(void *optctx, const char *, const char *arg) {
  std::string error;
  try {
    // Both the conversion and the setter may throw. Either exception is turned into a log line and
    // EINVAL here, so that a bad value fails like that of any other option.
    const int bits = StrToInt(nz(arg));
    task_of(optctx)->SetVideoHookBitsPixel(bits);
    return 0;
  } catch (const Exception &e) {
    error = e.Message();
  } catch (const std::exception &e) {
    error = e.what();
  }
  ff_log(optctx, AV_LOG_ERROR, error + "\n");
  return AVERROR(EINVAL);
}

// ---------------------------------------------------------------------------
// Help

void show_help_default(TObject *Owner, const char *topic, const char *) {
  // Without a task, or with an owner of another class, the cast gives null and the help is printed
  // from the general option table.
  auto *Self = dynamic_cast<TBaseFFmpeg *>(Owner);
  const TOptionDef *table = Self ? Self->FOptionDef : ffmpeg_options();
  bool show_advanced = false, show_avoptions = false;
  if (topic && *topic) {
    if (!std::strcmp(topic, "long")) {
      show_advanced = true;
    } else if (!std::strcmp(topic, "full")) {
      show_advanced = show_avoptions = true;
    } else {
      // An unknown topic is only reported; the basic help still follows.
      av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);
    }
  }

  show_usage();
  av_log(nullptr, AV_LOG_INFO,
         "Getting help:\n"
         "    -h      -- print basic options\n"
         "    -h long -- print more options\n"
         "    -h full -- print all options (including all format and codec specific options, very long)\n"
         "    -h type=name -- print all options for the named "
         "decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
         "\n"
         "Per-stream options can be followed by :<stream_spec> to apply that option to specific streams "
         "only. <stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for "
         "full syntax).\n"
         "\n");

  constexpr int kMedia = OPT_VIDEO | OPT_AUDIO | OPT_SUBTITLE | OPT_DATA;
  struct Section {
    const char *heading;
    // A row is listed when it has all the flags in req and none of those in rej. Most basic
    // sections therefore reject OPT_EXPERT, and the advanced section beside them requires it, so
    // that a row does not show up in both.
    int req, rej;
    bool advanced;
  };
  static const Section sections[] = {
      {"Print help / information / capabilities:", OPT_EXIT, OPT_EXPERT, false},
      {"Advanced information / capabilities:", OPT_EXIT | OPT_EXPERT, 0, true},
      {"Global options (affect whole program instead of just one file):", 0,
       OPT_PERFILE | OPT_EXIT | OPT_EXPERT, false},
      {"Advanced global options:", OPT_EXPERT, OPT_PERFILE | OPT_EXIT, true},
      {"Per-file options (input and output):", OPT_INPUT | OPT_OUTPUT | OPT_PERFILE,
       OPT_FLAG_PERSTREAM | OPT_EXIT | OPT_EXPERT | kMedia, false},
      {"Advanced per-file options (input and output):", OPT_INPUT | OPT_OUTPUT | OPT_PERFILE | OPT_EXPERT,
       OPT_FLAG_PERSTREAM | OPT_EXIT | kMedia, true},
      {"Per-file options (input-only):", OPT_INPUT | OPT_PERFILE,
       OPT_OUTPUT | OPT_FLAG_PERSTREAM | OPT_EXIT | OPT_EXPERT | kMedia, false},
      {"Advanced per-file options (input-only):", OPT_INPUT | OPT_PERFILE | OPT_EXPERT,
       OPT_OUTPUT | OPT_FLAG_PERSTREAM | OPT_EXIT | kMedia, true},
      {"Per-file options (output-only):", OPT_OUTPUT | OPT_PERFILE,
       OPT_INPUT | OPT_FLAG_PERSTREAM | OPT_EXIT | OPT_EXPERT | kMedia, false},
      {"Advanced per-file options (output-only):", OPT_OUTPUT | OPT_PERFILE | OPT_EXPERT,
       OPT_INPUT | OPT_FLAG_PERSTREAM | OPT_EXIT | kMedia, true},
      {"Per-stream options:", OPT_FLAG_PERSTREAM, OPT_EXIT | OPT_EXPERT | kMedia, false},
      {"Advanced per-stream options:", OPT_FLAG_PERSTREAM | OPT_EXPERT, OPT_EXIT | kMedia, true},
      {"Video options:", OPT_VIDEO, OPT_EXPERT | OPT_AUDIO | OPT_SUBTITLE | OPT_DATA, false},
      {"Advanced Video options:", OPT_VIDEO | OPT_EXPERT, OPT_AUDIO | OPT_SUBTITLE | OPT_DATA, true},
      {"Audio options:", OPT_AUDIO, OPT_EXPERT | OPT_VIDEO | OPT_SUBTITLE | OPT_DATA, false},
      {"Advanced Audio options:", OPT_AUDIO | OPT_EXPERT, OPT_VIDEO | OPT_SUBTITLE | OPT_DATA, true},
      {"Subtitle options:", OPT_SUBTITLE, OPT_EXPERT | OPT_VIDEO | OPT_AUDIO | OPT_DATA, false},
      {"Advanced Subtitle options:", OPT_SUBTITLE | OPT_EXPERT, OPT_VIDEO | OPT_AUDIO | OPT_DATA, true},
      {"Data stream options:", OPT_DATA, OPT_VIDEO | OPT_AUDIO | OPT_SUBTITLE, true},
  };
  for (const Section &s : sections)
    if (!s.advanced || show_advanced) show_help_options(table, s.heading, s.req, s.rej);

  // Only the topic "full" gets here. It adds the options of the FFmpeg libraries themselves, with
  // flags that select which kinds are printed.
  if (show_avoptions) {
    constexpr int kEncDec = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;
    av_log(nullptr, AV_LOG_INFO, "\n");
    show_help_children(avcodec_get_class(), kEncDec);
    show_help_children(avformat_get_class(), kEncDec);
    show_help_children(sws_get_class(), kEncDec);
    show_help_children(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
    show_help_children(avfilter_get_class(),
                       AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
    show_help_children(av_bsf_get_class(),
                       AV_OPT_FLAG_BSF_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
  }
}

// ---------------------------------------------------------------------------
// Start times and sync offsets of the inputs

void correct_input_start_times(TBaseFFmpeg *FFmpeg) {
  // Recomputes start time and time stamp offset of inputs whose format may have time stamp jumps.
  // The container's start time can come from a stream that is not used, so the earliest start
  // among the streams still in use is taken instead.
  for (int i = 0; i < FFmpeg->Fnb_input_files; i++) {
    TInputFile *ifile = PPtrIdx(FFmpeg->Finput_files, i);
    AVFormatContext *is = ifile->ctx;
    // Set for each input before any shortcut, because apply_sync_offsets reads it even where no
    // correction is made.
    ifile->start_time_effective = is->start_time;
    if (is->start_time == AV_NOPTS_VALUE || !(is->iformat->flags & AVFMT_TS_DISCONT)) continue;

    // INT64_MAX serves as "none found yet" and is tested as such after the loop.
    int64_t new_start_time = INT64_MAX;
    for (unsigned j = 0; j < is->nb_streams; j++) {
      const AVStream *st = is->streams[j];
      if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
      // Streams count in their own time bases; only in common microseconds can they be compared.
      // In a base of 1/90000, a start of 900000 becomes 10000000.
      const int64_t t = av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
      if (t < new_start_time) new_start_time = t;
    }
    // No stream tells a start time: there is nothing to correct by.
    if (new_start_time == INT64_MAX || new_start_time == is->start_time) continue;

    ff_log(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n", i,
           sub_wrap(new_start_time, is->start_time));
    ifile->start_time_effective = new_start_time;
    if (FFmpeg->Fcopy_ts && FFmpeg->Fstart_at_zero) {
      // Here time stamps are kept but shifted, so that the earliest stream in use begins at zero.
      ifile->ts_offset = -new_start_time;
    } else if (!FFmpeg->Fcopy_ts) {
      // The later of the seek position and the new start is moved to zero. With a container start
      // of 10 s, a seek of 2 s and a new start of 10.5 s, 12 s is greater and the offset is -12 s;
      // without the seek it is -10.5 s.
      const int64_t abs_start_seek =
          add_wrap(is->start_time, ifile->start_time != AV_NOPTS_VALUE ? ifile->start_time : 0);
      ifile->ts_offset = abs_start_seek > new_start_time ? sub_wrap(0, abs_start_seek) : -new_start_time;
    } else {
      // Time stamps are to be copied as they are, so only the user's own offset, added next,
      // remains.
      ifile->ts_offset = 0;
    }
    // The branches above assign ts_offset anew, so the user's offset has to be added again here.
    ifile->ts_offset = add_wrap(ifile->ts_offset, ifile->input_ts_offset);
  }
}

int apply_sync_offsets(TBaseFFmpeg *FFmpeg) {
  for (int i = 0; i < FFmpeg->Fnb_input_files; i++) {
    TInputFile *self = PPtrIdx(FFmpeg->Finput_files, i);
    // The reference is the index of another input. -1 means none was asked for, and an input that
    // names itself needs no shift.
    const int r = self->input_sync_ref;
    if (r == -1 || r == i) continue;
    if (r >= FFmpeg->Fnb_input_files || r < -1) {
      FFLogger->Log(FFmpeg, llFatal, "-isync for input %d references non-existent input %d.", i, r);
      return AVERROR(EINVAL);
    }
    if (FFmpeg->Fcopy_ts && !FFmpeg->Fstart_at_zero) {
      FFLogger->Log(FFmpeg, llFatal, "Use of -isync requires that start_at_zero be set if copyts is set.");
      return AVERROR(EINVAL);
    }
    TInputFile *ref = PPtrIdx(FFmpeg->Finput_files, r);
    // A reference that is itself tied to another input is not accepted, since its own offset may
    // still change. One that names itself counts as untied. This only skips the input, whereas a
    // bad index ends the parse.
    if (ref->input_sync_ref != -1 && ref->input_sync_ref != r) {
      FFLogger->Log(FFmpeg, llError, "-isync for input %d references a resynced input %d. Sync not set.", i, r);
      continue;
    }

    int64_t self_start_time, ref_start_time;
    // Wall-clock starts are preferred, but only when both inputs have one; a real time and a
    // stream time have no common origin and cannot be subtracted.
    if (self->ctx->start_time_realtime != AV_NOPTS_VALUE && ref->ctx->start_time_realtime != AV_NOPTS_VALUE) {
      self_start_time = self->ctx->start_time_realtime;
      ref_start_time = ref->ctx->start_time_realtime;
    } else if (self->start_time_effective != AV_NOPTS_VALUE && ref->start_time_effective != AV_NOPTS_VALUE) {
      self_start_time = self->start_time_effective;
      ref_start_time = ref->start_time_effective;
    } else {
      FFLogger->Log(FFmpeg, llInfo,
                    "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.", i, r);
      continue;
    }

    const int64_t self_seek_start = self->start_time == AV_NOPTS_VALUE ? 0 : self->start_time;
    const int64_t ref_seek_start = ref->start_time == AV_NOPTS_VALUE ? 0 : ref->start_time;
    // With starts of 12 s and 10 s the difference is 2 s. If time stamps are not copied, a seek of
    // 1 s in this input and none in the reference adds another second, and the reference's own
    // offset comes on top. Here 3 s would be added to ts_offset.
    int64_t adjustment = sub_wrap(self_start_time, ref_start_time);
    if (!FFmpeg->Fcopy_ts) adjustment = add_wrap(adjustment, sub_wrap(self_seek_start, ref_seek_start));
    adjustment = add_wrap(adjustment, ref->input_ts_offset);
    self->ts_offset = add_wrap(self->ts_offset, adjustment);
    FFLogger->Log(FFmpeg, llInfo, "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.", i,
                  adjustment, r);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The driver

int open_files(TCustomFFmpeg *Self, TOptionGroupList *l, const char *inout, Topen_file open_file,
               Scheduler *sch) {
  // Opens the files of one kind in the order of their groups and stops at the first failure. Files
  // opened before that are not closed here but remain with the task.
  for (int i = 0; i < l->nb_groups; i++) {
    TOptionGroup *g = &l->groups[i];
    // Each group starts from fresh defaults, so options given for one file do not carry over to
    // the next.
    TOptionsContext o;
    init_options(Self, &o);
    o.g = g;

    // Handlers such as opt_bitrate write through o.g, which must therefore be set before the group
    // is parsed.
    int ret = parse_optgroup(&o, g, Self->FOptionDef);
    if (ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", inout, g->arg);
      uninit_options(Self, &o);
      return ret;
    }

    av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", inout, g->arg);
    try {
      ret = open_file(Self, &o, g->arg, sch);
    } catch (...) {
      // An application event raised inside the open (the hook before stream
      // probing): the group's options go with it.
      uninit_options(Self, &o);
      // Only the options are cleaned up here; the exception itself goes on to the caller, where
      // the guard in ffmpeg_parse_options releases the parse context.
      throw;
    }
    // Done before the result is looked at, so success and failure share it. g->arg belongs to the
    // group and not to o, and can still be logged below.
    uninit_options(Self, &o);
    if (ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", inout, g->arg);
      return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
  }
  return 0;
}

}  // namespace FFmpegOpt

// The order of use is options, which gives the task its table, then ffmpeg_parse_options, which
// splits the arguments, applies the global options and opens the files. An options context lives
// between init_options and uninit_options, and both need the task.
inline namespace FFmpeg {

// Has to run before a parse or uninit_options, as both walk FOptionDef.
void options(TCustomFFmpeg *Self) { Self->FOptionDef = ffmpeg_options(); }

void init_options(TCustomFFmpeg *Self, TOptionsContext *o) {
  // Zeroing makes each list empty and each pointer null, which uninit_options relies on. It also
  // means a context in use must be emptied before it is set up again, or its allocations are lost.
  // The fields set below are mostly those where zero would be a real value: 0 is a valid start
  // time and a valid input index, so AV_NOPTS_VALUE and -1 stand for "not given".
  std::memset(static_cast<void *>(o), 0, sizeof(*o));
  o->stop_time = INT64_MAX;
  o->mux_max_delay = 0.7f;
  o->start_time = AV_NOPTS_VALUE;
  o->start_time_eof = AV_NOPTS_VALUE;
  o->recording_time = INT64_MAX;
  o->limit_filesize = INT64_MAX;
  o->chapters_input_file = INT_MAX;
  o->accurate_seek = 1;
  o->thread_queue_size = 0;
  o->input_sync_ref = -1;
  o->find_stream_info = 1;
  o->shortest_buf_duration = 10.0f;
  o->av_class = get_options_context_class();
  o->Owner = Self;
  o->show_help_default = show_help_default;
}

void uninit_options(TCustomFFmpeg *Self, TOptionsContext *o) {
  // Several rows may name one field (-c and -codec): each field is emptied
  // once and left empty for the next.
  for (const TOptionDef *po = Self->FOptionDef; po->name; po++) {
    // Only rows with an offset into the options context own something here; other rows use the
    // same union for a function or a task field, and its value must not be taken for an offset.
    if (!(po->flags & OPT_FLAG_OFFSET)) continue;
    void *dst = reinterpret_cast<uint8_t *>(o) + po->u.off;
    if (po->flags & OPT_FLAG_SPEC) {
      // Such a field is a list with one entry for each use of the option. The specifier of each
      // entry is allocated, the value only for string options; in other types the same union holds
      // a number.
      auto *so = static_cast<TSpecifierOptList *>(dst);
      for (int i = 0; i < so->nb_opt; i++) {
        av_freep(&so->opt[i].specifier);
        if (po->type_ == OPT_TYPE_STRING) av_freep(&so->opt[i].u.str);
      }
      av_freep(&so->opt);
      // The count is cleared along with the list, or a second row naming this field would loop
      // over freed entries.
      so->nb_opt = 0;
    } else if (po->type_ == OPT_TYPE_STRING) {
      av_freep(dst);
    }
  }

  // Stream maps and attachments are filled by their own handlers and not by table rows of offset
  // type, so they need separate release.
  for (int i = 0; i < o->nb_stream_maps; i++) av_freep(&PtrIdx(o->stream_maps, i)->linklabel);
  av_freep(&o->stream_maps);
  o->nb_stream_maps = 0;

  for (int i = 0; i < o->nb_attachments; i++) av_freep(&o->attachments[i]);
  av_freep(&o->attachments);
  o->nb_attachments = 0;

  av_dict_free(&o->streamid);
  // The cast relies on the default options standing at the very start of TOptionsContext. They
  // come last because they belong to the shared option code.
  uninit_opts(reinterpret_cast<TDefaultOptions *>(o));
}

void show_usage() {
  av_log(nullptr, AV_LOG_INFO, "Orvane - Kelvara\n");
  av_log(nullptr, AV_LOG_INFO,
         "usage: FFEncoder.AddTask([options] [[infile options] -i infile]... {[outfile options] outfile}...)\n\n");
}

int ffmpeg_parse_options(TCustomFFmpeg *Self, int argc, char **argv, Scheduler *sch) {
  TOptionParseContext octx;
  // Cleared before the guard below exists, so its destructor finds an empty context even if
  // splitting fails at once.
  std::memset(&octx, 0, sizeof(octx));
  TOptionsContext o;
  init_options(Self, &o);
  const char *errmsg = "";
  auto *head = reinterpret_cast<TDefaultOptions *>(&o);
  // The parse context is released on every way out, an exception from an
  // application event included.
  struct ParseContextGuard {
    TDefaultOptions *head;
    TOptionParseContext *octx;
    ~ParseContextGuard() { uninit_parse_context(head, octx); }
  } guard{head, &octx};
  // Option values read from files (-/opt file) go through the task's read
  // callback and clock, on this thread, for the whole parse.
  const TReadIOScope reads(task_read_io(Self));

  // Only sorts the arguments into the global group and one group per file; options that belong to
  // the tool's table are not applied yet. The groups keep what was found, so the context used for
  // splitting can be emptied right after.
  int ret = split_commandline(head, &octx, argc, argv, Self->FOptionDef, groups, 3);
  uninit_options(Self, &o);
  if (ret < 0) {
    errmsg = "splitting the argument list";
    goto fail;
  }

  // Global options come before the files, because opening them may depend on task settings such as
  // hardware devices and because complex filter graphs are created here.
  ret = parse_global_options(Self, &octx.global_opts, sch);
  if (ret < 0) {
    errmsg = "parsing global options";
    goto fail;
  }

  // Inputs have to be open before outputs are parsed: opt_map looks up their streams, and
  // opt_target may read the norm from them.
  ret = open_files(Self, &octx.groups[GROUP_INFILE], "input", ifile_open, sch);
  if (ret < 0) {
    errmsg = "opening input files";
    goto fail;
  }

  // Outputs before loopback decoders: a loopback decoder reads an output
  // stream's encoder.
  ret = open_files(Self, &octx.groups[GROUP_OUTFILE], "output", of_open, sch);
  if (ret < 0) {
    errmsg = "opening output files";
    goto fail;
  }

  ret = open_files(Self, &octx.groups[GROUP_DECODER], "decoder", dec_create, sch);
  if (ret < 0) {
    errmsg = "creating loopback decoders";
    goto fail;
  }

  for (int i = 0; i < Self->Fnb_filtergraphs; i++) {
    // Possible only now: the graphs were created before the files they connect to were open.
    ret = fg_finalise_bindings(Self, PPtrIdx(Self->Ffiltergraphs, i));
    if (ret < 0) {
      errmsg = "binding filtergraph inputs/outputs";
      goto fail;
    }
  }

  // This must precede apply_sync_offsets, which reads the effective start times set here and adds
  // to ts_offset; in the other order the correction would overwrite the sync adjustment.
  correct_input_start_times(Self);
  ret = apply_sync_offsets(Self);

fail:
  // AVERROR_EXIT is an intended stop, for instance after a list of devices was printed. It is
  // returned like other codes but not logged as an error.
  if (ret < 0 && ret != AVERROR_EXIT)
    av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", errmsg, av_err2str(ret));
  return ret;
}

}  // namespace FFmpeg
}  // namespace quillon

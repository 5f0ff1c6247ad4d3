// The transcoder's command-line option machinery; see CmdUtils.h.
#include "CmdUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "FFmpegHeader.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"
#include "OptCommon.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"

namespace quillon {
// Turns command-line words into typed values, library option dictionaries and per-file groups, and
// holds the small file, error-text and help routines that go with this. There are two routes:
// parse_options applies each option as it meets it, while split_commandline first sorts the words
// into groups and parse_optgroup applies a chosen group later. Both end in write_option for table
// rows. Names the table lacks go to the library classes and collect in the TDefaultOptions
// dictionaries, which finish_group moves into the group being closed. filter_codec_opts then picks
// from such a dictionary what one stream can use, and uninit_parse_context releases whatever a
// split left behind.
inline namespace CmdUtils {

namespace {

// True when str begins with prefix; *rest then points after it.
bool strstart(const char *str, const char *prefix, const char **rest) {
  // The end of str counts as a mismatch, because its zero byte differs from the remaining prefix
  // character. The loop therefore can't run past a str shorter than prefix.
  while (*prefix && *prefix == *str) {
    ++prefix;
    ++str;
  }
  // On a mismatch *rest stays unset, so callers may look at it only after a true result.
  if (*prefix) return false;
  *rest = str;
  return true;
}

// A bool row takes no word from the command line, a function row takes one only with OPT_FUNC_ARG,
// and every other type needs one. The parsers rely on this answer to decide how many words to step
// over.
bool opt_has_arg(const TOptionDef *o) {
  if (o->type_ == OPT_TYPE_BOOL) return false;
  if (o->type_ == OPT_TYPE_FUNC) return (o->flags & OPT_FUNC_ARG) != 0;
  return true;
}

// NaN is refused explicitly. Infinity equals its own truncation and passes here, so it is the
// range check, made earlier in parse_number, that keeps it out of integers.
bool is_integral(double d) { return !std::isnan(d) && std::trunc(d) == d; }

// Gives opt_default the signature of a table callback, so that the passthrough row below can be
// written like any other function row.
int opt_avoptions_handler(void *optctx, const char *opt, const char *arg) {
  return opt_default(optctx, opt, arg);
}

}  // namespace

const TOptionDef opt_avoptions = {
    "AVOption passthrough", OPT_TYPE_FUNC, OPT_FUNC_ARG, {.func_arg = opt_avoptions_handler},
    nullptr, nullptr, {nullptr}};

// Its flags are 0, which makes parse_optgroup skip the input/output check for global options.
const TOptionGroupDef global_group = {"global", nullptr, 0};

// ---------------------------------------------------------------------------
// Single options

int parse_number(void *logctx, const char *context, const char *numstr, TOptionType type,
                 double min, double max, double *dst) {
  // A null string is read as empty text, so that both av_strtod and the log call below get a real
  // string.
  const char *text = numstr ? numstr : "";
  char *tail = nullptr;
  const double d = av_strtod(text, &tail);
  const char *error;
  // Any unread tail is an error, so "12x" fails on "x", while "5k" passes as 5000 because
  // av_strtod takes SI suffixes itself. NaN slips through the range comparisons, as both are false
  // for it, and is stopped for the integer types by is_integral. Floating types accept it.
  if (tail && *tail)
    error = "Expected number for %s but found: %s\n";
  else if (d < min || d > max)
    error = "The value for %s was %s which is not within %f - %f\n";
  else if (type == OPT_TYPE_INT64 && !is_integral(d))
    error = "Expected int64 for %s but found %s\n";
  else if (type == OPT_TYPE_INT && !is_integral(d))
    error = "Expected int for %s but found %s\n";
  else {
    *dst = d;
    // *dst is written on this path alone; after an error the caller's value is unchanged.
    return 0;
  }
  // One call serves all four messages: the formats that name just two strings ignore the trailing
  // min and max.
  av_log(logctx, AV_LOG_FATAL, error, NotNull(context, "(null)"), text, min, max);
  return AVERROR(EINVAL);
}

// Returns the matching row or the table's terminator, whose name is null. The result is never a
// null pointer, so callers test po->name. A leading '/' asks for the value to be read from a file
// and is not part of the name.
const TOptionDef *find_option(const TOptionDef *po, const char *name) {
  if (*name == '/') name++;
  for (; po->name; po++) {
    const char *end;
    // The name must end where the row's name ends or at a ':' specifier. For a row "c", the option
    // "c:v" matches and "codec" does not. The first matching row wins.
    if (strstart(name, po->name, &end) && (!*end || *end == ':')) break;
  }
  return po;
}

namespace {

// Stores one value in its target. The steps build on each other: find the target, replace arg by a
// file's content for a '/' option, redirect the target to a new list entry for a specifier option,
// then convert by type. Returns a negative error, AVERROR_EXIT for a row that ends the program, or
// a non-negative value. Every exit after a successful file read must pass through finish, which
// owns the file buffer.
int write_option(void *optctx, const TOptionDef *po, const char *opt, const char *arg,
                 const TOptionDef *defs) {
  // The target is either a field at an offset inside optctx or a fixed address. For a function row
  // the union holds the callback instead, so dst means nothing there and that case doesn't touch
  // it.
  void *dst = (po->flags & OPT_FLAG_OFFSET) ? static_cast<uint8_t *>(optctx) + po->u.off
                                            : po->u.dst_ptr;
  char *arg_allocated = nullptr;
  TSpecifierOptList *sol = nullptr;
  double num;
  int ret = 0;

  // With "-/name path" the value is the content of the file at path. The slash is dropped here so
  // that messages and callbacks see the plain name.
  if (*opt == '/') {
    opt++;
    // A bool row consumes no word, so there would be no file name to read from.
    if (po->type_ == OPT_TYPE_BOOL) {
      av_log(nullptr, AV_LOG_FATAL,
             "Requested to load an argument from file for a bool option '%s'\n", po->name);
      return AVERROR(EINVAL);
    }
    // The read uses the I/O settings of the innermost TReadIOScope on this thread, which lets a
    // caller interrupt it without passing anything through the option tables.
    arg_allocated = arg ? file_read(arg, TReadIOScope::Current()) : nullptr;
    if (!arg_allocated) {
      av_log(nullptr, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n",
             opt, arg ? arg : "");
      return AVERROR(EINVAL);
    }
    arg = arg_allocated;
  }

  // Each use of a specifier option adds an entry rather than replacing the last one. grow_array
  // clears the new slot, so the string case below finds a null pointer to free instead of garbage.
  if (po->flags & OPT_FLAG_SPEC) {
    sol = static_cast<TSpecifierOptList *>(dst);
    ret = grow_array(reinterpret_cast<void **>(&sol->opt), sizeof(*sol->opt), &sol->nb_opt,
                     sol->nb_opt + 1);
    if (ret < 0) goto finish;
    const char *p = std::strchr(opt, ':');
    // "c:v:0" gives the specifier "v:0", and a plain "c" gives an empty one. The list entry owns
    // this copy.
    char *str = av_strdup(p ? p + 1 : "");
    if (!str) {
      sol->nb_opt--;  // no half-made entry without a specifier stays behind
      ret = AVERROR(ENOMEM);
      goto finish;
    }
    sol->opt[sol->nb_opt - 1].specifier = str;
    // From here on the conversion writes into the entry's value instead of the list header.
    dst = &sol->opt[sol->nb_opt - 1].u;
  }

  switch (po->type_) {
    case OPT_TYPE_STRING: {
      char *str;
      // The file buffer already is a heap string, so it is handed over instead of copied. Clearing
      // arg_allocated stops finish from freeing what the target now owns.
      if (arg_allocated) {
        str = arg_allocated;
        arg_allocated = nullptr;
      } else {
        str = av_strdup(arg);
      }
      // Frees the value of an earlier use, so a repeated option keeps its last string. This also
      // runs when the copy failed, which leaves the target null rather than dangling.
      av_freep(dst);
      if (!str) {
        ret = AVERROR(ENOMEM);
        goto finish;
      }
      *static_cast<char **>(dst) = str;
      break;
    }
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT:
      // The type passed is OPT_TYPE_INT64, but the limits are those of int. Both limits are exact
      // as doubles, so the cast below can't overflow. Bool rows share this path and are stored as
      // an int.
      ret = parse_number(optctx, opt, arg, OPT_TYPE_INT64, std::numeric_limits<int>::min(),
                         std::numeric_limits<int>::max(), &num);
      if (ret < 0) goto finish;
      *static_cast<int *>(dst) = static_cast<int>(num);
      break;
    case OPT_TYPE_INT64: {
      // The value travels through a double, which is exact for whole numbers up to 2^53. Above
      // that it is rounded: 9007199254740993 arrives as 9007199254740992.
      constexpr double lo = -9223372036854775808.0, hi = 9223372036854775807.0;
      ret = parse_number(optctx, opt, arg, OPT_TYPE_INT64, lo, hi, &num);
      if (ret < 0) goto finish;
      // The top of the range is 2^63 as a double, one above what int64 holds.
      *static_cast<int64_t *>(dst) =
          num >= hi ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(num);
      break;
    }
    case OPT_TYPE_FLOAT:
      ret = parse_number(optctx, opt, arg, OPT_TYPE_FLOAT, -INFINITY, INFINITY, &num);
      if (ret < 0) goto finish;
      *static_cast<float *>(dst) = static_cast<float>(num);
      break;
    case OPT_TYPE_DOUBLE:
      ret = parse_number(optctx, opt, arg, OPT_TYPE_DOUBLE, -INFINITY, INFINITY, &num);
      if (ret < 0) goto finish;
      *static_cast<double *>(dst) = num;
      break;
    case OPT_TYPE_TIME:
      // The last argument selects a duration rather than a date. The result is in microseconds and
      // needs an int64_t target.
      ret = av_parse_time(static_cast<int64_t *>(dst), arg ? arg : "", 1);
      if (ret < 0) {
        av_log(optctx, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", opt, NotNull(arg, "(null)"));
        goto finish;
      }
      break;
    case OPT_TYPE_FUNC:
      QUILLON_ASSERT(po->u.func_arg, "CmdUtils");
      // The callback gets the name with its specifier still attached, such as "c:v", and must cut
      // it off itself if it cares.
      ret = po->u.func_arg(optctx, opt, arg);
      if (ret < 0) {
        // The value goes through shown_option_value so that a secret one is not written to the
        // log.
        av_log(optctx, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n",
               shown_option_value(opt, NotNull(arg, "(null)")), opt, av_err2str(ret));
        goto finish;
      }
      break;
  }

  // The option has done its work by now. The negative code makes the calling loops stop as they
  // would for an error, and the outermost caller has to tell the two apart.
  if (po->flags & OPT_EXIT) {
    ret = AVERROR_EXIT;
    goto finish;
  }
  // The list remembers its value type and its main row. For an alias with OPT_HAS_CANON that is
  // the row it names, looked up in the same table, so all spellings can be treated as one option.
  if (sol) {
    sol->type_ = po->type_;
    sol->opt_canon = (po->flags & OPT_HAS_CANON) ? find_option(defs, po->u1.name_canon) : po;
  }

finish:
  // Does nothing when no file was read or when the string case took the buffer over.
  av_freep(&arg_allocated);
  return ret;
}

}  // namespace

// Applies one option at once. arg is the next word or null; the result is how many words were
// consumed after the name, 0 or 1, or a negative error.
int parse_option(void *optctx, const char *opt, const char *arg, const TOptionDef *options) {
  static const char *const kTrue = "1";
  static const char *const kFalse = "0";
  const TOptionDef *po = find_option(options, opt);
  // The full name is tried first, so a row whose own name starts with "no" is found before the
  // prefix gets a meaning. If the rest names no bool row, po is walked to the terminator and the
  // whole original name goes on to the library options.
  if (!po->name && opt[0] == 'n' && opt[1] == 'o') {
    // "no" + a bool option clears it; no other row takes the prefix.
    po = find_option(options, opt + 2);
    if (po->name && po->type_ == OPT_TYPE_BOOL)
      arg = kFalse;
    else
      while (po->name) po++;
  } else if (po->type_ == OPT_TYPE_BOOL) {
    // Replaces whatever word follows. That word is not consumed, since opt_has_arg is false for a
    // bool and the function returns 0.
    arg = kTrue;
  }

  if (!po->name) po = &opt_avoptions;
  // Bool rows have their "1" or "0" by now, so this can fail only for rows that take a word from
  // the line.
  if (opt_has_arg(po) && !arg) {
    av_log(optctx, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
    return AVERROR(EINVAL);
  }

  int ret = write_option(optctx, po, opt, arg, options);
  if (ret < 0) return ret;
  return opt_has_arg(po) ? 1 : 0;
}

// Applies the whole line in one pass, from argv[0] on, so the program name must already be
// skipped. It stops at the first negative result, and options applied before that stay applied.
int parse_options(void *optctx, int argc, char **argv, const TOptionDef *options,
                  Tparse_arg_function parse_arg_function) {
  bool handleoptions = true;
  int optindex = 0;
  while (optindex < argc) {
    const char *opt = argv[optindex++];
    // A lone "-" is not an option but an ordinary argument, the usual name for standard input or
    // output.
    if (handleoptions && opt[0] == '-' && opt[1] != '\0') {
      // After "--" every later word is an argument, even one that starts with a dash.
      if (opt[1] == '-' && opt[2] == '\0') {
        handleoptions = false;
        continue;
      }
      opt++;
      int ret = parse_option(optctx, opt, optindex < argc ? argv[optindex] : nullptr, options);
      if (ret < 0) return ret;
      // Steps over the option's value, if it took one.
      optindex += ret;
    } else if (parse_arg_function) {
      int ret = parse_arg_function(optctx, opt);
      if (ret < 0) return ret;
    } else {
      av_log(optctx, AV_LOG_ERROR, "Invalid option '%s' found\n", opt);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Finds the first use of an option in the raw line, without applying anything, and returns its
// index or -1. It has to know which words are values: with "-title -report" the second word
// belongs to the first, and must not be taken for the option "report".
int locate_option(int argc, char **argv, const TOptionDef *options, const char *optname) {
  for (int i = 0; i < argc; i++) {
    const char *cur_opt = argv[i];
    if (*cur_opt++ != '-') continue;
    const TOptionDef *po = find_option(options, cur_opt);
    if (!po->name && cur_opt[0] == 'n' && cur_opt[1] == 'o')
      po = find_option(options, cur_opt + 2);
    // A known option is compared by its row's name, so a "no" form or a specifier still matches.
    // An unknown one must be spelled exactly like optname.
    if ((!po->name && std::strcmp(cur_opt, optname) == 0) ||
        (po->name && std::strcmp(optname, po->name) == 0))
      return i;
    // Skips the value. An option the table lacks is taken to have one, as the library options do.
    if (!po->name || opt_has_arg(po)) i++;
  }
  return -1;
}

// Asserts the rules the parsers lean on. A per-file row must say which side it belongs to, since
// parse_optgroup compares those flags. A function row can't also have an offset or a specifier
// list, because the union holds its callback. The function-argument flag has no meaning for other
// types.
void check_options(const TOptionDef *po) {
  for (; po->name; po++) {
    if (po->flags & OPT_PERFILE)
      QUILLON_ASSERT((po->flags & (OPT_INPUT | OPT_OUTPUT | OPT_DECODER)), "CmdUtils");
    if (po->type_ == OPT_TYPE_FUNC)
      QUILLON_ASSERT(!(po->flags & (OPT_FLAG_OFFSET | OPT_FLAG_SPEC)), "CmdUtils");
    if (po->flags & OPT_FUNC_ARG)
      QUILLON_ASSERT(po->type_ == OPT_TYPE_FUNC, "CmdUtils");
  }
}

// ---------------------------------------------------------------------------
// Unknown options: the codec, format, scaler and resampler layers

namespace {

// FFmpeg's option search where an option without flags counts as not found.
const AVOption *opt_find(void *obj, const char *name, const char *unit, int opt_flags,
                         int search_flags) {
  const AVOption *o = av_opt_find(obj, name, unit, opt_flags, search_flags);
  if (o && !o->flags) return nullptr;
  return o;
}

// Routes an option to the library layers that know it. Codec and format layers are both asked and
// may both take it; the scaler and then the resampler are asked only if neither did. Returns 0
// when stored, AVERROR_OPTION_NOT_FOUND when nobody knows the name, or another error. With
// report_not_found off, the caller can go on to try other readings quietly.
int opt_default_impl(void *ctx, const char *opt, const char *arg, bool report_not_found) {
  QUILLON_ASSERT(ctx, "CmdUtils");
  auto *optctx = static_cast<TDefaultOptions *>(ctx);
  TCmdUtilsOpts &d = optctx->def_opts;
  constexpr int kSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

  // A side effect only: the option still goes through the lookup below like any other.
  if (std::strcmp(opt, "debug") == 0 || std::strcmp(opt, "fdebug") == 0)
    if (FFLogger) FFLogger->SetLogLevel(llDebug);

  // The codec search needs the name without its specifier, so "b:v" is looked up as "b". Names are
  // cut at 127 characters to fit the buffer with its terminator.
  char opt_stripped[128];
  const char *colon = std::strchr(opt, ':');
  size_t len = colon ? size_t(colon - opt) : std::strlen(opt);
  if (len > sizeof(opt_stripped) - 1) len = sizeof(opt_stripped) - 1;
  std::memcpy(opt_stripped, opt, len);
  opt_stripped[len] = '\0';

  const AVClass *cc = avcodec_get_class();
  const AVClass *fc = avformat_get_class();
  const AVClass *cfc = GetCustomFormatContextClass();
  const AVClass *sc = sws_get_class();
  const AVClass *swr_class = swr_get_class();

  // A flags value that starts with '+' or '-' changes an earlier one, so it is appended: "+a"
  // followed by "+b" is kept as "+a+b". A plain value replaces what was there.
  auto dict_flags = [arg](const AVOption *o) {
    return (o->type == AV_OPT_TYPE_FLAGS && arg && (arg[0] == '-' || arg[0] == '+'))
               ? AV_DICT_APPEND
               : 0;
  };

  bool consumed = false;
  const AVOption *o = opt_find(&cc, opt_stripped, nullptr, 0, kSearch);
  // Allows the old media-type prefixes: "ab" is looked up again as "b". The dictionary keeps the
  // full "ab", and filter_codec_opts later uses the letter to choose the streams.
  if (!o && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
    o = opt_find(&cc, opt + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (o) {
    // Stored under the name as typed, specifier included, because filter_codec_opts needs it to
    // match streams.
    int ret = av_dict_set(&d.codec_opts, opt, arg, dict_flags(o));
    if (ret < 0) return ret;
    consumed = true;
  }

  // The format layers are asked with the whole name, so one with a stream specifier is not found
  // here. The custom format class is a second chance for names that FFmpeg's own lacks.
  o = opt_find(&fc, opt, nullptr, 0, kSearch);
  if (!o) o = opt_find(&cfc, opt, nullptr, 0, kSearch);
  if (o) {
    int ret = av_dict_set(&d.format_opts, opt, arg, dict_flags(o));
    if (ret < 0) return ret;
    if (consumed)
      av_log(optctx, AV_LOG_VERBOSE, "Routing option '%s' to both codec and muxer layer\n", opt);
    consumed = true;
  }

  if (!consumed && (o = opt_find(&sc, opt, nullptr, 0, kSearch))) {
    if (std::strcmp(opt, "srcw") == 0 || std::strcmp(opt, "srch") == 0 ||
        std::strcmp(opt, "dstw") == 0 || std::strcmp(opt, "dsth") == 0 ||
        std::strcmp(opt, "src_format") == 0 || std::strcmp(opt, "dst_format") == 0) {
      av_log(optctx, AV_LOG_ERROR,
             "Directly using swscale dimensions/format options is not supported, please use "
             "the -s or -pix_fmt options\n");
      return AVERROR(EINVAL);
    }
    int ret = av_dict_set(&d.sws_dict, opt, arg, dict_flags(o));
    if (ret < 0) return ret;
    // The flags are also evaluated into a number at once, so FetchSwsFlags can return it without
    // parsing. A failure is only logged here, since the text is already in the dictionary.
    if (std::strcmp(opt, "sws_flags") == 0 &&
        av_opt_eval_flags(&sc, o, arg ? arg : "", &d.sws_flags) < 0)
      av_log(optctx, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    consumed = true;
  }

  if (!consumed && (o = opt_find(&swr_class, opt, nullptr, 0, kSearch))) {
    int ret = av_dict_set(&d.swr_opts, opt, arg, dict_flags(o));
    if (ret < 0) return ret;
    consumed = true;
  }

  if (consumed) return 0;
  if (report_not_found) av_log(optctx, AV_LOG_ERROR, "Option '%s' not found\n", opt);
  return AVERROR_OPTION_NOT_FOUND;
}

}  // namespace

int opt_default(void *optctx, const char *opt, const char *arg) {
  return opt_default_impl(optctx, opt, arg, true);
}

// av_dict_free also clears each pointer, so the context can be filled again afterwards or released
// twice.
void uninit_opts(TDefaultOptions *optctx) {
  if (!optctx) return;
  av_dict_free(&optctx->def_opts.swr_opts);
  av_dict_free(&optctx->def_opts.sws_dict);
  av_dict_free(&optctx->def_opts.format_opts);
  av_dict_free(&optctx->def_opts.codec_opts);
  optctx->def_opts.sws_flags = 0;
}

// ---------------------------------------------------------------------------
// Splitting a command line into groups

namespace {

// opt comes without its dash. A kind without a separator, such as the one for plain file names,
// can't match here. Returns the index of the kind or -1.
int match_group_separator(const TOptionGroupDef *groups, int nb_groups, const char *opt) {
  for (int i = 0; i < nb_groups; i++) {
    const TOptionGroupDef *p = &groups[i];
    if (p->sep && std::strcmp(p->sep, opt) == 0) return i;
  }
  return -1;
}

// Closes the current group as a group of kind group_idx with argument arg; the
// unknown options routed meanwhile move from the options context into it.
int finish_group(TDefaultOptions *optctx, TOptionParseContext *octx, int group_idx,
                 const char *arg) {
  // Options come before the file they belong to, so the group being collected gets its kind and
  // its file name only now.
  TOptionGroupList *l = &octx->groups[group_idx];
  // Growing may move the array, so pointers to earlier groups don't stay valid while a split is
  // running. On failure nothing has been moved yet and the current group is still intact.
  int ret = grow_array(reinterpret_cast<void **>(&l->groups), sizeof(*l->groups), &l->nb_groups,
                       l->nb_groups + 1);
  if (ret < 0) return ret;
  TOptionGroup *g = &l->groups[l->nb_groups - 1];
  *g = octx->cur_group;
  g->arg = arg;
  g->group_def = l->group_def;
  // The dictionaries change owner: the group takes the pointers and the context is cleared, so
  // that the next file starts without them and each is freed once.
  g->codec_opts = optctx->def_opts.codec_opts;
  g->format_opts = optctx->def_opts.format_opts;
  g->sws_dict = optctx->def_opts.sws_dict;
  g->swr_opts = optctx->def_opts.swr_opts;
  optctx->def_opts.codec_opts = nullptr;
  optctx->def_opts.format_opts = nullptr;
  optctx->def_opts.sws_dict = nullptr;
  optctx->def_opts.swr_opts = nullptr;
  // The closed group now owns the option array. Clearing without freeing is what keeps the two
  // from sharing it.
  std::memset(&octx->cur_group, 0, sizeof(octx->cur_group));
  return 0;
}

int add_opt(TOptionParseContext *octx, const TOptionDef *opt, const char *key, const char *val) {
  // An option that is not per-file is global wherever it stands on the line. A per-file one waits
  // in the current group for the next file name.
  const bool global = !(opt->flags & OPT_PERFILE);
  TOptionGroup *g = global ? &octx->global_opts : &octx->cur_group;
  int ret = grow_array(reinterpret_cast<void **>(&g->opts), sizeof(*g->opts), &g->nb_opts,
                       g->nb_opts + 1);
  if (ret < 0) return ret;
  TOption &o = g->opts[g->nb_opts - 1];
  // The row, the name and the value are borrowed, not copied. The table and argv must therefore
  // outlive the parse context.
  o.opt = opt;
  o.key = key;
  o.val = val;
  return 0;
}

int init_parse_context(TOptionParseContext *octx, const TOptionGroupDef *groups, int nb_groups) {
  // This overwrites without freeing, so a context that was used before has to go through
  // uninit_parse_context first. It also leaves a clean empty state if the allocation below fails.
  std::memset(octx, 0, sizeof(*octx));
  octx->groups = static_cast<TOptionGroupList *>(av_calloc(nb_groups, sizeof(*octx->groups)));
  if (!octx->groups) return AVERROR(ENOMEM);
  octx->nb_groups = nb_groups;
  for (int i = 0; i < nb_groups; i++) octx->groups[i].group_def = &groups[i];
  octx->global_opts.group_def = &global_group;
  octx->global_opts.arg = "";
  return 0;
}

}  // namespace

// Sorts the line into groups without applying table rows; library options do go straight into
// optctx, from where finish_group collects them. Each word is tried as a file name, a group
// separator, a table row, a library option and last as "no" plus a bool row. After an error the
// groups built so far remain, and uninit_parse_context has to release them.
int split_commandline(TDefaultOptions *optctx, TOptionParseContext *octx, int argc,
                      char **argv, const TOptionDef *options,
                      const TOptionGroupDef *groups, int nb_groups) {
  static const char *const kTrue = "1";
  static const char *const kFalse = "0";
  QUILLON_ASSERT(groups && nb_groups >= 1, "CmdUtils");

  int ret = init_parse_context(octx, groups, nb_groups);
  if (ret < 0) return ret;
  av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");

  int optindex = 0;
  // Starts at -2 so that the test "dashdash + 1 == optindex" can't be true before a "--" was seen,
  // as optindex is at least 1 there.
  int dashdash = -2;
  while (optindex < argc) {
    const char *opt = argv[optindex++];
    av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", opt);

    if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
      // Marks just the next word as a file name. If "--" is argv[3], dashdash becomes 4, and
      // reading argv[4] moves optindex to 5, which equals dashdash + 1. The word after that is
      // read normally again.
      dashdash = optindex;
      continue;
    }
    // A non-option argument closes the group of kind 0 (an output file).
    if (opt[0] != '-' || !opt[1] || dashdash + 1 == optindex) {
      ret = finish_group(optctx, octx, 0, opt);
      if (ret < 0) return ret;
      av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", NotNull(groups[0].name, "(null)"));
      continue;
    }
    opt++;

    auto missing = [&]() {
      av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
      return AVERROR(EINVAL);
    };

    // A group separator such as -i.
    int group_idx = match_group_separator(groups, nb_groups, opt);
    // The separator's argument is the file name, and it closes the group made of the per-file
    // options before it.
    if (group_idx >= 0) {
      if (optindex >= argc) return missing();
      const char *arg = argv[optindex++];
      ret = finish_group(optctx, octx, group_idx, arg);
      if (ret < 0) return ret;
      av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n",
             NotNull(groups[group_idx].name, "(null)"), arg);
      continue;
    }

    // A row of the table.
    const TOptionDef *po = find_option(options, opt);
    // The value is only recorded; its number format or range is not looked at until parse_optgroup
    // runs.
    if (po->name) {
      const char *arg;
      if (po->flags & OPT_EXIT) {
        arg = optindex < argc ? argv[optindex++] : nullptr;  // optional argument, as for -h
      } else if (opt_has_arg(po)) {
        if (optindex >= argc) return missing();
        arg = argv[optindex++];
      } else {
        arg = kTrue;
      }
      // The name is kept as typed, with any '/' or specifier, because write_option reads both from
      // it.
      ret = add_opt(octx, po, opt, arg);
      if (ret < 0) return ret;
      av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n",
             po->name, NotNull(po->help, "(null)"), shown_option_value(opt, NotNull(arg, "(null)")));
      continue;
    }

    // An AVOption of one of the libraries.
    if (optindex < argc) {
      // Library options need a value, so the last word of the line is not tried here. The
      // following word is consumed only once a layer has accepted the option.
      ret = opt_default_impl(optctx, opt, argv[optindex], false);
      if (ret >= 0) {
        av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", opt,
               shown_option_value(opt, argv[optindex]));
        optindex++;
        continue;
      }
      // Some layer knew the name but refused the option, or memory ran out. Trying other readings
      // would hide the real reason.
      if (ret != AVERROR_OPTION_NOT_FOUND) {
        av_log(optctx, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", opt,
               shown_option_value(opt, argv[optindex]));
        return ret;
      }
    }

    // "no" + a bool row.
    if (opt[0] == 'n' && opt[1] == 'o') {
      // Tried after the libraries, so a library option whose name begins with "no" wins when a
      // word follows it. parse_option uses the opposite order.
      po = find_option(options, opt + 2);
      if (po->name && po->type_ == OPT_TYPE_BOOL) {
        ret = add_opt(octx, po, opt, kFalse);
        if (ret < 0) return ret;
        av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n",
               po->name, NotNull(po->help, "(null)"));
        continue;
      }
    }

    if (optindex < argc) av_log(optctx, AV_LOG_ERROR, "Option '%s' not found\n", opt);
    av_log(optctx, AV_LOG_ERROR, "Unrecognized option '%s'\n", opt);
    return AVERROR_OPTION_NOT_FOUND;
  }

  // Options after the last file name were never closed into a group. They are left where they are
  // and the split still succeeds.
  if (octx->cur_group.nb_opts || optctx->def_opts.codec_opts || optctx->def_opts.format_opts)
    av_log(nullptr, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
  av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
  return 0;
}

// Applies the recorded table options of one group in command-line order. It stops at the first
// negative result, which includes AVERROR_EXIT, and what was written before stays written. The
// group's library dictionaries are not touched.
int parse_optgroup(void *optctx, const TOptionGroup *g, const TOptionDef *defs) {
  av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", NotNull(g->group_def->name, "(null)"),
         NotNull(g->arg, "(null)"));
  for (int i = 0; i < g->nb_opts; i++) {
    const TOption *o = &g->opts[i];
    // A group kind with flags accepts only options that share at least one of them, so an option
    // marked just for output is refused in an input group. Kinds with flags 0 accept every option.
    if (g->group_def->flags && !(g->group_def->flags & o->opt->flags)) {
      av_log(nullptr, AV_LOG_ERROR,
             "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input "
             "option to an output file or vice versa. Move this option before the file it "
             "belongs to.\n",
             o->key, NotNull(o->opt->help, "(null)"), NotNull(g->group_def->name, "(null)"), NotNull(g->arg, "(null)"));
      return AVERROR(EINVAL);
    }
    av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key,
           NotNull(o->opt->help, "(null)"), shown_option_value(o->key, NotNull(o->val, "(null)")));
    int ret = write_option(optctx, o->opt, o->key, o->val, defs);
    if (ret < 0) return ret;
  }
  av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

// Releases the groups, both option arrays and the leftovers in optctx. Pointers and counts are
// reset on the way, so a second call finds nothing to free, and a context whose setup failed is
// accepted too.
void uninit_parse_context(TDefaultOptions *optctx, TOptionParseContext *octx) {
  for (int i = 0; octx->groups && i < octx->nb_groups; i++) {
    TOptionGroupList *l = &octx->groups[i];
    for (int j = 0; j < l->nb_groups; j++) {
      TOptionGroup *g = &l->groups[j];
      // Only the array is freed. The names and values in it point into argv.
      av_freep(&g->opts);
      av_dict_free(&g->codec_opts);
      av_dict_free(&g->format_opts);
      av_dict_free(&g->sws_dict);
      av_dict_free(&g->swr_opts);
    }
    av_freep(&l->groups);
    l->nb_groups = 0;
  }
  av_freep(&octx->groups);
  octx->nb_groups = 0;
  av_freep(&octx->cur_group.opts);
  octx->cur_group.nb_opts = 0;
  av_freep(&octx->global_opts.opts);
  octx->global_opts.nb_opts = 0;
  // Library options given after the last file are still in the context, not in a group.
  uninit_opts(optctx);
}

// ---------------------------------------------------------------------------
// Exception and log text

namespace {

std::string trim(const std::string &s) {
  const char *ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text made of nothing but white space has no first character to start from and becomes empty.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

FFmpegException::FFmpegException(void *logctx, int level, const std::string &msg)
    : Exception(msg) {
  // The exception keeps the message as given, while the log gets it trimmed with exactly one line
  // end. av_log is a pointer that may be unset, in which case only the exception carries the text.
  // Passing the message through "%s" keeps percent signs in it from being read as format codes.
  if (av_log) av_log(logctx, level, "%s", (trim(msg) + "\n").c_str());
}

void ff_log(void *ctx, int level, const std::string &msg) {
  if (av_log) av_log(ctx, level, "%s", msg.c_str());
}

void ff_log_async(void *ctx, int level, const std::string &msg) {
  // Only this thread's lines go asynchronous; other threads keep the mode
  // they have.
  TLogAsyncScope async;
  // The scope object lives until this call has returned, so the line is logged in the asynchronous
  // mode.
  ff_log(ctx, level, msg);
}

namespace {

// Item name of an options context: its owner's class name, with the
// component's name for a component. The text lives until the thread asks
// again, which outlasts the log call that asked for it.
const char *options_context_item_name(void *ctx) {
  static thread_local std::string name;
  // The cast holds only for a TDefaultOptions, so kOptionsContextClass must not be given to any
  // other kind of log context.
  const TObject *owner = static_cast<TDefaultOptions *>(ctx)->Owner;
  if (!owner) {
    name = "NULL";
  } else if (const auto *c = dynamic_cast<const TComponent *>(owner)) {
    name = c->ClassName() + "." + c->Name();
  } else {
    name = owner->ClassName();
  }
  return name.c_str();
}

// Lets an options context be passed to av_log like a library object: the log asks item_name for
// the text in front of the line. There is no option table, because the context only stores values
// for other classes.
const AVClass kOptionsContextClass = {
    .class_name = "VeldaObject",
    .item_name = options_context_item_name,
    .option = nullptr,
    .version = 0x3B0864,  // libavutil 59.8.100
};

}  // namespace

const AVClass *get_options_context_class() { return &kOptionsContextClass; }

// Makes one argument readable as a shell word. Text made of plain characters comes back unchanged;
// anything else is put in double quotes, with the special characters escaped.
std::string quote_argument(const char *a) {
  auto plain = [](unsigned char c) {
    // The range from '+' to ':' covers the digits and the signs + , - . / and the colon, so most
    // paths and specifiers need no quotes.
    return (c >= '+' && c <= ':') || (c >= '@' && c <= 'Z') || c == '_' ||
           (c >= 'a' && c <= 'z');
  };
  const unsigned char *p;
  for (p = reinterpret_cast<const unsigned char *>(a); *p; p++)
    if (!plain(*p)) break;
  if (!*p) return a;
  std::string out = "\"";
  static const char hex[] = "0123456789abcdef";
  for (p = reinterpret_cast<const unsigned char *>(a); *p; p++) {
    // These four keep a special meaning inside double quotes in a shell.
    if (*p == '"' || *p == '$' || *p == '\\' || *p == '`') {
      out += '\\';
      // The bytes are read as unsigned, so those above 127 compare as large values and index the
      // hex table correctly. The letter é in UTF-8, bytes C3 A9, comes out as \xc3\xa9. A space
      // stays as it is.
      out += char(*p);
    } else if (*p < ' ' || *p > '~') {
      out += "\\x";
      out += hex[*p >> 4];
      out += hex[*p & 15];
    } else {
      out += char(*p);
    }
  }
  out += '"';
  return out;
}

void dump_argument(FILE *report_file, const char *a) { my_fputs(quote_argument(a).c_str(), report_file); }

// ---------------------------------------------------------------------------
// Stream specifiers and codec options

int check_stream_specifier(AVFormatContext *s, AVStream *st, const char *spec) {
  // Positive means the stream matches, 0 that it doesn't, and negative that the specifier itself
  // is malformed. Only the last is logged.
  int ret = avformat_match_stream_specifier(s, st, spec);
  if (ret < 0) av_log(s, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
  return ret;
}

// Builds a new dictionary with the options that fit one stream and gives it to the caller through
// *dst. After an error *dst is null and nothing has to be freed.
int filter_codec_opts(const AVDictionary *opts, AVCodecID codec_id, AVFormatContext *s,
                      AVStream *st, const AVCodec *codec, AVDictionary **dst) {
  AVDictionary *ret = nullptr;
  const AVClass *cc = avcodec_get_class();
  // A context with an output format is being written, so encoder options count; otherwise decoder
  // options do.
  int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  char prefix = 0;

  *dst = nullptr;
  // The search may still find no codec. In that case every key with a matching specifier is kept,
  // since there is nothing to judge it by.
  if (!codec) codec = s->oformat ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);

  // The media type narrows the option search and picks the prefix letter. Other types get neither.
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      prefix = 'v';
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      break;
    case AVMEDIA_TYPE_AUDIO:
      prefix = 'a';
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      prefix = 's';
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      break;
    default:
      break;
  }

  const AVDictionaryEntry *t = nullptr;
  std::string key;
  while ((t = av_dict_iterate(opts, t))) {
    // The key up to a ':' whose stream specifier matches this stream.
    const char *p = std::strchr(t->key, ':');
    if (p) {
      int r = check_stream_specifier(s, st, p + 1);
      if (r < 0) {
        av_dict_free(&ret);
        return r;
      }
      // A valid specifier for some other stream; the option is left out here without a message.
      if (!r) continue;
      key.assign(t->key, size_t(p - t->key));
    } else {
      key.assign(t->key);
    }

    const char *k = key.c_str();
    const char *store = nullptr;
    // The key is kept if the general codec class or this codec's private class has it for this
    // direction and media type.
    if (av_opt_find(&cc, k, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
        (codec->priv_class &&
         av_opt_find(const_cast<AVClass **>(&codec->priv_class), k, nullptr, flags,
                     AV_OPT_SEARCH_FAKE_OBJ)))
      store = k;
    else if (prefix && k[0] == prefix &&
             av_opt_find(&cc, k + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
      store = k + 1;
    // With a prefix, "ab" becomes "b" on an audio stream and is dropped on a video stream, where
    // the letter would have to be 'v'. Entries that fit nowhere are dropped silently.
    if (store) {
      // A later entry replaces an earlier one with the same final key, so with "b" followed by
      // "b:v" a video stream gets the second value.
      int r = av_dict_set(&ret, store, t->value, 0);
      if (r < 0) {
        av_dict_free(&ret);
        return r;
      }
    }
  }
  *dst = ret;
  return 0;
}

// Makes one dictionary per stream, in stream order, as avformat_find_stream_info expects them. The
// caller frees each dictionary and then the array. Without streams the result is null and still a
// success.
int setup_find_stream_info_opts(AVFormatContext *s, const AVDictionary *codec_opts,
                                AVDictionary ***dst) {
  *dst = nullptr;
  if (!s->nb_streams) return 0;
  auto **opts = static_cast<AVDictionary **>(av_calloc(s->nb_streams, sizeof(AVDictionary *)));
  if (!opts) return AVERROR(ENOMEM);
  for (unsigned i = 0; i < s->nb_streams; i++) {
    int ret = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i],
                                nullptr, &opts[i]);
    if (ret < 0) {
      // Goes over all the entries, not just those filled: the array was allocated zeroed, and
      // freeing a null dictionary does nothing.
      for (unsigned j = 0; j < s->nb_streams; j++) av_dict_free(&opts[j]);
      av_freep(&opts);
      return ret;
    }
  }
  *dst = opts;
  return 0;
}

// ---------------------------------------------------------------------------
// Presets

namespace {

// Tries the paths of a preset search in order, each through try_open (which
// receives the path as it may be cut to the caller's buffer), until one
// opens; filename receives the last path tried.
template <class TryOpen>
void search_preset(char *filename, size_t filename_size, const char *preset_name, int is_path,
                   const char *codec_name, TryOpen try_open) {
  // Copies the path into the caller's buffer before each attempt, so after a success the buffer
  // names the file that was opened.
  auto open = [&](const std::string &path) {
    std::string tried = path;
    if (filename && filename_size) {
      size_t n = std::min(path.size(), filename_size - 1);
      std::memcpy(filename, path.data(), n);
      filename[n] = '\0';
      // The name as tried may be cut to the caller's buffer; that is what opens.
      tried = filename;
    }
    return try_open(tried);
  };

  // A given path is tried as it stands, with no directory and no extension added.
  if (is_path) {
    open(preset_name);
    return;
  }

  char *datadir = getenv_utf8("FFMPEG_DATADIR");
  char *home = getenv_utf8("HOME");
  const std::string exe_presets = ffmpeg_filename(ExePath() + "ffpresets");
  // Tried in this order: the data directory, the user's home, then the folder next to the program.
  // An unset variable gives a null entry, which the loop skips.
  const char *base[3] = {datadir, home, exe_presets.c_str()};

  bool found = false;
  for (int i = 0; i < 3 && !found; i++) {
    if (!base[i]) continue;
    // With HOME set to /home/u, preset "fast" and codec "libx264", this tries
    // /home/u/.ffmpeg/fast.ffpreset and then /home/u/.ffmpeg/libx264-fast.ffpreset.
    const std::string dir = std::string(base[i]) + (i == 1 ? "/.ffmpeg" : "") + "/";
    found = open(dir + preset_name + ".ffpreset");
    if (!found && codec_name) found = open(dir + codec_name + "-" + preset_name + ".ffpreset");
  }
  // base points into both strings, so they can be released only after the loop.
  freeenv_utf8(datadir);
  freeenv_utf8(home);
}

}  // namespace

// Returns the open file, which the caller closes, or null if no candidate opened.
FILE *get_preset_file(char *filename, size_t filename_size, const char *preset_name,
                      int is_path, const char *codec_name) {
  FILE *f = nullptr;
  search_preset(filename, filename_size, preset_name, is_path, codec_name, [&](const std::string &path) {
    f = fopen_utf8(path.c_str(), "r");
    return f != nullptr;
  });
  return f;
}

int get_preset_file(AVIOContext **s, char *filename, size_t filename_size, const char *preset_name,
                    int is_path, const char *codec_name, const TReadIO &io) {
  *s = nullptr;
  int ret = AVERROR(ENOENT);
  search_preset(filename, filename_size, preset_name, is_path, codec_name, [&](const std::string &path) {
    // A plain path, as the C runtime would open it: never a protocol.
    io.Stamp();
    // Each attempt overwrites ret, so after a failed search the caller gets the error of the last
    // path tried.
    ret = avio_open2(s, ("file:" + path).c_str(), AVIO_FLAG_READ, io.int_cb, nullptr);
    return ret >= 0;
  });
  return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Files that a task reads by a name from its command line

void TReadIO::Stamp() const {
  // Notes the moment just before an operation that may block, so another thread can tell how long
  // it has been running. Without a last_read target it does nothing.
  if (last_read) last_read->store(av_gettime_relative());
}

namespace {
// The innermost scope open on this thread, or null. Each scope remembers the one before it, which
// makes a stack without any allocation.
thread_local const TReadIOScope *tl_read_io_scope = nullptr;
}  // namespace

TReadIOScope::TReadIOScope(const TReadIO &io) : FPrevious(tl_read_io_scope), FIO(io) { tl_read_io_scope = this; }

// Puts the outer scope back. Scopes must end on the thread that opened them and in reverse order,
// or the pointer would refer to a dead one.
TReadIOScope::~TReadIOScope() { tl_read_io_scope = FPrevious; }

TReadIO TReadIOScope::Current() { return tl_read_io_scope ? tl_read_io_scope->FIO : TReadIO(); }

// Appends everything up to the end of the stream and returns 0 or the read error. Running out of
// memory in bp is not reported here; the caller has to check that the buffer is complete, as
// file_read does.
int read_whole(AVIOContext *s, AVBPrint *bp, const TReadIO &io) {
  unsigned char buf[4096];
  for (;;) {
    // Stamped before every block, so a long file that keeps arriving doesn't look stalled.
    io.Stamp();
    const int n = avio_read(s, buf, sizeof buf);
    if (n == AVERROR_EOF || n == 0) return 0;
    if (n < 0) return n;
    av_bprint_append_data(bp, reinterpret_cast<const char *>(buf), static_cast<unsigned>(n));
  }
}

// ---------------------------------------------------------------------------
// Arrays and small utilities

int grow_array(void **array, int elem_size, int *size, int new_size) {
  QUILLON_ASSERT(elem_size > 0, "CmdUtils");
  // Keeps the byte count within int. With 24-byte elements the limit is 2147483647 / 24 =
  // 89478485, and a request for that many or more is refused.
  if (new_size >= std::numeric_limits<int>::max() / elem_size) {
    av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
    return AVERROR(ERANGE);
  }
  // The array can only grow; a smaller or equal size succeeds without any change.
  if (*size < new_size) {
    auto *tmp = static_cast<uint8_t *>(av_realloc_array(*array, new_size, elem_size));
    // The old block, *array and *size are all still valid after a failed reallocation, so the
    // caller can go on or free them.
    if (!tmp) return AVERROR(ENOMEM);
    // New slots are cleared, and callers depend on it. Growing from 2 to 3 elements of 16 bytes
    // clears 16 bytes from offset 32.
    std::memset(tmp + size_t(*size) * elem_size, 0, size_t(new_size - *size) * elem_size);
    *size = new_size;
    *array = tmp;
  }
  return 0;
}

// Adds a zeroed element to an array of pointers, where ptr is the address of the array variable.
// Only the pointers move when the array grows, so an element's address stays valid, unlike with
// grow_array.
void *allocate_array_elem(void *ptr, size_t elem_size, int *nb_elems) {
  void *new_elem = av_mallocz(elem_size);
  if (!new_elem) return nullptr;
  // The variant without freeing keeps the existing array when it fails, so just the new element
  // has to be given back.
  if (av_dynarray_add_nofree(ptr, nb_elems, new_elem) < 0) {
    av_free(new_elem);
    return nullptr;
  }
  return new_elem;
}

double get_rotation(const int32_t *displaymatrix) {
  double theta = 0;
  // No matrix, or one from which no angle can be computed, counts as no rotation. The library's
  // angle is counterclockwise, and the sign change makes it clockwise.
  if (displaymatrix) {
    const double r = av_display_rotation_get(displaymatrix);
    if (!std::isnan(r)) theta = -std::round(r);
  }
  // Brings the angle into one turn. A library angle of 90 gives -90; floor(-0.25 + 0.0025) is -1,
  // so the result is 270. The small addend lets values just below a full turn wrap to about 0.
  theta -= 360 * std::floor(theta / 360 + 0.0025);
  // Warns when the angle is more than 2 degrees from a quarter turn: 91 passes, 45 doesn't. The
  // angle is returned either way.
  if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
    av_log(nullptr, AV_LOG_WARNING,
           "Odd rotation angle.\n"
           "Please upload a sample of this file to https://streams.videolan.org/upload/ "
           "and contact the FFmpeg developers' mailing list (ffmpeg-devel@ffmpeg.org).\n");
  return theta;
}

double get_rotation(const AVStream *st) {
  const AVPacketSideData *sd =
      av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DISPLAYMATRIX);
  // A display matrix is nine 32-bit numbers; shorter side data is not one.
  const int32_t *matrix = (sd && sd->data && sd->size >= 9 * sizeof(int32_t))
                              ? reinterpret_cast<const int32_t *>(sd->data)
                              : nullptr;
  return get_rotation(matrix);
}

// Returns the whole file as a zero-terminated string that the caller frees with av_free, or null
// on any failure. The name may be a URL, as it goes to avio_open2 without a prefix.
char *file_read(const char *filename, const TReadIO &io) {
  AVIOContext *pb = nullptr;
  io.Stamp();
  int ret = avio_open2(&pb, filename, AVIO_FLAG_READ, io.int_cb, nullptr);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
    return nullptr;
  }
  AVBPrint bprint;
  av_bprint_init(&bprint, 0, AV_BPRINT_SIZE_UNLIMITED);
  ret = read_whole(pb, &bprint, io);
  // Closed before the result is judged, so that every path below has released the file.
  avio_closep(&pb);
  // A buffer that ran out of memory holds cut text without having reported an error. Checking for
  // completeness keeps such a partial value from being used.
  if (ret < 0 || !av_bprint_is_complete(&bprint)) {
    av_bprint_finalize(&bprint, nullptr);
    return nullptr;
  }
  char *str = nullptr;
  if (av_bprint_finalize(&bprint, &str) < 0) return nullptr;
  return str;
}

namespace {

// code is the negative AVERROR form, which is what print_error gets and compares.
struct ErrorText {
  int code;
  const char *text;
};

// Linux error numbers with their texts, the fallback of print_error, and
// the engine's own codes that FFmpeg has no text for.
#define E_(sym, text) {AVERROR(sym), text}
const ErrorText kErrorTexts[] = {
    {FFMPEG_ERROR_RATE_EXCEEDED, "Decode error rate exceeds maximum"},
    E_(EPERM, "Operation not permitted"),
    E_(ENOENT, "No such file or directory"),
    E_(ESRCH, "No such process"),
    E_(EINTR, "Interrupted system call"),
    E_(EIO, "Input/output error"),
    E_(ENXIO, "No such device or address"),
    E_(E2BIG, "Argument list too long"),
    E_(ENOEXEC, "Exec format error"),
    E_(EBADF, "Bad file descriptor"),
    E_(ECHILD, "No child processes"),
    E_(EAGAIN, "Resource temporarily unavailable"),
    E_(ENOMEM, "Cannot allocate memory"),
    E_(EACCES, "Permission denied"),
    E_(EFAULT, "Bad address"),
    E_(ENOTBLK, "Block device required"),
    E_(EBUSY, "Device or resource busy"),
    E_(EEXIST, "File exists"),
    E_(EXDEV, "Invalid cross-device link"),
    E_(ENODEV, "No such device"),
    E_(ENOTDIR, "Not a directory"),
    E_(EISDIR, "Is a directory"),
    E_(EINVAL, "Invalid argument"),
    E_(ENFILE, "Too many open files in system"),
    E_(EMFILE, "Too many open files"),
    E_(ENOTTY, "Inappropriate ioctl for device"),
    E_(ETXTBSY, "Text file busy"),
    E_(EFBIG, "File too large"),
    E_(ENOSPC, "No space left on device"),
    E_(ESPIPE, "Illegal seek"),
    E_(EROFS, "Read-only file system"),
    E_(EMLINK, "Too many links"),
    E_(EPIPE, "Broken pipe"),
    E_(EDOM, "Numerical argument out of domain"),
    E_(ERANGE, "Numerical result out of range"),
    E_(EDEADLK, "Resource deadlock avoided"),
    E_(ENAMETOOLONG, "File name too long"),
    E_(ENOLCK, "No locks available"),
    E_(ENOSYS, "Function not implemented"),
    E_(ENOTEMPTY, "Directory not empty"),
    E_(ELOOP, "Too many levels of symbolic links"),
    E_(ENOMSG, "No message of desired type"),
    E_(EIDRM, "Identifier removed"),
    E_(ENOSTR, "Device not a stream"),
    E_(ENODATA, "No data available"),
    E_(ETIME, "Timer expired"),
    E_(ENOSR, "Out of streams resources"),
    E_(ENOLINK, "Link has been severed"),
    E_(EPROTO, "Protocol error"),
    E_(EMULTIHOP, "Multihop attempted"),
    E_(EBADMSG, "Bad message"),
    E_(EOVERFLOW, "Value too large for defined data type"),
    E_(EILSEQ, "Invalid or incomplete multibyte or wide character"),
    E_(EUSERS, "Too many users"),
    E_(ENOTSOCK, "Socket operation on non-socket"),
    E_(EDESTADDRREQ, "Destination address required"),
    E_(EMSGSIZE, "Message too long"),
    E_(EPROTOTYPE, "Protocol wrong type for socket"),
    E_(ENOPROTOOPT, "Protocol not available"),
    E_(EPROTONOSUPPORT, "Protocol not supported"),
    E_(ESOCKTNOSUPPORT, "Socket type not supported"),
    E_(EOPNOTSUPP, "Operation not supported"),
    E_(EPFNOSUPPORT, "Protocol family not supported"),
    E_(EAFNOSUPPORT, "Address family not supported by protocol"),
    E_(EADDRINUSE, "Address already in use"),
    E_(EADDRNOTAVAIL, "Cannot assign requested address"),
    E_(ENETDOWN, "Network is down"),
    E_(ENETUNREACH, "Network is unreachable"),
    E_(ENETRESET, "Network dropped connection on reset"),
    E_(ECONNABORTED, "Software caused connection abort"),
    E_(ECONNRESET, "Connection reset by peer"),
    E_(ENOBUFS, "No buffer space available"),
    E_(EISCONN, "Transport endpoint is already connected"),
    E_(ENOTCONN, "Transport endpoint is not connected"),
    E_(ESHUTDOWN, "Cannot send after transport endpoint shutdown"),
    E_(ETOOMANYREFS, "Too many references: cannot splice"),
    E_(ETIMEDOUT, "Connection timed out"),
    E_(ECONNREFUSED, "Connection refused"),
    E_(EHOSTDOWN, "Host is down"),
    E_(EHOSTUNREACH, "No route to host"),
    E_(EALREADY, "Operation already in progress"),
    E_(EINPROGRESS, "Operation now in progress"),
    E_(ESTALE, "Stale file handle"),
    E_(EDQUOT, "Disk quota exceeded"),
    E_(ECANCELED, "Operation canceled"),
    E_(EOWNERDEAD, "Owner died"),
    E_(ENOTRECOVERABLE, "State not recoverable"),
};
#undef E_

}  // namespace

std::string print_error(int err) {
  // -1 is also AVERROR(EPERM), so it skips the library and gets its text from the table.
  if (err != -1) {
    char buf[129] = {0};
    // av_strerror gives 0 only if it has a real description. If it fails or is not loaded, the
    // table is searched, and a code unknown there too is shown as a number.
    if (av_strerror && av_strerror(err, buf, sizeof(buf)) == 0) return buf;
  }
  for (const ErrorText &e : kErrorTexts)
    if (e.code == err) return e.text;
  return Format("Error number %d occurred", err);
}

std::string print_error(const std::string &prefix, int err) {
  std::string text = print_error(err);
  return prefix.empty() ? text : prefix + ": " + text;
}

// A null prefix counts as an empty one, which gives the bare text without a colon.
std::string print_error(const char *prefix, int err) {
  return print_error(std::string(prefix ? prefix : ""), err);
}

int set_cpu_flags(const std::string &flags) {
  // Parsing starts from the flags in effect, so a text that adds or removes single features
  // changes just those. The result is forced for the whole process, and only if the text was
  // valid.
  unsigned cpu_flags = av_get_cpu_flags();
  int ret = av_parse_cpu_caps(&cpu_flags, flags.c_str());
  if (ret >= 0) av_force_cpu_flags(cpu_flags);
  return ret;
}

// Returns the scaler flags or a negative error. A number already evaluated is used first, then the
// text in the dictionary, whose value is kept for the next call, and SWS_BICUBIC if neither
// exists.
int FetchSwsFlags(TDefaultOptions *optctx) {
  if (optctx->def_opts.sws_flags > 0) return optctx->def_opts.sws_flags;
  const AVDictionaryEntry *e =
      optctx->def_opts.sws_dict ? av_dict_get(optctx->def_opts.sws_dict, "sws_flags", nullptr, 0)
                                : nullptr;
  if (!e) return SWS_BICUBIC;
  const AVClass *sc = sws_get_class();
  const AVOption *o = av_opt_find(&sc, "sws_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  int ret = o ? av_opt_eval_flags(&sc, o, e->value, &optctx->def_opts.sws_flags)
              : AVERROR_OPTION_NOT_FOUND;
  if (ret < 0) {
    av_log(optctx, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    return ret;
  }
  return optctx->def_opts.sws_flags;
}

// ---------------------------------------------------------------------------
// Log level and report

const char *shown_option_value(const char *opt, const char *value) {
  // opt is the name without its dash; passing it with one would look up a different name.
  return is_secret_option(opt) ? "***" : value;
}

// Returns a copy of the arguments for display, with the same count and order, so indexes still fit
// argv. The originals are not changed.
std::vector<std::string> mask_secret_arguments(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) {
    const char *prev = i > 0 ? argv[i - 1] : nullptr;
    const char *arg = argv[i] ? argv[i] : "";
    // A value is recognised by the option in front of it, read from argv itself rather than from
    // the masked copy. A lone "-" is a file name and not an option, so it is passed over.
    if (prev && prev[0] == '-' && prev[1]) arg = shown_option_value(prev + 1, arg);
    // Applied to every argument, since a file name can be a URL with a password in it.
    args.push_back(mask_url_credentials(arg));
  }
  return args;
}

std::string masked_command_line(int argc, char **argv) {
  std::string line;
  std::vector<std::string> args = mask_secret_arguments(argc, argv);
  for (size_t i = 0; i < args.size(); i++) {
    if (i) line += ' ';
    // Masking comes first: quoting could insert escapes that would hide a URL's parts from the
    // masking.
    line += quote_argument(args[i].c_str());
  }
  return line;
}

// Reads the log level and the report request straight from argv, without needing a split, so it
// can run first and the split's own messages then obey the level.
void parse_loglevel(void *optctx, int argc, char **argv, const TOptionDef *options) {
  int idx = locate_option(argc, argv, options, "loglevel");
  check_options(options);
  if (idx == -1) idx = locate_option(argc, argv, options, "v");
  // "loglevel" is preferred and "v" is the fallback. Without a following word the option is
  // ignored here.
  if (idx != -1 && idx + 1 < argc && argv[idx + 1]) opt_loglevel(optctx, "loglevel", argv[idx + 1]);

  idx = locate_option(argc, argv, options, "report");
  char *env = getenv_utf8("FFREPORT");
  // Either the environment variable or the option starts a report. env may be null when just the
  // option was given.
  if (env || idx != -1) {
    TNonBlockingFile *report_file = nullptr;
    init_report(optctx, env, &report_file);
    // No file means that no report could be started or was wanted, and then there is nothing to
    // write the command line to.
    if (report_file) {
      // One piece, so that the block goes into the report whole or not at all.
      std::vector<std::string> args = mask_secret_arguments(argc, argv);
      std::string block = "Command line:\n";
      for (size_t i = 0; i < args.size(); i++) {
        block += quote_argument(args[i].c_str());
        block += i + 1 < args.size() ? " " : "\n";
      }
      write_report(report_file, block);
    }
  }
  // Freed last, because init_report reads the settings from it.
  freeenv_utf8(env);
}

// ---------------------------------------------------------------------------
// Help text

void show_help_options(const TOptionDef *options, const char *msg, int req_flags, int rej_flags) {
  bool first = true;
  for (const TOptionDef *po = options; po->name; po++) {
    // A row is shown if it has all of req_flags and none of rej_flags.
    if ((po->flags & req_flags) != req_flags || (po->flags & rej_flags)) continue;
    // The heading waits for the first row that passes, so a section without options prints no
    // title.
    if (first) {
      av_log(nullptr, AV_LOG_INFO, "%s\n", msg ? msg : "");
      first = false;
    }
    char buf[128];
    av_strlcpy(buf, po->name, sizeof(buf));
    // Rows for streams are tested first, because the general specifier flag may be set on them as
    // well and would give the vaguer hint.
    if (po->flags & OPT_FLAG_PERSTREAM)
      av_strlcat(buf, "[:<stream_spec>]", sizeof(buf));
    else if (po->flags & OPT_FLAG_SPEC)
      av_strlcat(buf, "[:<spec>]", sizeof(buf));
    if (po->argname) av_strlcatf(buf, sizeof(buf), " <%s>", po->argname);
    // The name is padded to 17 columns; a longer one pushes its help text to the right instead of
    // being cut.
    av_log(nullptr, AV_LOG_INFO, "-%-17s  %s\n", buf, po->help ? po->help : "");
  }
  av_log(nullptr, AV_LOG_INFO, "\n");
}

// Walks the class tree depth first, printing each class that has options before its children. A
// class without options still has its children visited.
void show_help_children(const AVClass *cls, int flags) {
  if (cls->option) {
    av_opt_show2(&cls, nullptr, flags, 0);
    av_log(nullptr, AV_LOG_INFO, "\n");
  }
  void *iter = nullptr;
  while (const AVClass *child = av_opt_child_class_iterate(cls, &iter)) show_help_children(child, flags);
}

// Collects help text that the libraries print through the log, so that it can be used as one
// string. It keeps growing until someone clears it, and must be used under the lock below.
std::string Gcatch_log_callback_help;
std::mutex Gcatch_log_callback_help_lock;

// Log callback that stores lines instead of showing them, whatever their level. It may be called
// from several threads.
void log_callback_help(void *ptr, int level, const char *fmt, va_list vl) {
  char line[1024];
  int print_prefix = 0;
  line[0] = '\0';
  // print_prefix is 0 on every call, so no class name is put in front of the text. A line longer
  // than the buffer is cut to 1023 characters.
  av_log_format_line(ptr, level, fmt, vl, line, sizeof(line), &print_prefix);
  try {
    std::lock_guard<std::mutex> lock(Gcatch_log_callback_help_lock);
    Gcatch_log_callback_help += line;
  } catch (...) {
    // Nothing may leave a C callback; the line is lost.
  }
}

}  // namespace CmdUtils
}  // namespace quillon

// The transcoder's command-line option machinery: option definitions, the
// splitting of an argument vector into a global group and per-file groups,
// the application of a group's options to an options context, the routing of
// unknown options to the FFmpeg option dictionaries of that context, stream
// specifiers, preset files, the array helpers and the exception that the
// engine raises for fatal conditions.
//
// Carried from FFmpeg's command-line tool: the C names and manner stay
// (integer results, negative FFmpeg error codes). Every parse runs against an
// options context that carries its own four option dictionaries, so several
// transcoders parse side by side; nothing is printed to a console, every
// message goes to FFmpeg's log function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AVHeaders.h"
#include "FFUtils.h"
#include "Classes.h"
#include "MyUtils.h"
#include "SysUtils.h"

namespace quillon {
inline namespace CmdUtils {

// ---------------------------------------------------------------------------
// Option definitions

enum TOptionType {
  OPT_TYPE_FUNC,
  OPT_TYPE_BOOL,
  OPT_TYPE_STRING,
  OPT_TYPE_INT,
  OPT_TYPE_INT64,
  OPT_TYPE_FLOAT,
  OPT_TYPE_DOUBLE,
  OPT_TYPE_TIME,
};

// Flag bits of TOptionDef::flags.
constexpr int OPT_FUNC_ARG = 0x0001;        // a function option takes an argument
constexpr int OPT_EXIT = 0x0002;            // the parse ends after the option
constexpr int OPT_EXPERT = 0x0004;          // advanced option (help only)
constexpr int OPT_VIDEO = 0x0008;           // help grouping
constexpr int OPT_AUDIO = 0x0010;           // help grouping
constexpr int OPT_SUBTITLE = 0x0020;        // help grouping
constexpr int OPT_DATA = 0x0040;            // help grouping
constexpr int OPT_PERFILE = 0x0080;         // collected into the current file group
constexpr int OPT_FLAG_OFFSET = 0x0100;     // target at u.off in the options context
constexpr int OPT_FLAG_SPEC = 0x0200;       // target is a TSpecifierOptList
constexpr int OPT_FLAG_PERSTREAM = 0x0400;  // per-stream option (help only)
constexpr int OPT_INPUT = 0x0800;           // valid for input files
constexpr int OPT_OUTPUT = 0x1000;          // valid for output files
constexpr int OPT_HAS_ALT = 0x2000;         // u1.names_alt lists alternative names
constexpr int OPT_HAS_CANON = 0x4000;       // u1.name_canon names the canonical option
constexpr int OPT_DECODER = 0x8000;         // valid for loopback decoders

constexpr int OPT_OFFSET = OPT_FLAG_OFFSET | OPT_PERFILE;
constexpr int OPT_SPEC = OPT_FLAG_SPEC | OPT_OFFSET;
constexpr int OPT_PERSTREAM = OPT_FLAG_PERSTREAM | OPT_SPEC;

// Handler of an OPT_TYPE_FUNC option; a negative result is an FFmpeg error.
using _Topt_func = int (*)(void *optctx, const char *opt, const char *arg);
// Handler of the non-option arguments of parse_options.
using Tparse_arg_function = int (*)(void *optctx, const char *opt);

union _Topt_union {
  void *dst_ptr;
  _Topt_func func_arg;
  size_t off;
};

union _Topt_union1 {
  const char *name_canon;
  const char *const *names_alt;
};

// One option; a table of them ends with a row whose name is nil.
struct TOptionDef {
  const char *name;
  TOptionType type_;
  int flags;
  _Topt_union u;
  const char *help;
  const char *argname;
  _Topt_union1 u1;
};
using POptionDef = const TOptionDef *;

// One value of a per-stream option.
union _Tspec_union {
  char *str;
  int i;
  int64_t i64;
  uint64_t ui64;
  float f;
  double dbl;
};

struct TSpecifierOpt {
  char *specifier;  // the text after the first ':' of the option, "" when none
  _Tspec_union u;
};
using PSpecifierOpt = TSpecifierOpt *;

// Target of an OPT_FLAG_SPEC option; readers take the last matching entry.
struct TSpecifierOptList {
  TSpecifierOpt *opt;
  int nb_opt;
  POptionDef opt_canon;
  TOptionType type_;
};

// One option found on the command line: key and value point into the
// argument vector or at the static texts "1" and "0".
struct TOption {
  POptionDef opt;
  const char *key;
  const char *val;
};

// A kind of group.
struct TOptionGroupDef {
  const char *name;
  const char *sep;  // the option that closes such a group; nil: a non-option argument
  int flags;        // an option of such a group needs one of these bits; 0: any
};
using POptionGroupDef = const TOptionGroupDef *;

// One parsed group.
struct TOptionGroup {
  POptionGroupDef group_def;
  const char *arg;
  TOption *opts;
  int nb_opts;
  AVDictionary *codec_opts;
  AVDictionary *format_opts;
  AVDictionary *sws_dict;
  AVDictionary *swr_opts;
};

// All groups of one kind.
struct TOptionGroupList {
  POptionGroupDef group_def;
  TOptionGroup *groups;
  int nb_groups;
};

struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroupList *groups;
  int nb_groups;
  TOptionGroup cur_group;  // per-file options seen since the last group was closed
};

// The option dictionaries of one options context.
struct TCmdUtilsOpts {
  AVDictionary *sws_dict;
  AVDictionary *swr_opts;
  AVDictionary *format_opts;
  AVDictionary *codec_opts;
  int sws_flags;  // the evaluated "sws_flags"; 0 or less when not evaluated
};

using Tshow_help_default = void (*)(TObject *Owner, const char *topic, const char *par);

// Head of every options context.
struct TDefaultOptions {
  const AVClass *av_class;  // get_options_context_class(): the context can be a log context
  TObject *Owner;           // the component or object that owns the parse
  TCmdUtilsOpts def_opts;
  Tshow_help_default show_help_default;
};
using PDefaultOptions = TDefaultOptions *;

// Used by parse_option for any name the table does not hold.
extern const TOptionDef opt_avoptions;
// The group of the options without OPT_PERFILE.
extern const TOptionGroupDef global_group;

// ---------------------------------------------------------------------------
// Parsing

// Fills octx from the argument vector (element 0 is the first argument).
// groups[0] is the group closed by a non-option argument.
int split_commandline(TDefaultOptions *optctx, TOptionParseContext *octx, int argc,
                      char **argv, const TOptionDef *options,
                      const TOptionGroupDef *groups, int nb_groups);
// Applies every option of g to optctx; defs is the full table.
int parse_optgroup(void *optctx, const TOptionGroup *g, const TOptionDef *defs);
// Frees what octx holds, then uninit_opts(optctx).
void uninit_parse_context(TDefaultOptions *optctx, TOptionParseContext *octx);
// Frees the four dictionaries of optctx and clears sws_flags.
void uninit_opts(TDefaultOptions *optctx);

// Applies one option (name without dash); returns the count of arguments used.
int parse_option(void *optctx, const char *opt, const char *arg, const TOptionDef *options);
int parse_options(void *optctx, int argc, char **argv, const TOptionDef *options,
                  Tparse_arg_function parse_arg_function);
// Index of the first argument naming optname, -1 when none.
int locate_option(int argc, char **argv, const TOptionDef *options, const char *optname);
int parse_number(void *logctx, const char *context, const char *numstr, TOptionType type,
                 double min, double max, double *dst);
// Routes an option the table does not know to optctx's dictionaries.
int opt_default(void *optctx, const char *opt, const char *arg);
// Consistency check of a table (assertions).
void check_options(const TOptionDef *po);

// The row whose name starts name up to its end or a ':'; the terminator when none.
const TOptionDef *find_option(const TOptionDef *po, const char *name);

// ---------------------------------------------------------------------------
// Exception and log text

// Raised by the engine for fatal conditions; its text also goes to FFmpeg's log.
class FFmpegException : public Exception {
 public:
  FFmpegException(void *logctx, int level, const std::string &msg);
  // Raise-ready without logging: for conditions that cannot occur.
  explicit FFmpegException(const std::string &msg) : Exception(msg) {}
  template <class... A>
  static FFmpegException CreateFmt(void *logctx, int level, const char *fmt, A &&...args) {
    return FFmpegException(logctx, level, Format(fmt, std::forward<A>(args)...));
  }
};

// Logs native text through "%s" (never as a format); no line feed is added.
void ff_log(void *ctx, int level, const std::string &msg);
template <class A1, class... A>
void ff_log(void *ctx, int level, const char *fmt, A1 &&a1, A &&...args) {
  ff_log(ctx, level, Format(fmt, std::forward<A1>(a1), std::forward<A>(args)...));
}
// As ff_log, with lines of the calling thread delivered asynchronously for
// the duration of the call.
void ff_log_async(void *ctx, int level, const std::string &msg);
template <class A1, class... A>
void ff_log_async(void *ctx, int level, const char *fmt, A1 &&a1, A &&...args) {
  ff_log_async(ctx, level, Format(fmt, std::forward<A1>(a1), std::forward<A>(args)...));
}

// The logging class of every options context ("VeldaObject").
const AVClass *get_options_context_class();

// ---------------------------------------------------------------------------
// Stream specifiers and codec options

int check_stream_specifier(AVFormatContext *s, AVStream *st, const char *spec);
int filter_codec_opts(const AVDictionary *opts, AVCodecID codec_id, AVFormatContext *s,
                      AVStream *st, const AVCodec *codec, AVDictionary **dst);
int setup_find_stream_info_opts(AVFormatContext *s, const AVDictionary *codec_opts,
                                AVDictionary ***dst);

// Writes one command-line argument to a report file, quoted when it holds
// anything but letters, digits, '_' and the signs '+' to ':' and '@'.
void dump_argument(FILE *report_file, const char *a);
// The same argument as text.
std::string quote_argument(const char *a);

// ---------------------------------------------------------------------------
// Files that a task reads by a name from its command line

// What a task's read of such a file (an option value, a script, a preset, a
// two-pass log) passes to FFmpeg: the task's read interrupt callback, which
// FFmpeg asks while the open or a read waits on a peer (a FIFO, a pipe), and
// the task's read clock, stamped before the open and before each read, so
// that the task's read time-out counts from there. Empty: neither.
struct TReadIO {
  const AVIOInterruptCB *int_cb = nullptr;
  std::atomic<int64_t> *last_read = nullptr;
  void Stamp() const;
};

// While it lives, the calling thread's reads of option values from files
// (an option name that begins with '/') go through io: the task that parses
// on this thread sets it. Scopes nest; none outside one.
class TReadIOScope {
 public:
  explicit TReadIOScope(const TReadIO &io);
  ~TReadIOScope();
  TReadIOScope(const TReadIOScope &) = delete;
  TReadIOScope &operator=(const TReadIOScope &) = delete;
  // The calling thread's innermost scope's io; empty outside one.
  static TReadIO Current();

 private:
  const TReadIOScope *FPrevious;
  TReadIO FIO;
};

// Opens a preset file; filename receives the last path tried.
FILE *get_preset_file(char *filename, size_t filename_size, const char *preset_name,
                      int is_path, const char *codec_name);
// The same search, each path opened for reading through FFmpeg's I/O layer
// with io: 0 with *s open, or the last open's negative error.
int get_preset_file(AVIOContext **s, char *filename, size_t filename_size, const char *preset_name,
                    int is_path, const char *codec_name, const TReadIO &io);
// The rest of s read whole into bp, io's clock stamped before each read:
// 0, or a negative error (bp then holds what was read).
int read_whole(AVIOContext *s, AVBPrint *bp, const TReadIO &io);

// ---------------------------------------------------------------------------
// Arrays and small utilities

// Grows *array (elements of elem_size bytes) to new_size zeroed elements.
int grow_array(void **array, int elem_size, int *size, int new_size);
// Appends a new zeroed element to the pointer array at ptr; nil on failure.
void *allocate_array_elem(void *ptr, size_t elem_size, int *nb_elems);

double get_rotation(const int32_t *displaymatrix);
double get_rotation(const AVStream *st);

// The whole contents of a file (free with av_free), or nil. The open and
// the reads go through io.
char *file_read(const char *filename, const TReadIO &io = TReadIO());

std::string print_error(int err);
std::string print_error(const char *prefix, int err);
std::string print_error(const std::string &prefix, int err);

// A four-character code. (The parentheses keep FFmpeg's macro of the same
// name out of the declaration; both give the same value.)
constexpr uint32_t(MKTAG)(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

int set_cpu_flags(const std::string &flags);
// The scaler flags of optctx: evaluated "sws_flags", or bicubic.
int FetchSwsFlags(TDefaultOptions *optctx);

// ---------------------------------------------------------------------------
// Log level, report and help text

// Option pre-pass before the real parse: applies -loglevel (or -v) and starts
// the report for -report or the FFREPORT variable; an open report receives
// the command line, with secrets masked.
void parse_loglevel(void *optctx, int argc, char **argv, const TOptionDef *options);

// is_secret_option and mask_url_credentials, which the log worker and the
// report use on every line as well, are in MyUtils.
// The value of option opt (its name as typed, without the dash) as a log
// line shows it: "***" for a secret option, else the value itself (whose
// URL credentials the log road masks).
const char *shown_option_value(const char *opt, const char *value);
// The argument vector as it may be written to a log or report: URL
// credentials masked, and the value after a secret option made "***".
std::vector<std::string> mask_secret_arguments(int argc, char **argv);
// The argument vector as one line for a log, masked as above and quoted as a
// report writes it.
std::string masked_command_line(int argc, char **argv);

// Logs the help lines of the rows that have all of req_flags and none of
// rej_flags, under msg.
void show_help_options(const TOptionDef *options, const char *msg, int req_flags, int rej_flags);
// Logs the FFmpeg options of a class and, depth first, of its child classes.
void show_help_children(const AVClass *cls, int flags);

// FFmpeg log callback that collects what is logged into Gcatch_log_callback_help.
void log_callback_help(void *ptr, int level, const char *fmt, va_list vl);
// The text collected by log_callback_help; take the lock to read or clear it.
extern std::string Gcatch_log_callback_help;
extern std::mutex Gcatch_log_callback_help_lock;

}  // namespace CmdUtils
}  // namespace quillon

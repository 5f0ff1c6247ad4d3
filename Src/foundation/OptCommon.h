// The options every option table of the pack begins with (help, version, the
// information listings, log level, report, allocation limit, CPU flags and
// count), the listings themselves, the banner and version lines, the help
// topics and the report file.
//
// Carried from FFmpeg's command-line tool: the C names and manner stay. The
// listings print nothing: each appends its lines to a string list given by
// the caller and returns a count (or a negative FFmpeg error code).
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "Classes.h"
#include "CmdUtils.h"
#include "NonBlockingFile.h"

namespace quillon {
inline namespace OptCommon {

// Flag bits of print_program_info and print_all_libs_info.
constexpr int INDENT = 1;
constexpr int SHOW_VERSION = 2;
constexpr int SHOW_CONFIG = 4;
constexpr int SHOW_COPYRIGHT = 8;

// ---------------------------------------------------------------------------
// The common options

// Number of rows InitCommonOptions writes.
constexpr int CCommonOptionCount = 28;

// Writes the common rows into defs (28 zero-filled rows) and returns the
// address of the row after them.
TOptionDef *InitCommonOptions(TOptionDef *defs);

// Option handlers (optctx, opt, arg): 0 or a negative FFmpeg error code.
int show_help(void *optctx, const char *opt, const char *arg);
// A listing asked for on a command line: its whole text goes to the log
// worker as one entry.
int show_listing(void *optctx, const char *opt, const char *arg);
// "[+|-]repeat", "[+|-]level" and a level name or number; sets the log
// worker's flags and level.
int opt_loglevel(void *optctx, const char *opt, const char *arg);
int opt_report(void *optctx, const char *opt, const char *arg);
int opt_max_alloc(void *optctx, const char *opt, const char *arg);
int opt_cpuflags(void *optctx, const char *opt, const char *arg);
int opt_cpucount(void *optctx, const char *opt, const char *arg);

// ---------------------------------------------------------------------------
// Information listings

int show_formats(TStrings &list);
int show_muxers(TStrings &list);
int show_demuxers(TStrings &list);
int show_devices(TStrings &list);
int show_codecs(TStrings &list);
int show_decoders(TStrings &list);
int show_encoders(TStrings &list);
int show_bsfs(TStrings &list);
int show_protocols(TStrings &list);
int show_filters(TStrings &list);
int show_pix_fmts(TStrings &list);
int show_layouts(TStrings &list);
int show_sample_fmts(TStrings &list);
int show_dispositions(TStrings &list);
int show_colors(TStrings &list);
// device: "name[,opt1=val1[:opt2=val2...]]", empty for every device.
int show_sources(TStrings &list, const std::string &device);
int show_sinks(TStrings &list, const std::string &device);

// ---------------------------------------------------------------------------
// Banner and version lines

// The component line, the compiler, the FFmpeg version and, when all
// libraries agree on it, the configuration.
void print_program_info(TStrings &list, int flags);
// Version and configuration lines of the seven FFmpeg libraries.
void print_all_libs_info(TStrings &list, int flags);
// The program lines and the library versions; 0.
int show_version(TStrings &list);
// Logs the banner to the log worker as one entry (delivered before the call
// returns when called on the main thread). The loader calls it once, when the
// seven FFmpeg libraries are first all loaded.
void show_banner();

// ---------------------------------------------------------------------------
// Report file

// Opens the process's report file unless one is open already. env holds
// "key=value" pairs joined by ':' (keys "file" and "level"), may be nil. The
// open report becomes FFmpeg's log callback: FFmpeg's lines of every thread
// go to it, and no longer to the log worker, until reset_report. file, when
// given, receives the open report.
//
// The report belongs to no task, and its file may be a FIFO or a terminal
// whose reader stalls: it is opened and written without waiting (a FIFO
// without a reader fails to open; a line the file cannot take at once is
// dropped, and the count of dropped lines is written once it takes text
// again, or at its close). A regular report file takes every line.
int init_report(void *optctx, const char *env, TNonBlockingFile **file);
// Gives FFmpeg's log back (to the log worker, or to a running help listing),
// then closes the report; the report level goes back to 48.
void reset_report();
// Writes Text to the report file under the report's lock when File is still
// the open report; false (nothing written) otherwise. Every write to the
// report goes through here, so that no line is written to a closed report.
bool write_report(TNonBlockingFile *File, const std::string &Text);
// The report file name made from a template: "%p" the program's file name,
// "%t" the date and time as YYYYMMDD-hhmmss, "%%" a '%'; '%' with any other
// character gives nothing, and a '%' at the end ends the name.
std::string expand_filename_template(const char *Template, const std::tm &Time);
// The highest level that goes into the report (48 until FFREPORT or the log
// level says otherwise).
int report_level();

// Module start and end: the banner hook of the loader; the end closes the report.
void OptCommonStart();
void OptCommonEnd();

}  // namespace OptCommon
}  // namespace quillon

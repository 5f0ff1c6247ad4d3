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
#include <string>

#include "Classes.h"

namespace quillon {
inline namespace OptCommon {

// Flag bits of print_program_info and print_all_libs_info.
constexpr int INDENT = 1;
constexpr int SHOW_VERSION = 2;
constexpr int SHOW_CONFIG = 4;
constexpr int SHOW_COPYRIGHT = 8;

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

}  // namespace OptCommon
}  // namespace quillon

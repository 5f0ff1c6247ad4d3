// The engine's option table, its option handlers and the parse driver that
// turns a task's command line into opened inputs, outputs, loopback decoders
// and filter graphs.
//
// FFmpeg counterpart: fftools/ffmpeg_opt.c (the option and group tables,
// ffmpeg_parse_options, open_files, the options-context life cycle, the
// default help and the tool's option handlers).
// Threads: the thread that parses a task's command line (ParseOptions), one
// task at a time per thread; tasks on different threads parse side by side.
// Owns: the one constant option table that every task shares. What a parse
// creates (files, graphs, devices, the progress output, the settings of the
// global rows) belongs to the task it parses for.
//
// The table. It begins with the common rows (help, listings, log level, ...)
// and then holds the engine's rows, in the order the help text lists them,
// and a terminator. A row targets one of three things:
// - a field of the options context (OPT_FLAG_OFFSET): u.off is its offset,
//   the value lands in the context of the file being opened;
// - a field of the task (neither OPT_FLAG_OFFSET nor a function row): u.off
//   names the field (a TInstanceField); the row is resolved against the task
//   whose command line is applied (resolve_option), so a setting never
//   reaches another task;
// - a handler (function rows).
// Per-file handlers (OPT_PERFILE) receive the options context of the file
// being opened; global handlers receive the task's scheduler and act on the
// task that owns it.
#pragma once

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "OptCommon.h"

namespace quillon {

inline namespace FFmpegSched {
struct Scheduler;
}

inline namespace FFmpegOpt {

// ---------------------------------------------------------------------------
// The table

// Rows of the engine after the common ones; the table holds the common rows,
// these and a terminator.
constexpr int CEngineOptionCount = 155;
constexpr int COptionTableSize = CCommonOptionCount + CEngineOptionCount + 1;

// The fields of a task that global rows set.
enum TInstanceField : size_t {
  IF_NONE,
  IF_file_overwrite,
  IF_no_file_overwrite,
  IF_ignore_unknown_streams,
  IF_copy_unknown_streams,
  IF_recast_media,
  IF_do_pkt_dump,
  IF_do_hex_dump,
  IF_frame_drop_threshold,
  IF_copy_ts,
  IF_start_at_zero,
  IF_copy_tb,
  IF_dts_delta_threshold,
  IF_dts_error_threshold,
  IF_exit_on_error,
  IF_filter_complex_nbthreads,
  IF_auto_conversion_filters,
  IF_print_stats,
  IF_debug_ts,
  IF_max_error_rate,
  IF_vstats_version,
  IF_COUNT
};

// The option table, shared by every task (built on first use, never changed).
const TOptionDef *ffmpeg_options();

// The groups a command line splits into: 0 output files (closed by a file
// name), 1 input files (-i), 2 loopback decoders (-dec).
enum { GROUP_OUTFILE, GROUP_INFILE, GROUP_DECODER };
extern const TOptionGroupDef groups[3];

// True for a row whose target is a field of the task.
bool is_instance_row(const TOptionDef &row);
// The address of a task's field, nil for an unknown one.
void *instance_field(TBaseFFmpeg *FFmpeg, size_t field);
// The row as it applies to one task: a task-field row gets the field's
// address in u.dst_ptr; the help rows get a handler that hands the help
// option an options context of the task (the scheduler that global rows
// receive is not one). Any other row is returned as it is.
TOptionDef resolve_option(TBaseFFmpeg *FFmpeg, const TOptionDef &row);

// ---------------------------------------------------------------------------
// The parse driver (ffmpeg_parse_options, options, init_options,
// uninit_options and show_usage are declared with the task, FFmpeg.h).

using Topen_file = int (*)(TCustomFFmpeg *Self, TOptionsContext *o, const char *filename, Scheduler *sch);

// Applies each group's options and opens its file; inout names the kind in
// messages ("input", "output", "decoder").
int open_files(TCustomFFmpeg *Self, TOptionGroupList *l, const char *inout, Topen_file open_file,
               Scheduler *sch);

// The default help of an options context: basic, "long" or "full" (Owner is
// the task).
void show_help_default(TObject *Owner, const char *topic, const char *par);

// Start times of inputs with discontinuous time stamps, and the time-stamp
// offsets of inputs synchronised to another with -isync.
void correct_input_start_times(TBaseFFmpeg *FFmpeg);
int apply_sync_offsets(TBaseFFmpeg *FFmpeg);

// ---------------------------------------------------------------------------
// Handlers of the function rows (optctx, opt, arg): 0 or a negative FFmpeg
// error code.

// Per file (optctx: the options context).
int opt_audio_codec(void *optctx, const char *opt, const char *arg);
int opt_video_codec(void *optctx, const char *opt, const char *arg);
int opt_subtitle_codec(void *optctx, const char *opt, const char *arg);
int opt_data_codec(void *optctx, const char *opt, const char *arg);
int opt_video_frames(void *optctx, const char *opt, const char *arg);
int opt_audio_frames(void *optctx, const char *opt, const char *arg);
int opt_data_frames(void *optctx, const char *opt, const char *arg);
int opt_video_filters(void *optctx, const char *opt, const char *arg);
int opt_audio_filters(void *optctx, const char *opt, const char *arg);
int opt_audio_qscale(void *optctx, const char *opt, const char *arg);
int opt_old2new(void *optctx, const char *opt, const char *arg);
int opt_bitrate(void *optctx, const char *opt, const char *arg);
int opt_qscale(void *optctx, const char *opt, const char *arg);
int opt_profile(void *optctx, const char *opt, const char *arg);
int opt_timecode(void *optctx, const char *opt, const char *arg);
int opt_attach(void *optctx, const char *opt, const char *arg);
int opt_streamid(void *optctx, const char *opt, const char *arg);
int opt_map(void *optctx, const char *opt, const char *arg);
int opt_target(void *optctx, const char *opt, const char *arg);
int opt_recording_timestamp(void *optctx, const char *opt, const char *arg);
int opt_preset(void *optctx, const char *opt, const char *arg);

// Global (optctx: the task's scheduler).
int opt_filter_complex(void *optctx, const char *opt, const char *arg);
int opt_filter_complex_script(void *optctx, const char *opt, const char *arg);
int opt_filter_threads(void *optctx, const char *opt, const char *arg);
int opt_abort_on(void *optctx, const char *opt, const char *arg);
int opt_stats_period(void *optctx, const char *opt, const char *arg);
int opt_progress(void *optctx, const char *opt, const char *arg);
int opt_vstats_file(void *optctx, const char *opt, const char *arg);
int opt_vstats(void *optctx, const char *opt, const char *arg);
int opt_vsync(void *optctx, const char *opt, const char *arg);
int show_hwaccels(void *optctx, const char *opt, const char *arg);
int opt_init_hw_device(void *optctx, const char *opt, const char *arg);
int opt_filter_hw_device(void *optctx, const char *opt, const char *arg);
int opt_qsv_device(void *optctx, const char *opt, const char *arg);
int opt_sdp_file(void *optctx, const char *opt, const char *arg);
int opt_qphist(void *optctx, const char *opt, const char *arg);
int opt_adrift_threshold(void *optctx, const char *opt, const char *arg);
int opt_video_hook_bits_pixel(void *optctx, const char *opt, const char *arg);

}  // namespace FFmpegOpt
}  // namespace quillon

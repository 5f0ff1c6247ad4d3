// The engine's option table: the common rows, the engine's rows in the
// order the help text lists them, and a terminator; see FFmpegOpt.h.
#include <array>
#include <cstddef>

#include "Assertions.h"
#include "FFmpegOpt.h"
#include "OptCommon.h"

namespace quillon {
// Supplies the rows that option parsing looks names up in, and the means to tie a row to one task.
// ffmpeg_options assembles the shared array once and hands out a pointer to it. A row found there
// is sorted by is_instance_row. If it stands for a task setting, its u.off is a key, not an
// offset, and instance_field turns that key into an address inside the given task. The array
// therefore stays constant while tasks with different settings use it side by side; the mutable
// state lies in the tasks and options contexts that callers pass in.
inline namespace FFmpegOpt {

namespace {

// Alternative names of the canonical rows, nil-terminated.
const char *const alt_codec[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
// Each name listed here has a row that points back with CANON("pre"), so the link can be followed
// both ways, and a change on one side needs the same change on the other. The fpre row also points
// to pre but is not listed: it takes a file name, whereas these three take a preset name.
const char *const alt_pre[] = {"apre", "vpre", "spre", nullptr};
// The three aliases are handler rows, while frames itself is a per-stream 64-bit field. In
// FFmpeg's terms -vframes 10 means the same as -frames:v 10: the alias carries the stream type in
// its first letter, the canonical row takes it as a specifier.
const char *const alt_frames[] = {"aframes", "vframes", "dframes", nullptr};
// The rows of these three names share one handler, opt_old2new, so the option name it receives is
// what tells audio, video and subtitle apart. Renaming an alias changes what the handler sees, not
// just what the user types.
const char *const alt_tag[] = {"atag", "vtag", "stag", nullptr};
// This pair runs the other way round from the lists above and below: the alias q is the plain
// per-stream field, and the canonical qscale is a handler row. So -q stores a double in the qscale
// field directly, while -qscale passes through opt_qscale first.
const char *const alt_qscale[] = {"q", nullptr};
// Both aliases are per-file handlers, for audio and for video, and filter is the per-stream string
// they stand for. For example, -vf scale=640:360 is the short form of -filter:v scale=640:360.
const char *const alt_filter[] = {"af", "vf", nullptr};
// Both spellings are per-stream strings aimed at the same field, audio_ch_layouts, so code that
// reads the context finds the values in one place whichever name was typed. No handler is
// involved.
const char *const alt_channel_layout[] = {"ch_layout", nullptr};

// Row targets: a field of the options context, a field of the task, a handler.
#define OFF(field) {.off = offsetof(TOptionsContext, field)}
// Stores a TInstanceField key in the same member that OFF fills with a byte offset. INST(copy_ts)
// becomes IF_copy_ts, which is 9. Nothing in the number shows which kind it is; the row's flags
// decide. A row that uses INST must therefore not carry an offset flag, or 9 would be taken as a
// byte position in the options context.
#define INST(field) {.off = IF_##field}
// The handler's context argument depends on the flags beside it: with OPT_PERFILE it is an options
// context, without it the task's scheduler. The argument is an untyped pointer, so a wrong flag
// compiles and the handler then reads one structure as the other.
#define FUNC(handler) {.func_arg = handler}
// Used by rows that are neither an alias nor the head of an alias list; these carry neither
// OPT_HAS_CANON nor OPT_HAS_ALT. The null pointer goes to the first member of the alias link.
#define NONE {nullptr}
// Goes together with OPT_HAS_CANON in the flags, which says that the link holds a single name and
// not a list. The name must be that of a row in this table: CANON("codec") on vcodec, for
// instance, refers to the codec row.
#define CANON(name) {.name_canon = name}
// Goes together with OPT_HAS_ALT. The argument is pasted onto alt_, so ALT(codec) refers to
// alt_codec, and a new list has to follow that naming. The list has no stored length, so a reader
// depends on the null pointer that ends it.
#define ALT(name) {.names_alt = alt_##name}

// The flags decide how a target is read, so type, flags and target macro must change together. A
// handler without OPT_PERFILE is global even if it has a direction flag: sdp_file carries
// OPT_OUTPUT, yet opt_sdp_file gets the scheduler. Several rows may share a target, as -c and
// -codec share codec_names, and -lavfi and -filter_complex share a handler. The bound is
// CEngineOptionCount: one row too many fails to compile, but one too few compiles and leaves a
// zeroed row with a null name, which ends a walk of the table early. Adjust the constant with
// every row added or removed.
const TOptionDef engine_rows[CEngineOptionCount] = {
    {"f", OPT_TYPE_STRING, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(format),
     "force container format (auto-detected otherwise)", "fmt", NONE},
    {"y", OPT_TYPE_BOOL, 0, INST(file_overwrite),
     "overwrite output files", nullptr, NONE},
    {"n", OPT_TYPE_BOOL, 0, INST(no_file_overwrite),
     "never overwrite output files", nullptr, NONE},
    {"ignore_unknown", OPT_TYPE_BOOL, OPT_EXPERT, INST(ignore_unknown_streams),
     "Ignore unknown stream types", nullptr, NONE},
    {"copy_unknown", OPT_TYPE_BOOL, OPT_EXPERT, INST(copy_unknown_streams),
     "Copy unknown stream types", nullptr, NONE},
    {"recast_media", OPT_TYPE_BOOL, OPT_EXPERT, INST(recast_media),
     "allow recasting stream type in order to force a decoder of different media type", nullptr, NONE},
    {"c", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON | OPT_DECODER,
     OFF(codec_names),
     "select encoder/decoder ('copy' to copy stream without reencoding)", "codec", CANON("codec")},
    {"codec", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT | OPT_DECODER,
     OFF(codec_names),
     "alias for -c (select encoder/decoder)", "codec", ALT(codec)},
    {"pre", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT | OPT_HAS_ALT, OFF(presets),
     "preset name", "preset", ALT(pre)},
    {"map", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_map),
     "set input stream mapping",
     "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]", NONE},
    {"map_metadata", OPT_TYPE_STRING, OPT_SPEC | OPT_EXPERT | OPT_OUTPUT, OFF(metadata_map),
     "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]", NONE},
    {"map_chapters", OPT_TYPE_INT, OPT_OFFSET | OPT_EXPERT | OPT_OUTPUT, OFF(chapters_input_file),
     "set chapters mapping", "input_file_index", NONE},
    {"t", OPT_TYPE_TIME, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(recording_time),
     "stop transcoding after specified duration", "duration", NONE},
    {"to", OPT_TYPE_TIME, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(stop_time),
     "stop transcoding after specified time is reached", "time_stop", NONE},
    {"fs", OPT_TYPE_INT64, OPT_OFFSET | OPT_EXPERT | OPT_OUTPUT, OFF(limit_filesize),
     "set the limit file size in bytes", "limit_size", NONE},
    {"ss", OPT_TYPE_TIME, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(start_time),
     "start transcoding at specified time", "time_off", NONE},
    {"sseof", OPT_TYPE_TIME, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(start_time_eof),
     "set the start time offset relative to EOF", "time_off", NONE},
    {"seek_timestamp", OPT_TYPE_INT, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(seek_timestamp),
     "enable/disable seeking by timestamp with -ss", nullptr, NONE},
    {"accurate_seek", OPT_TYPE_BOOL, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(accurate_seek),
     "enable/disable accurate seeking with -ss", nullptr, NONE},
    {"isync", OPT_TYPE_INT, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(input_sync_ref),
     "Indicate the input index for sync reference", "sync ref", NONE},
    {"itsoffset", OPT_TYPE_TIME, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(input_ts_offset),
     "set the input ts offset", "time_off", NONE},
    {"itsscale", OPT_TYPE_DOUBLE, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT, OFF(ts_scale),
     "set the input ts scale", "scale", NONE},
    {"timestamp", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT,
     FUNC(opt_recording_timestamp),
     "set the recording timestamp ('now' to set the current time)", "time", NONE},
    {"metadata", OPT_TYPE_STRING, OPT_SPEC | OPT_OUTPUT, OFF(metadata),
     "add metadata", "key=value", NONE},
    {"program", OPT_TYPE_STRING, OPT_SPEC | OPT_EXPERT | OPT_OUTPUT, OFF(program_),
     "add program with specified streams", "title=string:st=number...", NONE},
    {"stream_group", OPT_TYPE_STRING, OPT_SPEC | OPT_EXPERT | OPT_OUTPUT, OFF(stream_groups),
     "add stream group with specified streams and group type-specific arguments",
     "id=number:st=number...", NONE},
    {"dframes", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_data_frames),
     "set the number of data frames to output", "number", CANON("frames")},
    {"progress", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_progress),
     "write program-readable progress information", "url", NONE},
    {"dump", OPT_TYPE_BOOL, OPT_EXPERT, INST(do_pkt_dump),
     "dump each input packet", nullptr, NONE},
    {"hex", OPT_TYPE_BOOL, OPT_EXPERT, INST(do_hex_dump),
     "when dumping packets, also dump the payload", nullptr, NONE},
    {"re", OPT_TYPE_BOOL, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(rate_emu),
     "read input at native frame rate; equivalent to -readrate 1", "", NONE},
    {"readrate", OPT_TYPE_FLOAT, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(readrate),
     "read input at specified rate", "speed", NONE},
    {"readrate_initial_burst", OPT_TYPE_DOUBLE, OPT_OFFSET | OPT_EXPERT | OPT_INPUT,
     OFF(readrate_initial_burst),
     "The initial amount of input to burst read before imposing any readrate", "seconds", NONE},
    {"target", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_target),
     "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
     "prefixes \"pal-\", \"ntsc-\" or \"film-\")", "type", NONE},
    {"frame_drop_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, INST(frame_drop_threshold),
     "frame drop threshold", "", NONE},
    {"copyts", OPT_TYPE_BOOL, OPT_EXPERT, INST(copy_ts),
     "copy timestamps", nullptr, NONE},
    {"start_at_zero", OPT_TYPE_BOOL, OPT_EXPERT, INST(start_at_zero),
     "shift input timestamps to start at 0 when using copyts", nullptr, NONE},
    {"copytb", OPT_TYPE_INT, OPT_EXPERT, INST(copy_tb),
     "copy input stream time base when stream copying", "mode", NONE},
    {"shortest", OPT_TYPE_BOOL, OPT_OFFSET | OPT_EXPERT | OPT_OUTPUT, OFF(shortest),
     "finish encoding within shortest input", nullptr, NONE},
    {"shortest_buf_duration", OPT_TYPE_FLOAT, OPT_OFFSET | OPT_EXPERT | OPT_OUTPUT,
     OFF(shortest_buf_duration),
     "maximum buffering duration (in seconds) for the -shortest option", nullptr, NONE},
    {"bitexact", OPT_TYPE_BOOL, OPT_OFFSET | OPT_EXPERT | OPT_INPUT | OPT_OUTPUT, OFF(bitexact),
     "bitexact mode", nullptr, NONE},
    {"apad", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(apad),
     "audio pad", "", NONE},
    {"dts_delta_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, INST(dts_delta_threshold),
     "timestamp discontinuity delta threshold", "threshold", NONE},
    {"dts_error_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, INST(dts_error_threshold),
     "timestamp error delta threshold", "threshold", NONE},
    {"xerror", OPT_TYPE_BOOL, OPT_EXPERT, INST(exit_on_error),
     "exit on error", "error", NONE},
    {"abort_on", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_abort_on),
     "abort on the specified condition flags", "flags", NONE},
    {"copyinkf", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(copy_initial_nonkeyframes),
     "copy initial non-keyframes", nullptr, NONE},
    {"copypriorss", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(copy_prior_start),
     "copy or discard frames before start time", nullptr, NONE},
    {"frames", OPT_TYPE_INT64, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT | OPT_HAS_ALT, OFF(max_frames),
     "set the number of frames to output", "number", ALT(frames)},
    {"tag", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT,
     OFF(codec_tags),
     "force codec tag/fourcc", "fourcc/tag", ALT(tag)},
    {"q", OPT_TYPE_DOUBLE, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT | OPT_HAS_CANON, OFF(qscale),
     "use fixed quality scale (VBR)", "q", CANON("qscale")},
    {"qscale", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_ALT,
     FUNC(opt_qscale),
     "use fixed quality scale (VBR)", "q", ALT(qscale)},
    {"profile", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_profile),
     "set profile", "profile", NONE},
    {"filter", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_OUTPUT | OPT_HAS_ALT, OFF(filters),
     "apply specified filters to audio/video", "filter_graph", ALT(filter)},
    {"filter_threads", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_filter_threads),
     "number of non-complex filter threads", nullptr, NONE},
    {"filter_script", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(filter_scripts),
     "deprecated, use -/filter", "filename", NONE},
    {"reinit_filter", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT, OFF(reinit_filters),
     "reinit filtergraph on input parameter changes", "", NONE},
    {"filter_complex", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_filter_complex),
     "create a complex filtergraph", "graph_description", NONE},
    {"filter_complex_threads", OPT_TYPE_INT, OPT_EXPERT, INST(filter_complex_nbthreads),
     "number of threads for -filter_complex", nullptr, NONE},
    {"lavfi", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_filter_complex),
     "create a complex filtergraph", "graph_description", NONE},
    {"filter_complex_script", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_filter_complex_script),
     "deprecated, use -/filter_complex instead", "filename", NONE},
    {"auto_conversion_filters", OPT_TYPE_BOOL, OPT_EXPERT, INST(auto_conversion_filters),
     "enable automatic conversion filters globally", nullptr, NONE},
    {"stats", OPT_TYPE_BOOL, 0, INST(print_stats),
     "print progress report during encoding", nullptr, NONE},
    {"stats_period", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_stats_period),
     "set the period at which ffmpeg updates stats and -progress output", "time", NONE},
    {"attach", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_attach),
     "add an attachment to the output file", "filename", NONE},
    {"dump_attachment", OPT_TYPE_STRING, OPT_SPEC | OPT_EXPERT | OPT_INPUT, OFF(dump_attachment),
     "extract an attachment into a file", "filename", NONE},
    {"stream_loop", OPT_TYPE_INT, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(loop),
     "set number of times input stream shall be looped", "loop count", NONE},
    {"debug_ts", OPT_TYPE_BOOL, OPT_EXPERT, INST(debug_ts),
     "print timestamp debugging info", nullptr, NONE},
    {"max_error_rate", OPT_TYPE_FLOAT, OPT_EXPERT, INST(max_error_rate),
     "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns "
     "an error instead of success.", "maximum error rate", NONE},
    {"discard", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT, OFF(discard),
     "discard", "", NONE},
    {"disposition", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(disposition),
     "disposition", "", NONE},
    {"thread_queue_size", OPT_TYPE_INT, OPT_OFFSET | OPT_EXPERT | OPT_INPUT | OPT_OUTPUT,
     OFF(thread_queue_size),
     "set the maximum number of queued packets from the demuxer", nullptr, NONE},
    {"find_stream_info", OPT_TYPE_BOOL, OPT_OFFSET | OPT_EXPERT | OPT_INPUT, OFF(find_stream_info),
     "read and decode the streams to fill missing information with heuristics", nullptr, NONE},
    {"bits_per_raw_sample", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(bits_per_raw_sample),
     "set the number of bits per raw sample", "number", NONE},
    {"stats_enc_pre", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(enc_stats_pre),
     "write encoding stats before encoding", nullptr, NONE},
    {"stats_enc_post", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(enc_stats_post),
     "write encoding stats after encoding", nullptr, NONE},
    {"stats_mux_pre", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(mux_stats),
     "write packets stats before muxing", nullptr, NONE},
    {"stats_enc_pre_fmt", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(enc_stats_pre_fmt),
     "format of the stats written with -stats_enc_pre", nullptr, NONE},
    {"stats_enc_post_fmt", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(enc_stats_post_fmt),
     "format of the stats written with -stats_enc_post", nullptr, NONE},
    {"stats_mux_pre_fmt", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(mux_stats_fmt),
     "format of the stats written with -stats_mux_pre", nullptr, NONE},
    {"vframes", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_video_frames),
     "set the number of video frames to output", "number", CANON("frames")},
    {"r", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_VIDEO | OPT_INPUT | OPT_OUTPUT, OFF(frame_rates),
     "override input framerate/convert to given output framerate (Hz value, fraction or "
     "abbreviation)", "rate", NONE},
    {"fpsmax", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT, OFF(max_frame_rates),
     "set max frame rate (Hz value, fraction or abbreviation)", "rate", NONE},
    {"s", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_VIDEO | OPT_SUBTITLE | OPT_INPUT | OPT_OUTPUT,
     OFF(frame_sizes),
     "set frame size (WxH or abbreviation)", "size", NONE},
    {"aspect", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_VIDEO | OPT_OUTPUT, OFF(frame_aspect_ratios),
     "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect", NONE},
    {"pix_fmt", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT | OPT_OUTPUT,
     OFF(frame_pix_fmts),
     "set pixel format", "format", NONE},
    {"display_rotation", OPT_TYPE_DOUBLE, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT,
     OFF(display_rotations),
     "set pure counter-clockwise rotation in degrees for stream(s)", "angle", NONE},
    {"display_hflip", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT, OFF(display_hflips),
     "set display horizontal flip for stream(s) (overrides any display rotation if it is not "
     "set)", nullptr, NONE},
    {"display_vflip", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT, OFF(display_vflips),
     "set display vertical flip for stream(s) (overrides any display rotation if it is not "
     "set)", nullptr, NONE},
    {"vn", OPT_TYPE_BOOL, OPT_OFFSET | OPT_VIDEO | OPT_INPUT | OPT_OUTPUT, OFF(video_disable),
     "disable video", nullptr, NONE},
    {"rc_override", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT, OFF(rc_overrides),
     "rate control override for specific intervals", "override", NONE},
    {"vcodec", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_video_codec),
     "alias for -c:v (select encoder/decoder for video streams)", "codec", CANON("codec")},
    {"timecode", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
     FUNC(opt_timecode),
     "set initial TimeCode value.", "hh:mm:ss[:;.]ff", NONE},
    {"pass", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT, OFF(pass),
     "select the pass number (1 to 3)", "n", NONE},
    {"passlogfile", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT, OFF(passlogfiles),
     "select two pass log file name prefix", "prefix", NONE},
    {"vstats", OPT_TYPE_FUNC, OPT_EXPERT | OPT_VIDEO, FUNC(opt_vstats),
     "dump video coding statistics to file", nullptr, NONE},
    {"vstats_file", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO, FUNC(opt_vstats_file),
     "dump video coding statistics to file", "file", NONE},
    {"vstats_version", OPT_TYPE_INT, OPT_EXPERT | OPT_VIDEO, INST(vstats_version),
     "Version of the vstats format to use.", nullptr, NONE},
    {"vf", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_video_filters),
     "alias for -filter:v (apply filters to video streams)", "filter_graph", CANON("filter")},
    {"intra_matrix", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT,
     OFF(intra_matrices),
     "specify intra matrix coeffs", "matrix", NONE},
    {"inter_matrix", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT,
     OFF(inter_matrices),
     "specify inter matrix coeffs", "matrix", NONE},
    {"chroma_intra_matrix", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT,
     OFF(chroma_intra_matrices),
     "specify intra matrix coeffs", "matrix", NONE},
    {"vtag", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_old2new),
     "force video tag/fourcc", "fourcc/tag", CANON("tag")},
    {"fps_mode", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT, OFF(fps_mode),
     "set framerate mode for matching video streams; overrides vsync", nullptr, NONE},
    {"force_fps", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT, OFF(force_fps),
     "force the selected framerate, disable the best supported framerate selection", nullptr, NONE},
    {"streamid", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
     FUNC(opt_streamid),
     "set the value of an outfile streamid", "streamIndex:value", NONE},
    {"force_key_frames", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT,
     OFF(forced_key_frames),
     "force key frames at specified timestamps", "timestamps", NONE},
    {"b", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_bitrate),
     "video bitrate (please use -b:v)", "bitrate", NONE},
    {"hwaccel", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT, OFF(hwaccels),
     "use HW accelerated decoding", "hwaccel name", NONE},
    {"hwaccel_device", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT,
     OFF(hwaccel_devices),
     "select a device for HW acceleration", "devicename", NONE},
    {"hwaccel_output_format", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT,
     OFF(hwaccel_output_formats),
     "select output format used with HW accelerated decoding", "format", NONE},
    {"hwaccels", OPT_TYPE_FUNC, OPT_EXIT | OPT_EXPERT, FUNC(show_hwaccels),
     "show available HW acceleration methods", nullptr, NONE},
    {"autorotate", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT, OFF(autorotate),
     "automatically insert correct rotate filters", nullptr, NONE},
    {"autoscale", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(autoscale),
     "automatically insert a scale filter at the end of the filter graph", nullptr, NONE},
    {"fix_sub_duration_heartbeat", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_OUTPUT,
     OFF(fix_sub_duration_heartbeat),
     "set this video output stream to be a heartbeat stream for fix_sub_duration, according "
     "to which subtitles should be split at random access points", nullptr, NONE},
    {"aframes", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_audio_frames),
     "set the number of audio frames to output", "number", CANON("frames")},
    {"aq", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_audio_qscale),
     "set audio quality (codec-specific)", "quality", NONE},
    {"ar", OPT_TYPE_INT, OPT_PERSTREAM | OPT_AUDIO | OPT_INPUT | OPT_OUTPUT, OFF(audio_sample_rate),
     "set audio sampling rate (in Hz)", "rate", NONE},
    {"ac", OPT_TYPE_INT, OPT_PERSTREAM | OPT_AUDIO | OPT_INPUT | OPT_OUTPUT, OFF(audio_channels),
     "set number of audio channels", "channels", NONE},
    {"an", OPT_TYPE_BOOL, OPT_OFFSET | OPT_AUDIO | OPT_INPUT | OPT_OUTPUT, OFF(audio_disable),
     "disable audio", nullptr, NONE},
    {"acodec", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_audio_codec),
     "alias for -c:a (select encoder/decoder for audio streams)", "codec", CANON("codec")},
    {"ab", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, FUNC(opt_bitrate),
     "alias for -b:a (select bitrate for audio streams)", "bitrate", NONE},
    {"atag", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_old2new),
     "force audio tag/fourcc", "fourcc/tag", CANON("tag")},
    {"sample_fmt", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_AUDIO | OPT_INPUT | OPT_OUTPUT,
     OFF(sample_fmts),
     "set sample format", "format", NONE},
    {"channel_layout", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_AUDIO | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT,
     OFF(audio_ch_layouts),
     "set channel layout", "layout", ALT(channel_layout)},
    {"ch_layout", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_AUDIO | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
     OFF(audio_ch_layouts),
     "set channel layout", "layout", CANON("channel_layout")},
    {"af", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_audio_filters),
     "alias for -filter:a (apply filters to audio streams)", "filter_graph", CANON("filter")},
    {"guess_layout_max", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_AUDIO | OPT_INPUT,
     OFF(guess_layout_max),
     "set the maximum number of channels to try to guess the channel layout", nullptr, NONE},
    {"sn", OPT_TYPE_BOOL, OPT_OFFSET | OPT_SUBTITLE | OPT_INPUT | OPT_OUTPUT, OFF(subtitle_disable),
     "disable subtitle", nullptr, NONE},
    {"scodec", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_SUBTITLE | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_subtitle_codec),
     "alias for -c:s (select encoder/decoder for subtitle streams)", "codec", CANON("codec")},
    {"stag", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_old2new),
     "force subtitle tag/fourcc", "fourcc/tag", CANON("tag")},
    {"fix_sub_duration", OPT_TYPE_BOOL, OPT_PERSTREAM | OPT_EXPERT | OPT_SUBTITLE | OPT_INPUT,
     OFF(fix_sub_duration),
     "fix subtitles duration", nullptr, NONE},
    {"canvas_size", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_SUBTITLE | OPT_INPUT, OFF(canvas_sizes),
     "set canvas size (WxH or abbreviation)", "size", NONE},
    {"muxdelay", OPT_TYPE_FLOAT, OPT_OFFSET | OPT_EXPERT | OPT_OUTPUT, OFF(mux_max_delay),
     "set the maximum demux-decode delay", "seconds", NONE},
    {"muxpreload", OPT_TYPE_FLOAT, OPT_OFFSET | OPT_EXPERT | OPT_OUTPUT, OFF(mux_preload),
     "set the initial demux-decode delay", "seconds", NONE},
    {"sdp_file", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_OUTPUT, FUNC(opt_sdp_file),
     "specify a file in which to print sdp information", "file", NONE},
    {"time_base", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(time_bases),
     "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio", NONE},
    {"enc_time_base", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT, OFF(enc_time_bases),
     "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two "
     "special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = "
     "match source time base", "ratio", NONE},
    {"bsf", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_EXPERT | OPT_INPUT | OPT_OUTPUT, OFF(bitstream_filters),
     "A comma-separated list of bitstream filters", "bitstream_filters", NONE},
    {"apre", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_preset),
     "set the audio options to the indicated preset", "preset", CANON("pre")},
    {"vpre", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_preset),
     "set the video options to the indicated preset", "preset", CANON("pre")},
    {"spre", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_preset),
     "set the subtitle options to the indicated preset", "preset", CANON("pre")},
    {"fpre", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_preset),
     "set options from indicated preset file", "filename", CANON("pre")},
    {"max_muxing_queue_size", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT,
     OFF(max_muxing_queue_size),
     "maximum number of packets that can be buffered while waiting for all streams to "
     "initialize", "packets", NONE},
    {"muxing_queue_data_threshold", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_OUTPUT,
     OFF(muxing_queue_data_threshold),
     "set the threshold after which max_muxing_queue_size is taken into account", "bytes", NONE},
    {"dcodec", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_DATA | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
     FUNC(opt_data_codec),
     "alias for -c:d (select encoder/decoder for data streams)", "codec", CANON("codec")},
    {"dn", OPT_TYPE_BOOL, OPT_OFFSET | OPT_DATA | OPT_INPUT | OPT_OUTPUT, OFF(data_disable),
     "disable data", nullptr, NONE},
    {"qsv_device", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_qsv_device),
     "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device", NONE},
    {"init_hw_device", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_init_hw_device),
     "initialise hardware device", "args", NONE},
    {"filter_hw_device", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_filter_hw_device),
     "set hardware device used when filtering", "device", NONE},
    {"adrift_threshold", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_adrift_threshold),
     "deprecated, does nothing", "threshold", NONE},
    {"top", OPT_TYPE_INT, OPT_PERSTREAM | OPT_EXPERT | OPT_VIDEO | OPT_INPUT | OPT_OUTPUT,
     OFF(top_field_first),
     "deprecated, use the setfield video filter", "", NONE},
    {"qphist", OPT_TYPE_FUNC, OPT_EXPERT | OPT_VIDEO, FUNC(opt_qphist),
     "deprecated, does nothing", nullptr, NONE},
    {"vsync", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT, FUNC(opt_vsync),
     "set video sync method globally; deprecated, use -fps_mode", "", NONE},
    {"VideoHookBitsPixel", OPT_TYPE_FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO,
     FUNC(opt_video_hook_bits_pixel),
     "specifies the number of adjacent color bits on each plane needed to define a pixel. one "
     "of (8, 15[555, BI_RGB], 16[565, BI_BITFIELDS], 24, 32), default to 32", "bpp", NONE},
};

#undef OFF
#undef INST
#undef FUNC
#undef NONE
#undef CANON
#undef ALT

}  // namespace

// The positions must match GROUP_OUTFILE, GROUP_INFILE and GROUP_DECODER, because the enum values
// 0, 1 and 2 are indexes into this array. The output group has no separator option, hence the null
// pointer: in "-i a.mkv -c copy b.mkv" the -i closes an input group with a.mkv, and the bare name
// b.mkv closes an output group that holds -c copy. The last member is the direction flag that an
// option's row needs in order to be valid in that group. The extern declaration in the header
// gives this const array external linkage.
const TOptionGroupDef groups[3] = {
    {"output url", nullptr, OPT_OUTPUT},
    {"input url", "i", OPT_INPUT},
    {"loopback decoder", "dec", OPT_DECODER},
};

// The pointer returned is the same on every call and stays valid until static objects are
// destroyed at exit. Callers get it as const and must not write through it, since other threads
// may be reading the same rows; a value that belongs to one task goes into a copy, as
// resolve_option returns.
const TOptionDef *ffmpeg_options() {
  // A function-local static is initialised once even when several threads arrive together: one
  // runs the lambda and the others wait until it has returned. Later calls skip the lambda, so no
  // lock is needed to read the rows.
  static const std::array<TOptionDef, COptionTableSize> table = [] {
    // Value-initialising the array gives the slots a defined state before they are filled. It is a
    // local that is returned by value, so an address inside t must not be kept beyond the lambda.
    std::array<TOptionDef, COptionTableSize> t{};
    // The common rows go first, and the return value is the slot where the engine's rows continue.
    // The array has no room to spare, so the function must write exactly CCommonOptionCount rows.
    TOptionDef *next = InitCommonOptions(t.data());
    // Guards the size arithmetic. The array has CCommonOptionCount + 155 + 1 slots, and the loop
    // below does no bounds check of its own. If the common part were one row longer than its
    // constant says, the last engine row would take the terminator's slot and the terminator would
    // be written past the end of the array.
    QUILLON_ASSERT(next == t.data() + CCommonOptionCount, "FFmpegOpt");
    // Copies the rows as they are. The names, help texts and alias lists they point to are string
    // literals and constant arrays with static lifetime, so the copies stay valid. After the loop
    // next has moved on by CEngineOptionCount and stands on the last slot.
    for (const TOptionDef &row : engine_rows) *next++ = row;
    // The table travels as a bare pointer without a length, so a null name is how a walk over it
    // knows where to stop.
    next->name = nullptr;  // the terminator
    // Runs on the finished array: it gets no row count, so the terminator has to be in place
    // first. Running it inside the initialiser means that it happens once and before a caller can
    // obtain the table.
    check_options(t.data());
    return t;
  }();
  return table.data();
}

// Tells whether u.off of a row is a TInstanceField key. Ask this before passing the value to
// instance_field: the start_time offset of -ss, say, is a number too, and a small offset could
// match a key by chance and give the address of an unrelated setting.
bool is_instance_row(const TOptionDef &row) {
  // The name test keeps the terminator out whatever its other members hold. Function rows go next,
  // since their target is a handler pointer. The last test depends on OPT_OFFSET, OPT_SPEC and
  // OPT_PERSTREAM including the OPT_FLAG_OFFSET bit. So -copyts, which has just OPT_EXPERT,
  // passes, while -shortest with OPT_OFFSET and -vsync as a function row do not. Common rows are
  // judged by the same rule.
  return row.name && row.type_ != OPT_TYPE_FUNC && !(row.flags & OPT_FLAG_OFFSET);
}

// Gives access to a setting without the caller knowing the class member. The result is untyped, so
// the writer must go by the row's type_, and the member's real type has to agree with it; the
// compiler cannot check this. The address lies inside the task object and is valid as long as that
// object lives. A new setting needs an enum value, a row that uses INST and a case here.
void *instance_field(TBaseFFmpeg *FFmpeg, size_t field) {
  // The task is dereferenced before the key is looked at, so it must not be null, even for a key
  // that would end in the default case.
  TBaseFFmpeg &f = *FFmpeg;
  // The key is a plain size_t, as it comes out of a row's u.off, and not the enum type. The
  // compiler therefore gives no warning when an enumerator has no case; such a key silently
  // reaches the default.
  switch (field) {
    // -y and -n set two separate members, so storing one leaves the other as it was. If a command
    // line gives both, the code that reads them has to settle the conflict.
    case IF_file_overwrite: return &f.Ffile_overwrite;
    case IF_no_file_overwrite: return &f.Fno_file_overwrite;
    // Keys follow the member names and not the option names. The row for this one is
    // ignore_unknown; likewise -dump leads to do_pkt_dump, -xerror to exit_on_error and -stats to
    // print_stats. To trace an option, start from its row and not from its name.
    case IF_ignore_unknown_streams: return &f.Fignore_unknown_streams;
    case IF_copy_unknown_streams: return &f.Fcopy_unknown_streams;
    case IF_recast_media: return &f.Frecast_media;
    case IF_do_pkt_dump: return &f.Fdo_pkt_dump;
    case IF_do_hex_dump: return &f.Fdo_hex_dump;
    // The row is OPT_TYPE_FLOAT, as are those of the two dts thresholds and max_error_rate, so the
    // value is stored through this address as a float.
    case IF_frame_drop_threshold: return &f.Fframe_drop_threshold;
    // A full trace: the copyts row holds 9 in u.off, is_instance_row accepts it, and this case
    // returns the address of Fcopy_ts in the task being parsed. Another task parsing the same
    // option gets the address of its own member.
    case IF_copy_ts: return &f.Fcopy_ts;
    case IF_start_at_zero: return &f.Fstart_at_zero;
    // Easily confused with copy_ts above: that one is a boolean row, this one an integer row whose
    // argument is a mode. Both cases yield a void pointer, so swapping them would still compile.
    case IF_copy_tb: return &f.Fcopy_tb;
    case IF_dts_delta_threshold: return &f.Fdts_delta_threshold;
    case IF_dts_error_threshold: return &f.Fdts_error_threshold;
    case IF_exit_on_error: return &f.Fexit_on_error;
    // The thread count for complex graphs is written straight into the task, whereas
    // -filter_threads, for the other graphs, goes through the handler opt_filter_threads and has
    // no key here.
    case IF_filter_complex_nbthreads: return &f.Ffilter_complex_nbthreads;
    case IF_auto_conversion_filters: return &f.Fauto_conversion_filters;
    // Holds just the on/off switch of the progress report. The interval set by -stats_period is
    // handled by opt_stats_period and does not come through this function.
    case IF_print_stats: return &f.Fprint_stats;
    case IF_debug_ts: return &f.Fdebug_ts;
    case IF_max_error_rate: return &f.Fmax_error_rate;
    // Key 20, the last one that names a member; IF_COUNT follows as 21 and has no case. The
    // related options -vstats and -vstats_file are handler rows.
    case IF_vstats_version: return &f.Fvstats_version;
    // Reached by IF_NONE, IF_COUNT and values beyond it. Because IF_NONE is 0, a row whose u.off
    // was left zeroed gives a null pointer here and not the address of the first setting. Callers
    // must check for null before they store a value.
    default: return nullptr;
  }
}

}  // namespace FFmpegOpt
}  // namespace quillon

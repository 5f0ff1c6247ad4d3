// The set-up of a task's output files: opening an output file (its muxer
// record, format context, scheduler registration, codec option check, the
// file itself, forced key frames and sync queues), choosing and creating its
// output streams (complex filter graph outputs, -map or the automatic
// picks, attachments, subtitle heartbeats), and the metadata, chapters,
// programs, stream groups and dispositions that the container carries.
//
// FFmpeg counterpart: fftools/ffmpeg_mux_init.c.
//
// Threads: everything here runs on the thread that parses the task's command
// line, before the scheduler starts; the only fields other threads read
// meanwhile are the task's write and read clocks (FLastWrite, FLastRead) and
// its expected output duration (FOutputDuration).
//
// Owns: nothing of its own; the Muxer and MuxStream records it fills belong
// to the task's output array (FFmpegMux frees them).
#pragma once

#include <cstdint>

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "FFmpegMux.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace FFmpegMuxInit {

// ---------------------------------------------------------------------------
// Output stream creation

// Creates one output stream of media type type in the file, fed by the input
// stream ist, by the complex filter graph output ofilter, or by neither (an
// attachment). The new stream goes into *post when post is not nil. 0 or a
// negative error; a failed stream stays in the file and is freed with it.
int ost_add(Muxer *mux, TOptionsContext *o, AVMediaType type, PInputStream ist, POutputFilter ofilter,
            POutputStream *post);

// 1 when dict sets the flags option opt_name of obj so that flag is among
// them, else 0 (no such entry or no such option).
int check_opt_bitexact(void *obj, const AVDictionary *dict, const char *opt_name, int flag);

// The encoder of a new stream into *enc: the one named by -c, the format's
// default for the stream's type without -c, nil for "copy". Streams other
// than video, audio and subtitles take only "copy" (AVERROR(ENOSYS)).
int choose_encoder(TOptionsContext *o, AVFormatContext *oc, POutputStream ost, const AVCodec **enc);

// Opens the preset file <codec>-<preset>.avpreset or <preset>.avpreset
// from $AVCONV_DATADIR, $HOME/.avconv or the program's folder, the first
// found, into *s: 0, or the error of the last attempt (-1 when no folder
// is known). The opens go through io.
int get_avpreset_file(const char *preset_name, const char *codec_name, AVIOContext **s,
                      const TReadIO &io = TReadIO());

// Parses a statistics line format ("{fidx} {sidx} {n} {t}" and the like)
// into es and opens (or shares) the statistics file path. pre: the
// statistics are written before encoding.
int enc_stats_init(TCustomFFmpeg *Self, POutputStream ost, TEncStats *es, const char *fmt_spec, const char *path,
                   int pre);
// The task's statistics file named path, opened on first use: its I/O
// context and the lock that every writer of the file holds.
int enc_stats_get_file(TCustomFFmpeg *Self, AVIOContext **io, pthread_mutex_t **lock, const char *path);

// The stream-copy parameters of a stream fed by an input stream without an
// encoder. Refused (AVERROR(EINVAL)) when the task's hooks or previews need
// the stream's decoded frames.
int streamcopy_init(Muxer *mux, POutputStream ost);

// ---------------------------------------------------------------------------
// Output file open and stream selection

// Appends a zeroed muxer record to the task's output array, with its owner,
// logging class, index and log name "out#<index>"; nil without memory.
Muxer *mux_alloc(TCustomFFmpeg *Self);

// The streams of the file: unlabeled complex filter graph outputs, then the
// -map streams or one automatic pick per media type, then the attachments;
// then the subtitle heartbeat links. AVERROR(EINVAL) for a file left
// without streams whose format needs some.
int create_streams(Muxer *mux, TOptionsContext *o);

// The sync queues of the file: an encoder sync queue in the scheduler for
// -shortest over several encoded audio/video streams, frame limits or audio
// encoders that need fixed frame sizes; a packet sync queue in the muxer
// when other interleaved streams take part too. buf_size_us: how much each
// queue may buffer.
int setup_sync_queues(Muxer *mux, AVFormatContext *oc, int64_t buf_size_us);

// -force_key_frames of every encoded video stream: an "expr:" expression,
// "source" (or the deprecated "source_no_drop"), or a list of times.
int process_forced_keyframes(Muxer *mux, TOptionsContext *o);

// Parses the comma-separated times of spec (durations, or "chapters" with an
// optional offset for the starts of the output's chapters) into kf's sorted
// list of microseconds. spec is left as it is. Errors are logged against ost.
int parse_forced_key_frames(POutputStream ost, TKeyframeForceCtx *kf, Muxer *mux, const char *spec);

// Codec options that no stream of the file took: a warning each, or
// AVERROR(EINVAL) for one that encoders never use.
int validate_enc_avopt(Muxer *mux, const AVDictionary *codec_opts);

// ---------------------------------------------------------------------------
// Metadata, chapters, programs, stream groups and dispositions

// Metadata and chapters copied from the inputs (-map_metadata,
// -map_chapters and the automatic copies).
int copy_meta(Muxer *mux, TOptionsContext *o);
// -stream_group.
int of_add_groups(Muxer *mux, TOptionsContext *o);
// -program.
int of_add_programs(Muxer *mux, TOptionsContext *o);
// -metadata.
int of_add_metadata(POutputFile of, AVFormatContext *oc, TOptionsContext *o);
// -disposition, or the automatic default streams.
int set_dispositions(Muxer *mux, TOptionsContext *o);

}  // namespace FFmpegMuxInit
}  // namespace quillon

// The muxer stage of a transcoding task: one muxer per output file, which
// writes the file's header once every stream is ready, then receives the
// file's packets from the scheduler, applies the stream-copy rules, the
// subtitle heartbeats, the bitstream filters, the muxing sync queue and the
// time-stamp repairs, and writes them; the trailer, the final statistics,
// the SDP of "rtp" outputs and the freeing of output files live here too.
//
// FFmpeg counterpart: fftools/ffmpeg_mux.c.
//
// Threads: mux_check_init on the thread that readies a file's last stream
// (the starting thread, or the thread that opens the file's last encoder),
// under the scheduler's mux-ready lock; muxer_thread (and everything it
// calls) on the muxer's own thread, the only thread that writes the file's
// packets; of_stream_init on the parsing thread or an encoder-opening
// thread; print_sdp where the scheduler initialises the last muxer;
// of_write_trailer and of_free on the task's transcoding thread after the
// scheduler has joined every stage; of_filesize on the thread that reports
// progress (last_filesize and packets_written are read atomically).
//
// Owns: each Muxer (an element of the task's output array) owns its format
// context with its I/O context, its format options, its scheduler stream
// table, its muxing sync queue with that queue's packet, and its streams;
// each MuxStream owns its parameters before bitstream filtering, its
// bitstream filter chain with its packet, its working packet, its encoder
// and encoder context, its option dictionaries, its forced key-frame list
// and its statistics-line formats. A muxer task's packets
// (MuxThreadContext) belong to that task.
#pragma once

#include <cstdint>

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"
#include "SyncQueue.h"

namespace quillon {
inline namespace FFmpegMux {

// One output file; the same object as its TOutputFile (the task's output
// array holds it through that part).
struct Muxer : TOutputFile {
  char log_name[32];  // "out#<index>", then "/" and the muxer's short name

  AVFormatContext *fc;
  Scheduler *sch;
  unsigned sch_idx;  // the muxer's index in the scheduler

  // For each scheduler muxer stream, in scheduler order, the output
  // stream's index in the file.
  int *sch_stream_idx;
  int nb_sch_stream_idx;

  AVDictionary *opts;  // the file's format options

  int64_t limit_filesize;  // -fs, bytes; INT64_MAX when none
  int64_t last_filesize;   // bytes written so far (atomic: the progress report reads it)
  int header_written;

  TSyncQueue *sq_mux;  // packets of streams without an encoder sync queue; nil when none
  AVPacket *sq_pkt;    // what sq_mux hands out

  TCustomFFmpeg *Owner;  // the task the file belongs to
};

// One stream of an output file; the same object as its TOutputStream.
struct MuxStream : TOutputStream {
  char log_name[32];  // "<type letter>ost#<file>:<stream>", then "/" and the encoder's name or "/copy"

  AVBSFContext *bsf_ctx;  // bitstream filter chain; nil without -bsf
  AVPacket *bsf_pkt;      // what the chain hands out
  AVPacket *pkt;          // working packet of the stream's producer

  TEncStats stats;  // -stats_mux_pre

  int sch_idx;      // the stream's index in the scheduler's muxer; -1: not scheduled
  int sch_idx_enc;  // the encoder's scheduler index; -1: no encoder
  int sch_idx_src;  // the source's scheduler index (demuxer stream or decoder)

  int sq_idx_mux;  // the stream's index in the muxer's sync queue; -1: none

  int64_t max_frames;  // -frames; INT64_MAX when none

  int64_t ts_copy_start;  // stream copy starts here (AV_TIME_BASE_Q)

  int64_t last_mux_dts;  // dts of the last packet written (stream time base); AV_NOPTS_VALUE at first

  int64_t stream_duration;  // the input stream's duration, in stream_duration_tb; 0: unknown
  AVRational stream_duration_tb;

  int64_t ts_rescale_delta_last;  // state of the audio stream-copy rescaler

  uint64_t data_size_mux;  // bytes handed to the muxer

  int copy_initial_nonkeyframes;  // -copyinkf
  int copy_prior_start;           // -copypriorss; -1: not given
  int streamcopy_started;
};

// What a muxer task works with.
struct MuxThreadContext {
  AVPacket *pkt;
  AVPacket *fix_sub_duration_pkt;  // the subtitle heartbeat sent upstream
};

inline Muxer *mux_from_of(TOutputFile *of) { return static_cast<Muxer *>(of); }
inline MuxStream *ms_from_ost(TOutputStream *ost) { return static_cast<MuxStream *>(ost); }

// The muxer's task, run on its own thread; arg is the Muxer. 0 when every
// stream has finished or the file was ended (-fs), else a negative error.
int muxer_thread(void *arg);
// The muxer's init callback: writes the header (arg is the Muxer). 0 or the
// error of the header write.
int mux_check_init(void *arg);

// The stream-copy rules for one packet of a stream without an encoder: 0
// to write it (time stamps shifted by the output's start), AVERROR(EAGAIN)
// to drop it, AVERROR_EOF once the recording time is reached.
int of_streamcopy(POutputStream ost, AVPacket *pkt);
// Rescales pkt to the muxer's stream time base and repairs its time stamps
// (pts before dts, non-monotonic dts); 0, or AVERROR(EINVAL) when the task
// exits on errors and the dts had to be changed.
int mux_fixup_ts(Muxer *mux, MuxStream *ms, AVPacket *pkt);

}  // namespace FFmpegMux
}  // namespace quillon

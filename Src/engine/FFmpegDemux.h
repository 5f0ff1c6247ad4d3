// The input side of a transcoding task: opening and probing an input file,
// seeking its start, the input streams with their per-stream options
// (time-stamp scale, codec tag, display matrix, hardware acceleration,
// decoder choice, discard, bitstream filters), the streams' first use by an
// output stream or a filter graph, attachment dumps and the freeing of
// inputs. The demuxer thread that reads an opened input lives in this
// module too.
//
// FFmpeg counterpart: fftools/ffmpeg_demux.c.
//
// Threads: ifile_open, ist_add, ist_use, ist_output_add, ist_filter_add,
// ist_find_unused and dump_attachment run on the thread that parses the
// task's command line (the caller of ParseOptions), before any thread of the
// task exists; they touch the task only through its fields, and the only
// thing another thread may read meanwhile is the task's read and write clock
// (FLastRead, FLastWrite), which the interrupt callbacks check. ifile_close
// runs in the task's clean-up, after the scheduler has joined the demuxer
// threads.
//
// Owns: each Demuxer (an element of the task's input array) owns its format
// context, its streams (DemuxStream, each owning its decoder options, its
// codec parameters, its decoder's output parameters and its bitstream filter
// chain) and the heartbeat packet of sub2video.
//
// The demuxer thread (FFmpegDemuxThread.cpp): one per input, started by the
// scheduler and joined by sch_stop. It touches its own Demuxer and streams,
// the task's read clock (FLastRead, stamped before every read and seek so
// that the read interrupt callback bounds each blocking call), the task's
// total pause time (read) and its stop request (FBroken, read). It owns the
// packet it reads into and the output packet of the bitstream filters.
//
// Every input is read through FFmpeg's own protocols, which ask the read
// interrupt callback while a read or open waits on a pipe, FIFO or
// descriptor: the read time-out or a stop ends it, and the input ends as at
// its end.
#pragma once

#include <cstdint>

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace FFmpegDemux {

// One opened input; the same object as its TInputFile (the task's input
// array holds it through that part).
struct Demuxer : TInputFile {
  char log_name[32];          // "in#<index>", then "/" and the demuxer's short name
  int64_t wallclock_start;    // µs of the relative clock, when reading began
  int64_t ts_offset_discont;  // µs, offset added by discontinuity handling
  int64_t last_ts;            // µs, dts of the last packet read
  int64_t recording_time;     // µs, -t; INT64_MAX when none
  int accurate_seek;
  int loop;  // repetitions left: -1 endless, 0 none
  int have_audio_dec;
  TTimestamp duration;  // length of the looped segment
  TTimestamp min_pts;
  TTimestamp max_pts;
  int nb_streams_warn;  // streams already known (new streams are reported)
  float readrate;       // 0: as fast as possible
  double readrate_initial_burst;
  Scheduler *sch;
  AVPacket *pkt_heartbeat;  // made when a subtitle stream feeds a filter
  int read_started;
  int nb_streams_used;
  int nb_streams_finished;
  int rate_emu;  // -re (and not -readrate) set the read rate
  TCustomFFmpeg *Owner;
};

// One stream of an opened input; the same object as its TInputStream.
struct DemuxStream : TInputStream {
  char log_name[32];  // "<type letter>ist#<file>:<stream>/<codec>"
  int sch_idx_stream;  // demuxer-stream index in the scheduler, -1 until used
  int sch_idx_dec;     // decoder index in the scheduler, -1 until decoded
  double ts_scale;
  int decoding_needed;  // DECODING_FOR_OST | DECODING_FOR_FILTER
  int discard;          // 1: nothing uses the stream
  int finished;
  int streamcopy_needed;
  int have_sub2video;
  int reinit_filters;
  int wrap_correction_done;
  int saw_first_ts;
  int64_t first_dts;  // µs
  int64_t next_dts;   // µs, predicted
  int64_t dts;        // µs
  const AVCodecDescriptor *codec_desc;
  AVDictionary *decoder_opts;
  TDecoderOpts dec_opts;
  char dec_name[16];         // "<file>:<stream>"
  AVFrame *decoded_params;   // what the decoder will produce
  AVBSFContext *bsf;         // nil without -bsf
  uint64_t nb_packets;
  uint64_t data_size;
};

// What a stream is decoded for (DemuxStream::decoding_needed).
constexpr int DECODING_FOR_OST = 1;
constexpr int DECODING_FOR_FILTER = 2;

inline Demuxer *demuxer_from_ifile(TInputFile *f) { return static_cast<Demuxer *>(f); }
inline DemuxStream *ds_from_ist(TInputStream *ist) { return static_cast<DemuxStream *>(ist); }

// Appends a zero-filled input to the task's input array and names it; nil
// when memory runs out.
Demuxer *demux_alloc(TCustomFFmpeg *Self);
// Appends a stream record for st to the input; nil when memory runs out.
DemuxStream *demux_stream_alloc(Demuxer *d, AVStream *st);

// Sets up the input stream of st from the options in o.
int ist_add(TOptionsContext *o, Demuxer *d, AVStream *st);

// The decoder for st: the one forced by -c (which also sets the stream's
// codec id, and its media type with -recast_media), the first with a
// hardware configuration of the requested device type, or FFmpeg's default
// for the codec id (nil when there is none). 0 or a negative error.
int choose_decoder(TCustomFFmpeg *Self, TOptionsContext *o, AVFormatContext *s, AVStream *st,
                   THWAccelID hwaccel_id, AVHWDeviceType hwaccel_device_type, const AVCodec **pcodec);

// Frees one input stream and sets *pist to nil; nil is ignored.
void ist_free(PInputStream *pist);

// The packet counts of an input that was read, at verbose level.
void demux_final_stats(Demuxer *d);

// The thread of a demuxer node; arg is the Demuxer. 0 at the end of the
// input (or when nothing wants more of it, or when the task stops), else a
// negative error.
int input_thread(void *arg);

// The scheduler as the demuxer thread sees it: input_thread hands the body
// below the task's scheduler (sch_demux_send, sch_demux_sleep); tests run the
// same body against a stand-in that records what it is sent. Packets are
// handed over as they are (moved by the receiver), never copied.
struct DemuxSchedCalls {
  void *opaque;  // the scheduler, or the stand-in's own state
  // As sch_demux_send.
  int (*send)(void *opaque, unsigned demux_idx, AVPacket *pkt, unsigned flags);
  // As sch_demux_sleep: 1 as soon as the task is stopping, else 0.
  int (*sleep)(void *opaque, int64_t timeout_us);
};

// The body of input_thread, reading d until it ends.
int input_thread_run(Demuxer *d, const DemuxSchedCalls &sch);

// Writes the extradata of an attachment stream to filename, or to the name
// in its "filename" tag when filename is empty.
int dump_attachment(TCustomFFmpeg *Self, PInputStream ist, const char *filename);

}  // namespace FFmpegDemux
}  // namespace quillon

// The transcoding engine's shared data model: the records that the engine's
// stages, the per-instance state and the hardware-device helpers share, with
// the small array-index and atomic helpers the engine uses on them.
//
// The records keep the field names and order of FFmpeg's command-line tool;
// a field named like a reserved word takes a trailing underscore. Arrays of
// records are a pointer field with a count field beside it; the owner of an
// array frees it and its elements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "FFmpegHeaders.h"
#include "w32pthreads.h"

namespace quillon {

// The engine's private encoder record, defined by the encoder stage (at this
// namespace level, so that this declaration names it).
struct Encoder;

inline namespace FFmpegHeader {

class TBaseFFmpeg;

enum THWAccelID { HWACCEL_NONE, HWACCEL_AUTO, HWACCEL_GENERIC };

enum TLatencyProbe {
  LATENCY_PROBE_DEMUX,
  LATENCY_PROBE_DEC_PRE,
  LATENCY_PROBE_DEC_POST,
  LATENCY_PROBE_FILTER_PRE,
  LATENCY_PROBE_FILTER_POST,
  LATENCY_PROBE_ENC_PRE,
  LATENCY_PROBE_ENC_POST,
  LATENCY_PROBE_NB
};

enum Tforced_keyframes_const { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T, FKF_NB };

enum TEncStatsType {
  ENC_STATS_LITERAL,
  ENC_STATS_FILE_IDX,
  ENC_STATS_STREAM_IDX,
  ENC_STATS_FRAME_NUM,
  ENC_STATS_FRAME_NUM_IN,
  ENC_STATS_TIMEBASE,
  ENC_STATS_TIMEBASE_IN,
  ENC_STATS_PTS,
  ENC_STATS_PTS_TIME,
  ENC_STATS_PTS_IN,
  ENC_STATS_PTS_TIME_IN,
  ENC_STATS_DTS,
  ENC_STATS_DTS_TIME,
  ENC_STATS_SAMPLE_NUM,
  ENC_STATS_NB_SAMPLES,
  ENC_STATS_PKT_SIZE,
  ENC_STATS_BITRATE,
  ENC_STATS_AVG_BITRATE,
  ENC_STATS_KEYFRAME
};

// Video sync method; -1 is automatic.
enum TVideoSyncMethod : int32_t {
  VSYNC_AUTO = -1,
  VSYNC_PASSTHROUGH,
  VSYNC_CFR,
  VSYNC_VFR,
  VSYNC_VSCFR,
  VSYNC_DROP,
};
using PVideoSyncMethod = TVideoSyncMethod *;

struct TInputFile;
struct TInputStream;
struct TDecoder;
struct TDecoderOpts;
struct TInputFilter;
struct TInputFilterOptions;
struct TOutputFilter;
struct TFilterGraph;
struct TOutputStream;
struct TOutputFile;
struct TKeyframeForceCtx;
struct TEncStatsComponent;
struct TEncStats;
struct TEncStatsFile;
struct TStreamMap;
struct THWDevice;
struct TFrameData;

using PInputFile = TInputFile *;
using PInputStream = TInputStream *;
using PDecoder = TDecoder *;
using PDecoderOpts = TDecoderOpts *;
using PInputFilter = TInputFilter *;
using PInputFilterOptions = TInputFilterOptions *;
using POutputFilter = TOutputFilter *;
using PFilterGraph = TFilterGraph *;
using POutputStream = TOutputStream *;
using POutputFile = TOutputFile *;
using PKeyframeForceCtx = TKeyframeForceCtx *;
using PEncStatsComponent = TEncStatsComponent *;
using PEncStats = TEncStats *;
using PEncStatsFile = TEncStatsFile *;
using PStreamMap = TStreamMap *;
using PHWDevice = THWDevice *;
using PFrameData = TFrameData *;

using PPInputFile = PInputFile *;
using PPInputStream = PInputStream *;
using PPInputFilter = PInputFilter *;
using PPOutputFile = POutputFile *;
using PPOutputStream = POutputStream *;
using PPOutputFilter = POutputFilter *;
using PPFilterGraph = PFilterGraph *;
using PPDecoder = PDecoder *;
using PPHWDevice = PHWDevice *;

// One opened input.
struct TInputFile {
  const AVClass *class_;
  int index;
  AVFormatContext *ctx;
  int64_t input_ts_offset;
  int input_sync_ref;  // -1: none
  int64_t start_time_effective;
  int64_t ts_offset;
  int64_t start_time;
  PPInputStream streams;
  int nb_streams;
};

// One stream of an input.
struct TInputStream {
  const AVClass *class_;
  PInputFile file_;
  int index;
  AVStream *st;
  int user_set_discard;
  AVCodecParameters *par;
  PDecoder decoder;  // nil when the stream is not decoded
  const AVCodec *avdec;
  AVRational framerate;
  int top_field_first;
  int autorotate;
  int fix_sub_duration;
  PPInputFilter filters;
  int nb_filters;
  PPOutputStream outputs;  // fed without a filter
  int nb_outputs;
};

// The public part of a decoder.
struct TDecoder {
  const AVClass *class_;
  AVMediaType type_;
  uint8_t *subtitle_header;
  int subtitle_header_size;
  uint64_t frames_decoded;
  uint64_t samples_decoded;
  uint64_t decode_errors;
};

// What the engine passes when it opens a decoder.
struct TDecoderOpts {
  int flags;
  char *name;
  void *log_parent;
  const AVCodec *codec;
  const AVCodecParameters *par;
  THWAccelID hwaccel_id;
  AVHWDeviceType hwaccel_device_type;
  char *hwaccel_device;
  AVPixelFormat hwaccel_output_format;
  AVRational time_base;
  AVRational framerate;
};

struct TInputFilter {
  PFilterGraph graph;
  char *name;
};

// What a decoder or demuxer stream asks of the filter input it feeds.
struct TInputFilterOptions {
  int64_t trim_start_us;
  int64_t trim_end_us;
  char *name;
  AVRational framerate;
  int sub2video_width;
  int sub2video_height;
  uint32_t flags;
  AVFrame *fallback;
};

struct TOutputFilter {
  POutputStream ost;
  PFilterGraph graph;
  char *name;
  char *linklabel;
  AVMediaType type_;
  int64_t nb_frames_dup;
  int64_t nb_frames_drop;
};

struct TFilterGraph {
  const AVClass *class_;
  int index;
  PPInputFilter inputs;
  int nb_inputs;
  PPOutputFilter outputs;
  int nb_outputs;
  TBaseFFmpeg *Owner;  // the transcoder instance that owns the graph
};

struct TKeyframeForceCtx {
  int type_;
  int64_t ref_pts;
  int64_t *pts;
  int nb_pts;
  int index;
  AVExpr *pexpr;
  double expr_const_values[FKF_NB + 1];
  int dropped_keyframe;
};

struct TEncStatsComponent {
  TEncStatsType type_;
  uint8_t *str;
  size_t str_len;
};

struct TEncStats {
  PEncStatsComponent components;
  int nb_components;
  AVIOContext *io;
  pthread_mutex_t lock;
  int lock_initialized;
};

// One statistics file that the instance has opened.
struct TEncStatsFile {
  char *path;
  AVIOContext *io;
};

// One stream of an output file.
struct TOutputStream {
  const AVClass *class_;
  AVMediaType type_;
  POutputFile file_;
  int index;
  AVCodecParameters *par_in;
  PInputStream ist;
  AVStream *st;
  AVRational enc_timebase;
  Encoder *enc;
  AVCodecContext *enc_ctx;
  AVRational frame_rate;
  AVRational max_frame_rate;
  TVideoSyncMethod vsync_method;
  int is_cfr;
  int force_fps;
  int top_field_first;
  int autoscale;
  int bitexact;
  int bits_per_raw_sample;
  AVRational frame_aspect_ratio;
  TKeyframeForceCtx kf;
  char *logfile_prefix;
  FILE *logfile2pass;
  POutputFilter filter;
  AVDictionary *encoder_opts;
  AVDictionary *sws_dict;
  AVDictionary *swr_opts;
  char *apad;
  char *attachment_filename;
  int keep_pix_fmt;
  int64_t packets_written;
  int64_t frames_encoded;
  int64_t samples_encoded;
  int quality;
  TEncStats enc_stats_pre;
  TEncStats enc_stats_post;
  uint32_t fix_sub_duration_heartbeat;
};

struct TOutputFile {
  const AVClass *class_;
  int index;
  const AVOutputFormat *format;
  char *url;
  PPOutputStream streams;
  int nb_streams;
  int64_t recording_time;  // microseconds
  int64_t start_time;      // microseconds
  int shortest;
  int bitexact;
};

// One -map entry.
struct TStreamMap {
  int disabled;
  int file_index;
  int stream_index;
  char *linklabel;
};

// One hardware device of the process-wide list (module FFmpegHW).
struct THWDevice {
  char *name;  // owned by the list
  AVHWDeviceType type_;
  AVBufferRef *device_ref;
};

struct Tfrom_decoder {
  uint64_t frame_num;
  int64_t pts;
  AVRational tb;
};

// What travels with a frame or packet as its opaque reference.
struct TFrameData {
  int64_t dts_est;
  Tfrom_decoder dec;
  AVRational frame_rate_filter;
  int bits_per_raw_sample;
  int64_t wallclock[LATENCY_PROBE_NB + 1];
  AVCodecParameters *par_enc;
};

// A time stamp with its time base.
struct TTimestamp {
  int64_t ts;
  AVRational tb;
};
using PTimestamp = TTimestamp *;

// ---------------------------------------------------------------------------
// Array access, without bounds checks.

// PtrIdx: the address of position i; PPtrIdx: the pointer stored there.
#define QUILLON_PTR_ARRAY_ACCESS(N)                   \
  inline P##N *PtrIdx(P##N *a, int i) { return a + i; } \
  inline P##N PPtrIdx(P##N *a, int i) { return a[i]; }
QUILLON_PTR_ARRAY_ACCESS(InputFile)
QUILLON_PTR_ARRAY_ACCESS(InputStream)
QUILLON_PTR_ARRAY_ACCESS(InputFilter)
QUILLON_PTR_ARRAY_ACCESS(FilterGraph)
QUILLON_PTR_ARRAY_ACCESS(OutputFile)
QUILLON_PTR_ARRAY_ACCESS(OutputStream)
QUILLON_PTR_ARRAY_ACCESS(OutputFilter)
QUILLON_PTR_ARRAY_ACCESS(Decoder)
#undef QUILLON_PTR_ARRAY_ACCESS

inline PStreamMap PtrIdx(PStreamMap a, int i) { return a + i; }
inline PEncStatsComponent PtrIdx(PEncStatsComponent a, int i) { return a + i; }

// ---------------------------------------------------------------------------
// Small helpers

// The first negative of two results, else 0.
inline int err_merge(int err0, int err1) { return err0 < 0 ? err0 : err1 < 0 ? err1 : 0; }

// Object-move routines of packet and frame thread queues: the source is left
// blank.
void pkt_move(void *dst, void *src);
void frame_move(void *dst, void *src);

// Atomics over plain Integer and Int64 variables shared between stage threads;
// every access is sequentially consistent.
inline void atomic_init(int &a, int v) { a = v; }  // before the variable is shared
inline void atomic_store(int &a, int v) { std::atomic_ref<int>(a).exchange(v); }
inline void atomic_store(int64_t &a, int64_t v) { std::atomic_ref<int64_t>(a).exchange(v); }
inline int atomic_load(int &a) { return std::atomic_ref<int>(a).load(); }
inline int64_t atomic_load(int64_t &a) { return std::atomic_ref<int64_t>(a).load(); }
inline int atomic_fetch_add(int &a, int n) { return std::atomic_ref<int>(a).fetch_add(n); }
inline int64_t atomic_fetch_add(int64_t &a, int64_t n) { return std::atomic_ref<int64_t>(a).fetch_add(n); }

}  // namespace FFmpegHeader
}  // namespace quillon

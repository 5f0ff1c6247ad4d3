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
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Classes.h"
#include "CmdUtils.h"
#include "FFmpegHeaders.h"
#include "w32pthreads.h"

namespace quillon {

// The engine's scheduler and its private encoder record, defined by the
// engine's modules FFmpegSched and FFmpegEnc.
inline namespace FFmpegSched {
struct Scheduler;
}
inline namespace FFmpegEnc {
struct Encoder;
}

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

// The option values collected for one input or output file, or for the
// global group. Option rows address its fields by offset, so it stays a
// standard-layout record; it begins with the fields of TDefaultOptions, so
// the option parser can treat it as one (Owner is a TObject there).
struct TOptionsContext {
  const AVClass *av_class;
  TBaseFFmpeg *Owner;
  TCmdUtilsOpts def_opts;
  Tshow_help_default show_help_default;

  TOptionGroup *g;

  int64_t start_time;
  int64_t start_time_eof;
  int seek_timestamp;
  char *format;

  TSpecifierOptList codec_names;
  TSpecifierOptList audio_ch_layouts;
  TSpecifierOptList audio_channels;
  TSpecifierOptList audio_sample_rate;
  TSpecifierOptList frame_rates;
  TSpecifierOptList max_frame_rates;
  TSpecifierOptList frame_sizes;
  TSpecifierOptList frame_pix_fmts;

  // input options
  int64_t input_ts_offset;
  int loop;
  int rate_emu;
  float readrate;
  double readrate_initial_burst;
  int accurate_seek;
  int thread_queue_size;
  int input_sync_ref;
  int find_stream_info;

  TSpecifierOptList ts_scale;
  TSpecifierOptList dump_attachment;
  TSpecifierOptList hwaccels;
  TSpecifierOptList hwaccel_devices;
  TSpecifierOptList hwaccel_output_formats;
  TSpecifierOptList autorotate;

  // output options
  PStreamMap stream_maps;
  int nb_stream_maps;
  const char **attachments;
  int nb_attachments;

  int chapters_input_file;

  int64_t recording_time;
  int64_t stop_time;
  int64_t limit_filesize;
  float mux_preload;
  float mux_max_delay;
  float shortest_buf_duration;
  int shortest;
  int bitexact;

  int video_disable;
  int audio_disable;
  int subtitle_disable;
  int data_disable;

  // keyed by stream index
  AVDictionary *streamid;

  TSpecifierOptList metadata;
  TSpecifierOptList max_frames;
  TSpecifierOptList bitstream_filters;
  TSpecifierOptList codec_tags;
  TSpecifierOptList sample_fmts;
  TSpecifierOptList qscale;
  TSpecifierOptList forced_key_frames;
  TSpecifierOptList fps_mode;
  TSpecifierOptList force_fps;
  TSpecifierOptList frame_aspect_ratios;
  TSpecifierOptList display_rotations;
  TSpecifierOptList display_hflips;
  TSpecifierOptList display_vflips;
  TSpecifierOptList rc_overrides;
  TSpecifierOptList intra_matrices;
  TSpecifierOptList inter_matrices;
  TSpecifierOptList chroma_intra_matrices;
  TSpecifierOptList top_field_first;
  TSpecifierOptList metadata_map;
  TSpecifierOptList presets;
  TSpecifierOptList copy_initial_nonkeyframes;
  TSpecifierOptList copy_prior_start;
  TSpecifierOptList filters;
  TSpecifierOptList filter_scripts;
  TSpecifierOptList reinit_filters;
  TSpecifierOptList fix_sub_duration;
  TSpecifierOptList fix_sub_duration_heartbeat;
  TSpecifierOptList canvas_sizes;
  TSpecifierOptList pass;
  TSpecifierOptList passlogfiles;
  TSpecifierOptList max_muxing_queue_size;
  TSpecifierOptList muxing_queue_data_threshold;
  TSpecifierOptList guess_layout_max;
  TSpecifierOptList apad;
  TSpecifierOptList discard;
  TSpecifierOptList disposition;
  TSpecifierOptList program_;
  TSpecifierOptList stream_groups;
  TSpecifierOptList time_bases;
  TSpecifierOptList enc_time_bases;
  TSpecifierOptList autoscale;
  TSpecifierOptList bits_per_raw_sample;
  TSpecifierOptList enc_stats_pre;
  TSpecifierOptList enc_stats_post;
  TSpecifierOptList mux_stats;
  TSpecifierOptList enc_stats_pre_fmt;
  TSpecifierOptList enc_stats_post_fmt;
  TSpecifierOptList mux_stats_fmt;
};
using POptionsContext = TOptionsContext *;

static_assert(std::is_standard_layout_v<TOptionsContext>);
static_assert(offsetof(TOptionsContext, av_class) == offsetof(TDefaultOptions, av_class));
static_assert(offsetof(TOptionsContext, Owner) == offsetof(TDefaultOptions, Owner));
static_assert(offsetof(TOptionsContext, def_opts) == offsetof(TDefaultOptions, def_opts));
static_assert(offsetof(TOptionsContext, show_help_default) ==
              offsetof(TDefaultOptions, show_help_default));
static_assert(offsetof(TOptionsContext, g) >= sizeof(TDefaultOptions));

// ---------------------------------------------------------------------------
// The state of one transcoder instance: the command-line tool's globals as
// fields with the tool's defaults, the storage of the instance's option
// table, and the time-outs with the I/O interrupt callbacks. Fields marked
// "shared" are read by other threads without a lock.

constexpr int COptionDefCapacity = 2024;

class TBaseFFmpeg : public TObject {
 public:
  TBaseFFmpeg();
  ~TBaseFFmpeg() override;
  TBaseFFmpeg(const TBaseFFmpeg &) = delete;
  TBaseFFmpeg &operator=(const TBaseFFmpeg &) = delete;

  virtual int GetVideoHookBitsPixel() = 0;
  virtual void SetVideoHookBitsPixel(int Value) = 0;

  const std::string &LastErrMsg() const { return FLastErrMsg; }
  int64_t OutputDuration() const { return FOutputDuration; }
  int VideoHookBitsPixel() { return GetVideoHookBitsPixel(); }

  FILE *Fvstats_file = nullptr;
  int Fnb_output_dumped = 0;
  AVIOContext *Fprogress_avio = nullptr;
  PPInputFile Finput_files = nullptr;
  int Fnb_input_files = 0;
  PPOutputFile Foutput_files = nullptr;
  int Fnb_output_files = 0;
  PPFilterGraph Ffiltergraphs = nullptr;
  int Fnb_filtergraphs = 0;
  PPDecoder Fdecoders = nullptr;
  int Fnb_decoders = 0;
  int Ftranscode_init_done = 0;
  int64_t Fcopy_ts_first_pts = AV_NOPTS_VALUE;
  int64_t Flast_time = -1;
  int Ffirst_report = 1;
  int Fwant_sdp = 1;
  PEncStatsFile Fenc_stats_files = nullptr;
  int Fnb_enc_stats_files = 0;
  PHWDevice Ffilter_hw_device = nullptr;  // a reference of this instance's (FFmpegHW)
  char *Fvstats_filename = nullptr;
  float Fdts_delta_threshold = 10.0f;
  float Fdts_error_threshold = 108000.0f;
  TVideoSyncMethod Fvideo_sync_method = VSYNC_AUTO;
  float Fframe_drop_threshold = 0.0f;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fcopy_ts = 0;
  int Fstart_at_zero = 0;
  int Fcopy_tb = -1;
  int Fdebug_ts = 0;
  int Fexit_on_error = 0;
  int Fabort_on_flags = 0;
  int Fprint_stats = -1;
  float Fmax_error_rate = 2.0f / 3.0f;
  char *Ffilter_nbthreads = nullptr;
  int Ffilter_complex_nbthreads = 0;
  int Fvstats_version = 2;
  int Fauto_conversion_filters = 1;
  int64_t Fstats_period = 500000;
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fignore_unknown_streams = 0;
  int Fcopy_unknown_streams = 0;
  int Frecast_media = 0;

  std::string FCmdOptions;
  char **FCmdLineBuf = nullptr;  // owned (std::free)
  Scheduler *Fsch = nullptr;
  TOptionDef _OptionDef[COptionDefCapacity] = {};
  TOptionDef *FOptionDef = _OptionDef;
  int64_t FPreviewInterval = 100000;
  std::atomic<int> Frate_emu_on_the_fly{0};  // shared
  std::atomic<bool> FBroken{false};          // shared
  std::atomic<bool> FLooping{false};         // shared
  std::string FLastErrMsg;
  std::atomic<bool> FShowDupOrDrop{false};    // shared
  std::atomic<int64_t> FTotalPauseTime{0};    // shared
  std::atomic<int> FReadTimeout{30000};      // shared; milliseconds, below 1: off
  std::atomic<int> FWriteTimeout{30000};     // shared; milliseconds, below 1: off
  std::atomic<int64_t> FLastRead{0};         // shared; INT64_MAX: not armed
  std::atomic<int64_t> FLastWrite{0};        // shared; INT64_MAX: not armed
  AVIOInterruptCB FReadCallback;
  AVIOInterruptCB FWriteCallback;
  int64_t FInputDuration = 0;
  int64_t FOutputDuration = 0;
};

// FFmpeg's interrupt callbacks; opaque is the instance. 1 aborts the blocking
// operation, 0 lets it go on.
int read_interrupt_cb(void *opaque) noexcept;
int write_interrupt_cb(void *opaque) noexcept;

// Stores into *outvar the value of the last entry of o's per-stream list named
// by key ("<field>_i", "_str", "_i64" or "_dbl") whose specifier matches st.
// Returns 0, or the negative result of the specifier check. The outvar's type
// must be the key's kind; an unknown key raises FFmpegException.
int MATCH_PER_STREAM_OPT(const char *key, int *outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o);
int MATCH_PER_STREAM_OPT(const char *key, int64_t *outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o);
int MATCH_PER_STREAM_OPT(const char *key, double *outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o);
int MATCH_PER_STREAM_OPT(const char *key, char **outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o);
int MATCH_PER_STREAM_OPT(const char *key, const char **outvar, AVFormatContext *s, AVStream *st,
                         TOptionsContext *o);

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

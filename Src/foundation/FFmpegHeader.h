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
#include "AVHeaders.h"
#include "FFUtils.h"
#include "IOThreadMask.h"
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

// Bits of TDecoderOpts.flags.
constexpr int DECODER_FLAG_FIX_SUB_DURATION = 1 << 0;  // -fix_sub_duration
constexpr int DECODER_FLAG_TS_UNRELIABLE = 1 << 1;     // the input's time stamps are not to be trusted
constexpr int DECODER_FLAG_FRAMERATE_FORCED = 1 << 2;  // TDecoderOpts.framerate overrides the stream's
constexpr int DECODER_FLAG_TOP_FIELD_FIRST = 1 << 3;   // -top 1 given for the input
constexpr int DECODER_FLAG_SEND_END_TS = 1 << 4;       // the decoder reports the time stamp its input ended at

// A decoder's result when more of its packets failed to decode than
// -max_error_rate allows.
constexpr int FFMPEG_ERROR_RATE_EXCEEDED = FFERRTAG('E', 'R', 'E', 'D');

// Markers in AVPacket.opaque of packets handed to a decoder.
constexpr intptr_t PKT_OPAQUE_SUB_HEARTBEAT = 1;     // a heartbeat asking for the current subtitle to be split
constexpr intptr_t PKT_OPAQUE_FIX_SUB_DURATION = 2;  // carries the time stamp that ends the previous subtitle

// Markers in AVFrame.opaque of frames handed to a filter graph.
constexpr intptr_t FRAME_OPAQUE_SUB_HEARTBEAT = 1;  // a subtitle heartbeat for sub2video
constexpr intptr_t FRAME_OPAQUE_EOF = 2;            // the end of the source's stream, with its parameters
constexpr intptr_t FRAME_OPAQUE_SEND_COMMAND = 3;   // a filter command on a graph's control input

// Selectors in TOutputStream.enc_timebase.num (-enc_time_base); a positive
// numerator is the time base itself, 0 none.
constexpr int ENC_TIME_BASE_DEMUX = -1;   // the decoder's time base of the frame
constexpr int ENC_TIME_BASE_FILTER = -2;  // the time base the filter graph gives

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
  const AVClass *class_;         // logging class; lines name the file "in#N"
  int index;                     // position in the instance's input list
  AVFormatContext *ctx;          // the opened demuxer context
  int64_t input_ts_offset;       // -itsoffset, microseconds
  int input_sync_ref;            // -isync: input to sync with; -1: none
  int64_t start_time_effective;  // start of the streams in use, microseconds
  int64_t ts_offset;             // added to every time stamp read, microseconds
  int64_t start_time;            // -ss, microseconds; AV_NOPTS_VALUE: not given
  PPInputStream streams;         // the streams known when the file was opened
  int nb_streams;
};

// One stream of an input.
struct TInputStream {
  const AVClass *class_;
  PInputFile file_;
  int index;
  AVStream *st;
  int user_set_discard;    // -discard: the AVDiscard the user asked for
  AVCodecParameters *par;  // the stream's parameters, owned by the stream
  PDecoder decoder;        // nil when the stream is not decoded
  const AVCodec *avdec;    // decoder chosen by -c or by codec id
  AVRational framerate;    // -r given for the input; 0/0: none
  int top_field_first;     // -top; -1: as coded
  int autorotate;          // apply the display matrix when filtering
  int fix_sub_duration;    // -fix_sub_duration
  PPInputFilter filters;   // filter inputs that this stream feeds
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
  uint64_t frames_decoded;   // frames out of the decoder
  uint64_t samples_decoded;  // audio samples out of the decoder
  uint64_t decode_errors;    // decoding errors met
};

// What the engine passes when it opens a decoder.
struct TDecoderOpts {
  int flags;                            // DECODER_FLAG_* bits
  char *name;                           // log name of the decoder
  void *log_parent;                     // logging context the decoder's lines name as parent
  const AVCodec *codec;
  const AVCodecParameters *par;         // parameters of the stream decoded
  THWAccelID hwaccel_id;                // -hwaccel: none, auto or a device type
  AVHWDeviceType hwaccel_device_type;   // with HWACCEL_GENERIC
  char *hwaccel_device;                 // -hwaccel_device: device name or spec
  AVPixelFormat hwaccel_output_format;  // -hwaccel_output_format
  AVRational time_base;                 // time base of the packets sent
  AVRational framerate;                 // forced frame rate (DECODER_FLAG_FRAMERATE_FORCED)
};

// Bits of TInputFilterOptions.flags.
constexpr uint32_t IFILTER_FLAG_AUTOROTATE = 1 << 0;
constexpr uint32_t IFILTER_FLAG_REINIT = 1 << 1;
constexpr uint32_t IFILTER_FLAG_CFR = 1 << 2;

struct TInputFilter {
  PFilterGraph graph;
  char *name;
};

// What a decoder or demuxer stream asks of the filter input it feeds.
struct TInputFilterOptions {
  int64_t trim_start_us;  // frames before this time are trimmed; AV_NOPTS_VALUE: none
  int64_t trim_end_us;    // frames from this time on are trimmed; INT64_MAX: none
  char *name;             // the source's name, for the filter's log lines
  AVRational framerate;   // the source's frame rate; 0/0: unknown
  int sub2video_width;    // canvas of subtitles rendered as video
  int sub2video_height;
  uint32_t flags;         // the filter input's option bits
  AVFrame *fallback;      // parameters used when no frame ever arrives
};

struct TOutputFilter {
  POutputStream ost;       // the stream it feeds; nil until bound
  PFilterGraph graph;      // the graph it belongs to
  char *name;              // for log lines
  char *linklabel;         // label in a complex graph's description, nil when unlabelled
  AVMediaType type_;
  int64_t nb_frames_dup;   // frames duplicated by frame-rate conversion
  int64_t nb_frames_drop;  // frames dropped by frame-rate conversion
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

// The state of -force_key_frames for one output stream.
struct TKeyframeForceCtx {
  int type_;                             // how key frames are forced: times, expression or source
  int64_t ref_pts;                       // time stamp the forced times count from
  int64_t *pts;                          // forced times, in the encoder's time base
  int nb_pts;
  int index;                             // next entry of pts
  AVExpr *pexpr;                         // the parsed "expr:" form
  double expr_const_values[FKF_NB + 1];  // the expression's variables, by Tforced_keyframes_const
  int dropped_keyframe;                  // a source key frame was dropped before encoding
};

// TKeyframeForceCtx.type_: key frames where the source has them.
constexpr int KF_FORCE_SOURCE = 1;

struct TEncStatsComponent {
  TEncStatsType type_;
  uint8_t *str;
  size_t str_len;
};

// One statistics file of an output stream (-stats_enc_pre and the others).
// Several writers of one task may name the same path: they share the file
// and its lock, which the task's file list owns (TEncStatsFile). A writer
// holds *lock for each whole line it writes.
struct TEncStats {
  PEncStatsComponent components;  // the parsed line format
  int nb_components;
  AVIOContext *io;                // the file, shared by the streams that name it
  pthread_mutex_t *lock;          // the file's lock; not owned
  int lock_initialized;           // lock and io are set
};

// One statistics file that the instance has opened, with the lock that every
// writer of the file holds (allocated with the entry, so its address stays
// while the list grows; freed when the files are closed).
struct TEncStatsFile {
  char *path;
  AVIOContext *io;
  pthread_mutex_t *lock;
};

// One stream of an output file.
struct TOutputStream {
  const AVClass *class_;          // logging class; lines name the stream "%cost#F:S"
  AVMediaType type_;
  POutputFile file_;              // the file that holds the stream
  int index;                      // position in the file's streams
  AVCodecParameters *par_in;      // parameters of the packets handed to the muxer (before bitstream filters)
  PInputStream ist;               // the source stream; nil for attachments and complex-graph outputs
  AVStream *st;                   // the muxer's stream
  AVRational enc_timebase;        // -enc_time_base; 0/0: the encoder's default
  Encoder *enc;                   // the encoder stage; nil for stream copy
  AVCodecContext *enc_ctx;        // the encoder's codec context; nil for stream copy
  AVRational frame_rate;          // -r; 0/0: from the source
  AVRational max_frame_rate;      // -fpsmax; 0/0: no limit
  TVideoSyncMethod vsync_method;  // -fps_mode
  int is_cfr;                     // constant frame rate output
  int force_fps;                  // -force_fps: keep frame_rate even where the encoder lists others
  int top_field_first;            // -top; -1: as the source
  int autoscale;                  // scale every frame to the first frame's size
  int bitexact;                   // -bitexact for this stream
  int bits_per_raw_sample;        // -bits_per_raw_sample; 0: from the source
  AVRational frame_aspect_ratio;  // -aspect; 0/0: not given
  TKeyframeForceCtx kf;           // -force_key_frames
  char *logfile_prefix;           // -passlogfile: prefix of the two-pass log file
  AVIOContext *logfile2pass;      // the two-pass log file while it is open
  POutputFilter filter;           // the filter output that feeds the encoder; nil for stream copy
  AVDictionary *encoder_opts;     // AVOptions for the encoder
  AVDictionary *sws_dict;         // options of the scaler inserted in its filter graph
  AVDictionary *swr_opts;         // options of the resampler inserted in its filter graph
  char *apad;                     // -apad: arguments of the padding filter
  char *attachment_filename;      // -attach: the file whose content the stream carries
  int keep_pix_fmt;               // -pix_fmt '+': no pixel format conversion
  int64_t packets_written;        // packets handed to the muxer
  int64_t frames_encoded;         // frames handed to the encoder
  int64_t samples_encoded;        // audio samples handed to the encoder
  int quality;                    // quality of the last packet, for the statistics line
  TEncStats enc_stats_pre;        // -stats_enc_pre: frames before encoding
  TEncStats enc_stats_post;       // -stats_enc_post: packets after encoding
  uint32_t fix_sub_duration_heartbeat;  // split subtitles at this stream's random access points
};

struct TOutputFile {
  const AVClass *class_;           // logging class; lines name the file "out#N"
  int index;                       // position in the instance's output list
  const AVOutputFormat *format;    // the muxer
  char *url;                       // as given on the command line
  PPOutputStream streams;
  int nb_streams;
  int64_t recording_time;  // microseconds
  int64_t start_time;      // microseconds
  int shortest;            // -shortest: end with the shortest stream
  int bitexact;            // -bitexact for the muxer
};

// One -map entry.
struct TStreamMap {
  int disabled;      // a negative map removed it
  int file_index;    // input file
  int stream_index;  // stream in that file
  char *linklabel;   // a complex graph's output label in place of an input stream
};

// One hardware device of the process-wide list (module FFmpegHW).
struct THWDevice {
  char *name;  // owned by the list
  AVHWDeviceType type_;
  AVBufferRef *device_ref;
};

// What the decoder said of a frame.
struct Tfrom_decoder {
  uint64_t frame_num;  // frames output by the decoder before this one
  int64_t pts;         // the decoder's time stamp, in tb
  AVRational tb;
};

// What travels with a frame or packet as its opaque reference.
struct TFrameData {
  int64_t dts_est;                          // the demuxer's estimated dts, microseconds, for missing time stamps
  Tfrom_decoder dec;
  AVRational frame_rate_filter;             // frame rate at the filter graph's output
  int bits_per_raw_sample;                  // as the source coded it
  int64_t wallclock[LATENCY_PROBE_NB + 1];  // wall-clock time at each stage, by TLatencyProbe
  AVCodecParameters *par_enc;               // the encoder's parameters, on its first packet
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
  // Writes the SDP of this instance's "rtp" outputs to filename, or to the
  // log when filename is nullptr: 0 or a negative FFmpeg error code. The
  // instance's scheduler calls it once every muxer is initialised, on the
  // thread that readied the last one. The transcoder implements it; this
  // one has no outputs to describe and answers AVERROR(ENOSYS).
  virtual int PrintSdp(const char *filename);

  const std::string &LastErrMsg() const { return FLastErrMsg; }
  int64_t OutputDuration() const { return FOutputDuration; }
  int VideoHookBitsPixel() { return GetVideoHookBitsPixel(); }

  AVIOContext *Fvstats_file = nullptr;
  pthread_mutex_t Fvstats_lock;  // guards the opening of Fvstats_file and each line written to it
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
  const TOptionDef *FOptionDef = _OptionDef;  // the option table (FFmpegOpt)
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
  // Where the instance's I/O stands against the transcode loop, for the
  // write callback's stop rule (TIOPhase).
  std::atomic<int> FIOPhase{0};       // shared
  std::atomic<int64_t> FStopTime{0};  // shared; av_gettime_relative of the first stop, 0: none
  // One of the interrupt callbacks ended an operation (a time-out or a stop)
  // since the last parse or Start.
  std::atomic<bool> FInterrupted{false};  // shared

  // The stop request: FStopTime (kept from the first stop), then FBroken.
  void MarkBroken() noexcept;
};

// FIOPhase: before the transcode loop (the parse, the start up to the loop),
// while it runs, and after it (the flushes, the trailers, the clean-up, and
// a task that is being freed).
enum TIOPhase { ipBeforeLoop, ipInLoop, ipAfterLoop };

// FFmpeg's interrupt callbacks; opaque is the instance. 1 aborts the blocking
// operation, 0 lets it go on.
int read_interrupt_cb(void *opaque) noexcept;
int write_interrupt_cb(void *opaque) noexcept;
// How many times read_interrupt_cb has aborted an operation on the calling
// thread: a reader compares it before and after a read to learn whether the
// read was cut short.
unsigned read_interrupt_aborts() noexcept;

// For its lifetime, the calling thread does I/O of the instance: SIGPIPE is
// blocked (TIOThreadMask), and with AFallback the URLs that FFmpeg's file,
// pipe and fd protocols open on this thread without a callback of their own
// (filters that open a file by name) ask the instance's callbacks. Nests:
// the thread's previous fallback comes back when the scope ends.
class TIOThreadScope {
 public:
  explicit TIOThreadScope(TBaseFFmpeg &AOwner, bool AFallback = false);
  ~TIOThreadScope();
  TIOThreadScope(const TIOThreadScope &) = delete;
  TIOThreadScope &operator=(const TIOThreadScope &) = delete;

 private:
  TIOThreadMask FMask;
  bool FFallback;
  TBaseFFmpeg *FOuter = nullptr;  // the thread's fallback owner before this scope
};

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

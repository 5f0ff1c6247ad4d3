// The transcoder instance: one transcoding task of the engine, with its own
// state, so that several tasks run side by side in one process. It is the
// counterpart of FFmpeg's fftools/ffmpeg.c: the command line is parsed and
// the inputs are opened on the caller's thread (ParseOptions); the run
// (transcode) goes on a conversion thread of its own or in the caller
// (Start); a stop request, pause and resume may come from any thread; the end
// of the task is reported exactly once (OnTerminate).
//
// Threads: ParseOptions on the caller's thread; DoConvert, transcode,
// print_report and DoTerminate on the conversion thread (or the caller of a
// foreground Start); the stage threads of the scheduler run the pipeline and
// call the hooks and previews; Stop, Pause and Resume from any thread.
//
// Owns: the scheduler, every record reachable from the file, graph and
// decoder arrays, the command-line buffer, the audio ring and player, the
// converters, preview state and hook buffers, the conversion thread and the
// terminate thread; all are freed (threads joined) by the destructor.
//
// The header also declares, as fftools' ffmpeg.h does, the routines the
// stages call on each other and that the instance calls. It includes no
// stage header: stage-private records (Demuxer, Muxer, the filter and
// decoder records) live in the stage files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CircularBuffer.h"
#include "Classes.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"
#include "SyncObjs.h"
#include "WavePlay.h"

struct SwrContext;

namespace quillon {

inline namespace Graphics {
class TBitmap;
}
// Defined by the modules FormatConvert and Previewer.
inline namespace FormatConvert {
class TFormatConverter;
}
inline namespace Previewer {
class TPreviewer;
}
class TCustomFFmpeg;

inline namespace FFmpegSched {
struct Scheduler;
}
inline namespace FFmpegEnc {
struct Encoder;
}

inline namespace FFmpeg {

// ---------------------------------------------------------------------------
// Events of a task; Sender is the task.

// Progress (every stats period and once at the end).
using TFFmpegProgressEvent =
    std::function<void(TObject *Sender, int ReportIndex, int FrameNumber, int FPS, float Quality, float BitRate,
                       int64_t CurrentSize, int64_t CurrentDuration, int64_t TotalDuration)>;
// A preview bitmap of a frame about to be encoded.
using TPreviewBitmapEvent = std::function<void(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS)>;
// A video frame as a bitmap; AUpdate: the bitmap was changed and goes back
// into the frame; AStopHook: no more calls of this hook.
using TVideoHookEvent = std::function<void(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                           bool &AUpdate, bool &AStopHook)>;
// A video frame as a raw picture.
using TFrameHookEvent = std::function<void(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                           int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;
// An audio frame; ASize the frame's first line size. APTS: on the input side
// as decoded (the stream's time base), on the output side in microseconds.
using TAudioHookEvent = std::function<void(TObject *Sender, AVFrame *AFrame, int64_t APTS, int ASize,
                                           int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
// Raised on the parsing thread just before an input's streams are probed.
using TBeforeFindStreamInfoEvent = std::function<void(TObject *Sender, AVFormatContext *AFormatContext)>;

// Preview converter, built-in preview window and the time stamps of the
// throttled preview (av_gettime_relative; both 0 after a reset).
struct TPreviewState {
  TFormatConverter *Converter = nullptr;
  // Shared so that a delivery in progress keeps it alive while the preview
  // flags free it.
  std::shared_ptr<TPreviewer> Previewer;
  int64_t LastTime = 0;
  int64_t CurTime = 0;
};

// The format of the audio preview: as last seen with the resampler that
// converts it, or as opened on the device.
struct TPreviewAudioFormat {
  AVChannelLayout Layout = {};
  int SampleFmt = 0;
  int SampleRate = 0;
  SwrContext *Swr = nullptr;
};

// A picture buffer of the frame hooks: grows, never shrinks.
struct THookBuffer {
  uint8_t *Buf = nullptr;
  int64_t Size = 0;
};

// Runs DoConvert of its owner; the owner starts it once it holds it.
class TConvertThread : public TThread {
 public:
  explicit TConvertThread(TCustomFFmpeg *AOwner);

 protected:
  void Execute() override;

 private:
  TCustomFFmpeg *FOwner;
};

// Runs DoTerminate of its owner (a task stopped before it ran); the owner
// starts it once it holds it.
class TDoTerminateThread : public TThread {
 public:
  explicit TDoTerminateThread(TCustomFFmpeg *AOwner);

 protected:
  void Execute() override;

 private:
  TCustomFFmpeg *FOwner;
};

}  // namespace FFmpeg

// ---------------------------------------------------------------------------

class TCustomFFmpeg : public TBaseFFmpeg {
 public:
  TCustomFFmpeg();
  // Fires OnFree, stops the run and waits for it (and for a terminate
  // thread), cleans up and frees everything. May be called from OnTerminate
  // on the conversion or terminate thread: the thread then finishes on its
  // own without touching the task again. Any other call on the task's own
  // running thread is a programming error and stops the process.
  ~TCustomFFmpeg() override;

  // --- hooks and previews (built by the hooks and previews module)
  int GetVideoHookBitsPixel() override;
  void SetVideoHookBitsPixel(int Value) override;
  void SetPreviewFlags(uint8_t AFlags);
  void ApplyPreviewFlags(uint8_t AFlags);
  void DoVideoHook(bool AInput, TFormatConverter *AConverter, bool &ABitmapValid, int AFrameNumber, int64_t APTS,
                   AVCodecContext *ACodecContext, TAVPicture *APicture);
  void DoPreview(TAVPicture *APicture, AVCodecContext *ACodecContext, int AFrameNumber, int64_t APTS,
                 bool ABitmapValid);
  // Takes FLock itself; frees the previewer outside it.
  void ResetPreviewState();

  // --- the task
  // Parses a command line ("[options] [[infile options] -i infile]...
  // {[outfile options] outfile}...") and opens every input and output, on
  // the calling thread. >= 0 on success, else a negative FFmpeg error code
  // or -1; the error text is appended to LastErrMsg. A task parses once,
  // before Start: a second call, or one after Start, returns -1 with its
  // own text as LastErrMsg and changes nothing else (the first parse's
  // outcome, files and scheduler stay).
  int ParseOptions(const std::string &ACmdLine);
  // The callback of parse_cmdline (element 0 is the first argument).
  int ParseArgv(int argc, char **argv);
  // Runs the task on a new conversion thread (AUseThread) or in the caller.
  // Nothing when it runs or has ended; a task runs at most once. A task
  // without an output, or whose parse failed, is not run: it is cleaned
  // up and ends at once on the caller's thread with that error as its
  // exception.
  void Start(bool AUseThread);
  // Requests the end of a run (a task that never ran reports its end from a
  // terminate thread); with AWait, waits for it, serving the main-thread
  // queue when called on the main thread. A wait from the run's own thread
  // returns at once; a handler that the run waits for must not wait.
  void Stop(bool AWait);
  // The stop request of a run: the scheduler's stop request (which ends any
  // pause for good) and FBroken, which the interrupt callbacks read; with
  // AWait, the wait for the run's end.
  void DoStop(bool AWait);
  // Pause and resume a started run; nothing otherwise.
  void Pause();
  void Resume();
  // The run itself: transcode, clean-up, end notification.
  void DoConvert();
  // The end-of-task notification.
  void DoTerminate();
  // Frees every per-run FFmpeg object, the scheduler included.
  virtual void Cleanup();
  // Logs AMsg and keeps it as the exception that ended the run
  // (ExceptionOccurred, ExceptionMsg); any thread.
  void RecordException(const std::string &AMsg);

  // The scheduler's owner: the SDP of this task's "rtp" outputs
  // (print_sdp).
  int PrintSdp(const char *filename) override;

  // --- routines kept from fftools
  // Starts the scheduler, reports progress until it ends or a stop is
  // requested, stops it and writes the trailers. Finished is set only when
  // no stop was requested and neither the scheduler nor any trailer (with
  // its empty-output check) failed; the first error's text is appended to
  // LastErrMsg. On the main thread the waits serve the main-thread queue.
  int transcode(Scheduler *sch);
  void ffmpeg_cleanup();
  void print_report(bool is_last, int64_t timer_start, int64_t cur_time, int64_t pts);
  void print_stream_maps();
  // The stream after prev (or the first), over the files in index order.
  PInputStream ist_iter(PInputStream prev);
  POutputStream ost_iter(POutputStream prev);

  // AVERROR_OPTION_NOT_FOUND (logged) when m still holds an option.
  static int check_avoptions(AVDictionary *m);
  // Removes from *a every key of b.
  static void remove_avoptions(AVDictionary **a, AVDictionary *b);
  // Makes *dst a reference to a TFrameData (writable when asked).
  static int frame_data_ensure(AVBufferRef **dst, int writable);
  // The side record of a frame or packet, or nil without memory.
  static PFrameData frame_data(AVFrame *frame);
  static const TFrameData *frame_data_c(AVFrame *frame);
  static PFrameData packet_data(AVPacket *pkt);

  // --- state after the end
  bool Finished() const { return FFinished.load(); }
  bool Terminated() const { return FTerminated.load(); }
  bool Running() const { return FRunning.load(); }
  bool ExceptionOccurred() const { return FExceptionOccurred.load(); }
  std::string ExceptionMsg() const;
  int Paused() const { return FPaused.load(); }

  // --- events
  const TFFmpegProgressEvent &OnProgress() const { return FOnProgress; }
  void SetOnProgress(TFFmpegProgressEvent Value) { FOnProgress = std::move(Value); }
  const TPreviewBitmapEvent &OnPreviewBitmap() const { return FOnPreviewBitmap; }
  void SetOnPreviewBitmap(TPreviewBitmapEvent Value) { FOnPreviewBitmap = std::move(Value); }
  const TNotifyEvent &OnTerminate() const { return FOnTerminate; }
  void SetOnTerminate(TNotifyEvent Value) { FOnTerminate = std::move(Value); }
  const TNotifyEvent &OnFree() const { return FOnFree; }
  void SetOnFree(TNotifyEvent Value) { FOnFree = std::move(Value); }
  const TBeforeFindStreamInfoEvent &OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo; }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) { FOnBeforeFindStreamInfo = std::move(Value); }

  // Fields, in the design's order. "shared": read or written by other
  // threads without a lock.
  std::atomic<bool> FPreviewAudio{false};  // shared
  std::atomic<int> FAudioCallbackCount{0};  // shared with the player's refill thread
  // The audio preview's player, resampler and buffer, used by the task's
  // audio encoder threads one frame at a time.
  std::mutex FAudioPreviewLock;
  std::unique_ptr<TCircularBuffer> FAudioBuffer;
  std::unique_ptr<TWavePlayer> FWavePlayer;
  uint8_t *FResampleBuf = nullptr;
  unsigned FResampleBufSize = 0;
  TPreviewAudioFormat FAudioSrcFormat;
  TPreviewAudioFormat FAudioDstFormat;
  int64_t FPauseTime = 0;                  // under FRunLock
  std::atomic<bool> FFinished{false};      // shared
  std::atomic<bool> FTerminated{false};    // shared
  uint8_t FPreviewFlags = 0;               // under FLock
  THookBuffer FInputHookBuf;              // under FInputHookLock
  std::mutex FInputHookLock;               // the input hooks of the task's decoder threads, one frame at a time
  THookBuffer FOutputHookBuf;
  TFormatConverter *FHookConverter = nullptr;  // owned
  TPreviewState FPreviewState;             // under FLock; its converter and previewer owned
  // The preview converter's use (output-side video hooks and previews) by the
  // task's encoder threads, one frame at a time; also guards clearing the
  // output-side hook sinks.
  std::mutex FPreviewConvertLock;
  // A previewer freed by a change of the flags, released once FLock is
  // left (its window is freed on the main thread).
  std::shared_ptr<TPreviewer> FRetiredPreviewer;  // under FLock
  // The clock of the preview interval (microseconds); empty: av_gettime_relative.
  std::function<int64_t()> FPreviewClock;
  TVideoHookEvent FOnVideoInputHook;
  TVideoHookEvent FOnVideoOutputHook;
  TFrameHookEvent FOnFrameInputHook;
  TFrameHookEvent FOnFrameOutputHook;
  TAudioHookEvent FOnAudioInputHook;
  TAudioHookEvent FOnAudioOutputHook;
  TEvent FConvertingEvent{true, true};     // not signalled while a run goes on
  TEvent FTerminatingEvent{true, true};    // not signalled while the terminate thread delivers
  std::atomic<int> FPaused{-1};            // shared; -1 never started, 0 running, 1 paused
  bool FPreviewFlagsChanged = false;       // under FLock
  TCriticalSection FLock;
  std::atomic<bool> FRunning{false};       // shared
  std::atomic<bool> FExceptionOccurred{false};  // shared
  std::string FExceptionMsg;               // under FRunLock
  TPreviewBitmapEvent FOnPreviewBitmap;
  TFFmpegProgressEvent FOnProgress;
  TNotifyEvent FOnTerminate;
  TNotifyEvent FOnFree;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;

 private:
  friend class FFmpeg::TConvertThread;
  friend class FFmpeg::TDoTerminateThread;

  // Where the end notification is being delivered; the destructor marks it
  // when it runs inside that delivery (from OnTerminate).
  struct TDelivery {
    std::thread::id Thread;
    bool OwnerGone = false;
  };

  // The hooks and previews module's share of construction and destruction:
  // the two converters.
  void CreateConverters();
  void FreeConverters();

  // DoConvert (without ATranscode only its clean-up and end notification);
  // false when the task was freed by its own OnTerminate.
  bool RunConvert(bool ATranscode = true);
  // DoTerminate with its exception handling; false when the task was freed
  // by its own OnTerminate (nothing of it may be touched then).
  bool DeliverTerminate();
  // Waits until AEvent is set, serving the main-thread queue when called on
  // the main thread.
  void WaitServing(TEvent &AEvent);

  mutable std::mutex FRunLock;  // Start/Stop decisions, the scheduler's lifetime, pause times, FExceptionMsg
  // The outcome of the task's one ParseOptions: a task whose parse failed
  // (an exception included) never runs; Start ends it with the parse's error
  // text.
  bool FParseFailed = false;   // under FRunLock
  std::string FParseErrMsg;    // under FRunLock
  std::atomic<bool> FParseCalled{false};  // ParseOptions has been called
  std::atomic<bool> FTerminatePending{false};
  std::unique_ptr<TConvertThread> FConvertThread;
  std::unique_ptr<TDoTerminateThread> FTerminateThread;
  std::atomic<TDelivery *> FDelivery{nullptr};
  std::atomic<std::thread::id> FRunThread{};  // the thread that runs DoConvert, while it does
};

inline namespace FFmpeg {

// ---------------------------------------------------------------------------
// Routines that the stages call on each other and that the task calls.
// Integer results are 0 (or an index) or a negative FFmpeg error code.

// Option table and parse driver (FFmpegOpt).
void options(TCustomFFmpeg *Self);
int ffmpeg_parse_options(TCustomFFmpeg *Self, int argc, char **argv, Scheduler *sch);
void init_options(TCustomFFmpeg *Self, TOptionsContext *o);
void uninit_options(TCustomFFmpeg *Self, TOptionsContext *o);
void show_usage();

// Inputs (FFmpegDemux).
int ifile_open(TCustomFFmpeg *Self, TOptionsContext *o, const char *filename, Scheduler *sch);
void ifile_close(PInputFile *pf);
// The scheduler index an output stream connects to: the decoder's when it is
// encoded, else the demuxer stream's.
int ist_output_add(TCustomFFmpeg *Self, PInputStream ist, POutputStream ost);
// The decoder's scheduler index.
int ist_filter_add(TCustomFFmpeg *Self, PInputStream ist, PInputFilter ifilter, int is_simple,
                   TInputFilterOptions *opts);
PInputStream ist_find_unused(TCustomFFmpeg *Self, AVMediaType type);

// Decoders (FFmpegDec).
int dec_init(TCustomFFmpeg *Self, PDecoder *pdec, Scheduler *sch, AVDictionary **dec_opts, const TDecoderOpts *o,
             AVFrame *param_out);
int dec_create(TCustomFFmpeg *Self, TOptionsContext *o, const char *arg, Scheduler *sch);
int dec_filter_add(PDecoder dec, PInputFilter ifilter, TInputFilterOptions *opts);
void dec_free(PDecoder *pdec);

// Filter graphs (FFmpegFilter); fg_create takes ownership of graph_desc.
int fg_create(TCustomFFmpeg *Self, PFilterGraph *pfg, char *graph_desc, Scheduler *sch);
int init_simple_filtergraph(TCustomFFmpeg *Self, PInputStream ist, POutputStream ost, char *graph_desc,
                            Scheduler *sch, unsigned sched_idx_enc);
int fg_finalise_bindings(TCustomFFmpeg *Self, PFilterGraph fg);
int ofilter_bind_ost(TCustomFFmpeg *Self, POutputFilter ofilter, POutputStream ost, unsigned sched_idx_enc);
void fg_free(PFilterGraph *pfg);
int filtergraph_is_simple(const TFilterGraph *fg);

// Encoders (FFmpegEnc).
int enc_alloc(Encoder **penc, const AVCodec *codec, Scheduler *sch, unsigned sch_idx);
void enc_free(Encoder **penc);
// The scheduler's open callback; opaque is the output stream.
int enc_open(void *opaque, const AVFrame *frame);
int encoder_thread(void *arg);
int enc_loopback(Encoder *enc);
void enc_stats_write(POutputStream ost, TEncStats *es, const AVFrame *frame, const AVPacket *pkt,
                     uint64_t frame_num);

// Outputs (FFmpegMuxInit, FFmpegMux).
int of_open(TCustomFFmpeg *Self, TOptionsContext *o, const char *filename, Scheduler *sch);
int of_stream_init(POutputFile of, POutputStream ost);
int of_write_trailer(POutputFile of);
void of_free(POutputFile *pof);
int64_t of_filesize(POutputFile of);
int of_enc_stats_close(TCustomFFmpeg *Self);
// Writes the SDP of the owner's outputs (to filename, or to the log).
int print_sdp(TCustomFFmpeg *owner, const char *filename);
TCustomFFmpeg *ost_owner(POutputStream ost);

}  // namespace FFmpeg
}  // namespace quillon

#include "FFmpeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpegHW.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"
#include "SwResampleStubs.h"

namespace quillon {

#define FFMPEG_ASSERT(cond) QUILLON_ASSERT(cond, "FFmpeg")

namespace {

const char kNoOutput[] = "At least one output file must be specified";
const char kParseFailed[] = "ParseOptions failed";
const char kParsesOnce[] = "A task parses its command line once, before it starts";

void LogTo(TObject *Sender, TLogLevel Level, const std::string &Msg) {
  if (FFLogger) FFLogger->Log(Sender, Level, Msg);
}

// The main thread serves its queue and the GUI's messages; an exception of a
// queued call is logged, not passed on (the caller is waiting for something
// else).
void ServeMainThread(TObject *Sender, uint32_t Timeout) {
  try {
    CheckSynchronize(Timeout);
    MyProcessMessages();
  } catch (const std::exception &e) {
    LogTo(Sender, llError, e.what());
  }
}

// Runs f; on the main thread f runs on a helper thread while the main thread
// keeps serving its queue, so that a stage that hands work to the main thread
// can end.
int CallServingMainThread(TObject *Sender, const std::function<int()> &f) {
  if (!IsMainThread()) return f();
  std::atomic<bool> done{false};
  int ret = 0;
  std::exception_ptr error;
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        ret = f();
      } catch (...) {
        error = std::current_exception();
      }
      done.store(true);
      // Wakes the main thread's wait at once instead of at its next slice.
      try {
        TThread::Queue(nullptr, [] {});
      } catch (...) {
      }
    });
  } catch (const std::system_error &) {
    return f();
  }
  while (!done.load()) ServeMainThread(Sender, 10);
  helper.join();
  ServeMainThread(Sender, 0);
  if (error) std::rethrow_exception(error);
  return ret;
}

void frame_data_free(void *, uint8_t *data) {
  TFrameData *fd = reinterpret_cast<TFrameData *>(data);
  avcodec_parameters_free(&fd->par_enc);
  av_free(data);
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception &x) {
    return x.Message();
  } catch (const std::exception &x) {
    return x.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace

inline namespace FFmpeg {

TConvertThread::TConvertThread(TCustomFFmpeg *AOwner) : FOwner(AOwner) {}

void TConvertThread::Execute() { FOwner->RunConvert(); }

TDoTerminateThread::TDoTerminateThread(TCustomFFmpeg *AOwner) : FOwner(AOwner) {}

void TDoTerminateThread::Execute() {
  if (FOwner->DeliverTerminate()) FOwner->FTerminatingEvent.SetEvent();
}

}  // namespace FFmpeg

// ---------------------------------------------------------------------------
// Life cycle

TCustomFFmpeg::TCustomFFmpeg() {
  FFMPEG_ASSERT(FFLoader && FFLoader->Loaded(CEncoderLibraries));
  options(this);
  FAudioBuffer = std::make_unique<TCircularBuffer>();
  FWavePlayer = std::make_unique<TWavePlayer>();
  FInputDuration = -1;
  FOutputDuration = -1;
  FLastRead.store(INT64_MAX);
  FLastWrite.store(INT64_MAX);
  CreateConverters();
}

TCustomFFmpeg::~TCustomFFmpeg() {
  try {
    if (FOnFree) FOnFree(this);
  } catch (const std::exception &e) {
    LogTo(this, llError, e.what());
  }

  const std::thread::id self = std::this_thread::get_id();
  TDelivery *delivery = FDelivery.load();
  if (delivery && delivery->Thread == self) {
    // Freed by its own OnTerminate: the delivering thread finishes without
    // touching the task again and frees its thread object itself.
    delivery->OwnerGone = true;
    const uint32_t tid = GetCurrentThreadId();
    if (FConvertThread && FConvertThread->ThreadID() == tid) {
      FConvertThread->SetFreeOnTerminate(true);
      (void)FConvertThread.release();
    }
    if (FTerminateThread && FTerminateThread->ThreadID() == tid) {
      FTerminateThread->SetFreeOnTerminate(true);
      (void)FTerminateThread.release();
    }
  } else {
    // Freed from inside its own run (a progress or hook handler): the run
    // would go on with a freed task.
    FFMPEG_ASSERT(FRunThread.load() != self);
    try {
      DoStop(true);
    } catch (const std::exception &e) {
      LogTo(this, llError, e.what());
    }
  }
  try {
    if (FConvertThread) FConvertThread->WaitFor();
    if (FTerminateThread) FTerminateThread->WaitFor();
  } catch (const std::exception &e) {
    LogTo(this, llError, e.what());
  }
  FConvertThread.reset();
  FTerminateThread.reset();

  try {
    // Closing the outputs may still write (to a pipe, say). A task that never
    // ran is stopped here too: what waits on a peer ends like the writes
    // after a stopped run's loop.
    MarkBroken();
    const TIOThreadScope io(*this);
    Cleanup();
  } catch (const std::exception &e) {
    LogTo(this, llError, e.what());
  }
  FreeConverters();
  FWavePlayer.reset();
  FAudioBuffer.reset();
  av_freep(&FResampleBuf);
  FResampleBufSize = 0;
  for (TPreviewAudioFormat *f : {&FAudioSrcFormat, &FAudioDstFormat}) {
    if (f->Swr) swr_free(&f->Swr);
    av_channel_layout_uninit(&f->Layout);
  }
}

std::string TCustomFFmpeg::ExceptionMsg() const {
  std::lock_guard<std::mutex> lk(FRunLock);
  return FExceptionMsg;
}

// ---------------------------------------------------------------------------
// Parsing

int TCustomFFmpeg::ParseOptions(const std::string &ACmdLine) {
  // A task parses once, before it starts. A second parse would free the
  // first one's arguments and meet its scheduler, and a parse after Start
  // would open files for a task that has ended and will never run or end
  // again; either is refused before it touches anything, so that the
  // first parse's outcome, which Start reports, stands.
  if (FParseCalled.exchange(true) || FRunning.load() || FTerminated.load() || FTerminatePending.load()) {
    FLastErrMsg = kParsesOnce;
    return -1;
  }
  // The parse counts as failed until it has returned a success: a parse
  // that stopped half-way through an output leaves records that a run
  // would trip over.
  auto outcome = [this](bool AFailed, const std::string &AErrMsg) {
    std::lock_guard<std::mutex> lk(FRunLock);
    FParseFailed = AFailed;
    FParseErrMsg = AErrMsg;
  };
  outcome(true, std::string());
  FCmdOptions = ACmdLine;
  if (FCmdLineBuf) {
    std::free(FCmdLineBuf);
    FCmdLineBuf = nullptr;
  }
  int ret;
  try {
    ret = parse_cmdline(ACmdLine, FCmdLineBuf, [this](int argc, char **argv) {
      // The line as logged has its secrets masked.
      LogTo(this, llInfo, "ParseOptions: " + masked_command_line(argc, argv));
      return ParseArgv(argc, argv);
    });
  } catch (...) {
    outcome(true, ExceptionText(std::current_exception()));
    throw;
  }
  outcome(ret < 0, ret < 0 ? FLastErrMsg : std::string());
  if (FFLogger) FFLogger->FlushRepeats();
  return ret;
}

int TCustomFFmpeg::ParseArgv(int argc, char **argv) {
  // The filters that open files by name during the parse get the task's
  // callbacks through this thread.
  const TIOThreadScope io(*this, true);
  FInterrupted.store(false);
  FLastErrMsg.clear();
  std::string err;
  int ret;
  try {
    // Pre-pass: -loglevel, -report and FFREPORT act before anything else.
    {
      TOptionsContext o;
      init_options(this, &o);
      try {
        parse_loglevel(&o, argc, argv, FOptionDef);
      } catch (...) {
        uninit_options(this, &o);
        throw;
      }
      uninit_options(this, &o);
    }
    // The FFmpeg log state is process-wide; the log worker follows it.
    if (FFLogger) {
      FFLogger->SetLogFlags(av_log_get_flags());
      FFLogger->SetLogLevel(IntToLogLevel(av_log_get_level()));
    }

    {
      // Only the task's one parse gets here, and only a parse makes a
      // scheduler.
      std::lock_guard<std::mutex> lk(FRunLock);
      FFMPEG_ASSERT(!Fsch);
      Fsch = sch_alloc(this);
    }
    ret = Fsch ? ffmpeg_parse_options(this, argc, argv, Fsch) : AVERROR(ENOMEM);

    if (ret < 0) {
      err = print_error(ret);
      LogTo(this, llError, err);
    } else if (Fnb_output_files <= 0 && Fnb_input_files <= 0) {
      show_usage();
      err = "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt";
      LogTo(this, llWarning, err);
      ret = -1;
    } else if (Fnb_output_files <= 0) {
      err = kNoOutput;
      LogTo(this, llFatal, err);
      ret = -1;
    }
  } catch (const FFmpegException &) {
    // Its text has gone to the log already.
    ret = -1;
  } catch (...) {
    err = ExceptionText(std::current_exception());
    LogTo(this, llFatal, err);
    ret = -1;
  }
  if (!err.empty()) {
    if (!FLastErrMsg.empty()) FLastErrMsg += "\r\n";
    FLastErrMsg += err;
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Running

void TCustomFFmpeg::Start(bool AUseThread) {
  {
    std::unique_lock<std::mutex> lk(FRunLock);
    if (FRunning.load() || FTerminated.load() || FTerminatePending.load()) return;
    // Nothing runs without an output, nor after a failed parse (whatever it
    // set up may be half built): the task ends here, on the caller's thread.
    if (Fnb_output_files <= 0 || FParseFailed) {
      const std::string msg =
          Fnb_output_files <= 0 ? std::string(kNoOutput) : FParseErrMsg.empty() ? kParseFailed : FParseErrMsg;
      FTerminatePending.store(true);
      lk.unlock();
      try {
        Cleanup();
      } catch (...) {
        RecordException(ExceptionText(std::current_exception()));
      }
      RecordException(msg);
      DeliverTerminate();
      return;
    }
    FRunning.store(true);
    FStopTime.store(0);
    FBroken.store(false);
    FIOPhase.store(ipBeforeLoop);
    FInterrupted.store(false);
    FFinished.store(false);
    FTerminated.store(false);
    FPaused.store(0);
    FPauseTime = 0;
    FTotalPauseTime.store(0);
    FConvertingEvent.ResetEvent();
  }

  if (!AUseThread) {
    RunConvert();
    return;
  }
  // The thread is held before it starts, so that a task freed by its own
  // OnTerminate can hand the thread over to itself.
  try {
    FConvertThread = std::make_unique<TConvertThread>(this);
    FConvertThread->Start();
  } catch (...) {
    FConvertThread.reset();
    RecordException(ExceptionText(std::current_exception()));
    RunConvert(false);  // no run: clean-up and the end notification only
  }
}

bool TCustomFFmpeg::RunConvert(bool ATranscode) {
  FRunThread.store(std::this_thread::get_id());
  FFinished.store(false);
  std::optional<TIOThreadScope> io(std::in_place, *this);
  try {
    if (FOutputDuration < 0) FOutputDuration = FInputDuration;
    if (ATranscode) transcode(Fsch);
  } catch (...) {
    RecordException(ExceptionText(std::current_exception()));
  }
  FIOPhase.store(ipAfterLoop);
  FAudioBuffer->EndWriting();
  FWavePlayer->Close();
  try {
    Cleanup();
  } catch (...) {
    RecordException(ExceptionText(std::current_exception()));
  }
  io.reset();
  FRunThread.store(std::thread::id());
  const bool alive = DeliverTerminate();
  av_log(nullptr, AV_LOG_QUIET, "%s", "");
  if (alive) FConvertingEvent.SetEvent();
  return alive;
}

void TCustomFFmpeg::DoConvert() { RunConvert(); }

int TCustomFFmpeg::PrintSdp(const char *filename) { return print_sdp(this, filename); }

int TCustomFFmpeg::transcode(Scheduler *sch) {
  if (!sch) return AVERROR(EINVAL);
  print_stream_maps();
  atomic_store(Ftranscode_init_done, 1);

  int ret = sch_start(sch);
  if (ret < 0) {
    FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + print_error(ret);
    return ret;
  }

  const int64_t timer_start = av_gettime_relative();
  int64_t transcode_ts = 0;
  const bool serve = IsMainThread();
  FIOPhase.store(ipInLoop);
  FLooping.store(true);
  try {
    // On the main thread the wait goes in short slices between which the
    // main-thread queue is served; the report keeps the stats period.
    int64_t last_report = timer_start;
    for (;;) {
      const int64_t period = std::max<int64_t>(atomic_load(Fstats_period), 0);
      const uint64_t slice = serve ? uint64_t(std::min<int64_t>(period, 20000)) : uint64_t(period);
      if (sch_wait(sch, slice, &transcode_ts) || FBroken.load()) break;
      if (serve) ServeMainThread(this, 0);
      const int64_t now = av_gettime_relative();
      if (!serve || now - last_report >= period) {
        print_report(false, timer_start, now, transcode_ts);
        last_report = now;
      }
    }
  } catch (...) {
    FLooping.store(false);
    FIOPhase.store(ipAfterLoop);
    CallServingMainThread(this, [&] { return sch_stop(sch, &transcode_ts); });
    throw;
  }
  FLooping.store(false);
  // From here on (the encoders' delayed packets, the trailers, the last
  // report) a stop ends a write that waits on a peer only after a grace.
  FIOPhase.store(ipAfterLoop);

  ret = CallServingMainThread(this, [&] { return sch_stop(sch, &transcode_ts); });

  // The trailers are written after a stop request too.
  for (int i = 0; i < Fnb_output_files; i++) ret = err_merge(ret, of_write_trailer(Foutput_files[i]));
  if (ret < 0) FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + print_error(ret);

  print_report(true, timer_start, av_gettime_relative(), transcode_ts);

  // A failed stage, trailer or empty-output check is no normal end: the
  // output may be unreadable.
  FFinished.store(!FBroken.load() && ret >= 0);
  return ret;
}

void TCustomFFmpeg::Stop(bool AWait) {
  std::unique_lock<std::mutex> lk(FRunLock);
  if (FRunning.load()) {
    lk.unlock();
    DoStop(AWait);
    return;
  }
  if (FTerminated.load()) return;
  if (!FTerminatePending.load()) {
    // Never started: its end is still reported once, from another thread.
    // A parse under way on another thread has its reads, and its opens and
    // writes that wait on a peer, aborted.
    FTerminatePending.store(true);
    MarkBroken();
    FTerminatingEvent.ResetEvent();
    try {
      FTerminateThread = std::make_unique<TDoTerminateThread>(this);
    } catch (...) {
      FTerminatingEvent.SetEvent();
      throw;
    }
    TDoTerminateThread *thread = FTerminateThread.get();
    lk.unlock();
    try {
      thread->Start();
    } catch (...) {
      // No thread: the end is reported here.
      if (DeliverTerminate()) FTerminatingEvent.SetEvent();
      return;
    }
  } else {
    lk.unlock();
  }
  if (AWait && !(FTerminateThread && FTerminateThread->ThreadID() == GetCurrentThreadId()))
    WaitServing(FTerminatingEvent);
}

void TCustomFFmpeg::DoStop(bool AWait) {
  {
    std::lock_guard<std::mutex> lk(FRunLock);
    if (Fsch) {
      int paused = 1;
      FPaused.compare_exchange_strong(paused, 0);
      // The interrupt callbacks now abort reads, and the opens and writes
      // that wait on a peer (after the loop, once the grace has passed).
      MarkBroken();
      // Ends any pause wait; later pause requests are ignored.
      sch_request_stop(Fsch);
    }
  }
  // Without a scheduler a started run is past its stages; with AWait it is
  // still waited for. The run's own thread cannot wait for itself.
  if (!AWait || FPaused.load() < 0 || FRunThread.load() == std::this_thread::get_id()) return;
  WaitServing(FConvertingEvent);
}

void TCustomFFmpeg::WaitServing(TEvent &AEvent) {
  // On the main thread, events that the waited-for thread hands to the main
  // thread keep flowing: a slice ends as soon as one is queued, and it is
  // served at once (the stages wait for it), else after 20 ms for the
  // window messages.
  if (!IsMainThread()) {
    AEvent.WaitFor(INFINITE);
    return;
  }
  while (AEvent.MainThreadWaitFor(20) != mwSignaled) ServeMainThread(this, 0);
}

void TCustomFFmpeg::Pause() {
  std::lock_guard<std::mutex> lk(FRunLock);
  if (!Fsch || FPaused.load() != 0 || FBroken.load()) return;
  FPaused.store(1);
  FPauseTime = av_gettime_relative();
  sch_pause(Fsch, 1);
  FWavePlayer->Pause();
}

void TCustomFFmpeg::Resume() {
  std::lock_guard<std::mutex> lk(FRunLock);
  if (!Fsch || FPaused.load() != 1) return;
  FPaused.store(0);
  FTotalPauseTime.fetch_add(av_gettime_relative() - FPauseTime);
  sch_pause(Fsch, 0);
  FWavePlayer->Resume();
}

void TCustomFFmpeg::DoTerminate() {
  FRunning.store(false);
  FTerminated.store(true);
  if (FOnTerminate) FOnTerminate(this);
}

bool TCustomFFmpeg::DeliverTerminate() {
  TDelivery delivery;
  delivery.Thread = std::this_thread::get_id();
  FDelivery.store(&delivery);
  try {
    DoTerminate();
  } catch (...) {
    const std::string msg = ExceptionText(std::current_exception());
    if (delivery.OwnerGone)
      LogTo(nullptr, llQuiet, msg);
    else
      RecordException(msg);
  }
  if (delivery.OwnerGone) return false;
  FDelivery.store(nullptr);
  return true;
}

void TCustomFFmpeg::RecordException(const std::string &AMsg) {
  LogTo(this, llQuiet, AMsg);
  std::lock_guard<std::mutex> lk(FRunLock);
  FExceptionMsg = AMsg;
  FExceptionOccurred.store(true);
}

// ---------------------------------------------------------------------------
// Clean-up

void TCustomFFmpeg::Cleanup() {
  FFMPEG_ASSERT(FFLoader && FFLoader->Loaded(CEncoderLibraries));
  // Closing the outputs may flush to a peer: that is I/O after the loop.
  FIOPhase.store(ipAfterLoop);
  ffmpeg_cleanup();
  {
    std::lock_guard<std::mutex> lk(FRunLock);
    sch_free(&Fsch);
  }
  av_freep(&FInputHookBuf.Buf);
  FInputHookBuf.Size = 0;
  av_freep(&FOutputHookBuf.Buf);
  FOutputHookBuf.Size = 0;
  ResetPreviewState();
}

void TCustomFFmpeg::ffmpeg_cleanup() {
  for (int i = 0; i < Fnb_filtergraphs; i++) fg_free(&Ffiltergraphs[i]);
  av_freep(&Ffiltergraphs);
  Fnb_filtergraphs = 0;

  for (int i = 0; i < Fnb_output_files; i++) of_free(&Foutput_files[i]);
  Fnb_output_files = 0;

  for (int i = 0; i < Fnb_input_files; i++) ifile_close(&Finput_files[i]);
  Fnb_input_files = 0;

  for (int i = 0; i < Fnb_decoders; i++) dec_free(&Fdecoders[i]);
  av_freep(&Fdecoders);
  Fnb_decoders = 0;

  if (Fvstats_file && side_file_close(this, &Fvstats_file) < 0)
    LogTo(this, llError, "Error closing vstats file, loss of information possible");
  av_freep(&Fvstats_filename);
  of_enc_stats_close(this);
  // A -progress output that no last report closed (the parse failed, or the
  // task never ran).
  avio_closep(&Fprogress_avio);

  hw_device_free_all();

  av_freep(&Ffilter_nbthreads);
  av_freep(&Finput_files);
  av_freep(&Foutput_files);
}

// ---------------------------------------------------------------------------
// Options, side data, stream iteration

int TCustomFFmpeg::check_avoptions(AVDictionary *m) {
  const AVDictionaryEntry *t = av_dict_get(m, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (t) {
    av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
    return AVERROR_OPTION_NOT_FOUND;
  }
  return 0;
}

void TCustomFFmpeg::remove_avoptions(AVDictionary **a, AVDictionary *b) {
  const AVDictionaryEntry *t = nullptr;
  while ((t = av_dict_get(b, "", t, AV_DICT_IGNORE_SUFFIX))) av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

int TCustomFFmpeg::frame_data_ensure(AVBufferRef **dst, int writable) {
  AVBufferRef *src = *dst;
  if (src && !(writable && !av_buffer_is_writable(src))) return 0;

  TFrameData *fd = static_cast<TFrameData *>(av_mallocz(sizeof(TFrameData)));
  if (!fd) return AVERROR(ENOMEM);
  *dst = av_buffer_create(reinterpret_cast<uint8_t *>(fd), sizeof(*fd), frame_data_free, nullptr, 0);
  if (!*dst) {
    av_buffer_unref(&src);
    av_freep(&fd);
    return AVERROR(ENOMEM);
  }

  if (src) {
    const TFrameData *fd_src = reinterpret_cast<const TFrameData *>(src->data);
    std::memcpy(static_cast<void *>(fd), fd_src, sizeof(*fd));
    fd->par_enc = nullptr;
    if (fd_src->par_enc) {
      int ret = 0;
      fd->par_enc = avcodec_parameters_alloc();
      ret = fd->par_enc ? avcodec_parameters_copy(fd->par_enc, fd_src->par_enc) : AVERROR(ENOMEM);
      if (ret < 0) {
        av_buffer_unref(dst);
        av_buffer_unref(&src);
        return ret;
      }
    }
    av_buffer_unref(&src);
  } else {
    fd->dec.frame_num = UINT64_MAX;
    fd->dec.pts = AV_NOPTS_VALUE;
    for (int64_t &w : fd->wallclock) w = INT64_MIN;
  }
  return 0;
}

PFrameData TCustomFFmpeg::frame_data(AVFrame *frame) {
  const int ret = frame_data_ensure(&frame->opaque_ref, 1);
  return ret < 0 ? nullptr : reinterpret_cast<PFrameData>(frame->opaque_ref->data);
}

const TFrameData *TCustomFFmpeg::frame_data_c(AVFrame *frame) {
  const int ret = frame_data_ensure(&frame->opaque_ref, 0);
  return ret < 0 ? nullptr : reinterpret_cast<const TFrameData *>(frame->opaque_ref->data);
}

PFrameData TCustomFFmpeg::packet_data(AVPacket *pkt) {
  const int ret = frame_data_ensure(&pkt->opaque_ref, 1);
  return ret < 0 ? nullptr : reinterpret_cast<PFrameData>(pkt->opaque_ref->data);
}

PInputStream TCustomFFmpeg::ist_iter(PInputStream prev) {
  int if_idx = prev ? prev->file_->index : 0;
  int ist_idx = prev ? prev->index + 1 : 0;
  for (; if_idx < Fnb_input_files; if_idx++) {
    PInputFile f = Finput_files[if_idx];
    if (ist_idx < f->nb_streams) return f->streams[ist_idx];
    ist_idx = 0;
  }
  return nullptr;
}

POutputStream TCustomFFmpeg::ost_iter(POutputStream prev) {
  int of_idx = prev ? prev->file_->index : 0;
  int ost_idx = prev ? prev->index + 1 : 0;
  for (; of_idx < Fnb_output_files; of_idx++) {
    POutputFile of = Foutput_files[of_idx];
    if (ost_idx < of->nb_streams) return of->streams[ost_idx];
    ost_idx = 0;
  }
  return nullptr;
}

}  // namespace quillon

// The encoder component's tasks and task list. A task (TFFmpeg) is a
// transcoder instance that also owns one decoder component per input file;
// the list keeps each task's index for the task's whole life (a freed task
// leaves an empty slot) and passes the component's settings and commands on
// to every task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FFDecode.h"
#include "FFmpeg.h"
#include "SyncObjs.h"

namespace quillon {
inline namespace FFEncode {

class TCustomEncoder;

class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  // Closes the component's sinks first (no audio, video, preview, progress
  // or terminate event reaches the component once destruction begins), frees
  // the decoders, then stops and frees the run.
  ~TFFmpeg() override;

  // The decoder of input file AIndex, created on first use (no owner).
  TFFDecoder *GetDecoder(int AIndex);
  int DecoderCount() const;

  // Before the inputs close, the decoders let go of their contexts (the
  // values they read stay).
  void Cleanup() override;

  TCustomEncoder *Owner() const { return FOwner.load(); }
  void SetOwner(TCustomEncoder *AOwner) { FOwner.store(AOwner); }
  // Set once destruction has begun: the component's sinks then do nothing.
  // The run goes on until the transcoder's own destructor has stopped it, so
  // the sinks hold the flag itself and never call into a task whose
  // destruction has begun.
  std::shared_ptr<const std::atomic<bool>> SinksClosed() const { return FSinksClosed; }

 private:
  mutable std::mutex FDecoderLock;
  std::vector<TFFDecoder *> FDecoders;
  std::atomic<TCustomEncoder *> FOwner{nullptr};
  const std::shared_ptr<std::atomic<bool>> FSinksClosed = std::make_shared<std::atomic<bool>>(false);
};

class TFFmpegList : public TObject {
 public:
  TFFmpegList() = default;
  ~TFFmpegList() override;
  TFFmpegList(const TFFmpegList &) = delete;
  TFFmpegList &operator=(const TFFmpegList &) = delete;

  // Appends ATask (the list owns it from now on) and returns its index.
  int Add(TFFmpeg *ATask);
  // Frees every task, then removes every slot.
  void Clear();
  // The OnFree handler of every task: its slot becomes empty.
  void TaskDestroying(TObject *Sender);

  // Any thread.
  TFFmpeg *GetItem(int AIndex) const;
  int IndexOf(const TObject *ATask) const;
  int Count() const;

  // Broadcasts to every task of a non-empty slot, in index order.
  void PauseAll();
  void ResumeAll();
  void StopAll(bool AWait);
  void SetPreviewAudio(bool AValue);
  void SetPreviewVideo(bool AValue);
  void SetPreviewBitmap(bool AValue);
  void SetPreviewInterval(int AMilliseconds);
  void SetProgressInterval(int AMilliseconds);
  void SetReadTimeout(int AMilliseconds);
  void SetWriteTimeout(int AMilliseconds);

 private:
  template <class F>
  void ForEach(F f);

  mutable std::mutex FLock;
  std::vector<TFFmpeg *> FList;
};


// ---------------------------------------------------------------------------
// The encoder component

// Progress of a task (ReportIndex always -1; BitRate kbit/s, -1 unknown).
struct TProgressInfo {
  int TaskIndex = 0;
  int ReportIndex = -1;
  int FrameNumber = 0;
  int FPS = 0;
  float Quality = 0;
  float BitRate = 0;
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;
  int64_t TotalDuration = 0;
};
using PProgressInfo = TProgressInfo *;

// The end of a task; TaskIndex -1 in the event that ends the batch.
struct TTerminateInfo {
  int TaskIndex = 0;
  bool Finished = false;
  bool ExceptionRaised = false;
  std::string ExceptionMsg;
};

struct TPreviewInfo {
  int TaskIndex = 0;
  TBitmap *Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
};

// Update (in True): write the bitmap back into the frame; StopHook (in
// False): no more calls of this hook for the task.
struct THookInfo {
  int TaskIndex = 0;
  TBitmap *Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = false;
  bool StopHook = false;
};
using PHookInfo = THookInfo *;

struct TFrameHookInfo {
  int TaskIndex = 0;
  int FrameNumber = 0;
  TAVPicture *Picture = nullptr;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = 0;
  int Height = 0;
  int64_t PTS = 0;
};
using PFrameHookInfo = TFrameHookInfo *;

using TEncAudioHookEvent = std::function<void(TObject *Sender, int ATaskIndex, int64_t APTS, AVFrame *AFrame,
                                              int ASize, int ASampleRate, int AChannels,
                                              AVSampleFormat ASampleFormat)>;
using TEncVideoHookEvent = std::function<void(TObject *Sender, PHookInfo AHookInfo)>;
using TEncPreviewBitmapEvent = std::function<void(TObject *Sender, const TPreviewInfo &APreviewInfo)>;
using TEncProgressEvent = std::function<void(TObject *Sender, PProgressInfo AProgressInfo)>;
using TStartEvent = std::function<void(TObject *Sender, int ATaskIndex)>;
using TTerminateEvent = std::function<void(TObject *Sender, const TTerminateInfo &ATerminateInfo)>;
using TEncFrameHookEvent = std::function<void(TObject *Sender, PFrameHookInfo AHookInfo)>;

// Indexes of the six switches AddTask takes.
enum THookSwitch {
  hsAudioInput,
  hsAudioOutput,
  hsVideoInput,
  hsVideoOutput,
  hsFrameInput,
  hsFrameOutput,
};

// The delivery of terminate events, shared with the threads that deliver
// them so that none of them outlives what it touches.
struct TTerminateDelivery;

class TCustomEncoder : public TFFBaseComponent {
 public:
  explicit TCustomEncoder(TComponent *AOwner = nullptr);
  // Frees every task (each stopped and waited for) and waits for deliveries
  // in progress on other threads (serving the main-thread queue on the main
  // thread); may be called from the component's own all-done handler.
  ~TCustomEncoder() override;

  bool LibrariesLoaded() const;
  bool LoadLibraries(const std::string &APath);

  // Parses ACmdLine into a new task (inputs and outputs opened on this
  // thread). AHookSwitches: nil or six switches (THookSwitch). The task's
  // index, or a negative value with LastErrMsg set.
  int AddTask(const std::string &ACmdLine, const bool *AHookSwitches = nullptr);
  void ClearTasks();
  // ACount > 0: up to ACount tasks at a time, each on its own thread; else
  // every task in this thread, one after another.
  void StartTask(int ACount);
  void Pause();
  void Resume();
  void Stop(bool AWait);

  TCustomFFmpeg *GetTask(int AIndex) const { return FTasks.GetItem(AIndex); }
  int TaskCount() const { return FTasks.Count(); }
  std::string LastErrMsg() const;
  bool Working() const;
  bool AllDone() const;

  void SetReadTimeout(int AValue) override;
  void SetWriteTimeout(int AValue) override;

  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool Value);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool Value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool Value);
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int Value);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int Value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread.store(Value); }

  // Dispatch from the tasks (Sender: the task).
  void DoAudioInputHook(TObject *Sender, AVFrame *AFrame, int64_t APTS, int ASize, int ASampleRate, int AChannels,
                        AVSampleFormat ASampleFormat);
  void DoAudioOutputHook(TObject *Sender, AVFrame *AFrame, int64_t APTS, int ASize, int ASampleRate, int AChannels,
                         AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TObject *Sender, AVFormatContext *AFormatContext);
  virtual void DoVideoInputHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS, bool &AUpdate,
                                bool &AStopHook);
  virtual void DoVideoOutputHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS, bool &AUpdate,
                                 bool &AStopHook);
  virtual void DoFrameInputHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                int AWidth, int AHeight, int64_t APTS);
  virtual void DoFrameOutputHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                 int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TObject *Sender, int AReportIndex, int AFrameNumber, int AFPS, float AQuality,
                          float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration);
  // Called once by each task at its end (Sender nil: the all-done step only).
  virtual void DoTerminate(TObject *Sender);

#define QUILLON_EVENT(Type, Name)                               \
  const Type &Name() const { return F##Name; }                  \
  void Set##Name(Type Value) { F##Name = std::move(Value); }
  QUILLON_EVENT(TEncAudioHookEvent, OnAudioInputHook)
  QUILLON_EVENT(TEncAudioHookEvent, OnAudioOutputHook)
  QUILLON_EVENT(TBeforeFindStreamInfoEvent, OnBeforeFindStreamInfo)
  QUILLON_EVENT(TEncVideoHookEvent, OnVideoInputHook)
  QUILLON_EVENT(TEncVideoHookEvent, OnVideoOutputHook)
  QUILLON_EVENT(TEncPreviewBitmapEvent, OnPreviewBitmap)
  QUILLON_EVENT(TEncProgressEvent, OnProgress)
  QUILLON_EVENT(TStartEvent, OnStart)
  QUILLON_EVENT(TTerminateEvent, OnTerminate)
  QUILLON_EVENT(TEncFrameHookEvent, OnFrameInputHook)
  QUILLON_EVENT(TEncFrameHookEvent, OnFrameOutputHook)
#undef QUILLON_EVENT

 protected:
  // The destructor's work, done at most once in effect: every task stopped
  // and freed and the deliveries in progress waited for. The most derived
  // class calls it from its own destructor, so that no task thread calls a
  // virtual dispatch method while a base destructor is running.
  void Shutdown();
  void CheckNotWorking(const char *AOperation) const;
  // Starts the next task of a non-empty slot; empty slots on the way count
  // as ended.
  void StartNextTask();
  // A task of the list is being freed (on the thread that owns the list):
  // its slot empties, and a started task whose end was not reported counts
  // as ended.
  void TaskFreed(TFFmpeg *ATask);
  friend class TFFmpeg;
  // With FTerminateLock held: the all-done event once every slot has ended.
  void CheckAllDoneLocked();
  void AllDoneLocked();
  // Hands ATerminateInfo to a delivery thread (after every earlier per-task
  // delivery when AAllDone).
  void PostTerminate(const TTerminateInfo &AInfo, bool AAllDone);
  // Runs AEvent on the main thread when TriggerEventInMainThread.
  void Marshal(const std::function<void()> &AEvent);

  std::string FLastErrMsg;
  bool FPreviewAudio = false;
  bool FPreviewVideo = false;
  bool FPreviewBitmap = false;
  int FPreviewInterval = 100;
  int FProgressInterval = 500;
  std::atomic<bool> FTriggerEventInMainThread{true};
  TObject *FPendingTask = nullptr;
  AVFormatContext *FPendingFormatContext = nullptr;
  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FHookInfo;
  TFrameHookInfo FFrameHookInfo;
  TEncAudioHookEvent FOnAudioInputHook;
  TEncAudioHookEvent FOnAudioOutputHook;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
  TEncVideoHookEvent FOnVideoInputHook;
  TEncVideoHookEvent FOnVideoOutputHook;
  TEncPreviewBitmapEvent FOnPreviewBitmap;
  TEncProgressEvent FOnProgress;
  TStartEvent FOnStart;
  TTerminateEvent FOnTerminate;
  TEncFrameHookEvent FOnFrameInputHook;
  TEncFrameHookEvent FOnFrameOutputHook;
  TCriticalSection FAudioHookLock;
  TCriticalSection FPreviewLock;
  TCriticalSection FProgressLock;
  // Also guards the batch counters and flags below.
  TCriticalSection FTerminateLock;
  TCriticalSection FVideoHookLock;
  TCriticalSection FFrameHookLock;
  TCriticalSection FFindStreamInfoLock;
  std::shared_ptr<TTerminateDelivery> FDelivery;
  TFFmpegList FTasks;
  int FTerminatedCount = 0;
  int FNextIndex = -1;
  int FRemaining = 0;
  std::vector<bool> FEnded;  // per slot of the batch: its end has been counted
  bool FAllDone = false;
  bool FBackground = false;
  bool FWorking = false;
  bool FTasksPaused = false;
};

class TFFEncoder : public TCustomEncoder {
 public:
  using TCustomEncoder::TCustomEncoder;
  // Shuts the component down before the base destructor begins.
  ~TFFEncoder() override;
};

}  // namespace FFEncode
}  // namespace quillon

/*
 * Runs a list of FFmpeg tasks as one batch and turns their reports into events of the component.
 * AddTask wires a task's callbacks, parses its command line and gives it a list index; StartTask
 * then walks the slots, and each reported end is counted until the number of ends reaches the
 * number of slots. FTerminateLock guards these counters, and is taken again by methods called
 * while it is held, so it has to be re-entrant. Ends of background tasks are delivered from
 * separate threads, in order, through a record that outlives the component. A finished batch still
 * counts as working until ClearTasks resets it.
 */
#include "FFEncode.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "FFLoad.h"
#include "FFLogWorker.h"
#include "MyUtils.h"

namespace quillon {
inline namespace FFEncode {

// ---------------------------------------------------------------------------
// The task

TFFmpeg::TFFmpeg() = default;

// The order matters: the flag closes first, so that callbacks testing it drop their events; then
// the component counts the task out; then the decoders go. The list of decoders is swapped out
// under the lock and freed outside it. Deleting a decoder does not close the input's context,
// because an attached context is not owned.
TFFmpeg::~TFFmpeg() {
  FSinksClosed->store(true, std::memory_order_release);
  // No end of this task reaches the component from now on: the component
  // takes the task out of its batch here.
  if (TCustomEncoder *owner = FOwner.load()) owner->TaskFreed(this);
  std::vector<TFFDecoder *> decoders;
  {
    std::lock_guard<std::mutex> lk(FDecoderLock);
    decoders.swap(FDecoders);
  }
  for (TFFDecoder *&d : decoders) {
    TFFDecoder *dec = d;
    d = nullptr;
    delete dec;
  }
}

// Creates decoders on demand. On an empty list, index 2 grows it to three slots and fills only the
// last, so slots 0 and 1 stay nil and DecoderCount answers 3. The task keeps ownership of the
// returned pointer. A negative index gives nil.
TFFDecoder *TFFmpeg::GetDecoder(int AIndex) {
  if (AIndex < 0) return nullptr;
  std::lock_guard<std::mutex> lk(FDecoderLock);
  if (FDecoders.size() < static_cast<size_t>(AIndex) + 1) FDecoders.resize(static_cast<size_t>(AIndex) + 1, nullptr);
  if (!FDecoders[AIndex]) FDecoders[AIndex] = new TFFDecoder(nullptr);
  return FDecoders[AIndex];
}

int TFFmpeg::DecoderCount() const {
  std::lock_guard<std::mutex> lk(FDecoderLock);
  return static_cast<int>(FDecoders.size());
}

// Detaching has to come before the inherited cleanup, which closes the inputs: a decoder query
// running later would otherwise read a freed context. The figures read earlier remain available.
void TFFmpeg::Cleanup() {
  {
    std::lock_guard<std::mutex> lk(FDecoderLock);
    for (TFFDecoder *d : FDecoders)
      if (d) d->DetachFormatContext();
  }
  TCustomFFmpeg::Cleanup();
}

// ---------------------------------------------------------------------------
// The list

TFFmpegList::~TFFmpegList() { Clear(); }

// Takes ownership of the task. The returned index stays valid until Clear, because a freed task
// leaves an empty slot and later tasks do not move up. The callback holds a pointer to this list,
// so the list has to outlive its tasks.
int TFFmpegList::Add(TFFmpeg *ATask) {
  ATask->SetOnFree([this](TObject *Sender) { TaskDestroying(Sender); });
  std::lock_guard<std::mutex> lk(FLock);
  FList.push_back(ATask);
  return static_cast<int>(FList.size()) - 1;
}

void TFFmpegList::Clear() {
  // Tasks are freed without the lock: each one's OnFree takes it.
  for (size_t i = 0;; i++) {
    // The slot is read under the lock, and the task is deleted after the lock is released. Slots
    // keep their places during the loop, so the component can still look up the index of the task
    // being freed. Deleting an already empty slot does nothing.
    TFFmpeg *task;
    {
      std::lock_guard<std::mutex> lk(FLock);
      if (i >= FList.size()) break;
      task = FList[i];
    }
    delete task;  // TaskDestroying empties the slot
    std::lock_guard<std::mutex> lk(FLock);
    if (i < FList.size()) FList[i] = nullptr;
  }
  std::lock_guard<std::mutex> lk(FLock);
  FList.clear();
}

// Compares addresses only and does not touch the object, which may be half destroyed by now. A
// second call for the same task finds nothing and changes nothing, which matters because TaskFreed
// empties the slot before the task's own notice arrives.
void TFFmpegList::TaskDestroying(TObject *Sender) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = std::find(FList.begin(), FList.end(), Sender);
  if (it != FList.end()) *it = nullptr;
}

TFFmpeg *TFFmpegList::GetItem(int AIndex) const {
  std::lock_guard<std::mutex> lk(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FList.size()) return nullptr;
  return FList[AIndex];
}

// Nil is refused first, since it would otherwise match an empty slot. The answer is -1 for a task
// that was not added yet or whose slot was emptied.
int TFFmpegList::IndexOf(const TObject *ATask) const {
  if (!ATask) return -1;
  std::lock_guard<std::mutex> lk(FLock);
  for (size_t i = 0; i < FList.size(); i++)
    if (FList[i] == ATask) return static_cast<int>(i);
  return -1;
}

int TFFmpegList::Count() const {
  std::lock_guard<std::mutex> lk(FLock);
  return static_cast<int>(FList.size());
}

// Tasks are freed only on the thread that owns the list, the one that
// broadcasts: a task taken from its slot stays alive for the call, which is
// made without the lock (a stop with waiting may serve the main-thread
// queue).
template <class F>
void TFFmpegList::ForEach(F f) {
  // The size is read again on every turn, so a list that shrinks or grows during a call is
  // handled. Empty slots are skipped.
  for (size_t i = 0;; i++) {
    TFFmpeg *task;
    {
      std::lock_guard<std::mutex> lk(FLock);
      if (i >= FList.size()) return;
      task = FList[i];
    }
    if (task) f(task);
  }
}

void TFFmpegList::PauseAll() {
  ForEach([](TFFmpeg *t) { t->Pause(); });
}
void TFFmpegList::ResumeAll() {
  ForEach([](TFFmpeg *t) { t->Resume(); });
}
void TFFmpegList::StopAll(bool AWait) {
  ForEach([AWait](TFFmpeg *t) { t->Stop(AWait); });
}
void TFFmpegList::SetPreviewAudio(bool AValue) {
  ForEach([AValue](TFFmpeg *t) { t->FPreviewAudio.store(AValue); });
}

namespace {
// Changes one preview bit and keeps the other: bit 1 is video, bit 2 is the bitmap. With flags 3,
// switching the bitmap off gives 3 & ~2 = 1. The lock is released before SetPreviewFlags is
// called.
void SetPreviewBit(TFFmpeg *t, uint8_t ABit, bool AValue) {
  uint8_t flags;
  {
    std::lock_guard<TCriticalSection> lk(t->FLock);
    flags = t->FPreviewFlags;
  }
  t->SetPreviewFlags(AValue ? (flags | ABit) : (flags & ~ABit));
}
}  // namespace

void TFFmpegList::SetPreviewVideo(bool AValue) {
  ForEach([AValue](TFFmpeg *t) { SetPreviewBit(t, 1, AValue); });
}
void TFFmpegList::SetPreviewBitmap(bool AValue) {
  ForEach([AValue](TFFmpeg *t) { SetPreviewBit(t, 2, AValue); });
}
// A running task reads its preview interval under its lock, and its stats
// period, from the run's wait loop, as an atomic.
void TFFmpegList::SetPreviewInterval(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) {
    std::lock_guard<TCriticalSection> lk(t->FLock);
    // Milliseconds become microseconds, 40 giving 40000. The widening comes before the
    // multiplication because an int would overflow from about 2147484 milliseconds on.
    t->FPreviewInterval = static_cast<int64_t>(AMilliseconds) * 1000;
  });
}
void TFFmpegList::SetProgressInterval(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { atomic_store(t->Fstats_period, static_cast<int64_t>(AMilliseconds) * 1000); });
}
void TFFmpegList::SetReadTimeout(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { t->FReadTimeout.store(AMilliseconds); });
}
void TFFmpegList::SetWriteTimeout(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { t->FWriteTimeout.store(AMilliseconds); });
}

}  // namespace FFEncode
}  // namespace quillon

// ---------------------------------------------------------------------------
// The encoder component

namespace quillon {
inline namespace FFEncode {

// State shared between the component and its delivery threads. Each holds a shared pointer to it,
// so a detached thread can still lock it and find Owner nil after the component is destroyed. M
// guards every field, and CV is signalled when a delivery finishes or the owner leaves.
struct TTerminateDelivery {
  std::mutex M;
  std::condition_variable CV;
  TCustomEncoder *Owner = nullptr;  // nil once the component is gone
  int Outstanding = 0;              // per-task deliveries not done yet
  // Per-task deliveries keep the order the tasks ended in: each takes a
  // ticket when posted and is made once the ones before it are done.
  uint64_t Posted = 0;
  uint64_t Delivered = 0;
  // Shutdown waits for the threads listed here, apart from its own, before the component's memory
  // goes.
  std::vector<std::thread::id> Delivering;  // threads running a handler
};

TCustomEncoder::TCustomEncoder(TComponent *AOwner)
    : TFFBaseComponent(AOwner), FDelivery(std::make_shared<TTerminateDelivery>()) {
  FDelivery->Owner = this;
}

// Calls Shutdown again for classes that derive directly from this one. After TFFEncoder has done
// so, the second pass finds the events cleared and the list empty.
TCustomEncoder::~TCustomEncoder() { Shutdown(); }

// Shuts down here already, so that tasks and handlers end while the derived part of the object
// still exists.
TFFEncoder::~TFFEncoder() { Shutdown(); }

// Stops events first, then frees the tasks, then waits for handlers that are still running.
// Freeing the tasks earlier could raise events into a component that is being taken down.
void TCustomEncoder::Shutdown() {
  // From here on no terminate event is delivered (one running on this
  // thread, the caller, goes on).
  {
    std::lock_guard<std::mutex> lk(FDelivery->M);
    FDelivery->Owner = nullptr;
    FDelivery->CV.notify_all();
  }
  // Each event is cleared under the lock its dispatch reads it under.
  {
    std::lock_guard<TCriticalSection> lk(FAudioHookLock);
    FOnAudioInputHook = nullptr;
    FOnAudioOutputHook = nullptr;
  }
  {
    std::lock_guard<TCriticalSection> lk(FVideoHookLock);
    FOnVideoInputHook = nullptr;
    FOnVideoOutputHook = nullptr;
  }
  {
    std::lock_guard<TCriticalSection> lk(FPreviewLock);
    FOnPreviewBitmap = nullptr;
  }
  {
    std::lock_guard<TCriticalSection> lk(FProgressLock);
    FOnProgress = nullptr;
  }
  {
    std::lock_guard<TCriticalSection> lk(FFrameHookLock);
    FOnFrameInputHook = nullptr;
    FOnFrameOutputHook = nullptr;
  }
  {
    std::lock_guard<TCriticalSection> lk(FTerminateLock);
    FOnStart = nullptr;
    FOnTerminate = nullptr;
    // With nothing remaining, TaskFreed does not start the next task while the list is being
    // cleared below.
    FRemaining = 0;
  }
  FTasks.Clear();

  // Deliveries running on other threads are waited for.
  TTerminateDelivery &d = *FDelivery;
  std::unique_lock<std::mutex> lk(d.M);
  // A handler may itself destroy the component. Its thread is then in the list too, and waiting
  // for it would never end, so it is left out.
  const auto self = std::this_thread::get_id();
  auto others = [&] {
    for (const auto &id : d.Delivering)
      if (id != self) return true;
    return false;
  };
  while (others()) {
    // A delivery may be waiting for the main thread to run its handler. The main thread therefore
    // keeps serving its queue in short steps instead of blocking, and gives up the mutex
    // meanwhile, because the handler's bookkeeping needs it.
    if (IsMainThread()) {
      lk.unlock();
      CheckSynchronize(5);
      lk.lock();
    } else {
      d.CV.wait(lk);
    }
  }
}

bool TCustomEncoder::LibrariesLoaded() const { return FFLoader && FFLoader->Loaded(CEncoderLibraries); }

bool TCustomEncoder::LoadLibraries(const std::string &APath) {
  FFLoader->SetLibraryPath(APath);
  const bool ok = FFLoader->Load(CEncoderLibraries);
  if (!ok) FLastErrMsg = FFLoader->LastErrMsg();
  return ok;
}

std::string TCustomEncoder::LastErrMsg() const { return FLastErrMsg; }

// Stays true after the last task has ended; AllDone tells the two states apart. Only ClearTasks
// sets it back, so AddTask and StartTask refuse until then.
bool TCustomEncoder::Working() const {
  std::lock_guard<TCriticalSection> lk(const_cast<TCriticalSection &>(FTerminateLock));
  return FWorking;
}

bool TCustomEncoder::AllDone() const {
  std::lock_guard<TCriticalSection> lk(const_cast<TCriticalSection &>(FTerminateLock));
  return FAllDone;
}

void TCustomEncoder::CheckNotWorking(const char *AOperation) const {
  if (Working()) throw Exception("Cannot %s while working.", AOperation);
}

// Answers the new task's index, the parser's negative code, or -1 after an exception, with the
// text in FLastErrMsg. Missing libraries and a working batch raise instead, because those checks
// stand outside the try block. Until the last line the task belongs to the unique pointer, so each
// failure path frees it.
int TCustomEncoder::AddTask(const std::string &ACmdLine, const bool *AHookSwitches) {
  if (!LibrariesLoaded()) throw Exception("FFmpeg libraries not loaded.");
  CheckNotWorking("AddTask");
  std::unique_ptr<TFFmpeg> owned;
  try {
    owned = std::make_unique<TFFmpeg>();
    TFFmpeg *t = owned.get();
    t->FPreviewInterval = static_cast<int64_t>(FPreviewInterval) * 1000;
    t->Fstats_period = static_cast<int64_t>(FProgressInterval) * 1000;
    // Set before ParseOptions, as it has to be in place when the inputs are opened during parsing.
    t->SetOnBeforeFindStreamInfo([this](TObject *s, AVFormatContext *c) { DoBeforeFindStreamInfo(s, c); });
    // The flag is captured beside the component pointer and tested first, so a callback arriving
    // after the task began to be destroyed does not enter the component.
    t->SetOnPreviewBitmap([this, closed = t->SinksClosed()](TObject *s, TBitmap *b, int n, int64_t pts) {
      if (!closed->load(std::memory_order_acquire)) DoPreviewBitmap(s, b, n, pts);
    });
    t->SetOwner(this);
    t->FPreviewAudio.store(FPreviewAudio);
    // Packs the two switches into the bits SetPreviewBit uses: both on gives 1 | 2 = 3.
    t->SetPreviewFlags(static_cast<uint8_t>((FPreviewVideo ? 1 : 0) | (FPreviewBitmap ? 2 : 0)));
    t->FReadTimeout.store(FReadTimeout);
    t->FWriteTimeout.store(FWriteTimeout);
    // A nil array means no hooks. Otherwise only the switched-on hooks are installed, and a
    // handler assigned to the component later does not reach a task added without its switch.
    if (AHookSwitches) {
      if (AHookSwitches[hsAudioInput])
        t->FOnAudioInputHook = [this, closed = t->SinksClosed()](TObject *s, AVFrame *f, int64_t pts, int size,
                                                                 int rate, int ch, AVSampleFormat fmt) {
          if (!closed->load(std::memory_order_acquire)) DoAudioInputHook(s, f, pts, size, rate, ch, fmt);
        };
      if (AHookSwitches[hsAudioOutput])
        t->FOnAudioOutputHook = [this, closed = t->SinksClosed()](TObject *s, AVFrame *f, int64_t pts, int size,
                                                                  int rate, int ch, AVSampleFormat fmt) {
          if (!closed->load(std::memory_order_acquire)) DoAudioOutputHook(s, f, pts, size, rate, ch, fmt);
        };
      if (AHookSwitches[hsVideoInput])
        t->FOnVideoInputHook = [this, closed = t->SinksClosed()](TObject *s, TBitmap *b, int n, int64_t pts, bool &u,
                                                                 bool &stop) {
          if (!closed->load(std::memory_order_acquire)) DoVideoInputHook(s, b, n, pts, u, stop);
        };
      if (AHookSwitches[hsVideoOutput])
        t->FOnVideoOutputHook = [this, closed = t->SinksClosed()](TObject *s, TBitmap *b, int n, int64_t pts, bool &u,
                                                                  bool &stop) {
          if (!closed->load(std::memory_order_acquire)) DoVideoOutputHook(s, b, n, pts, u, stop);
        };
      if (AHookSwitches[hsFrameInput])
        t->FOnFrameInputHook = [this](TObject *s, TAVPicture *p, AVPixelFormat f, int n, int w, int h,
                                      int64_t pts) { DoFrameInputHook(s, p, f, n, w, h, pts); };
      if (AHookSwitches[hsFrameOutput])
        t->FOnFrameOutputHook = [this](TObject *s, TAVPicture *p, AVPixelFormat f, int n, int w, int h,
                                       int64_t pts) { DoFrameOutputHook(s, p, f, n, w, h, pts); };
    }

    const int ret = t->ParseOptions(ACmdLine);
    if (ret < 0) {
      FLastErrMsg = t->LastErrMsg();
      return ret;
    }
    // The inputs exist only after parsing. Each decoder takes the index of its input file; a
    // missing input gets no decoder at that point.
    for (int i = 0; i < t->Fnb_input_files; i++)
      if (t->Finput_files[i]) t->GetDecoder(i)->AttachFormatContext(t->Finput_files[i]->ctx);

    t->SetOnProgress([this, closed = t->SinksClosed()](TObject *s, int ri, int fn, int fps, float q, float br,
                                                       int64_t size, int64_t cur, int64_t total) {
      if (!closed->load(std::memory_order_acquire)) DoProgress(s, ri, fn, fps, q, br, size, cur, total);
    });
    t->SetOnTerminate([this, closed = t->SinksClosed()](TObject *s) {
      if (!closed->load(std::memory_order_acquire)) DoTerminate(s);
    });
    // Ownership passes to the list here. From this call on, events carry a valid index, while
    // those raised earlier find the task in no slot.
    return FTasks.Add(owned.release());
  } catch (const std::exception &e) {
    FLastErrMsg = e.what();
    return -1;
  }
}

void TCustomEncoder::ClearTasks() {
  {
    std::lock_guard<TCriticalSection> lk(FTerminateLock);
    // A batch whose tasks have all ended may be cleared although FWorking is still true; this is
    // how the component becomes ready for new tasks.
    if (FWorking && !FAllDone) throw Exception("Cannot ClearTasks while working.");
  }
  // Clearing comes before the counters are reset: TaskFreed still reads them for each task, and
  // returns early because the batch is done or was not started.
  FTasks.Clear();
  std::lock_guard<TCriticalSection> lk(FTerminateLock);
  FLastErrMsg.clear();
  FTerminatedCount = 0;
  FNextIndex = -1;
  FRemaining = 0;
  FEnded.clear();
  FAllDone = FBackground = FWorking = FTasksPaused = false;
}

// A positive ACount runs in the background with that many tasks at once: with 5 tasks and ACount
// 2, tasks 0 and 1 start here and each end starts one more. Zero or less starts the tasks one
// after the other from the loop below, on the calling thread. FRemaining counts slots not visited
// yet, so FNextIndex plus FRemaining equals the number of slots.
void TCustomEncoder::StartTask(int ACount) {
  bool background;
  {
    std::lock_guard<TCriticalSection> lk(FTerminateLock);
    if (FWorking) throw Exception("Cannot %s while working.", "StartTask");
    FTerminatedCount = 0;
    FNextIndex = 0;
    FRemaining = FTasks.Count();
    FEnded.assign(static_cast<size_t>(FRemaining), false);
    FAllDone = false;
    FBackground = background = ACount > 0;
    FWorking = true;
    FTasksPaused = false;
    // A list of empty slots (or none) ends at once.
    CheckAllDoneLocked();
  }
  if (background) {
    for (int i = 0; i < ACount; i++) {
      {
        std::lock_guard<TCriticalSection> lk(FTerminateLock);
        // Checked before each start because ends reported meanwhile may have taken the remaining
        // slots, and a Stop sets the count to zero.
        if (FRemaining <= 0) break;
      }
      StartNextTask();
    }
  } else {
    for (;;) {
      {
        std::lock_guard<TCriticalSection> lk(FTerminateLock);
        if (FRemaining <= 0) break;
      }
      StartNextTask();
    }
  }
}

// Takes the next filled slot and starts its task. With three slots and slot 1 empty, the call
// after task 0 counts slot 1 as ended, moves on and starts task 2, leaving FRemaining at 0. When
// only empty slots were left, nothing starts and the batch may end here.
void TCustomEncoder::StartNextTask() {
  TFFmpeg *task = nullptr;
  int index = -1;
  bool background;
  {
    std::lock_guard<TCriticalSection> lk(FTerminateLock);
    while (FRemaining > 0) {
      FRemaining--;
      index = FNextIndex++;
      task = FTasks.GetItem(index);
      if (task) break;
      // A slot freed before its task ran: it counts as ended.
      FTerminatedCount++;
    }
    background = FBackground;
    if (!task) {
      CheckAllDoneLocked();
      return;
    }
  }
  TStartEvent onStart;
  {
    std::lock_guard<TCriticalSection> lk(FTerminateLock);
    // The handler is copied under the lock, so clearing FOnStart meanwhile does not destroy the
    // function being called.
    onStart = FOnStart;
  }
  if (onStart) onStart(this, index);
  task->Start(background);
}

// Does nothing outside a batch or when already paused. The lock is held throughout, so a Resume
// from another thread cannot slip in between the tasks and the flag.
void TCustomEncoder::Pause() {
  std::lock_guard<TCriticalSection> lk(FTerminateLock);
  if (!FWorking || FTasksPaused) return;
  FTasks.PauseAll();
  FTasksPaused = true;
}

void TCustomEncoder::Resume() {
  std::lock_guard<TCriticalSection> lk(FTerminateLock);
  if (!FWorking || !FTasksPaused) return;
  FTasks.ResumeAll();
  FTasksPaused = false;
}

// First makes sure that no further task starts, then stops the tasks. Counting the empty slots is
// needed because the batch ends only when the ends equal all slots, and StartNextTask will no
// longer visit them.
void TCustomEncoder::Stop(bool AWait) {
  bool working;
  {
    std::lock_guard<TCriticalSection> lk(FTerminateLock);
    // Slots that will not be visited: the empty ones count as ended now, the
    // others report their end when stopped.
    for (int i = 0; i < FRemaining; i++)
      if (!FTasks.GetItem(FNextIndex + i)) FTerminatedCount++;
    FRemaining = 0;
    working = FWorking;
  }
  if (!working) return;
  // Called without FTerminateLock, since a task that is waited for reports its end through
  // DoTerminate, which needs that lock on its own thread.
  FTasks.StopAll(AWait);
  std::lock_guard<TCriticalSection> lk(FTerminateLock);
  // Covers a batch in which the empty slots were the last ones missing, so that no task's end
  // would trigger the check.
  CheckAllDoneLocked();
}

// ---------------------------------------------------------------------------
// Settings passed on to the tasks

void TCustomEncoder::SetReadTimeout(int AValue) {
  // The base stores the value for tasks added later, and the list hands it to those already there.
  // The other setters in this group also reach both.
  TFFBaseComponent::SetReadTimeout(AValue);
  FTasks.SetReadTimeout(FReadTimeout);
}

void TCustomEncoder::SetWriteTimeout(int AValue) {
  TFFBaseComponent::SetWriteTimeout(AValue);
  FTasks.SetWriteTimeout(FWriteTimeout);
}

void TCustomEncoder::SetPreviewAudio(bool Value) {
  FTasks.SetPreviewAudio(Value);
  FPreviewAudio = Value;
}

void TCustomEncoder::SetPreviewVideo(bool Value) {
  FTasks.SetPreviewVideo(Value);
  FPreviewVideo = Value;
}

void TCustomEncoder::SetPreviewBitmap(bool Value) {
  FTasks.SetPreviewBitmap(Value);
  FPreviewBitmap = Value;
}

void TCustomEncoder::SetPreviewInterval(int Value) {
  // Values below 10 milliseconds, including zero and negatives, are raised to 10 before they reach
  // a task.
  if (Value <= 10) Value = 10;
  FTasks.SetPreviewInterval(Value);
  FPreviewInterval = Value;
}

void TCustomEncoder::SetProgressInterval(int Value) {
  if (Value <= 10) Value = 10;
  FTasks.SetProgressInterval(Value);
  FProgressInterval = Value;
}

// ---------------------------------------------------------------------------
// Dispatch

void TCustomEncoder::Marshal(const std::function<void()> &AEvent) {
  if (TriggerEventInMainThread())
    MySynchronize(AEvent);
  else
    AEvent();
}

void TCustomEncoder::DoAudioInputHook(TObject *Sender, AVFrame *AFrame, int64_t APTS, int ASize, int ASampleRate,
                                      int AChannels, AVSampleFormat ASampleFormat) {
  // Input and output hooks share this lock, so one audio handler runs at a time across all tasks;
  // a slow handler delays the others. The event is tested under the lock because Shutdown clears
  // it under the same one.
  std::lock_guard<TCriticalSection> lk(FAudioHookLock);
  if (!FOnAudioInputHook) return;
  FOnAudioInputHook(this, FTasks.IndexOf(Sender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoAudioOutputHook(TObject *Sender, AVFrame *AFrame, int64_t APTS, int ASize,
                                       int ASampleRate, int AChannels, AVSampleFormat ASampleFormat) {
  std::lock_guard<TCriticalSection> lk(FAudioHookLock);
  if (!FOnAudioOutputHook) return;
  FOnAudioOutputHook(this, FTasks.IndexOf(Sender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject *Sender, AVFormatContext *AFormatContext) {
  std::lock_guard<TCriticalSection> lk(FFindStreamInfoLock);
  if (!FOnBeforeFindStreamInfo) return;
  // Handed over as the task object instead of an index, since during AddTask the task is in no
  // slot yet. The lock stays held while Marshal runs, so another task cannot overwrite the two
  // pending fields.
  FPendingTask = Sender;
  FPendingFormatContext = AFormatContext;
  Marshal([this] { FOnBeforeFindStreamInfo(FPendingTask, FPendingFormatContext); });
}

namespace {
// The event comes in by reference, so its test happens under the lock and sees a handler that was
// just cleared. AInfo is one record shared by the input and output hook, which the same lock
// protects.
template <class Event>
void VideoHook(TCustomEncoder *Self, TCriticalSection &ALock, const Event &AEvent, THookInfo &AInfo, int AIndex,
               TBitmap *ABitmap, int AFrameNumber, int64_t APTS, bool &AUpdate, bool &AStopHook) {
  std::lock_guard<TCriticalSection> lk(ALock);
  if (!AEvent) return;
  AInfo.TaskIndex = AIndex;
  AInfo.Bitmap = ABitmap;
  AInfo.FrameNumber = AFrameNumber;
  AInfo.PTS = APTS;
  AInfo.Update = AUpdate;
  AInfo.StopHook = AStopHook;
  AEvent(Self, &AInfo);
  // The handler answers through the record: both flags go in with the caller's values and are
  // copied back, so a handler that leaves them alone changes nothing. Without a handler the
  // caller's flags stay as they were.
  AUpdate = AInfo.Update;
  AStopHook = AInfo.StopHook;
}

template <class Event>
void FrameHook(TCustomEncoder *Self, TCriticalSection &ALock, const Event &AEvent, TFrameHookInfo &AInfo,
               int AIndex, TAVPicture *APicture, AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight,
               int64_t APTS) {
  std::lock_guard<TCriticalSection> lk(ALock);
  if (!AEvent) return;
  // The whole record is replaced, so no field from an earlier frame remains. Unlike the video
  // hook, nothing is copied back to the caller.
  AInfo = TFrameHookInfo{AIndex, AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  AEvent(Self, &AInfo);
}
}  // namespace

void TCustomEncoder::DoVideoInputHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                      bool &AUpdate, bool &AStopHook) {
  VideoHook(this, FVideoHookLock, FOnVideoInputHook, FHookInfo, FTasks.IndexOf(Sender), ABitmap, AFrameNumber, APTS,
            AUpdate, AStopHook);
}

void TCustomEncoder::DoVideoOutputHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                       bool &AUpdate, bool &AStopHook) {
  VideoHook(this, FVideoHookLock, FOnVideoOutputHook, FHookInfo, FTasks.IndexOf(Sender), ABitmap, AFrameNumber,
            APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoFrameInputHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  FrameHook(this, FFrameHookLock, FOnFrameInputHook, FFrameHookInfo, FTasks.IndexOf(Sender), APicture, APixFmt,
            AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoFrameOutputHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  FrameHook(this, FFrameHookLock, FOnFrameOutputHook, FFrameHookInfo, FTasks.IndexOf(Sender), APicture, APixFmt,
            AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoPreviewBitmap(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS) {
  std::lock_guard<TCriticalSection> lk(FPreviewLock);
  if (!FOnPreviewBitmap) return;
  // Filled and passed on under FPreviewLock, which keeps previews of other tasks from replacing
  // the record during the call.
  FPreviewInfo = TPreviewInfo{FTasks.IndexOf(Sender), ABitmap, AFrameNumber, APTS};
  Marshal([this] { FOnPreviewBitmap(this, FPreviewInfo); });
}

void TCustomEncoder::DoProgress(TObject *Sender, int AReportIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                int64_t ATotalDuration) {
  std::lock_guard<TCriticalSection> lk(FProgressLock);
  if (!FOnProgress) return;
  FProgressInfo = TProgressInfo{FTasks.IndexOf(Sender), AReportIndex, AFrameNumber, AFPS, AQuality,
                                ABitRate, ACurrentSize, ACurrentDuration, ATotalDuration};
  Marshal([this] { FOnProgress(this, &FProgressInfo); });
}

// ---------------------------------------------------------------------------
// Ends of tasks and of the batch

void TCustomEncoder::DoTerminate(TObject *Sender) {
  std::lock_guard<TCriticalSection> lk(FTerminateLock);
  if (!Sender) {
    AllDoneLocked();
    return;
  }
  auto *task = static_cast<TCustomFFmpeg *>(Sender);
  const int index = FTasks.IndexOf(task);
  // A task freed while it ran left its slot then and was counted as ended.
  if (index < 0) return;
  // The mark keeps TaskFreed from counting the same task again when it is freed later.
  if (static_cast<size_t>(index) < FEnded.size()) FEnded[index] = true;
  if (FOnTerminate) {
    FTerminateInfo = TTerminateInfo{index, task->Finished(), task->ExceptionOccurred(), task->ExceptionMsg()};
    // In the background the event is posted, so its handler runs without FTerminateLock. It is
    // posted before the end is counted, because the all-done event waits only for deliveries
    // registered before it. In the foreground the handler runs at once on this thread.
    if (FBackground || !FWorking)
      PostTerminate(FTerminateInfo, false);
    else
      FOnTerminate(this, FTerminateInfo);
  }
  FTerminatedCount++;
  if (FRemaining > 0) {
    // In the foreground the loop in StartTask starts the next task, so doing it here too would
    // nest one run inside another.
    if (FBackground) StartNextTask();
  } else {
    CheckAllDoneLocked();
  }
}

// Called from the task's destructor. A task that failed in AddTask has no slot, and the call ends
// at the index check. The slot number is looked up before the slot is emptied, as it could not be
// found afterwards.
void TCustomEncoder::TaskFreed(TFFmpeg *ATask) {
  std::lock_guard<TCriticalSection> lk(FTerminateLock);
  const int index = FTasks.IndexOf(ATask);
  if (index < 0) return;
  // The slot empties now, so that nothing reaches the task through the list
  // while it is being stopped.
  FTasks.TaskDestroying(ATask);
  // A task of the batch that was started and has not reported its end never
  // will (its sinks are closed): it counts as ended, as a task that ended
  // would (the next one starts, or the batch ends). A slot not visited yet
  // is counted when it is.
  if (!FWorking || FAllDone || index >= FNextIndex) return;
  if (static_cast<size_t>(index) < FEnded.size()) {
    if (FEnded[index]) return;
    FEnded[index] = true;
  }
  FTerminatedCount++;
  if (FRemaining > 0) {
    if (FBackground) StartNextTask();
  } else {
    CheckAllDoneLocked();
  }
}

void TCustomEncoder::CheckAllDoneLocked() {
  // Empty slots are part of Count, so each has to be counted as ended somewhere: with three slots
  // and one emptied before its turn, two ends and one skip make 3. The caller holds
  // FTerminateLock.
  if (FWorking && !FAllDone && FRemaining <= 0 && FTerminatedCount >= FTasks.Count()) AllDoneLocked();
}

void TCustomEncoder::AllDoneLocked() {
  // Lets the all-done event out once per batch, however many paths reach this point. The flag is
  // set before the handler runs, so the handler may call ClearTasks.
  if (FAllDone) return;
  FAllDone = true;
  if (!FOnTerminate) return;
  // Index -1 marks the event as the batch's own rather than a task's.
  FTerminateInfo = TTerminateInfo{-1, true, false, std::string()};
  if (FBackground || !FWorking)
    PostTerminate(FTerminateInfo, true);
  else
    FOnTerminate(this, FTerminateInfo);
}

// Delivers a terminate event from a thread of its own. Handler, info and settings are copied now,
// because the component may be gone when the thread runs. The caller holds FTerminateLock, so
// tickets are given out in the order in which the ends were counted.
void TCustomEncoder::PostTerminate(const TTerminateInfo &AInfo, bool AAllDone) {
  std::shared_ptr<TTerminateDelivery> d = FDelivery;
  TTerminateEvent handler = FOnTerminate;
  const bool sync = TriggerEventInMainThread();
  uint64_t ticket = 0;
  if (!AAllDone) {
    std::lock_guard<std::mutex> lk(d->M);
    d->Outstanding++;
    // Two tasks ending one after the other get tickets 0 and 1; the second waits until Delivered
    // is 1. The all-done event takes no ticket and waits for Outstanding to reach 0 instead.
    ticket = d->Posted++;
  }
  auto body = [d, handler, AInfo, AAllDone, sync, ticket] {
    {
      // The all-done event after every task's own event; a task's event
      // after those of the tasks that ended before it (their delivery
      // threads may be scheduled later than this one).
      std::unique_lock<std::mutex> lk(d->M);
      // A missing owner also ends the wait, otherwise threads would hang after Shutdown; the
      // delivery below then finds no owner and skips the handler.
      if (AAllDone)
        d->CV.wait(lk, [&] { return d->Outstanding == 0 || !d->Owner; });
      else
        d->CV.wait(lk, [&] { return d->Delivered == ticket || !d->Owner; });
    }
    auto deliver = [&] {
      TCustomEncoder *owner;
      {
        std::lock_guard<std::mutex> lk(d->M);
        // Reading the owner and entering the thread in the list happen under one lock. Shutdown
        // therefore either clears the owner first, and no handler runs, or sees this thread and
        // waits for it.
        owner = d->Owner;
        if (!owner) return;
        d->Delivering.push_back(std::this_thread::get_id());
      }
      // An exception must not leave this block, because the thread's entry has to be removed
      // below; Shutdown would otherwise wait for it without end.
      try {
        handler(owner, AInfo);
      } catch (const std::exception &e) {
        if (FFLogger) FFLogger->Log(nullptr, llError, e.what());
      } catch (...) {
      }
      // The mutex is not held while the handler runs, so other ends can be posted and a handler
      // can destroy the component. The record is kept alive by this thread's own pointer.
      std::lock_guard<std::mutex> lk(d->M);
      auto it = std::find(d->Delivering.begin(), d->Delivering.end(), std::this_thread::get_id());
      if (it != d->Delivering.end()) d->Delivering.erase(it);
      d->CV.notify_all();
    };
    try {
      if (sync)
        MySynchronize(deliver);
      else
        deliver();
    } catch (...) {
    }
    // Reached whether the handler ran, failed or was skipped. Leaving it out once would block
    // every later ticket and the all-done event.
    if (!AAllDone) {
      std::lock_guard<std::mutex> lk(d->M);
      d->Outstanding--;
      d->Delivered++;
      d->CV.notify_all();
    }
  };
  try {
    // The thread is detached, so nothing joins it; Shutdown relies on the Delivering list instead.
    // Creating a thread can fail with an exception, which the handler below catches.
    std::thread(body).detach();
  } catch (const std::exception &) {
    body();  // no thread to be had: deliver on this one
  }
}

}  // namespace FFEncode
}  // namespace quillon

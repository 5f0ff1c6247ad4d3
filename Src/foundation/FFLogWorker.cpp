#include "FFLogWorker.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "AVUtilStubs.h"
#include "Assertions.h"
#include "FFUTF8.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"
#include "SyncObjs.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFLoad {

// ---------------------------------------------------------------------------
// The log worker.
//
// Lock A serialises the FFmpeg log callback and FlushRepeats (the line queue
// and the held line); lock B serialises Log and the setters. Each queue has
// its own mutex, taken only after A or B; A and B are never held together.
// Lines are delivered (synchronously or by the log thread) only after all of
// these are released, so an OnLog handler may log again.
//
// The OnLog handler lives in the module state under HandlerLock (taken after
// B, never together with A or a queue's lock). Each call of it counts itself
// there while it runs, and replacing the handler (or ending the worker) bumps
// a generation and waits for the calls of older generations, so a delivery
// that was already under way, or queued for the main thread, never enters a
// handler that was taken away.
//
// The locks live for the whole process: FFmpeg threads may still log while
// the module ends. Every entry (callback, Log, synchronous delivery) counts
// itself in LogUsers while it touches module state; the module end stops new
// entries and waits for the count to drop before it frees anything.

namespace {

constexpr int kLogMsgSize = 2048;
constexpr int kExtraLimit = 10240;
constexpr int kQueueSlots = 1024;

// Open TLogAsyncScope objects of this thread: its lines go to the log thread.
thread_local int GAsyncScopes = 0;
// Open TLogSyncScope objects of this thread: its lines are delivered before
// Log returns (unless an async scope is open too).
thread_local int GSyncScopes = 0;

// A call of the OnLog handler under way, linked into LogState::Calls.
struct HandlerCall {
  uint64_t Gen = 0;
  uint32_t Thread = 0;
  HandlerCall *Prev = nullptr;
  HandlerCall *Next = nullptr;
};

struct LogState {
  std::atomic<bool> Alive{false};
  std::atomic<int> Users{0};

  std::atomic<bool> Active{true};
  std::atomic<bool> LogToFile{false};
  std::atomic<bool> LogWithTime{true};
  std::atomic<bool> LogWithThreadID{true};
  std::atomic<bool> Synchronous{false};
  std::atomic<int> LogFlags{3};
  std::atomic<int> FFLevel{AV_LOG_INFO};

  std::mutex LockA;  // callback, FlushRepeats, held line
  std::mutex LockB;  // Log, setters, log file truncation
  std::mutex FileLock;  // the log file and its name
  std::mutex HandlerLock;  // the handler fields below

  std::shared_ptr<const TLogEvent> Handler;  // OnLog; HandlerLock
  TFFLogWorker *Worker = nullptr;  // the live worker; HandlerLock
  uint64_t HandlerGen = 0;  // bumped when the handler is replaced or the worker ends; HandlerLock
  HandlerCall *Calls = nullptr;  // handler calls under way; HandlerLock
  int MainWaiters = 0;  // main-thread waits for those calls; HandlerLock
  std::condition_variable CallEnded;  // with HandlerLock

  std::string LogFileName;  // written under B and FileLock
  std::unique_ptr<TFileStream> LogFileStream;  // FileLock

  TLogItem Held{};  // lock A

  std::mutex CreateLock;  // creation of the queues
  std::atomic<class TLogQueue *> LineQueue{nullptr};
  std::atomic<class TLogQueue *> DeliveryQueue{nullptr};

  std::mutex NotifyLock;
  TNotifyHook Notify;
};

LogState &S() {
  // Never destroyed: threads that log late must still find the locks.
  static LogState *s = new LogState;
  return *s;
}

// Counts a user of the module state while the module is alive.
class LogUse {
 public:
  LogUse() {
    LogState &s = S();
    s.Users.fetch_add(1, std::memory_order_seq_cst);
    FOk = s.Alive.load(std::memory_order_seq_cst);
  }
  ~LogUse() { S().Users.fetch_sub(1, std::memory_order_seq_cst); }
  LogUse(const LogUse &) = delete;
  LogUse &operator=(const LogUse &) = delete;
  explicit operator bool() const { return FOk; }

 private:
  bool FOk;
};

// Copies an item without the unused tails of its two text buffers.
inline void CopyItem(TLogItem &dst, const TLogItem &src) {
  std::memcpy(&dst, &src, offsetof(TLogItem, LogMsg));
  if (src.ExtraMsg) {
    dst.LogMsg[0] = 0;
  } else {
    size_t n = strnlen(src.LogMsg, kLogMsgSize - 1);
    std::memcpy(dst.LogMsg, src.LogMsg, n);
    dst.LogMsg[n] = 0;
  }
  size_t r = strnlen(src.ReporterInfo, sizeof src.ReporterInfo - 1);
  std::memcpy(dst.ReporterInfo, src.ReporterInfo, r);
  dst.ReporterInfo[r] = 0;
}

inline void ReleaseExtra(TLogItem &item) {
  std::free(item.ExtraMsg);
  item.ExtraMsg = nullptr;
  item.ExtraSize = 0;
}

inline void ClearItem(TLogItem &item) {
  item.ExtraMsg = nullptr;
  item.ExtraSize = 0;
  item.Repeats = 0;
  item.ThreadID = 0;
  item.Reporter = nullptr;
  item.LogMsg[0] = 0;
  item.ReporterInfo[0] = 0;
}

inline const char *ItemText(const TLogItem &item) { return item.ExtraMsg ? item.ExtraMsg : item.LogMsg; }

void DeliverItem(TLogItem &item);

class TLogQueue;

// The log thread: delivers the delivery queue's items one per pass and sleeps
// while the ring is empty.
class TLogThread final : public TThread {
 public:
  explicit TLogThread(TLogQueue *AQueue) : FQueue(AQueue) { Start(); }

 protected:
  void Execute() override;

 private:
  TLogQueue *FQueue;
  TLogItem FLogItem{};
};

// A bounded ring of log items: 1024 slots, at most 1023 items; a push into a
// full ring drops the oldest item. A slot outside the live range is always
// clear (all zero). The ring (2.4 MB) comes zeroed from calloc, so only the
// slots a process actually uses are ever touched and made resident.
class TLogQueue : public TObject {
 public:
  TLogQueue() : FList(static_cast<TLogItem *>(std::calloc(kQueueSlots, sizeof(TLogItem)))) {
    if (!FList) throw std::bad_alloc();
  }
  ~TLogQueue() override {
    StopThread();
    Clear();
    std::lock_guard<std::mutex> g(FLock);
    std::free(FList);
  }

  // Appends a copy of item (its heap text moves with it). With Deliver and
  // synchronous delivery nothing is queued and false is returned: the caller
  // delivers the item itself once it has released its locks.
  bool Push(const TLogItem &item, bool Deliver) {
    std::lock_guard<std::mutex> g(FLock);
    if (Deliver && (S().Synchronous.load(std::memory_order_relaxed) || GSyncScopes > 0) && GAsyncScopes == 0)
      return false;
    if (Deliver && !FThread && !FStopped) FThread = std::make_unique<TLogThread>(this);
    int slot = FTailer;
    FTailer = (FTailer + 1) % kQueueSlots;
    if (FTailer == FHeader) {
      ReleaseExtra(FList[FHeader]);
      ClearItem(FList[FHeader]);
      FHeader = (FHeader + 1) % kQueueSlots;
    }
    CopyItem(FList[slot], item);
    FCond.notify_one();
    return true;
  }

  // Waits for an item and takes it out; false once the thread is told to stop.
  bool WaitPop(TLogItem &item, const TThread &thread) {
    std::unique_lock<std::mutex> g(FLock);
    FCond.wait(g, [&] { return thread.Terminated() || FHeader != FTailer; });
    if (thread.Terminated()) return false;
    return PopLocked(item);
  }

  // Takes out the oldest item that the given thread started.
  bool TakeThreadItem(TLogItem &item, uintptr_t ThreadID) {
    std::lock_guard<std::mutex> g(FLock);
    for (int i = FHeader; i != FTailer; i = (i + 1) % kQueueSlots) {
      if (FList[i].ThreadID == ThreadID) {
        CopyItem(item, FList[i]);
        RemoveAt(i);
        return true;
      }
    }
    return false;
  }

  void Clear() {
    std::lock_guard<std::mutex> g(FLock);
    for (int i = FHeader; i != FTailer; i = (i + 1) % kQueueSlots) {
      ReleaseExtra(FList[i]);
      ClearItem(FList[i]);
    }
    FHeader = FTailer = 0;
  }

  // Tells the log thread (if this queue has one) to stop and waits for it;
  // on the main thread the wait keeps serving the main-thread queue, since
  // the log thread may be handing an OnLog call to it. Lines still queued
  // are not delivered.
  void StopThread() {
    std::unique_ptr<TLogThread> thread;
    {
      std::lock_guard<std::mutex> g(FLock);
      FStopped = true;
      thread = std::move(FThread);
      if (thread) thread->Terminate();
      FCond.notify_all();
    }
    if (thread) thread->WaitFor();
  }

 private:
  bool PopLocked(TLogItem &item) {
    if (FHeader == FTailer) return false;
    CopyItem(item, FList[FHeader]);
    ClearItem(FList[FHeader]);
    FHeader = (FHeader + 1) % kQueueSlots;
    return true;
  }

  void RemoveAt(int i) {
    ClearItem(FList[i]);
    if (i == FHeader) {
      FHeader = (FHeader + 1) % kQueueSlots;
      return;
    }
    int last = (FTailer + kQueueSlots - 1) % kQueueSlots;
    if (i == last) {
      FTailer = i;
      return;
    }
    for (int j = i; j != last; j = (j + 1) % kQueueSlots) CopyItem(FList[j], FList[(j + 1) % kQueueSlots]);
    ClearItem(FList[last]);
    FTailer = last;
  }

  TLogItem *FList;
  std::mutex FLock;
  std::condition_variable FCond;
  int FHeader = 0;
  int FTailer = 0;
  bool FStopped = false;
  std::unique_ptr<TLogThread> FThread;
};

void TLogThread::Execute() {
  while (FQueue->WaitPop(FLogItem, *this)) {
    try {
      DeliverItem(FLogItem);
    } catch (const std::exception &e) {
      ShowNotification("Information", e.what());
    } catch (...) {
      ShowNotification("Information", "Unknown error while delivering a log line.");
    }
  }
}

TLogQueue &Queue(std::atomic<TLogQueue *> &q) {
  TLogQueue *p = q.load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard<std::mutex> g(S().CreateLock);
  p = q.load(std::memory_order_relaxed);
  if (!p) {
    p = new TLogQueue;
    q.store(p, std::memory_order_release);
  }
  return *p;
}

TLogQueue &LineQueue() { return Queue(S().LineQueue); }
TLogQueue &DeliveryQueue() { return Queue(S().DeliveryQueue); }

// ---------------------------------------------------------------------------
// Starting an item and its reporter prefix.

const char *ItemName(void *ctx, const AVClass *cls) {
  const char *n = cls->item_name ? cls->item_name(ctx) : cls->class_name;
  return n ? n : "";
}

// Appends printf-style text to buf (size bytes in all), cut to what fits.
template <typename... Args>
void AppendPrefix(char *buf, size_t size, const char *fmt, Args... args) {
  size_t len = strnlen(buf, size - 1);
  if (len + 1 >= size) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (my_snprintf) {
    my_snprintf(buf + len, size - len, fmt, args...);
  } else {
    std::string s = Format(fmt, args...);
    std::memcpy(buf + len, s.data(), std::min(s.size(), size - len - 1));
  }
#pragma GCC diagnostic pop
  buf[size - 1] = 0;
}

void BuildReporterInfo(TLogItem &item) {
  char *buf = item.ReporterInfo;
  const size_t size = sizeof item.ReporterInfo;
  buf[0] = 0;
  if (!item.Reporter) return;
  const bool c = my_snprintf != nullptr;  // the platform's Format has no %p: the address as %.8x
  if (item.LogType == ltLogger) {
    auto *obj = static_cast<TObject *>(item.Reporter);
    if (auto *comp = dynamic_cast<TComponent *>(obj))
      AppendPrefix(buf, size, "[%s.%s] ", obj->ClassName().c_str(), comp->Name().c_str());
    else
      AppendPrefix(buf, size, "[%s] ", obj->ClassName().c_str());
    return;
  }
  void *ctx = item.Reporter;
  const AVClass *cls = *static_cast<const AVClass *const *>(ctx);
  if (!cls) return;
  if (cls->parent_log_context_offset) {
    void *parent = *reinterpret_cast<void **>(static_cast<char *>(ctx) + cls->parent_log_context_offset);
    const AVClass *pcls = parent ? *static_cast<const AVClass *const *>(parent) : nullptr;
    if (pcls) {
      if (c)
        AppendPrefix(buf, size, "[%s @ %p] ", ItemName(parent, pcls), parent);
      else
        AppendPrefix(buf, size, "[%s @ %.8x] ", ItemName(parent, pcls),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(parent)));
    }
  }
  if (cls->class_name && std::strcmp(cls->class_name, "VeldaObject") == 0)
    AppendPrefix(buf, size, "[%s] ", ItemName(ctx, cls));
  else if (c)
    AppendPrefix(buf, size, "[%s @ %p] ", ItemName(ctx, cls), ctx);
  else
    AppendPrefix(buf, size, "[%s @ %.8x] ", ItemName(ctx, cls),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)));
}

void StartItem(TLogItem &item, TLogType type, void *reporter, TLogLevel level) {
  std::memset(&item, 0, offsetof(TLogItem, LogMsg));
  item.LogMsg[0] = 0;
  item.LogType = type;
  item.Reporter = reporter;
  item.LogLevel = level;
  item.ThreadID = GetCurrentThreadId();
  item.LogTime = Now();
  item.Repeats = 0;
  BuildReporterInfo(item);
}

// Sets the item's text: inline when shorter than 2048 bytes, else on the heap.
bool SetItemText(TLogItem &item, const std::string &text) {
  size_t len = text.size();
  if (len < kLogMsgSize) {
    std::memcpy(item.LogMsg, text.data(), len);
    item.LogMsg[len] = 0;
    return true;
  }
  size_t size = len + 17 - ((len + 1) % 16);
  if (size > INT32_MAX) return false;
  char *p = static_cast<char *>(std::calloc(size, 1));
  if (!p) return false;
  std::memcpy(p, text.data(), len);
  item.ExtraMsg = p;
  item.ExtraSize = static_cast<int32_t>(size);
  item.LogMsg[0] = 0;
  return true;
}

// Every line leaves with its credentials masked: the URLs, query parameters
// and header fields in it (a line that holds none costs a scan).
bool SetItemTextMasked(TLogItem &item, const std::string &text) {
  if (!may_hold_credentials(text)) return SetItemText(item, text);
  return SetItemText(item, mask_url_credentials(text));
}

// The same for a line the FFmpeg callback has finished in place. When the
// masked text cannot be stored, the line goes out empty rather than in clear.
void MaskItemText(TLogItem &item) {
  const char *text = ItemText(item);
  const size_t len = std::strlen(text);
  if (!may_hold_credentials(std::string_view(text, len))) return;
  const std::string masked = mask_url_credentials(std::string(text, len));
  if (masked.size() == len && std::memcmp(masked.data(), text, len) == 0) return;
  ReleaseExtra(item);
  if (!SetItemText(item, masked)) item.LogMsg[0] = 0;
}

// ---------------------------------------------------------------------------
// Delivery: the final line, the log file and OnLog.

const char *const kLevelNames[] = {"Quiet", "Panic", "Fatal", "Error", "Warning",
                                   "Info",  "Verbose", "Debug", "Trace"};

std::string FormatLine(const TLogItem &item) {
  LogState &s = S();
  std::string line;
  if (!item.NoPrefix) {
    if (s.LogWithTime.load(std::memory_order_relaxed)) line += FormatDateTime("hh:nn:ss.zzz ", item.LogTime);
    if (s.LogWithThreadID.load(std::memory_order_relaxed))
      line += Format(item.ThreadID == MainThreadID() ? "[%.8x]* " : "[%.8x] ",
                     static_cast<unsigned>(item.ThreadID));
    line += item.ReporterInfo;
    if (s.LogFlags.load(std::memory_order_relaxed) & AV_LOG_PRINT_LEVEL) {
      int l = item.LogLevel;
      if (l < llQuiet || l > llTrace) l = llQuiet;
      line += '[';
      line += kLevelNames[l];
      line += "] ";
    }
  }
  std::string text = my_utf8_decode(ItemText(item));
  line.reserve(line.size() + text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r') {
      line += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      line += "\r\n";
    } else {
      line += ch;
    }
  }
  if (item.Repeats > 1) line += Format(" (repeated %d times)", item.Repeats);
  return line;
}

void CloseLogFileLocked() { S().LogFileStream.reset(); }

// Writes one line to the log file, opening it (at its end) when needed.
// Raises the stream's error when the file cannot be opened or written.
void WriteLogFile(const std::string &line) {
  LogState &s = S();
  std::lock_guard<std::mutex> g(s.FileLock);
  if (!s.LogToFile.load(std::memory_order_relaxed) || s.LogFileName.empty()) return;
  if (!s.LogFileStream) {
    const std::string &name = s.LogFileName;
    std::unique_ptr<TFileStream> f;
    if (FileExists(name))
      f = std::make_unique<TFileStream>(name, fmOpenReadWrite | fmShareDenyWrite);
    else
      f = std::make_unique<TFileStream>(name, fmCreate | fmShareDenyWrite);
    // Other writers are kept out by an exclusive advisory lock (the share
    // mode alone is not enforced here): a log file that another process, or
    // another open in this one, is writing is refused like a file in use.
    if (!f->TryLockExclusive())
      throw EFOpenError("Cannot open file \"%s\". The file is in use by another process.", name);
    f->Seek(0, soEnd);
    s.LogFileStream = std::move(f);
  }
  s.LogFileStream->WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
}

// Calls the handler of generation gen, unless it was replaced (or its worker
// ended) meanwhile; the call is counted while it runs.
void CallHandler(uint64_t gen, TObject *sender, int tid, TLogLevel level, const std::string &line) {
  LogState &s = S();
  HandlerCall call;
  std::shared_ptr<const TLogEvent> handler;
  {
    std::lock_guard<std::mutex> h(s.HandlerLock);
    if (s.HandlerGen != gen || !s.Handler) return;
    handler = s.Handler;
    call.Gen = gen;
    call.Thread = GetCurrentThreadId();
    call.Next = s.Calls;
    if (s.Calls) s.Calls->Prev = &call;
    s.Calls = &call;
  }
  struct Done {
    LogState &s;
    HandlerCall &call;
    std::shared_ptr<const TLogEvent> &handler;
    ~Done() {
      handler.reset();  // a replaced handler is freed before its replacer returns
      bool wakeMain;
      {
        std::lock_guard<std::mutex> h(s.HandlerLock);
        if (call.Prev)
          call.Prev->Next = call.Next;
        else
          s.Calls = call.Next;
        if (call.Next) call.Next->Prev = call.Prev;
        wakeMain = s.MainWaiters > 0 && !IsMainThread();
        s.CallEnded.notify_all();
      }
      // A waiting main thread sleeps in the main-thread queue: wake it there.
      if (wakeMain) TThread::Queue(nullptr, [] {});
    }
  } done{s, call, handler};
  (*handler)(sender, tid, level, line);
}

// Waits until no handler call of a generation before gen runs on another
// thread. The main thread serves its queue meanwhile (a call may be waiting
// for it); a queued call's failure is not this wait's to report.
void WaitForHandlerCalls(uint64_t gen) {
  LogState &s = S();
  const uint32_t self = GetCurrentThreadId();
  auto idle = [&] {
    for (HandlerCall *c = s.Calls; c; c = c->Next)
      if (c->Gen < gen && c->Thread != self) return false;
    return true;
  };
  std::unique_lock<std::mutex> h(s.HandlerLock);
  if (!IsMainThread()) {
    s.CallEnded.wait(h, idle);
    return;
  }
  while (!idle()) {
    ++s.MainWaiters;
    h.unlock();
    try {
      CheckSynchronize(0xFFFFFFFFu);
    } catch (...) {
    }
    h.lock();
    --s.MainWaiters;
  }
}

// Formats the item into its line, writes the log file and raises OnLog. The
// item's heap text is released.
void DeliverItem(TLogItem &item) {
  LogState &s = S();
  std::string line;
  try {
    line = FormatLine(item);
  } catch (...) {
    ReleaseExtra(item);
    throw;
  }
  ReleaseExtra(item);
  if (s.LogToFile.load(std::memory_order_relaxed)) {
    line += "\r\n";  // written in one piece
    try {
      WriteLogFile(line);
    } catch (const std::exception &e) {
      s.LogToFile.store(false, std::memory_order_relaxed);
      ShowNotification("Information", e.what());
    }
    line.resize(line.size() - 2);
  }
  if (!s.Alive.load(std::memory_order_acquire)) return;
  // The worker is only touched under the handler lock: it may end while the
  // line is on its way; CallHandler then finds the generation changed.
  uint64_t gen;
  TFFLogWorker *logger;
  bool toMain;
  {
    std::lock_guard<std::mutex> h(s.HandlerLock);
    if (!s.Handler || !s.Worker) return;
    gen = s.HandlerGen;
    logger = s.Worker;
    toMain = logger->TriggerEventInMainThread();
  }
  TObject *sender = item.LogType == ltLogger ? static_cast<TObject *>(item.Reporter) : logger;
  int tid = static_cast<int>(item.ThreadID);
  TLogLevel level = item.LogLevel;
  if (toMain)
    MySynchronize([&] { CallHandler(gen, sender, tid, level, line); });
  else
    CallHandler(gen, sender, tid, level, line);
}

// Delivers items that a push handed back (synchronous mode), after the
// caller released its locks.
void DeliverNow(TLogItem *items, int count) {
  for (int i = 0; i < count; ++i) {
    try {
      DeliverItem(items[i]);
    } catch (const std::exception &e) {
      ShowNotification("Information", e.what());
    } catch (...) {
      ShowNotification("Information", "Unknown error while delivering a log line.");
    }
  }
}

// ---------------------------------------------------------------------------
// The FFmpeg log callback.

enum TAppendResult { arFitted, arCut, arNoMemory };

// Formats into the item's buffer after its text, growing the heap text when
// it does not fit, up to 10240 bytes: arCut when the text had to be cut
// there, arNoMemory when memory ran out (the line is dropped).
TAppendResult AppendFormatted(TLogItem &item, const char *fmt, va_list vl) {
  char *buf = item.ExtraMsg ? item.ExtraMsg : item.LogMsg;
  int size = item.ExtraMsg ? item.ExtraSize : kLogMsgSize;
  int len = static_cast<int>(strnlen(buf, size - 1));
  auto attempt = [&]() {
    va_list ap;
    va_copy(ap, vl);
    int r = my_vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    buf[size - 1] = 0;
    return r >= 0 && r < size - len;
  };
  if (attempt()) return arFitted;
  if (size >= kExtraLimit) return arCut;
  auto grow = [&](int newSize) {
    char *p = static_cast<char *>(std::realloc(item.ExtraMsg, newSize));
    if (!p) return false;
    std::memset(p + len, 0, newSize - len);
    item.ExtraMsg = p;
    item.ExtraSize = newSize;
    buf = p;
    size = newSize;
    return true;
  };
  if (item.ExtraMsg) {
    if (!grow(item.ExtraSize + kLogMsgSize)) return arNoMemory;
  } else {
    char *p = static_cast<char *>(std::calloc(2 * kLogMsgSize, 1));
    if (!p) return arNoMemory;
    std::memcpy(p, item.LogMsg, len);
    std::memset(item.LogMsg, 0, kLogMsgSize);
    item.ExtraMsg = p;
    item.ExtraSize = 2 * kLogMsgSize;
    buf = p;
    size = item.ExtraSize;
  }
  for (;;) {
    if (attempt()) return arFitted;
    if (size >= kExtraLimit) return arCut;
    if (!grow(size + kLogMsgSize)) return arNoMemory;
  }
}

void ProcessAVLog(void *avcl, int level, const char *fmt, va_list vl) {
  LogState &s = S();
  TLogItem item;
  TLogItem rest;
  TLogItem deliver[2];
  int ndeliver = 0;
  {
    std::lock_guard<std::mutex> a(s.LockA);
    TLogQueue &lines = LineQueue();
    uintptr_t tid = GetCurrentThreadId();
    if (!lines.TakeThreadItem(item, tid)) StartItem(item, ltAVLog, avcl, IntToLogLevel(level));
    const TAppendResult appended = AppendFormatted(item, fmt, vl);
    if (appended == arNoMemory) {
      ReleaseExtra(item);
      return;
    }
    char *text = item.ExtraMsg ? item.ExtraMsg : item.LogMsg;
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
      if (*p < 8 || (*p >= 14 && *p <= 31)) *p = '?';
    // A line cut at the size limit lost its line feed with the cut: it is
    // complete as it stands and goes out at once, whole, rather than wait
    // for (and be glued to) the thread's next message.
    char *lf = appended == arCut ? text + std::strlen(text) : my_strrchr(text, '\n');
    if (!lf) {
      lines.Push(item, false);
      return;
    }
    size_t restLen = *lf ? std::strlen(lf + 1) : 0;
    if (restLen > 0) {
      StartItem(rest, ltAVLog, avcl, IntToLogLevel(level));
      if (restLen < kLogMsgSize) {
        std::memcpy(rest.LogMsg, lf + 1, restLen + 1);
      } else {
        size_t size = restLen - (restLen % kLogMsgSize) + kLogMsgSize;
        char *p = static_cast<char *>(std::calloc(size, 1));
        if (p) {
          std::memcpy(p, lf + 1, restLen);
          rest.ExtraMsg = p;
          rest.ExtraSize = static_cast<int32_t>(size);
        }
      }
      if (rest.ExtraMsg || rest.LogMsg[0]) lines.Push(rest, false);
      std::memset(lf, 0, restLen + 1);
    } else {
      *lf = 0;
    }
    MaskItemText(item);
    const bool suppress = s.LogFlags.load(std::memory_order_relaxed) & AV_LOG_SKIP_REPEATED;
    TLogItem &held = s.Held;
    if (suppress && item.ThreadID == held.ThreadID && item.Reporter == held.Reporter &&
        my_strcmp(ItemText(item), ItemText(held)) == 0) {
      held.Repeats++;
      held.LogTime = Now();
      ReleaseExtra(item);
      return;
    }
    TLogQueue &out = DeliveryQueue();
    if (held.Repeats > 0) {
      if (!out.Push(held, true)) CopyItem(deliver[ndeliver++], held);
      ClearItem(held);  // its heap text went with it
    }
    if (suppress) {
      ReleaseExtra(held);
      CopyItem(held, item);
      if (item.ExtraMsg) {
        held.ExtraMsg = static_cast<char *>(std::malloc(item.ExtraSize));
        if (held.ExtraMsg)
          std::memcpy(held.ExtraMsg, item.ExtraMsg, item.ExtraSize);
        else
          ClearItem(held);
      }
    }
    if (!out.Push(item, true)) CopyItem(deliver[ndeliver++], item);
  }
  DeliverNow(deliver, ndeliver);
}

// Internal to the library: never exported.
extern "C" __attribute__((visibility("hidden"))) void FFLogCallback(void *avcl, int level, const char *fmt,
                                                                  va_list vl) {
  LogState &s = S();
  if (level > s.FFLevel.load(std::memory_order_relaxed)) return;
  LogUse use;
  if (!use) return;
  TFFLogWorker *logger = FFLogger;
  if (!logger || logger->Skip() || !fmt) return;
  if (!my_vsnprintf || !my_strrchr || !my_strcmp) return;
  try {
    ProcessAVLog(avcl, level, fmt, vl);
  } catch (...) {
    // Nothing may cross back into FFmpeg.
  }
}

void PushLogItem(TLogItem &item) {
  LogState &s = S();
  bool queued;
  {
    std::lock_guard<std::mutex> b(s.LockB);
    queued = DeliveryQueue().Push(item, true);
  }
  if (!queued) DeliverNow(&item, 1);
}

}  // namespace

// ---------------------------------------------------------------------------

int LogLevelToInt(TLogLevel ALogLevel) { return (static_cast<int>(ALogLevel) - 1) * 8; }

TLogLevel IntToLogLevel(int ALevel) {
  int o = ALevel / 8 + 1;
  if (o < llQuiet) o = llQuiet;
  if (o > llTrace) o = llTrace;
  return static_cast<TLogLevel>(o);
}

void SetNotifyHook(TNotifyHook AHook) {
  LogState &s = S();
  std::lock_guard<std::mutex> g(s.NotifyLock);
  s.Notify = std::move(AHook);
}

void ShowNotification(const std::string &ATitle, const std::string &AText) {
  LogState &s = S();
  TNotifyHook hook;
  {
    std::lock_guard<std::mutex> g(s.NotifyLock);
    hook = s.Notify;
  }
  if (hook)
    hook(ATitle, AText);
  else
    std::fprintf(stderr, "%s: %s\n", ATitle.c_str(), AText.c_str());
}

static std::atomic<int> GLogWorkerCount{0};

TFFLogWorker::TFFLogWorker() {
  const int before = GLogWorkerCount.fetch_add(1);
  QUILLON_ASSERT(before == 0 && "Allow creating only one instance of TFFLogWorker.", "FFLoad");
  {
    std::lock_guard<std::mutex> h(S().HandlerLock);
    S().Worker = this;
  }
  UpdateSkip();
  FTriggerEventInMainThread = true;
}

TFFLogWorker::~TFFLogWorker() {
  GLogWorkerCount.fetch_sub(1);
  LogState &s = S();
  std::shared_ptr<const TLogEvent> old;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> h(s.HandlerLock);
    old = std::move(s.Handler);
    s.Handler.reset();
    if (s.Worker == this) s.Worker = nullptr;
    gen = ++s.HandlerGen;
  }
  WaitForHandlerCalls(gen);
  old.reset();
  std::lock_guard<std::mutex> f(s.FileLock);
  CloseLogFileLocked();
}

void TFFLogWorker::UpdateSkip() {
  LogState &s = S();
  bool handler;
  {
    std::lock_guard<std::mutex> h(s.HandlerLock);
    handler = s.Handler != nullptr;
  }
  bool consume = s.Active.load() && (handler || (s.LogToFile.load() && !s.LogFileName.empty()));
  FSkip.store(!consume, std::memory_order_relaxed);
}

void TFFLogWorker::InstallAVLogCallback() {
  QUILLON_ASSERT(av_log_set_callback && av_log_set_flags && av_log_set_level, "FFLoad");
  LogState &s = S();
  av_log_set_callback(FFLogCallback);
  av_log_set_flags(s.LogFlags.load());
  av_log_set_level(s.FFLevel.load());
}

bool TFFLogWorker::WouldLog(TLogLevel ALogLevel) const {
  return !Skip() && LogLevelToInt(ALogLevel) <= S().FFLevel.load(std::memory_order_relaxed);
}

void TFFLogWorker::Log(const std::string &ALogMsg) {
  if (Skip()) return;
  LogUse use;
  if (!use) return;
  TLogItem item;
  StartItem(item, ltLogger, nullptr, llQuiet);
  item.NoPrefix = 1;
  if (!SetItemTextMasked(item, ALogMsg)) return;
  PushLogItem(item);
}

void TFFLogWorker::Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg) {
  if (!WouldLog(ALogLevel)) return;
  LogUse use;
  if (!use) return;
  TLogItem item;
  StartItem(item, ltLogger, Sender, ALogLevel);
  if (!SetItemTextMasked(item, ALogMsg)) return;
  PushLogItem(item);
}

void TFFLogWorker::FlushRepeats() {
  LogUse use;
  if (!use) return;
  LogState &s = S();
  TLogItem item;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> a(s.LockA);
    TLogItem &held = s.Held;
    if (held.Repeats <= 0) return;
    if (!Skip()) {
      // The held line goes out with its true count of repeats.
      if (!DeliveryQueue().Push(held, true)) {
        CopyItem(item, held);
        deliver = true;
      }
    } else {
      ReleaseExtra(held);
    }
    ClearItem(held);
  }
  if (deliver) DeliverNow(&item, 1);
}

void TFFLogWorker::ClearLogFile() {
  LogState &s = S();
  std::lock_guard<std::mutex> b(s.LockB);
  std::lock_guard<std::mutex> f(s.FileLock);
  if (s.LogFileStream) {
    try {
      s.LogFileStream->SetSize(0);
      s.LogFileStream->Seek(0, soBeginning);
    } catch (const std::exception &e) {
      ShowNotification("Information", e.what());
    }
  } else if (!s.LogFileName.empty() && FileExists(s.LogFileName)) {
    DeleteFile(s.LogFileName);
  }
}

bool TFFLogWorker::Active() const { return S().Active.load(); }
void TFFLogWorker::SetActive(bool Value) {
  std::lock_guard<std::mutex> b(S().LockB);
  S().Active.store(Value);
  UpdateSkip();
}

std::string TFFLogWorker::LogFile() const {
  std::lock_guard<std::mutex> f(S().FileLock);
  return S().LogFileName;
}
void TFFLogWorker::SetLogFile(const std::string &Value) {
  LogState &s = S();
  std::lock_guard<std::mutex> b(s.LockB);
  {
    std::lock_guard<std::mutex> f(s.FileLock);
    if (s.LogFileName == Value) return;
    s.LogFileName = Value;
    CloseLogFileLocked();
  }
  UpdateSkip();
}

int TFFLogWorker::LogFlags() const { return S().LogFlags.load(); }
void TFFLogWorker::SetLogFlags(int Value) {
  LogState &s = S();
  std::lock_guard<std::mutex> b(s.LockB);
  if (s.LogFlags.load() == Value) return;
  s.LogFlags.store(Value);
  if (av_log_set_flags) av_log_set_flags(Value);
}

TLogLevel TFFLogWorker::LogLevel() const { return IntToLogLevel(S().FFLevel.load()); }
void TFFLogWorker::SetLogLevel(TLogLevel Value) {
  LogState &s = S();
  std::lock_guard<std::mutex> b(s.LockB);
  int level = LogLevelToInt(Value);
  if (s.FFLevel.load() == level) return;
  s.FFLevel.store(level);
  if (av_log_set_level) av_log_set_level(level);
}

bool TFFLogWorker::LogToFile() const { return S().LogToFile.load(); }
void TFFLogWorker::SetLogToFile(bool Value) {
  LogState &s = S();
  std::lock_guard<std::mutex> b(s.LockB);
  {
    std::lock_guard<std::mutex> f(s.FileLock);
    if (s.LogToFile.load() == Value) return;
    s.LogToFile.store(Value);
    CloseLogFileLocked();
  }
  UpdateSkip();
}

bool TFFLogWorker::LogWithLevel() const { return LogFlags() & AV_LOG_PRINT_LEVEL; }
void TFFLogWorker::SetLogWithLevel(bool Value) {
  int flags = LogFlags();
  SetLogFlags(Value ? (flags | AV_LOG_PRINT_LEVEL) : (flags & ~AV_LOG_PRINT_LEVEL));
}

bool TFFLogWorker::LogWithThreadID() const { return S().LogWithThreadID.load(); }
void TFFLogWorker::SetLogWithThreadID(bool Value) { S().LogWithThreadID.store(Value); }
bool TFFLogWorker::LogWithTime() const { return S().LogWithTime.load(); }
void TFFLogWorker::SetLogWithTime(bool Value) { S().LogWithTime.store(Value); }
bool TFFLogWorker::Synchronous() const { return S().Synchronous.load(); }

TLogAsyncScope::TLogAsyncScope() { ++GAsyncScopes; }
TLogAsyncScope::~TLogAsyncScope() { --GAsyncScopes; }

TLogSyncScope::TLogSyncScope() { ++GSyncScopes; }
TLogSyncScope::~TLogSyncScope() { --GSyncScopes; }
void TFFLogWorker::SetSynchronous(bool Value) { S().Synchronous.store(Value); }

TLogEvent TFFLogWorker::OnLog() const {
  std::lock_guard<std::mutex> h(S().HandlerLock);
  return S().Handler ? *S().Handler : TLogEvent();
}
void TFFLogWorker::SetOnLog(TLogEvent Value) {
  LogState &s = S();
  std::shared_ptr<const TLogEvent> fresh = Value ? std::make_shared<const TLogEvent>(std::move(Value)) : nullptr;
  std::shared_ptr<const TLogEvent> old;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> b(s.LockB);
    {
      std::lock_guard<std::mutex> h(s.HandlerLock);
      old = std::move(s.Handler);
      s.Handler = std::move(fresh);
      gen = ++s.HandlerGen;
    }
    UpdateSkip();
  }
  // Outside lock B: a running call may log again.
  WaitForHandlerCalls(gen);
}

// ---------------------------------------------------------------------------
// Module start and end of the log half.

void LogWorkerStart() {
  LogState &s = S();
  // The module's defaults: active, no log file, time and thread id on,
  // asynchronous delivery, folding and level names on, FFmpeg level 32.
  s.Active = true;
  s.LogToFile = false;
  s.LogWithTime = true;
  s.LogWithThreadID = true;
  s.Synchronous = false;
  s.LogFlags = AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL;
  s.FFLevel = AV_LOG_INFO;
  {
    std::lock_guard<std::mutex> f(s.FileLock);
    s.LogFileName.clear();
  }
  {
    std::lock_guard<std::mutex> a(s.LockA);
    ReleaseExtra(s.Held);
    ClearItem(s.Held);
  }
  FFLogger = new TFFLogWorker;
  s.Alive.store(true, std::memory_order_seq_cst);
}

void LogWorkerEnd() {
  LogState &s = S();
  s.Alive.store(false, std::memory_order_seq_cst);
  // Let callers that came in before finish (a synchronous delivery may be
  // waiting for the main thread: serve it).
  while (s.Users.load(std::memory_order_seq_cst) != 0) {
    if (!IsMainThread()) {
      Sleep(1);
      continue;
    }
    try {
      CheckSynchronize(1);
    } catch (...) {
      // A queued call's failure is not the module end's to report.
    }
  }
  TLogQueue *delivery = s.DeliveryQueue.exchange(nullptr);
  TLogQueue *lines = s.LineQueue.exchange(nullptr);
  if (delivery) delivery->StopThread();
  delete FFLogger;
  FFLogger = nullptr;
  delete delivery;
  delete lines;
  {
    std::lock_guard<std::mutex> a(s.LockA);
    ReleaseExtra(s.Held);
    ClearItem(s.Held);
  }
  std::lock_guard<std::mutex> f(s.FileLock);
  s.LogFileName.clear();
}

}  // namespace FFLoad
}  // namespace quillon

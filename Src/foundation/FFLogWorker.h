// The log worker of the loader's module, in a file pair of its own so that
// code which only logs needs nothing of the loader: FFmpeg's log callback and
// the Log calls of native code feed whole lines, checked against the level,
// prefixed with their reporter, freed of control bytes and of immediate
// repetitions, to the delivery queue; the log thread (or the logging thread
// itself in synchronous mode) formats them, writes the log file and raises
// OnLog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Classes.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFLoad {

enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };
enum TLogType { ltAVLog, ltLogger };

using TLogEvent = std::function<void(TObject *Sender, int AThreadID, TLogLevel ALogLevel,
                                     const std::string &ALogMsg)>;

// One log line on its way from the callback or Log through the queues to
// delivery. Copied by value; ExtraMsg (heap text used in place of LogMsg for
// long lines) belongs to the record that holds it.
struct TLogItem {
  double LogTime;
  TLogType LogType;
  void *Reporter;
  uintptr_t ThreadID;
  TLogLevel LogLevel;
  int32_t Repeats;
  char *ExtraMsg;
  int32_t ExtraSize;
  int32_t NoPrefix;
  char LogMsg[2048];
  char ReporterInfo[256];
};

// FFmpeg level of a TLogLevel, and back (clamped to llQuiet .. llTrace).
int LogLevelToInt(TLogLevel ALogLevel);
TLogLevel IntToLogLevel(int ALevel);

class TFFLogWorker : public TObject {
 public:
  TFFLogWorker();
  ~TFFLogWorker() override;
  TFFLogWorker(const TFFLogWorker &) = delete;
  TFFLogWorker &operator=(const TFFLogWorker &) = delete;

  // Installs the FFmpeg log callback and passes the flags and level on.
  void InstallAVLogCallback();

  // A line without prefix, whatever the level (banner, help, listings).
  void Log(const std::string &ALogMsg);
  void Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg);
  template <typename A, typename... Rest>
  void Log(TObject *Sender, TLogLevel ALogLevel, const char *AFormat, const A &a, const Rest &...rest) {
    if (!WouldLog(ALogLevel)) return;
    Log(Sender, ALogLevel, Format(AFormat, a, rest...));
  }

  // Delivers the held repeated line now.
  void FlushRepeats();
  // Empties the log file (or deletes it when it is not open).
  void ClearLogFile();

  bool Active() const;
  void SetActive(bool Value);
  std::string LogFile() const;
  void SetLogFile(const std::string &Value);
  int LogFlags() const;
  void SetLogFlags(int Value);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel Value);
  bool LogToFile() const;
  void SetLogToFile(bool Value);
  bool LogWithLevel() const;
  void SetLogWithLevel(bool Value);
  bool LogWithThreadID() const;
  void SetLogWithThreadID(bool Value);
  bool LogWithTime() const;
  void SetLogWithTime(bool Value);
  bool Synchronous() const;
  void SetSynchronous(bool Value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(std::memory_order_relaxed); }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread.store(Value, std::memory_order_relaxed); }
  TLogEvent OnLog() const;
  // Once SetOnLog (or the destructor) has returned, the old handler is never
  // entered again and a call of it running on another thread has ended (a
  // call on the calling thread itself is not waited for). On the main
  // thread the wait keeps serving the main-thread queue.
  void SetOnLog(TLogEvent Value);

  // FSkip := nothing would consume a line.
  void UpdateSkip();
  bool Skip() const { return FSkip.load(std::memory_order_relaxed); }

 private:
  bool WouldLog(TLogLevel ALogLevel) const;

  std::atomic<bool> FSkip{true};
  std::atomic<bool> FTriggerEventInMainThread{true};
};

// The process's log worker; created by the module start, freed by its end.
inline TFFLogWorker *FFLogger = nullptr;

// While an object of this class lives, the lines that the creating thread
// logs are delivered by the log thread even when Synchronous is on; other
// threads keep the process-wide mode, and Synchronous itself is untouched.
// Objects nest; create and free them on the same thread.
class TLogAsyncScope {
 public:
  TLogAsyncScope();
  ~TLogAsyncScope();
  TLogAsyncScope(const TLogAsyncScope &) = delete;
  TLogAsyncScope &operator=(const TLogAsyncScope &) = delete;
};

// The converse: while an object of this class lives, the lines that the
// creating thread logs are delivered on that thread before Log returns, even
// when Synchronous is off (an open TLogAsyncScope still wins). Other threads
// keep the process-wide mode.
class TLogSyncScope {
 public:
  TLogSyncScope();
  ~TLogSyncScope();
  TLogSyncScope(const TLogSyncScope &) = delete;
  TLogSyncScope &operator=(const TLogSyncScope &) = delete;
};

// Shows a message to the user (the log worker's failed deliveries and log
// file writes). Writes "<title>: <text>" to stderr unless a hook is set.
using TNotifyHook = std::function<void(const std::string &ATitle, const std::string &AText)>;
void SetNotifyHook(TNotifyHook AHook);
void ShowNotification(const std::string &ATitle, const std::string &AText);

// The log half of the module's start and end (FFLoadStart and FFLoadEnd run
// them): the start resets the worker's state and creates FFLogger; the end
// stops the log thread (lines still queued are dropped), frees FFLogger, the
// queues and the held line's text.
void LogWorkerStart();
void LogWorkerEnd();

}  // namespace FFLoad
}  // namespace quillon

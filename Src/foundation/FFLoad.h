// The process-wide loader of the libraries the system uses without linking
// them: the seven FFmpeg libraries, the C runtime, SDL2 and SoundTouch. It
// builds file names, loads and binds libraries, keeps one status record per
// library and the last error text, and reports versions, licences and
// configurations of the FFmpeg libraries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Classes.h"
#include "DynLib.h"
#include "MyUtils.h"
#include "SmallSet.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFLoad {

// The loadable libraries, in load order.
enum TLibrary { avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice, myUtil, SDL2, libSoundTouch };
inline constexpr int CLibraryCount = 10;

using TLibraries = TSmallSet<TLibrary, std::uint16_t>;

inline constexpr TLibraries CFFmpegLibraries = TLibraries::FromBits(0x7F);
inline constexpr TLibraries CEncoderLibraries = TLibraries::FromBits(0xFF);
inline constexpr TLibraries CDecoderLibraries = TLibraries::FromBits(0xFF);
inline constexpr TLibraries CPlayerLibraries = TLibraries::FromBits(0x1FF);
inline constexpr TLibraries CAllLibraries = TLibraries::FromBits(0x3FF);

using TFixupProc = void (*)(const std::string &LibName, HMODULE Handle);
using TUnfixProc = void (*)();

// One row of the fixed library table. The default file name is
// "lib" + Name + ".so." + Major ("lib" + Name + ".so" without a major).
struct TLibraryItem {
  TLibrary Lib;
  const char *Name;  // base file name
  bool SystemLib;    // loaded by file name through the system's search order
  int Major;         // -1 for none
  TFixupProc Fixup;
  TUnfixProc Unfix;
};

const TLibraryItem &LibraryItem(TLibrary Lib);

// The state of one library. Loaded means Handle != 0 and Fixuped.
struct TLibraryStatus {
  TLibrary Lib;
  TPathFileName Name;  // custom file name; empty for the default rule
  HMODULE Handle = 0;
  bool Fixuped = false;
};

// A copy of one library's status record.
TLibraryStatus LibraryStatus(TLibrary Lib);

// Exported texts that the component base fills at start-up and the banner
// prints.
inline std::string ORVANE_COMPONENT;
inline std::string ORVANE_COPYRIGHT;

// Set by the log worker when it starts: installs its FFmpeg log callback
// (called on every successful load of avutil while InstallLogger is on).
inline void (*InstallAVLogCallbackHook)() = nullptr;
// Set by the banner's module when it starts: logs the FFmpeg banner, once per
// process, when the seven FFmpeg libraries are first all loaded.
inline void (*ShowBannerHook)() = nullptr;

class TFFLoader {
 public:
  TFFLoader();

  bool Load(TLibrary ALibrary);
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);
  // Raises Exception "Library %s not loaded." for the first member, in
  // TLibrary order, that is not loaded.
  void CheckLibAV(TLibraries ALibraries) const;

  TPathFileName GetLibraryName(TLibrary Index) const;
  void SetLibraryName(TLibrary Index, const TPathFileName &Value);
  TPathFileName LibraryNames(TLibrary Index) const { return GetLibraryName(Index); }
  void SetLibraryNames(TLibrary Index, const TPathFileName &Value) { SetLibraryName(Index, Value); }

  int GetLibBuildVer(TLibrary ALibrary) const;
  std::string GetLibBuildVerStr(TLibrary ALibrary) const;
  int GetLibFileVer(TLibrary ALibrary) const;
  std::string GetLibFileVerStr(TLibrary ALibrary) const;
  std::string GetLibLicense(TLibrary ALibrary) const;
  std::string GetLibConfiguration(TLibrary ALibrary) const;
  bool CheckLibConfigurations() const;

  // Capability listings: each checks that the FFmpeg libraries and the C
  // runtime are loaded (raising "Library %s not loaded." otherwise), then
  // appends the listing of its topic to AList and returns its count.
  int GetBSFs(TStrings &AList) const;
  int GetCodecs(TStrings &AList) const;
  int GetDecoders(TStrings &AList) const;
  int GetDemuxers(TStrings &AList) const;
  int GetDevices(TStrings &AList) const;
  int GetEncoders(TStrings &AList) const;
  int GetFilters(TStrings &AList) const;
  int GetFormats(TStrings &AList) const;
  int GetLayouts(TStrings &AList) const;
  int GetMuxers(TStrings &AList) const;
  int GetPixFmts(TStrings &AList) const;
  int GetProtocols(TStrings &AList) const;
  int GetSampleFmts(TStrings &AList) const;
  int GetDispositions(TStrings &AList) const;
  int GetColors(TStrings &AList) const;

  std::string LastErrMsg() const;
  TPathFileName LibraryPath() const;
  void SetLibraryPath(const TPathFileName &Value);
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool Value) { FInstallLogger = Value; }

 private:
  bool FInstallLogger;
};

// The single instance, created when the module starts and freed when it ends.
inline TFFLoader *FFLoader = nullptr;

// ---------------------------------------------------------------------------
// The log worker: FFmpeg's log callback and the Log calls of native code feed
// whole lines, checked against the level, prefixed with their reporter,
// freed of control bytes and of immediate repetitions, to the delivery
// queue; the log thread (or the logging thread itself in synchronous mode)
// formats them, writes the log file and raises OnLog.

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
  void SetOnLog(TLogEvent Value);

  // FSkip := nothing would consume a line.
  void UpdateSkip();
  bool Skip() const { return FSkip.load(std::memory_order_relaxed); }

 private:
  bool WouldLog(TLogLevel ALogLevel) const;

  std::atomic<bool> FSkip{true};
  std::atomic<bool> FTriggerEventInMainThread{true};
  TLogEvent FOnLog;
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

// Start and end of the module: FFLoader, the two log locks' state, the held
// line and FFLogger; at the end also the log thread and the log queues.
void FFLoadStart();
void FFLoadEnd();

// AV_VERSION_MAJOR, AV_VERSION_MINOR and AV_VERSION_MICRO unpack a version:
// they come with FFmpeg's headers (libavutil/version.h).

}  // namespace FFLoad
}  // namespace quillon

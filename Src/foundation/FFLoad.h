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
#include "FFLogWorker.h"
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
  // Load without the banner: under the loader's lock; AShowBanner is set
  // when this load completed the FFmpeg libraries for the first time.
  bool LoadLocked(TLibrary ALibrary, bool &AShowBanner);

  bool FInstallLogger;
};

// The single instance, created when the module starts and freed when it ends.
inline TFFLoader *FFLoader = nullptr;

// Start and end of the module: FFLoader, then the log worker's half
// (LogWorkerStart); at the end the log half first (LogWorkerEnd), then
// FFLoader.
void FFLoadStart();
void FFLoadEnd();

// AV_VERSION_MAJOR, AV_VERSION_MINOR and AV_VERSION_MICRO unpack a version:
// they come with FFmpeg's headers (libavutil/version.h).

}  // namespace FFLoad
}  // namespace quillon

/*
 * Opens shared libraries at run time, binds their functions through per-library fixup procedures
 * and answers questions about them. A load runs from Load into LoadLocked, which builds the file
 * name, opens the file, runs the fixup and records the outcome in the status table; Unload undoes
 * these steps in reverse. Handles, names, folder and error text are shared by all loader objects
 * and guarded by one lock. FFLoadStart has to run before FFLoader is used, and FFLoadEnd drops the
 * loader but leaves the libraries open.
 */
#include "FFLoad.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "AVCodecStubs.h"
#include "Assertions.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "MyUtilStubs.h"
#include "OptCommon.h"
#include "SDL2Stubs.h"
#include "SoundTouchStubs.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFLoad {

namespace {

// Rows are indexed directly by the TLibrary value, so their order must match the enum; a row out
// of place would bind one library with another's fixup.
const TLibraryItem kLibraries[CLibraryCount] = {
    {avUtil, "avutil", false, 59, AVUtilFixupStubs, AVUtilUnfixStubs},
    {swScale, "swscale", false, 8, SwScaleFixupStubs, SwScaleUnfixStubs},
    {swResample, "swresample", false, 5, SwResampleFixupStubs, SwResampleUnfixStubs},
    {avCodec, "avcodec", false, 61, AVCodecFixupStubs, AVCodecUnfixStubs},
    {avFormat, "avformat", false, 61, AVFormatFixupStubs, AVFormatUnfixStubs},
    {avFilter, "avfilter", false, 10, AVFilterFixupStubs, AVFilterUnfixStubs},
    {avDevice, "avdevice", false, 61, AVDeviceFixupStubs, AVDeviceUnfixStubs},
    {myUtil, "c", true, 6, MyUtilFixupStubs, MyUtilUnfixStubs},
    {SDL2, "SDL2-2.0", false, 0, SDL2FixupStubs, SDL2UnfixStubs},
    {libSoundTouch, "SoundTouchDll", false, 1, SoundTouchFixupStubs, SoundTouchUnfixStubs},
};

// Module-wide state, shared by every TFFLoader. Loading is meant for one
// thread at a time, but other threads ask Loaded and read the texts: the
// lock keeps them consistent. It is recursive because the log worker's and
// the banner's hooks run inside Load and may ask the loader again.
std::recursive_mutex gLock;
using TGuard = std::lock_guard<std::recursive_mutex>;
// Indexed by TLibrary as well, so it follows the same order. Names start empty, which selects the
// default file name rule.
TLibraryStatus gStatus[CLibraryCount] = {{avUtil}, {swScale}, {swResample}, {avCodec}, {avFormat},
                                         {avFilter}, {avDevice}, {myUtil}, {SDL2}, {libSoundTouch}};
std::string gLibraryPath;
std::string gLastErrMsg;
// Not reset by Unload or FFLoadEnd, so reloading the libraries does not log the banner again.
bool gBannerShown = false;

constexpr char kPathDelim = '/';

// The error_code overload makes an unreadable or missing path count as false instead of throwing.
bool FileExists(const std::string &Path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(Path, ec);
}

// Unpacks major from bits 16 and up, minor from bits 8 to 15 and micro from the low byte: 3876708
// gives "59.39.100". The unsigned casts keep a high top bit from being treated as a sign.
std::string VersionStr(int v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%u.%u.%u", AV_VERSION_MAJOR(static_cast<std::uint32_t>(v)),
                AV_VERSION_MINOR(static_cast<std::uint32_t>(v)), AV_VERSION_MICRO(static_cast<std::uint32_t>(v)));
  return buf;
}

bool IsFFmpeg(TLibrary L) { return CFFmpegLibraries.contains(L); }

}  // namespace

const TLibraryItem &LibraryItem(TLibrary Lib) { return kLibraries[Lib]; }
TLibraryStatus LibraryStatus(TLibrary Lib) {
  TGuard g(gLock);
  return gStatus[Lib];
}

// This flag is the one setting held per object; everything else a loader reports or changes is
// shared.
TFFLoader::TFFLoader() : FInstallLogger(true) {}

// A successful load does not clear this text, so it is meaningful only right after a load that
// returned false.
std::string TFFLoader::LastErrMsg() const {
  TGuard g(gLock);
  return gLastErrMsg;
}

TPathFileName TFFLoader::LibraryPath() const {
  TGuard g(gLock);
  return gLibraryPath;
}

// Affects only later loads that still have to open a file; a library that already has a handle
// stays as it is.
void TFFLoader::SetLibraryPath(const TPathFileName &Value) {
  TGuard g(gLock);
  gLibraryPath = Value;
}

// A custom name is returned unchanged and may include a folder, while LibraryPath is applied later
// in LoadLocked. Major 0 counts as a version, so SDL2 becomes "libSDL2-2.0.so.0".
TPathFileName TFFLoader::GetLibraryName(TLibrary Index) const {
  TGuard g(gLock);
  const TLibraryStatus &st = gStatus[Index];
  if (!st.Name.empty()) return st.Name;
  const TLibraryItem &row = kLibraries[Index];
  std::string name = std::string("lib") + row.Name + ".so";
  if (row.Major >= 0) name += "." + std::to_string(row.Major);
  return name;
}

// Unloads first, because the open handle belongs to the old name and LoadLocked would otherwise
// keep using it. An empty value brings back the default name.
void TFFLoader::SetLibraryName(TLibrary Index, const TPathFileName &Value) {
  TGuard g(gLock);
  Unload(Index);
  gStatus[Index].Name = Value;
}

bool TFFLoader::Load(TLibrary ALibrary) {
  // The banner is logged after the lock is released: with synchronous
  // delivery its line waits for the main thread, which may itself be asking
  // the loader something meanwhile (from a log handler or a timer).
  bool showBanner = false;
  const bool result = LoadLocked(ALibrary, showBanner);
  if (showBanner && ShowBannerHook) ShowBannerHook();
  return result;
}

bool TFFLoader::LoadLocked(TLibrary ALibrary, bool &AShowBanner) {
  TGuard g(gLock);
  TLibraryStatus &st = gStatus[ALibrary];
  const TLibraryItem &row = kLibraries[ALibrary];
  // An open handle is reused, so loading a loaded library again opens nothing and does not repeat
  // the fixup.
  if (st.Handle == 0) {
    std::string name = GetLibraryName(ALibrary);
    // Splits after the last slash: "/opt/ff/libavutil.so.59" becomes folder "/opt/ff/" and file
    // "libavutil.so.59".
    size_t slash = name.rfind(kPathDelim);
    std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    // A folder given in the custom name wins over the shared library path, and system libraries
    // ignore that path altogether.
    if (folder.empty() && !gLibraryPath.empty() && !row.SystemLib) {
      folder = gLibraryPath;
      if (folder.back() != kPathDelim) folder += kPathDelim;
    }
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    std::uint32_t err = 0;
    HMODULE handle = MyLoadLibrary(folder, file, err);
    if (handle == 0) {
      // The loader's text names the file itself. A file that is no loadable
      // library and was found by name elsewhere is shown by its name alone.
      std::string shown = folder + file;
      if (static_cast<int>(err) == ENOEXEC && !folder.empty() && !FileExists(folder + file)) shown = file;
      gLastErrMsg = Format("Load library %s error(#%d): %s", shown, static_cast<int>(err), GetLastLoaderErrorText());
      return false;
    }
    st.Handle = handle;
  }
  if (!st.Fixuped) {
    QUILLON_ASSERT(row.Fixup, "FFLoad");
    // A fixup that throws may have bound some functions already. Unfix is called here because
    // Fixuped is still false, and Unload skips Unfix in that state.
    try {
      row.Fixup(GetLibraryName(ALibrary), st.Handle);
      st.Fixuped = true;
    } catch (const Exception &e) {
      if (row.Unfix) row.Unfix();
      gLastErrMsg = e.Message();
    } catch (const std::exception &e) {
      if (row.Unfix) row.Unfix();
      gLastErrMsg = e.what();
    }
  }
  // Closes the handle after a failed fixup, so the next Load starts again from opening the file.
  if (!st.Fixuped) Unload(ALibrary);
  bool result = st.Fixuped;
  // Has to follow the fixup, since installing the callback asserts that avutil's logging functions
  // are bound.
  if (result && ALibrary == avUtil && FInstallLogger && InstallAVLogCallbackHook) InstallAVLogCallbackHook();
  // Tested after every load, so it does not matter which FFmpeg library comes last. Setting the
  // flag under the lock lets only one caller log the banner.
  if (!gBannerShown && Loaded(CFFmpegLibraries)) {
    gBannerShown = true;
    AShowBanner = true;
  }
  return result;
}

bool TFFLoader::Load(TLibraries ALibraries) {
  // Each member is loaded under the lock on its own, so that the banner
  // (logged by the member that completes the FFmpeg libraries) goes out with
  // no lock held.
  QUILLON_ASSERT(!ALibraries.empty(), "FFLoad");
  TLibraries loadedHere;
  for (int i = 0; i < CLibraryCount; ++i) {
    TLibrary lib = static_cast<TLibrary>(i);
    if (!ALibraries.contains(lib)) continue;
    // Load also returns true for a library that was already there, so the earlier state must be
    // noted first. If avUtil was loaded before and {avUtil, swScale, avCodec} fails at avCodec,
    // swScale is unloaded and avUtil stays.
    bool before = Loaded(lib);
    if (!Load(lib)) {
      // Members that were loaded before this call stay loaded: other users
      // (running tasks) still call into them.
      for (int j = 0; j < i; ++j)
        if (loadedHere.contains(static_cast<TLibrary>(j))) Unload(static_cast<TLibrary>(j));
      return false;
    }
    if (!before) loadedHere += lib;
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const {
  TGuard g(gLock);
  const TLibraryStatus &st = gStatus[ALibrary];
  return st.Handle != 0 && st.Fixuped;
}

bool TFFLoader::Loaded(TLibraries ALibraries) const {
  TGuard g(gLock);
  // Without this check an empty set would pass the loop and count as loaded.
  QUILLON_ASSERT(!ALibraries.empty(), "FFLoad");
  for (int i = 0; i < CLibraryCount; ++i) {
    TLibrary lib = static_cast<TLibrary>(i);
    if (ALibraries.contains(lib) && !Loaded(lib)) return false;
  }
  return true;
}

// Unfix comes before the handle is closed, so that no binding is left pointing into a closed
// library. A library that is not loaded is left alone, and a custom name survives for the next
// load.
void TFFLoader::Unload(TLibrary ALibrary) {
  TGuard g(gLock);
  TLibraryStatus &st = gStatus[ALibrary];
  const TLibraryItem &row = kLibraries[ALibrary];
  if (st.Fixuped) {
    if (row.Unfix) row.Unfix();
    st.Fixuped = false;
  }
  if (st.Handle != 0) {
    MyFreeLibrary(st.Handle);
    st.Handle = 0;
  }
}

void TFFLoader::Unload(TLibraries ALibraries) {
  TGuard g(gLock);
  QUILLON_ASSERT(!ALibraries.empty(), "FFLoad");
  for (int i = 0; i < CLibraryCount; ++i) {
    TLibrary lib = static_cast<TLibrary>(i);
    if (ALibraries.contains(lib)) Unload(lib);
  }
}

// Unlike Loaded, it accepts an empty set and then does nothing. The message carries the table's
// base name, as in "Library avcodec not loaded."
void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
  TGuard g(gLock);
  for (int i = 0; i < CLibraryCount; ++i) {
    TLibrary lib = static_cast<TLibrary>(i);
    if (ALibraries.contains(lib) && !Loaded(lib))
      throw Exception("Library %s not loaded.", kLibraries[i].Name);
  }
}

// These are the versions of the headers compiled in, so the answer does not depend on what is
// loaded.
int TFFLoader::GetLibBuildVer(TLibrary ALibrary) const {
  switch (ALibrary) {
    case avUtil: return LIBAVUTIL_VERSION_INT;
    case swScale: return LIBSWSCALE_VERSION_INT;
    case swResample: return LIBSWRESAMPLE_VERSION_INT;
    case avCodec: return LIBAVCODEC_VERSION_INT;
    case avFormat: return LIBAVFORMAT_VERSION_INT;
    case avFilter: return LIBAVFILTER_VERSION_INT;
    case avDevice: return LIBAVDEVICE_VERSION_INT;
    default: return -1;
  }
}

std::string TFFLoader::GetLibBuildVerStr(TLibrary ALibrary) const {
  return IsFFmpeg(ALibrary) ? VersionStr(GetLibBuildVer(ALibrary)) : "N/A";
}

// Asks the library itself, in contrast to GetLibBuildVer. A null function gives 0, which
// GetLibFileVerStr shows as "0.0.0" for an FFmpeg library.
int TFFLoader::GetLibFileVer(TLibrary ALibrary) const {
  unsigned (*fn)() = nullptr;
  switch (ALibrary) {
    case avUtil: fn = avutil_version; break;
    case swScale: fn = swscale_version; break;
    case swResample: fn = swresample_version; break;
    case avCodec: fn = avcodec_version; break;
    case avFormat: fn = avformat_version; break;
    case avFilter: fn = avfilter_version; break;
    case avDevice: fn = avdevice_version; break;
    default: break;
  }
  return fn ? static_cast<int>(fn()) : 0;
}

std::string TFFLoader::GetLibFileVerStr(TLibrary ALibrary) const {
  return IsFFmpeg(ALibrary) ? VersionStr(GetLibFileVer(ALibrary)) : "N/A";
}

namespace {

using TTextProc = const char *(*)();

// Only picks the function; CallText makes the call and handles the null returned for libraries
// outside FFmpeg.
TTextProc LicenseProc(TLibrary L) {
  switch (L) {
    case avUtil: return avutil_license;
    case swScale: return swscale_license;
    case swResample: return swresample_license;
    case avCodec: return avcodec_license;
    case avFormat: return avformat_license;
    case avFilter: return avfilter_license;
    case avDevice: return avdevice_license;
    default: return nullptr;
  }
}

TTextProc ConfigurationProc(TLibrary L) {
  switch (L) {
    case avUtil: return avutil_configuration;
    case swScale: return swscale_configuration;
    case swResample: return swresample_configuration;
    case avCodec: return avcodec_configuration;
    case avFormat: return avformat_configuration;
    case avFilter: return avfilter_configuration;
    case avDevice: return avdevice_configuration;
    default: return nullptr;
  }
}

// Copies the text, so the result stays valid after the library is unloaded. A null function or
// null text becomes an empty string, since std::string must not be built from null.
std::string CallText(TTextProc fn) {
  const char *s = fn ? fn() : nullptr;
  return s ? std::string(s) : std::string();
}

}  // namespace

std::string TFFLoader::GetLibLicense(TLibrary ALibrary) const { return CallText(LicenseProc(ALibrary)); }

std::string TFFLoader::GetLibConfiguration(TLibrary ALibrary) const {
  return CallText(ConfigurationProc(ALibrary));
}

// Compares each non-empty configuration with the first one found, character by character.
// Libraries without a text are skipped, so the result is also true when none of them has one.
bool TFFLoader::CheckLibConfigurations() const {
  static const TLibrary kOrder[] = {avUtil, avCodec, avFormat, avDevice, avFilter, swScale, swResample};
  std::string reference;
  for (TLibrary lib : kOrder) {
    std::string conf = GetLibConfiguration(lib);
    if (conf.empty()) continue;
    if (reference.empty())
      reference = conf;
    else if (conf != reference)
      return false;
  }
  return true;
}

// The check's lock is released before the listing runs, so callers must keep these libraries
// loaded until it returns.
#define QUILLON_LISTING(method, listing)            \
  int TFFLoader::method(TStrings &AList) const {    \
    CheckLibAV(CEncoderLibraries);                  \
    return listing(AList);                          \
  }
QUILLON_LISTING(GetBSFs, show_bsfs)
QUILLON_LISTING(GetCodecs, show_codecs)
QUILLON_LISTING(GetDecoders, show_decoders)
QUILLON_LISTING(GetDemuxers, show_demuxers)
QUILLON_LISTING(GetDevices, show_devices)
QUILLON_LISTING(GetEncoders, show_encoders)
QUILLON_LISTING(GetFilters, show_filters)
QUILLON_LISTING(GetFormats, show_formats)
QUILLON_LISTING(GetLayouts, show_layouts)
QUILLON_LISTING(GetMuxers, show_muxers)
QUILLON_LISTING(GetPixFmts, show_pix_fmts)
QUILLON_LISTING(GetProtocols, show_protocols)
QUILLON_LISTING(GetSampleFmts, show_sample_fmts)
QUILLON_LISTING(GetDispositions, show_dispositions)
QUILLON_LISTING(GetColors, show_colors)
#undef QUILLON_LISTING

// ---------------------------------------------------------------------------

void FFLoadStart() {
  // A repeated start keeps the existing loader and log worker.
  if (FFLoader) return;
  FFLoader = new TFFLoader();
  LogWorkerStart();
  // FFLogger is read at each call rather than captured, so the hook does nothing when there is no
  // logger.
  InstallAVLogCallbackHook = [] {
    if (FFLogger) FFLogger->InstallAVLogCallback();
  };
}

void FFLoadEnd() {
  // The log half first and outside the loader's lock: its end may serve
  // main-thread calls of handlers that still run. Libraries stay loaded:
  // code that still runs may call into them. The FFmpeg log callback stays
  // installed and does nothing from now on.
  InstallAVLogCallbackHook = nullptr;
  LogWorkerEnd();
  TGuard g(gLock);
  delete FFLoader;
  FFLoader = nullptr;
  // The status table is left alone, so after another FFLoadStart the libraries still count as
  // loaded and custom names still apply.
  gLibraryPath.clear();
  gLastErrMsg.clear();
  ORVANE_COMPONENT.clear();
  ORVANE_COPYRIGHT.clear();
}

}  // namespace FFLoad
}  // namespace quillon

/*
 * Runs one SDL instance on behalf of several clients, each known only by an address. The first
 * successful Init picks the drivers through the environment and starts SDL; later ones just join
 * the client list, and SDL_Quit follows when that list becomes empty. Hooks called by the SDL2
 * binding code refresh the driver lists and force a shutdown before the entry points vanish. One
 * lock guards the client list.
 */
#include "SDLLoad.h"

#include <algorithm>
#include <mutex>

#include "Environment.h"
#include "FFUtils.h"
#include "SysUtils.h"

namespace quillon {
inline namespace SDLLoad {

namespace {

// Written as numbers since SDL's headers are not in the build; they must equal SDL's public
// values.
constexpr Uint32 kSDL_INIT_TIMER = 0x00000001;
constexpr Uint32 kSDL_INIT_AUDIO = 0x00000010;
constexpr Uint32 kSDL_INIT_VIDEO = 0x00000020;
constexpr Uint32 kSDL_MOUSEMOTION = 0x400;
constexpr Uint32 kSDL_SYSWMEVENT = 0x201;
constexpr Uint32 kSDL_USEREVENT = 0x8000;
constexpr int kSDL_IGNORE = 0;

// Checks a driver name against SDL's list (any letter case) and puts the
// driver in the environment; an empty name removes the variable.
bool SelectDriver(const std::string &Driver, const TStringList &Known, const char *Variable, const char *Kind,
                  std::string &LastErrMsg) {
  if (Driver.empty()) {
    SetEnvironmentVariable(Variable, "");
    return true;
  }
  const int index = Known.IndexOf(Driver);
  if (index < 0) {
    LastErrMsg = Format("%s driver \"%s\" not available", Kind, Driver.c_str());
    return false;
  }
  // SDL's own spelling: SDL matches some driver names case-sensitively.
  SetEnvironmentVariable(Variable, Known[index]);
  return true;
}

}  // namespace

TSDLLoader::TSDLLoader() { Refresh(); }

TSDLLoader::~TSDLLoader() { QuitAll(); }

// Works bound or unbound: each query is tested first, so after unbinding only the cleared values
// remain. Driver names can be read before SDL_Init, audio devices can't, so Init fills those.
void TSDLLoader::Refresh() {
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.Clear();
  FSDLVersion = {0, 0, 0};
  if (SDL_GetVersion) SDL_GetVersion(&FSDLVersion);
  FAudioDrivers.Clear();
  if (SDL_GetNumAudioDrivers && SDL_GetAudioDriver)
    for (int i = 0, n = SDL_GetNumAudioDrivers(); i < n; i++) FAudioDrivers.Add(NotNull(SDL_GetAudioDriver(i)));
  FVideoDrivers.Clear();
  if (SDL_GetNumVideoDrivers && SDL_GetVideoDriver)
    for (int i = 0, n = SDL_GetNumVideoDrivers(); i < n; i++) FVideoDrivers.Add(NotNull(SDL_GetVideoDriver(i)));
}

bool TSDLLoader::Init(const void *AClient, const std::string &AAudioDriver, const std::string &AVideoDriver,
                      bool AInitVideo) {
  if (!SDL_Init) {
    FLastErrMsg = "SDL2 not loaded.";
    return false;
  }
  // SDL already runs for another client: the drivers stay as they are.
  if (WasInit(AClient)) return true;

  // A unique_lock, because the failure path below releases it before Quit takes the lock itself.
  std::unique_lock<TCriticalSection> lock(FLock);
  // The variables must be set before SDL_Init, which reads them to choose its drivers.
  if (!SelectDriver(AAudioDriver, FAudioDrivers, "SDL_AUDIODRIVER", "Audio", FLastErrMsg)) return false;
  if (!SelectDriver(AVideoDriver, FVideoDrivers, "SDL_VIDEODRIVER", "Video", FLastErrMsg)) return false;

  SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
  const Uint32 flags = kSDL_INIT_TIMER | kSDL_INIT_AUDIO | (AInitVideo ? kSDL_INIT_VIDEO : 0);
  if (SDL_Init(flags) != 0) {
    // Copied before Quit, since shutting SDL down can discard its error text.
    FLastErrMsg = Format("Could not initialize SDL2: %s", NotNull(SDL_GetError()));
    lock.unlock();
    // With no client recorded yet, this reaches SDL_Quit and undoes whatever part of SDL did
    // start.
    Quit(AClient);
    return false;
  }

  FClients.push_back(AClient);
  // Ignored event types are dropped before they reach SDL's queue.
  SDL_EventState(kSDL_MOUSEMOTION, kSDL_IGNORE);
  SDL_EventState(kSDL_SYSWMEVENT, kSDL_IGNORE);
  SDL_EventState(kSDL_USEREVENT, kSDL_IGNORE);
  FCurrentAudioDriver = NotNull(SDL_GetCurrentAudioDriver());
  // SDL returns null here when video was not started, hence NotNull.
  FCurrentVideoDriver = NotNull(SDL_GetCurrentVideoDriver());
  FAudioDevices.Clear();
  // The 0 asks for playback devices, not capture. SDL may answer -1 when it can't list them; the
  // loop then adds nothing.
  for (int i = 0, n = SDL_GetNumAudioDevices(0); i < n; i++) FAudioDevices.Add(NotNull(SDL_GetAudioDeviceName(i, 0)));
  return true;
}

bool TSDLLoader::WasInit(const void *AClient) {
  std::lock_guard<TCriticalSection> lock(FLock);
  if (FClients.empty()) return false;
  // One entry per client, however often it asks.
  if (std::find(FClients.begin(), FClients.end(), AClient) == FClients.end()) FClients.push_back(AClient);
  return true;
}

// With clients A and B, Quit(A) leaves SDL running and Quit(B) stops it.
void TSDLLoader::Quit(const void *AClient) {
  std::lock_guard<TCriticalSection> lock(FLock);
  if (AClient)
    FClients.erase(std::remove(FClients.begin(), FClients.end(), AClient), FClients.end());
  else
    FClients.clear();
  if (FClients.empty()) _QuitAll();
}

void TSDLLoader::QuitAll() {
  std::lock_guard<TCriticalSection> lock(FLock);
  _QuitAll();
}

// The caller holds FLock.
void TSDLLoader::_QuitAll() {
  FClients.clear();
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.Clear();
  if (SDL_Quit) SDL_Quit();
}

std::string GetRendererTextureFormats(const SDL_RendererInfo *Info) {
  std::string result;
  // Bounded by SDL's count and by the array's 16 slots.
  for (Uint32 i = 0; i < Info->num_texture_formats && i < 16; i++) {
    if (!result.empty()) result += ", ";
    result += NotNull(SDL_GetPixelFormatName(Info->texture_formats[i]));
  }
  return result;
}

void SDLLoadStart() {
  if (SDLLoader) return;
  SDLLoader = new TSDLLoader;
  // Set after SDLLoader, which the hooks dereference.
  SDL2RefreshHook = [] { SDLLoader->Refresh(); };
  SDL2QuitAllHook = [] { SDLLoader->QuitAll(); };
}

void SDLLoadEnd() {
  // Hooks go first, so none can reach the deleted loader.
  SDL2RefreshHook = nullptr;
  SDL2QuitAllHook = nullptr;
  delete SDLLoader;
  SDLLoader = nullptr;
}

}  // namespace SDLLoad
}  // namespace quillon

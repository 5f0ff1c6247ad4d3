// The SDL loader: starts SDL once for the first of several independent
// clients, counts them, and quits SDL when the last one leaves or SDL2 is
// unbound. It also keeps SDL's version, driver names and audio devices.
#pragma once

#include <string>
#include <vector>

#include "Classes.h"
#include "SDL2Stubs.h"
#include "SyncObjs.h"

namespace quillon {
inline namespace SDLLoad {

using TSDL_Version = SDL_version;

class TSDLLoader {
 public:
  TSDLLoader();
  ~TSDLLoader();
  TSDLLoader(const TSDLLoader &) = delete;
  TSDLLoader &operator=(const TSDLLoader &) = delete;

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }

  // Reads the version and the driver names again.
  void Refresh();
  // Starts SDL for a client, with the drivers it asks for when it is the first.
  bool Init(const void *AClient, const std::string &AAudioDriver, const std::string &AVideoDriver,
            bool AInitVideo);
  // True, recording AClient, when SDL runs for some client.
  bool WasInit(const void *AClient);
  // Removes a client (nil: all); SDL stops with the last one.
  void Quit(const void *AClient);
  void QuitAll();

  TSDL_Version SDLVersion() const { return FSDLVersion; }
  const TStringList &AudioDrivers() const { return FAudioDrivers; }
  const TStringList &VideoDrivers() const { return FVideoDrivers; }
  const TStringList &AudioDevices() const { return FAudioDevices; }
  const std::string &CurrentAudioDriver() const { return FCurrentAudioDriver; }
  const std::string &CurrentVideoDriver() const { return FCurrentVideoDriver; }
  const std::string &LastErrMsg() const { return FLastErrMsg; }

 private:
  void _QuitAll();

  TCriticalSection FLock;
  TSDL_Version FSDLVersion{0, 0, 0};
  TStringList FAudioDrivers;
  TStringList FVideoDrivers;
  TStringList FAudioDevices;
  std::string FCurrentAudioDriver;
  std::string FCurrentVideoDriver;
  std::string FLastErrMsg;
  std::vector<const void *> FClients;
};

// The names of a renderer's texture formats, joined by ", ".
std::string GetRendererTextureFormats(const SDL_RendererInfo *Info);

// The single instance, from SDLLoadStart to SDLLoadEnd.
inline TSDLLoader *SDLLoader = nullptr;

void SDLLoadStart();
void SDLLoadEnd();

}  // namespace SDLLoad
}  // namespace quillon

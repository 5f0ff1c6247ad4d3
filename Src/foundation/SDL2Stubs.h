// SDL2's entry points (libSDL2-2.0.so.0), bound by name. SDL's headers are
// not part of the build: the types below are the few of its public API that
// the entry points name, with SDL2's own layouts; the rest stay opaque.
#pragma once

#include <cstdint>
#include <string>

#include "StubSupport.h"

extern "C" {
// The aliases repeat SDL's own widths because values cross a C binary interface with no header to
// check them: a Uint8 of another size would shift the fields of the structures below.
typedef std::uint8_t Uint8;
typedef std::uint16_t Uint16;
typedef std::uint32_t Uint32;
// SDL's C enum travels as a full int, unlike C++ bool, which takes one byte. Entry points that
// return or take SDL_bool therefore have to keep this type in their rows.
typedef enum { SDL_FALSE = 0, SDL_TRUE = 1 } SDL_bool;
typedef Uint16 SDL_AudioFormat;
// SDL_OpenAudioDevice returns 0 on failure, so a valid id is never 0 and zero can stand for "no
// device".
typedef Uint32 SDL_AudioDeviceID;
// This and the next four types, up to SDL_eventaction, are enums in SDL's headers. A plain int
// passes the same way, but it brings no named constants, so callers supply the numeric values and
// the compiler can't reject a wrong one.
typedef int SDL_HintPriority;
typedef int SDL_YUV_CONVERSION_MODE;
typedef int SDL_BlendMode;
typedef int SDL_RendererFlip;
typedef int SDL_eventaction;
// Runs on the new thread that SDL_CreateThread starts. Its return value is what SDL_WaitThread
// stores through its int pointer, and data is the last argument of SDL_CreateThread.
typedef int (*SDL_ThreadFunction)(void *data);
// SDL calls this on its own audio thread, so state shared with other threads needs a lock. len
// counts bytes, not samples: 1024 stereo frames of 32-bit floats make 1024 * 2 * 4 = 8192. SDL2
// doesn't clear stream first, so the callback has to write all of it, with silence where it has no
// sound.
typedef void (*SDL_AudioCallback)(void *userdata, Uint8 *stream, int len);

// SDL_GetVersion writes three bytes in this order; the loader passes its own structure for that
// and resets it to 0.0.0 beforehand, which is what stays when SDL2 is not bound.
typedef struct SDL_version {
  Uint8 major;
  Uint8 minor;
  Uint8 patch;
} SDL_version;

// SDL reads and writes this structure directly, so order and widths are fixed. On a 64-bit
// platform the offsets are freq 0, format 4, channels 6, silence 7, samples 8, padding 10, size
// 12, callback 16 and userdata 24, 32 bytes in all.
typedef struct SDL_AudioSpec {
  int freq;
  SDL_AudioFormat format;
  Uint8 channels;
  // Filled in by SDL when the device opens: the byte value that means silence in the chosen
  // format.
  Uint8 silence;
  // Buffer length in sample frames, so the channel count does not change it.
  Uint16 samples;
  // Carries no data; it fills offsets 10 and 11 so that size starts at 12, where SDL expects it.
  Uint16 padding;
  // Computed by SDL at opening as the buffer length in bytes: 512 frames of 16-bit stereo give 512
  // * 2 * 2 = 2048.
  Uint32 size;
  // The entry points below include no call that queues audio, so sound reaches the device through
  // this callback.
  SDL_AudioCallback callback;
  void *userdata;
} SDL_AudioSpec;

// Left and top corner, then width and height. The render and texture calls take it by pointer, and
// null there means the whole texture or target.
typedef struct SDL_Rect {
  int x, y, w, h;
} SDL_Rect;

// SDL_RenderCopyEx takes one as the centre of rotation, relative to the destination rectangle;
// null means the middle of that rectangle.
typedef struct SDL_Point {
  int x, y;
} SDL_Point;

// SDL fills the caller's copy whole, so it must be no smaller than SDL's own: a shorter structure
// would let SDL write past its end. With 64-bit pointers it takes 88 bytes: 8 for the name, 4 + 4
// for the two counters, 64 for the formats and 4 + 4 for the limits.
typedef struct SDL_RendererInfo {
  // Points to text owned by SDL; callers must not free it.
  const char *name;
  Uint32 flags;
  Uint32 num_texture_formats;
  // Only the first num_texture_formats entries have a meaning. A reader should stop at that count
  // and at 16, as GetRendererTextureFormats does.
  Uint32 texture_formats[16];
  int max_texture_width;
  int max_texture_height;
} SDL_RendererInfo;

// From here on the types are declared but not defined: code can hold and pass their pointers,
// while sizeof, a local variable or access to a member does not compile. The objects are created
// and destroyed by SDL's own calls.
typedef struct SDL_Thread SDL_Thread;
typedef struct SDL_mutex SDL_mutex;
typedef struct SDL_cond SDL_cond;
typedef struct SDL_Window SDL_Window;
typedef struct SDL_Renderer SDL_Renderer;
typedef struct SDL_Texture SDL_Texture;
typedef struct SDL_Surface SDL_Surface;
// Unlike the handles above, this one is memory of the caller, and SDL_GetWindowWMInfo expects the
// SDL version to be filled in at its start before the call.
typedef struct SDL_SysWMinfo SDL_SysWMinfo;
// A union in SDL too, so the tag has to match. SDL_PeepEvents takes an array of them, which can't
// be indexed through this incomplete type.
typedef union SDL_Event SDL_Event;
}

// X(name, result, parameters...), in binding order.
#define QUILLON_SDL2_ENTRY_POINTS(X)                                                              \
  X(SDL_GetVersion, void, SDL_version *)                                                          \
  X(SDL_GetError, const char *, void)                                                             \
  X(SDL_CreateThread, SDL_Thread *, SDL_ThreadFunction, const char *, void *)                     \
  X(SDL_WaitThread, void, SDL_Thread *, int *)                                                    \
  X(SDL_CreateMutex, SDL_mutex *, void)                                                           \
  X(SDL_LockMutex, int, SDL_mutex *)                                                              \
  X(SDL_UnlockMutex, int, SDL_mutex *)                                                            \
  X(SDL_DestroyMutex, void, SDL_mutex *)                                                          \
  X(SDL_CreateCond, SDL_cond *, void)                                                             \
  X(SDL_DestroyCond, void, SDL_cond *)                                                            \
  X(SDL_CondSignal, int, SDL_cond *)                                                              \
  X(SDL_CondWait, int, SDL_cond *, SDL_mutex *)                                                   \
  X(SDL_CondWaitTimeout, int, SDL_cond *, SDL_mutex *, Uint32)                                    \
  X(SDL_GetNumAudioDrivers, int, void)                                                            \
  X(SDL_GetAudioDriver, const char *, int)                                                        \
  X(SDL_GetCurrentAudioDriver, const char *, void)                                                \
  X(SDL_OpenAudio, int, SDL_AudioSpec *, SDL_AudioSpec *)                                         \
  X(SDL_PauseAudio, void, int)                                                                    \
  X(SDL_MixAudioFormat, void, Uint8 *, const Uint8 *, SDL_AudioFormat, Uint32, int)               \
  X(SDL_CloseAudio, void, void)                                                                   \
  X(SDL_GetNumAudioDevices, int, int)                                                             \
  X(SDL_GetAudioDeviceName, const char *, int, int)                                               \
  X(SDL_OpenAudioDevice, SDL_AudioDeviceID, const char *, int, const SDL_AudioSpec *,             \
    SDL_AudioSpec *, int)                                                                         \
  X(SDL_PauseAudioDevice, void, SDL_AudioDeviceID, int)                                           \
  X(SDL_CloseAudioDevice, void, SDL_AudioDeviceID)                                                \
  X(SDL_GetNumVideoDrivers, int, void)                                                            \
  X(SDL_GetVideoDriver, const char *, int)                                                        \
  X(SDL_GetCurrentVideoDriver, const char *, void)                                                \
  X(SDL_CreateWindow, SDL_Window *, const char *, int, int, int, int, Uint32)                     \
  X(SDL_CreateWindowFrom, SDL_Window *, const void *)                                             \
  X(SDL_SetWindowSize, void, SDL_Window *, int, int)                                              \
  X(SDL_GetWindowSize, void, SDL_Window *, int *, int *)                                          \
  X(SDL_DestroyWindow, void, SDL_Window *)                                                        \
  X(SDL_GetRenderer, SDL_Renderer *, SDL_Window *)                                                \
  X(SDL_GetWindowData, void *, SDL_Window *, const char *)                                        \
  X(SDL_GetWindowFlags, Uint32, SDL_Window *)                                                     \
  X(SDL_GetWindowGrab, SDL_bool, SDL_Window *)                                                    \
  X(SDL_GetWindowPosition, void, SDL_Window *, int *, int *)                                      \
  X(SDL_GetWindowTitle, const char *, SDL_Window *)                                               \
  X(SDL_HideWindow, void, SDL_Window *)                                                           \
  X(SDL_MaximizeWindow, void, SDL_Window *)                                                       \
  X(SDL_MinimizeWindow, void, SDL_Window *)                                                       \
  X(SDL_RaiseWindow, void, SDL_Window *)                                                          \
  X(SDL_RestoreWindow, void, SDL_Window *)                                                        \
  X(SDL_SetWindowData, void *, SDL_Window *, const char *, void *)                                \
  X(SDL_SetWindowFullscreen, int, SDL_Window *, Uint32)                                           \
  X(SDL_SetWindowGrab, void, SDL_Window *, SDL_bool)                                              \
  X(SDL_SetWindowIcon, void, SDL_Window *, SDL_Surface *)                                         \
  X(SDL_SetWindowPosition, void, SDL_Window *, int, int)                                          \
  X(SDL_SetWindowBordered, void, SDL_Window *, SDL_bool)                                          \
  X(SDL_SetWindowTitle, void, SDL_Window *, const char *)                                         \
  X(SDL_ShowWindow, void, SDL_Window *)                                                           \
  X(SDL_GetHint, const char *, const char *)                                                      \
  X(SDL_SetHint, SDL_bool, const char *, const char *)                                            \
  X(SDL_SetHintWithPriority, SDL_bool, const char *, const char *, SDL_HintPriority)              \
  X(SDL_GetNumRenderDrivers, int, void)                                                           \
  X(SDL_GetRenderDriverInfo, int, int, SDL_RendererInfo *)                                        \
  X(SDL_CreateRenderer, SDL_Renderer *, SDL_Window *, int, Uint32)                                \
  X(SDL_GetRendererInfo, int, SDL_Renderer *, SDL_RendererInfo *)                                 \
  X(SDL_CreateTexture, SDL_Texture *, SDL_Renderer *, Uint32, int, int, int)                      \
  X(SDL_QueryTexture, int, SDL_Texture *, Uint32 *, int *, int *, int *)                          \
  X(SDL_SetTextureBlendMode, int, SDL_Texture *, SDL_BlendMode)                                   \
  X(SDL_UpdateTexture, int, SDL_Texture *, const SDL_Rect *, const void *, int)                   \
  X(SDL_LockTexture, int, SDL_Texture *, const SDL_Rect *, void **, int *)                        \
  X(SDL_UnlockTexture, void, SDL_Texture *)                                                       \
  X(SDL_SetRenderDrawColor, int, SDL_Renderer *, Uint8, Uint8, Uint8, Uint8)                      \
  X(SDL_RenderClear, int, SDL_Renderer *)                                                         \
  X(SDL_RenderFillRect, int, SDL_Renderer *, const SDL_Rect *)                                    \
  X(SDL_RenderCopy, int, SDL_Renderer *, SDL_Texture *, const SDL_Rect *, const SDL_Rect *)       \
  X(SDL_RenderCopyEx, int, SDL_Renderer *, SDL_Texture *, const SDL_Rect *, const SDL_Rect *,     \
    double, const SDL_Point *, SDL_RendererFlip)                                                  \
  X(SDL_RenderPresent, void, SDL_Renderer *)                                                      \
  X(SDL_DestroyTexture, void, SDL_Texture *)                                                      \
  X(SDL_DestroyRenderer, void, SDL_Renderer *)                                                    \
  X(SDL_UpdateYUVTexture, int, SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, \
    int, const Uint8 *, int)                                                                      \
  X(SDL_SetYUVConversionMode, void, SDL_YUV_CONVERSION_MODE)                                      \
  X(SDL_GetPixelFormatName, const char *, Uint32)                                                 \
  X(SDL_GetWindowWMInfo, SDL_bool, SDL_Window *, SDL_SysWMinfo *)                                 \
  X(SDL_PumpEvents, void, void)                                                                   \
  X(SDL_PeepEvents, int, SDL_Event *, int, SDL_eventaction, Uint32, Uint32)                       \
  X(SDL_EventState, Uint8, Uint32, int)                                                           \
  X(SDL_Init, int, Uint32)                                                                        \
  X(SDL_WasInit, Uint32, Uint32)                                                                  \
  X(SDL_Quit, void, void)                                                                         \
  X(SDL_getenv, char *, const char *)

namespace quillon {
// The entry points become variables with the names of SDL's functions. Inside a namespace their
// symbols are mangled and can't clash with the library's own exported ones, and being inline the
// namespace still lets quillon code write SDL_Init without a prefix.
inline namespace SDL2Stubs {

// Each row gives a pointer type and a null pointer of that type. X(SDL_LockMutex, int, SDL_mutex
// *) becomes TSDL_LockMutexProc, an int (*)(SDL_mutex *), and the variable SDL_LockMutex. The
// variadic part takes parameter lists of any length, with void for an empty one, and inline makes
// all source files share one variable.
#define QUILLON_DECLARE_SDL_ENTRY_POINT(name, ret, ...) \
  using T##name##Proc = ret (*)(__VA_ARGS__);           \
  inline T##name##Proc name = nullptr;
// The same list drives declaring here and binding and clearing in SDL2Stubs.cpp, so a new row is
// enough for all three. The compiler can't compare a row with the library: a wrong parameter type
// shows up only as a bad call at run time.
QUILLON_SDL2_ENTRY_POINTS(QUILLON_DECLARE_SDL_ENTRY_POINT)
#undef QUILLON_DECLARE_SDL_ENTRY_POINT

void SDL2FixupStubs(const std::string &LibName, HMODULE Handle);
// Order matters inside: the clients are quit while SDL_Quit is still bound, then the pointers
// become null, then the refresh hook runs and, finding them null, leaves the version at 0.0.0 and
// the driver lists empty.
void SDL2UnfixStubs();

// Set by the SDL loader when it starts (cleared when it ends): refreshes its
// version and driver lists after binding and after clearing, and quits all of
// its clients before the entry points are cleared.
inline void (*SDL2RefreshHook)() = nullptr;
// A plain function pointer, so the stubs need to know nothing of the loader, and a lambda without
// captures can be assigned to it. It is null outside SDLLoadStart to SDLLoadEnd and is tested
// before the call.
inline void (*SDL2QuitAllHook)() = nullptr;

}  // namespace SDL2Stubs
}  // namespace quillon

// SoundTouch's C interface (libSoundTouchDll.so.1), bound by name. Samples
// are 32-bit floats, as the library is built.
#pragma once

#include <string>

#include "StubSupport.h"

// X(name, result, parameters...), in binding order. The instance handle is a
// plain pointer.
#define QUILLON_SOUNDTOUCH_ENTRY_POINTS(X)                                \
  X(soundtouch_createInstance, void *, void)                              \
  X(soundtouch_destroyInstance, void, void *)                             \
  X(soundtouch_getVersionString, const char *, void)                      \
  X(soundtouch_getVersionString2, void, char *, int)                      \
  X(soundtouch_getVersionId, unsigned int, void)                          \
  X(soundtouch_setRate, void, void *, float)                              \
  X(soundtouch_setTempo, void, void *, float)                             \
  X(soundtouch_setRateChange, void, void *, float)                        \
  X(soundtouch_setTempoChange, void, void *, float)                       \
  X(soundtouch_setPitch, void, void *, float)                             \
  X(soundtouch_setPitchOctaves, void, void *, float)                      \
  X(soundtouch_setPitchSemiTones, void, void *, float)                    \
  X(soundtouch_setChannels, int, void *, unsigned int)                    \
  X(soundtouch_setSampleRate, int, void *, unsigned int)                  \
  X(soundtouch_flush, int, void *)                                        \
  X(soundtouch_putSamples, int, void *, const float *, unsigned int)      \
  X(soundtouch_clear, void, void *)                                       \
  X(soundtouch_setSetting, int, void *, int, int)                         \
  X(soundtouch_getSetting, int, void *, int)                              \
  X(soundtouch_numUnprocessedSamples, unsigned int, void *)               \
  X(soundtouch_receiveSamples, unsigned int, void *, float *, unsigned int) \
  X(soundtouch_numSamples, unsigned int, void *)                          \
  X(soundtouch_isEmpty, int, void *)

namespace quillon {
// As the variables bear the library's function names, the namespace keeps their symbols apart from
// the exported ones.
inline namespace SoundTouchStubs {

// X(soundtouch_flush, int, void *) becomes the type Tsoundtouch_flushProc and a null pointer
// soundtouch_flush of that type, shared by all source files because it is inline. Calling it
// before binding would call null.
#define QUILLON_DECLARE_ST_ENTRY_POINT(name, ret, ...) \
  using T##name##Proc = ret (*)(__VA_ARGS__);          \
  inline T##name##Proc name = nullptr;
// Rows are matched to the library by name alone, so a wrong signature compiles and fails only when
// called.
QUILLON_SOUNDTOUCH_ENTRY_POINTS(QUILLON_DECLARE_ST_ENTRY_POINT)
#undef QUILLON_DECLARE_ST_ENTRY_POINT

// The library's version number while it is bound, 0 otherwise.
inline int SoundTouchVersion = 0;

// No entry point is marked as optional, unlike SDL2's YUV conversion mode. The version is set
// last, so a nonzero SoundTouchVersion tells that the binding steps before it have run.
void SoundTouchFixupStubs(const std::string &LibName, HMODULE Handle);
// Instances should be destroyed before this call: it runs no quit hook as SDL2's does, and
// afterwards soundtouch_destroyInstance is null.
void SoundTouchUnfixStubs();

}  // namespace SoundTouchStubs
}  // namespace quillon

// Wave-out: a small PCM playback device interface with queued buffers and
// done/close notifications. Two backends sit behind it: ALSA's default
// playback device, and a null device that consumes every buffer at the
// real-time pace of its format (for machines without a sound card, and for
// tests). The backend is chosen once per process, in WaveOutBackend().
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quillon {
inline namespace WaveOut {

// Result codes of the wave-out functions.
enum : unsigned {
  MMSYSERR_NOERROR = 0,
  MMSYSERR_ERROR = 1,
  MMSYSERR_BADDEVICEID = 2,
  MMSYSERR_ALLOCATED = 4,
  MMSYSERR_INVALHANDLE = 5,
  MMSYSERR_NODRIVER = 6,
  MMSYSERR_NOMEM = 7,
  MMSYSERR_INVALFLAG = 10,
  MMSYSERR_INVALPARAM = 11,
  WAVERR_BADFORMAT = 32,
  WAVERR_STILLPLAYING = 33,
  WAVERR_UNPREPARED = 34,
};

// Notifications passed to the device callback.
enum : unsigned {
  WOM_OPEN = 955,
  WOM_CLOSE = 956,
  WOM_DONE = 957,
};

// Header flags.
enum : uint32_t {
  WHDR_DONE = 0x01,
  WHDR_PREPARED = 0x02,
  WHDR_INQUEUE = 0x10,
};

constexpr unsigned WAVE_MAPPER = 0xFFFFFFFFu;  // the default output device
constexpr unsigned WAVE_FORMAT_QUERY = 0x1;    // open flag: only check the format
constexpr uint16_t WAVE_FORMAT_PCM = 1;

// Which device stands behind the interface.
enum TWaveOutBackend { wbNull, wbAlsa };

struct TWaveFormat {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
};

// One buffer handed to the device. The owner keeps the data alive from
// WaveOutWrite until the header comes back done (or WaveOutReset returns).
struct TWaveHeader {
  uint8_t *lpData = nullptr;
  uint32_t dwBufferLength = 0;
  uintptr_t dwUser = 0;
  std::atomic<uint32_t> dwFlags{0};  // set by the device thread, read by the owner
};

using TWaveOutHandle = uintptr_t;  // 0 is never a valid handle

// Called on the device's own thread for WOM_DONE (Header = the finished
// buffer) and on the closing thread for WOM_CLOSE (Header = nullptr). It must
// not call back into the wave-out functions for the same device.
using TWaveOutProc = void (*)(TWaveOutHandle Handle, unsigned Msg, void *Instance,
                              TWaveHeader *Header);

// The backend of this process: QUILLON_WAVEOUT=null or =alsa in the
// environment chooses it; otherwise ALSA when its default playback device
// opens, else the null device. Decided once, at the first call.
TWaveOutBackend WaveOutBackend();

// Number of output devices (0 or 1: the default device).
unsigned WaveOutGetNumDevs();

// Opens DeviceID (0 or WAVE_MAPPER) for Format. With WAVE_FORMAT_QUERY only
// checks that the format is playable and opens nothing (Handle may be null).
unsigned WaveOutOpen(TWaveOutHandle *Handle, unsigned DeviceID, const TWaveFormat &Format,
                     TWaveOutProc Callback, void *Instance, unsigned Flags);
unsigned WaveOutPrepareHeader(TWaveOutHandle Handle, TWaveHeader *Header);
unsigned WaveOutUnprepareHeader(TWaveOutHandle Handle, TWaveHeader *Header);
// Queues a prepared header; it plays after the ones queued before it.
unsigned WaveOutWrite(TWaveOutHandle Handle, TWaveHeader *Header);
// Holds the position; queued buffers wait. Pausing a paused device is a no-op.
unsigned WaveOutPause(TWaveOutHandle Handle);
unsigned WaveOutRestart(TWaveOutHandle Handle);
// Stops playback and returns every queued buffer as done (WOM_DONE for each)
// before it returns.
unsigned WaveOutReset(TWaveOutHandle Handle);
// Closes the device once no buffer is queued (else WAVERR_STILLPLAYING);
// WOM_CLOSE is the last notification the callback receives.
unsigned WaveOutClose(TWaveOutHandle Handle);

// The text of a result code.
std::string WaveOutGetErrorText(unsigned Error);

}  // namespace WaveOut
}  // namespace quillon

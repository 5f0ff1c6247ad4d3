// PCM playback through the wave-out device with four rotating buffers. The
// user does not push audio: it opens the player with an audio description
// and a fill callback, and the player's refill thread calls that callback
// whenever the device has finished a buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Classes.h"
#include "SyncObjs.h"
#include "WaveOut.h"

namespace quillon {
inline namespace WavePlay {

// Fills Len bytes at Stream (already zeroed) with audio.
extern "C" {
typedef void (*TFF_AudioSpecCallback)(void *userdata, uint8_t *stream, int len);
}

// An audio description, desired and obtained.
struct TFF_AudioSpec {
  int32_t freq;       // samples per second
  uint16_t format;    // low byte: bits per sample; 32784 (0x8010) is signed 16-bit
  uint8_t channels;
  uint8_t silence;
  uint16_t samples;   // samples per channel in one buffer
  uint16_t padding;
  uint32_t size;      // bytes in one buffer
  TFF_AudioSpecCallback callback;
  void *userdata;
};

class TWavePlayer;

// The refill thread: each signal refills the buffers the device has
// returned, in the order it returned them.
class TQueueThread : public TThread {
 public:
  // Starts at once and waits for its signal.
  explicit TQueueThread(TWavePlayer *AOwner);
  // Terminates, signals and waits for the thread.
  ~TQueueThread() override;

  void Queue() { FQueueSignal.SetEvent(); }

 protected:
  void Execute() override;

 private:
  TWavePlayer *FOwner;
  TEvent FQueueSignal{false, false};
};

class TWavePlayer : public TObject {
 public:
  static constexpr int CBufferCount = 4;

  TWavePlayer();
  ~TWavePlayer() override;
  TWavePlayer(const TWavePlayer &) = delete;
  TWavePlayer &operator=(const TWavePlayer &) = delete;

  // Opens the default device for desired (its gaps filled in) and queues
  // four silent buffers, paused; Resume starts the sound.
  bool Open(TFF_AudioSpec &desired, TFF_AudioSpec &obtained);
  // Open, Close, Pause and Resume never wait for a fill callback under way
  // (its buffer then goes nowhere); the callback's user data must stay valid
  // until the player is freed, whose destructor waits for the refill thread.
  void Close();
  void Pause();
  void Resume();

  bool Opened() const { return FWaveHandle.load() != 0; }
  bool Paused() const { return FPaused.load(); }
  std::string LastErrMsg();
  void SetLastErrMsg(const std::string &Value);
  uint32_t WaveBufSize() const { return FWaveBufSize; }

 private:
  friend class TQueueThread;
  static void WaveOutProc(TWaveOutHandle Handle, unsigned Msg, void *Instance, TWaveHeader *Header);
  void CloseLocked();
  bool QueueBufferLocked();
  void ErrorLocked(unsigned Error);
  // Refills and queues every buffer the device has returned (refill thread).
  // The fill callback runs without the lock, so that the owner's calls never
  // wait for it; its buffer is queued only when the device it was taken
  // from is still the open one.
  void Refill();

  TQueueThread *FQueueThread = nullptr;
  std::atomic<bool> FPaused{false};
  TFF_AudioSpecCallback FReadBuffer = nullptr;
  void *FUserData = nullptr;
  std::string FLastErrMsg;
  std::atomic<TWaveOutHandle> FWaveHandle{0};
  TWaveFormat FWaveFormat;
  TWaveHeader FWaveHdr[CBufferCount];
  // Shared with a fill in progress, which keeps its buffer alive when Open
  // replaces the buffers or the player ends meanwhile.
  std::shared_ptr<uint8_t[]> FWaveBuf[CBufferCount];
  uint32_t FWaveBufSize = 0;
  int FWaveBufIdx = 0;
  // Counts the devices opened and closed: a fill queues its buffer only when
  // the count is the one it started under.
  uint64_t FDeviceGeneration = 0;
  // Guards the device, the buffers and their headers between the owner's
  // thread and the refill thread.
  TCriticalSection FLock;
};

}  // namespace WavePlay
}  // namespace quillon

/*
 * Plays audio through a ring of CBufferCount buffers that a callback fills. Open queues them all
 * silent and paused; when the device returns one, WaveOutProc wakes the queue thread, whose Refill
 * fills it and queues it again. FLock guards the device state but is not held during the callback,
 * and FWaveHandle is atomic because WaveOutProc reads it without the lock. FWaveBufIdx follows the
 * queueing order, so on a full ring it names the oldest buffer.
 */
#include "WavePlay.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "Assertions.h"

namespace quillon {
inline namespace WavePlay {

using Lock = std::lock_guard<TCriticalSection>;

namespace {

void ZeroHeader(TWaveHeader &H) {
  H.lpData = nullptr;
  H.dwBufferLength = 0;
  H.dwUser = 0;
  H.dwFlags.store(0);
}

}  // namespace

// ---------------------------------------------------------------------------

TQueueThread::TQueueThread(TWavePlayer *AOwner) : FOwner(AOwner) { Start(); }

TQueueThread::~TQueueThread() {
  // The thread uses the signal: it must have ended before the signal goes.
  Terminate();
  Queue();
  WaitFor();
}

void TQueueThread::Execute() {
  while (!Terminated()) {
    // The timeout only brings the loop back to its Terminated() check; nothing is refilled on it.
    if (FQueueSignal.WaitFor(100) == wrTimeout) continue;
    if (Terminated()) break;
    FOwner->Refill();
  }
}

// ---------------------------------------------------------------------------

TWavePlayer::TWavePlayer() {
  for (TWaveHeader &H : FWaveHdr) ZeroHeader(H);
  // Comes last because the thread starts running inside its constructor.
  FQueueThread = new TQueueThread(this);
}

TWavePlayer::~TWavePlayer() {
  {
    Lock lk(FLock);
    CloseLocked();
    for (auto &B : FWaveBuf) B.reset();
  }
  // Done outside the lock: Refill takes FLock, so waiting for the thread while holding it would
  // deadlock.
  FQueueThread->Terminate();
  FQueueThread->Queue();
  delete FQueueThread;  // waits for the thread to end
}

std::string TWavePlayer::LastErrMsg() {
  Lock lk(FLock);
  return FLastErrMsg;
}

void TWavePlayer::SetLastErrMsg(const std::string &Value) {
  Lock lk(FLock);
  FLastErrMsg = Value;
}

void TWavePlayer::ErrorLocked(unsigned Error) { FLastErrMsg = WaveOutGetErrorText(Error); }

bool TWavePlayer::Open(TFF_AudioSpec &desired, TFF_AudioSpec &obtained) {
  QUILLON_ASSERT(desired.callback != nullptr, "WavePlay");
  Lock lk(FLock);
  CloseLocked();

  if (WaveOutGetNumDevs() == 0) {
    FLastErrMsg = "No wave audio playing devices found.";
    return false;
  }

  if (desired.freq == 0) desired.freq = 22050;
  if (desired.format == 0) desired.format = 32784;
  if (desired.channels == 0) desired.channels = 2;
  switch (desired.channels) {
    case 1: case 2: case 4: case 6: break;
    default:
      FLastErrMsg = std::to_string(desired.channels) + " channels not support.";
      return false;
  }
  if (desired.samples == 0) {
    // About 46 ms: the smallest power of two not below (freq div 1000) * 46,
    // kept within the 16-bit field.
    const int64_t want = int64_t(desired.freq / 1000) * 46;
    // At 22050 Hz the target is 22 * 46 = 1012, which gives 1024 samples.
    uint32_t s = 1;
    while (s < want && s < 32768) s <<= 1;
    desired.samples = uint16_t(s);
  }
  desired.silence = 0;
  // The default format 32784 gives (32784 >> 3) & 31 = 2 bytes per sample, so two channels of 1024
  // samples take 4096 bytes.
  desired.size = ((desired.format >> 3) & 31) * uint32_t(desired.channels) * desired.samples;
  obtained = desired;
  FReadBuffer = desired.callback;
  FUserData = desired.userdata;

  FWaveFormat = TWaveFormat();
  FWaveFormat.wFormatTag = WAVE_FORMAT_PCM;
  FWaveFormat.nChannels = desired.channels;
  FWaveFormat.nSamplesPerSec = uint32_t(desired.freq);
  FWaveFormat.wBitsPerSample = desired.format & 255;
  // The minimum of 1 keeps the division by nBlockAlign below valid.
  FWaveFormat.nBlockAlign = uint16_t(std::max(1, (FWaveFormat.wBitsPerSample * desired.channels) >> 3));
  FWaveFormat.nAvgBytesPerSec = uint32_t(desired.freq) * FWaveFormat.nBlockAlign;
  FWaveFormat.cbSize = 0;

  // The query flag only asks whether the format is supported; no device is opened, so no handle is
  // needed.
  unsigned r = WaveOutOpen(nullptr, WAVE_MAPPER, FWaveFormat, nullptr, nullptr, WAVE_FORMAT_QUERY);
  if (r != MMSYSERR_NOERROR) {
    ErrorLocked(r);
    return false;
  }

  for (TWaveHeader &H : FWaveHdr) ZeroHeader(H);
  FWaveBufSize = desired.size - desired.size % FWaveFormat.nBlockAlign;
  FWaveBufIdx = 0;
  for (int i = 0; i < CBufferCount; ++i) {
    FWaveBuf[i].reset();
    FWaveBuf[i] = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[FWaveBufSize]());
    if (!FWaveBuf[i]) {
      FLastErrMsg = "Error allocating wave buffer memory.";
      return false;
    }
    FWaveHdr[i].lpData = FWaveBuf[i].get();
    FWaveHdr[i].dwBufferLength = FWaveBufSize;
    FWaveHdr[i].dwUser = uintptr_t(i);
  }

  TWaveOutHandle h = 0;
  r = WaveOutOpen(&h, WAVE_MAPPER, FWaveFormat, WaveOutProc, this, 0);
  if (r != MMSYSERR_NOERROR) {
    ErrorLocked(r);
    return false;
  }
  // Stored before the headers are prepared, because CloseLocked finds the device to close through
  // it.
  FWaveHandle.store(h);
  ++FDeviceGeneration;

  for (TWaveHeader &H : FWaveHdr) {
    r = WaveOutPrepareHeader(h, &H);
    if (r != MMSYSERR_NOERROR) {
      ErrorLocked(r);
      CloseLocked();
      return false;
    }
  }

  FPaused.store(true);
  r = WaveOutPause(h);
  if (r != MMSYSERR_NOERROR) {
    ErrorLocked(r);
    return false;
  }

  for (int i = 0; i < CBufferCount; ++i)
    if (!QueueBufferLocked()) return false;
  return true;
}

void TWavePlayer::Close() {
  Lock lk(FLock);
  CloseLocked();
}

void TWavePlayer::CloseLocked() {
  // Clear the handle first, so that late done messages are ignored.
  const TWaveOutHandle h = FWaveHandle.exchange(0);
  if (h == 0) return;
  ++FDeviceGeneration;
  // The reset makes the device give back its queued buffers, which can be neither unprepared nor
  // closed over while it holds them.
  WaveOutReset(h);
  for (TWaveHeader &H : FWaveHdr) WaveOutUnprepareHeader(h, &H);
  WaveOutClose(h);
}

void TWavePlayer::Pause() {
  Lock lk(FLock);
  const TWaveOutHandle h = FWaveHandle.load();
  if (h == 0 || FPaused.load()) return;
  if (WaveOutPause(h) == MMSYSERR_NOERROR) FPaused.store(true);
}

void TWavePlayer::Resume() {
  Lock lk(FLock);
  const TWaveOutHandle h = FWaveHandle.load();
  if (h == 0 || !FPaused.load()) return;
  if (WaveOutRestart(h) == MMSYSERR_NOERROR) FPaused.store(false);
}

bool TWavePlayer::QueueBufferLocked() {
  const TWaveOutHandle h = FWaveHandle.load();
  if (h == 0) return false;
  TWaveHeader &H = FWaveHdr[FWaveBufIdx];
  // Clears WHDR_DONE from the last round, so Refill cannot take the buffer for a returned one.
  H.dwFlags.store(WHDR_PREPARED);
  const unsigned r = WaveOutWrite(h, &H);
  if (r == MMSYSERR_NOERROR) {
    FWaveBufIdx = (FWaveBufIdx + 1) % CBufferCount;
    return true;
  }
  ErrorLocked(r);
  CloseLocked();
  return false;
}

void TWavePlayer::Refill() {
  // Only buffers the current device has handed back are refilled: a signal
  // left over from a closed device, or one that stands for several returned
  // buffers, is answered by what the headers say.
  for (int n = 0; n < CBufferCount; ++n) {
    // This second reference keeps the memory alive during the callback if Open or the destructor
    // drops the player's own.
    std::shared_ptr<uint8_t[]> buf;
    uint32_t size;
    TFF_AudioSpecCallback fill;
    void *user;
    uint64_t generation;
    {
      Lock lk(FLock);
      if (FWaveHandle.load() == 0) return;
      const uint32_t flags = FWaveHdr[FWaveBufIdx].dwFlags.load();
      if (!(flags & WHDR_DONE) || (flags & WHDR_INQUEUE)) return;
      buf = FWaveBuf[FWaveBufIdx];
      size = FWaveBufSize;
      fill = FReadBuffer;
      user = FUserData;
      generation = FDeviceGeneration;
      std::memset(buf.get(), 0, size);
    }
    // The device returned this buffer and only this thread queues it again:
    // nobody else writes it while the callback does. The callback may wait
    // (the audio preview waits for data); Pause, Close and Open go on.
    fill(user, buf.get(), int(size));
    Lock lk(FLock);
    // The device may have changed during the callback: closing and reopening raises the generation
    // by two, and this data must not enter the new ring.
    if (FDeviceGeneration != generation || FWaveHandle.load() == 0) return;
    if (!QueueBufferLocked()) return;
  }
}

// Takes no lock, since Open and CloseLocked hold FLock across their WaveOut calls.
void TWavePlayer::WaveOutProc(TWaveOutHandle Handle, unsigned Msg, void *Instance, TWaveHeader *) {
  auto *self = static_cast<TWavePlayer *>(Instance);
  switch (Msg) {
    case WOM_CLOSE: {
      TWaveOutHandle h = Handle;
      // Clears the handle only if it is still the closing one; a newer device keeps its own.
      self->FWaveHandle.compare_exchange_strong(h, 0);
      break;
    }
    case WOM_DONE:
      if (self->FWaveHandle.load() == Handle) self->FQueueThread->Queue();
      break;
    default:
      break;
  }
}

}  // namespace WavePlay
}  // namespace quillon

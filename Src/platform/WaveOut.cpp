#include "WaveOut.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {
inline namespace WaveOut {

namespace {

using Clock = std::chrono::steady_clock;

bool FormatIsValid(const TWaveFormat &F) {
  if (F.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (F.nChannels < 1 || F.nChannels > 8) return false;
  if (F.wBitsPerSample != 8 && F.wBitsPerSample != 16 && F.wBitsPerSample != 24 &&
      F.wBitsPerSample != 32)
    return false;
  if (F.nSamplesPerSec < 1 || F.nSamplesPerSec > 768000) return false;
  if (F.nBlockAlign != F.nChannels * F.wBitsPerSample / 8) return false;
  return uint64_t(F.nAvgBytesPerSec) == uint64_t(F.nSamplesPerSec) * F.nBlockAlign;
}

// What every backend shares: the queue of headers, the pause and reset
// state, and the thread that plays the queue in order. A backend supplies
// Render, which plays bytes and returns early once Interrupted() is set.
class TWaveOutDevice {
 public:
  TWaveOutDevice(const TWaveFormat &Format, TWaveOutProc Callback, void *Instance)
      : FFormat(Format), FCallback(Callback), FInstance(Instance) {}
  virtual ~TWaveOutDevice() = default;

  void Start(TWaveOutHandle Handle) {
    FHandle = Handle;
    FThread = std::thread([this] { Run(); });
  }

  unsigned Write(TWaveHeader *H) {
    std::lock_guard<std::mutex> lk(FMutex);
    if (FClosed) return MMSYSERR_INVALHANDLE;
    uint32_t f = H->dwFlags.load();
    if (!(f & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    H->dwFlags.store((f & ~WHDR_DONE) | WHDR_INQUEUE);
    FQueue.push_back(H);
    FCond.notify_all();
    return MMSYSERR_NOERROR;
  }

  unsigned Pause() {
    std::unique_lock<std::mutex> lk(FMutex);
    if (FClosed) return MMSYSERR_INVALHANDLE;
    if (FPaused) return MMSYSERR_NOERROR;
    FPaused = true;
    QuietWorker(lk);
    FPlayEnd = Clock::time_point::min();
    DoPause();
    return MMSYSERR_NOERROR;
  }

  unsigned Restart() {
    std::unique_lock<std::mutex> lk(FMutex);
    if (FClosed) return MMSYSERR_INVALHANDLE;
    if (!FPaused) return MMSYSERR_NOERROR;
    DoRestart();
    FPaused = false;
    UpdateInterrupt();
    FCond.notify_all();
    return MMSYSERR_NOERROR;
  }

  unsigned Reset() {
    std::unique_lock<std::mutex> lk(FMutex);
    if (FClosed) return MMSYSERR_INVALHANDLE;
    ++FResetting;
    QuietWorker(lk);
    FPlayEnd = Clock::time_point::min();
    DoReset();
    std::deque<TWaveHeader *> returned;
    returned.swap(FQueue);
    FFrontOffset = 0;
    for (TWaveHeader *H : returned) H->dwFlags.store((H->dwFlags.load() & ~WHDR_INQUEUE) | WHDR_DONE);
    lk.unlock();
    for (TWaveHeader *H : returned) FCallback(FHandle, WOM_DONE, FInstance, H);
    lk.lock();
    --FResetting;
    UpdateInterrupt();
    FCond.notify_all();
    return MMSYSERR_NOERROR;
  }

  // Stops the thread; the caller sends WOM_CLOSE and drops the device.
  unsigned Close() {
    std::unique_lock<std::mutex> lk(FMutex);
    if (FClosed) return MMSYSERR_INVALHANDLE;
    if (!FQueue.empty()) return WAVERR_STILLPLAYING;
    FClosed = true;
    UpdateInterrupt();
    FCond.notify_all();
    Wake();
    lk.unlock();
    if (FThread.joinable()) FThread.join();
    DoClose();
    return MMSYSERR_NOERROR;
  }

  bool Closed() {
    std::lock_guard<std::mutex> lk(FMutex);
    return FClosed;
  }

  void Notify(unsigned Msg, TWaveHeader *H) { FCallback(FHandle, Msg, FInstance, H); }

 protected:
  // Plays Bytes from Data with FMutex held in Lock (it may release it while
  // it waits); returns how many bytes were consumed.
  virtual size_t Render(std::unique_lock<std::mutex> &Lock, const uint8_t *Data, size_t Bytes) = 0;
  // Called with FMutex held while the worker is not rendering.
  virtual void DoPause() {}
  virtual void DoRestart() {}
  virtual void DoReset() {}
  // Called after the worker has ended.
  virtual void DoClose() {}
  // Wakes a Render that waits outside FMutex.
  virtual void Wake() {}

  bool Interrupted() const { return FInterrupt.load(std::memory_order_acquire); }

  // Waits, with FMutex held in Lock, for as long as Bytes take to play, or
  // until interrupted; returns the bytes whose time has passed.
  size_t Pace(std::unique_lock<std::mutex> &Lock, size_t Bytes) {
    const double rate = FFormat.nAvgBytesPerSec;
    const Clock::time_point now = Clock::now();
    // Back-to-back buffers continue the clock, so the pace does not drift.
    const Clock::time_point start = FPlayEnd > now ? FPlayEnd : now;
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Bytes / rate));
    if (FCond.wait_until(Lock, deadline, [this] { return Interrupted(); })) {
      FPlayEnd = Clock::time_point::min();
      const double played = std::chrono::duration<double>(Clock::now() - start).count();
      if (played <= 0) return 0;
      size_t bytes = size_t(played * rate);
      bytes -= bytes % FFormat.nBlockAlign;
      return std::min(bytes, Bytes);
    }
    FPlayEnd = deadline;
    return Bytes;
  }

  TWaveFormat FFormat;
  std::mutex FMutex;
  std::condition_variable FCond;

 private:
  void UpdateInterrupt() {
    FInterrupt.store(FPaused || FResetting > 0 || FClosed, std::memory_order_release);
  }

  // Interrupts a Render in progress and waits until the worker has left it.
  void QuietWorker(std::unique_lock<std::mutex> &lk) {
    UpdateInterrupt();
    FCond.notify_all();
    Wake();
    FCond.wait(lk, [this] { return !FBusy; });
  }

  void Run() {
    std::unique_lock<std::mutex> lk(FMutex);
    for (;;) {
      FCond.wait(lk, [this] { return FClosed || (!FInterrupt.load() && !FQueue.empty()); });
      if (FClosed) break;
      TWaveHeader *H = FQueue.front();
      size_t offset = FFrontOffset;
      FBusy = true;
      size_t n = Render(lk, H->lpData + offset, H->dwBufferLength - offset);
      FBusy = false;
      FCond.notify_all();
      // A reset during Render has already returned the header.
      if (FQueue.empty() || FQueue.front() != H) continue;
      FFrontOffset = std::min<size_t>(offset + n, H->dwBufferLength);
      if (FFrontOffset < H->dwBufferLength) continue;
      FQueue.pop_front();
      FFrontOffset = 0;
      H->dwFlags.store((H->dwFlags.load() & ~WHDR_INQUEUE) | WHDR_DONE);
      lk.unlock();
      FCallback(FHandle, WOM_DONE, FInstance, H);
      lk.lock();
    }
  }

  TWaveOutProc FCallback;
  void *FInstance;
  TWaveOutHandle FHandle = 0;
  std::thread FThread;
  std::deque<TWaveHeader *> FQueue;
  size_t FFrontOffset = 0;  // bytes of the front header already played
  bool FPaused = false;
  bool FClosed = false;
  bool FBusy = false;  // the worker is inside Render
  int FResetting = 0;
  std::atomic<bool> FInterrupt{false};
  Clock::time_point FPlayEnd = Clock::time_point::min();  // end of what Pace has timed
};

// Consumes each buffer in the time its format takes to play it.
class TNullDevice final : public TWaveOutDevice {
 public:
  using TWaveOutDevice::TWaveOutDevice;

 protected:
  size_t Render(std::unique_lock<std::mutex> &Lock, const uint8_t *, size_t Bytes) override {
    return Pace(Lock, Bytes);
  }
};

// ALSA's default playback device, driven in non-blocking mode so that pause,
// reset and close can interrupt a write through an eventfd.
constexpr const char *CAlsaDevice = "default";
constexpr unsigned CAlsaLatencyUs = 100000;

snd_pcm_format_t AlsaFormat(const TWaveFormat &F) {
  switch (F.wBitsPerSample) {
    case 8: return SND_PCM_FORMAT_U8;
    case 16: return SND_PCM_FORMAT_S16_LE;
    case 24: return SND_PCM_FORMAT_S24_3LE;
    default: return SND_PCM_FORMAT_S32_LE;
  }
}

unsigned AlsaResult(int err) {
  switch (-err) {
    case EBUSY: return MMSYSERR_ALLOCATED;
    case ENOENT:
    case ENODEV: return MMSYSERR_NODRIVER;
    case ENOMEM: return MMSYSERR_NOMEM;
    case EINVAL: return WAVERR_BADFORMAT;
    default: return MMSYSERR_ERROR;
  }
}

int AlsaOpen(const TWaveFormat &F, snd_pcm_t **Pcm) {
  int err = snd_pcm_open(Pcm, CAlsaDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  err = snd_pcm_set_params(*Pcm, AlsaFormat(F), SND_PCM_ACCESS_RW_INTERLEAVED, F.nChannels,
                           F.nSamplesPerSec, 1, CAlsaLatencyUs);
  if (err < 0) {
    snd_pcm_close(*Pcm);
    *Pcm = nullptr;
  }
  return err;
}

class TAlsaDevice final : public TWaveOutDevice {
 public:
  TAlsaDevice(const TWaveFormat &Format, TWaveOutProc Callback, void *Instance, snd_pcm_t *Pcm,
              int WakeFd)
      : TWaveOutDevice(Format, Callback, Instance), FPcm(Pcm), FWakeFd(WakeFd) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    FCanPause = snd_pcm_hw_params_current(FPcm, hw) == 0 && snd_pcm_hw_params_can_pause(hw);
    int n = snd_pcm_poll_descriptors_count(FPcm);
    FPoll.resize(n > 0 ? n + 1 : 1);
    if (n > 0) snd_pcm_poll_descriptors(FPcm, FPoll.data(), n);
    FPoll.back() = {FWakeFd, POLLIN, 0};
  }
  ~TAlsaDevice() override {
    if (FPcm) snd_pcm_close(FPcm);
    if (FWakeFd >= 0) close(FWakeFd);
  }

 protected:
  size_t Render(std::unique_lock<std::mutex> &Lock, const uint8_t *Data, size_t Bytes) override {
    // A device that failed for good (unplugged, say) is timed like the null
    // device, so that its user keeps its pace instead of spinning.
    if (FFailed) return Pace(Lock, Bytes);
    const size_t frameBytes = FFormat.nBlockAlign;
    const snd_pcm_uframes_t frames = Bytes / frameBytes;
    snd_pcm_uframes_t done = 0;
    Lock.unlock();
    while (done < frames && !Interrupted()) {
      snd_pcm_sframes_t r = snd_pcm_writei(FPcm, Data + done * frameBytes, frames - done);
      if (r == -EAGAIN) {
        WaitWritable();
        continue;
      }
      if (r < 0) {
        r = snd_pcm_recover(FPcm, int(r), 1);
        if (r < 0) {
          FFailed = true;
          break;
        }
        continue;
      }
      done += snd_pcm_uframes_t(r);
    }
    Lock.lock();
    // A trailing partial frame cannot be played; count it as consumed.
    return done >= frames ? Bytes : done * frameBytes;
  }
  void DoPause() override {
    if (!(FCanPause && snd_pcm_pause(FPcm, 1) == 0)) snd_pcm_drop(FPcm);
  }
  void DoRestart() override {
    if (snd_pcm_state(FPcm) == SND_PCM_STATE_PAUSED && snd_pcm_pause(FPcm, 0) == 0) return;
    snd_pcm_prepare(FPcm);
  }
  void DoReset() override {
    snd_pcm_drop(FPcm);
    snd_pcm_prepare(FPcm);
  }
  void DoClose() override {
    // Let what was written play out, unless the device is held paused.
    if (snd_pcm_state(FPcm) == SND_PCM_STATE_RUNNING) {
      snd_pcm_nonblock(FPcm, 0);
      snd_pcm_drain(FPcm);
    } else {
      snd_pcm_drop(FPcm);
    }
  }
  void Wake() override {
    uint64_t one = 1;
    ssize_t r = write(FWakeFd, &one, sizeof one);
    (void)r;
  }

 private:
  void WaitWritable() {
    if (poll(FPoll.data(), FPoll.size(), -1) <= 0) return;
    if (FPoll.back().revents & POLLIN) {
      uint64_t v;
      ssize_t r = read(FWakeFd, &v, sizeof v);
      (void)r;
    }
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(FPcm, FPoll.data(), FPoll.size() - 1, &revents);
  }

  snd_pcm_t *FPcm;
  int FWakeFd;
  bool FCanPause = false;
  bool FFailed = false;  // only the worker touches it
  std::vector<pollfd> FPoll;
};

// Open devices by handle, so that a stale handle is refused rather than used.
struct TRegistry {
  std::mutex Lock;
  std::map<TWaveOutHandle, std::shared_ptr<TWaveOutDevice>> Devices;
  TWaveOutHandle Next = 1;
};

// Never destroyed: a device its user left open at exit keeps its thread to
// the end rather than being torn down under it by static destruction.
TRegistry &Registry() {
  static TRegistry *r = new TRegistry;
  return *r;
}

std::shared_ptr<TWaveOutDevice> Find(TWaveOutHandle Handle) {
  TRegistry &r = Registry();
  std::lock_guard<std::mutex> lk(r.Lock);
  auto it = r.Devices.find(Handle);
  return it == r.Devices.end() ? nullptr : it->second;
}

struct TBackendChoice {
  TWaveOutBackend Backend;
  unsigned Devices;
};

void QuietAlsaError(const char *, int, const char *, int, const char *, ...) {}

TBackendChoice ChooseBackend() {
  const char *env = std::getenv("QUILLON_WAVEOUT");
  std::string want = env ? env : "";
  if (want == "null") return {wbNull, 1};
  // A machine without a sound card is normal here: probe without ALSA's
  // complaints on standard error.
  snd_lib_error_set_handler(QuietAlsaError);
  snd_pcm_t *pcm = nullptr;
  bool alsa = snd_pcm_open(&pcm, CAlsaDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0;
  if (pcm) snd_pcm_close(pcm);
  snd_lib_error_set_handler(nullptr);
  if (want == "alsa") return {wbAlsa, alsa ? 1u : 0u};
  return alsa ? TBackendChoice{wbAlsa, 1} : TBackendChoice{wbNull, 1};
}

const TBackendChoice &Backend() {
  static const TBackendChoice choice = ChooseBackend();
  return choice;
}

}  // namespace

TWaveOutBackend WaveOutBackend() { return Backend().Backend; }

unsigned WaveOutGetNumDevs() { return Backend().Devices; }

unsigned WaveOutOpen(TWaveOutHandle *Handle, unsigned DeviceID, const TWaveFormat &Format,
                     TWaveOutProc Callback, void *Instance, unsigned Flags) {
  if (Flags & ~WAVE_FORMAT_QUERY) return MMSYSERR_INVALFLAG;
  const TBackendChoice &b = Backend();
  if (b.Devices == 0 || (DeviceID != WAVE_MAPPER && DeviceID >= b.Devices)) return MMSYSERR_BADDEVICEID;
  if (!FormatIsValid(Format)) return WAVERR_BADFORMAT;
  const bool query = Flags & WAVE_FORMAT_QUERY;
  if (!query && (!Handle || !Callback)) return MMSYSERR_INVALPARAM;

  std::shared_ptr<TWaveOutDevice> dev;
  if (b.Backend == wbAlsa) {
    snd_pcm_t *pcm = nullptr;
    int err = AlsaOpen(Format, &pcm);
    if (err < 0) return AlsaResult(err);
    if (query) {
      snd_pcm_close(pcm);
      return MMSYSERR_NOERROR;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      snd_pcm_close(pcm);
      return MMSYSERR_NOMEM;
    }
    dev = std::make_shared<TAlsaDevice>(Format, Callback, Instance, pcm, fd);
  } else {
    if (query) return MMSYSERR_NOERROR;
    dev = std::make_shared<TNullDevice>(Format, Callback, Instance);
  }

  TRegistry &r = Registry();
  std::lock_guard<std::mutex> lk(r.Lock);
  TWaveOutHandle h = r.Next++;
  r.Devices.emplace(h, dev);
  dev->Start(h);
  *Handle = h;
  return MMSYSERR_NOERROR;
}

unsigned WaveOutPrepareHeader(TWaveOutHandle Handle, TWaveHeader *Header) {
  auto dev = Find(Handle);
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!Header || (!Header->lpData && Header->dwBufferLength)) return MMSYSERR_INVALPARAM;
  Header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

unsigned WaveOutUnprepareHeader(TWaveOutHandle Handle, TWaveHeader *Header) {
  auto dev = Find(Handle);
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!Header) return MMSYSERR_INVALPARAM;
  if (Header->dwFlags.load() & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  Header->dwFlags.fetch_and(~uint32_t(WHDR_PREPARED));
  return MMSYSERR_NOERROR;
}

unsigned WaveOutWrite(TWaveOutHandle Handle, TWaveHeader *Header) {
  auto dev = Find(Handle);
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!Header || (!Header->lpData && Header->dwBufferLength)) return MMSYSERR_INVALPARAM;
  return dev->Write(Header);
}

unsigned WaveOutPause(TWaveOutHandle Handle) {
  auto dev = Find(Handle);
  return dev ? dev->Pause() : MMSYSERR_INVALHANDLE;
}

unsigned WaveOutRestart(TWaveOutHandle Handle) {
  auto dev = Find(Handle);
  return dev ? dev->Restart() : MMSYSERR_INVALHANDLE;
}

unsigned WaveOutReset(TWaveOutHandle Handle) {
  auto dev = Find(Handle);
  return dev ? dev->Reset() : MMSYSERR_INVALHANDLE;
}

unsigned WaveOutClose(TWaveOutHandle Handle) {
  auto dev = Find(Handle);
  if (!dev) return MMSYSERR_INVALHANDLE;
  unsigned r = dev->Close();
  if (r != MMSYSERR_NOERROR) return r;
  {
    TRegistry &reg = Registry();
    std::lock_guard<std::mutex> lk(reg.Lock);
    reg.Devices.erase(Handle);
  }
  dev->Notify(WOM_CLOSE, nullptr);
  return MMSYSERR_NOERROR;
}

std::string WaveOutGetErrorText(unsigned Error) {
  switch (Error) {
    case MMSYSERR_NOERROR: return "The operation completed successfully.";
    case MMSYSERR_ERROR: return "The audio device reported an error.";
    case MMSYSERR_BADDEVICEID: return "There is no audio output device with this number.";
    case MMSYSERR_ALLOCATED: return "The audio output device is in use by another program.";
    case MMSYSERR_INVALHANDLE: return "The audio output handle is not open.";
    case MMSYSERR_NODRIVER: return "No audio output driver is available.";
    case MMSYSERR_NOMEM: return "Not enough memory for the audio output device.";
    case MMSYSERR_INVALFLAG: return "An unknown flag was passed to the audio output device.";
    case MMSYSERR_INVALPARAM: return "An invalid parameter was passed to the audio output device.";
    case WAVERR_BADFORMAT: return "The audio output device does not support this wave format.";
    case WAVERR_STILLPLAYING: return "Buffers are still queued on the audio output device.";
    case WAVERR_UNPREPARED: return "The wave buffer was not prepared.";
    default: return "Unknown audio output error " + std::to_string(Error) + ".";
  }
}

}  // namespace WaveOut
}  // namespace quillon

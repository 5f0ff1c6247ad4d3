// Helpers of the wave-out tests: a 16-bit PCM format, and a recorder of the
// notifications a wave-out device sends to its callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "WaveOut.h"

namespace qtest {

inline quillon::TWaveFormat Pcm16(uint32_t rate, uint16_t channels) {
  quillon::TWaveFormat f;
  f.wFormatTag = quillon::WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = uint16_t(channels * 2);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Pass Proc as the callback and the recorder as its instance.
struct TRecorder {
  std::mutex M;
  std::condition_variable C;
  std::vector<std::pair<unsigned, quillon::TWaveHeader *>> Events;

  static void Proc(quillon::TWaveOutHandle, unsigned Msg, void *Instance, quillon::TWaveHeader *H) {
    auto *r = static_cast<TRecorder *>(Instance);
    std::lock_guard<std::mutex> lk(r->M);
    r->Events.emplace_back(Msg, H);
    r->C.notify_all();
  }
  // Waits until n notifications have arrived; false when limit passes first.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(M);
    return C.wait_for(lk, limit, [&] { return Events.size() >= n; });
  }
  std::pair<unsigned, quillon::TWaveHeader *> Event(size_t i) {
    std::lock_guard<std::mutex> lk(M);
    return Events.at(i);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(M);
    return Events.size();
  }
};

}  // namespace qtest

// The wave-out layer on its null device: pace, order of done notifications,
// pause, reset, close, and refused calls.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "WaveOut.h"
#include "WaveRecorder.h"

using namespace quillon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every test of this program plays on the null device.
const bool GNullDevice = [] { return setenv("QUILLON_WAVEOUT", "null", 1) == 0; }();

using qtest::Pcm16;
using qtest::TRecorder;

// Buffers of Ms milliseconds each of 8 kHz mono 16-bit.
struct TBuffers {
  // At 8000 samples a second and 2 bytes a sample, one millisecond takes 16 bytes, so 50 ms gives
  // 800 bytes, all zero. The headers keep raw pointers into Data, so this object must outlive the
  // playing of its buffers.
  explicit TBuffers(int N, int Ms) : Data(size_t(N), std::vector<uint8_t>(size_t(16 * Ms))), Hdr(size_t(N)) {
    for (int i = 0; i < N; ++i) {
      Hdr[size_t(i)].lpData = Data[size_t(i)].data();
      Hdr[size_t(i)].dwBufferLength = uint32_t(Data[size_t(i)].size());
      Hdr[size_t(i)].dwUser = uintptr_t(i);
    }
  }
  std::vector<std::vector<uint8_t>> Data;
  std::vector<TWaveHeader> Hdr;
};

TEST(WaveOut, NullDeviceIsChosenBySetting) {
  ASSERT_TRUE(GNullDevice);
  EXPECT_EQ(WaveOutBackend(), wbNull);
  EXPECT_EQ(WaveOutGetNumDevs(), 1u);
}

TEST(WaveOut, FormatQuery) {
  // A query needs no place for a handle, hence the null first argument.
  EXPECT_EQ(WaveOutOpen(nullptr, WAVE_MAPPER, Pcm16(44100, 2), nullptr, nullptr, WAVE_FORMAT_QUERY),
            MMSYSERR_NOERROR);
  TWaveFormat bad = Pcm16(44100, 2);
  // The byte rate must agree with the sample rate and frame size; being one too high is enough for
  // refusal.
  bad.nAvgBytesPerSec += 1;
  EXPECT_EQ(WaveOutOpen(nullptr, WAVE_MAPPER, bad, nullptr, nullptr, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
  bad = Pcm16(44100, 2);
  bad.wBitsPerSample = 12;
  EXPECT_EQ(WaveOutOpen(nullptr, WAVE_MAPPER, bad, nullptr, nullptr, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
  // With one device present, 5 is out of range although the format itself is good.
  EXPECT_EQ(WaveOutOpen(nullptr, 5, Pcm16(44100, 2), nullptr, nullptr, WAVE_FORMAT_QUERY),
            MMSYSERR_BADDEVICEID);
  EXPECT_EQ(WaveOutGetErrorText(WAVERR_BADFORMAT),
            "The audio output device does not support this wave format.");
}

TEST(WaveOut, PlaysQueuedBuffersInOrderAtRealTimePace) {
  TRecorder rec;
  TWaveOutHandle h = 0;
  ASSERT_EQ(WaveOutOpen(&h, WAVE_MAPPER, Pcm16(8000, 1), TRecorder::Proc, &rec, 0), MMSYSERR_NOERROR);
  TBuffers b(4, 50);
  // The refused write must queue nothing, or the count of five events below would be wrong.
  EXPECT_EQ(WaveOutWrite(h, &b.Hdr[0]), WAVERR_UNPREPARED);
  for (auto &H : b.Hdr) ASSERT_EQ(WaveOutPrepareHeader(h, &H), MMSYSERR_NOERROR);
  auto start = Clock::now();
  for (auto &H : b.Hdr) ASSERT_EQ(WaveOutWrite(h, &H), MMSYSERR_NOERROR);
  // This relies on the 50 ms buffer still being queued or playing just after the loop. The refused
  // calls leave the queue and the handle as they were.
  EXPECT_EQ(WaveOutWrite(h, &b.Hdr[0]), WAVERR_STILLPLAYING);
  EXPECT_EQ(WaveOutUnprepareHeader(h, &b.Hdr[0]), WAVERR_STILLPLAYING);
  EXPECT_EQ(WaveOutClose(h), WAVERR_STILLPLAYING);
  ASSERT_TRUE(rec.WaitFor(4));
  // Four buffers of 50 ms cannot be consumed in less than 200 ms.
  EXPECT_GE(Clock::now() - start, 195ms);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.Event(i).first, unsigned(WOM_DONE));
    EXPECT_EQ(rec.Event(i).second, &b.Hdr[i]);
    // Comparing the whole word, not just the done bit, shows that no queue flag is left behind.
    EXPECT_EQ(b.Hdr[i].dwFlags.load(), uint32_t(WHDR_PREPARED | WHDR_DONE));
  }
  for (auto &H : b.Hdr) EXPECT_EQ(WaveOutUnprepareHeader(h, &H), MMSYSERR_NOERROR);
  EXPECT_EQ(WaveOutClose(h), MMSYSERR_NOERROR);
  // Four done notifications plus the close one, counted without waiting: the close notification
  // must arrive before WaveOutClose returns.
  ASSERT_EQ(rec.Count(), 5u);
  EXPECT_EQ(rec.Event(4).first, unsigned(WOM_CLOSE));
  // The handle is gone.
  EXPECT_EQ(WaveOutPause(h), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(WaveOutClose(h), MMSYSERR_INVALHANDLE);
}

TEST(WaveOut, PauseHoldsAndResetReturnsEverything) {
  TRecorder rec;
  TWaveOutHandle h = 0;
  ASSERT_EQ(WaveOutOpen(&h, WAVE_MAPPER, Pcm16(8000, 1), TRecorder::Proc, &rec, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(WaveOutPause(h), MMSYSERR_NOERROR);
  // Pauses do not nest: the single restart below undoes both.
  ASSERT_EQ(WaveOutPause(h), MMSYSERR_NOERROR);
  TBuffers b(3, 20);
  for (auto &H : b.Hdr) {
    ASSERT_EQ(WaveOutPrepareHeader(h, &H), MMSYSERR_NOERROR);
    ASSERT_EQ(WaveOutWrite(h, &H), MMSYSERR_NOERROR);
  }
  // The three buffers last 60 ms together, so 150 ms would show any that played.
  EXPECT_FALSE(rec.WaitFor(1, 150ms));  // paused: nothing plays

  ASSERT_EQ(WaveOutRestart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Event(0).second, &b.Hdr[0]);

  // Reset returns what is still queued, as done, before it returns.
  ASSERT_EQ(WaveOutReset(h), MMSYSERR_NOERROR);
  // One or more buffers may have finished by playing and the rest through the reset; the total is
  // three either way, with no buffer reported twice.
  size_t n = rec.Count();
  EXPECT_EQ(n, 3u);
  for (auto &H : b.Hdr) EXPECT_TRUE(H.dwFlags.load() & WHDR_DONE);
  EXPECT_EQ(WaveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(rec.Count(), 4u);
}

}  // namespace

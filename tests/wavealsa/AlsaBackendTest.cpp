// The ALSA backend of the wave-out layer, run against ALSA's own null PCM:
// a configuration of our own makes it the default device, so the automatic
// choice takes ALSA. The null PCM takes data at once, so nothing here
// depends on timing.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "WaveOut.h"
#include "WavePlay.h"
#include "WaveRecorder.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// Written before anything opens ALSA; removed when the program ends.
struct TAlsaConfig {
  qtest::TempDir Dir;
  // GAlsaConfig is a namespace-scope object, so this runs before main and thus before any test can
  // choose a backend.
  TAlsaConfig() {
    const std::string file = Dir.File("alsa.conf");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ALSA reads it.
    std::ofstream(file) << "pcm.default { type null }\n";
    setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
    // A value inherited from the environment could force another backend and bypass the automatic
    // choice.
    unsetenv("QUILLON_WAVEOUT");
  }
} GAlsaConfig;

using qtest::Pcm16;
using qtest::TRecorder;

TEST(AlsaBackend, ChosenWhenTheDefaultDeviceOpens) {
  EXPECT_EQ(WaveOutBackend(), wbAlsa);
  EXPECT_EQ(WaveOutGetNumDevs(), 1u);
}

TEST(AlsaBackend, PlaysPausesResetsAndCloses) {
  const TWaveFormat f = Pcm16(44100, 2);
  ASSERT_EQ(WaveOutOpen(nullptr, WAVE_MAPPER, f, nullptr, nullptr, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);

  TRecorder rec;
  TWaveOutHandle h = 0;
  ASSERT_EQ(WaveOutOpen(&h, WAVE_MAPPER, f, TRecorder::Proc, &rec, 0), MMSYSERR_NOERROR);
  std::vector<std::vector<uint8_t>> data(3, std::vector<uint8_t>(4096));
  std::vector<TWaveHeader> hdr(3);
  for (size_t i = 0; i < 3; ++i) {
    hdr[i].lpData = data[i].data();
    hdr[i].dwBufferLength = 4096;
    ASSERT_EQ(WaveOutPrepareHeader(h, &hdr[i]), MMSYSERR_NOERROR);
  }
  // Pausing first lets both buffers queue up before the null PCM can swallow them. The third
  // header stays prepared but unwritten for the reset below.
  ASSERT_EQ(WaveOutPause(h), MMSYSERR_NOERROR);
  ASSERT_EQ(WaveOutWrite(h, &hdr[0]), MMSYSERR_NOERROR);
  ASSERT_EQ(WaveOutWrite(h, &hdr[1]), MMSYSERR_NOERROR);
  ASSERT_EQ(WaveOutRestart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Event(0).second, &hdr[0]);
  EXPECT_EQ(rec.Event(1).second, &hdr[1]);

  // Without this pause the buffer could finish by itself, and the reset would have nothing to
  // return.
  ASSERT_EQ(WaveOutPause(h), MMSYSERR_NOERROR);
  ASSERT_EQ(WaveOutWrite(h, &hdr[2]), MMSYSERR_NOERROR);
  ASSERT_EQ(WaveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(rec.WaitFor(3));
  EXPECT_EQ(rec.Event(2).second, &hdr[2]);
  for (auto &H : hdr) EXPECT_EQ(WaveOutUnprepareHeader(h, &H), MMSYSERR_NOERROR);
  EXPECT_EQ(WaveOutClose(h), MMSYSERR_NOERROR);
  // Three done notifications came before, so the close one is the fourth, at index 3.
  ASSERT_TRUE(rec.WaitFor(4));
  EXPECT_EQ(rec.Event(3).first, unsigned(WOM_CLOSE));
}

// Counts refills and leaves the stream bytes untouched, since only the number of calls matters
// here.
struct TFill {
  std::mutex M;
  std::condition_variable C;
  int Calls = 0;
  static void Callback(void *User, uint8_t *, int) {
    auto *f = static_cast<TFill *>(User);
    std::lock_guard<std::mutex> lk(f->M);
    ++f->Calls;
    f->C.notify_all();
  }
};

TEST(AlsaBackend, WavePlayerRefillsThroughAlsa) {
  // Declared before the player, so it is destroyed after it and the callback's user pointer stays
  // valid.
  TFill fill;
  TWavePlayer p;
  TFF_AudioSpec desired{}, obtained{};
  // Channels and samples stay zero and are filled in by Open.
  desired.freq = 48000;
  desired.callback = TFill::Callback;
  desired.userdata = &fill;
  ASSERT_TRUE(p.Open(desired, obtained)) << p.LastErrMsg();
  EXPECT_TRUE(p.Paused());
  p.Resume();
  {
    std::unique_lock<std::mutex> lk(fill.M);
    // Twenty calls are five rounds of the player's four buffers, so buffers must come back done
    // and be queued again. The enclosing block frees the mutex before Close, so a callback under
    // way can still finish.
    EXPECT_TRUE(fill.C.wait_for(lk, 5s, [&] { return fill.Calls >= 20; }));
  }
  p.Close();
  EXPECT_FALSE(p.Opened());
}

}  // namespace

// The wave player on the null device: sizing of the audio description,
// refused channel counts, the paused start, refills in the device's order,
// and notifications that arrive after Close.
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WavePlay.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

const bool GNullDevice = [] { return setenv("QUILLON_WAVEOUT", "null", 1) == 0; }();

// Records each call of the fill callback; marks the buffer so that a buffer
// which comes back without being zeroed shows.
struct TFill {
  std::mutex M;
  std::condition_variable C;
  std::vector<uint8_t *> Buffers;
  std::vector<int> Lens;
  std::vector<std::thread::id> Threads;
  bool AllZeroed = true;
  std::chrono::milliseconds FirstDelay{0};
  int Entered = 0;  // calls begun; Buffers.size() counts the calls ended

  static void Callback(void *User, uint8_t *Stream, int Len) {
    auto *f = static_cast<TFill *>(User);
    {
      std::lock_guard<std::mutex> lk(f->M);
      ++f->Entered;
      f->C.notify_all();
    }
    const bool zeroed = std::all_of(Stream, Stream + Len, [](uint8_t b) { return b == 0; });
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lk(f->M);
      if (f->Buffers.empty()) delay = f->FirstDelay;
    }
    if (delay.count()) std::this_thread::sleep_for(delay);
    std::memset(Stream, 0x55, size_t(Len));
    std::lock_guard<std::mutex> lk(f->M);
    f->AllZeroed = f->AllZeroed && zeroed;
    f->Buffers.push_back(Stream);
    f->Lens.push_back(Len);
    f->Threads.push_back(std::this_thread::get_id());
    f->C.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lk(M);
    return C.wait_for(lk, limit, [&] { return Buffers.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(M);
    return Buffers.size();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(M);
    return C.wait_for(lk, 5s, [&] { return Entered >= n; });
  }
  // Waits until no call is under way and returns how many have ended.
  size_t WaitIdle() {
    std::unique_lock<std::mutex> lk(M);
    C.wait_for(lk, 5s, [&] { return size_t(Entered) == Buffers.size(); });
    return Buffers.size();
  }
};

TFF_AudioSpec Spec(TFill &f, int freq = 0, uint8_t channels = 0) {
  TFF_AudioSpec s{};
  s.freq = freq;
  s.channels = channels;
  s.callback = TFill::Callback;
  s.userdata = &f;
  return s;
}

TEST(WavePlayer, AllZeroSpecGetsTheDefaults) {
  ASSERT_TRUE(GNullDevice);
  TFill f;
  TWavePlayer p;
  TFF_AudioSpec desired = Spec(f), obtained{};
  ASSERT_TRUE(p.Open(desired, obtained)) << p.LastErrMsg();
  EXPECT_EQ(obtained.freq, 22050);
  EXPECT_EQ(obtained.format, 32784);
  EXPECT_EQ(obtained.channels, 2);
  EXPECT_EQ(obtained.samples, 1024);
  EXPECT_EQ(obtained.size, 4096u);
  EXPECT_EQ(obtained.silence, 0);
  EXPECT_EQ(obtained.callback, &TFill::Callback);
  EXPECT_EQ(obtained.userdata, &f);
  EXPECT_EQ(desired.size, 4096u);  // the gaps are filled in the desired record too
  EXPECT_EQ(p.WaveBufSize(), 4096u);
  EXPECT_TRUE(p.Opened());
  EXPECT_TRUE(p.Paused());
  p.Close();
  EXPECT_FALSE(p.Opened());
}

TEST(WavePlayer, DefaultSamplesFollowTheRate) {
  struct Case {
    int freq;
    uint8_t channels;
    uint16_t samples;
    uint32_t size;
  } cases[] = {{22050, 1, 1024, 2048}, {44100, 2, 2048, 8192}, {48000, 6, 4096, 49152}, {8000, 4, 512, 4096}};
  TFill f;
  TWavePlayer p;
  for (const Case &c : cases) {
    TFF_AudioSpec desired = Spec(f, c.freq, c.channels), obtained{};
    ASSERT_TRUE(p.Open(desired, obtained)) << c.freq << ": " << p.LastErrMsg();
    EXPECT_EQ(obtained.samples, c.samples) << c.freq;
    EXPECT_EQ(obtained.size, c.size) << c.freq;
  }
}

TEST(WavePlayer, UnsupportedChannelCountsAreRefused) {
  TFill f;
  TWavePlayer p;
  for (uint8_t channels : {3, 5, 7, 8, 255}) {
    TFF_AudioSpec desired = Spec(f, 0, channels), obtained{};
    EXPECT_FALSE(p.Open(desired, obtained));
    EXPECT_EQ(p.LastErrMsg(), std::to_string(channels) + " channels not support.");
    EXPECT_FALSE(p.Opened());
  }
}

TEST(WavePlayer, OpensPausedAndResumeRefillsInTheDeviceOrder) {
  TFill f;
  TWavePlayer p;
  TFF_AudioSpec desired = Spec(f), obtained{};
  ASSERT_TRUE(p.Open(desired, obtained));

  // Four silent buffers wait on the paused device: nothing is refilled.
  p.Pause();
  EXPECT_TRUE(p.Paused());
  EXPECT_FALSE(f.WaitFor(1, 300ms));

  p.Resume();
  EXPECT_FALSE(p.Paused());
  ASSERT_TRUE(f.WaitFor(9));
  p.Pause();
  EXPECT_TRUE(p.Paused());
  {
    std::lock_guard<std::mutex> lk(f.M);
    std::set<uint8_t *> distinct(f.Buffers.begin(), f.Buffers.begin() + 4);
    EXPECT_EQ(distinct.size(), 4u);
    for (size_t i = 4; i < f.Buffers.size(); ++i) EXPECT_EQ(f.Buffers[i], f.Buffers[i - 4]) << i;
    for (int len : f.Lens) EXPECT_EQ(len, 4096);
    for (auto id : f.Threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(f.AllZeroed);
  }
  // Paused: the device holds its position and nothing more is asked for.
  std::this_thread::sleep_for(50ms);
  const size_t paused = f.Count();
  EXPECT_FALSE(f.WaitFor(paused + 1, 250ms));
  p.Close();
  EXPECT_FALSE(p.Opened());
}

TEST(WavePlayer, PauseAndResumeOnAClosedPlayerDoNothing) {
  TFill f;
  TWavePlayer p;
  p.Pause();
  EXPECT_FALSE(p.Paused());
  TFF_AudioSpec desired = Spec(f), obtained{};
  ASSERT_TRUE(p.Open(desired, obtained));
  p.Resume();
  p.Close();
  p.Pause();
  EXPECT_FALSE(p.Paused());
  p.Close();  // a second Close does nothing
}

// A refill signal raised while the fill callback was busy stays pending
// across Close and the next Open: it must not refill a buffer the new device
// still holds, and nothing is refilled after Close. (Close does not wait for
// a fill under way.)
TEST(WavePlayer, NotificationsAfterCloseAreIgnored) {
  TFill f;
  f.FirstDelay = 150ms;  // meanwhile further buffers come back done
  TWavePlayer p;
  TFF_AudioSpec desired = Spec(f), obtained{};
  ASSERT_TRUE(p.Open(desired, obtained));
  p.Resume();
  ASSERT_TRUE(f.WaitFor(1));
  p.Close();  // does not wait for a fill under way: let it end first
  const size_t closed = f.WaitIdle();
  EXPECT_FALSE(f.WaitFor(closed + 1, 200ms));

  // Again, with a fresh Open right after the Close: the player stays paused
  // and silent.
  TFill g;
  g.FirstDelay = 150ms;
  TFF_AudioSpec d2 = Spec(g), o2{};
  ASSERT_TRUE(p.Open(d2, o2));
  p.Resume();
  ASSERT_TRUE(g.WaitEntered(1));  // the first refill is under way
  p.Close();
  ASSERT_TRUE(g.WaitFor(1));  // it ends after the Close; its buffer goes nowhere
  const size_t before = g.Count();
  ASSERT_TRUE(p.Open(d2, o2));
  EXPECT_TRUE(p.Paused());
  EXPECT_FALSE(g.WaitFor(before + 1, 300ms));
  p.Close();
}

// A fill callback that waits as the audio preview's does: in 10 ms sleeps
// until data arrives or the task ends.
struct TBlockingFill {
  std::atomic<bool> Data{false};
  std::atomic<bool> End{false};
  std::atomic<int> Entered{0};
  std::atomic<int> Returned{0};

  static void Callback(void *User, uint8_t *Stream, int Len) {
    auto *f = static_cast<TBlockingFill *>(User);
    f->Entered++;
    while (!f->Data.load() && !f->End.load()) std::this_thread::sleep_for(10ms);
    std::memset(Stream, 0x55, size_t(Len));
    f->Returned++;
  }
  bool WaitEntered(int n) {
    for (int i = 0; i < 500 && Entered.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return Entered.load() >= n;
  }
};

// Runs fn on another thread; true when it returned within the limit. When it
// did not, the callback is let go so that the thread can finish.
template <class Fn>
bool ReturnsWhileTheCallbackWaits(TBlockingFill &f, Fn fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  for (int i = 0; i < 200 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
  const bool returned = done.load();
  if (!returned) f.End = true;
  t.join();
  return returned;
}

TEST(WavePlayer, OwnerCallsDoNotWaitForAFillCallbackThatWaits) {
  TBlockingFill f;
  auto p = std::make_unique<TWavePlayer>();
  TFF_AudioSpec desired{}, obtained{};
  desired.callback = TBlockingFill::Callback;
  desired.userdata = &f;
  ASSERT_TRUE(p->Open(desired, obtained));
  p->Resume();
  ASSERT_TRUE(f.WaitEntered(1));

  // Pause, Resume, the error text and Close go on while the callback waits.
  EXPECT_TRUE(ReturnsWhileTheCallbackWaits(f, [&] {
    p->Pause();
    EXPECT_TRUE(p->Paused());
    p->Resume();
    (void)p->LastErrMsg();
    p->Close();
  }));
  EXPECT_FALSE(p->Opened());
  // Let go, the callback's buffer goes nowhere: the device it was for is closed.
  f.Data = true;
  for (int i = 0; i < 200 && f.Returned.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.Entered.load(), 1);
  EXPECT_FALSE(p->Opened());

  // Open while a fill for the old device waits: the new device starts paused
  // with its own four silent buffers, and the late fill queues nothing.
  f.Data = false;
  ASSERT_TRUE(p->Open(desired, obtained));
  p->Resume();
  ASSERT_TRUE(f.WaitEntered(2));
  EXPECT_TRUE(ReturnsWhileTheCallbackWaits(f, [&] { EXPECT_TRUE(p->Open(desired, obtained)); }));
  f.Data = true;
  for (int i = 0; i < 200 && f.Returned.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(p->Opened());
  EXPECT_TRUE(p->Paused());
  EXPECT_EQ(f.Entered.load(), 2);

  // The player ends while a fill waits: the destructor returns once the
  // callback sees the end of the task.
  f.Data = false;
  p->Resume();
  ASSERT_TRUE(f.WaitEntered(3));
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    f.End = true;
  });
  EXPECT_TRUE(ReturnsWhileTheCallbackWaits(f, [&] { p.reset(); }));
  ender.join();
}

}  // namespace

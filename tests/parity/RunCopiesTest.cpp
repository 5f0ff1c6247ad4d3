// The driver's copies side by side: the main thread serves the calls they
// hand to it and sees the last one's end the moment it comes, never after
// waiting out a slice of time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RunCopies.h"

namespace {

// How many times the main thread has gone to sleep so far (the kernel's
// count of its voluntary context switches): a thread that wakes for the time
// sleeps again each time.
long MainThreadSleeps() {
  std::ifstream status("/proc/self/task/" + std::to_string(quillon::MainThreadID()) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

TEST(RunCopies, TheMainThreadWakesForACallAndForTheLastEndOnly) {
  ASSERT_GE(MainThreadSleeps(), 0);
  // Copy 0 hands a call to the main thread, then lives on while nothing is
  // queued, until the main thread has gone to sleep again and again (what a
  // wait in slices of time does) or, bounded, long enough for several such
  // slices. Copy 1 ends at once.
  uint32_t servedOn = 0;
  long extraSleeps = -1;
  const std::vector<int> results = qrun::RunCopies(2, [&](int n) {
    if (n == 1) return 5;
    quillon::TThread::Synchronize(nullptr, [&] { servedOn = quillon::GetCurrentThreadId(); });
    // Back from the call, the main thread goes to sleep once or twice (its
    // wait, and maybe a lock this thread still held): a few more are wake-ups
    // with nothing to do.
    const long before = MainThreadSleeps();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (MainThreadSleeps() - before < 4 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    extraSleeps = MainThreadSleeps() - before;
    return 7;
  });
  EXPECT_EQ(results, (std::vector<int>{7, 5}));
  EXPECT_EQ(servedOn, quillon::MainThreadID());
  EXPECT_LT(extraSleeps, 4) << "the main thread woke while nothing was queued and a copy still ran";
}

}  // namespace

// The driver's copies: several runs side by side in one process, each on a
// thread of its own, while the main thread serves the calls they hand to it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "Classes.h"
#include "SyncObjs.h"

namespace qrun {

// Runs Run(0) .. Run(Copies - 1), each on a thread of its own, and returns
// their results in copy order. Meanwhile the calling thread, the main
// thread, sleeps until a copy hands it a call, which it serves at once, or
// until the last copy ends, which wakes it: it never wakes for the time, so
// the end of the copies is the end of the wait.
inline std::vector<int> RunCopies(int Copies, const std::function<int(int)> &Run) {
  std::vector<int> results(Copies);
  std::atomic<int> running{Copies};
  quillon::TSimpleEvent ended;
  std::vector<std::thread> threads;
  threads.reserve(Copies);
  for (int n = 0; n < Copies; ++n)
    threads.emplace_back([&, n] {
      results[n] = Run(n);
      if (running.fetch_sub(1) == 1) ended.SetEvent();
    });
  while (ended.MainThreadWaitFor(quillon::INFINITE) != quillon::mwSignaled) quillon::CheckSynchronize(0);
  for (auto &t : threads) t.join();
  return results;
}

}  // namespace qrun

// The main-thread queue: round trips of Synchronize from a worker while the
// main thread waits for it, and queued calls drained in batches.
#include <benchmark/benchmark.h>

#include <thread>

#include "Classes.h"

using namespace quillon;

namespace {

class TLoopThread : public TThread {
 public:
  TLoopThread(int64_t n, bool sync) : N(n), Sync(sync) {}
  ~TLoopThread() override {
    if (Started()) WaitFor();
  }
  int64_t N;
  bool Sync;
  int64_t Ran = 0;

 protected:
  void Execute() override {
    for (int64_t i = 0; i < N; ++i) {
      if (Sync)
        Synchronize([this] { ++Ran; });
      else
        Queue([this] { ++Ran; });
    }
  }
};

// Each Synchronize waits until the main thread (in WaitFor) has run it.
void BM_SynchronizeRoundTrip(benchmark::State &state) {
  SetMainThread();
  const int64_t n = state.range(0);
  for (auto _ : state) {
    TLoopThread t(n, true);
    t.Start();
    t.WaitFor();
    benchmark::DoNotOptimize(t.Ran);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SynchronizeRoundTrip)->Arg(1000)->UseRealTime();

// Queued calls pile up while the main thread is busy, then one drain runs
// them all.
void BM_QueueThenDrain(benchmark::State &state) {
  SetMainThread();
  const int64_t n = state.range(0);
  for (auto _ : state) {
    TLoopThread t(n, false);
    t.Start();
    t.WaitFor();  // serves the queue as it fills
    while (CheckSynchronize(0)) {
    }
    if (t.Ran != n) state.SkipWithError("lost calls");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueueThenDrain)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

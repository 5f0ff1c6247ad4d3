// Throughput of the byte ring: a write and a read of one chunk on one
// thread, and a writer and a reader on two threads.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "CircularBuffer.h"

using namespace quillon;

static void BM_WriteRead(benchmark::State &state) {
  const int chunk = int(state.range(0));
  TCircularBuffer b;
  std::vector<uint8_t> in(size_t(chunk), 0x5a);
  std::vector<uint8_t> out(static_cast<size_t>(chunk));
  for (auto _ : state) {
    b.Write(in.data(), chunk);
    benchmark::DoNotOptimize(b.Read(out.data(), chunk));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(BM_WriteRead)->Arg(4096)->Arg(65536);

// The audio preview's shape: the writer blocks at the growth limit, the
// reader drains in buffer-sized pieces.
static void BM_WriterAndReader(benchmark::State &state) {
  const int chunk = int(state.range(0));
  constexpr int64_t total = 64 << 20;
  std::vector<uint8_t> in(size_t(chunk), 0x5a);
  std::vector<uint8_t> out(static_cast<size_t>(chunk));
  for (auto _ : state) {
    TCircularBuffer b;
    b.SetAutoGrowMax(1048576);
    std::thread writer([&] {
      for (int64_t n = 0; n < total; n += chunk) b.Write(in.data(), chunk);
      b.EndWriting();
    });
    while (b.Read(out.data(), chunk) > 0) {
    }
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * total);
}
BENCHMARK(BM_WriterAndReader)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

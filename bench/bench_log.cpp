// Lines per second from FFmpeg's log callback to the log file: delivered on
// the logging thread (synchronous) and through the log thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "MyUtils.h"
#include "Startup.h"
#include "TestSupport.h"

namespace quillon {
namespace {

struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;
};

void Configure(bool synchronous, const std::string &file, Delivered &d) {
  FFLogger->SetLogFile(file);
  FFLogger->SetLogToFile(true);
  FFLogger->SetSynchronous(synchronous);
  FFLogger->SetTriggerEventInMainThread(false);
  FFLogger->SetOnLog([&d](TObject *, int, TLogLevel, const std::string &) {
    std::lock_guard<std::mutex> g(d.mu);
    ++d.count;
    d.cv.notify_all();
  });
  FFLogger->ClearLogFile();
}

void Finish() {
  FFLogger->SetOnLog(nullptr);
  FFLogger->SetLogToFile(false);
  FFLogger->ClearLogFile();
}

const AVClass kCodecClass = {"AVCodecContext", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
struct Ctx {
  const AVClass *cls = &kCodecClass;
} gCtx;

// A typical FFmpeg line with a context prefix, each one different.
inline void LogLine(int64_t i) {
  av_log(&gCtx, AV_LOG_INFO, "frame=%5lld fps=%.1f q=%d size=%8dKiB time=00:00:%02d.%02d\n",
         static_cast<long long>(i), 25.0, 28, static_cast<int>(i * 3), static_cast<int>(i % 60),
         static_cast<int>(i % 100));
}

void BM_LogToFileSynchronous(benchmark::State &state) {
  qtest::TempDir tmp;
  Delivered d;
  Configure(true, tmp.File("bench.log"), d);
  int64_t i = 0;
  for (auto _ : state) LogLine(i++);
  state.SetItemsProcessed(i);
  state.counters["delivered"] = static_cast<double>(d.count);
  Finish();
}
BENCHMARK(BM_LogToFileSynchronous);

// Lines go out in batches that fit the delivery ring; each batch waits until
// the log thread has written it, so the figure is the sustained end-to-end
// rate with nothing dropped.
void BM_LogToFileThroughLogThread(benchmark::State &state) {
  qtest::TempDir tmp;
  Delivered d;
  Configure(false, tmp.File("bench.log"), d);
  constexpr int kBatch = 512;
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) LogLine(i++);
    std::unique_lock<std::mutex> g(d.mu);
    d.cv.wait(g, [&] { return d.count == i; });
  }
  state.SetItemsProcessed(i);
  Finish();
}
BENCHMARK(BM_LogToFileThroughLogThread)->UseRealTime();

// What a logging thread pays per line when the log thread delivers.
void BM_CallbackCostThroughLogThread(benchmark::State &state) {
  qtest::TempDir tmp;
  Delivered d;
  Configure(false, tmp.File("bench.log"), d);
  int64_t i = 0;
  for (auto _ : state) LogLine(i++);
  state.SetItemsProcessed(i);
  Finish();
}
BENCHMARK(BM_CallbackCostThroughLogThread);

// A line below the level.
void BM_LineBelowLevel(benchmark::State &state) {
  Delivered d;
  Configure(true, std::string(), d);
  for (auto _ : state) av_log(&gCtx, AV_LOG_DEBUG, "dropped %d\n", 1);
  state.SetItemsProcessed(state.iterations());
  Finish();
}
BENCHMARK(BM_LineBelowLevel);

// The masking every line passes: a progress line (the common case, a scan
// and no more), a line that names a file, and one with a URL whose query
// holds a token.
void BM_MaskLine(benchmark::State &state) {
  static const std::string kLines[] = {
      "frame=  250 fps= 25 q=28.0 size=    1024KiB time=00:00:10.00 bitrate= 838.9kbits/s speed=1.00x",
      "Output #0, matroska, to 'clip&key=frame1.mkv':",
      "Opening 'https://cdn.example/live/seg00012.ts?exp=1700000000&token=9f1e2d3c4b5a' for reading"};
  const std::string &line = kLines[state.range(0)];
  size_t bytes = 0;
  for (auto _ : state) {
    if (MyUtils::may_hold_credentials(line)) {
      std::string masked = MyUtils::mask_url_credentials(line);
      bytes += masked.size();
      benchmark::DoNotOptimize(masked);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskLine)->DenseRange(0, 2);

}  // namespace
}  // namespace quillon

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  quillon::StartFoundation();
  quillon::FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  if (!quillon::FFLoader->Load(quillon::CEncoderLibraries)) {
    std::fprintf(stderr, "%s\n", quillon::FFLoader->LastErrMsg().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  quillon::StopFoundation();
  benchmark::Shutdown();
  return 0;
}

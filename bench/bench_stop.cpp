// Stop with waiting, called on the main thread while a task converts a clip
// in the background as the demo's RGB kind does, and every frame waits on the
// main thread four times (as the demo's frame handler does: log line, preview
// size, preview picture, show): the time from the call to the all-done end
// event, and the frames that still reach the handler after the call (those
// the stages held when the input stopped). The main thread otherwise serves
// its queue as a GUI loop would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FFBaseComponent.h"
#include "FFEncode.h"
#include "FFLoad.h"
#include "FrameOutput.h"
#include "MyUtils.h"
#include "Startup.h"
#include "TestSupport.h"

namespace quillon {
namespace {

struct Fixture {
  qtest::TempDir dir;
  std::string clip;
  Fixture() {
    SetMainThread();
    StartFoundation();
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    if (!FFLoader->Load(CEncoderLibraries)) std::abort();
    FFBaseComponentStart();
    RegisterFrameOutputFormats();
    clip = dir.File("clip.mp4");
    if (qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x480:r=25:d=120", "-c:v", "libx264", "-preset",
                          "ultrafast", "-pix_fmt", "yuv420p", clip}) != 0)
      std::abort();
  }
};

void BM_StopToEndEvent(benchmark::State &state) {
  static Fixture fixture;
  using Clock = std::chrono::steady_clock;
  int64_t framesAfterStop = 0;
  for (auto _ : state) {
    TFFEncoder enc;
    TFrameOutputAdapter foa;
    std::atomic<int64_t> frames{0};
    int64_t work = 0;  // the main thread's share of a frame
    foa.SetOnWriteFrame([&](TObject *, POutputFrameInfo) {
      for (int i = 0; i < 4; ++i) MySynchronize([&] { ++work; });
      frames.fetch_add(1);
    });
    bool ended = false;
    Clock::time_point end;
    enc.SetOnTerminate([&](TObject *, const TTerminateInfo &Info) {
      if (Info.TaskIndex < 0) {
        ended = true;
        end = Clock::now();
      }
    });
    const std::string line = "-loglevel error -i \"" + fixture.clip +
                             "\" -s 320x240 -f rawrgb -c:v rawvideo -pix_fmt bgr24 " +
                             std::to_string(reinterpret_cast<uintptr_t>(&foa));
    if (enc.AddTask(line) < 0) {
      state.SkipWithError(enc.LastErrMsg().c_str());
      return;
    }
    enc.StartTask(1);
    while (frames.load() < 50) CheckSynchronize(10);
    const int64_t before = frames.load();
    const Clock::time_point start = Clock::now();
    enc.Stop(true);
    while (!ended) CheckSynchronize(10);
    framesAfterStop += frames.load() - before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    benchmark::DoNotOptimize(work);
  }
  state.counters["frames_after_stop"] =
      benchmark::Counter(double(framesAfterStop), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StopToEndEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();

// The GIF image's share of the demo's per-frame work, for one 320x240 frame
// of testsrc2: adding a 24-bit bitmap (colour reduction with the demo's
// octree palette, then the frame's colour table and pixels), adding an
// 8-bit bitmap (the import alone), writing a frame to a stream (LZW data),
// and rendering a frame back to a bitmap. Reported as frames per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "GIFImage.h"
#include "TestSupport.h"

using namespace quillon;

namespace {

constexpr int kWidth = 320, kHeight = 240;

std::unique_ptr<TBitmap> LoadFrame() {
  static std::string Raw;
  if (Raw.empty()) {
    qtest::TempDir Dir;
    const std::string File = Dir.File("frame.bgr");
    const int Rc = qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-vf",
                                     "select=eq(n\\,10)", "-frames:v", "1", "-pix_fmt", "bgr24", "-f", "rawvideo",
                                     File});
    Raw = qtest::ReadFile(File);
    if (Rc != 0 || Raw.size() != size_t(kWidth) * kHeight * 3) {
      std::fprintf(stderr, "cannot make the test frame\n");
      std::abort();
    }
  }
  auto Bitmap = std::make_unique<TBitmap>();
  Bitmap->SetPixelFormat(pf24bit);
  Bitmap->SetSize(kWidth, kHeight);
  for (int Y = 0; Y < kHeight; ++Y)
    std::memcpy(Bitmap->ScanLine(Y), Raw.data() + size_t(Y) * kWidth * 3, size_t(kWidth) * 3);
  return Bitmap;
}

void Rate(benchmark::State &State) {
  State.counters["fps"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_AddImage24Bit(benchmark::State &State) {
  auto Frame = LoadFrame();
  TGIFImage Image;
  Image.SetReductionMethod(rdOctreeWindows);
  for (auto _ : State) {
    Image.AddImage(Frame.get());
    State.PauseTiming();
    Image.Clear();
    State.ResumeTiming();
  }
  Rate(State);
}
BENCHMARK(BM_AddImage24Bit)->Unit(benchmark::kMillisecond);

void BM_AddImage8Bit(benchmark::State &State) {
  auto Frame = LoadFrame();
  auto Reduced = MakePalettedBitmap(Frame.get(), rdOctreeWindows, dtClosest, nullptr, 8);
  TGIFImage Image;
  for (auto _ : State) {
    Image.AddImage(Reduced.get());
    State.PauseTiming();
    Image.Clear();
    State.ResumeTiming();
  }
  Rate(State);
}
BENCHMARK(BM_AddImage8Bit)->Unit(benchmark::kMicrosecond);

void BM_SaveFrame(benchmark::State &State) {
  auto Frame = LoadFrame();
  TGIFImage Image;
  Image.SetReductionMethod(rdOctreeWindows);
  Image.AddImage(Frame.get());
  TGIFSubImage *Sub = Image.Images().ImageAt(0);
  TMemoryStream Stream;
  for (auto _ : State) {
    Stream.SetPosition(0);
    Sub->SaveToStream(Stream);
  }
  Rate(State);
  State.counters["bytes"] = double(Stream.Position());
}
BENCHMARK(BM_SaveFrame)->Unit(benchmark::kMicrosecond);

void BM_RenderFrame(benchmark::State &State) {
  auto Frame = LoadFrame();
  TGIFImage Image;
  Image.SetReductionMethod(rdOctreeWindows);
  Image.AddImage(Frame.get());
  TGIFSubImage *Sub = Image.Images().ImageAt(0);
  for (auto _ : State) {
    Sub->DropFrameBitmap();
    benchmark::DoNotOptimize(Sub->FrameBitmap());
  }
  Rate(State);
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

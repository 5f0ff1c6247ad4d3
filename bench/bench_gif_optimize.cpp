// Optimising an animation of 320x240 frames that alternate between frames
// with a colour table of their own (256 colours in no order, of which each
// frame uses 100) and frames without one (the image's 256-colour global
// table), with all five options as form streaming passes them. Every sort
// of a local table narrows it, so that each asks what the frames without a
// table need. 200 and 400 frames side by side: the time should double, not
// quadruple. The image is made afresh, outside the timing, for every run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "GIFImage.h"

using namespace quillon;

namespace {

constexpr int kWidth = 320, kHeight = 240, kUsed = 100;

// A small fixed generator, so that every run optimises the same image.
struct TSequence {
  uint32_t State = 12345;
  uint32_t Next() {
    State = State * 1664525u + 1013904223u;
    return State >> 8;
  }
};

void FillTable(TGIFColorMap &Map, TSequence &Random) {
  for (int i = 0; i < TGIFColorMap::MaxColors; ++i) {
    const uint32_t c = Random.Next();
    Map.AppendColor(RGB(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
  }
}

std::unique_ptr<TGIFImage> MixedImage(int Frames) {
  TSequence random;
  auto image = std::make_unique<TGIFImage>();
  image->SetWidth(kWidth);
  image->SetHeight(kHeight);
  FillTable(image->GlobalColorMap(), random);
  for (int n = 0; n < Frames; ++n) {
    auto *frame = new TGIFSubImage(image.get());
    image->Images().Append(frame);
    frame->SetBounds(0, 0, kWidth, kHeight);
    const bool local = n % 2 == 0;
    if (local) FillTable(frame->LocalColorMap(), random);
    // A pattern that moves from frame to frame; a local frame uses every
    // second colour of its table from the top down, kUsed in all.
    for (int y = 0; y < kHeight; ++y) {
      uint8_t *row = frame->Data() + int64_t(y) * kWidth;
      for (int x = 0; x < kWidth; ++x) {
        const int v = (x / 4 + y / 3 + n * 5) % 256;
        row[x] = uint8_t(local ? 255 - 2 * (v % kUsed) : v);
      }
    }
  }
  return image;
}

void BM_OptimizeMixedTables(benchmark::State &State) {
  const int frames = int(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    auto image = MixedImage(frames);
    State.ResumeTiming();
    image->Optimize({ooCrop, ooMerge, ooCleanup, ooColorMaps, ooCommonPalette}, rdNoReduction, dtClosest, 8);
    State.PauseTiming();
    image.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * frames);
  State.counters["pixels_per_s"] =
      benchmark::Counter(double(State.iterations()) * frames * kWidth * kHeight, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OptimizeMixedTables)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

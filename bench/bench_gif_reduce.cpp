// Colour reduction of one 320x240 24-bit frame to at most 256 colours, the
// work the demo does for every frame of a video: each reduction method with
// the closest colour, each dither method with the demo's octree palette, and
// the dither engines alone.
// Frames come from lavfi: testsrc2 (flat areas and gradients) and the same
// picture with temporal noise (closer to camera video). Reported as frames
// per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GIFReduce.h"
#include "TestSupport.h"

using namespace quillon;

namespace {

constexpr int kWidth = 320, kHeight = 240;

// A 24-bit bitmap of frame 10 of the lavfi source, decoded by the build's
// ffmpeg to raw bgr24 (the bitmap's own byte order).
std::unique_ptr<TBitmap> LoadFrame(const std::string &Source) {
  static std::map<std::string, std::string> Cache;
  std::string &Raw = Cache[Source];
  if (Raw.empty()) {
    qtest::TempDir Dir;
    const std::string File = Dir.File("frame.bgr");
    const int Rc = qtest::RunFFmpeg({"-f", "lavfi", "-i", Source, "-vf", "select=eq(n\\,10)", "-frames:v", "1",
                                     "-pix_fmt", "bgr24", "-f", "rawvideo", File});
    Raw = qtest::ReadFile(File);
    if (Rc != 0 || Raw.size() != size_t(kWidth) * kHeight * 3) {
      std::fprintf(stderr, "cannot make the %s frame\n", Source.c_str());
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

const char *const kSources[] = {
    "testsrc2=size=320x240:rate=25",
    "testsrc2=size=320x240:rate=25,noise=alls=24:allf=t",
};

void Reduce(benchmark::State &State, TReductionMethod Method, TDitherMethod Dither) {
  auto Frame = LoadFrame(kSources[State.range(0)]);
  HPALETTE Given = Method == rdGivenPalette ? MakeHalftonePalette() : nullptr;
  for (auto _ : State) {
    auto Reduced = MakePalettedBitmap(Frame.get(), Method, Dither, Given, 8);
    benchmark::DoNotOptimize(Reduced->ScanLine(0));
  }
  DeleteObject(Given);
  State.counters["fps"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
  State.SetLabel(State.range(0) == 0 ? "testsrc2" : "noisy");
}

#define REDUCE(Name, Method, Dither)                                                           \
  void Name(benchmark::State &State) { Reduce(State, Method, Dither); }                        \
  BENCHMARK(Name)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)

REDUCE(BM_Windows20, rdWindows20, dtClosest);
REDUCE(BM_Halftone, rdHalftone, dtClosest);
REDUCE(BM_WindowsGray4, rdWindowsGray4, dtClosest);
REDUCE(BM_Monochrome, rdMonochrome, dtClosest);
REDUCE(BM_Gray256, rdGray256, dtClosest);
REDUCE(BM_Cube216, rdCube216, dtClosest);
REDUCE(BM_Octree8Bits, rdOctree, dtClosest);
REDUCE(BM_OctreeWindows, rdOctreeWindows, dtClosest);
REDUCE(BM_GivenHalftone, rdGivenPalette, dtClosest);
REDUCE(BM_OctreeWindows_FloydSteinberg, rdOctreeWindows, dtFloydSteinberg);
REDUCE(BM_OctreeWindows_Stucki, rdOctreeWindows, dtStucki);
REDUCE(BM_OctreeWindows_Sierra, rdOctreeWindows, dtSierra);
REDUCE(BM_OctreeWindows_JaJuNi, rdOctreeWindows, dtJaJuNi);
REDUCE(BM_OctreeWindows_SteveArche, rdOctreeWindows, dtSteveArche);
REDUCE(BM_OctreeWindows_Burkes, rdOctreeWindows, dtBurkes);
// The dither engines alone over the frame's pixels, driven the way
// MakePalettedBitmap drives them, with the cube's lookup (a few operations
// per pixel), so that the engines' own cost shows.
void Engine(benchmark::State &State, TDitherMethod Dither) {
  auto Frame = LoadFrame(kSources[State.range(0)]);
  std::vector<uint8_t> Out(size_t(kWidth) * kHeight);
  TNetscapeColorLookup Lookup;
  for (auto _ : State) {
    auto Engine = CreateDitherEngine(Dither, kWidth, &Lookup);
    for (int Y = 0; Y < kHeight; ++Y) {
      const uint8_t *Row = Frame->ScanLine(Y);
      uint8_t *Dst = Out.data() + size_t(Y) * kWidth;
      for (int X = Engine->CurrentColumn(); X >= 0 && X < kWidth; X += Engine->ScanDirection()) {
        uint8_t R, G, B;
        Dst[X] = Engine->DitherPixel(Row[X * 3 + 2], Row[X * 3 + 1], Row[X * 3], R, G, B);
      }
      Engine->StartNextLine();
    }
    benchmark::DoNotOptimize(Out.data());
  }
  State.counters["fps"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
  State.SetLabel(State.range(0) == 0 ? "testsrc2" : "noisy");
}

#define ENGINE(Name, Dither)                                                                   \
  void Name(benchmark::State &State) { Engine(State, Dither); }                                \
  BENCHMARK(Name)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)

ENGINE(BM_Engine_FloydSteinberg, dtFloydSteinberg);
ENGINE(BM_Engine_Stucki, dtStucki);
ENGINE(BM_Engine_Sierra, dtSierra);
ENGINE(BM_Engine_JaJuNi, dtJaJuNi);
ENGINE(BM_Engine_SteveArche, dtSteveArche);
ENGINE(BM_Engine_Burkes, dtBurkes);

}  // namespace

BENCHMARK_MAIN();

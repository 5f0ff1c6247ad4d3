// Saving a whole GIF image as the demo does at the end of a conversion: 54
// frames of testsrc2 at 320x240 with temporal noise (like camera video),
// each reduced with the demo's octree palette and carrying its own
// 256-colour table (about 2.5 MB of file), written with SaveToFile, and for
// comparison into a memory stream.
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

constexpr int kWidth = 320, kHeight = 240, kFrames = 54;

// The demo's image of kFrames frames, built once.
TGIFImage &DemoImage() {
  static std::unique_ptr<TGIFImage> Image;
  if (Image) return *Image;
  qtest::TempDir Dir;
  const std::string File = Dir.File("frames.bgr");
  const int Rc = qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25,noise=alls=24:allf=t", "-frames:v",
                                   std::to_string(kFrames), "-pix_fmt", "bgr24", "-f", "rawvideo", File});
  const std::string Raw = qtest::ReadFile(File);
  const size_t FrameBytes = size_t(kWidth) * kHeight * 3;
  if (Rc != 0 || Raw.size() != FrameBytes * kFrames) {
    std::fprintf(stderr, "cannot make the test frames\n");
    std::abort();
  }
  Image = std::make_unique<TGIFImage>();
  Image->SetReductionMethod(rdOctreeWindows);
  TBitmap Bitmap;
  Bitmap.SetPixelFormat(pf24bit);
  Bitmap.SetSize(kWidth, kHeight);
  for (int F = 0; F < kFrames; ++F) {
    for (int Y = 0; Y < kHeight; ++Y)
      std::memcpy(Bitmap.ScanLine(Y), Raw.data() + FrameBytes * F + size_t(Y) * kWidth * 3, size_t(kWidth) * 3);
    Image->AddImage(&Bitmap);
  }
  return *Image;
}

void BM_SaveToFile(benchmark::State &State) {
  TGIFImage &Image = DemoImage();
  qtest::TempDir Dir;
  const std::string File = Dir.File("out.gif");
  for (auto _ : State) Image.SaveToFile(File);
  const int64_t Bytes = int64_t(qtest::ReadFile(File).size());
  State.SetBytesProcessed(State.iterations() * Bytes);
  State.counters["file_bytes"] = double(Bytes);
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

void BM_SaveToMemoryStream(benchmark::State &State) {
  TGIFImage &Image = DemoImage();
  int64_t Bytes = 0;
  for (auto _ : State) {
    TMemoryStream Stream;
    Image.SaveToStream(Stream);
    Bytes = Stream.Size();
  }
  State.SetBytesProcessed(State.iterations() * Bytes);
}
BENCHMARK(BM_SaveToMemoryStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

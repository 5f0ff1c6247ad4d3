// Decoding GIF files, ours against giflib's DGifGetLine, on the same files in
// one run: single frames of 320x240 (the demo's size) and 1920x1080 made by
// FFmpeg from lavfi's testsrc2, clean and with temporal noise, each with its
// own 256-colour palette. Both sides read the whole file from memory: header,
// colour table, descriptor and image data into a frame buffer. Reported:
// megapixels decoded per second (Mpixels/s).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "GifBenchSources.h"
#include "GIFImage.h"
#include "TestSupport.h"

using namespace quillon;

namespace {


// Frame 10 of the source as a one-frame GIF file made by FFmpeg.
const std::string &LoadFile(int Index) {
  static std::map<int, std::string> Cache;
  std::string &F = Cache[Index];
  if (!F.empty()) return F;
  const Source &S = kSources[Index];
  qtest::TempDir Dir;
  const std::string File = Dir.File("frame.gif");
  const std::string Filter =
      std::string("select=eq(n\\,10),split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse");
  const int Rc = qtest::RunFFmpeg({"-f", "lavfi", "-i", S.Filter, "-vf", Filter, "-frames:v", "1", File});
  F = qtest::ReadFile(File);
  if (Rc != 0 || F.empty()) {
    std::fprintf(stderr, "cannot make the %s file\n", S.Label);
    std::abort();
  }
  return F;
}

void Report(benchmark::State &State, int64_t Pixels) {
  State.counters["Mpixels/s"] =
      benchmark::Counter(double(State.iterations()) * double(Pixels) / 1e6, benchmark::Counter::kIsRate);
  State.SetLabel(kSources[State.range(0)].Label);
}

void BM_QuillonDecode(benchmark::State &State) {
  const std::string &File = LoadFile(int(State.range(0)));
  TMemoryStream In;
  In.WriteBuffer(File.data(), int64_t(File.size()));
  TGIFImage Image;
  int64_t Pixels = 0;
  for (auto _ : State) {
    In.SetPosition(0);
    Image.LoadFromStream(In);
    TGIFSubImage *Frame = Image.Images().ImageAt(0);
    benchmark::DoNotOptimize(Frame->Data());
    Pixels = Frame->DataSize();
  }
  Report(State, Pixels);
}

struct MemoryInput {
  const std::string *Data;
  size_t Position;
};

int ReadFromMemory(GifFileType *Gif, GifByteType *Buffer, int Length) {
  auto *In = static_cast<MemoryInput *>(Gif->UserData);
  const size_t N = std::min(size_t(Length), In->Data->size() - In->Position);
  std::memcpy(Buffer, In->Data->data() + In->Position, N);
  In->Position += N;
  return int(N);
}

void BM_GiflibDecode(benchmark::State &State) {
  const std::string &File = LoadFile(int(State.range(0)));
  std::vector<GifPixelType> Pixels(size_t(kSources[State.range(0)].Width) * kSources[State.range(0)].Height);
  for (auto _ : State) {
    MemoryInput In{&File, 0};
    int Error = 0;
    GifFileType *Gif = DGifOpen(&In, ReadFromMemory, &Error);
    GifRecordType Record;
    bool Ok = Gif != nullptr;
    while (Ok && DGifGetRecordType(Gif, &Record) == GIF_OK && Record == EXTENSION_RECORD_TYPE) {
      int Code;
      GifByteType *Ext;
      Ok = DGifGetExtension(Gif, &Code, &Ext) == GIF_OK;
      while (Ok && Ext) Ok = DGifGetExtensionNext(Gif, &Ext) == GIF_OK;
    }
    Ok = Ok && Record == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(Gif) == GIF_OK;
    const int W = Ok ? Gif->Image.Width : 0, H = Ok ? Gif->Image.Height : 0;
    if (!Ok || size_t(W) * H != Pixels.size()) {
      std::fprintf(stderr, "giflib failed: %d\n", Gif ? Gif->Error : Error);
      std::abort();
    }
    for (int Y = 0; Y < H; ++Y)
      if (DGifGetLine(Gif, Pixels.data() + size_t(Y) * W, W) != GIF_OK) std::abort();
    DGifCloseFile(Gif, &Error);
    benchmark::DoNotOptimize(Pixels.data());
  }
  Report(State, int64_t(Pixels.size()));
}

BENCHMARK(BM_QuillonDecode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GiflibDecode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

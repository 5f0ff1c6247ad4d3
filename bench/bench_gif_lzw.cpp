// LZW coding of 8-bit frames, ours against giflib's, on the same frames in
// one run: 320x240 (the demo's size) and 1920x1080, each from lavfi's
// testsrc2, clean and with temporal noise, reduced to 256 colours the way the
// demo does it (octree palette between the stock colours, closest colour).
// Reported: megabytes of pixels per second (bytes_per_second) and the size
// of the coded image data (data_bytes: code size byte, sub-blocks and
// terminator), so the two can be compared line by line.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GifBenchSources.h"
#include "GIFEncoder.h"
#include "GIFReduce.h"
#include "TestSupport.h"

using namespace quillon;

namespace {

struct Frame {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;     // rows from the top, one index per pixel
  std::vector<TRGBQuad> Colours;   // 256 entries
};


// Frame 10 of the source, reduced to 8 bits as the demo reduces frames.
const Frame &LoadFrame(int Index) {
  static std::map<int, Frame> Cache;
  Frame &F = Cache[Index];
  if (!F.Pixels.empty()) return F;
  const Source &S = kSources[Index];
  qtest::TempDir Dir;
  const std::string File = Dir.File("frame.bgr");
  const int Rc = qtest::RunFFmpeg({"-f", "lavfi", "-i", S.Filter, "-vf", "select=eq(n\\,10)", "-frames:v", "1",
                                   "-pix_fmt", "bgr24", "-f", "rawvideo", File});
  const std::string Raw = qtest::ReadFile(File);
  if (Rc != 0 || Raw.size() != size_t(S.Width) * S.Height * 3) {
    std::fprintf(stderr, "cannot make the %s frame\n", S.Label);
    std::abort();
  }
  TBitmap Bitmap;
  Bitmap.SetSize(S.Width, S.Height);
  for (int Y = 0; Y < S.Height; ++Y)
    std::memcpy(Bitmap.ScanLine(Y), Raw.data() + size_t(Y) * S.Width * 3, size_t(S.Width) * 3);
  auto Reduced = MakePalettedBitmap(&Bitmap, rdOctreeWindows, dtClosest, nullptr, 8);
  if (!Reduced || Reduced->PixelFormat() != pf8bit) std::abort();
  F.Width = S.Width;
  F.Height = S.Height;
  F.Pixels.resize(size_t(S.Width) * S.Height);
  for (int Y = 0; Y < S.Height; ++Y)
    std::memcpy(F.Pixels.data() + size_t(Y) * S.Width, Reduced->ScanLine(Y), size_t(S.Width));
  F.Colours = Reduced->ColorTable();
  F.Colours.resize(256);
  return F;
}

void BM_QuillonLZW(benchmark::State &State) {
  const Frame &F = LoadFrame(int(State.range(0)));
  TMemoryStream Out;
  Out.SetCapacity(int64_t(F.Pixels.size()) * 2);
  for (auto _ : State) {
    Out.SetPosition(0);
    Out.SetSize(0);
    TLZWEncoder Encoder;
    Encoder.Encode(Out, 8, 256, F.Pixels.data(), false, F.Height, F.Width);
    benchmark::DoNotOptimize(Out.Memory());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(F.Pixels.size()));
  State.counters["data_bytes"] = double(Out.Size());
  State.SetLabel(kSources[State.range(0)].Label);
}

struct Sink {
  std::vector<uint8_t> Bytes;
};

int WriteToSink(GifFileType *Gif, const GifByteType *Data, int Length) {
  auto *S = static_cast<Sink *>(Gif->UserData);
  S->Bytes.insert(S->Bytes.end(), Data, Data + Length);
  return Length;
}

// One file: header without global table, one image descriptor with the local
// table, the image data, the trailer. Answers the size of the image data.
size_t GiflibEncode(const Frame &F, ColorMapObject *Map, Sink &Out) {
  Out.Bytes.clear();
  int Error = 0;
  GifFileType *Gif = EGifOpen(&Out, WriteToSink, &Error);
  if (!Gif || EGifPutScreenDesc(Gif, F.Width, F.Height, 8, 0, nullptr) != GIF_OK ||
      EGifPutImageDesc(Gif, 0, 0, F.Width, F.Height, false, Map) != GIF_OK ||
      EGifPutLine(Gif, const_cast<GifPixelType *>(F.Pixels.data()), int(F.Pixels.size())) != GIF_OK ||
      EGifCloseFile(Gif, &Error) != GIF_OK) {
    std::fprintf(stderr, "giflib failed: %d\n", Error);
    std::abort();
  }
  const size_t Framing = 13 + 10 + 256 * 3 + 1;  // header, descriptor, table, trailer
  return Out.Bytes.size() - Framing;
}

void BM_GiflibLZW(benchmark::State &State) {
  const Frame &F = LoadFrame(int(State.range(0)));
  GifColorType Colours[256];
  for (int I = 0; I < 256; ++I)
    Colours[I] = {F.Colours[I].rgbRed, F.Colours[I].rgbGreen, F.Colours[I].rgbBlue};
  ColorMapObject *Map = GifMakeMapObject(256, Colours);
  Sink Out;
  Out.Bytes.reserve(F.Pixels.size() * 2);
  size_t DataBytes = 0;
  for (auto _ : State) {
    DataBytes = GiflibEncode(F, Map, Out);
    benchmark::DoNotOptimize(Out.Bytes.data());
  }
  GifFreeMapObject(Map);
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(F.Pixels.size()));
  State.counters["data_bytes"] = double(DataBytes);
  State.SetLabel(kSources[State.range(0)].Label);
}

BENCHMARK(BM_QuillonLZW)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GiflibLZW)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The LZW decoder: hand-made code streams for the exact cases, and GIFs made
// by FFmpeg that must load to what FFmpeg itself decodes, frame by frame.
#include <cstring>
#include <functional>

#include "DecodeTestUtil.h"
#include "GIFEncoder.h"

namespace {

using namespace quillon;
using namespace gifdecodetest;

// A frame of Width x Height decoding Data (code size byte, sub-blocks,
// terminator and whatever follows) from a stream of its own.
struct TDecodeCase {
  TRecordingImage Image;
  TGIFSubImage Frame{&Image};
  TMemoryStream Stream;
  std::string Error;

  TDecodeCase(int Width, int Height, const Bytes &Data, bool Interlaced = false, int Transparent = -1) {
    Frame.SetBounds(0, 0, Width, Height);
    Frame.SetInterlaced(Interlaced);
    Image.Warnings.clear();
    if (Transparent >= 0) {
      auto *gce = new TGIFGraphicControlExtension(&Frame);
      Frame.Extensions().Append(gce);
      gce->SetTransparentFlag(true);
      gce->SetTransparentIndex(uint8_t(Transparent));
    }
    if (!Data.empty()) Stream.WriteBuffer(Data.data(), int64_t(Data.size()));
    Stream.SetPosition(0);
    try {
      Frame.DecompressData(Stream);
    } catch (const GIFException &e) {
      Error = e.Message();
    }
  }
  Bytes Pixels() const { return Bytes(Frame.Data(), Frame.Data() + Frame.DataSize()); }
};

// Code size 2: clear 4, end 5, the first free code 6, codes of 3 bits
// growing to 4 at code 8.
TEST(GIFDecoder, ExactCodeStreams) {
  struct TCase {
    const char *Name;
    std::vector<TCode> Codes;
    Bytes Expected;
  };
  const TCase cases[] = {
      {"pixel codes", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {5, 4}}, {1, 2, 3, 0}},
      // 6 and then 7 are read when each is the next free code: the string
      // of the previous code plus its own first pixel.
      {"code equal to the next free code", {{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}}, {1, 1, 1, 1, 1, 1}},
      {"string of the table", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, {1, 2, 1, 2}},
      {"clear inside the data", {{4, 3}, {1, 3}, {2, 3}, {4, 3}, {3, 3}, {3, 3}, {5, 3}}, {1, 2, 3, 3}},
      // Codes are 4 bits wide once 8 is the next free code.
      {"width growth",
       {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {6, 4}, {8, 4}, {5, 4}},
       {0, 1, 2, 3, 0, 1, 2, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes data = B({2}) + SubBlocks(Pack(c.Codes), 255) + B({0});
    TDecodeCase d(int(c.Expected.size()), 1, data + B({'!'}));
    EXPECT_EQ(d.Error, "");
    EXPECT_EQ(d.Pixels(), c.Expected);
    EXPECT_TRUE(d.Image.Warnings.empty());
    // The end code skipped the rest: the stream is after the terminator.
    EXPECT_EQ(d.Stream.Position(), int64_t(data.size()));
  }
}

TEST(GIFDecoder, ClearThenEndCodeLeavesTheTerminator) {
  // The run-length encoder's ending: the last pixel, a clear code, the end
  // code. The last read takes the end code as the first code after the
  // clear, so the terminator stays unread.
  const Bytes codes = Pack({{4, 3}, {1, 3}, {2, 3}, {4, 3}, {5, 3}});
  Bytes data = B({2}) + SubBlocks(codes, 255);
  TDecodeCase d(2, 1, data + B({0, ';'}));
  EXPECT_EQ(d.Pixels(), B({1, 2}));
  EXPECT_EQ(d.Stream.Position(), int64_t(data.size()));

  // In a file the block loop passes over that 0 and finds the next frame.
  TGIFImage source;
  for (int i = 0; i < 2; ++i) {
    auto *f = new TGIFSubImage(&source);
    source.Images().Append(f);
    f->SetBounds(0, 0, 2, 1);
    f->LocalColorMap().AppendColor(RGB(0, 0, 0));
    f->LocalColorMap().AppendColor(RGB(255, 0, 0));
    f->LocalColorMap().AppendColor(RGB(0, 255, 0));
    f->Data()[0] = 1;
    f->Data()[1] = 2;
  }
  source.SetDataEncoding(deRLE);
  TMemoryStream file;
  source.SaveToStream(file);
  TRecordingImage loaded;
  file.SetPosition(0);
  loaded.LoadFromStream(file);
  ASSERT_EQ(loaded.Images().ItemCount(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Bytes(loaded.Images().ImageAt(i)->Data(), loaded.Images().ImageAt(i)->Data() + 2), B({1, 2}));
  EXPECT_TRUE(loaded.Warnings.empty());
}

TEST(GIFDecoder, InterlacedRowOrders) {
  const std::vector<std::pair<int, std::vector<int>>> orders = {
      {1, {0}},          {2, {0, 1}},          {3, {0, 2, 1}},
      {4, {0, 2, 1, 3}}, {5, {0, 4, 2, 1, 3}}, {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
  };
  const int width = 3;
  for (const auto &[height, order] : orders) {
    SCOPED_TRACE(height);
    // The k-th row of the data holds the value k.
    Bytes stored;
    for (int k = 0; k < height; ++k) stored.insert(stored.end(), width, uint8_t(k));
    TDecodeCase d(width, height, EncodeLZW(4, stored) + B({';'}), true);
    for (int k = 0; k < height; ++k)
      EXPECT_EQ(d.Frame.Data()[order[size_t(k)] * width], k) << "data row " << k;
    EXPECT_EQ(d.Stream.Position(), d.Stream.Size() - 1);
  }
}

TEST(GIFDecoder, TruncatedDataKeepsTheFill) {
  const int w = 16, h = 8;
  Bytes stored(size_t(w * h));
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = uint8_t(1 + i % 7);
  const Bytes full = EncodeLZW(4, stored);
  struct TCase {
    const char *Name;
    Bytes Data;
    const char *Warning;  // nullptr: none
  };
  Bytes early(full.begin(), full.begin() + 12);
  early[1] = 10;  // a block of 10 bytes, then the terminator
  const TCase cases[] = {
      // The sub-block count promises more than the stream holds.
      {"cut inside a sub-block", Bytes(full.begin(), full.begin() + 12), sPrematureEnd},
      {"terminator too early", early + B({0}), sDecodeUnderrun},
      {"code size byte only", B({4}), nullptr},
      {"nothing at all", {}, nullptr},
  };
  for (int transparent : {-1, 9}) {
    const uint8_t fill = transparent < 0 ? 0 : uint8_t(transparent);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (transparent < 0 ? ", opaque" : ", transparent"));
      TDecodeCase d(w, h, c.Data, false, transparent);
      EXPECT_EQ(d.Error, "");
      const Bytes got = d.Pixels();
      size_t decoded = 0;
      while (decoded < got.size() && got[decoded] == stored[decoded]) ++decoded;
      if (c.Data.size() > 2) {
        EXPECT_GT(decoded, 0u);
      }
      EXPECT_LT(decoded, got.size());
      for (size_t i = decoded; i < got.size(); ++i) ASSERT_EQ(got[i], fill) << "pixel " << i;
      // The under-run is met by the last pixel and again by the read after
      // it.
      EXPECT_EQ(d.Image.Warnings.empty(), c.Warning == nullptr);
      for (const auto &warning : d.Image.Warnings) EXPECT_EQ(warning, c.Warning);
    }
  }
}

// When the terminator comes inside a code, the bits that never came make no
// pixel: the rest of the frame keeps the fill.
TEST(GIFDecoder, ACodeCutByTheTerminatorMakesNoPixel) {
  struct TCase {
    const char *Name;
    Bytes Data;
    Bytes Opaque, Transparent;  // the pixels without and with transparent index 3
  };
  const TCase cases[] = {
      {"code size and terminator", B({2, 0}), B({0, 0, 0, 0}), B({3, 3, 3, 3})},
      // A clear code and the pixel 1 fill six bits of the only byte; the two
      // bits left cannot hold the next 3-bit code.
      {"two bits of a code", B({2, 1}) + Pack({{4, 3}, {1, 3}}) + B({0}), B({1, 0, 0, 0}), B({1, 3, 3, 3})},
      // Its two bits are 1: a code read on past them would not be 0.
      {"two set bits of a code", B({2, 1}) + Pack({{4, 3}, {1, 3}, {3, 2}}) + B({0}), B({1, 0, 0, 0}),
       B({1, 3, 3, 3})},
  };
  for (const auto &c : cases)
    for (int transparent : {-1, 3}) {
      SCOPED_TRACE(std::string(c.Name) + (transparent < 0 ? ", opaque" : ", transparent"));
      TDecodeCase d(4, 1, c.Data + B({';'}), false, transparent);
      EXPECT_EQ(d.Error, "");
      EXPECT_EQ(d.Pixels(), transparent < 0 ? c.Opaque : c.Transparent);
      for (const auto &warning : d.Image.Warnings) EXPECT_EQ(warning, sDecodeUnderrun);
      EXPECT_EQ(d.Stream.Position(), d.Stream.Size() - 1);  // on the next block
    }
}

TEST(GIFDecoder, ShortSubBlocksDecode) {
  // Sub-blocks of one byte are legal, though a 12-bit code then spans two
  // of them after the two bytes the decoder keeps.
  const int w = 97, h = 61;
  Bytes stored(size_t(w * h));
  uint32_t s = 7;
  for (auto &p : stored) {
    s = s * 1103515245u + 12345u;
    p = uint8_t((s >> 16) % 200);
  }
  const Bytes normal = EncodeLZW(8, stored);
  for (int size : {1, 2, 3}) {
    SCOPED_TRACE(size);
    Bytes data = B({normal[0]}) + SubBlocks(JoinSubBlocks(normal), size) + B({0});
    TDecodeCase d(w, h, data + B({';'}));
    EXPECT_EQ(d.Error, "");
    EXPECT_TRUE(d.Pixels() == stored);
    EXPECT_TRUE(d.Image.Warnings.empty());
    EXPECT_EQ(d.Stream.Position(), int64_t(data.size()));
  }
}

TEST(GIFDecoder, DamagedTablesAreRefused) {
  struct TCase {
    const char *Name;
    std::vector<TCode> Codes;
  };
  const TCase cases[] = {
      // 7 is read when 6 is the next free code; entry 7 then gets the prefix
      // 7 and the next 7 walks into itself.
      {"code that is its own prefix", {{4, 3}, {0, 3}, {7, 3}, {1, 3}, {7, 4}}},
      // Entries 6 and 7 name each other as prefix.
      {"two-step cycle", {{4, 3}, {7, 3}, {6, 3}, {0, 3}, {6, 4}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TDecodeCase d(64, 1, B({2}) + SubBlocks(Pack(c.Codes), 255) + B({0}));
    EXPECT_EQ(d.Error, sDecodeCircular);
  }
  // Through the image, the load fails with the same text.
  TRecordingImage image;
  auto file = TinyGIF(64, 1, B({2}) + SubBlocks(Pack(cases[1].Codes), 255) + B({0}));
  EXPECT_EQ(GIFError([&] { image.LoadFromStream(*file); }), sDecodeCircular);

  // Frames wider than the logical screen are read before the screen grows;
  // the frame that failed is freed with another, wider one in the list.
  Bytes twoFrames = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  twoFrames = twoFrames + B({0x2C, 0, 0, 0, 0, 10, 0, 1, 0, 0}) + EncodeLZW(2, Bytes(10, 1));
  twoFrames = twoFrames + B({0x2C, 0, 0, 0, 0, 5, 0, 1, 0, 0}) + B({2}) + SubBlocks(Pack(cases[1].Codes), 255) + B({0, ';'});
  TRecordingImage wide;
  TMemoryStream wideFile;
  wideFile.WriteBuffer(twoFrames.data(), int64_t(twoFrames.size()));
  wideFile.SetPosition(0);
  EXPECT_EQ(GIFError([&] { wide.LoadFromStream(wideFile); }), sDecodeCircular);
}

TEST(GIFDecoder, OddCodeSizesAndCodes) {
  // A code size above 8 is decoded as 8.
  Bytes stored = {1, 2, 3, 200, 200, 200, 0};
  Bytes data = EncodeLZW(8, stored);
  data[0] = 11;
  TDecodeCase big(7, 1, data);
  EXPECT_EQ(big.Pixels(), stored);
  EXPECT_TRUE(big.Image.Warnings.empty());
  // The first code after a clear stands for itself; only its low 8 bits are
  // stored, and a frame too short for the data ends where it is full.
  TDecodeCase high(3, 1, B({8}) + SubBlocks(Pack({{256, 9}, {300, 9}, {257, 9}}), 255) + B({0}));
  EXPECT_EQ(high.Pixels(), B({44, 0, 0}));
  EXPECT_EQ(high.Error, "");
}

// GIFs made by FFmpeg load to what FFmpeg decodes, frame by frame.
TEST(GIFDecoder, FFmpegMadeFilesMatchFFmpeg) {
  qtest::TempDir tmp;
  struct TFixture {
    const char *Name;
    std::vector<std::string> Args;
  };
  const std::string src = "testsrc2=s=96x64:r=8:d=1";
  const TFixture fixtures[] = {
      // A palette per frame: local colour tables, unchanged pixels transparent.
      {"local tables", {"-f", "lavfi", "-i", src, "-vf",
                        "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1"}},
      // A moving box on a still background: cropped frames over the first.
      {"cropped frames", {"-f", "lavfi", "-i",
                          "color=c=0x3060a0:s=80x60:r=10:d=1,drawbox=x=4+t*40:y=10:w=12:h=9:c=red:t=fill"}},
      // Alpha in the source: transparent pixels in every frame.
      {"alpha", {"-f", "lavfi", "-i", src, "-vf",
                 "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(mod(X+N*5,40),12),0,255)',"
                 "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128"}},
      // One frame big enough for the 12-bit codes and clears.
      {"large frame", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=1:d=1", "-frames:v", "1"}},
  };
  for (const auto &f : fixtures) {
    SCOPED_TRACE(f.Name);
    const std::string gif = tmp.File("f.gif"), raw = tmp.File("f.raw");
    std::vector<std::string> args = f.Args;
    args.push_back(gif);
    ASSERT_TRUE(qtest::FFmpegSucceeds(args));
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-i", gif, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba",
                                       raw}));
    const std::string rgba = qtest::ReadFile(raw);

    TRecordingImage image;
    image.LoadFromFile(gif);
    EXPECT_TRUE(image.Warnings.empty());
    const auto frames = Composite(image);
    const size_t frameBytes = size_t(image.Width()) * image.Height() * 4;
    ASSERT_GT(frames.size(), 0u);
    ASSERT_EQ(rgba.size(), frames.size() * frameBytes);
    bool sawTransparency = false, sawLocal = false;
    for (int i = 0; i < image.Images().ItemCount(); ++i) {
      sawTransparency |= image.Images().ImageAt(i)->HasTransparency();
      sawLocal |= image.Images().ImageAt(i)->LocalColorMap().Count() > 0;
    }
    if (f.Name == std::string("local tables")) {
      EXPECT_TRUE(sawLocal);
    }
    if (f.Name == std::string("alpha")) {
      EXPECT_TRUE(sawTransparency);
    }
    for (size_t n = 0; n < frames.size(); ++n) {
      const uint8_t *ff = reinterpret_cast<const uint8_t *>(rgba.data()) + n * frameBytes;
      size_t mismatches = 0;
      for (size_t p = 0; p < frames[n].size(); ++p) {
        const uint32_t ours = frames[n][p];
        if (ours == kUnset) {
          if (ff[p * 4 + 3] != 0) ++mismatches;
          continue;
        }
        const uint32_t theirs = RGB(ff[p * 4], ff[p * 4 + 1], ff[p * 4 + 2]);
        if (ff[p * 4 + 3] != 255 || theirs != ours) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0u) << "frame " << n;
    }
  }
}

}  // namespace

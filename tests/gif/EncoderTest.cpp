// The LZW and run-length encoders: FFmpeg's GIF decoder must give back the
// exact pixels; the byte layout of small cases is checked directly.
#include <cstring>
#include <functional>

#include "GifCodes.h"
#include "GIFColorMap.h"
#include "GIFEncoder.h"
#include "TestSupport.h"

namespace {

using namespace quillon;

std::vector<uint8_t> Bytes(TMemoryStream &s) {
  auto *p = static_cast<const uint8_t *>(s.Memory());
  return {p, p + s.Size()};
}

std::unique_ptr<TGIFEncoder> MakeEncoder(TGIFDataEncoding e) {
  if (e == deRLE) return std::make_unique<TRLEEncoder>();
  return std::make_unique<TLZWEncoder>();
}

std::vector<uint8_t> EncodeData(TGIFDataEncoding e, int bits, int colours, const std::vector<uint8_t> &pixels,
                                bool interlaced, int height, int width) {
  TMemoryStream s;
  MakeEncoder(e)->Encode(s, bits, colours, pixels.data(), interlaced, height, width);
  return Bytes(s);
}

// The data sub-blocks of encoded data (after the code size byte), joined;
// checks that they end with the terminator and that no block is empty.
std::vector<uint8_t> Unblock(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out;
  size_t i = 1;
  while (true) {
    EXPECT_LT(i, data.size());
    if (i >= data.size()) break;
    uint8_t n = data[i++];
    if (n == 0) break;
    EXPECT_LE(i + n, data.size());
    out.insert(out.end(), data.begin() + i, data.begin() + std::min(data.size(), i + n));
    i += n;
  }
  EXPECT_EQ(i, data.size()) << "bytes after the terminator";
  return out;
}


TColor TableColour(int i) { return RGB(uint8_t(i), uint8_t(i * 7 + 3), uint8_t(255 - i)); }

// A whole GIF file with one frame and a local colour table.
std::vector<uint8_t> GifFile(TGIFDataEncoding e, int width, int height, int colours, const std::vector<uint8_t> &pixels,
                             bool interlaced) {
  int bits = BitsForColorCount(colours);
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', uint8_t(width), uint8_t(width >> 8), uint8_t(height),
                            uint8_t(height >> 8), 0, 0, 0};
  f.insert(f.end(), {0x2C, 0, 0, 0, 0, uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8),
                     uint8_t(0x80 | (interlaced ? 0x40 : 0) | (bits - 1))});
  for (int i = 0; i < (1 << bits); ++i) {
    TColor c = i < colours ? TableColour(i) : 0;
    f.insert(f.end(), {GetRValue(c), GetGValue(c), GetBValue(c)});
  }
  auto data = EncodeData(e, bits, colours, pixels, interlaced, height, width);
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(';');
  return f;
}

// Decodes File with FFmpeg and compares every pixel with its table colour.
void ExpectFFmpegDecodes(const qtest::TempDir &tmp, const std::vector<uint8_t> &file, int width, int height,
                         const std::vector<uint8_t> &pixels, const std::string &what) {
  std::string gif = tmp.File("f.gif"), raw = tmp.File("f.raw");
  {
    TFileStream out(gif, fmCreate);
    out.WriteBuffer(file.data(), int64_t(file.size()));
  }
  ASSERT_TRUE(qtest::FFmpegSucceeds({"-i", gif, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw})) << what;
  std::string rgb = qtest::ReadFile(raw);
  ASSERT_EQ(rgb.size(), size_t(width) * height * 3) << what;
  for (size_t i = 0; i < pixels.size(); ++i) {
    TColor got = RGB(uint8_t(rgb[i * 3]), uint8_t(rgb[i * 3 + 1]), uint8_t(rgb[i * 3 + 2]));
    ASSERT_EQ(got, TableColour(pixels[i])) << what << ": pixel " << i << " (x " << i % width << ", y " << i / width
                                           << ")";
  }
}

// Pixels below Colours: noise, short runs and long runs in random turns.
std::vector<uint8_t> MixedPixels(size_t n, int colours, uint32_t seed) {
  std::vector<uint8_t> p;
  p.reserve(n);
  uint32_t s = seed;
  auto rnd = [&] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  while (p.size() < n) {
    uint32_t mode = rnd() % 3, len = mode == 0 ? 1 + rnd() % 200 : mode == 1 ? 1 + rnd() % 50 : 1 + rnd() % 5000;
    uint8_t v = uint8_t(rnd() % colours);
    for (uint32_t i = 0; i < len && p.size() < n; ++i) p.push_back(mode == 0 ? uint8_t(rnd() % colours) : v);
  }
  return p;
}

// Long runs of colour 0 broken by single pixels of colour 1, so that later
// runs reuse the run table and its limits.
std::vector<uint8_t> LongRuns(size_t n, uint32_t seed) {
  std::vector<uint8_t> p;
  uint32_t s = seed;
  while (p.size() < n) {
    s = s * 1664525u + 1013904223u;
    size_t len = 1 + (s >> 8) % 30000;
    p.insert(p.end(), std::min(len, n - p.size()), 0);
    if (p.size() < n) p.push_back(1);
  }
  return p;
}

class Encoders : public qtest::TempDirTest {};

TEST_F(Encoders, FFmpegDecodesTheExactPixels) {
  struct Case {
    int width, height, colours;
    bool interlaced;
    std::function<std::vector<uint8_t>(size_t)> pixels;
    std::string name;
  };
  std::vector<Case> cases;
  for (int w : {1, 7, 320})
    for (int c : {2, 16, 256})
      cases.push_back({w, 200, c, false, [c, w](size_t n) { return MixedPixels(n, c, uint32_t(w * 1000 + c)); },
                       "mixed " + std::to_string(w) + "x200, " + std::to_string(c) + " colours"});
  for (int h : {1, 2, 3, 4, 5, 9})
    cases.push_back({7, h, 16, true, [h](size_t n) { return MixedPixels(n, 16, uint32_t(h)); },
                     "interlaced 7x" + std::to_string(h)});
  cases.push_back({320, 240, 1, false, [](size_t n) { return std::vector<uint8_t>(n, 0); }, "one colour"});
  cases.push_back({320, 240, 3, true, [](size_t n) { return std::vector<uint8_t>(n, 2); }, "one colour, interlaced"});
  cases.push_back({1000, 1000, 2, false, [](size_t n) { return LongRuns(n, 7); }, "long runs"});
  cases.push_back({320, 240, 256, false,
                   [](size_t n) {
                     std::vector<uint8_t> p(n);
                     for (size_t i = 0; i < n; ++i) p[i] = uint8_t((i * 2654435761u) >> 13);
                     return p;
                   },
                   "noise"});
  for (auto &c : cases)
    for (TGIFDataEncoding e : {deLZW, deRLE}) {
      std::string what = c.name + (e == deLZW ? ", LZW" : ", RLE");
      auto pixels = c.pixels(size_t(c.width) * c.height);
      auto file = GifFile(e, c.width, c.height, c.colours, pixels, c.interlaced);
      ExpectFFmpegDecodes(tmp_, file, c.width, c.height, pixels, what);
    }
}

TEST_F(Encoders, RunLongerThanOneTableDecodes) {
  // A single run fills the whole run table of 8-bit codes (3837 entries hold
  // 7.4 million pixels) and goes on after a clear.
  const int w = 2000, h = 4000;
  std::vector<uint8_t> pixels(size_t(w) * h, 5);
  ExpectFFmpegDecodes(tmp_, GifFile(deRLE, w, h, 256, pixels, false), w, h, pixels, "8 million pixels of one colour");
}

TEST(EncoderBytes, OneColourFrameUsesCodeSizeTwo) {
  // clear 4, pixel 0, end 5, three bits each.
  EXPECT_EQ(EncodeData(deLZW, 1, 1, {0}, false, 1, 1), (std::vector<uint8_t>{2, 2, 0x44, 0x01, 0}));
  EXPECT_EQ(EncodeData(deRLE, 0, 1, {0}, false, 1, 1), (std::vector<uint8_t>{2, 2, 0x44, 0x01, 0}));
  // Nothing to encode: only the end code.
  EXPECT_EQ(EncodeData(deLZW, 1, 1, {}, false, 0, 0), (std::vector<uint8_t>{2, 1, 0x05, 0}));
}

TEST(EncoderBytes, RunLengthCodesGrowByOnePixelAfterAClear) {
  // Ten pixels of one colour: runs of 1, 2, 3 and 4; the width grows to 4
  // bits after the third code, as the decoder's table reaches 8.
  auto data = EncodeData(deRLE, 2, 4, std::vector<uint8_t>(10, 0), false, 10, 1);
  EXPECT_EQ(Unblock(data), qtest::PackCodes({{4, 3}, {0, 3}, {6, 3}, {7, 3}, {8, 4}, {5, 4}}));
}

TEST(EncoderBytes, RunLengthDataCanEndWithAClear) {
  // 254 single pixels reach the clear limit of 8-bit run codes: clear, 254
  // pixel codes, clear, end, all of 9 bits.
  std::vector<uint8_t> pixels(254);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i & 1);
  std::vector<std::pair<int, int>> codes = {{256, 9}};
  for (uint8_t p : pixels) codes.push_back({p, 9});
  codes.push_back({256, 9});
  codes.push_back({257, 9});
  EXPECT_EQ(Unblock(EncodeData(deRLE, 8, 256, pixels, false, 1, 254)), qtest::PackCodes(codes));
}

TEST(EncoderBytes, LZWStartsWithClearAndGrowsTo12Bits) {
  // Every pair of pixels new: codes come one per pixel, so the code widths
  // and the clear at a full table can be followed from the pixel count.
  const int n = 320 * 240;
  std::vector<uint8_t> pixels(n);
  for (int i = 0; i < n; ++i) pixels[i] = uint8_t((i * 2654435761u) >> 13);
  auto data = EncodeData(deLZW, 8, 256, pixels, false, 240, 320);
  ASSERT_EQ(data[0], 8);
  EXPECT_EQ(data[1], 255);
  auto codes = Unblock(data);
  EXPECT_EQ(codes[0], 0x00);  // 256 in 9 bits: low byte 0, then bit 8 set
  EXPECT_EQ(codes[1] & 1, 1);
  // Read the codes back with the widths the decoder would use.
  size_t bit = 0;
  auto read = [&](int w) {
    uint32_t v = 0;
    for (int k = 0; k < w; ++k, ++bit) v |= uint32_t((codes[bit >> 3] >> (bit & 7)) & 1) << k;
    return v;
  };
  int width = 9, next = 258, clears = 0, maxWidth = 9;
  bool first = true;
  for (;;) {
    uint32_t c = read(width);
    if (c == 257) break;
    if (c == 256) {
      ++clears;
      width = 9;
      next = 258;
      first = true;
      continue;
    }
    ASSERT_LE(int(c), next) << "code beyond the table";
    if (!first && next < 4096) {
      ++next;
      if (next == (1 << width) && width < 12) ++width;
    }
    first = false;
    maxWidth = std::max(maxWidth, width);
  }
  EXPECT_EQ(maxWidth, 12);
  EXPECT_GE(clears, 3);
  EXPECT_EQ((bit + 7) / 8, codes.size()) << "no byte after the end code";
}

TEST(EncoderBytes, PixelsBeyondTheColourCountAreRefused) {
  for (TGIFDataEncoding e : {deLZW, deRLE}) {
    TMemoryStream s;
    std::vector<uint8_t> pixels = {0, 1, 2, 3};
    try {
      MakeEncoder(e)->Encode(s, 2, 3, pixels.data(), false, 2, 2);
      ADD_FAILURE() << "no exception";
    } catch (const GIFException &x) {
      EXPECT_EQ(x.Message(), "Color not in color table");
    }
    // 256 colours claimed with 2 bits: index 4 would be the clear code.
    TMemoryStream t;
    std::vector<uint8_t> wide = {0, 1, 2, 4};
    EXPECT_THROW(MakeEncoder(e)->Encode(t, 2, 256, wide.data(), false, 2, 2), GIFException);
  }
}

TEST(Writer, SubBlocksOf255WithNoEmptyBlock) {
  struct Case {
    int bytes;
    std::vector<int> blocks;
  } cases[] = {{0, {}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {600, {255, 255, 90}}};
  for (auto &c : cases) {
    TMemoryStream s;
    {
      TGIFWriter w(s, nullptr);
      std::vector<uint8_t> data(c.bytes);
      for (int i = 0; i < c.bytes; ++i) data[i] = uint8_t(i);
      if (c.bytes > 300) {
        w.Write(data.data(), 300);  // in two writes
        w.Write(data.data() + 300, c.bytes - 300);
      } else {
        for (uint8_t b : data) w.PutByte(b);
      }
    }
    auto out = Bytes(s);
    size_t at = 0;
    int done = 0;
    for (int n : c.blocks) {
      ASSERT_LT(at, out.size());
      EXPECT_EQ(out[at], n);
      for (int k = 0; k < n; ++k) ASSERT_EQ(out[at + 1 + k], uint8_t(done + k));
      at += 1 + n;
      done += n;
    }
    EXPECT_EQ(at, out.size()) << c.bytes;
  }
}

TEST(Writer, ReadingAndSeekingAreInvalid) {
  TMemoryStream s;
  TGIFWriter w(s, nullptr);
  uint8_t b;
  for (auto f : std::vector<std::function<void()>>{[&] { w.Read(&b, 1); }, [&] { w.Seek(0, soBeginning); }}) {
    try {
      f();
      ADD_FAILURE();
    } catch (const GIFException &) {
      ADD_FAILURE() << "a plain exception is expected";
    } catch (const Exception &e) {
      EXPECT_EQ(e.Message(), "Invalid stream operation");
    }
  }
}

TEST(HashTable, SlotOfCodeAndPixelIsTheSlotOfTheirKey) {
  for (uint32_t code = 0; code < 4096; ++code)
    for (uint32_t pixel = 0; pixel < 256; ++pixel)
      ASSERT_EQ(THashTable::HashOf(code, pixel), THashTable::Hash((code << 8) | pixel)) << code << " " << pixel;
  THashTable t;
  t.Store((4094u << 8) | 255, 17, THashTable::HashOf(4094, 255));
  EXPECT_EQ(t.Find((4094u << 8) | 255), 17u);
}

TEST(HashTable, FullProbeCycleFallsBackToFreeSlots) {
  // Keys whose probe cycles all lie in one half of the table: more of them
  // than that cycle holds, as a 2-bit table can store.
  THashTable t;
  std::vector<uint32_t> keys;
  for (uint32_t k = 0; keys.size() < 4089 && k < 0xFF000; ++k) {
    uint32_t h = (k ^ (k >> 4)) % 8009;
    uint32_t x = h;
    bool inFirst = false;  // the cycle through slot 1
    for (int i = 0; i < 4004 && !inFirst; ++i) {
      inFirst = x == 1;
      x = 2 * x % 8009;
    }
    if (inFirst) keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 4089u);
  for (size_t i = 0; i < keys.size(); ++i) t.Store(keys[i], uint32_t(i & 0xFFF));
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(t.Find(keys[i]), uint32_t(i & 0xFFF)) << i;
  EXPECT_EQ(t.Find(0xFFEFF), THashTable::kAbsent);
  t.Clear();
  EXPECT_EQ(t.Find(keys[0]), THashTable::kAbsent);
}

}  // namespace

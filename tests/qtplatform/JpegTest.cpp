// The JPEG graphic: pictures made by FFmpeg's tool decode to the same pixels
// as the tool gives; data that is not a JPEG image raises and leaves the
// image empty.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Classes.h"
#include "Graphics.h"
#include "JPEG.h"
#include "TestSupport.h"

using namespace quillon;

namespace {

// One 64x48 frame of smooth gradients as a JPEG file, and the tool's own decode of
// it as raw BGR24.
struct Sample {
  std::string Jpeg, Raw;
};

Sample MakeSample(const qtest::TempDir &Dir, const std::string &PixFmt) {
  Sample s{Dir.File("f_" + PixFmt + ".jpg"), Dir.File("f_" + PixFmt + ".bgr")};
  EXPECT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "gradients=s=64x48:d=1:speed=0", "-frames:v", "1", "-pix_fmt", PixFmt,
                              "-c:v", "mjpeg", "-strict", "-1", s.Jpeg}),
            0);
  EXPECT_EQ(qtest::RunFFmpeg({"-i", s.Jpeg, "-f", "rawvideo", "-pix_fmt", "bgr24", s.Raw}), 0);
  return s;
}

}  // namespace

TEST(JPEGImage, DecodesToThePixelsOfFFmpegsOwnDecode) {
  qtest::TempDir dir;
  for (const std::string fmt : {"yuvj420p", "yuvj422p", "gray"}) {
    SCOPED_TRACE(fmt);
    const Sample s = MakeSample(dir, fmt);
    TJPEGImage jpg;
    TFileStream in(s.Jpeg, fmOpenRead);
    jpg.LoadFromStream(in);
    ASSERT_EQ(jpg.Width(), 64);
    ASSERT_EQ(jpg.Height(), 48);

    TBitmap bmp;
    bmp.Assign(&jpg);
    ASSERT_EQ(bmp.PixelFormat(), pf24bit);
    const std::string raw = qtest::ReadFile(s.Raw);
    ASSERT_EQ(raw.size(), 64u * 48 * 3);
    // Two decoders with their own chroma upsampling differ at sharp colour
    // edges, but not on the whole.
    int64_t total = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64 * 3; ++x)
        total += std::abs(int(bmp.ScanLine(y)[x]) - int(uint8_t(raw[size_t(y * 64 * 3 + x)])));
    EXPECT_LE(double(total) / (64 * 48 * 3), 4.0);

    // Saving writes the data it was loaded from.
    TMemoryStream out;
    jpg.SaveToStream(out);
    EXPECT_EQ(std::string(static_cast<const char *>(out.Memory()), size_t(out.Size())), qtest::ReadFile(s.Jpeg));
  }
}

TEST(JPEGImage, DataThatIsNoJPEGRaisesAndLeavesTheImageEmpty) {
  qtest::TempDir dir;
  const std::string good = qtest::ReadFile(MakeSample(dir, "yuvj420p").Jpeg);
  const std::string cases[] = {
      "",                           // nothing
      "not a JPEG image at all",    // no markers
      good.substr(0, 20),           // cut inside the header
  };
  for (const std::string &data : cases) {
    TJPEGImage jpg;
    TMemoryStream first;
    first.WriteBuffer(good.data(), int64_t(good.size()));
    first.SetPosition(0);
    jpg.LoadFromStream(first);
    ASSERT_FALSE(jpg.Empty());

    TMemoryStream bad;
    bad.WriteBuffer(data.data(), int64_t(data.size()));
    bad.SetPosition(0);
    EXPECT_THROW(jpg.LoadFromStream(bad), EInvalidGraphic) << data.size();
    EXPECT_TRUE(jpg.Empty());
    EXPECT_THROW(jpg.SetWidth(10), EInvalidGraphicOperation);
  }
}

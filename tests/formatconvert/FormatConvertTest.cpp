// The picture converter of the video hooks and previews: conversions against
// a scaler of the same settings, rows on the bitmap's scan lines for every
// bit depth, and the converter choice of the task.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FormatConvert.h"
#include "FoundationEnvironment.h"
#include "SwScaleStubs.h"
#include "TestSupport.h"

namespace quillon {
namespace {

static const bool kFoundation = qtest::RegisterFoundationEnvironment();

constexpr int kW = 17;  // rows of every depth need padding to reach 4 bytes
constexpr int kH = 9;

// A YUV420P picture with a gradient in every plane.
struct Frame {
  AVFrame *f = nullptr;
  Frame(AVPixelFormat fmt = AV_PIX_FMT_YUV420P, int w = kW, int h = kH) {
    f = av_frame_alloc();
    f->format = fmt;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3 && f->data[p]; ++p)
      for (int y = 0; y < (p ? (h + 1) / 2 : h); ++y)
        for (int x = 0; x < f->linesize[p]; ++x) f->data[p][y * f->linesize[p] + x] = uint8_t(16 + x * 11 + y * 17 + p * 40);
  }
  ~Frame() { av_frame_free(&f); }
};

// The bytes a scaler with the converter's settings makes of src in dst_fmt,
// packed (alignment 1).
std::vector<uint8_t> Reference(const uint8_t *const *data, const int *linesize, AVPixelFormat src_fmt,
                               AVPixelFormat dst_fmt) {
  SwsContext *sws = sws_getContext(kW, kH, src_fmt, kW, kH, dst_fmt, 4 /* bicubic */, nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  std::vector<uint8_t> out(size_t(avpicture_get_size(dst_fmt, kW, kH)));
  TAVPicture pic;
  avpicture_fill(&pic, out.data(), dst_fmt, kW, kH);
  sws_scale(sws, data, linesize, 0, kH, pic.data, pic.linesize);
  sws_freeContext(sws);
  return out;
}

class FormatConvert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  }
};

TEST_F(FormatConvert, RoundTripMatchesTheScalerAtEveryDepth) {
  struct Case {
    int bits;
    AVPixelFormat fmt;
    int bpp;
  };
  const Case cases[] = {{8, AV_PIX_FMT_BGR8, 1},
                        {15, AV_PIX_FMT_BGR555LE, 2},
                        {16, AV_PIX_FMT_BGR565LE, 2},
                        {24, AV_PIX_FMT_BGR24, 3},
                        {32, AV_PIX_FMT_BGRA, 4}};
  Frame src;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    TFormatConverter conv;
    conv.SetBitsPixel(c.bits);
    EXPECT_EQ(conv.BitsPixel(), c.bits == 15 ? 16 : c.bits);
    EXPECT_EQ(conv.PixFmt(), c.fmt);

    ASSERT_TRUE(conv.ToRGB(src.f->data, src.f->linesize, AV_PIX_FMT_YUV420P, kW, kH, false)) << conv.LastErrMsg();
    const std::vector<uint8_t> ref = Reference(src.f->data, src.f->linesize, AV_PIX_FMT_YUV420P, c.fmt);
    TAVPicture *pic = conv.GetPicture();
    ASSERT_EQ(pic->linesize[0], kW * c.bpp);
    EXPECT_EQ(std::memcmp(pic->data[0], ref.data(), ref.size()), 0);

    ASSERT_TRUE(conv.ToRGB(src.f->data, src.f->linesize, AV_PIX_FMT_YUV420P, kW, kH, true)) << conv.LastErrMsg();
    TBitmap *bmp = conv.Bitmap();
    ASSERT_EQ(bmp->GetWidth(), kW);
    ASSERT_EQ(bmp->GetHeight(), kH);
    ASSERT_EQ(bmp->BitsPerPixel(), conv.BitsPixel());
    for (int y = 0; y < kH; ++y)
      EXPECT_EQ(std::memcmp(bmp->ScanLine(y), ref.data() + y * kW * c.bpp, size_t(kW * c.bpp)), 0) << "row " << y;
    // A change made on the bitmap reaches the picture.
    std::memset(bmp->ScanLine(kH - 1), 0, size_t(kW * c.bpp));
    ASSERT_TRUE(conv.BitmapToPicture());
    std::vector<uint8_t> zero(size_t(kW * c.bpp), 0);
    EXPECT_EQ(std::memcmp(pic->data[0] + (kH - 1) * pic->linesize[0], zero.data(), zero.size()), 0);
    EXPECT_NE(std::memcmp(pic->data[0], zero.data(), zero.size()), 0);

    // Back to YUV420P: what a scaler makes of the converted picture.
    Frame back;
    ASSERT_TRUE(conv.FromRGB(back.f->data, back.f->linesize, kW, kH, AV_PIX_FMT_YUV420P)) << conv.LastErrMsg();
    const std::vector<uint8_t> ref_back = Reference(pic->data, pic->linesize, c.fmt, AV_PIX_FMT_YUV420P);
    TAVPicture ref_pic;
    avpicture_fill(&ref_pic, ref_back.data(), AV_PIX_FMT_YUV420P, kW, kH);
    for (int y = 0; y < kH; ++y)
      EXPECT_EQ(std::memcmp(back.f->data[0] + y * back.f->linesize[0], ref_pic.data[0] + y * ref_pic.linesize[0], kW), 0);
  }
}

TEST_F(FormatConvert, BitmapChangedByAHandlerIsNotWrittenBack) {
  Frame src;
  TFormatConverter conv;
  ASSERT_TRUE(conv.ToRGB(src.f->data, src.f->linesize, AV_PIX_FMT_YUV420P, kW, kH, true));
  conv.Bitmap()->SetSize(kW * 4, kH * 4);  // a copy per row would run past the picture
  EXPECT_FALSE(conv.BitmapToPicture());
  conv.Bitmap()->SetSize(kW, kH);
  conv.Bitmap()->SetPixelFormat(pf24bit);
  EXPECT_FALSE(conv.BitmapToPicture());
  // A picture of another size is not read at the old one.
  Frame big(AV_PIX_FMT_YUV420P, kW * 2, kH * 2);
  EXPECT_FALSE(conv.FromRGB(big.f->data, big.f->linesize, kW * 2, kH * 2, AV_PIX_FMT_YUV420P));
}

TEST_F(FormatConvert, InvalidBitsPixelRaisesAndTheTaskSetsBothConverters) {
  TFormatConverter conv;
  try {
    conv.SetBitsPixel(12);
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "Invalid BitsPixel 12");
  }
  EXPECT_EQ(conv.BitsPixel(), 32);

  TCustomFFmpeg task;
  EXPECT_EQ(task.GetVideoHookBitsPixel(), 32);
  task.SetVideoHookBitsPixel(24);
  EXPECT_EQ(task.GetVideoHookBitsPixel(), 24);
  EXPECT_THROW(task.SetVideoHookBitsPixel(12), Exception);
  EXPECT_EQ(task.GetVideoHookBitsPixel(), 24);
}

}  // namespace
}  // namespace quillon

/*
 * Converts a frame to an RGB picture in memory, copies that picture to a bitmap or back, and
 * converts it on to a destination format. ToRGB must succeed first: it sets FConverted, which the
 * later steps assert on, and records the size they compare with. A full pass is ToRGB with the
 * copy to the bitmap, changes to the bitmap, BitmapToPicture, then FromRGB. The pixel buffer and
 * both scaler contexts are kept between frames and freed by the destructor. The conversions and
 * copies return false with a text in FLastErrMsg when they refuse their input.
 */
#include "FormatConvert.h"

#include <algorithm>
#include <cstring>

#include "AVUtilStubs.h"
#include "Assertions.h"
#include "SwScaleStubs.h"

namespace quillon {
inline namespace FormatConvert {

namespace {

struct TFormatRow {
  TPixelFormat PixelFormat;
  int BitsPixel;
  AVPixelFormat PixFmt;
};

TFormatRow FormatOf(TPixelFormat AFormat) {
  switch (AFormat) {
    case pf8bit: return {pf8bit, 8, AV_PIX_FMT_BGR8};
    case pf15bit: return {pf15bit, 16, AV_PIX_FMT_BGR555LE};
    case pf16bit: return {pf16bit, 16, AV_PIX_FMT_BGR565LE};
    case pf24bit: return {pf24bit, 24, AV_PIX_FMT_BGR24};
    default: return {pf32bit, 32, AV_PIX_FMT_BGRA};
  }
}

}  // namespace

TFormatConverter::TFormatConverter() : FBitmap(std::make_unique<TBitmap>()) { UpdatePixelFormat(); }

TFormatConverter::~TFormatConverter() {
  av_free(FBuffer);
  sws_freeContext(FToRGBContext);
  sws_freeContext(FFromRGBContext);
}

void TFormatConverter::UpdatePixelFormat() {
  // The old planes and strides describe the former format, so the picture is dropped and FromRGB
  // asserts until ToRGB has run again. FBuffer stays, since ToRGB checks its size against the new
  // format.
  FPicture = {};
  FConverted = nullptr;
  const TFormatRow row = FormatOf(FPixelFormat);
  FBitsPixel = row.BitsPixel;
  FPixFmt = row.PixFmt;
  FBitmap->SetPixelFormat(FPixelFormat);
}

void TFormatConverter::SetBitsPixel(int ABits) {
  if (ABits == FBitsPixel) return;
  switch (ABits) {
    case 8: FPixelFormat = pf8bit; break;
    case 15: FPixelFormat = pf15bit; break;
    case 16: FPixelFormat = pf16bit; break;
    case 24: FPixelFormat = pf24bit; break;
    case 32: FPixelFormat = pf32bit; break;
    // An unsupported depth throws before any member changes, so the converter keeps its former
    // format and picture.
    default: throw Exception("Invalid BitsPixel %d", ABits);
  }
  UpdatePixelFormat();
}

bool TFormatConverter::ToRGB(uint8_t *const AData[], const int ALinesize[], AVPixelFormat ASrcPixFmt, int AWidth,
                             int AHeight, bool ACopyToBitmap) {
  // Cleared first, so that an early failure cannot leave the previous frame's picture looking
  // current.
  FConverted = nullptr;
  if (AWidth <= 0 || AHeight <= 0 || AWidth > TBitmap::MaxDimension || AHeight > TBitmap::MaxDimension) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  // The bitmap must take the new size here, or BitmapMatches would refuse the copy at the end. If
  // a later step fails, the bitmap stays resized.
  if (ACopyToBitmap) FBitmap->SetSize(AWidth, AHeight);

  const int size = avpicture_get_size(FPixFmt, AWidth, AHeight);
  if (size <= 0) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  // The buffer only grows: 640x480 at 24 bits needs 640 * 480 * 3 = 921600 bytes, and a smaller
  // frame after it reuses them. FBufferSize drops to 0 before the allocation, so a failed one
  // cannot leave a size without memory.
  if (!FBuffer || FBufferSize < size) {
    av_free(FBuffer);
    FBufferSize = 0;
    FBuffer = static_cast<uint8_t *>(av_malloc(size_t(size)));
    if (!FBuffer) {
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    FBufferSize = size;
  }
  avpicture_fill(&FPicture, FBuffer, FPixFmt, AWidth, AHeight);

  // Unchanged parameters give the same context back; otherwise the old one is freed and another
  // made. The result must replace the member even when it is null, because the old pointer may be
  // gone.
  FToRGBContext = sws_getCachedContext(FToRGBContext, AWidth, AHeight, ASrcPixFmt, AWidth, AHeight, FPixFmt,
                                       FFlags, nullptr, nullptr, nullptr);
  if (!FToRGBContext) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  sws_scale(FToRGBContext, AData, ALinesize, 0, AHeight, FPicture.data, FPicture.linesize);
  FWidth = AWidth;
  FHeight = AHeight;
  // This must be set before PictureToBitmap, which asserts on it and compares the bitmap with
  // FWidth and FHeight.
  FConverted = &FPicture;

  if (ACopyToBitmap && !PictureToBitmap()) {
    FConverted = nullptr;
    return false;
  }
  return true;
}

bool TFormatConverter::FromRGB(uint8_t *const AData[], const int ALinesize[], int AWidth, int AHeight,
                               AVPixelFormat ADstPixFmt) {
  QUILLON_ASSERT(FConverted != nullptr, "FormatConvert");
  if (AWidth != FWidth || AHeight != FHeight) {
    // The picture holds another size: reading it at this one would run past it.
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  // A context of its own keeps the two directions from displacing each other, which would rebuild
  // a scaler on every call.
  FFromRGBContext = sws_getCachedContext(FFromRGBContext, AWidth, AHeight, FPixFmt, AWidth, AHeight, ADstPixFmt,
                                         FFlags, nullptr, nullptr, nullptr);
  if (!FFromRGBContext) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  sws_scale(FFromRGBContext, FPicture.data, FPicture.linesize, 0, AHeight, AData, ALinesize);
  return true;
}

bool TFormatConverter::BitmapMatches() {
  if (FBitmap->BitsPerPixel() != FBitsPixel || FBitmap->PixelFormat() != FPixelFormat) {
    FLastErrMsg = "The bitmap's pixel format does not match the picture";
    return false;
  }
  if (FBitmap->GetWidth() != FWidth || FBitmap->GetHeight() != FHeight) {
    FLastErrMsg = "The bitmap's size does not match the picture";
    return false;
  }
  return true;
}

bool TFormatConverter::PictureToBitmap() {
  QUILLON_ASSERT(FConverted != nullptr, "FormatConvert");
  if (!BitmapMatches()) return false;
  // Rows may differ in padding: five pixels at 24 bits take 15 bytes, while a bitmap that pads its
  // rows to four bytes has 16. Copying the shorter length stays within both.
  const size_t bytes = size_t(std::min<int64_t>(FPicture.linesize[0], FBitmap->RowBytes()));
  for (int y = 0; y < FHeight; ++y)
    std::memcpy(FBitmap->ScanLine(y), FPicture.data[0] + int64_t(y) * FPicture.linesize[0], bytes);
  return true;
}

bool TFormatConverter::BitmapToPicture() {
  QUILLON_ASSERT(FConverted != nullptr, "FormatConvert");
  if (!BitmapMatches()) return false;
  // The same limit applies in this direction. The copy overwrites the picture that FromRGB reads,
  // so changes to the bitmap reach the destination only if this runs before it.
  const size_t bytes = size_t(std::min<int64_t>(FPicture.linesize[0], FBitmap->RowBytes()));
  for (int y = 0; y < FHeight; ++y)
    std::memcpy(FPicture.data[0] + int64_t(y) * FPicture.linesize[0], FBitmap->ScanLine(y), bytes);
  return true;
}

}  // namespace FormatConvert
}  // namespace quillon

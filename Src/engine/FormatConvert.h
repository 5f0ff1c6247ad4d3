// Picture to bitmap and back: the converter behind the video hooks and the
// previews. The bitmap side is one of five packed BGR formats; the scaler
// contexts of both directions are cached across frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AVHeaders.h"
#include "FFUtils.h"
#include "Graphics.h"

struct SwsContext;

namespace quillon {
inline namespace FormatConvert {

class TFormatConverter : public TObject {
 public:
  TFormatConverter();
  ~TFormatConverter() override;
  TFormatConverter(const TFormatConverter &) = delete;
  TFormatConverter &operator=(const TFormatConverter &) = delete;

  // 8, 15, 16, 24 or 32; anything else raises Exception "Invalid BitsPixel %d".
  // 15 reads back as 16.
  void SetBitsPixel(int ABits);
  int BitsPixel() const { return FBitsPixel; }
  AVPixelFormat PixFmt() const { return FPixFmt; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }

  TAVPicture *GetPicture() { return &FPicture; }
  TBitmap *Bitmap() { return FBitmap.get(); }
  const std::string &LastErrMsg() const { return FLastErrMsg; }
  // The picture of the last successful ToRGB, else nullptr.
  TAVPicture *Converted() const { return FConverted; }

  // Converts the source planes into the picture (and, with ACopyToBitmap,
  // into the bitmap, sized AWidth x AHeight).
  bool ToRGB(uint8_t *const AData[], const int ALinesize[], AVPixelFormat ASrcPixFmt, int AWidth, int AHeight,
             bool ACopyToBitmap);
  // Converts the picture of the last ToRGB into the destination planes.
  bool FromRGB(uint8_t *const AData[], const int ALinesize[], int AWidth, int AHeight, AVPixelFormat ADstPixFmt);
  // Row copies between the picture and the bitmap. They fail (LastErrMsg
  // says why) when the bitmap's size or pixel format no longer matches the
  // picture, so that neither side is written past its end.
  bool PictureToBitmap();
  bool BitmapToPicture();

 private:
  void UpdatePixelFormat();
  bool BitmapMatches();

  AVPixelFormat FPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  std::unique_ptr<TBitmap> FBitmap;
  TPixelFormat FPixelFormat = pf32bit;
  uint8_t *FBuffer = nullptr;
  int64_t FBufferSize = 0;
  TAVPicture FPicture = {};
  TAVPicture *FConverted = nullptr;
  int FWidth = 0;  // of the picture in FPicture
  int FHeight = 0;
  int FFlags = 4;  // SWS_BICUBIC
  SwsContext *FToRGBContext = nullptr;
  SwsContext *FFromRGBContext = nullptr;
  std::string FLastErrMsg;
};

}  // namespace FormatConvert
}  // namespace quillon

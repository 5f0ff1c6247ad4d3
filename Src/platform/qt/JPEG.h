// The JPEG graphic, decoded with libjpeg-turbo. It keeps the compressed data
// it was loaded from (saving writes it back unchanged) and the decoded
// picture, a 24-bit bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Graphics.h"

namespace quillon {
inline namespace JPEG {

class TJPEGImage : public TGraphic {
 public:
  TJPEGImage();
  ~TJPEGImage() override;

  // Reads the rest of Stream as one JPEG image. Data that is not a JPEG
  // image, or one libjpeg cannot decode, raises EInvalidGraphic with
  // libjpeg's message and leaves the image empty.
  void LoadFromStream(TStream &Stream) override;
  // Writes the data the image was loaded from.
  void SaveToStream(TStream &Stream) override;

  bool GetEmpty() const override;
  int GetWidth() const override;
  int GetHeight() const override;
  // A JPEG image keeps the size it was coded with: EInvalidGraphicOperation
  // "Cannot change the size of a JPEG image".
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  void Draw(TCanvas &ACanvas, const TRect &Rect) override;

  // Another JPEG image's data and picture.
  void Assign(TPersistent *Source) override;
  // The decoded picture.
  const TBitmap &Bitmap() const { return *FBitmap; }

 protected:
  // Into a TBitmap: the decoded picture.
  void AssignTo(TPersistent *Dest) override;

 private:
  std::vector<uint8_t> FData;
  std::unique_ptr<TBitmap> FBitmap;
};

}  // namespace JPEG
}  // namespace quillon

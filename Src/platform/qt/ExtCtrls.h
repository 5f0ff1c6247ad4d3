// The image control on Qt 6 Widgets: shows a bitmap that it owns.
#pragma once

#include <memory>

#include "Forms.h"
#include "Graphics.h"

namespace quillon {
inline namespace ExtCtrls {

// Shows its picture, a bitmap: at its own size in the top-left corner, in the
// middle with Center, scaled to the whole control with Stretch. Drawing on
// the picture or assigning to it repaints the control.
class TImage : public TControl {
 public:
  explicit TImage(TControl *AParent);
  ~TImage() override;

  // The picture (empty until something is drawn or assigned).
  TBitmap *Picture() const { return FPicture.get(); }
  // The picture's canvas; an empty picture first takes the control's size
  // (24 bits per pixel), so that there is something to draw on.
  TCanvas *Canvas();
  // Copies a graphic of any class that can be assigned to a bitmap (a
  // bitmap, a JPEG image, ...) into the picture; nullptr empties it.
  void Assign(TGraphic *Source);

  bool Center() const { return FCenter; }
  void SetCenter(bool Value);
  bool Stretch() const { return FStretch; }
  void SetStretch(bool Value);

 private:
  friend class TImageWidget;
  std::unique_ptr<TBitmap> FPicture;
  bool FCenter = false;
  bool FStretch = false;
};

}  // namespace ExtCtrls
}  // namespace quillon

/*
 * Draws an image control's bitmap through a private Qt widget. The control holds the picture and
 * the layout flags; the widget points back to it and reads both afresh at each paint. A change
 * only requests an update, so several in a row can share one paint.
 */
#include "ExtCtrls.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include "Canvas.h"

namespace quillon {
inline namespace ExtCtrls {

namespace {

// The bitmap as an image Qt can draw. 24 and 32-bit rows are read in place;
// other formats go through their colours.
QImage ToQImage(const TBitmap &B) {
  if (B.Empty()) return {};
  const int w = B.Width(), h = B.Height();
  // The image borrows the bitmap's memory, so it must not outlive the bitmap or a resize of it;
  // paintEvent drops it after one paint.
  if (B.PixelFormat() == pf24bit || B.PixelFormat() == pfDevice)
    return QImage(B.ScanLine(0), w, h, qsizetype(B.RowBytes()), QImage::Format_BGR888);
  if (B.PixelFormat() == pf32bit)
    return QImage(B.ScanLine(0), w, h, qsizetype(B.RowBytes()), QImage::Format_RGB32);
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto *row = reinterpret_cast<QRgb *>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const TColor c = B.PixelColor(x, y);
      row[x] = qRgb(GetRValue(c), GetGValue(c), GetBValue(c));
    }
  }
  return img;
}

}  // namespace

class TImageWidget : public QWidget {
 public:
  explicit TImageWidget(TImage *AImage) : FImage(AImage) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    const TBitmap *pic = FImage->FPicture.get();
    if (!pic || pic->Empty()) return;
    const QImage img = ToQImage(*pic);
    QPainter p(this);
    QRect target(0, 0, img.width(), img.height());
    // Stretch wins over Center. Centred, a 40x20 picture in a 105x105 control starts at (33, 43);
    // a larger one gets a negative corner.
    if (FImage->FStretch) target = rect();
    else if (FImage->FCenter) target.moveCenter(rect().center());
    p.drawImage(target, img);
  }

 private:
  TImage *FImage;
};

TImage::TImage(TControl *AParent) : TControl(AParent), FPicture(std::make_unique<TBitmap>()) {
  SetWidget(new TImageWidget(this));
  Widget()->resize(105, 105);
  FPicture->SetOnChange([this](TObject *) { Widget()->update(); });
}

TImage::~TImage() {
  // The handler captures this, so it goes before the control is taken apart.
  FPicture->SetOnChange(nullptr);
}

TCanvas *TImage::Canvas() {
  if (FPicture->Empty()) FPicture->SetSize(Width(), Height());
  return FPicture->Canvas();
}

void TImage::Assign(TGraphic *Source) {
  FPicture->Assign(Source);
  Widget()->update();
}

void TImage::SetCenter(bool Value) {
  FCenter = Value;
  Widget()->update();
}

void TImage::SetStretch(bool Value) {
  FStretch = Value;
  Widget()->update();
}

}  // namespace ExtCtrls
}  // namespace quillon

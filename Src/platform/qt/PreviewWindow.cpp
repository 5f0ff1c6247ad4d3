#include "PreviewWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <memory>
#include <string>

#include "Graphics.h"
#include "Previewer.h"

namespace quillon {
inline namespace PreviewWindow {

namespace {

// A copy of the bitmap's pixels, which the window keeps for painting (the
// bitmap belongs to the task and changes with the next frame).
QImage ImageOf(const TBitmap &ABitmap) {
  const int w = ABitmap.GetWidth(), h = ABitmap.GetHeight();
  if (w <= 0 || h <= 0) return {};
  QImage::Format format = QImage::Format_Invalid;
  switch (ABitmap.PixelFormat()) {
    case pf8bit: format = QImage::Format_Indexed8; break;
    case pf15bit: format = QImage::Format_RGB555; break;
    case pf16bit: format = QImage::Format_RGB16; break;
    case pfDevice:
    case pf24bit: format = QImage::Format_BGR888; break;
    case pf32bit: format = QImage::Format_RGB32; break;
    default: break;
  }
  if (format == QImage::Format_Invalid) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TColor c = ABitmap.PixelColor(x, y);
        image.setPixel(x, y, qRgb(GetRValue(c), GetGValue(c), GetBValue(c)));
      }
    return image;
  }
  QImage view(ABitmap.ScanLine(0), w, h, qsizetype(ABitmap.RowBytes()), format);
  if (format == QImage::Format_Indexed8) {
    // Indexes past the colour table show black.
    QList<QRgb> table(256, qRgb(0, 0, 0));
    const std::vector<TRGBQuad> &quads = ABitmap.ColorTable();
    for (size_t i = 0; i < quads.size() && i < 256; ++i)
      table[qsizetype(i)] = qRgb(quads[i].rgbRed, quads[i].rgbGreen, quads[i].rgbBlue);
    view.setColorTable(table);
  }
  QImage image = view.copy();
  // The fourth byte of 32-bit pixels is no colour: the picture is opaque.
  if (format == QImage::Format_RGB32)
    for (int y = 0; y < h; ++y) {
      auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
      for (int x = 0; x < w; ++x) row[x] |= 0xFF000000u;
    }
  return image;
}

class TQtPreviewerForm final : public QWidget, public TPreviewerForm {
 public:
  explicit TQtPreviewerForm(TPreviewer *AOwner)
      : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint),
        FOwner(AOwner) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  void Show(int AClientWidth, int AClientHeight) override {
    setFixedSize(AClientWidth, AClientHeight);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(AClientWidth / 2, AClientHeight / 2));
    }
    show();
  }

  void SetCaption(const std::string &ACaption) override { setWindowTitle(QString::fromStdString(ACaption)); }

  void Draw(const TBitmap &ABitmap) override {
    FImage = ImageOf(ABitmap);
    update();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!FImage.isNull()) painter.drawImage(0, 0, FImage);
  }

  // A left button press on the picture starts moving the window: by the
  // window system where it can, else by following the mouse.
  void mousePressEvent(QMouseEvent *AEvent) override {
    if (AEvent->button() != Qt::LeftButton) return QWidget::mousePressEvent(AEvent);
    FDragging = false;
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    FDragging = true;
    FDragOffset = AEvent->globalPosition().toPoint() - pos();
  }
  void mouseMoveEvent(QMouseEvent *AEvent) override {
    if (FDragging && (AEvent->buttons() & Qt::LeftButton)) move(AEvent->globalPosition().toPoint() - FDragOffset);
  }
  void mouseReleaseEvent(QMouseEvent *AEvent) override {
    if (AEvent->button() == Qt::LeftButton) FDragging = false;
  }

  // The user's close: the window closes and is not shown again for the task.
  void closeEvent(QCloseEvent *AEvent) override {
    FOwner->CloseQuery();
    AEvent->accept();
  }

 private:
  TPreviewer *FOwner;
  QImage FImage;
  bool FDragging = false;
  QPoint FDragOffset;
};

std::unique_ptr<TPreviewerForm> MakeForm(TPreviewer *AOwner) {
  auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
  if (!app || QThread::currentThread() != app->thread() || !QGuiApplication::primaryScreen()) return nullptr;
  return std::make_unique<TQtPreviewerForm>(AOwner);
}

}  // namespace

void RegisterPreviewWindow() { SetPreviewerFormFactory(MakeForm); }

void UnregisterPreviewWindow() { SetPreviewerFormFactory(nullptr); }

}  // namespace PreviewWindow
}  // namespace quillon

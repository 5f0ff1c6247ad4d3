// The built-in preview window on Qt's offscreen platform: a task's encoder
// thread previews a picture while the main thread runs the application
// object, which makes this window the tasks' preview window; the window is a
// centred tool window on top with the picture's time as caption, shows the
// picture, follows a drag on its picture, and closing it switches the
// task's window preview off.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "Forms.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

constexpr int kW = 40, kH = 30;

class PreviewWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "test_previewwindow";
    static char *argv[] = {name, nullptr};
    app_ = new TApplication(argc, argv);
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ctx_ = avcodec_alloc_context3(nullptr);
    ctx_->pix_fmt = AV_PIX_FMT_BGR24;
    ctx_->width = kW;
    ctx_->height = kH;
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_BGR24;
    frame_->width = kW;
    frame_->height = kH;
    ASSERT_EQ(av_frame_get_buffer(frame_, 0), 0);
    // A red picture.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t *p = frame_->data[0] + y * frame_->linesize[0] + x * 3;
        p[0] = 0;
        p[1] = 0;
        p[2] = 255;
      }
    task_ = std::make_unique<TCustomFFmpeg>();
    task_->FPreviewInterval = 0;
    task_->FPreviewClock = [this] { return now_.load(); };
    task_->SetPreviewFlags(1);
  }
  void TearDown() override {
    task_.reset();
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // One preview from an encoder thread; the main thread serves Qt and the
  // main-thread queue until it is through.
  void Preview(int n, int64_t pts) {
    now_ += 1000000;
    std::atomic<bool> done{false};
    std::thread encoder([&] {
      TAVPicture pic{};
      for (int p = 0; p < 8; ++p) {
        pic.data[p] = frame_->data[p];
        pic.linesize[p] = frame_->linesize[p];
      }
      task_->DoPreview(&pic, ctx_, n, pts, false);
      done = true;
    });
    while (!done) {
      CheckSynchronize(10);
      QCoreApplication::processEvents();
    }
    encoder.join();
    QCoreApplication::processEvents();
  }
  uint8_t Flags() {
    std::lock_guard<TCriticalSection> g(task_->FLock);
    return task_->FPreviewFlags;
  }
  static QWidget *Window() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible()) return w;
    return nullptr;
  }

  static TApplication *app_;
  std::unique_ptr<TCustomFFmpeg> task_;
  AVCodecContext *ctx_ = nullptr;
  AVFrame *frame_ = nullptr;
  std::atomic<int64_t> now_{0};
};

TApplication *PreviewWindow::app_ = nullptr;

TEST_F(PreviewWindow, ShowsThePictureInACentredToolWindowOnTop) {
  Preview(1, 1500000);
  QWidget *w = Window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->windowFlags() & Qt::Tool);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(w->size(), QSize(kW, kH));
  EXPECT_EQ(w->windowTitle().toStdString(), "00:00:01.500");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((w->geometry().center() - screen.center()).manhattanLength(), 2);
  const QImage shown = w->grab().toImage();
  EXPECT_EQ(QColor(shown.pixel(0, 0)), QColor(255, 0, 0));
  EXPECT_EQ(QColor(shown.pixel(kW - 1, kH - 1)), QColor(255, 0, 0));

  // The next frame goes to the same window, under its own time.
  Preview(2, 2000000);
  EXPECT_EQ(Window(), w);
  EXPECT_EQ(w->windowTitle().toStdString(), "00:00:02.000");
  EXPECT_EQ(Flags(), 1);
}

TEST_F(PreviewWindow, DraggedByItsPicture) {
  Preview(1, 0);
  QWidget *w = Window();
  ASSERT_NE(w, nullptr);
  const QPoint start = w->pos();
  const QPointF local(5, 5), global = QPointF(w->mapToGlobal(QPoint(5, 5)));
  const QPointF moved = global + QPointF(30, 20);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent move(QEvent::MouseMove, local + QPointF(30, 20), moved, Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(w, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, local + QPointF(30, 20), moved, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
  EXPECT_EQ(w->pos(), start + QPoint(30, 20));
}

TEST_F(PreviewWindow, ClosingTheWindowSwitchesTheWindowPreviewOff) {
  Preview(1, 0);
  QWidget *w = Window();
  ASSERT_NE(w, nullptr);
  w->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(Window(), nullptr);
  Preview(2, 1000000);
  EXPECT_EQ(Flags(), 0);
  EXPECT_FALSE(task_->FPreviewState.Previewer);
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace
}  // namespace quillon

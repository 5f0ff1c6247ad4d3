#include "Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>

#include <mutex>

#include "PreviewWindow.h"

namespace quillon {
inline namespace Forms {

TApplication *Application = nullptr;

namespace {

QString Q(const std::string &S) { return QString::fromUtf8(S.data(), qsizetype(S.size())); }

// The object that receives the wake-up calls. The hook may run on any thread
// at any time, so it reaches the object only under a lock, and the
// application clears it under the same lock before the object goes.
std::mutex GWakeLock;
QObject *GWakeTarget = nullptr;
std::atomic<bool> GWakePending{false};

void WakeMainThread() {
  // One wake-up in flight is enough: it serves everything queued before it
  // runs, and the flag is cleared before it does.
  if (GWakePending.exchange(true)) return;
  std::lock_guard<std::mutex> lk(GWakeLock);
  if (!GWakeTarget) {
    GWakePending.store(false);
    return;
  }
  QMetaObject::invokeMethod(
      GWakeTarget,
      [] {
        GWakePending.store(false);
        try {
          CheckSynchronize(0);
        } catch (...) {
          // A queued call's exception has no caller to go back to; Qt's
          // event loop must not see it.
        }
      },
      Qt::QueuedConnection);
}

void PumpQtEvents() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

std::mutex GMessageBoxLock;
TMessageBoxHook GMessageBoxHook;

}  // namespace

// ---------------------------------------------------------------------------
// TApplication

TApplication::TApplication(int &argc, char **argv) {
  if (Application) throw Exception("An application object exists already");
  if (!IsMainThread()) throw EThread("The application must be made on the main thread");
  if (!QApplication::instance()) FOwnApp = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  {
    std::lock_guard<std::mutex> lk(GWakeLock);
    GWakeTarget = QApplication::instance();
  }
  SetWakeMainThread(WakeMainThread);
  SetMessagePump(PumpQtEvents);
  RegisterPreviewWindow();
  Application = this;
  // Work queued before the loop existed.
  WakeMainThread();
}

TApplication::~TApplication() {
  UnregisterPreviewWindow();
  SetWakeMainThread(nullptr);
  SetMessagePump(nullptr);
  {
    std::lock_guard<std::mutex> lk(GWakeLock);
    GWakeTarget = nullptr;
  }
  GWakePending.store(false);
  Application = nullptr;
  FOwnApp.reset();
}

// The title stays the program's own (message boxes take it as their
// caption): handed to Qt as the application's display name, it would be
// appended to the title of every window.
void TApplication::SetTitle(const std::string &Value) { FTitle = Value; }

int TApplication::Run() {
  if (FTerminated) return 0;
  if (FMainForm) FMainForm->Show();
  return QApplication::exec();
}

void TApplication::Terminate() {
  FTerminated = true;
  QApplication::quit();
}

void TApplication::ProcessMessages() { quillon::ProcessMessages(); }

void TApplication::HandleMessage() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

int TApplication::MessageBox(const std::string &Text, const std::string &Caption, uint32_t Flags) {
  return Forms::MessageBox(Text, Caption.empty() ? FTitle : Caption, Flags);
}

// ---------------------------------------------------------------------------
// Message boxes

void SetMessageBoxHook(TMessageBoxHook Hook) {
  std::lock_guard<std::mutex> lk(GMessageBoxLock);
  GMessageBoxHook = std::move(Hook);
}

QWidget *ModalParent() {
  if (QWidget *active = QApplication::activeWindow()) return active;
  if (Application && Application->MainForm() && Application->MainForm()->Widget()->isVisible())
    return Application->MainForm()->Widget();
  return nullptr;
}

bool PrepareModalWindow(QWidget *ABox) {
  bool onTop = false;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w != ABox && w->isVisible() && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) onTop = true;
  // The window manager keeps a window that stays on top above every other
  // one: a box of the program that is not on top too opens beneath it.
  if (onTop) ABox->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return onTop;
}

int MessageBox(const std::string &Text, const std::string &Caption, uint32_t Flags) {
  TMessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lk(GMessageBoxLock);
    hook = GMessageBoxHook;
  }
  if (hook) return hook(Text, Caption, Flags);

  QMessageBox box(ModalParent());
  PrepareModalWindow(&box);
  box.setWindowTitle(Q(Caption));
  box.setText(Q(Text));
  switch (Flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (Flags & 0xF) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
  }
}

void CallEvent(const std::function<void()> &Handler) {
  std::string message;
  try {
    Handler();
    return;
  } catch (const EAbort &) {
    return;  // silent by design
  } catch (const std::exception &e) {
    message = e.what();
  } catch (...) {
    message = "Unknown exception";
  }
  try {
    MessageBox(message, Application ? Application->Title() : std::string(), MB_OK | MB_ICONERROR);
  } catch (...) {
    // Nothing more can be done for it.
  }
}

// ---------------------------------------------------------------------------
// TScreen

void TScreen::SetCursor(TCursor Value) {
  if (Value == FCursor) return;
  if (QGuiApplication::instance()) {
    if (FCursor != crDefault) QGuiApplication::restoreOverrideCursor();
    if (Value == crHourGlass) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  }
  FCursor = Value;
}

TScreen &Screen() {
  static TScreen screen;
  return screen;
}

// ---------------------------------------------------------------------------
// TControl

TControl::TControl(TControl *AParent) : FParent(AParent), FAnchors{akLeft, akTop} {
  if (FParent) FParent->FControls.push_back(this);
}

TControl::~TControl() {
  while (!FControls.empty()) delete FControls.back();  // each removes itself
  if (FParent) std::erase(FParent->FControls, this);
  delete FWidget;
}

void TControl::SetWidget(QWidget *AWidget) {
  FWidget = AWidget;
  if (FParent && FParent->FWidget) FWidget->setParent(FParent->FWidget);
  // Children of a visible parent are shown as they come, like a form's
  // controls are.
  if (FParent) FWidget->show();
}

int TControl::Left() const { return FWidget->x(); }
int TControl::Top() const { return FWidget->y(); }
int TControl::Width() const { return FWidget->width(); }
int TControl::Height() const { return FWidget->height(); }
int TControl::ClientWidth() const { return FWidget->width(); }
int TControl::ClientHeight() const { return FWidget->height(); }

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  if (FParent)
    FWidget->setGeometry(ALeft, ATop, AWidth, AHeight);
  else
    FWidget->resize(AWidth, AHeight);
  RecordAnchorDistances();
}

void TControl::RecordAnchorDistances() {
  if (!FParent) return;
  FRightDistance = FParent->ClientWidth() - (Left() + Width());
  FBottomDistance = FParent->ClientHeight() - (Top() + Height());
}

void TControl::SetAnchors(TAnchors Value) {
  FAnchors = Value;
  RecordAnchorDistances();
}

void TControl::SetAlign(TAlign Value) {
  FAlign = Value;
  if (FParent) FParent->RealignControls();
}

void TControl::RealignControls() {
  const int cw = ClientWidth(), ch = ClientHeight();
  for (TControl *c : FControls) {
    if (c->FAlign == alClient) {
      c->FWidget->setGeometry(0, 0, cw, ch);
      continue;
    }
    int l = c->Left(), t = c->Top(), w = c->Width(), h = c->Height();
    if (c->FAnchors.contains(akRight)) {
      if (c->FAnchors.contains(akLeft))
        w = std::max(0, cw - c->FRightDistance - l);
      else
        l = cw - c->FRightDistance - w;
    }
    if (c->FAnchors.contains(akBottom)) {
      if (c->FAnchors.contains(akTop))
        h = std::max(0, ch - c->FBottomDistance - t);
      else
        t = ch - c->FBottomDistance - h;
    }
    c->FWidget->setGeometry(l, t, w, h);
  }
}

std::string TControl::Caption() const { return FWidget->windowTitle().toStdString(); }
void TControl::SetCaption(const std::string &Value) { FWidget->setWindowTitle(Q(Value)); }

bool TControl::Enabled() const { return FWidget->isEnabled(); }
void TControl::SetEnabled(bool Value) { FWidget->setEnabled(Value); }
bool TControl::Visible() const { return !FWidget->isHidden(); }
void TControl::SetVisible(bool Value) { FWidget->setVisible(Value); }
void TControl::SetFocus() { FWidget->setFocus(Qt::OtherFocusReason); }
bool TControl::Focused() const {
  // The window need not be active (offscreen, or another window on top):
  // what counts is the control that has the focus within its window.
  return FWidget->window()->focusWidget() == FWidget;
}

void TControl::SetHint(const std::string &Value) {
  FHint = Value;
  FWidget->setToolTip(FShowHint ? Q(FHint) : QString());
}

void TControl::SetShowHint(bool Value) {
  FShowHint = Value;
  FWidget->setToolTip(FShowHint ? Q(FHint) : QString());
}

void TControl::SetFont(const std::string &Name, int Height) {
  QFont f = Name.empty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(Q(Name));
  if (Name.empty()) f.setStyleHint(QFont::SansSerif);
  if (Height < 0)
    f.setPixelSize(-Height);
  else if (Height > 0)
    f.setPixelSize(Height);
  FWidget->setFont(f);
}

void TControl::Click() {
  if (Enabled()) DoClick();
}

void TControl::DoClick() {
  if (FOnClick) CallEvent([this] { FOnClick(this); });
}

// ---------------------------------------------------------------------------
// TForm

namespace {

class FormWidget : public QWidget {
 public:
  explicit FormWidget(TForm *AForm) : QWidget(nullptr, Qt::Window), FForm(AForm) {}

 protected:
  void resizeEvent(QResizeEvent *E) override {
    QWidget::resizeEvent(E);
    FForm->RealignControls();
  }
  void closeEvent(QCloseEvent *E) override {
    // A close query that raises keeps the form open.
    bool canClose = false;
    CallEvent([&] { canClose = FForm->CloseQuery(); });
    if (!canClose) {
      E->ignore();
      return;
    }
    E->accept();
    if (FForm->OnClose()) CallEvent([this] { FForm->OnClose()(FForm); });
    if (Application && Application->MainForm() == FForm) QApplication::quit();
  }

 private:
  TForm *FForm;
};

}  // namespace

TForm::TForm() : TControl(nullptr) {
  SetWidget(new FormWidget(this));
  Widget()->setAttribute(Qt::WA_DeleteOnClose, false);
}

TForm::~TForm() {
  if (Application && Application->MainForm() == this) Application->SetMainForm(nullptr);
}

std::string TForm::Caption() const { return Widget()->windowTitle().toStdString(); }
void TForm::SetCaption(const std::string &Value) { Widget()->setWindowTitle(Q(Value)); }

void TForm::SetClientSize(int AWidth, int AHeight) {
  Widget()->resize(AWidth, AHeight);
  // A hidden window gets its resize event only when it is shown.
  RealignControls();
}

void TForm::SetFormStyle(TFormStyle Value) {
  FFormStyle = Value;
  UpdateWindowFlags();
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
  FBorderStyle = Value;
  UpdateWindowFlags();
}

void TForm::SetBorderIcons(TBorderIcons Value) {
  FBorderIcons = Value;
  UpdateWindowFlags();
}

void TForm::UpdateWindowFlags() {
  Qt::WindowFlags f = FBorderStyle == bsToolWindow ? Qt::Tool : (FBorderStyle == bsDialog ? Qt::Dialog : Qt::Window);
  f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (FBorderIcons.contains(biSystemMenu)) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (FBorderStyle == bsSizeable) {
    if (FBorderIcons.contains(biMinimize)) f |= Qt::WindowMinimizeButtonHint;
    if (FBorderIcons.contains(biMaximize)) f |= Qt::WindowMaximizeButtonHint;
  }
  if (FFormStyle == fsStayOnTop) f |= Qt::WindowStaysOnTopHint;
  const bool visible = Widget()->isVisible();
  Widget()->setWindowFlags(f);  // hides the window
  if (visible) Widget()->show();
}

void TForm::SetVisible(bool Value) {
  if (Value && !Widget()->isVisible() && FPosition == poScreenCenter) {
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      Widget()->move(area.center() - QPoint(Widget()->width() / 2, Widget()->height() / 2));
    }
  }
  Widget()->setVisible(Value);
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (FOnCloseQuery) FOnCloseQuery(this, canClose);
  return canClose;
}

void TForm::Close() {
  // QWidget::close asks the close event, which asks OnCloseQuery.
  Widget()->close();
}

}  // namespace Forms
}  // namespace quillon

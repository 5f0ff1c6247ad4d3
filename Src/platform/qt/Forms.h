// Forms on Qt 6 Widgets: the application object with the main-thread loop,
// the screen cursor, the control base class and the form. Every call here
// belongs on the main thread.
//
// A control is made with its parent (a form or another control), which owns
// it: the parent frees its controls, the newest first, before itself. Places
// and sizes are in pixels of the parent's client area, as a form description
// gives them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "SmallSet.h"

class QApplication;
class QWidget;

namespace quillon {
inline namespace Forms {

class TControl;
class TForm;

// ---------------------------------------------------------------------------
// Application

// The application: one per process, made on the main thread. It starts Qt
// (a QApplication, unless the host made one), and serves the main-thread
// queue of the run-time from Qt's event loop: work queued for the main thread
// wakes the loop, which runs CheckSynchronize; ProcessMessages runs Qt's
// pending paint and posted events (user input stays queued). While it lives,
// the transcoding tasks' built-in preview shows in the preview window.
class TApplication : public TComponent {
 public:
  TApplication(int &argc, char **argv);
  ~TApplication() override;
  TApplication(const TApplication &) = delete;
  TApplication &operator=(const TApplication &) = delete;

  const std::string &Title() const { return FTitle; }
  void SetTitle(const std::string &Value);

  // The form whose closing ends Run.
  TForm *MainForm() const { return FMainForm; }
  void SetMainForm(TForm *Value) { FMainForm = Value; }

  // Shows the main form and runs the event loop until the main form closes
  // or Terminate is called; returns the loop's exit code.
  int Run();
  void Terminate();
  bool Terminated() const { return FTerminated; }
  // Runs pending paint and posted events and the main-thread queue.
  void ProcessMessages();
  // Waits for the next event (of any kind, the main-thread queue's wake-up
  // included) and handles what has arrived.
  void HandleMessage();

  // A message box over the active window (see MessageBox below) with Title
  // as its caption when Caption is empty.
  int MessageBox(const std::string &Text, const std::string &Caption, uint32_t Flags);

 private:
  std::unique_ptr<QApplication> FOwnApp;
  std::string FTitle;
  TForm *FMainForm = nullptr;
  bool FTerminated = false;
};

// The application object while one lives, else nullptr.
extern TApplication *Application;

// ---------------------------------------------------------------------------
// Message boxes

constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// A modal message box: the buttons and icon of Flags; returns the button
// pressed (IDCANCEL when the box is closed otherwise).
int MessageBox(const std::string &Text, const std::string &Caption, uint32_t Flags);
// Replaces the box for hosts without a user (tests): the hook gets what the
// box would show and returns the answer. An empty hook restores the box.
using TMessageBoxHook = std::function<int(const std::string &Text, const std::string &Caption, uint32_t Flags)>;
void SetMessageBoxHook(TMessageBoxHook Hook);

// Readies a modal box or dialog before it runs: it belongs to the active
// window of the program (or the main form), and while a window of the
// program stays on top (a preview), the box does too, so that it opens above
// every window of the program instead of beneath that one. True when it was
// put on top.
bool PrepareModalWindow(QWidget *ABox);
// The window a modal box belongs to: the active window, else the main form
// while it is shown; nullptr when there is neither.
QWidget *ModalParent();

// Runs an event handler for a control: an exception it raises goes no
// further (Qt's event loop must never see one); its message is shown in an
// error box with the application's title.
void CallEvent(const std::function<void()> &Handler);

// ---------------------------------------------------------------------------
// Screen

enum TCursor : int { crDefault = 0, crHourGlass = -11 };

// The cursor over every window of the application.
class TScreen {
 public:
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor Value);

 private:
  TCursor FCursor = crDefault;
};

TScreen &Screen();

// ---------------------------------------------------------------------------
// Controls

enum TAnchorKind { akLeft, akTop, akRight, akBottom };
using TAnchors = TSmallSet<TAnchorKind>;
enum TAlign { alNone, alClient };

class TControl : public TComponent {
 public:
  // AParent owns the new control; nullptr only for forms.
  explicit TControl(TControl *AParent);
  ~TControl() override;
  TControl(const TControl &) = delete;
  TControl &operator=(const TControl &) = delete;

  TControl *Parent() const { return FParent; }
  QWidget *Widget() const { return FWidget; }

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  void SetLeft(int Value) { SetBounds(Value, Top(), Width(), Height()); }
  void SetTop(int Value) { SetBounds(Left(), Value, Width(), Height()); }
  void SetWidth(int Value) { SetBounds(Left(), Top(), Value, Height()); }
  void SetHeight(int Value) { SetBounds(Left(), Top(), Width(), Value); }
  int ClientWidth() const;
  int ClientHeight() const;

  // Sides kept at their distance from the parent's matching side when the
  // parent is resized (the distances of the moment they are set). The
  // default is left and top.
  TAnchors Anchors() const { return FAnchors; }
  void SetAnchors(TAnchors Value);
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign Value);

  virtual std::string Caption() const;
  virtual void SetCaption(const std::string &Value);

  bool Enabled() const;
  void SetEnabled(bool Value);
  bool Visible() const;
  virtual void SetVisible(bool Value);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  void SetFocus();
  bool Focused() const;

  // The tool tip; shown only while ShowHint is on.
  const std::string &Hint() const { return FHint; }
  void SetHint(const std::string &Value);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);

  // The font by name and height (negative: the character height in pixels,
  // as a form description writes it; positive: the cell height). An empty
  // name is the system's sans-serif font.
  void SetFont(const std::string &Name, int Height);

  const TNotifyEvent &OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent Value) { FOnClick = std::move(Value); }
  // Raises OnClick (as a click on the control would) when the control is
  // enabled.
  virtual void Click();

  // The controls of this one, in creation order.
  const std::vector<TControl *> &Controls() const { return FControls; }
  // Re-places the anchored and aligned controls after a resize.
  void RealignControls();

 protected:
  // Adopts AWidget (made by a derived class with Parent()'s widget as its
  // parent, or as a window for forms).
  void SetWidget(QWidget *AWidget);
  void DoClick();

 private:
  void RecordAnchorDistances();

  TControl *FParent;
  QWidget *FWidget = nullptr;
  std::vector<TControl *> FControls;
  TAnchors FAnchors;
  TAlign FAlign = alNone;
  int FRightDistance = 0;
  int FBottomDistance = 0;
  std::string FHint;
  bool FShowHint = false;
  TNotifyEvent FOnClick;
};

// ---------------------------------------------------------------------------
// Forms

enum TFormStyle { fsNormal, fsStayOnTop };
enum TFormBorderStyle { bsSizeable, bsDialog, bsToolWindow };
enum TBorderIcon { biSystemMenu, biMinimize, biMaximize };
using TBorderIcons = TSmallSet<TBorderIcon>;
enum TPosition { poDesigned, poScreenCenter };

using TCloseQueryEvent = std::function<void(TObject *Sender, bool &CanClose)>;

// A top-level window. Closing it (by the user or Close) asks OnCloseQuery
// first; a form closed is hidden, not freed.
class TForm : public TControl {
 public:
  TForm();
  ~TForm() override;

  // The window title.
  std::string Caption() const override;
  void SetCaption(const std::string &Value) override;
  void SetClientSize(int AWidth, int AHeight);

  void SetFormStyle(TFormStyle Value);
  void SetBorderStyle(TFormBorderStyle Value);
  void SetBorderIcons(TBorderIcons Value);
  // poScreenCenter centres the window on the screen each time it is shown.
  void SetPosition(TPosition Value) { FPosition = Value; }
  void SetVisible(bool Value) override;

  // Asks OnCloseQuery, then hides the form when it may close.
  void Close();
  // Whether the form may close now: OnCloseQuery's answer (true without one).
  bool CloseQuery();
  const TCloseQueryEvent &OnCloseQuery() const { return FOnCloseQuery; }
  void SetOnCloseQuery(TCloseQueryEvent Value) { FOnCloseQuery = std::move(Value); }
  // Called after the form closed.
  const TNotifyEvent &OnClose() const { return FOnClose; }
  void SetOnClose(TNotifyEvent Value) { FOnClose = std::move(Value); }

 private:
  friend class TFormWidgetAccess;
  void UpdateWindowFlags();

  TFormStyle FFormStyle = fsNormal;
  TFormBorderStyle FBorderStyle = bsSizeable;
  TBorderIcons FBorderIcons{biSystemMenu, biMinimize, biMaximize};
  TPosition FPosition = poDesigned;
  TCloseQueryEvent FOnCloseQuery;
  TNotifyEvent FOnClose;
};

}  // namespace Forms
}  // namespace quillon

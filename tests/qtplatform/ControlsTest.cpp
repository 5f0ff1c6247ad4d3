// Forms and standard controls as a form description uses them: places,
// anchors, events and the close query.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include "Canvas.h"
#include "Dialogs.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"

using namespace quillon;

TEST(Controls, AnchorsKeepTheirDistancesWhenTheFormIsResized) {
  TForm form;
  form.SetClientSize(300, 200);
  auto *fixed = new TButton(&form);
  fixed->SetBounds(10, 10, 75, 25);
  auto *all = new TMemo(&form);
  all->SetBounds(10, 40, 280, 120);
  all->SetAnchors({akLeft, akTop, akRight, akBottom});
  auto *bottom = new TLabel(&form);
  bottom->SetBounds(10, 180, 40, 13);
  bottom->SetAnchors({akLeft, akBottom});
  auto *filler = new TImage(&form);
  filler->SetAlign(alClient);

  form.SetClientSize(400, 260);
  QApplication::processEvents();
  EXPECT_EQ((std::array{fixed->Left(), fixed->Top(), fixed->Width(), fixed->Height()}), (std::array{10, 10, 75, 25}));
  EXPECT_EQ((std::array{all->Left(), all->Top(), all->Width(), all->Height()}), (std::array{10, 40, 380, 180}));
  EXPECT_EQ((std::array{bottom->Left(), bottom->Top()}), (std::array{10, 240}));
  EXPECT_EQ((std::array{filler->Width(), filler->Height()}), (std::array{400, 260}));
}

TEST(Controls, ClicksAndChangesReachTheirHandlersOnlyWhenEnabled) {
  TForm form;
  int clicks = 0, toggles = 0, radios = 0, changes = 0;
  auto *btn = new TButton(&form);
  btn->SetOnClick([&](TObject *) { ++clicks; });
  btn->Click();
  btn->SetEnabled(false);
  btn->Click();
  EXPECT_EQ(clicks, 1);

  // A check box's handler follows every change, also one made in code.
  auto *chk = new TCheckBox(&form);
  chk->SetOnClick([&](TObject *) { ++toggles; });
  chk->SetChecked(true);
  chk->Click();
  EXPECT_FALSE(chk->Checked());
  EXPECT_EQ(toggles, 2);

  // Radio buttons of one parent exclude each other.
  auto *r1 = new TRadioButton(&form);
  auto *r2 = new TRadioButton(&form);
  r1->SetOnClick([&](TObject *) { ++radios; });
  r1->SetChecked(true);
  r2->Click();
  EXPECT_FALSE(r1->Checked());
  EXPECT_TRUE(r2->Checked());
  EXPECT_EQ(radios, 1);

  // The combo box's handler is for the user's choices only.
  auto *cbo = new TComboBox(&form);
  for (const char *s : {"Quiet", "Panic", "Fatal"}) cbo->AddItem(s);
  cbo->SetOnChange([&](TObject *) { ++changes; });
  cbo->SetItemIndex(1);
  EXPECT_EQ(changes, 0);
  cbo->Select(2);
  EXPECT_EQ(cbo->ItemIndex(), 2);
  EXPECT_EQ(cbo->Items(2), "Fatal");
  EXPECT_EQ(changes, 1);
}

TEST(Controls, AMemoHoldsLinesAsAStringListDoes) {
  TForm form;
  auto *mmo = new TMemo(&form);
  EXPECT_EQ(mmo->LineCount(), 0);
  mmo->SetText("http://example\r\n\r\n");
  mmo->Add("");
  mmo->Add("***Ready to go!");
  EXPECT_EQ(mmo->LineCount(), 4);
  EXPECT_EQ(mmo->Text(), "http://example\n\n\n***Ready to go!\n");
  EXPECT_EQ(mmo->Lines(3), "***Ready to go!");
  EXPECT_EQ(mmo->Lines(9), "");
  mmo->Clear();
  mmo->Add("only");
  EXPECT_EQ(mmo->Text(), "only\n");
}

// A log memo keeps its lines, not an undo record of each: lines the program
// adds are no undo steps, while the user's own typing still is.
TEST(Controls, LinesTheProgramAddsToAMemoAreNoUndoSteps) {
  TForm form;
  auto *mmo = new TMemo(&form);
  auto *edit = qobject_cast<QPlainTextEdit *>(mmo->Widget());
  ASSERT_NE(edit, nullptr);
  for (int i = 0; i < 100; ++i) mmo->Add("FrameOutput write frame #" + std::to_string(i));
  EXPECT_EQ(mmo->LineCount(), 100);
  EXPECT_EQ(edit->document()->availableUndoSteps(), 0);
  edit->insertPlainText("typed");
  EXPECT_TRUE(edit->document()->isUndoAvailable());
  mmo->Add("one more");
  EXPECT_EQ(edit->document()->availableUndoSteps(), 0);
  EXPECT_EQ(mmo->Lines(100), "one more");
}

TEST(Controls, LabelsSizeThemselvesToTheirCaption) {
  TForm form;
  auto *lbl = new TLabel(&form);
  lbl->SetBounds(8, 40, 10, 10);
  lbl->SetCaption("A much longer caption than before");
  EXPECT_EQ(lbl->Left(), 8);
  EXPECT_EQ(lbl->Top(), 40);
  EXPECT_GT(lbl->Width(), 100);
  EXPECT_EQ(lbl->Caption(), "A much longer caption than before");
}

TEST(Forms, TheCloseQueryDecidesWhetherTheFormCloses) {
  TForm form;
  form.SetClientSize(100, 80);
  bool allow = false;
  int closed = 0;
  form.SetOnCloseQuery([&](TObject *, bool &CanClose) { CanClose = allow; });
  form.SetOnClose([&](TObject *) { ++closed; });
  form.Show();
  form.Close();
  EXPECT_TRUE(form.Visible());
  allow = true;
  form.Close();
  EXPECT_FALSE(form.Visible());
  EXPECT_EQ(closed, 1);
}

TEST(Forms, AToolWindowStaysOnTopWithTheSystemMenuOnly) {
  TForm form;
  form.SetFormStyle(fsStayOnTop);
  form.SetBorderStyle(bsToolWindow);
  form.SetBorderIcons({biSystemMenu});
  const Qt::WindowFlags f = form.Widget()->windowFlags();
  EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(f.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(f.testFlag(Qt::WindowMinimizeButtonHint));
}

TEST(Forms, AWindowsTitleIsItsCaptionAlone) {
  // Qt appends an application display name, once one is set, to every title
  // it hands the window system ("#12 — Demo ..."): the application's title
  // is the program's own, for its message boxes, and never becomes one.
  Application->SetTitle("Application title");
  EXPECT_EQ(Application->Title(), "Application title");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
  TForm form;
  form.SetCaption("#12");
  EXPECT_EQ(form.Caption(), "#12");
}

// What a modal box or dialog is when it runs: read from inside its own loop,
// then it is closed.
struct TModalSeen {
  bool Ran = false;
  Qt::WindowFlags Flags;
  QWidget *Parent = nullptr;
};

TModalSeen RunModal(const std::function<void()> &Run) {
  TModalSeen seen;
  QTimer::singleShot(0, [&] {
    if (auto *box = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
      seen.Ran = true;
      seen.Flags = box->windowFlags();
      seen.Parent = box->parentWidget();
      box->reject();
    }
  });
  Run();
  return seen;
}

TEST(Forms, ModalBoxesAndDialogsComeAboveAWindowThatStaysOnTop) {
  TForm main;
  main.SetClientSize(200, 100);
  Application->SetMainForm(&main);  // its destructor takes it back
  main.Show();
  TForm preview;
  preview.SetFormStyle(fsStayOnTop);
  preview.SetBorderStyle(bsToolWindow);
  preview.SetClientSize(64, 48);
  TOpenDialog dialog;
  const std::function<void()> modals[] = {
      [] { MessageBox("File not found", "Caption", MB_ICONWARNING); },
      [&] { dialog.Execute(); },
  };
  for (const auto &modal : modals) {
    // With no such window the box is an ordinary one.
    TModalSeen seen = RunModal(modal);
    ASSERT_TRUE(seen.Ran);
    EXPECT_FALSE(seen.Flags.testFlag(Qt::WindowStaysOnTopHint));

    // The preview stays on top of the program's windows, the box of all.
    preview.Show();
    seen = RunModal(modal);
    ASSERT_TRUE(seen.Ran);
    EXPECT_TRUE(seen.Flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(seen.Flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_NE(seen.Parent, nullptr);
    EXPECT_TRUE(preview.Widget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(preview.Visible());
    preview.Hide();
  }
}

TEST(Image, ABitmapIsShownStretchedOverTheControl) {
  TForm form;
  form.SetClientSize(64, 48);
  auto *img = new TImage(&form);
  img->SetAlign(alClient);
  img->SetStretch(true);
  TBitmap bmp;
  bmp.SetSize(2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) bmp.SetPixelColor(x, y, RGB(255, 0, 0));
  img->Assign(&bmp);
  const QImage shot = form.Widget()->grab().toImage();
  EXPECT_EQ(shot.pixelColor(63, 47).red(), 255);
  EXPECT_EQ(shot.pixelColor(63, 47).green(), 0);

  // The canvas of an empty picture takes the control's size.
  img->Assign(nullptr);
  TCanvas *canvas = img->Canvas();
  canvas->Brush().Color = RGB(0xA6, 0xCA, 0xF0);
  canvas->FillRect(canvas->ClipRect());
  EXPECT_EQ(img->Picture()->Width(), 64);
  EXPECT_EQ(img->Picture()->PixelColor(10, 10), RGB(0xA6, 0xCA, 0xF0));
}

TEST(Dialogs, TheFilterListsEachPatternInBothCases) {
  TOpenDialog dlg;
  dlg.SetFilter("Video Files|*.MP4;*.MKV;|All Files|*.*;");
  EXPECT_EQ(dlg.QtFilter(), "Video Files (*.MP4 *.mp4 *.MKV *.mkv);;All Files (*.*)");
  SetOpenDialogHook([](TOpenDialog &D) {
    D.SetFileName("/tmp/clip.mp4");
    return true;
  });
  EXPECT_TRUE(dlg.Execute());
  SetOpenDialogHook(nullptr);
  EXPECT_EQ(dlg.FileName(), "/tmp/clip.mp4");
}

// The demo's window as it opens: its controls where the form description
// puts them, the preview window, the web site button, and the frame
// handler's check of a packet's size.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DemoSupport.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"
#include "TestSupport.h"
#include "VantorFrm.h"

using namespace quillon;

namespace {

// One row of the expected layout: a control, the name it must carry and its position in the client
// area.
struct Place {
  const char *Name;
  TControl *Control;
  int Left, Top;
};

}  // namespace

TEST(DemoWindow, ControlsSitWhereTheFormDescriptionPutsThem) {
  TfrmVantor form;
  EXPECT_EQ(form.ClientWidth(), 660);
  EXPECT_EQ(form.ClientHeight(), 407);
  EXPECT_EQ(form.Caption(), "Demo of FFEncoder 10.5a (FrameOutput) - Kelvara");
  EXPECT_EQ(Application->Title(), "Demo of FFEncoder 10.5a");
  const Place places[] = {
      {"Label1", form.Label1, 8, 40},      {"Label2", form.Label2, 8, 64},
      {"lblStatus", form.lblStatus, 8, 385}, {"btnOpen", form.btnOpen, 8, 8},
      {"btnStart", form.btnStart, 82, 8},  {"btnStop", form.btnStop, 156, 8},
      {"btnPause", form.btnPause, 230, 8}, {"btnResume", form.btnResume, 304, 8},
      {"btnWebSite", form.btnWebSite, 378, 8}, {"cboLogLevel", form.cboLogLevel, 459, 10},
      {"chkPreview", form.chkPreview, 528, 12}, {"txtInput", form.txtInput, 47, 39},
      {"rdoRGB", form.rdoRGB, 48, 62},     {"rdoJPG", form.rdoJPG, 95, 62},
      {"rdoYUV", form.rdoYUV, 139, 62},    {"rdoH264", form.rdoH264, 187, 62},
      {"chkGif", form.chkGif, 352, 62},    {"mmoLog", form.mmoLog, 8, 85},
  };
  for (const Place &p : places) {
    EXPECT_EQ(p.Control->Name(), p.Name);
    EXPECT_EQ(p.Control->Left(), p.Left) << p.Name;
    EXPECT_EQ(p.Control->Top(), p.Top) << p.Name;
  }
  EXPECT_EQ(form.btnOpen->Width(), 75);
  EXPECT_EQ(form.btnOpen->Height(), 25);
  EXPECT_EQ(form.cboLogLevel->Width(), 57);
  EXPECT_EQ((std::array{form.mmoLog->Width(), form.mmoLog->Height()}), (std::array{642, 291}));

  // Captions and states of a window with no input yet.
  EXPECT_EQ(form.btnOpen->Caption(), "Input");
  EXPECT_EQ(form.txtInput->Caption(), "-");
  EXPECT_EQ(form.chkGif->Caption(), "Animation GIF (RGB only)");
  EXPECT_EQ(form.cboLogLevel->ItemCount(), 9);
  EXPECT_EQ(form.cboLogLevel->Items(form.cboLogLevel->ItemIndex()), "Info");
  EXPECT_EQ(form.cboLogLevel->Hint(), "LogLevel");
  EXPECT_TRUE(form.chkPreview->Checked());
  EXPECT_TRUE(form.rdoRGB->Checked());
  EXPECT_TRUE(form.chkGif->Checked());
  // A braced list in a range for needs a single element type, which the casts to TControl give it.
  for (TControl *c : {(TControl *)form.btnOpen, (TControl *)form.btnWebSite}) EXPECT_TRUE(c->Enabled());
  for (TControl *c : {form.btnStart, form.btnStop, form.btnPause, form.btnResume}) EXPECT_FALSE(c->Enabled());
  EXPECT_EQ(form.mmoLog->Text(), WebAddress + "\n\n");
  EXPECT_EQ(form.btnWebSite->Hint(), WebAddress);

  // Rendered offscreen to a PNG: the window's client size. Enlarged, the
  // memo grows with it and the status line keeps to the bottom.
  qtest::TempDir dir;
  const std::string png = dir.File("window.png");
  // grab paints the widget into a pixmap without the window having to be shown.
  ASSERT_TRUE(form.Widget()->grab().save(QString::fromStdString(png), "PNG"));
  const QImage shot(QString::fromStdString(png));
  EXPECT_EQ(shot.width(), 660);
  EXPECT_EQ(shot.height(), 407);
  // The client area grows by 100 each way, from 660x407 to 760x507. The memo takes all of it, from
  // 642x291 to 742x391, and the status line moves down from 385 to 485.
  form.SetClientSize(760, 507);
  EXPECT_EQ((std::array{form.mmoLog->Width(), form.mmoLog->Height()}), (std::array{742, 391}));
  EXPECT_EQ(form.lblStatus->Top(), 485);
}

TEST(DemoWindow, ThePreviewWindowIsASkyBlueToolWindowOnTop) {
  TfrmVantor form;
  TForm *preview = form.PreviewForm();
  ASSERT_NE(preview, nullptr);
  EXPECT_FALSE(preview->Visible());
  const Qt::WindowFlags f = preview->Widget()->windowFlags();
  // Qt's window types share bits, so the type is compared whole under the mask.
  // WindowStaysOnTopHint is a separate bit and can be tested alone.
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
  TImage *img = form.PreviewImage();
  EXPECT_EQ(img->Name(), "Image");
  EXPECT_TRUE(img->Stretch());
  EXPECT_TRUE(img->Center());
  ASSERT_FALSE(img->Picture()->Empty());
  EXPECT_EQ(img->Picture()->PixelColor(0, 0), TColor(0xF0CAA6));
}

TEST(DemoWindow, AFramePacketShorterThanItsRowsIsSkipped) {
  TfrmVantor form;  // RGB output and preview on: the frame handler copies rows
  struct Case {
    int Width, Height, Size;
  };
  // The first packet is one byte short of 230400. In the second, 65536 x 65536 is 2^32, which
  // wraps to 0 in 32 bits and would then seem to fit. The third has 12 bytes, right for 2x2, but a
  // negative width. The last has bytes to spare but no pixels, and is refused too.
  const Case shortOnes[] = {{320, 240, 320 * 240 * 3 - 1}, {65536, 65536, 1 << 20}, {-2, 2, 12}, {0, 0, 16}};
  // As large as the largest Size in the table, so each packet's stated size is backed by real
  // memory.
  std::vector<uint8_t> buf(1 << 20, 0x7F);
  for (const Case &c : shortOnes) {
    AVPacket pkt{};
    pkt.data = buf.data();
    pkt.size = c.Size;
    TOutputFrameInfo info{};
    info.Width = c.Width;
    info.Height = c.Height;
    info.FrameNumber = 1;
    info.Packet = &pkt;
    form.FOAWriteFrame(form.FOA.get(), &info);
    // The frame number is 1 in each case, but the sizes differ and none begins with another, so
    // each count finds only its own line.
    EXPECT_EQ(demotest::LogCountPrefix(form, "FrameOutput frame #1 skipped: size=" + std::to_string(c.Size)), 1)
        << c.Width << "x" << c.Height;
  }
  // The preview still has its opening colour, so none of the skipped packets was drawn.
  EXPECT_EQ(form.PreviewImage()->Picture()->PixelColor(0, 0), TColor(0xF0CAA6));

  // A whole 2x2 BGR24 frame: rows top first, into the preview.
  uint8_t px[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  AVPacket pkt{};
  pkt.data = px;
  // 2 x 2 x 3 = 12: a packet of exactly the needed size has to be accepted, with rows of 6 bytes
  // and no padding between them.
  pkt.size = 12;
  TOutputFrameInfo info{};
  info.Width = 2;
  info.Height = 2;
  info.FrameNumber = 2;
  info.Packet = &pkt;
  form.FOAWriteFrame(form.FOA.get(), &info);
  const TBitmap *pic = form.PreviewImage()->Picture();
  ASSERT_EQ(pic->Width(), 2);
  // The bytes run blue, green, red, so 255, 0, 0 is a blue pixel. The third triple, 0, 0, 255,
  // starts the second row, which puts red at (0, 1).
  EXPECT_EQ(pic->PixelColor(0, 0), RGB(0, 0, 255));
  EXPECT_EQ(pic->PixelColor(1, 0), RGB(0, 255, 0));
  EXPECT_EQ(pic->PixelColor(0, 1), RGB(255, 0, 0));
  EXPECT_EQ(pic->PixelColor(1, 1), RGB(255, 255, 255));
  EXPECT_EQ(form.PreviewForm()->Caption(), "#2");
  EXPECT_TRUE(form.PreviewForm()->Visible());
  EXPECT_TRUE(demotest::LogHasLine(form, "FrameOutput write frame #2, size=12, key-frame=0"));
}

TEST(DemoWindow, TheWebSiteOpensThroughXdgOpenWithoutAShell) {
  qtest::TempDir dir;
  const std::string out = dir.File("called");
  {
    std::ofstream script(dir.File("xdg-open"));
    script << "#!/bin/sh\nprintf '%s|%s|%s' \"$PWD\" \"$#\" \"$1\" > '" << out << ".tmp'\n/bin/mv '" << out
           << ".tmp' '" << out << "'\n";
  }
  std::filesystem::permissions(dir.File("xdg-open"), std::filesystem::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.Path().c_str(), 1);

  TfrmVantor form;
  form.btnWebSite->Click();
  // The script runs as a process of its own, so its file is polled for, up to 1000 times 10 ms,
  // about 10 seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string exeDir = ExePath();
  // ExePath ends with a separator, which the shell's PWD does not have.
  exeDir.pop_back();
  // The program must start in the executable's folder and get the whole link as one argument; a
  // count other than 1 would mean it was split.
  EXPECT_EQ(qtest::ReadFile(out), exeDir + "|1|" + LowerCase(WebAddress) + "/?from=exe_test_demo");

  // Without xdg-open the failure goes to the log.
  setenv("PATH", dir.File("none").c_str(), 1);
  form.btnWebSite->Click();
  setenv("PATH", oldPath.c_str(), 1);
  // PATH named a folder that was not created, so nothing could be started. That failure is logged
  // within the click, as no events are handled by the test before this count.
  EXPECT_EQ(demotest::LogCountPrefix(form, "Cannot open " + LowerCase(WebAddress)), 1);
}

// xdg-open tells of a failure (no browser) only by how it ends, after the
// click has returned: the window reports that end when it comes.
TEST(DemoWindow, AnXdgOpenThatEndsBadlyIsReportedWithHowItEnded) {
  struct Case {
    const char *Ending;  // the script's last command
    const char *Reason;
  };
  // $$ is the shell's own process id, so the second script ends by a signal and has no exit status
  // to report.
  const Case cases[] = {
      {"exit 3", "xdg-open exited with status 3"},
      {"kill -TERM $$", "xdg-open was ended by signal 15 (Terminated)"},
  };
  TfrmVantor form;
  const std::string prefix = "Cannot open " + LowerCase(WebAddress) + "/?from=exe_test_demo: ";
  for (const Case &c : cases) {
    // The script waits on a pipe until the test lets it end.
    qtest::TempDir dir;
    const std::string fifo = dir.File("go");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
      // Opening the pipe for reading blocks until the test opens it for writing, so the script
      // cannot end early. read, exit and kill are built into the shell and need nothing from PATH.
      std::ofstream script(dir.File("xdg-open"));
      script << "#!/bin/sh\nread line < '" << fifo << "'\n" << c.Ending << "\n";
    }
    std::filesystem::permissions(dir.File("xdg-open"), std::filesystem::perms::owner_all);
    // One form serves both cases and keeps its log, so new lines are counted from here.
    const int before = demotest::LogCountPrefix(form, "Cannot open ");
    {
      qtest::ScopedEnv path("PATH", dir.Path().c_str());
      form.btnWebSite->Click();
    }
    // The script is still waiting, so a report at this point would be about a process that has not
    // ended.
    EXPECT_EQ(demotest::LogCountPrefix(form, "Cannot open "), before) << c.Ending;
    std::ofstream(fifo) << "go\n";  // opens once the script reads

    bool gaveUp = false;
    QTimer::singleShot(30000, [&] { gaveUp = true; });
    demotest::RunUntil([&] { return gaveUp || demotest::LogCountPrefix(form, "Cannot open ") > before; });
    EXPECT_TRUE(demotest::LogHasLine(form, prefix + c.Reason)) << form.mmoLog->Text();
  }
}

// The window opens before any library is loaded: the locale decides the
// address without the C library's entry points bound.
TEST(DemoWindow, AChineseSystemLocaleChoosesTheChineseAddress) {
  // Kept so that it can be put back at the end, since later tests in this program share the
  // pointer.
  const auto bound = my_wgetenv;
  my_wgetenv = nullptr;
  struct Case {
    const char *LcAll, *Lang;
    const char *Address;
  };
  for (const Case &c : {Case{"", "zh_CN.UTF-8", "https://cn.kelvara.example/vantor"},
                        Case{"zh_TW", "en_US.UTF-8", "https://cn.kelvara.example/vantor"},
                        Case{"", "de_DE.UTF-8", "https://www.kelvara.example/vantor"},
                        Case{"C", "zh_CN.UTF-8", "https://www.kelvara.example/vantor"}}) {
    // LC_ALL outranks LC_MESSAGES, which outranks LANG, and an empty value counts as unset. So
    // zh_TW wins over an English LANG, and C over a Chinese one. LC_MESSAGES is emptied to keep
    // the machine's own setting out. The form is built after this, because the address is chosen
    // as the window opens.
    qtest::ScopedEnv lcAll("LC_ALL", c.LcAll), lcMessages("LC_MESSAGES", ""), lang("LANG", c.Lang);
    TfrmVantor form;
    EXPECT_EQ(WebAddress, c.Address) << c.LcAll << " " << c.Lang;
    EXPECT_EQ(form.btnWebSite->Hint(), c.Address);
  }
  my_wgetenv = bound;
}

TEST(DemoWindow, TheLogLevelComboSetsTheLoggersLevel) {
  TfrmVantor form;
  // The window opens with Info selected, so Error is picked first; a check of Info alone could
  // pass without the combo doing anything.
  form.cboLogLevel->Select(3);
  EXPECT_EQ(form.FFLogger->LogLevel(), llError);
  form.cboLogLevel->Select(5);
  EXPECT_EQ(form.FFLogger->LogLevel(), llInfo);
}

TEST(DemoWindow, UncheckingPreviewHidesTheWindowAndStopsTheEncodersBitmaps) {
  TfrmVantor form;
  struct Case {
    int Kind;
    bool Bitmaps;
  };
  for (const Case &c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
    // The kind is set before the box is ticked, because the expected bitmap setting depends on it:
    // off for 0 and 1, on for 2 and 3.
    form.FOA->SetTag(c.Kind);
    // Shown by hand, as the preview starts hidden and the check that it gets hidden would
    // otherwise prove nothing.
    form.PreviewForm()->Show();
    form.chkPreview->SetChecked(true);
    EXPECT_EQ(form.FFEncoder->PreviewBitmap(), c.Bitmaps) << c.Kind;
    // Click clears the box, so ticking it is a real change again in the next pass.
    form.chkPreview->Click();
    EXPECT_FALSE(form.FFEncoder->PreviewBitmap()) << c.Kind;
    EXPECT_FALSE(form.PreviewForm()->Visible()) << c.Kind;
  }
}

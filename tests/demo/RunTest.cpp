// Whole conversions through the window's own buttons: each output kind from
// Start to the all-done event, the GIF beside the input, refused inputs,
// names that must not inject anything, and closing the window mid-run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "DemoSupport.h"
#include "TestSupport.h"
#include "VantorFrm.h"

using namespace quillon;
using demotest::LogCountPrefix;
using demotest::LogHasLine;

namespace {

// 10 frames of 160x120 with a sine track; the window scales them to 320x240.
const std::string &Clip() {
  // Made on the first call and shared by the tests after it; the static folder keeps the clip in
  // place until the program ends. A failed FFmpeg run is recorded against the test that called
  // first, and the path is returned all the same.
  static const std::string path = [] {
    static qtest::TempDir dir;
    const std::string p = dir.File("clip.mp4");
    EXPECT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1", "-f", "lavfi", "-i",
                                "sine=d=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", p}),
              0);
    return p;
  }();
  return path;
}

std::string CopyClip(const qtest::TempDir &Dir, const std::string &Name) {
  const std::string p = Dir.File(Name);
  std::filesystem::copy_file(Clip(), p);
  return p;
}

// "width,height,frames" of a GIF: the size as FFmpeg's tool decodes it (its
// demuxer parts a GIF87a's frames by graphic control blocks, which that
// version has none of, so the tool shows only the first frame) and the
// frames as the GIF codec reads them back.
std::string ProbeGif(const std::string &Path) {
  // The tool ends its line with a newline, which the loop strips so that the frame count can
  // follow, as in 320,240,10.
  std::string s = qtest::RunFFprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                     "-of", "csv=p=0", Path});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // The null output decodes the file and writes nothing. A failure gives a string that cannot
  // equal a size with a count, so the caller's comparison fails and shows why.
  if (qtest::RunFFmpeg({"-i", Path, "-f", "null", "-"}) != 0) return s + ",undecodable";
  TGIFImage gif;
  gif.LoadFromFile(Path);
  return s + "," + std::to_string(gif.Images().ItemCount());
}

void ExpectButtons(const TfrmVantor &F, bool Open, bool Start, bool Stop, bool Pause, bool Resume) {
  EXPECT_EQ(F.btnOpen->Enabled(), Open);
  EXPECT_EQ(F.btnStart->Enabled(), Start);
  EXPECT_EQ(F.btnStop->Enabled(), Stop);
  EXPECT_EQ(F.btnPause->Enabled(), Pause);
  EXPECT_EQ(F.btnResume->Enabled(), Resume);
  EXPECT_TRUE(F.btnWebSite->Enabled());
}

// A set, because directory_iterator gives the entries in no fixed order.
std::set<std::string> FolderNames(const qtest::TempDir &Dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(Dir.Path())) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(DemoRun, EachOutputKindRunsFromStartToAllDone) {
  struct Kind {
    const char *Name;
    // A pointer to member, so that one table serves the new form each pass creates.
    TRadioButton *TfrmVantor::*Radio;
    bool MakesGif;
  };
  const Kind kinds[] = {
      {"RGB", &TfrmVantor::rdoRGB, true},
      {"JPG", &TfrmVantor::rdoJPG, false},
      {"YUV", &TfrmVantor::rdoYUV, false},
      {"H264", &TfrmVantor::rdoH264, false},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.Name);
    qtest::TempDir dir;
    const std::string clip = CopyClip(dir, "clip.mp4");
    TfrmVantor form;
    form.Show();
    demotest::PickInput(form, clip);
    ASSERT_EQ(form.txtInput->Caption(), clip) << form.mmoLog->Text();
    ExpectButtons(form, true, true, false, false, false);
    EXPECT_TRUE(form.btnStart->Focused());

    (form.*k.Radio)->Click();
    form.btnStart->Click();
    // No events are handled by the test since the click, so the ready line has to be logged before
    // Click returns. StartAndWait relies on the same.
    ASSERT_TRUE(LogHasLine(form, "***Ready to go!"));
    ExpectButtons(form, false, false, true, true, false);
    EXPECT_TRUE(form.btnStop->Focused());
    form.btnPause->Click();
    ExpectButtons(form, false, false, true, false, true);
    form.btnResume->Click();
    ExpectButtons(form, false, false, true, true, false);
    // btnOpen was just seen disabled, so its coming back marks the end of the run.
    demotest::RunUntil([&] { return form.btnOpen->Enabled(); });
    ExpectButtons(form, true, true, false, false, false);

    EXPECT_EQ(LogCountPrefix(form, "FrameOutput write header"), 1);
    EXPECT_EQ(LogCountPrefix(form, "FrameOutput write frame #"), 10);
    if (k.MakesGif) {
      // A raw frame takes 320 x 240 x 3 = 230400 bytes, 3 for each pixel.
      EXPECT_TRUE(LogHasLine(form, "FrameOutput write frame #10, size=230400, key-frame=1"));
    }
    EXPECT_EQ(LogCountPrefix(form, "FrameOutput write close"), 1);
    // The preview window shows the frames, or the encoder's preview bitmaps.
    EXPECT_TRUE(form.PreviewForm()->Visible());
    EXPECT_EQ(form.PreviewForm()->Caption().substr(0, 1), "#");
    EXPECT_EQ(form.PreviewImage()->Picture()->Width(), 320);
    EXPECT_EQ(std::filesystem::exists(dir.File("clip_(new).gif")), k.MakesGif);
    form.Close();
  }
}

TEST(DemoRun, RGBFramesMakeAGifBesideTheInputWithNewNamesForEachRun) {
  qtest::TempDir dir;
  const std::string clip = CopyClip(dir, "clip.mp4");
  TfrmVantor form;
  form.chkPreview->SetChecked(false);
  demotest::PickInput(form, clip);
  // The GIFs of earlier passes stay in the folder, so each run on the same form has to move on to
  // the next free number.
  for (const char *name : {"clip_(new).gif", "clip_(new_1).gif", "clip_(new_2).gif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(demotest::StartAndWait(form));
    const std::string gif = dir.File(name);
    ASSERT_TRUE(std::filesystem::exists(gif));
    EXPECT_EQ(qtest::ReadFile(gif).substr(0, 6), "GIF87a");
    EXPECT_EQ(ProbeGif(gif), "320,240,10");
  }
  EXPECT_FALSE(form.PreviewForm()->Visible());
}

TEST(DemoRun, AnInputTheEngineRefusesLeavesTheButtonsAsTheyWere) {
  qtest::TempDir dir;
  const std::string text = dir.File("notes.mp4");
  { std::ofstream(text) << "not a media file\n"; }
  TfrmVantor form;
  demotest::PickInput(form, text);
  // No new ready line appears, so StartAndWait returns at once instead of waiting for an all-done
  // event.
  EXPECT_FALSE(demotest::StartAndWait(form));
  EXPECT_EQ(LogCountPrefix(form, "***Add task error: "), 1);
  ExpectButtons(form, true, true, false, false, false);
}

TEST(DemoRun, AGifWithoutFramesFailsTheCloseWithTheCodecsMessage) {
  qtest::TempDir dir;
  TfrmVantor form;
  form.chkPreview->SetChecked(false);
  demotest::PickInput(form, CopyClip(dir, "clip.mp4"));
  ASSERT_TRUE(demotest::StartAndWait(form));  // an RGB run with the GIF on

  // A header then a close with no frame between, as a run stopped before
  // its first frame gives them.
  form.FOAWriteHeader(form.FOA.get());
  try {
    form.FOAWriteClose(form.FOA.get());
    ADD_FAILURE() << "the empty GIF was saved";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "Unsupported GIF version");
  }
  // Checked after the throw: a cursor changed for the save must not outlive a close that fails.
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

TEST(DemoRun, AnExceptionOfTheCloseEventEndsTheTaskWithAWarningBox) {
  // The GIF's folder is taken away under the running task: saving fails in
  // the close event, on the engine's thread, and the task ends with it.
  qtest::TempDir dir;
  // The clip gets a subfolder, so that its folder can be removed while dir itself stays.
  std::filesystem::create_directory(dir.File("sub"));
  const std::string clip = dir.File("sub/clip.mp4");
  std::filesystem::copy_file(Clip(), clip);
  TfrmVantor form;
  form.chkPreview->SetChecked(false);
  demotest::PickInput(form, clip);
  std::vector<std::string> boxes;
  SetMessageBoxHook([&](const std::string &Text, const std::string &Caption, uint32_t Flags) {
    boxes.push_back(Text + "|" + Caption + "|" + std::to_string(Flags));
    return IDOK;
  });
  form.btnStart->Click();
  // On POSIX systems a file that is already open stays readable after its name is gone, so the run
  // can go on reading and then fail where it saves.
  std::filesystem::remove_all(dir.File("sub"));
  demotest::RunUntil([&] { return form.btnOpen->Enabled(); });
  // The hook refers to boxes, a local, so it is cleared before the ASSERT below can return and
  // before boxes is destroyed, which happens ahead of form.
  SetMessageBoxHook(nullptr);
  ASSERT_EQ(boxes.size(), 1u);
  // The message before the first bar is left open; only the caption and the warning flag are
  // matched, and the whole string is printed on failure.
  EXPECT_NE(boxes[0].find("|Demo of FFEncoder 10.5a|" + std::to_string(MB_ICONWARNING)), std::string::npos)
      << boxes[0];
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

TEST(DemoRun, NamesWithQuotesBackslashesBlanksAndLettersConvertAndInjectNothing) {
  // A trailing backslash could escape the closing quote of the argument. The last name closes the
  // quote itself and goes on with options: split wrongly, it would make the engine write a raw
  // file named x.
  const std::string names[] = {
      "q\"uote.mp4", "trail\\", "with  blanks.mp4", "ümlaut ダ.mp4", "a\" -f rawrgb -y x \"b.mp4",
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    qtest::TempDir dir;
    const std::string clip = CopyClip(dir, name);
    // Asked before the run, while the name is still free; afterwards the same call would give the
    // next number.
    const std::string gif = NewOutputFileName(clip, ".gif");
    TfrmVantor form;
    form.chkPreview->SetChecked(false);
    demotest::PickInput(form, clip);
    ASSERT_TRUE(demotest::StartAndWait(form));
    EXPECT_EQ(LogCountPrefix(form, "FrameOutput write frame #"), 10);
    // The folder must hold the input and the GIF and nothing else, so a stray file made from part
    // of a name shows up here.
    EXPECT_EQ(FolderNames(dir), (std::set<std::string>{name, std::filesystem::path(gif).filename().string()}));
    EXPECT_EQ(ProbeGif(gif), "320,240,10");
  }
}

TEST(DemoRun, ClosingTheWindowDuringARunStopsItAndSavesTheGifFirst) {
  qtest::TempDir dir;
  const std::string clip = dir.File("long.mp4");
  // 25 frames a second for 20 seconds make 500 frames, enough for the run to be still going when
  // the window closes. The upper bound at the end rests on this number.
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=20", "-c:v", "mpeg4", clip}), 0);
  TfrmVantor form;
  form.Show();
  form.chkPreview->SetChecked(false);
  demotest::PickInput(form, clip);
  form.btnStart->Click();
  ASSERT_TRUE(LogHasLine(form, "***Ready to go!")) << form.mmoLog->Text();
  // Some frames must be in before the close, since a GIF without frames cannot be saved, as the
  // empty GIF test shows.
  demotest::RunUntil([&] { return LogCountPrefix(form, "FrameOutput write frame #") >= 3; });
  form.Close();
  // Close ends the window but not the form object, so its log and accessors can still be read
  // here; the preview window is already gone.
  EXPECT_FALSE(form.Visible());
  EXPECT_EQ(form.PreviewForm(), nullptr);
  // No events are handled by the test after Close, so the output has to be finished by the time
  // Close returns.
  EXPECT_EQ(LogCountPrefix(form, "FrameOutput write close"), 1);
  const std::string gif = dir.File("long_(new).gif");
  ASSERT_TRUE(std::filesystem::exists(gif));
  const std::string probe = ProbeGif(gif);
  // The count follows the last comma: 320,240,57 gives 57. For a GIF that does not decode, the
  // text there is no number, and stoi throws, which fails the test.
  const int frames = std::stoi(probe.substr(probe.rfind(',') + 1));
  EXPECT_GE(frames, 3);
  EXPECT_LT(frames, 500);
}

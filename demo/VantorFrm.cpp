#include "VantorFrm.h"

#include <cinttypes>
#include <cstring>
#include <filesystem>

#include "Allocator.h"
#include "Canvas.h"
#include "Environment.h"
#include "FFBaseComponent.h"
#include "MyUtils.h"
#include "Shell.h"
#include "SysUtils.h"

namespace quillon {
inline namespace VantorFrm {

std::string WebAddress;

namespace {

// The product's web site, and the one for a Chinese system locale.
constexpr const char *CWebAddress = "https://www.kelvara.example/vantor";
constexpr const char *CWebAddressChinese = "https://cn.kelvara.example/vantor";

// The preview window's background: sky blue.
constexpr TColor CSkyBlue = 0xF0CAA6;

// True when nothing at all is at Path (no file, folder or link, not even a
// dangling one): only such a name may become a new output.
bool NameIsFree(const std::string &Path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(Path, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

void TMyMemoryStream::AttachBuffer(void *ABuffer, int ASize) {
  SetPointer(ABuffer, ASize < 0 ? 0 : ASize);
  FPosition = 0;
}

int64_t TMyMemoryStream::Write(const void *, int64_t) { throw EStreamError("Read only"); }

// One conversion runs some forty threads at its peak (the decoder's and
// x264's workers among them), new ones each time, which glibc spreads over
// arenas of their own; what a thread frees stays in its arena. Once a large
// block has been freed, glibc raises its thresholds: blocks up to 32 MB then
// come from the arenas, and up to twice that may stay free at an arena's top,
// which malloc_trim does not return. Over many conversions every arena grows
// to the largest working set any thread had in it. So the demo, as the
// application, fixes both thresholds at 1 MB (its 320x240 frames still come
// from the arenas, larger blocks are mapped and unmapped) and trims the
// arenas when a conversion is over; the libraries leave the process's
// allocator alone.
void SetDemoMallocPolicy() { SetAllocatorThresholds(1 << 20); }

std::string NewOutputFileName(const std::string &AFileName, const std::string &AExtension) {
  const std::string base = ChangeFileExt(AFileName, "");
  std::string name = base + "_(new)" + AExtension;
  for (int n = 1; !NameIsFree(name); ++n) name = base + "_(new_" + std::to_string(n) + ")" + AExtension;
  return name;
}

std::string WebLinkSuffix() {
  std::string name = ChangeFileExt(ExeFile(), "");
  name = StringReplaceAll(name, "[", "");
  name = StringReplaceAll(name, "]", "");
  name = StringReplaceAll(name, " ", "_");
  return "/?from=exe_" + name;
}

std::string QuoteCmdLineArg(const std::string &FileName) {
  // Inside quotes the splitter takes a run of backslashes literally unless a
  // quote follows it: then each pair is one backslash, and an odd one out
  // makes the quote literal. So a run before a quote (or before the closing
  // quote) is doubled, and every quote of the name gets a backslash.
  std::string r = "\"";
  size_t backslashes = 0;
  for (char c : FileName) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      r.append(backslashes * 2 + 1, '\\');
      r += '"';
    } else {
      r.append(backslashes, '\\');
      r += c;
    }
    backslashes = 0;
  }
  r.append(backslashes * 2, '\\');
  r += '"';
  return r;
}

// ---------------------------------------------------------------------------
// TfrmVantor

TfrmVantor::TfrmVantor() {
  SetName("frmVantor");
  SetClientSize(660, 407);
  SetFont("", -11);

  auto place = [](TControl *C, const char *AName, int ALeft, int ATop, int AWidth, int AHeight) {
    C->SetName(AName);
    C->SetBounds(ALeft, ATop, AWidth, AHeight);
  };
  Label1 = new TLabel(this);
  place(Label1, "Label1", 8, 40, 0, 0);
  Label1->SetCaption("Input");
  Label2 = new TLabel(this);
  place(Label2, "Label2", 8, 64, 0, 0);
  Label2->SetCaption("Output");
  lblStatus = new TLabel(this);
  lblStatus->SetName("lblStatus");
  lblStatus->SetCaption("Status");
  lblStatus->SetBounds(8, 385, lblStatus->Width(), lblStatus->Height());
  lblStatus->SetAnchors({akLeft, akBottom});

  struct ButtonDef {
    TButton **Field;
    const char *Name;
    int Left;
    const char *Caption;
    bool Enabled;
  };
  const ButtonDef buttons[] = {
      {&btnOpen, "btnOpen", 8, "Input", true},       {&btnStart, "btnStart", 82, "Start", false},
      {&btnStop, "btnStop", 156, "Stop", false},     {&btnPause, "btnPause", 230, "Pause", false},
      {&btnResume, "btnResume", 304, "Resume", false}, {&btnWebSite, "btnWebSite", 378, "Web Site", true},
  };
  for (const ButtonDef &b : buttons) {
    *b.Field = new TButton(this);
    place(*b.Field, b.Name, b.Left, 8, 75, 25);
    (*b.Field)->SetCaption(b.Caption);
    (*b.Field)->SetEnabled(b.Enabled);
  }

  cboLogLevel = new TComboBox(this);
  place(cboLogLevel, "cboLogLevel", 459, 10, 57, 21);
  for (const char *s : {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"})
    cboLogLevel->AddItem(s);
  cboLogLevel->SetItemIndex(5);
  cboLogLevel->SetHint("LogLevel");
  cboLogLevel->SetShowHint(true);

  chkPreview = new TCheckBox(this);
  place(chkPreview, "chkPreview", 528, 12, 97, 17);
  chkPreview->SetCaption("Preview");
  chkPreview->SetChecked(true);

  txtInput = new TStaticText(this);
  txtInput->SetName("txtInput");
  txtInput->SetCaption("-");
  txtInput->SetBounds(47, 39, txtInput->Width(), txtInput->Height());

  struct RadioDef {
    TRadioButton **Field;
    const char *Name;
    int Left, Width;
    const char *Caption;
  };
  const RadioDef radios[] = {
      {&rdoRGB, "rdoRGB", 48, 45, "RGB"},
      {&rdoJPG, "rdoJPG", 95, 42, "JPG"},
      {&rdoYUV, "rdoYUV", 139, 46, "YUV"},
      {&rdoH264, "rdoH264", 187, 52, "H264"},
  };
  for (const RadioDef &r : radios) {
    *r.Field = new TRadioButton(this);
    place(*r.Field, r.Name, r.Left, 62, r.Width, 17);
    (*r.Field)->SetCaption(r.Caption);
  }
  rdoRGB->SetChecked(true);

  chkGif = new TCheckBox(this);
  place(chkGif, "chkGif", 352, 62, 160, 17);
  chkGif->SetCaption("Animation GIF (RGB only)");
  chkGif->SetChecked(true);

  mmoLog = new TMemo(this);
  place(mmoLog, "mmoLog", 8, 85, 642, 291);
  mmoLog->SetAnchors({akLeft, akTop, akRight, akBottom});
  mmoLog->SetScrollBars(ssBoth);

  FFEncoder = std::make_unique<TFFEncoder>(this);
  FFEncoder->SetName("FFEncoder");
  FOA = std::make_unique<TTaggedFrameOutputAdapter>(this);
  FOA->SetName("FOA");
  FFLogger = std::make_unique<TFFLogger>(this);
  FFLogger->SetName("FFLogger");
  OpenDialog1 = std::make_unique<TOpenDialog>();
  OpenDialog1->SetName("OpenDialog1");

  btnOpen->SetOnClick([this](TObject *S) { btnOpenClick(S); });
  btnStart->SetOnClick([this](TObject *S) { btnStartClick(S); });
  btnStop->SetOnClick([this](TObject *S) { btnStopClick(S); });
  btnPause->SetOnClick([this](TObject *S) { btnPauseClick(S); });
  btnResume->SetOnClick([this](TObject *S) { btnResumeClick(S); });
  btnWebSite->SetOnClick([this](TObject *S) { btnWebSiteClick(S); });
  cboLogLevel->SetOnChange([this](TObject *S) { cboLogLevelChange(S); });
  chkPreview->SetOnClick([this](TObject *S) { chkPreviewClick(S); });
  FFEncoder->SetOnPreviewBitmap([this](TObject *S, const TPreviewInfo &I) { FFEncoderPreviewBitmap(S, I); });
  FFEncoder->SetOnProgress([this](TObject *S, PProgressInfo I) { FFEncoderProgress(S, I); });
  FFEncoder->SetOnTerminate([this](TObject *S, const TTerminateInfo &I) { FFEncoderTerminate(S, I); });
  FOA->SetOnWriteHeader([this](TObject *S) { FOAWriteHeader(S); });
  FOA->SetOnWriteFrame([this](TObject *S, POutputFrameInfo I) { FOAWriteFrame(S, I); });
  FOA->SetOnWriteClose([this](TObject *S) { FOAWriteClose(S); });
  FFLogger->SetOnLog([this, alive = FLogAlive](TObject *S, int T, TLogLevel L, const std::string &M) {
    if (*alive) FFLoggerLog(S, T, L, M);
  });
  SetOnCloseQuery([this](TObject *S, bool &CanClose) { FormCloseQuery(S, CanClose); });

  FormCreate(this);
}

TfrmVantor::~TfrmVantor() {
  // The encoder goes first: a task still running may call the handlers,
  // which use the working objects and the controls.
  if (FFEncoder) {
    FFEncoder->SetOnProgress(nullptr);
    FFEncoder->SetOnTerminate(nullptr);
    FFEncoder->SetOnPreviewBitmap(nullptr);
  }
  FFEncoder.reset();
  FOA.reset();
  *FLogAlive = false;
  FFLogger.reset();
}

void TfrmVantor::FormCreate(TObject *) {
  const std::string version = FFEncoder->Version();
  if (Application) Application->SetTitle(Format("Demo of FFEncoder %s", version));
  SetCaption(Format("Demo of FFEncoder %s (FrameOutput) - Kelvara", version));

  // The window opens before the libraries load: the locale is read from the
  // environment, not through the C library's bound entry points.
  WebAddress = SystemLocaleLanguage() == "zh" ? CWebAddressChinese : CWebAddress;
  mmoLog->SetText(WebAddress + "\r\n\r\n");
  btnWebSite->SetHint(WebAddress);
  btnWebSite->SetShowHint(true);

  OpenDialog1->SetOptions(ofHideReadOnly | ofFileMustExist | ofEnableSizing);
  const std::string video =
      "*.3GP;*.ASF;*.AVI;*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;*.NSV;*.OGM;*.RM;*.RMVB;*.TP;"
      "*.TS;*.VOB;*.WMV;";
  const std::string audio =
      "*.AAC;*.AC3;*.APE;*.DTS;*.FLAC;*.M4A;*.MKA;*.MP2;*.MP3;*.MPA;*.MPC;*.OFR;*.OGG;*.RA;*.TTA;*.WAV;*.WMA;";
  const std::string picture = "*.BMP;*.GIF;*.JPEG;*.JPG;*.PNG;";
  OpenDialog1->SetFilter("Video/Audio/Picture Files|" + video + audio + picture + "|Video Files|" + video +
                         "|Audio Files|" + audio + "|Picture Files|" + picture + "|All Files|*.*;");

  FFrameBitmap = std::make_unique<TBitmap>();
  FFrameBitmap->SetPixelFormat(pf24bit);
  FFrameJPEG = std::make_unique<TJPEGImage>();
  FPacketStream = std::make_unique<TMyMemoryStream>();
  FAnimation = std::make_unique<TGIFImage>();
  FAnimation->SetReductionMethod(rdOctreeWindows);

  FPreviewForm = std::make_unique<TForm>();
  FPreviewForm->SetFormStyle(fsStayOnTop);
  FPreviewForm->SetBorderStyle(bsToolWindow);
  FPreviewForm->SetBorderIcons({biSystemMenu});
  FPreviewForm->SetPosition(poScreenCenter);
  FPreviewForm->SetClientSize(320, 240);
  FPreviewImage = new TImage(FPreviewForm.get());
  FPreviewImage->SetName("Image");
  FPreviewImage->SetAlign(alClient);
  FPreviewImage->SetCenter(true);
  FPreviewImage->SetStretch(true);
  TCanvas *canvas = FPreviewImage->Canvas();
  canvas->Brush().Color = CSkyBlue;
  canvas->FillRect(canvas->ClipRect());

  MaskFPUExceptions();
}

void TfrmVantor::FormCloseQuery(TObject *, bool &CanClose) {
  FFEncoder->SetOnProgress(nullptr);
  FFEncoder->SetOnTerminate(nullptr);
  // The wait serves the main-thread queue, so that the running task can
  // finish its close event (and save the GIF) first.
  FFEncoder->Stop(true);
  FFLogger->SetOnLog(nullptr);
  *FLogAlive = false;
  FFrameBitmap.reset();
  FFrameJPEG.reset();
  FPacketStream.reset();
  FAnimation.reset();
  FPreviewImage = nullptr;
  FPreviewForm.reset();
  CanClose = true;
}

void TfrmVantor::btnOpenClick(TObject *) {
  if (!FFEncoder->LibrariesLoaded()) {
    if (!FFEncoder->LoadLibraries(ExePath() + "LibAV")) {
      mmoLog->Add(FFEncoder->LastErrMsg());
      return;
    }
    RegisterFrameOutputFormats();
  }
  if (OpenDialog1->Execute()) {
    FInputFileName = OpenDialog1->FileName();
    txtInput->SetCaption(FInputFileName);
    btnStart->SetEnabled(true);
    btnStart->SetFocus();
  }
}

void TfrmVantor::btnStartClick(TObject *) {
  FFEncoder->ClearTasks();

  std::string cmd = "-i " + QuoteCmdLineArg(FInputFileName) + " -s 320x240";
  int kind;
  if (rdoRGB->Checked()) {
    cmd += " -f rawrgb -c:v rawvideo -pix_fmt bgr24";
    kind = 0;
  } else if (rdoJPG->Checked()) {
    cmd += " -f rawmjpeg -c:v mjpeg -pix_fmt yuvj422p";
    kind = 1;
  } else if (rdoYUV->Checked()) {
    cmd += " -f rawyuv -c:v rawvideo -pix_fmt yuv420p";
    kind = 2;
  } else {
    cmd += " -f rawh264 -c:v libx264 -pix_fmt yuv420p";
    kind = 3;
  }
  FOA->SetTag(kind);
  cmd += " " + std::to_string(reinterpret_cast<uintptr_t>(static_cast<TFrameOutputAdapter *>(FOA.get())));

  if (FFEncoder->AddTask(cmd) < 0) {
    mmoLog->Add("");
    mmoLog->Add("***Add task error: " + FFEncoder->LastErrMsg());
    mmoLog->Add("");
    return;
  }
  mmoLog->Add("");
  mmoLog->Add("***Ready to go!");
  mmoLog->Add("");

  FMakeGIF = rdoRGB->Checked() && chkGif->Checked();

  btnOpen->SetEnabled(false);
  btnStart->SetEnabled(false);
  btnStop->SetEnabled(true);
  btnPause->SetEnabled(true);
  btnStop->SetFocus();
  btnResume->SetEnabled(false);

  FPreviewForm->SetVisible(chkPreview->Checked());
  TCanvas *canvas = FPreviewImage->Canvas();
  canvas->FillRect(canvas->ClipRect());
  FPreviewForm->SetCaption("");

  // The YUV and H.264 kinds are previewed through the encoder's preview
  // bitmaps, the RGB and JPG kinds from the frames themselves.
  FFEncoder->SetPreviewBitmap((kind == 2 || kind == 3) && chkPreview->Checked());
  FFEncoder->StartTask(1);
}

void TfrmVantor::btnStopClick(TObject *) {
  btnStop->SetEnabled(false);
  FFEncoder->Stop(true);
}

void TfrmVantor::btnPauseClick(TObject *) {
  btnPause->SetEnabled(false);
  btnResume->SetEnabled(true);
  FFEncoder->Pause();
}

void TfrmVantor::btnResumeClick(TObject *) {
  btnPause->SetEnabled(true);
  btnResume->SetEnabled(false);
  FFEncoder->Resume();
}

void TfrmVantor::btnWebSiteClick(TObject *) {
  const std::string address = LowerCase(WebAddress + WebLinkSuffix());
  // xdg-open tells of a failure (no browser, say) only by its exit status,
  // which comes later, on the main thread.
  auto report = [this, alive = FLogAlive, address](const std::string &AReason) {
    if (*alive) mmoLog->Add("Cannot open " + address + ": " + AReason);
  };
  std::string error;
  if (!ShellOpen(address, ExePath(), error, report)) report(error);
}

void TfrmVantor::cboLogLevelChange(TObject *) {
  FFLogger->SetLogLevel(static_cast<TLogLevel>(cboLogLevel->ItemIndex()));
}

void TfrmVantor::chkPreviewClick(TObject *) {
  if (!chkPreview->Checked() && FPreviewForm) FPreviewForm->Hide();
  const int kind = FOA->Tag();
  FFEncoder->SetPreviewBitmap((kind == 2 || kind == 3) && chkPreview->Checked());
}

void TfrmVantor::FFEncoderPreviewBitmap(TObject *, const TPreviewInfo &APreviewInfo) {
  if (!FPreviewForm || !APreviewInfo.Bitmap) return;
  const TBitmap &bmp = *APreviewInfo.Bitmap;
  if (FPreviewForm->ClientWidth() != bmp.Width() || FPreviewForm->ClientHeight() != bmp.Height())
    FPreviewForm->SetClientSize(bmp.Width(), bmp.Height());
  FPreviewForm->SetCaption(Format("#%d", APreviewInfo.FrameNumber));
  FPreviewImage->Assign(APreviewInfo.Bitmap);
  FPreviewForm->SetVisible(chkPreview->Checked());
}

void TfrmVantor::FFEncoderProgress(TObject *, PProgressInfo AProgressInfo) {
  lblStatus->SetCaption(Format("Frame number: %d; FPS: %d; Size: %" PRId64 "; Time: %" PRId64,
                               AProgressInfo->FrameNumber, AProgressInfo->FPS, AProgressInfo->CurrentSize,
                               AProgressInfo->CurrentDuration));
}

void TfrmVantor::FFEncoderTerminate(TObject *, const TTerminateInfo &ATerminateInfo) {
  if (ATerminateInfo.TaskIndex < 0) {
    btnOpen->SetEnabled(true);
    btnStart->SetEnabled(true);
    btnStop->SetEnabled(false);
    btnPause->SetEnabled(false);
    btnResume->SetEnabled(false);
    // The conversion's threads have freed what they used: give it back.
    // That costs some milliseconds here, and the next conversion faults its
    // pages in anew (about 25 ms in all for a short clip).
    TrimAllocator();
  }
  if (ATerminateInfo.ExceptionRaised)
    MessageBox(ATerminateInfo.ExceptionMsg, Application ? Application->Title() : Caption(), MB_ICONWARNING);
}

void TfrmVantor::FFLoggerLog(TObject *, int, TLogLevel, const std::string &ALogMsg) { mmoLog->Add(ALogMsg); }

// ---------------------------------------------------------------------------
// The adapter's handlers (pipeline threads)

void TfrmVantor::LogLine(const std::string &ALine) {
  MySynchronize([&] { mmoLog->Add(ALine); });
}

void TfrmVantor::FOAWriteHeader(TObject *) {
  LogLine("FrameOutput write header");
  FAnimation->Clear();
}

void TfrmVantor::FOAWriteFrame(TObject *, POutputFrameInfo AFrameInfo) {
  const AVPacket *pkt = AFrameInfo->Packet;
  const int kind = FOA->Tag();
  LogLine(Format("FrameOutput write frame #%d, size=%d, key-frame=%d", AFrameInfo->FrameNumber, pkt->size,
                 pkt->flags & 1));

  bool preview = false;
  MySynchronize([&] {
    preview = chkPreview->Checked();
    if ((kind == 0 || kind == 1) && preview) {
      if (FPreviewForm->ClientWidth() != AFrameInfo->Width || FPreviewForm->ClientHeight() != AFrameInfo->Height)
        FPreviewForm->SetClientSize(AFrameInfo->Width, AFrameInfo->Height);
      FPreviewForm->SetCaption(Format("#%d", AFrameInfo->FrameNumber));
    }
  });

  if (kind == 0 && (preview || FMakeGIF)) {
    // The packet must hold every row it is said to hold.
    const int64_t rowBytes = int64_t(AFrameInfo->Width) * 3;
    const int64_t need = rowBytes * AFrameInfo->Height;
    if (AFrameInfo->Width <= 0 || AFrameInfo->Height <= 0 || !pkt->data || pkt->size < need) {
      LogLine(Format("FrameOutput frame #%d skipped: size=%d, expected %" PRId64, AFrameInfo->FrameNumber,
                     pkt->size, need));
      return;
    }
    FFrameBitmap->SetSize(AFrameInfo->Width, AFrameInfo->Height);
    for (int y = 0; y < AFrameInfo->Height; ++y)
      std::memcpy(FFrameBitmap->ScanLine(y), pkt->data + y * rowBytes, size_t(rowBytes));
    if (preview) MySynchronize([&] { FPreviewImage->Assign(FFrameBitmap.get()); });
    if (FMakeGIF) FAnimation->AddImage(FFrameBitmap.get());
  } else if (kind == 1 && preview) {
    FPacketStream->AttachBuffer(pkt->data, pkt->size);
    FFrameJPEG->LoadFromStream(*FPacketStream);
    MySynchronize([&] { FPreviewImage->Assign(FFrameJPEG.get()); });
  }
  if ((kind == 0 || kind == 1) && preview) MySynchronize([&] { FPreviewForm->Show(); });
}

void TfrmVantor::FOAWriteClose(TObject *) {
  LogLine("FrameOutput write close");
  if (!FMakeGIF) return;
  MySynchronize([] { Screen().SetCursor(crHourGlass); });
  try {
    FAnimation->SaveToFile(NewOutputFileName(FInputFileName, ".gif"));
  } catch (...) {
    MySynchronize([] { Screen().SetCursor(crDefault); });
    throw;
  }
  MySynchronize([] { Screen().SetCursor(crDefault); });
}

}  // namespace VantorFrm
}  // namespace quillon

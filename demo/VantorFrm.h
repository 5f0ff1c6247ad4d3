// The demo's main window: pick a media file, convert its video to frames of
// 320 x 240 through the frame output adapter in one of four forms (raw BGR24,
// MJPEG, raw YUV 4:2:0, H.264), preview them, collect the RGB frames into a
// GIF image saved beside the input, and show the log and the progress.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Classes.h"
#include "Dialogs.h"
#include "ExtCtrls.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "Forms.h"
#include "FrameOutput.h"
#include "GIFImage.h"
#include "JPEG.h"
#include "StdCtrls.h"

namespace quillon {
inline namespace VantorFrm {

// A memory stream over a buffer that someone else owns; it only reads.
class TMyMemoryStream : public TCustomMemoryStream {
 public:
  // Points the stream at ABuffer (not owned) and moves to its start.
  void AttachBuffer(void *ABuffer, int ASize);
  // Raises EStreamError "Read only".
  int64_t Write(const void *Buffer, int64_t Count) override;
};

// The frame output adapter with a tag: the output kind of the running task.
class TTaggedFrameOutputAdapter : public TFrameOutputAdapter {
 public:
  using TFrameOutputAdapter::TFrameOutputAdapter;
  int Tag() const { return FTag.load(); }
  void SetTag(int Value) { FTag.store(Value); }

 private:
  std::atomic<int> FTag{0};
};

// AFileName without its extension, then "_(new)" and AExtension; when that
// name is taken, the first free one of "_(new_1)", "_(new_2)", ...
std::string NewOutputFileName(const std::string &AFileName, const std::string &AExtension);
// "/?from=exe_" and the program's file name without folder and extension,
// "[" and "]" removed and every blank made "_".
std::string WebLinkSuffix();
// FileName as one argument of a task's command line: in double quotes, with
// backslashes and quotes escaped by the command-line splitter's own rules, so
// that any name reaches the engine whole.
std::string QuoteCmdLineArg(const std::string &FileName);

// The demo program's allocator policy, set by its start-up before any other
// thread runs: fixed thresholds for mapping and trimming (the reason is
// beside its definition). With it, the window hands the allocator's free
// memory back to the system when a conversion is over.
void SetDemoMallocPolicy();

// The product web site's address, set by FormCreate.
extern std::string WebAddress;

class TfrmVantor : public TForm {
 public:
  TfrmVantor();
  ~TfrmVantor() override;

  // Controls, in creation order.
  TLabel *Label1;
  TLabel *Label2;
  TLabel *lblStatus;
  TButton *btnOpen;
  TButton *btnStart;
  TButton *btnStop;
  TButton *btnPause;
  TButton *btnResume;
  TButton *btnWebSite;
  TComboBox *cboLogLevel;
  TCheckBox *chkPreview;
  TStaticText *txtInput;
  TRadioButton *rdoRGB;
  TRadioButton *rdoJPG;
  TRadioButton *rdoYUV;
  TRadioButton *rdoH264;
  TCheckBox *chkGif;
  TMemo *mmoLog;
  std::unique_ptr<TFFEncoder> FFEncoder;
  std::unique_ptr<TTaggedFrameOutputAdapter> FOA;
  std::unique_ptr<TFFLogger> FFLogger;
  std::unique_ptr<TOpenDialog> OpenDialog1;

  void FormCreate(TObject *Sender);
  void FormCloseQuery(TObject *Sender, bool &CanClose);
  void btnOpenClick(TObject *Sender);
  void btnStartClick(TObject *Sender);
  void btnStopClick(TObject *Sender);
  void btnPauseClick(TObject *Sender);
  void btnResumeClick(TObject *Sender);
  void btnWebSiteClick(TObject *Sender);
  void cboLogLevelChange(TObject *Sender);
  void chkPreviewClick(TObject *Sender);
  void FFEncoderPreviewBitmap(TObject *Sender, const TPreviewInfo &APreviewInfo);
  void FFEncoderProgress(TObject *Sender, PProgressInfo AProgressInfo);
  void FFEncoderTerminate(TObject *Sender, const TTerminateInfo &ATerminateInfo);
  void FFLoggerLog(TObject *Sender, int AThreadID, TLogLevel ALogLevel, const std::string &ALogMsg);
  void FOAWriteHeader(TObject *Sender);
  void FOAWriteFrame(TObject *Sender, POutputFrameInfo AFrameInfo);
  void FOAWriteClose(TObject *Sender);

  // The preview window and its image (nullptr once the window has closed).
  TForm *PreviewForm() const { return FPreviewForm.get(); }
  TImage *PreviewImage() const { return FPreviewImage; }
  // The input file picked last.
  const std::string &InputFileName() const { return FInputFileName; }

 private:
  // Adds a line to the log on the main thread (waiting for it).
  void LogLine(const std::string &ALine);

  std::unique_ptr<TBitmap> FFrameBitmap;
  std::unique_ptr<TJPEGImage> FFrameJPEG;
  std::unique_ptr<TMyMemoryStream> FPacketStream;
  std::unique_ptr<TGIFImage> FAnimation;
  std::unique_ptr<TForm> FPreviewForm;
  TImage *FPreviewImage = nullptr;
  std::string FInputFileName;
  // rdoRGB and chkGif were both checked when the task started.
  bool FMakeGIF = false;
  // Cleared (on the main thread) when nothing may be added to the log any
  // more: the log thread may hold a copy of the log handler that it is about
  // to run, and xdg-open's failure may be reported after the window is gone.
  std::shared_ptr<bool> FLogAlive = std::make_shared<bool>(true);
};

}  // namespace VantorFrm
}  // namespace quillon

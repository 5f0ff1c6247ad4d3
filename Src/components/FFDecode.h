// The decoder component core. Each task of the encoder component owns one
// decoder per input file and hands it the input's format context once the
// command line is parsed, so that an application can read the input's size
// and stream layout. A decoder only reads an attached context; the task
// takes it back (DetachFormatContext) before it closes its inputs, and the
// values read from it stay.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "AVHeaders.h"
#include "CmdUtils.h"
#include "FFBaseComponent.h"
#include "FFmpeg.h"
#include "OptCommon.h"

struct SwrContext;

namespace quillon {
inline namespace FFDecode {

class TCustomDecoder : public TFFBaseComponent {
 public:
  explicit TCustomDecoder(TComponent *AOwner = nullptr);
  ~TCustomDecoder() override;

  // Reads the stream information of the context (every value -1 without one).
  virtual void RefreshStreamInfo();
  // Takes AFormatContext without owning it; nothing when it is the one
  // attached already. Raises "Library %s not loaded." without the decoder's
  // libraries.
  virtual void AttachFormatContext(AVFormatContext *AFormatContext);
  // Forgets the context (closing it when the decoder opened it itself).
  virtual void CloseFile();
  // Forgets an attached context that its owner is about to close, keeping
  // the values read from it; queries that need the context report "file not
  // loaded." afterwards. Any thread.
  void DetachFormatContext();

  // Whether stream AIndex of the context is a video stream; logs and answers
  // false without a context or for an index out of range.
  bool IsVideoStream(int AIndex);
  // Remembers AText and logs it at the level that matches the FFmpeg level.
  void DoLog(int AFFmpegLevel, const std::string &AText);

  AVFormatContext *FormatContext() const;
  bool OwnsContext() const { return FOwnsContext; }
  std::string LastErrMsg() const;
  int64_t FileSize() const { return FFileSize; }
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  const TBeforeFindStreamInfoEvent &OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo; }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) { FOnBeforeFindStreamInfo = std::move(Value); }
  // The option table (ends with a row whose name is nil).
  const TOptionDef *OptionDef() const { return FOptionDef; }
  const TDefaultOptions &OptionsContext() const { return FOptionsContext; }

 protected:
  // The stream information of AContext, with FContextLock held.
  void RefreshLocked(AVFormatContext *AContext);

  static constexpr int COptionRows = CCommonOptionCount + 3;
  TOptionDef FOptionRows[COptionRows] = {};
  TOptionDef *FOptionDef = nullptr;
  TOptionDef *FOptionEnd = nullptr;  // the terminating row
  // Guards the context pointer against a detach from the task's thread.
  mutable std::mutex FContextLock;
  AVFormatContext *FFormatContext = nullptr;
  bool FOwnsContext = false;
  mutable std::mutex FMsgLock;
  std::string FLastErrMsg;
  int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  TDefaultOptions FOptionsContext = {};
  char *FForcedFormat = nullptr;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
};

class TFFDecoder : public TCustomDecoder {
 public:
  explicit TFFDecoder(TComponent *AOwner = nullptr);
  ~TFFDecoder() override;

  void RefreshStreamInfo() override;
  void CloseFile() override;
  virtual void FreeResampler();
  // Seeks the input to ATimestamp (microseconds, or bytes with
  // AVSEEK_FLAG_BYTE). Raises FFmpegException for a context the decoder does
  // not own; other refusals and failures answer false.
  virtual bool Seek(uint8_t AFlags, int64_t ATimestamp);

  bool AutoRotate() const { return FAutoRotate != 0; }
  void SetAutoRotate(bool Value) { FAutoRotate = Value ? 1 : 0; }
  // The audio output format.
  int Channels() const { return FChannels; }
  int SampleRate() const { return FSampleRate; }
  int SampleFormat() const { return FSampleFormat; }
  int BytesPerSample() const { return FBytesPerSample; }
  int BytesPerSecond() const { return FBytesPerSecond; }

 protected:
  // The decode state's reset before a seek (and, with ACloseFile, on close).
  void ResetVideoState();
  void ResetAudioState();

  // Video decoding state.
  AVCodecContext *FVideoCodecContext = nullptr;
  int FVideoStreamIndex = -1;
  AVRational FFrameRate = {0, 0};
  bool FVideoEOF = false;
  bool FVideoInputEOF = false;
  AVFilterGraph *FFilterGraph = nullptr;
  AVFrame *FVideoFrame = nullptr;
  AVFrame *FFilterFrame = nullptr;
  uint8_t *FPictureBuf = nullptr;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  int64_t FPrevPTS = AV_NOPTS_VALUE;
  int64_t FVideoPTS = AV_NOPTS_VALUE;
  int64_t FVideoDTS = AV_NOPTS_VALUE;
  int64_t FFramePTS = AV_NOPTS_VALUE;
  int FFrameIndex = -1;
  int FPictureIndex = -1;
  int FKeyFrameIndex = -1;
  bool FFrameReady = false;
  bool FFrameDecoded = false;
  bool FNeedFlush = false;
  int FDecodedCount = 0;
  int FWidth = -1;
  int FHeight = -1;
  int FPixFmt = -1;
  int FSkipCount = 0;
  std::string FFilterDesc;
  std::string FVideoCodecName;
  std::string FAudioCodecName;
  // Audio decoding state.
  AVCodecContext *FAudioCodecContext = nullptr;
  int FAudioStreamIndex = -1;
  SwrContext *FResampler = nullptr;
  AVFrame *FAudioFrame = nullptr;
  uint8_t *FAudioBuf = nullptr;
  uint8_t *FResampleBuf = nullptr;
  int64_t FAudioPTS = AV_NOPTS_VALUE;
  int64_t FAudioNextPTS = AV_NOPTS_VALUE;
  int64_t FAudioStartPTS = AV_NOPTS_VALUE;
  int64_t FAudioLastPTS = AV_NOPTS_VALUE;
  int FAudioFrameIndex = -1;
  int FAudioBufPos = 0;
  int FAudioBufLen = 0;
  int FAudioSamples = 0;
  struct {
    uint8_t *Data = nullptr;
    int64_t Size = 0;
    int64_t Pos = 0;
    int Index = -1;
    int Count = -1;
    int Remain = -1;
  } FAudioBufState;
  int FCurrentStreamIndex = -1;
  // The audio output format and the working format.
  int FChannels = 2;
  int FSampleRate = 44100;
  int FSampleFormat = AV_SAMPLE_FMT_S16;
  int FBytesPerSample = 2;
  int FBytesPerSecond = 2 * 44100 * 2;
  int FWorkChannels = 2;
  int FWorkSampleRate = 44100;
  int FWorkSampleFormat = AV_SAMPLE_FMT_S16;
  int FWorkBytesPerSample = 2;
  int FWorkBytesPerSecond = 2 * 44100 * 2;
  int FAutoRotate = 1;
};

}  // namespace FFDecode
}  // namespace quillon

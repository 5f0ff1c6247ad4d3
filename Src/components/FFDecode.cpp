/*
 * Reads the size and stream layout of a media file from an FFmpeg format context, keeps the
 * figures as plain numbers, and seeks in a context the decoder owns. Attaching a context closes
 * the previous one and fills the figures; detaching drops only the pointer, so the figures can
 * still be read afterwards. FContextLock guards that pointer, and because it is not recursive,
 * code that calls another locking method has to release it first. The derived decoder adds video
 * and audio decoding state, which it resets on close and before a seek. Refusals go through DoLog,
 * which also keeps the text as the last error message.
 */
#include "FFDecode.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "AVCodecStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "SwResampleStubs.h"

namespace quillon {
inline namespace FFDecode {

namespace {

// Help of the decoder's own options; the owner is the decoder.
void DecoderHelp(TObject *Owner, const char *, const char *) {
  // An owner that is not a decoder gives nil here; the two tables of the decoder's own options are
  // then left out and only the library options are listed.
  auto *dec = dynamic_cast<TCustomDecoder *>(Owner);
  av_log(nullptr, AV_LOG_INFO, "%s", "Orvane - Kelvara\n");
  av_log(nullptr, AV_LOG_INFO, "%s", "usage: FFDecoder.LoadFile(input_file, [options])\n\n");
  const TOptionDef *defs = dec ? dec->OptionDef() : nullptr;
  if (defs) {
    // The last two arguments are the flags a row must have and the flags it must not have. The
    // first call rejects OPT_EXPERT and the second requires it, so a row is printed under one
    // heading only.
    show_help_options(defs, "Main options:", 0, OPT_EXPERT);
    show_help_options(defs, "Advanced options:", OPT_EXPERT, 0);
  }
  av_log(nullptr, AV_LOG_INFO, "%s", "\n");
  show_help_children(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  show_help_children(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  show_help_children(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

// Treats the URL as a local path. A network address, a directory, a device or a path that cannot
// be read gives 0, which callers take as size unknown.
int64_t SizeOfFile(const char *url) {
  if (!url || !*url) return 0;
  struct stat st {};
  if (::stat(url, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// ---------------------------------------------------------------------------

TCustomDecoder::TCustomDecoder(TComponent *AOwner) : TFFBaseComponent(AOwner) {
  // The table is filled in place: InitCommonOptions returns the first free row, "f" goes there,
  // and an empty row ends the table. FOptionEnd stays on that empty row so that a derived
  // constructor can write its own option over it and move the end on. COptionRows leaves room for
  // "f", one derived option and the end row; a further option needs a larger count.
  FOptionDef = FOptionRows;
  TOptionDef *row = InitCommonOptions(FOptionRows);
  row->name = "f";
  row->type_ = OPT_TYPE_STRING;
  row->flags = 0;
  row->u.dst_ptr = &FForcedFormat;
  row->help = "force format";
  row->argname = "fmt";
  FOptionEnd = row + 1;
  *FOptionEnd = TOptionDef{};
  FOptionsContext = TDefaultOptions{};
  FOptionsContext.av_class = get_options_context_class();
  FOptionsContext.Owner = this;
  FOptionsContext.show_help_default = DecoderHelp;
  RefreshStreamInfo();
}

// Virtual calls made here reach this class's CloseFile, not an override. That call frees the
// option strings only for an owned context, so the forced format is freed again separately;
// av_freep clears the pointer, which makes the second release harmless.
TCustomDecoder::~TCustomDecoder() {
  try {
    CloseFile();
  } catch (...) {
  }
  av_freep(&FForcedFormat);
}

AVFormatContext *TCustomDecoder::FormatContext() const {
  std::lock_guard<std::mutex> lk(FContextLock);
  return FFormatContext;
}

std::string TCustomDecoder::LastErrMsg() const {
  std::lock_guard<std::mutex> lk(FMsgLock);
  return FLastErrMsg;
}

void TCustomDecoder::RefreshStreamInfo() {
  std::lock_guard<std::mutex> lk(FContextLock);
  RefreshLocked(FFormatContext);
}

// Starts by setting every figure to -1, so no context reads as -1, while an attached context
// without streams reads as 0. For streams video, audio, audio, data the result is 4 streams, 1
// video, 2 audio, 0 subtitle, with the first audio index 1 and the first subtitle index still -1.
void TCustomDecoder::RefreshLocked(AVFormatContext *ic) {
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (!ic) return;

  int64_t size = 0;
  // Formats flagged AVFMT_NOFILE do their own I/O, so pb is not asked. avio_size is negative when
  // the size is not known; that becomes 0, and the file system is then asked by path.
  if (!(ic->iformat && (ic->iformat->flags & AVFMT_NOFILE)) && ic->pb) {
    size = avio_size(ic->pb);
    if (size < 0) size = 0;
  }
  if (size == 0) size = SizeOfFile(ic->url);
  FFileSize = size;

  FStreamCount = static_cast<int>(ic->nb_streams);
  FProgramCount = static_cast<int>(ic->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVCodecParameters *par = ic->streams[i]->codecpar;
    // A stream without parameters, or of another type such as data, still counts in FStreamCount
    // but in none of the three per-type counts.
    if (!par) continue;
    int *count = nullptr;
    int *first = nullptr;
    switch (par->codec_type) {
      case AVMEDIA_TYPE_VIDEO: count = &FVideoStreamCount; first = &FFirstVideoStreamIndex; break;
      case AVMEDIA_TYPE_AUDIO: count = &FAudioStreamCount; first = &FFirstAudioStreamIndex; break;
      case AVMEDIA_TYPE_SUBTITLE: count = &FSubtitleStreamCount; first = &FFirstSubtitleStreamIndex; break;
      default: continue;
    }
    ++*count;
    if (*first < 0) *first = static_cast<int>(i);
  }
}

void TCustomDecoder::AttachFormatContext(AVFormatContext *AFormatContext) {
  if (FormatContext() == AFormatContext) return;
  // The library check comes before CloseFile, so when it raises, the context attached earlier
  // stays in place. CloseFile takes FContextLock itself and therefore has to finish before the
  // lock is taken below.
  FFLoader->CheckLibAV(CDecoderLibraries);
  CloseFile();
  std::lock_guard<std::mutex> lk(FContextLock);
  FFormatContext = AFormatContext;
  FOwnsContext = false;
  RefreshLocked(FFormatContext);
}

void TCustomDecoder::CloseFile() {
  std::lock_guard<std::mutex> lk(FContextLock);
  if (FFormatContext) {
    if (FOwnsContext) {
      avformat_close_input(&FFormatContext);
      // Runs only for a context the decoder opened. Rows with OPT_FLAG_OFFSET hold an offset in
      // the union instead of a pointer, so freeing through them would hit a wrong address.
      for (const TOptionDef *po = FOptionDef; po->name; po++)
        if (po->type_ == OPT_TYPE_STRING && !(po->flags & OPT_FLAG_OFFSET) && po->u.dst_ptr)
          av_freep(po->u.dst_ptr);
      uninit_opts(&FOptionsContext);
    }
    FFormatContext = nullptr;
    FOwnsContext = false;
  }
  RefreshLocked(FFormatContext);
}

void TCustomDecoder::DetachFormatContext() {
  std::lock_guard<std::mutex> lk(FContextLock);
  // RefreshLocked is deliberately not called, as it would set the figures to -1. An owned context
  // is left alone, since dropping its pointer would leak it.
  if (!FOwnsContext) FFormatContext = nullptr;
}

bool TCustomDecoder::IsVideoStream(int AIndex) {
  std::unique_lock<std::mutex> lk(FContextLock);
  AVFormatContext *ic = FFormatContext;
  if (!ic) {
    // The lock is released before logging, so that code reached by the log can query this decoder
    // without blocking on the same mutex.
    lk.unlock();
    DoLog(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  if (AIndex < 0 || static_cast<unsigned>(AIndex) >= ic->nb_streams) {
    lk.unlock();
    DoLog(AV_LOG_ERROR, Format("stream index #%d is invalid.", AIndex));
    return false;
  }
  const AVCodecParameters *par = ic->streams[AIndex]->codecpar;
  return par && par->codec_type == AVMEDIA_TYPE_VIDEO;
}

void TCustomDecoder::DoLog(int AFFmpegLevel, const std::string &AText) {
  {
    std::lock_guard<std::mutex> lk(FMsgLock);
    FLastErrMsg = AText;
  }
  // FFmpeg levels go in steps of 8 from -8 (quiet), and the logger's start at 0: error 16 gives 16
  // / 8 + 1 = 3, info 32 gives 5, trace 56 gives 8. Values outside that range are clamped.
  const int level = std::clamp(AFFmpegLevel / 8 + 1, 0, 8);
  if (FFLogger) FFLogger->Log(this, static_cast<TLogLevel>(level), AText);
}

// ---------------------------------------------------------------------------

TFFDecoder::TFFDecoder(TComponent *AOwner) : TCustomDecoder(AOwner) {
  TOptionDef *row = FOptionEnd;
  row->name = "autorotate";
  row->type_ = OPT_TYPE_BOOL;
  row->flags = 0;
  row->u.dst_ptr = &FAutoRotate;
  row->help = "automatically rotate video";
  FOptionEnd = row + 1;
  *FOptionEnd = TOptionDef{};
  FBytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(FSampleFormat));
  // With the defaults, 2 bytes per sample * 44100 * 2 channels = 176400 bytes per second.
  FBytesPerSecond = FBytesPerSample * FSampleRate * FChannels;
  FWorkBytesPerSample = FBytesPerSample;
  FWorkBytesPerSecond = FBytesPerSecond;
}

TFFDecoder::~TFFDecoder() {
  av_free(FPictureBuf);
  FPictureBuf = nullptr;
  av_free(FAudioBuf);
  FAudioBuf = nullptr;
  av_freep(&FResampleBuf);
  av_frame_free(&FVideoFrame);
  av_frame_free(&FFilterFrame);
  av_frame_free(&FAudioFrame);
  avfilter_graph_free(&FFilterGraph);
  // The base destructor's CloseFile is the base one: the state this class
  // owns goes here.
  try {
    CloseFile();
  } catch (...) {
  }
}

void TFFDecoder::RefreshStreamInfo() { TCustomDecoder::RefreshStreamInfo(); }

void TFFDecoder::ResetVideoState() {
  // The last position moves to FPrevPTS before the rest is cleared. FLastPTS itself is kept here,
  // and CloseFile clears it after this call, so even a close leaves the old position in FPrevPTS.
  if (FLastPTS != AV_NOPTS_VALUE) FPrevPTS = FLastPTS;
  FFrameIndex = FPictureIndex = FKeyFrameIndex = -1;
  FFrameReady = FFrameDecoded = FNeedFlush = false;
  FDecodedCount = 0;
  FVideoPTS = FVideoDTS = FFramePTS = AV_NOPTS_VALUE;
  FWidth = FHeight = FPixFmt = -1;
  FSkipCount = 0;
  FFilterDesc.clear();
  avfilter_graph_free(&FFilterGraph);
}

void TFFDecoder::ResetAudioState() {
  // The working format falls back to the output format. The sample buffers stay allocated; only
  // their position and length return to zero.
  FWorkChannels = FChannels;
  FWorkSampleRate = FSampleRate;
  FWorkSampleFormat = FSampleFormat;
  FWorkBytesPerSample = FBytesPerSample;
  FWorkBytesPerSecond = FBytesPerSecond;
  FAudioPTS = FAudioNextPTS = FAudioStartPTS = AV_NOPTS_VALUE;
  FAudioFrameIndex = -1;
  FAudioBufPos = FAudioBufLen = FAudioSamples = 0;
  FAudioLastPTS = AV_NOPTS_VALUE;
}

void TFFDecoder::CloseFile() {
  ResetVideoState();
  ResetAudioState();
  FCurrentStreamIndex = -1;
  FFrameRate = AVRational{0, 0};
  FVideoEOF = FVideoInputEOF = false;
  FLastPTS = AV_NOPTS_VALUE;
  FAudioBufState = {};
  FreeResampler();
  // The codec contexts go before the base call gives up the format context whose streams they
  // decode.
  if (FVideoCodecContext) avcodec_free_context(&FVideoCodecContext);
  if (FAudioCodecContext) avcodec_free_context(&FAudioCodecContext);
  FVideoStreamIndex = FAudioStreamIndex = -1;
  TCustomDecoder::CloseFile();
}

void TFFDecoder::FreeResampler() {
  if (FResampler) swr_free(&FResampler);
}

bool TFFDecoder::Seek(uint8_t AFlags, int64_t ATimestamp) {
  std::unique_lock<std::mutex> lk(FContextLock);
  AVFormatContext *ic = FFormatContext;
  if (!ic) {
    lk.unlock();
    DoLog(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  if (!FOwnsContext) {
    lk.unlock();
    static const char *kReadOnly = "file cannot be seeked, handle is readonly.";
    DoLog(AV_LOG_WARNING, kReadOnly);
    throw FFmpegException(kReadOnly);
  }
  if (ic->iformat && ic->iformat->name && strcasecmp(ic->iformat->name, "image2") == 0) {
    lk.unlock();
    DoLog(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
    return false;
  }
  // The owner of an owned context is this decoder, on this thread: the lock
  // is not needed for the rest.
  lk.unlock();
  const std::string cls = ClassName();
  if (ic->pb && FFLogger)
    FFLogger->Log(this, llDebug, Format("%s.%s: current position %" PRId64 " bytes", cls.c_str(), "Seek()",
                                        avio_seek(ic->pb, 0, SEEK_CUR)));

  int64_t target = ATimestamp;
  const int idx = FCurrentStreamIndex;
  // IsVideoStream takes FContextLock, which is one reason the lock had to be released above. A
  // seek to 0 on a video stream aims half a frame interval early, so that the first frame is not
  // missed through rounding.
  if (target == 0 && FFrameRate.den != 0 && idx >= 0 && IsVideoStream(idx))
    target -= GetFrameInterval(FFrameRate) / 2;
  if (!(AFlags & AVSEEK_FLAG_BYTE)) {
    int64_t start;
    if (idx < 0 || static_cast<unsigned>(idx) >= ic->nb_streams) {
      start = ic->start_time;
    } else {
      // Converts microseconds to the stream's own units and adds its start. With a time base of
      // 1/90000, 2000000 becomes 180000, and a start time of 3600 makes the target 183600. Without
      // a current stream the target stays in microseconds, the unit of the context's start time.
      target = av_rescale_q(target, AV_TIME_BASE_Q, ic->streams[idx]->time_base);
      start = ic->streams[idx]->start_time;
    }
    if (start != AV_NOPTS_VALUE) target += start;
  }
  // Frames still buffered in the codecs belong to the old position and would come out after the
  // seek. The flush and the resets happen before the seek is tried, so they also apply when it
  // fails.
  if (FVideoCodecContext) avcodec_flush_buffers(FVideoCodecContext);
  if (FAudioCodecContext) avcodec_flush_buffers(FAudioCodecContext);
  FVideoEOF = FVideoInputEOF = false;
  ResetVideoState();
  ResetAudioState();

  const auto *fi = reinterpret_cast<const FFInputFormat *>(ic->iformat);
  // A demuxer that offers only read_seek2 is sought through avformat_seek_file with an open range
  // on both sides; the others take av_seek_frame.
  const bool seek2 = fi && fi->read_seek2 && !fi->read_seek;
  auto doSeek = [&](int flags) {
    return seek2 ? avformat_seek_file(ic, idx, INT64_MIN, target, INT64_MAX, flags)
                 : av_seek_frame(ic, idx, target, flags);
  };
  int ret = doSeek(AFlags & 0x0F);
  // The second try flips only the direction: flags 5 (backward and any frame) become 4, and 4
  // becomes 5. This helps when no seek point exists on the side asked for first.
  if (ret < 0) ret = doSeek((AFlags & 0x0F) ^ AVSEEK_FLAG_BACKWARD);
  if (ret < 0) {
    if (AFlags & AVSEEK_FLAG_BYTE)
      DoLog(AV_LOG_ERROR, Format("%s.%s: could not seek to position %" PRId64 " bytes", cls.c_str(), "Seek()",
                                 ATimestamp));
    else
      DoLog(AV_LOG_ERROR, Format("%s.%s: could not seek to position %0.3f seconds", cls.c_str(), "Seek()",
                                 static_cast<double>(ATimestamp) / AV_TIME_BASE));
    return false;
  }
  if (ic->pb && FFLogger)
    FFLogger->Log(this, llDebug, Format("%s.%s: seek to position %" PRId64 " bytes", cls.c_str(), "Seek()",
                                        avio_seek(ic->pb, 0, SEEK_CUR)));
  return true;
}

}  // namespace FFDecode
}  // namespace quillon

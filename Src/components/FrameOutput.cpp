#include "FrameOutput.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

#include "AVUtilStubs.h"
#include "FFUtils.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FrameOutput {

// ---------------------------------------------------------------------------
// The registry of live adapters. An event runs with its adapter marked busy;
// an adapter leaves the registry at once when destroyed and then waits until
// no event of it runs.

struct TAdapterAccess {
  static std::mutex &Lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable &Idle() {
    static std::condition_variable c;
    return c;
  }
  // address -> adapter; guarded by Lock()
  static std::unordered_map<uintptr_t, TFrameOutputAdapter *> &Adapters() {
    static auto *m = new std::unordered_map<uintptr_t, TFrameOutputAdapter *>;
    return *m;
  }
  static uint64_t NextSerial() {
    static uint64_t next = 0;  // guarded by Lock()
    return ++next;
  }

  static void Add(TFrameOutputAdapter *a) {
    std::lock_guard<std::mutex> g(Lock());
    a->FSerial = NextSerial();
    Adapters()[reinterpret_cast<uintptr_t>(a)] = a;
  }
  static void Remove(TFrameOutputAdapter *a) {
    std::unique_lock<std::mutex> g(Lock());
    Adapters().erase(reinterpret_cast<uintptr_t>(a));
    Idle().wait(g, [a] { return a->FBusy == 0; });
  }
  // The live adapter at addr (of registration serial when serial is not 0),
  // marked busy; nullptr when there is none. *found gets its serial.
  static TFrameOutputAdapter *Acquire(uintptr_t addr, uint64_t serial, uint64_t *found) {
    std::lock_guard<std::mutex> g(Lock());
    auto it = Adapters().find(addr);
    if (it == Adapters().end()) return nullptr;
    TFrameOutputAdapter *a = it->second;
    if (serial != 0 && a->FSerial != serial) return nullptr;
    ++a->FBusy;
    if (found) *found = a->FSerial;
    return a;
  }
  static void Release(TFrameOutputAdapter *a) {
    std::lock_guard<std::mutex> g(Lock());
    if (--a->FBusy == 0) Idle().notify_all();
  }

  static void SetFrameInfo(TFrameOutputAdapter *a, POutputFrameInfo info) {
    a->FFrameInfo.store(info, std::memory_order_release);
  }
  static void ClearEvents(TFrameOutputAdapter *a) {
    a->FOnWriteHeader = nullptr;
    a->FOnWriteFrame = nullptr;
    a->FOnWriteClose = nullptr;
  }
};

TFrameOutputAdapter::TFrameOutputAdapter(TComponent *AOwner) : TFFBaseComponent(AOwner) {
  TAdapterAccess::Add(this);
}

TFrameOutputAdapter::~TFrameOutputAdapter() {
  TAdapterAccess::Remove(this);
  TAdapterAccess::ClearEvents(this);
}

// ---------------------------------------------------------------------------
// The write routines.

namespace {

thread_local std::string gLastError;

constexpr const char *CInvalidAdapter = "Invalid FrameOutputAdapter\n";

// Text of the system goes to av_log as the argument of "%s".
void LogError(AVFormatContext *s, const std::string &text) {
  if (av_log) av_log(s, AV_LOG_ERROR, "%s", text.c_str());
}

// A pointer-sized number written as decimal digits only (no sign, blank or
// other character); false for anything else, including a number that does
// not fit a pointer.
bool ParseAddress(const char *text, uintptr_t &value) {
  if (!text || !*text) return false;
  uintptr_t v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uintptr_t d = uintptr_t(*p - '0');
    if (v > (UINTPTR_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

TOutputFrameInfo *Info(AVFormatContext *s) { return static_cast<TOutputFrameInfo *>(s->priv_data); }

// Runs an event; an exception it raises is logged, its message kept in the
// record, and AVERROR_EXTERNAL returned in its place.
template <typename F>
int RunEvent(AVFormatContext *s, TOutputFrameInfo *info, F &&event) noexcept {
  std::string msg;
  try {
    event();
    return 0;
  } catch (const Exception &e) {
    msg = e.Message();
  } catch (const std::exception &e) {
    msg = e.what();
  } catch (...) {
    msg = "Unknown exception";
  }
  try {
    LogError(s, msg + "\n");
    gLastError = std::move(msg);
  } catch (...) {
  }
  return AVERROR_EXTERNAL;
}

// The adapter that the header of s found, still live and marked busy, or
// nullptr (logged) when it is gone or no header was written.
TFrameOutputAdapter *AcquireForWrite(AVFormatContext *s, TOutputFrameInfo *info) {
  TFrameOutputAdapter *a = nullptr;
  if (info->AdapterSerial != 0)
    a = TAdapterAccess::Acquire(reinterpret_cast<uintptr_t>(info->Adapter), info->AdapterSerial, nullptr);
  if (!a) LogError(s, CInvalidAdapter);
  return a;
}

}  // namespace

int rawframe_write_header(AVFormatContext *s) {
  try {
    TOutputFrameInfo *info = Info(s);
    const char *url = NotNull(s->url);
    uintptr_t addr = 0;
    if (!ParseAddress(url, addr)) {
      LogError(s, Format("Could not parse FrameOutputAdapter: \"%s\", it should be address of "
                         "FrameOutputAdapter\n",
                         url));
      return AVERROR(EINVAL);
    }
    uint64_t serial = 0;
    TFrameOutputAdapter *a = addr ? TAdapterAccess::Acquire(addr, 0, &serial) : nullptr;
    if (!a || s->nb_streams < 1) {
      if (a) TAdapterAccess::Release(a);
      LogError(s, CInvalidAdapter);
      return AVERROR(EINVAL);
    }
    info->Adapter = a;
    info->AdapterSerial = serial;
    info->FormatContext = s;
    const AVCodecParameters *par = s->streams[0]->codecpar;
    info->PixFmt = par->format;
    info->Width = par->width;
    info->Height = par->height;
    TAdapterAccess::SetFrameInfo(a, info);
    int ret = RunEvent(s, info, [&] {
      if (a->OnWriteHeader()) a->OnWriteHeader()(a);
    });
    // A failed header writes no header: no frame or close event follows.
    if (ret < 0) info->AdapterSerial = 0;
    TAdapterAccess::Release(a);
    return ret;
  } catch (...) {
    return AVERROR(ENOMEM);
  }
}

int rawframe_write_packet(AVFormatContext *s, AVPacket *pkt) {
  TOutputFrameInfo *info = Info(s);
  TFrameOutputAdapter *a = AcquireForWrite(s, info);
  if (!a) return AVERROR(EINVAL);
  ++info->FrameNumber;
  info->Packet = pkt;
  int ret = RunEvent(s, info, [&] {
    if (a->OnWriteFrame()) a->OnWriteFrame()(a, info);
  });
  info->Packet = nullptr;
  TAdapterAccess::Release(a);
  return ret;
}

int rawframe_write_trailer(AVFormatContext *s) {
  TOutputFrameInfo *info = Info(s);
  TFrameOutputAdapter *a = AcquireForWrite(s, info);
  if (!a) return AVERROR(EINVAL);
  int ret = RunEvent(s, info, [&] {
    if (a->OnWriteClose()) a->OnWriteClose()(a);
  });
  TAdapterAccess::Release(a);
  return ret;
}

// ---------------------------------------------------------------------------
// The muxers.

namespace {

FFOutputFormat MakeRawFrameMuxer(const char *name, const char *long_name, const char *mime,
                                 const char *extensions, AVCodecID video_codec) {
  FFOutputFormat f{};
  f.p.name = name;
  f.p.long_name = long_name;
  f.p.mime_type = mime;
  f.p.extensions = extensions;
  f.p.audio_codec = AV_CODEC_ID_NONE;
  f.p.video_codec = video_codec;
  f.p.subtitle_codec = AV_CODEC_ID_NONE;
  f.p.flags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS;
  f.priv_data_size = int(sizeof(TOutputFrameInfo));
  f.flags_internal = FF_OFMT_FLAG_MAX_ONE_OF_EACH;
  f.write_header = rawframe_write_header;
  f.write_packet = rawframe_write_packet;
  f.write_trailer = rawframe_write_trailer;
  return f;
}

FFOutputFormat *Muxers() {
  static FFOutputFormat muxers[5] = {
      MakeRawFrameMuxer("rawh263", "raw H.263 video format", nullptr, "h263", AV_CODEC_ID_H263),
      MakeRawFrameMuxer("rawh264", "raw H.264 video format", nullptr, "h264", AV_CODEC_ID_H264),
      MakeRawFrameMuxer("rawmjpeg", "raw MJPEG video", "video/x-mjpeg", "mjpg,mjpeg", AV_CODEC_ID_MJPEG),
      MakeRawFrameMuxer("rawyuv", "raw YUV video format", nullptr, "yuv", AV_CODEC_ID_RAWVIDEO),
      MakeRawFrameMuxer("rawrgb", "raw RGB video format", nullptr, "rgb", AV_CODEC_ID_RAWVIDEO),
  };
  return muxers;
}

}  // namespace

void RegisterFrameOutputFormats() {
  FFOutputFormat *m = Muxers();
  for (int i = 0; i < 5; ++i) RegisterOutputFormat(&m[i].p);
  // The engine takes an event's message after a failed write through the
  // format registry's hook.
  SetFormatErrorTaker(&TakeFrameOutputError);
}

bool IsFrameOutputFormat(const AVOutputFormat *fmt) {
  if (!fmt) return false;
  FFOutputFormat *m = Muxers();
  for (int i = 0; i < 5; ++i)
    if (fmt == &m[i].p) return true;
  return false;
}

std::string TakeFrameOutputError() {
  std::string r;
  r.swap(gLastError);
  return r;
}

}  // namespace FrameOutput
}  // namespace quillon

// Small helpers around FFmpeg data: FFmpeg's header helpers over the bound
// entry points (error and time-stamp texts), C-array element access, codec and
// dictionary look-ups with display captions, time and duration text, the
// former picture API over the image functions, sample mixing, and the
// process-wide registry of in-process muxers and demuxers together with the
// logging class that format contexts of such formats use.
#pragma once

#include "AVHeaders.h"

#include <cstdint>
#include <string>

namespace quillon {
inline namespace FFUtils {

// ---------------------------------------------------------------------------
// In-process muxer and demuxer records. They mirror libavformat 61's internal
// FFOutputFormat (mux.h) and FFInputFormat (demux.h) of FFmpeg 7.1: libavformat
// reads its callbacks from these records, so the layout must match exactly.

constexpr int FF_OFMT_FLAG_ALLOW_FLUSH = 1 << 1;
constexpr int FF_OFMT_FLAG_MAX_ONE_OF_EACH = 1 << 2;
constexpr int FF_OFMT_FLAG_ONLY_DEFAULT_CODECS = 1 << 3;
constexpr int FF_INFMT_FLAG_INIT_CLEANUP = 1 << 0;

extern "C" {

struct FFOutputFormat {
  AVOutputFormat p;
  int priv_data_size;
  int flags_internal;
  int (*write_header)(AVFormatContext *);
  int (*write_packet)(AVFormatContext *, AVPacket *pkt);
  int (*write_trailer)(AVFormatContext *);
  int (*interleave_packet)(AVFormatContext *s, AVPacket *pkt, int flush, int has_packet);
  int (*query_codec)(enum AVCodecID id, int std_compliance);
  void (*get_output_timestamp)(AVFormatContext *s, int stream, int64_t *dts, int64_t *wall);
  int (*control_message)(AVFormatContext *s, int type, void *data, size_t data_size);
  int (*write_uncoded_frame)(AVFormatContext *, int stream_index, AVFrame **frame, unsigned flags);
  int (*get_device_list)(AVFormatContext *s, AVDeviceInfoList *device_list);
  int (*init)(AVFormatContext *);
  void (*deinit)(AVFormatContext *);
  int (*check_bitstream)(AVFormatContext *s, AVStream *st, const AVPacket *pkt);
};

struct FFInputFormat {
  AVInputFormat p;
  enum AVCodecID raw_codec_id;
  int priv_data_size;
  int flags_internal;
  int (*read_probe)(const AVProbeData *);
  int (*read_header)(AVFormatContext *);
  int (*read_packet)(AVFormatContext *, AVPacket *pkt);
  int (*read_close)(AVFormatContext *);
  int (*read_seek)(AVFormatContext *, int stream_index, int64_t timestamp, int flags);
  int64_t (*read_timestamp)(AVFormatContext *s, int stream_index, int64_t *pos, int64_t pos_limit);
  int (*read_play)(AVFormatContext *);
  int (*read_pause)(AVFormatContext *);
  int (*read_seek2)(AVFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                    int flags);
  int (*get_device_list)(AVFormatContext *s, AVDeviceInfoList *device_list);
};

}  // extern "C"

// Sizes and offsets as libavformat 61 (FFmpeg 7.1) lays them out on x86_64.
static_assert(sizeof(AVOutputFormat) == 64 && sizeof(FFOutputFormat) == 168);
static_assert(offsetof(FFOutputFormat, write_header) == 72 &&
              offsetof(FFOutputFormat, check_bitstream) == 160);
static_assert(sizeof(AVInputFormat) == 56 && sizeof(FFInputFormat) == 152);
static_assert(offsetof(FFInputFormat, read_probe) == 72 &&
              offsetof(FFInputFormat, get_device_list) == 144);

// ---------------------------------------------------------------------------
// FFmpeg's header helpers, written over the bound entry points. The headers
// give av_err2str, av_ts2str and av_ts2timestr as macros over C compound
// literals and inline functions that call the libraries directly; here each
// fills a buffer in a temporary on the caller's stack (no allocation), so that
// like FFmpeg's own the result is used only inside the full expression that
// makes it, as an argument of a call:
//   av_log(ctx, AV_LOG_ERROR, "Error: %s\n", av_err2str(ret));
// The headers' other inline helpers (av_q2d, av_make_q, av_inv_q, av_cmp_q,
// av_x_if_null, av_clip, FFMIN ...) call nothing and serve as they stand.

#undef av_err2str
#undef av_ts2str
#undef av_ts2timestr
#undef AV_TIME_BASE_Q

// The time base of microsecond values.
inline constexpr AVRational AV_TIME_BASE_Q{1, AV_TIME_BASE};

struct TErrorString {
  char str[AV_ERROR_MAX_STRING_SIZE];
};
struct TTimestampString {
  char str[AV_TS_MAX_STRING_SIZE];
};

// FFmpeg's text for an error code; "Error number %d occurred" for a code it
// does not know or while libavutil is not bound.
TErrorString ErrorString(int errnum) noexcept;
// A time stamp as a number, "NOPTS" for AV_NOPTS_VALUE.
TTimestampString TimestampString(int64_t ts) noexcept;
// A time stamp as seconds in time base tb, "NOPTS" for AV_NOPTS_VALUE.
TTimestampString TimestampTimeString(int64_t ts, AVRational tb) noexcept;
inline TTimestampString TimestampTimeString(int64_t ts, const AVRational *tb) noexcept {
  return TimestampTimeString(ts, *tb);
}

#define av_err2str(errnum) (::quillon::FFUtils::ErrorString(errnum).str)
#define av_ts2str(ts) (::quillon::FFUtils::TimestampString(ts).str)
// (The time base may be written in braces: av_ts2timestr(ts, AVRational{1, 1000}).)
#define av_ts2timestr(ts, ...) (::quillon::FFUtils::TimestampTimeString((ts), (__VA_ARGS__)).str)

// The text itself, or ifnull for a nil text (a %s argument is never nil).
inline const char *NotNull(const char *s, const char *ifnull = "") noexcept { return s ? s : ifnull; }

// ---------------------------------------------------------------------------
// Element access into C arrays (no bounds check). PPtrIdx gives the value of
// element i, PtrIdx its address. AV_RL32 / AV_RL64 (little-endian reads from
// an unaligned address) are libavutil's own inline macros from intreadwrite.h.

template <class T>
inline T PPtrIdx(T *p, int i) { return p[i]; }
template <class T>
inline T *PtrIdx(T *p, int i) { return p + i; }

// ---------------------------------------------------------------------------
// The picture record of FFmpeg's former picture API.
struct TAVPicture {
  uint8_t *data[8];
  int linesize[8];
};
using PAVPicture = TAVPicture *;

using TAudioVolume = uint8_t;  // 0 .. 128, 128 = full volume

// The dictionary's value for key (no look-up flags), or def when the key is
// absent. FFmpeg's text is UTF-8 whichever way utf8 says.
std::string GetMetaValue(const AVDictionary *dict, const std::string &key, bool utf8,
                         const std::string &def = std::string());
// Display name of the parameters' codec: "none", the descriptor's short name
// (with the long name in brackets when long_name), else the encoder or
// decoder's name, else "unknown_codec".
std::string GetCodecName(const AVCodecParameters *par, bool encoder, bool long_name);

std::string AVMediaTypeCaption(int t);
std::string AVPictureTypeCaption(int t);
// Microseconds per frame of a frame rate; 40000 when the rate is not set.
int64_t GetFrameInterval(AVRational rate);
// "hh:mm:ss.zzz" (hours not limited to 24), "N/A" for AV_NOPTS_VALUE.
std::string DurationToStr(int64_t us);
std::string DurationToStr(int64_t ts, AVRational tb);

int av_picture_copy(TAVPicture *dst, const TAVPicture *src, AVPixelFormat pix_fmt, int width,
                    int height);
int avpicture_fill(TAVPicture *pic, const uint8_t *buf, AVPixelFormat pix_fmt, int width, int height);
int avpicture_get_size(AVPixelFormat pix_fmt, int width, int height);

// The registry of in-process formats. Records belong to their registrants and
// must outlive their registration; the same record (by name pointer) keeps
// its index. A record is refused with AVERROR(ENOSYS), and the reason logged,
// unless the loaded libavformat has the major and minor version whose
// internal records FFOutputFormat and FFInputFormat mirror (the build's).
int RegisterInputFormat(const AVInputFormat *fmt);
int RegisterOutputFormat(const AVOutputFormat *fmt);
const AVInputFormat *FindInputFormat(const char *name);
const AVOutputFormat *FindOutputFormat(const char *name);
// Empties both registries (the records are left alone); module end.
void ClearFormatRegistry();

// The logging class of format contexts whose format comes from the registry.
const AVClass *GetCustomFormatContextClass();

// The text an in-process format's write routine keeps for the calling thread
// when it fails with AVERROR_EXTERNAL (an application event of it raised).
// The module that registers such formats installs the routine that hands
// that text over and forgets it; TakeFormatError is "" without one.
using TFormatErrorTaker = std::string (*)();
void SetFormatErrorTaker(TFormatErrorTaker ATaker);
std::string TakeFormatError();

// Mixes len bytes of samples from src into dst at volume (0 does nothing).
void MixAudioU8(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume);
void MixAudioS16(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume);
void MixAudioS32(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume);

}  // namespace FFUtils
}  // namespace quillon

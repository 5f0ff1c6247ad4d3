/*
 * Wraps FFmpeg calls and data in helpers that return text, numbers or mixed samples, and keeps two
 * process-wide lists of in-process formats. Registration checks the loaded libavformat version
 * first, then adds the record under one mutex that look-ups, clearing and the class iteration also
 * take. The custom logging class walks those same lists to show FFmpeg the private classes of
 * registered formats. The text helpers build their results in local storage, and some entry points
 * are tested for null before use because the libraries are bound at run time.
 */
#include "FFUtils.h"

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace quillon {
inline namespace FFUtils {

namespace {

// Cuts spaces and control characters from both ends. The cast to unsigned keeps UTF-8 bytes from
// 0x80 up, which would compare as negative where char is signed.
std::string Trim(const char *s) {
  if (!s) return std::string();
  const char *b = s;
  while (*b && static_cast<unsigned char>(*b) <= ' ') ++b;
  const char *e = b + std::strlen(b);
  while (e > b && static_cast<unsigned char>(e[-1]) <= ' ') --e;
  return std::string(b, e);
}

std::string NameWithLong(const char *name, const char *long_name, bool with_long) {
  std::string result = name ? name : "";
  if (with_long) {
    std::string l = Trim(long_name);
    if (!l.empty()) result += "(" + l + ")";
  }
  return result;
}

}  // namespace

TErrorString ErrorString(int errnum) noexcept {
  TErrorString r{};
  // A negative result means FFmpeg has no text for the code, so the fallback below overwrites
  // whatever was put in the buffer.
  if (av_strerror && av_strerror(errnum, r.str, sizeof r.str) >= 0) return r;
  // FFmpeg's own text for a code it does not know.
  static constexpr char kHead[] = "Error number ";
  static constexpr char kTail[] = " occurred";
  char *p = std::copy(kHead, kHead + sizeof kHead - 1, r.str);
  p = std::to_chars(p, r.str + sizeof r.str, errnum).ptr;
  // One byte is held back for the terminator. The longest text, for -2147483648, has 13 + 11 + 9 =
  // 33 characters, so the tail fits whole.
  const size_t room = static_cast<size_t>(r.str + sizeof r.str - 1 - p);
  const size_t n = std::min(room, sizeof kTail - 1);
  *std::copy(kTail, kTail + n, p) = '\0';
  return r;
}

TTimestampString TimestampString(int64_t ts) noexcept {
  TTimestampString r{};
  if (ts == AV_NOPTS_VALUE) {
    // Six bytes take the terminating zero along with the five letters.
    std::memcpy(r.str, "NOPTS", 6);
  } else {
    *std::to_chars(r.str, r.str + sizeof r.str - 1, ts).ptr = '\0';
  }
  return r;
}

TTimestampString TimestampTimeString(int64_t ts, AVRational tb) noexcept {
  TTimestampString r{};
  if (av_ts_make_time_string2) {
    av_ts_make_time_string2(r.str, ts, tb);
  } else if (ts == AV_NOPTS_VALUE) {
    std::memcpy(r.str, "NOPTS", 6);
  } else {
    // General format with precision 6 writes like %.6g: ts 12345 in time base 1/1000 gives
    // "12.345". The size leaves room for the terminator, and a failed conversion leaves an empty
    // string.
    const auto res = std::to_chars(r.str, r.str + sizeof r.str - 1, av_q2d(tb) * static_cast<double>(ts),
                                   std::chars_format::general, 6);
    *(res.ec == std::errc() ? res.ptr : r.str) = '\0';
  }
  return r;
}

std::string GetMetaValue(const AVDictionary *dict, const std::string &key, bool /*utf8*/,
                         const std::string &def) {
  // Text is UTF-8 on this platform whichever way the caller asks for it.
  const AVDictionaryEntry *e = av_dict_get(dict, key.c_str(), nullptr, 0);
  // With no flags the key must match in full but letter case is ignored. An entry without a value
  // counts as absent.
  return e && e->value ? std::string(e->value) : def;
}

// par must not be null. The descriptor comes first because it exists without any compiled-in
// codec; the encoder or decoder search is only a fallback for ids that have none.
std::string GetCodecName(const AVCodecParameters *par, bool encoder, bool long_name) {
  if (par->codec_id == AV_CODEC_ID_NONE) return "none";
  if (const AVCodecDescriptor *d = avcodec_descriptor_get(par->codec_id))
    return NameWithLong(d->name, d->long_name, long_name);
  av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n",
         static_cast<unsigned>(par->codec_id));
  const AVCodec *c = encoder ? avcodec_find_encoder(par->codec_id) : avcodec_find_decoder(par->codec_id);
  if (c) return NameWithLong(c->name, c->long_name, long_name);
  return "unknown_codec";
}

// The cases follow the values of FFmpeg's AVMediaType; its unknown type, -1, reaches the default.
std::string AVMediaTypeCaption(int t) {
  switch (t) {
    case 0: return "Video";
    case 1: return "Audio";
    case 2: return "Data";
    case 3: return "Subtitle";
    case 4: return "Attachment";
    default: return "Unknown";
  }
}

std::string AVPictureTypeCaption(int t) {
  switch (t) {
    case 1: return "Intra";
    case 2: return "Predicted";
    case 3: return "Bi-dir predicted";
    case 4: return "S(GMC)-VOP MPEG4";
    case 5: return "Switching Intra";
    case 6: return "Switching Predicted";
    case 7: return "BI type";
    default: return "Unknown";
  }
}

int64_t GetFrameInterval(AVRational rate) {
  // Widened to 64 bits before multiplying, and the division truncates: 30000/1001 gives 1000000 *
  // 1001 / 30000 = 33366. A zero in either field counts as not set.
  if (rate.num != 0 && rate.den != 0) return int64_t(1000000) * rate.den / rate.num;
  return 1000000 / 25;
}

std::string DurationToStr(int64_t us) {
  if (us == AV_NOPTS_VALUE) return "N/A";
  // Round to the nearest millisecond, away from zero at the half.
  if (us >= 0) {
    // Values too close to the limit are left unrounded, since adding 500 would overflow. For
    // example 3723004600 becomes 3723005100, which splits into 3723 seconds and 5100 microseconds
    // and prints as "01:02:03.005".
    if (us <= INT64_MAX - 500) us += 500;
  } else if (us >= INT64_MIN + 1 + 500) {
    us -= 500;
  }
  int64_t seconds = us / 1000000;
  int64_t r = us % 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2lld:%.2lld:%.2lld.%.3lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(r * 1000 / 1000000));
  return buf;
}

std::string DurationToStr(int64_t ts, AVRational tb) {
  // AV_NOPTS_VALUE must pass unscaled so that the overload below still recognises it; a time base
  // already in microseconds needs no scaling.
  if (ts != AV_NOPTS_VALUE && !(tb.num == 1 && tb.den == 1000000))
    ts = av_rescale_q(ts, tb, AV_TIME_BASE_Q);
  return DurationToStr(ts);
}

int av_picture_copy(TAVPicture *dst, const TAVPicture *src, AVPixelFormat pix_fmt, int width,
                    int height) {
  av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t *const *>(src->data), src->linesize,
                pix_fmt, width, height);
  return 0;
}

// Sets plane pointers into buf and copies no pixels, so buf must outlive the use of pic. The
// alignment of 1 has to stay the same as in avpicture_get_size, or a buffer sized there would not
// fit the layout made here.
int avpicture_fill(TAVPicture *pic, const uint8_t *buf, AVPixelFormat pix_fmt, int width, int height) {
  return av_image_fill_arrays(pic->data, pic->linesize, buf, pix_fmt, width, height, 1);
}

int avpicture_get_size(AVPixelFormat pix_fmt, int width, int height) {
  return av_image_get_buffer_size(pix_fmt, width, height, 1);
}

// ---------------------------------------------------------------------------
// Registry. Registration happens on one thread before use, but lookups come
// from any transcoder thread (and FFmpeg's option walk), so it is locked.

namespace {

// The mutex and both lists are function-local statics, built on first use, so registration works
// even from another unit's static initialisation.
std::mutex &RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<const AVInputFormat *> &Demuxers() {
  static std::vector<const AVInputFormat *> v;
  return v;
}
std::vector<const AVOutputFormat *> &Muxers() {
  static std::vector<const AVOutputFormat *> v;
  return v;
}

// In-process formats are records that libavformat reads by the layout of
// its internal FFOutputFormat and FFInputFormat, which may change with any
// minor version: the loaded library must be the major and minor version the
// mirrors were written for. Returns 0, or AVERROR(ENOSYS) with the reason
// logged.
int CheckFormatLayout(const char *kind, const char *name) {
  char why[160];
  if (!avformat_version) {
    std::snprintf(why, sizeof why, "libavformat is not loaded");
  } else {
    const unsigned v = avformat_version();
    // The micro version is not compared, as only a major or minor change is taken to alter the
    // internal records.
    if (AV_VERSION_MAJOR(v) == LIBAVFORMAT_VERSION_MAJOR && AV_VERSION_MINOR(v) == LIBAVFORMAT_VERSION_MINOR)
      return 0;
    std::snprintf(why, sizeof why, "it is laid out for libavformat %d.%d, the loaded libavformat is %u.%u.%u",
                  LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, AV_VERSION_MAJOR(v), AV_VERSION_MINOR(v),
                  AV_VERSION_MICRO(v));
  }
  // Logging goes through a bound entry point too, so it is skipped when libavutil is not bound;
  // the error code is returned either way.
  if (av_log)
    av_log(nullptr, AV_LOG_ERROR, "Cannot register the in-process %s '%s': %s.\n", kind, NotNull(name, "(null)"),
           why);
  return AVERROR(ENOSYS);
}

// Returns the record's index in its list, or a negative error. Duplicates are recognised by the
// name pointer, not the text: two records with equal names at different addresses are both listed,
// and FindIn then returns the earlier one.
template <class F>
int RegisterIn(std::vector<const F *> &list, const F *fmt, const char *kind) {
  if (int ret = CheckFormatLayout(kind, fmt->name); ret < 0) return ret;
  std::lock_guard<std::mutex> g(RegistryLock());
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->name == fmt->name) return static_cast<int>(i);
  list.push_back(fmt);
  return static_cast<int>(list.size() - 1);
}

// Compares the text of names. The lock covers only the search, so the returned pointer relies on
// the registrant keeping the record alive.
template <class F>
const F *FindIn(const std::vector<const F *> &list, const char *name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(RegistryLock());
  for (const F *f : list)
    if (f->name && std::strcmp(f->name, name) == 0) return f;
  return nullptr;
}

}  // namespace

int RegisterInputFormat(const AVInputFormat *fmt) { return RegisterIn(Demuxers(), fmt, "demuxer"); }
int RegisterOutputFormat(const AVOutputFormat *fmt) { return RegisterIn(Muxers(), fmt, "muxer"); }
const AVInputFormat *FindInputFormat(const char *name) { return FindIn(Demuxers(), name); }
const AVOutputFormat *FindOutputFormat(const char *name) { return FindIn(Muxers(), name); }

// Indexes handed out earlier lose their meaning here, as later registrations count from 0 again.
void ClearFormatRegistry() {
  std::lock_guard<std::mutex> g(RegistryLock());
  Demuxers().clear();
  Muxers().clear();
}

// ---------------------------------------------------------------------------
// The custom format-context class.

namespace {

extern "C" const char *CustomItemName(void *obj) {
  auto *s = static_cast<AVFormatContext *>(obj);
  if (s->iformat) return s->iformat->name;
  if (s->oformat) return s->oformat->name;
  return "NULL";
}

extern "C" AVClassCategory CustomGetCategory(void *obj) {
  auto *s = static_cast<AVFormatContext *>(obj);
  return s->iformat ? AV_CLASS_CATEGORY_DEMUXER : AV_CLASS_CATEGORY_MUXER;
}

// Yields the private data first, then the I/O context, then null. Private data is offered only
// when the format has a priv_class, because FFmpeg expects each child to begin with an AVClass
// pointer. If there is none, a null prev goes straight on to pb.
extern "C" void *CustomChildNext(void *obj, void *prev) {
  auto *s = static_cast<AVFormatContext *>(obj);
  if (!prev && s->priv_data &&
      ((s->iformat && s->iformat->priv_class) || (s->oformat && s->oformat->priv_class)))
    return s->priv_data;
  if (s->pb && s->pb->av_class && prev != s->pb) return s->pb;
  return nullptr;
}

// The iteration state keeps a position in its low 16 bits and a phase above:
// 0 walks the muxers, 1 the demuxers, 2 is the end.
extern "C" const AVClass *CustomChildClassIterate(void **iter) {
  // The caller starts with a null state, which is phase 0 at position 0. A state of 0x10003 means
  // phase 1, continuing at demuxer 3. The lock is held for one step, not for the whole walk.
  uintptr_t state = reinterpret_cast<uintptr_t>(*iter);
  uintptr_t pos = state & 0xFFFF;
  uintptr_t phase = state >> 16;
  std::lock_guard<std::mutex> g(RegistryLock());
  if (phase == 0) {
    const auto &m = Muxers();
    for (uintptr_t i = pos; i < m.size(); ++i) {
      if (m[i]->priv_class) {
        // The stored position is the next one to look at. Above 0xFFFF it would spill into the
        // phase bits.
        QUILLON_ASSERT(i + 1 <= 0xFFFF, "FFUtils");
        *iter = reinterpret_cast<void *>(i + 1);
        return m[i]->priv_class;
      }
    }
    // With no muxer class left, the same call goes on to the demuxers from their start, so null is
    // returned only when both lists are exhausted.
    phase = 1;
    pos = 0;
  }
  if (phase == 1) {
    const auto &d = Demuxers();
    for (uintptr_t i = pos; i < d.size(); ++i) {
      if (d[i]->priv_class) {
        QUILLON_ASSERT(i + 1 <= 0xFFFF, "FFUtils");
        *iter = reinterpret_cast<void *>((uintptr_t(1) << 16) | (i + 1));
        return d[i]->priv_class;
      }
    }
  }
  *iter = reinterpret_cast<void *>(uintptr_t(2) << 16);
  return nullptr;
}

// Has no options of its own; options are reached through the child callbacks.
const AVClass kCustomFormatContextClass = {
    /* class_name */ "CustomFormatContext",
    /* item_name */ CustomItemName,
    /* option */ nullptr,
    /* version */ AV_VERSION_INT(59, 8, 100),
    /* log_level_offset_offset */ 0,
    /* parent_log_context_offset */ 0,
    /* category */ AV_CLASS_CATEGORY_MUXER,
    /* get_category */ CustomGetCategory,
    /* query_ranges */ nullptr,
    /* child_next */ CustomChildNext,
    /* child_class_iterate */ CustomChildClassIterate,
};

}  // namespace

const AVClass *GetCustomFormatContextClass() { return &kCustomFormatContextClass; }

namespace {
std::atomic<TFormatErrorTaker> gFormatErrorTaker{nullptr};
}  // namespace

void SetFormatErrorTaker(TFormatErrorTaker ATaker) { gFormatErrorTaker.store(ATaker); }

std::string TakeFormatError() {
  // Loaded once, so the pointer tested is the one called even if another thread replaces it in
  // between.
  const TFormatErrorTaker taker = gFormatErrorTaker.load();
  return taker ? taker() : std::string();
}

// ---------------------------------------------------------------------------
// Mixing.

namespace {

// Maps the sum of two unsigned samples, each centred on 128, back to one sample by removing the
// extra 128 and limiting to 0..254. Two silent samples give 256 and map to 128; 200 + 200 = 400
// maps to 254.
struct MixTableU8 {
  uint8_t v[512];
  constexpr MixTableU8() : v() {
    for (int i = 0; i < 512; ++i) {
      int x = i - 128;
      v[i] = static_cast<uint8_t>(x < 0 ? 0 : (x > 254 ? 254 : x));
    }
  }
};
constexpr MixTableU8 kMixU8;

template <class T>
inline T Clip(int64_t v) {
  constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}

// Adds scaled source samples to dst and limits the sum to the range of T. Bytes past the last
// whole sample stay untouched. For 16 bits at volume 64, 30000 scales to 15000, and with 20000 in
// dst the sum 35000 becomes 32767.
template <class T>
void MixSigned(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume) {
  if (volume == 0) return;
  if (volume > 128) volume = 128;
  uint32_t n = len / sizeof(T);
  for (uint32_t i = 0; i < n; ++i) {
    T s, d;
    // Copied through memcpy because the byte buffers need not be aligned for T.
    std::memcpy(&s, src + i * sizeof(T), sizeof(T));
    std::memcpy(&d, dst + i * sizeof(T), sizeof(T));
    // 64-bit arithmetic keeps both the product with the volume and the later sum from overflowing,
    // even for 32-bit samples.
    int64_t sv = volume == 128 ? int64_t(s) : int64_t(s) * volume / 128;
    T r = Clip<T>(sv + d);
    std::memcpy(dst + i * sizeof(T), &r, sizeof(T));
  }
}

}  // namespace

void MixAudioU8(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume) {
  if (volume == 0) return;
  if (volume > 128) volume = 128;  // above full volume the table index would leave the table
  if (volume == 128) {
    for (uint32_t i = 0; i < len; ++i) dst[i] = kMixU8.v[dst[i] + src[i]];
  } else {
    // Only the distance from the centre is scaled, then 128 is added to form the table index. With
    // src 228, volume 64 and dst 140 this is 50 + 140 + 128 = 318, which maps to 190.
    for (uint32_t i = 0; i < len; ++i)
      dst[i] = kMixU8.v[(int(src[i]) - 128) * volume / 128 + dst[i] + 128];
  }
}

void MixAudioS16(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume) {
  MixSigned<int16_t>(src, dst, len, volume);
}

void MixAudioS32(const uint8_t *src, uint8_t *dst, uint32_t len, TAudioVolume volume) {
  MixSigned<int32_t>(src, dst, len, volume);
}

}  // namespace FFUtils
}  // namespace quillon

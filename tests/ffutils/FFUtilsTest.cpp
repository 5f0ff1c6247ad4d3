// FFmpeg helpers and the in-process format registry.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "FFmpegLoad.h"
#include "Startup.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// Process-wide setup for the tests below: the foundation starts first, then FFmpeg is loaded,
// because the helpers and the registry call FFmpeg through function pointers. If loading fails,
// the fatal assertion keeps GoogleTest from running the tests. The registry, these pointers and
// the log callback are shared by the whole process, so a test that changes them puts them back or
// clears them.
class FFUtilsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    StartFoundation();
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
  void TearDown() override { StopFoundation(); }
};
// The initialiser registers the environment before main runs. GoogleTest owns the object and
// deletes it, so nothing here may.
const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new FFUtilsEnv);

// Halves round up, and rounding comes before the split into fields so that it can carry: 999999600
// us is 16 min 39.9996 s, which must give 00:16:40.000 and not a seconds field of 40 beside 39
// minutes' worth of others or a four-digit millisecond part.
TEST(FFUtils, DurationToStrRoundsToTheMillisecond) {
  const struct {
    int64_t us;
    const char *text;
  } cases[] = {
      {0, "00:00:00.000"},
      {499, "00:00:00.000"},
      {500, "00:00:00.001"},
      {3723456789LL, "01:02:03.457"},
      {999995000LL, "00:16:39.995"},
      {999999600LL, "00:16:40.000"},
      {int64_t(100) * 3600 * 1000000, "100:00:00.000"},
      {AV_NOPTS_VALUE, "N/A"},
  };
  for (const auto &c : cases) EXPECT_EQ(DurationToStr(c.us), c.text) << c.us;
  // INT64_MAX microseconds is 2562047788 hours, more than a signed 32-bit integer holds. Adding
  // half a millisecond to this input before dividing would overflow as well.
  EXPECT_EQ(DurationToStr(INT64_MAX).substr(0, 3), "256");  // no wrap of the hours
  // With a time base the value counts ticks: 90 ticks of 1/90 s are one second. AV_NOPTS_VALUE
  // must be recognised as such and not rescaled into a time.
  EXPECT_EQ(DurationToStr(90, AVRational{1, 90}), "00:00:01.000");
  EXPECT_EQ(DurationToStr(AV_NOPTS_VALUE, AVRational{1, 90}), "N/A");
  EXPECT_EQ(DurationToStr(1500, AVRational{1, 1000000}), "00:00:00.002");
}

TEST(FFUtils, FrameIntervalAndCaptions) {
  // The interval is in microseconds with the fraction dropped: 1001/30000 s is 33366.67 us, giving
  // 33366. A rate with a zero numerator or denominator yields 40000 us, the interval of 25 frames
  // per second.
  EXPECT_EQ(GetFrameInterval(AVRational{30000, 1001}), 33366);
  EXPECT_EQ(GetFrameInterval(AVRational{0, 0}), 40000);
  EXPECT_EQ(GetFrameInterval(AVRational{25, 0}), 40000);
  EXPECT_EQ(AVMediaTypeCaption(AVMEDIA_TYPE_SUBTITLE), "Subtitle");
  EXPECT_EQ(AVMediaTypeCaption(-1), "Unknown");
  EXPECT_EQ(AVPictureTypeCaption(AV_PICTURE_TYPE_B), "Bi-dir predicted");
  EXPECT_EQ(AVPictureTypeCaption(0), "Unknown");
}

// FFmpeg's header helpers: the texts FFmpeg's own give, made on the stack, and
// usable straight as printf arguments.
TEST(FFUtils, HeaderHelpersGiveFFmpegsTexts) {
  EXPECT_STREQ(av_err2str(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_STREQ(av_err2str(AVERROR_EOF), "End of file");
  EXPECT_STREQ(av_err2str(-123456789), "Error number -123456789 occurred");
  EXPECT_STREQ(av_ts2str(AV_NOPTS_VALUE), "NOPTS");
  // One above AV_NOPTS_VALUE, which is INT64_MIN: just the exact marker may turn into "NOPTS", its
  // neighbour prints as a number.
  EXPECT_STREQ(av_ts2str(INT64_MIN + 1), "-9223372036854775807");
  EXPECT_STREQ(av_ts2str(0), "0");
  const AVRational ms{1, 1000};
  // The time base is accepted both by pointer and by value, so the calls here alternate between
  // the two forms.
  EXPECT_STREQ(av_ts2timestr(1500, &ms), "1.5");
  EXPECT_STREQ(av_ts2timestr(-40, ms), "-0.04");
  EXPECT_STREQ(av_ts2timestr(AV_NOPTS_VALUE, &ms), "NOPTS");
  static_assert(AV_TIME_BASE_Q.num == 1 && AV_TIME_BASE_Q.den == AV_TIME_BASE);
  EXPECT_EQ(av_rescale_q(3, AVRational{1, 2}, AV_TIME_BASE_Q), 1500000);
  char line[128];
  // Three helper results live in one call, so each needs its own buffer that lasts until the call
  // returns.
  std::snprintf(line, sizeof line, "%s|%s|%s", av_err2str(AVERROR(EAGAIN)), av_ts2str(7),
                av_ts2timestr(90000, AVRational{1, 90000}));
  EXPECT_STREQ(line, "Resource temporarily unavailable|7|1");
  EXPECT_STREQ(NotNull(nullptr), "");
  EXPECT_STREQ(NotNull(nullptr, "(null)"), "(null)");
  EXPECT_STREQ(NotNull("x", "(null)"), "x");
}

// Without libavutil bound the error text still says what FFmpeg's fallback says.
TEST(FFUtils, HeaderHelpersWithoutLibavutil) {
  // The bound function pointers are saved and cleared for the three calls below. They go back
  // before the checks, since later tests need them. Each result is copied into a string because
  // the helper's buffer ends with its statement.
  auto strerror_fn = av_strerror;
  auto timestr_fn = av_ts_make_time_string2;
  av_strerror = nullptr;
  av_ts_make_time_string2 = nullptr;
  // This spells INT_MIN: the literal 2147483648 does not fit an int, so it cannot simply be
  // negated.
  const std::string err = av_err2str(-2147483647 - 1);
  const std::string t1 = av_ts2timestr(1500, AVRational{1, 1000});
  const std::string t2 = av_ts2timestr(AV_NOPTS_VALUE, AVRational{1, 1000});
  av_strerror = strerror_fn;
  av_ts_make_time_string2 = timestr_fn;
  EXPECT_EQ(err, "Error number -2147483648 occurred");
  EXPECT_EQ(t1, "1.5");
  EXPECT_EQ(t2, "NOPTS");
}

TEST(FFUtils, CodecNamesAndMetadata) {
  AVCodecParameters par{};
  par.codec_id = AV_CODEC_ID_NONE;
  EXPECT_EQ(GetCodecName(&par, true, true), "none");
  par.codec_id = AV_CODEC_ID_H264;
  EXPECT_EQ(GetCodecName(&par, true, false), "h264");
  EXPECT_EQ(GetCodecName(&par, false, true), "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)");
  par.codec_id = static_cast<AVCodecID>(0x17fff);  // in the enumeration's range, no descriptor
  EXPECT_EQ(GetCodecName(&par, false, false), "unknown_codec");

  AVDictionary *d = nullptr;
  av_dict_set(&d, "title", "Überschrift", 0);
  EXPECT_EQ(GetMetaValue(d, "title", true), "Überschrift");
  EXPECT_EQ(GetMetaValue(d, "artist", true, "n/a"), "n/a");
  av_dict_free(&d);
}

TEST(FFUtils, PictureHelpers) {
  // A 4x2 YUV420P picture has 8 luma bytes and two chroma planes of 2x1, so 8 + 2 + 2 = 12. The
  // second plane therefore starts at offset 8, as checked below.
  EXPECT_EQ(avpicture_get_size(AV_PIX_FMT_YUV420P, 4, 2), 12);
  EXPECT_LT(avpicture_get_size(AV_PIX_FMT_YUV420P, -1, 2), 0);
  std::vector<uint8_t> a(12), b(12, 0);
  // Distinct non-zero bytes, so that a plane left uncopied or misplaced differs from the zeroed
  // target.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i + 1);
  TAVPicture pa{}, pb{};
  // Filling sets pointers into the vector and copies no pixels, so the vectors must outlive the
  // pictures.
  ASSERT_EQ(avpicture_fill(&pa, a.data(), AV_PIX_FMT_YUV420P, 4, 2), 12);
  ASSERT_EQ(avpicture_fill(&pb, b.data(), AV_PIX_FMT_YUV420P, 4, 2), 12);
  EXPECT_EQ(pa.linesize[0], 4);
  EXPECT_EQ(pa.data[1], a.data() + 8);
  av_picture_copy(&pb, &pa, AV_PIX_FMT_YUV420P, 4, 2);
  EXPECT_EQ(a, b);
}

TEST(FFUtils, Mixing) {
  // Unsigned 8-bit: the table tops at 254 and floors at 0.
  const struct {
    // Samples are centred on 128, and volume 128 is full scale. For {200, 100, 128} the offsets 72
    // and -28 add up to 44, giving 172. For {255, 128, 64} the offset 127 is halved to 63, giving
    // 191. Volume 0 leaves the target as it was.
    uint8_t src, dst, vol, out;
  } u8[] = {
      {255, 255, 128, 254}, {128, 128, 128, 128}, {0, 0, 128, 0},   {200, 100, 128, 172},
      {255, 128, 64, 191},  {0, 128, 64, 64},     {77, 99, 0, 99},  {255, 255, 200, 254},
  };
  for (const auto &c : u8) {
    uint8_t d = c.dst;
    MixAudioU8(&c.src, &d, 1, c.vol);
    EXPECT_EQ(d, c.out) << int(c.src) << "+" << int(c.dst) << "@" << int(c.vol);
  }
  int16_t s16src[3] = {30000, -30000, 1001}, s16dst[3] = {10000, -10000, 1};
  // The length is in bytes. 30000 + 10000 exceeds the 16-bit range and saturates at 32767, and the
  // negative pair saturates at -32768.
  MixAudioS16(reinterpret_cast<uint8_t *>(s16src), reinterpret_cast<uint8_t *>(s16dst), 5, 128);
  EXPECT_EQ(s16dst[0], 32767);
  EXPECT_EQ(s16dst[1], -32768);
  EXPECT_EQ(s16dst[2], 1);  // len 5 covers two samples only
  int16_t half = -1001, hd = 0;
  MixAudioS16(reinterpret_cast<uint8_t *>(&half), reinterpret_cast<uint8_t *>(&hd), 2, 64);
  // -1001 * 64 / 128 is -500.5. An arithmetic right shift in place of the division would give
  // -501.
  EXPECT_EQ(hd, -500);  // truncated toward zero
  int32_t s32src[2] = {INT32_MAX, INT32_MIN}, s32dst[2] = {5, -5};
  // Both sums leave the 32-bit range, so they must be formed in a wider type before clamping, or
  // they would wrap.
  MixAudioS32(reinterpret_cast<uint8_t *>(s32src), reinterpret_cast<uint8_t *>(s32dst), 8, 128);
  EXPECT_EQ(s32dst[0], INT32_MAX);
  EXPECT_EQ(s32dst[1], INT32_MIN);
}

// ---------------------------------------------------------------------------
// Registry

struct TestMuxer {
  // Counts how often libavformat calls each muxer callback. The callbacks share one global
  // instance, which a test resets before it relies on the counts.
  int headers = 0, packets = 0, trailers = 0;
};
TestMuxer gMux;

// The comma expression counts the call and then returns 0, which libavformat takes as success.
extern "C" int TestWriteHeader(AVFormatContext *) { return ++gMux.headers, 0; }
extern "C" int TestWritePacket(AVFormatContext *, AVPacket *) { return ++gMux.packets, 0; }
extern "C" int TestWriteTrailer(AVFormatContext *) { return ++gMux.trailers, 0; }

const AVClass kTestMuxerClass = {"TestMuxerPriv", nullptr, nullptr, LIBAVUTIL_VERSION_INT};

// Builds a muxer record by value. Callers keep it in a static variable, because the registry hands
// back the address it was given and so the record must outlive its registration. AVFMT_NOFILE lets
// a test write without opening any output.
FFOutputFormat MakeMuxer(const char *name, const AVClass *priv = nullptr) {
  FFOutputFormat f{};
  f.p.name = name;
  f.p.long_name = "test muxer";
  f.p.video_codec = AV_CODEC_ID_RAWVIDEO;
  f.p.flags = AVFMT_NOFILE;
  f.p.priv_class = priv;
  // With a private class, libavformat allocates this many bytes and stores the class pointer at
  // their start, so the size must at least hold a pointer.
  f.priv_data_size = priv ? 64 : 0;
  f.write_header = TestWriteHeader;
  f.write_packet = TestWritePacket;
  f.write_trailer = TestWriteTrailer;
  f.flags_internal = FF_OFMT_FLAG_MAX_ONE_OF_EACH;
  return f;
}

TEST(FormatRegistry, RegisterAndFind) {
  // The registry is shared by the process, so the indices expected below hold only if it starts
  // empty.
  ClearFormatRegistry();
  static const char kName[] = "rawrgb";
  static char kSameText[] = "rawrgb";
  static FFOutputFormat a = MakeMuxer(kName), b = MakeMuxer(kSameText), c = MakeMuxer("rawyuv");
  EXPECT_EQ(FindOutputFormat("rawrgb"), nullptr);
  EXPECT_EQ(RegisterOutputFormat(&a.p), 0);
  EXPECT_EQ(RegisterOutputFormat(&c.p), 1);
  EXPECT_EQ(RegisterOutputFormat(&a.p), 0);  // same record: same index
  EXPECT_EQ(RegisterOutputFormat(&b.p), 2);  // equal text, other pointer: added
  // Records 0 and 2 carry the same name, and the one registered first is found. Names must match
  // in full and in case, and a null name finds nothing.
  EXPECT_EQ(FindOutputFormat("rawrgb"), &a.p);
  EXPECT_EQ(FindOutputFormat("rawyuv"), &c.p);
  EXPECT_EQ(FindOutputFormat("rawRGB"), nullptr);
  EXPECT_EQ(FindOutputFormat("raw"), nullptr);
  EXPECT_EQ(FindOutputFormat(nullptr), nullptr);

  static FFInputFormat in{};
  in.p.name = "rawrgb,rawyuv";
  // Input formats have an index of their own: this is 0 although three output formats are
  // registered.
  EXPECT_EQ(RegisterInputFormat(&in.p), 0);
  EXPECT_EQ(FindInputFormat("rawrgb"), nullptr);  // lists are not split
  EXPECT_EQ(FindInputFormat("rawrgb,rawyuv"), &in.p);
  EXPECT_EQ(FindInputFormat("rawyuv"), nullptr);
  ClearFormatRegistry();
  EXPECT_EQ(FindOutputFormat("rawrgb"), nullptr);
}

// An in-process muxer from the registry is accepted by libavformat and driven
// through header, packets and trailer.
// The mirrored records fit only the libavformat they were written for: a
// loaded library of another major or minor version is refused, with a line
// that says why, and the registry stays as it was.
std::vector<std::string> gRegistryLog;
extern "C" void RegistryLogCallback(void *, int level, const char *fmt, va_list vl) {
  // FFmpeg's levels grow as messages get less severe, so this keeps errors and worse.
  if (level > AV_LOG_ERROR) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, vl);
  gRegistryLog.push_back(buf);
}

TEST(FormatRegistry, RefusesALibavformatOfAnotherVersion) {
  ClearFormatRegistry();
  static FFOutputFormat mux = MakeMuxer("rawcheck");
  static FFInputFormat demux{};
  demux.p.name = "rawcheck";
  // Each case swaps in its own version function and puts the loaded one back right after the two
  // registrations, before any check runs.
  const auto loaded = avformat_version;
  gRegistryLog.clear();
  av_log_set_callback(RegistryLogCallback);
  const struct {
    // The unary plus in the table turns each captureless lambda into a plain function pointer of
    // this type. A different micro version (999) is accepted, and a null pointer stands for a
    // library that is not loaded.
    decltype(avformat_version) version;
    bool accepted;
  } cases[] = {
      {+[]() -> unsigned { return LIBAVFORMAT_VERSION_INT; }, true},
      {+[]() -> unsigned { return AV_VERSION_INT(LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, 999); }, true},
      {+[]() -> unsigned { return AV_VERSION_INT(LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR + 1, 100); },
       false},
      {+[]() -> unsigned { return AV_VERSION_INT(LIBAVFORMAT_VERSION_MAJOR, 1, 100); }, false},
      {+[]() -> unsigned { return AV_VERSION_INT(LIBAVFORMAT_VERSION_MAJOR + 1, LIBAVFORMAT_VERSION_MINOR, 100); },
       false},
      {nullptr, false},
  };
  for (const auto &c : cases) {
    avformat_version = c.version;
    const int out = RegisterOutputFormat(&mux.p);
    const int in = RegisterInputFormat(&demux.p);
    avformat_version = loaded;
    if (c.accepted) {
      EXPECT_EQ(out, 0);
      EXPECT_EQ(in, 0);
      EXPECT_EQ(FindOutputFormat("rawcheck"), &mux.p);
    } else {
      EXPECT_EQ(out, AVERROR(ENOSYS));
      EXPECT_EQ(in, AVERROR(ENOSYS));
    }
    // Emptying the registry after each case makes the accepted ones get index 0 again.
    ClearFormatRegistry();
  }
  // Replaces the test's log callback before the assertion below, which could leave the function
  // early.
  FFLogger->InstallAVLogCallback();
  ASSERT_EQ(gRegistryLog.size(), 8u);
  const std::string built = std::to_string(LIBAVFORMAT_VERSION_MAJOR) + "." + std::to_string(LIBAVFORMAT_VERSION_MINOR);
  EXPECT_EQ(gRegistryLog[0], "Cannot register the in-process muxer 'rawcheck': it is laid out for libavformat " +
                                 built + ", the loaded libavformat is " + built.substr(0, built.find('.')) + "." +
                                 std::to_string(LIBAVFORMAT_VERSION_MINOR + 1) + ".100.\n");
  EXPECT_EQ(gRegistryLog[1].rfind("Cannot register the in-process demuxer 'rawcheck': ", 0), 0u) << gRegistryLog[1];
  EXPECT_EQ(gRegistryLog[6], "Cannot register the in-process muxer 'rawcheck': libavformat is not loaded.\n");
  EXPECT_EQ(FindOutputFormat("rawcheck"), nullptr);
  EXPECT_EQ(FindInputFormat("rawcheck"), nullptr);
}

TEST(FormatRegistry, InProcessMuxerRunsInLibavformat) {
  ClearFormatRegistry();
  static FFOutputFormat mux = MakeMuxer("quillon_test", &kTestMuxerClass);
  RegisterOutputFormat(&mux.p);
  gMux = TestMuxer{};

  AVFormatContext *oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, FindOutputFormat("quillon_test"), nullptr, "x"), 0);
  // The custom class has no option table: the context's own class goes back
  // before the context is freed, so that FFmpeg frees its option strings.
  const AVClass *own = oc->av_class;
  oc->av_class = GetCustomFormatContextClass();
  EXPECT_STREQ(oc->av_class->item_name(oc), "quillon_test");
  EXPECT_EQ(oc->av_class->get_category(oc), AV_CLASS_CATEGORY_MUXER);
  // Child iteration yields the muxer's private data once and then ends, which is how FFmpeg's
  // option search reaches private options.
  EXPECT_EQ(oc->av_class->child_next(oc, nullptr), oc->priv_data);
  EXPECT_EQ(oc->av_class->child_next(oc, oc->priv_data), nullptr);

  AVStream *st = avformat_new_stream(oc, nullptr);
  ASSERT_NE(st, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  st->codecpar->width = 4;
  st->codecpar->height = 2;
  st->codecpar->format = AV_PIX_FMT_RGB24;
  st->time_base = AVRational{1, 25};
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  for (int i = 0; i < 3; ++i) {
    // 24 bytes are one 4x2 RGB24 frame at 3 bytes a pixel.
    ASSERT_GE(av_new_packet(pkt, 24), 0);
    pkt->stream_index = 0;
    // Decoding timestamps must increase within a stream, or libavformat rejects the packet.
    pkt->pts = pkt->dts = i;
    ASSERT_GE(av_write_frame(oc, pkt), 0);
    // av_write_frame leaves the packet's reference with the caller, so it is released here before
    // the packet is filled again.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  ASSERT_GE(av_write_trailer(oc), 0);
  oc->av_class = own;
  avformat_free_context(oc);
  EXPECT_EQ(gMux.headers, 1);
  EXPECT_EQ(gMux.packets, 3);
  EXPECT_EQ(gMux.trailers, 1);
  ClearFormatRegistry();
}

TEST(FormatRegistry, CustomClassIteratesPrivateClasses) {
  ClearFormatRegistry();
  static const AVClass inCls = {"TestDemuxerPriv", nullptr, nullptr, LIBAVUTIL_VERSION_INT};
  // m1 has no private class, so the iteration below must pass over it and yield those of m2 and
  // d1.
  static FFOutputFormat m1 = MakeMuxer("m1"), m2 = MakeMuxer("m2", &kTestMuxerClass);
  static FFInputFormat d1{};
  d1.p.name = "d1";
  d1.p.priv_class = &inCls;
  RegisterOutputFormat(&m1.p);
  RegisterOutputFormat(&m2.p);
  RegisterInputFormat(&d1.p);
  const AVClass *cls = GetCustomFormatContextClass();
  EXPECT_STREQ(cls->class_name, "CustomFormatContext");
  EXPECT_EQ(cls->option, nullptr);
  std::vector<const AVClass *> seen;
  void *iter = nullptr;
  // The bound makes an iterator that never ends fail the comparison instead of hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    const AVClass *c = cls->child_class_iterate(&iter);
    if (!c) break;
    seen.push_back(c);
  }
  EXPECT_EQ(seen, (std::vector<const AVClass *>{&kTestMuxerClass, &inCls}));
  EXPECT_EQ(cls->child_class_iterate(&iter), nullptr);  // stays at the end

  // A zeroed context on the stack is enough, since these callbacks look at the attached format.
  // With none attached, the name is the text "NULL" and not a null pointer.
  AVFormatContext ctx{};
  EXPECT_STREQ(cls->item_name(&ctx), "NULL");
  ctx.iformat = &d1.p;
  EXPECT_STREQ(cls->item_name(&ctx), "d1");
  EXPECT_EQ(cls->get_category(&ctx), AV_CLASS_CATEGORY_DEMUXER);
  ClearFormatRegistry();
}

}  // namespace
}  // namespace quillon

// Decoder set-up: opening decoders of real streams (made at test time), the
// decoder's log lines, hardware device choice through a fake device factory
// (no GPU here) and through FFmpeg's own failing one, loopback decoders'
// argument checks and the filter input's name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "DecTestSupport.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegDec.h"
#include "FFmpegHW.h"
#include "FFmpegLoad.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// Checks what opening a decoder leaves behind: its fields, the parameter frame, the leftover
// options, the scheduler index and the log text. Tests on real files call Stream to fill the
// options from an opened file, change them if needed, then call Init, which runs dec_init; the
// loopback tests call dec_create on hand-built output structures instead. The hardware device list
// and its factory are shared by the whole process, so the fixture clears both around a test. Tests
// that loop over cases call TearDown themselves to start the next case from a new scheduler.
static const bool kFoundation = qtest::RegisterFoundationEnvironment();

using dectest::Lines;
using dectest::Parent;

// Stands in for real device creation: the "device" is a reference-counted buffer of 16 zero bytes,
// enough to follow who holds a reference but with no device context inside.
int FakeCreate(AVBufferRef **ref, AVHWDeviceType, const char *, AVDictionary *, int) {
  *ref = av_buffer_allocz(16);
  return *ref ? 0 : AVERROR(ENOMEM);
}

class DecSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    // A file of our own: mpeg4 video with a non-square pixel aspect and
    // mp2 audio at 44.1 kHz, beside the shared h264/aac files.
    dir_ = new qtest::TempDir;
    own_ = dir_->File("own.mkv");
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=10:duration=1", "-f", "lavfi",
                                       "-i", "sine=sample_rate=44100:duration=1", "-c:v", "mpeg4", "-aspect", "16:9",
                                       "-c:a", "mp2", "-ac", "2", own_}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Clears devices left on the shared list before the test makes its own scheduler.
  void SetUp() override {
    hw_device_free_all();
    sch = sch_alloc(nullptr);
    ASSERT_NE(sch, nullptr);
  }
  // Also called in the middle of tests, so it must cope with running again: the free calls reset
  // their pointers to null. The decoder goes before the input and the scheduler it was opened
  // with.
  void TearDown() override {
    dec_free(&dec);
    av_dict_free(&opts);
    av_frame_free(&params);
    if (ic) avformat_close_input(&ic);
    sch_free(&sch);
    // Without this a FakeCreate set by one test would still make devices for the next.
    hw_device_set_factory({});
    hw_device_free_all();
  }

  // Opens file and fills o for its stream of that type; the stream's index.
  int Stream(const std::string &file, AVMediaType type) {
    EXPECT_EQ(avformat_open_input(&ic, file.c_str(), nullptr, nullptr), 0);
    // EXPECT does not leave the function, and a failed open leaves ic null, so the null must be
    // caught here. The -1 then fails the caller's ASSERT_GE.
    if (!ic) return -1;
    EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);
    int idx = av_find_best_stream(ic, type, -1, -1, nullptr, 0);
    if (idx < 0) return idx;
    AVStream *st = ic->streams[idx];
    // Wipes what an earlier case set, which is why tests change flags and hwaccel fields after
    // calling Stream, not before.
    std::memset(&o, 0, sizeof o);
    o.name = const_cast<char *>("0:1");
    o.log_parent = &parent;
    o.codec = avcodec_find_decoder(st->codecpar->codec_id);
    // Borrowed from the open input, so ic has to stay open while o is in use.
    o.par = st->codecpar;
    o.time_base = st->time_base;
    // Zero from the memset would mean AV_PIX_FMT_YUV420P, so "no format" has to be written out.
    o.hwaccel_output_format = AV_PIX_FMT_NONE;
    return idx;
  }
  // Returns the decoder's scheduler index, 0 for the first, or a negative error. It allocates
  // params anew, so a second call in one test must free the old frame first or it leaks.
  int Init() {
    params = av_frame_alloc();
    return dec_init(&owner, &dec, sch, &opts, &o, params);
  }
  DecoderPriv *Priv() { return dp_from_dec(dec); }

  static qtest::TempDir *dir_;
  static std::string own_;
  TCustomFFmpeg owner;
  Scheduler *sch = nullptr;
  AVFormatContext *ic = nullptr;
  Parent parent;
  TDecoderOpts o{};
  AVDictionary *opts = nullptr;
  AVFrame *params = nullptr;
  PDecoder dec = nullptr;
};
qtest::TempDir *DecSetup::dir_ = nullptr;
std::string DecSetup::own_;

TEST_F(DecSetup, OpensVideoDecodersWithTheStreamsParameters) {
  struct Case {
    std::string file;
    const char *codec;
    int width, height;
    // Pixel aspect is display aspect times height over width: 16:9 at 176x144 gives 2304/1584,
    // which is 16/11. It may stay unreduced because av_cmp_q compares values.
    AVRational sar;
  } cases[] = {
      {qtest::Media::Mp4(), "h264", 320, 240, {1, 1}},
      {qtest::Media::Mkv(), "h264", 320, 240, {1, 1}},
      {own_, "mpeg4", 176, 144, {16 * 144, 9 * 176}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_GE(Stream(c.file, AVMEDIA_TYPE_VIDEO), 0);
    // A second decoder takes the next scheduler index.
    EXPECT_EQ(Init(), 0);
    ASSERT_NE(dec, nullptr);
    DecoderPriv *dp = Priv();
    EXPECT_EQ(dec->type_, AVMEDIA_TYPE_VIDEO);
    EXPECT_STREQ(dp->log_name, (std::string("dec:") + c.codec).c_str());
    EXPECT_STREQ(dp->parent_name, "0:1");
    // A decoder opened directly through dec_init has no number of its own; those made by
    // dec_create count from 0, as the loopback tests show.
    EXPECT_EQ(dp->index, -1);
    EXPECT_EQ(dp->hwaccel_pix_fmt, AV_PIX_FMT_NONE);
    EXPECT_EQ(dp->last_frame_pts, AV_NOPTS_VALUE);
    EXPECT_EQ(av_cmp_q(dp->sar_override, av_mul_q(c.sar, {1, 1})), 0);
    EXPECT_EQ(dp->dec_ctx->hw_device_ctx, nullptr);
    EXPECT_EQ(params->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(params->width, c.width);
    EXPECT_EQ(params->height, c.height);
    EXPECT_EQ(av_cmp_q(params->sample_aspect_ratio, c.sar), 0);
    EXPECT_EQ(av_cmp_q(params->time_base, o.time_base), 0);
    EXPECT_EQ(av_cmp_q(dp->dec_ctx->pkt_timebase, o.time_base), 0);
    // The options the decoder took are gone; what it did not take stays.
    EXPECT_EQ(av_dict_get(opts, "threads", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(opts, "flags", nullptr, 0), nullptr);
    // The test passed in no options, so this flag was set by dec_init itself.
    EXPECT_TRUE(dp->dec_ctx->flags & AV_CODEC_FLAG_COPY_OPAQUE);
    PDecoder second = nullptr;
    // Empties the frame so that the second dec_init can fill it again.
    av_frame_unref(params);
    EXPECT_EQ(dec_init(&owner, &second, sch, &opts, &o, params), 1);
    dec_free(&second);
    EXPECT_EQ(second, nullptr);
    // A new scheduler makes the next case's index start at 0 again. After the last case, SetUp
    // leaves a fresh state for the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(DecSetup, OpensAudioDecodersWithTheStreamsParameters) {
  struct Case {
    std::string file;
    const char *codec;
    int rate;
    AVSampleFormat fmt;
  } cases[] = {
      {qtest::Media::Mp4(), "aac", 48000, AV_SAMPLE_FMT_FLTP},
      {own_, "mp2", 44100, AV_SAMPLE_FMT_S16P},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_GE(Stream(c.file, AVMEDIA_TYPE_AUDIO), 0);
    o.flags = DECODER_FLAG_SEND_END_TS;
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(dec->type_, AVMEDIA_TYPE_AUDIO);
    EXPECT_STREQ(Priv()->log_name, (std::string("dec:") + c.codec).c_str());
    EXPECT_EQ(params->format, c.fmt);
    EXPECT_EQ(params->sample_rate, c.rate);
    EXPECT_GE(params->ch_layout.nb_channels, 1);
    EXPECT_EQ(av_cmp_q(params->time_base, o.time_base), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(DecSetup, FailuresReturnTheErrorAndLogTheirTextUnderTheDecodersName) {
  ASSERT_GE(Stream(qtest::Media::Mp4(), AVMEDIA_TYPE_VIDEO), 0);
  {
    // An option that no one takes.
    Lines lines;
    av_dict_set(&opts, "no_such_option", "1", 0);
    EXPECT_EQ(Init(), AVERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(dec, nullptr);
    EXPECT_TRUE(lines.Has("Option no_such_option not found.\n")) << lines.All();
  }
  // The input and o are reused, but the refused option would still be in the dictionary and Init
  // would overwrite params.
  av_dict_free(&opts);
  av_frame_free(&params);
  {
    // An option value the decoder refuses.
    Lines lines;
    av_dict_set(&opts, "threads", "many", 0);
    const int ret = Init();
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_EQ(dec, nullptr);
    // The tag joins the decoder's log name with the parent's, which comes from ParentName; the
    // second "h264" is part of that fixed string.
    EXPECT_TRUE(lines.Has("[dec:h264<vist#0:0/h264] Error while opening decoder: Invalid argument\n"))
        << lines.All();
  }
}

TEST_F(DecSetup, HardwareDecodingWithoutADeviceFails) {
  // No GPU and no hardware support in this build: FFmpeg cannot make a
  // VAAPI device.
  ASSERT_GE(Stream(qtest::Media::Mp4(), AVMEDIA_TYPE_VIDEO), 0);
  o.hwaccel_id = HWACCEL_GENERIC;
  o.hwaccel_device_type = AV_HWDEVICE_TYPE_VAAPI;
  Lines lines;
  const int ret = Init();
  EXPECT_LT(ret, 0);
  EXPECT_EQ(dec, nullptr);
  EXPECT_TRUE(lines.Has("No device available for decoder: device type vaapi needed for codec h264.\n"))
      << lines.All();
  // The text is built from the returned code because the exact error is left open; only its sign
  // is checked.
  EXPECT_TRUE(lines.Has(std::string("Hardware device setup failed for decoder: ") + av_err2str(ret) + "\n"))
      << lines.All();
}

TEST_F(DecSetup, AutoHardwareDecodingFallsBackToSoftwareSilently) {
  ASSERT_GE(Stream(qtest::Media::Mp4(), AVMEDIA_TYPE_VIDEO), 0);
  o.hwaccel_id = HWACCEL_AUTO;
  Lines lines;
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(Priv()->dec_ctx->hw_device_ctx, nullptr);
  EXPECT_FALSE(lines.Has("hwaccel")) << lines.All();
}

TEST_F(DecSetup, ADeviceOfTheWrongTypeIsRefused) {
  hw_device_set_factory({FakeCreate, nullptr});
  // The factory must be set first, since this call creates the device through it. The device gets
  // type cuda and the name "mine", so the lookup by name below succeeds and the type is what
  // fails.
  ASSERT_EQ(hw_device_init_from_string("cuda=mine", nullptr), 0);
  ASSERT_GE(Stream(qtest::Media::Mp4(), AVMEDIA_TYPE_VIDEO), 0);
  o.hwaccel_id = HWACCEL_GENERIC;
  o.hwaccel_device_type = AV_HWDEVICE_TYPE_VAAPI;
  o.hwaccel_device = const_cast<char *>("mine");
  Lines lines;
  EXPECT_EQ(Init(), AVERROR(EINVAL));
  EXPECT_TRUE(lines.Has("Invalid hwaccel device specified for decoder: device mine of type cuda is not usable "
                        "with hwaccel vaapi.\n"))
      << lines.All();
}

TEST_F(DecSetup, AChosenDeviceGoesToTheCodecWithEightExtraFrames) {
  hw_device_set_factory({FakeCreate, nullptr});
  struct Case {
    const char *device;     // -hwaccel_device, nil: none
    const char *extra;      // extra_hw_frames option, nil: none
    // Eight is added to a count the user gave, 3 + 8 = 11. A negative count is taken as zero
    // first, so the default gives 8 and not 7.
    int expect_extra;
  } cases[] = {
      {nullptr, nullptr, 8},  // a new device of the type, the default (negative) count
      {"gpu", "3", 11},       // the listed device named so, the user's count grown
      {"/dev/dri/x", nullptr, 8},  // not listed: a new device made from that name
  };
  ASSERT_EQ(hw_device_init_from_string("vaapi=gpu", nullptr), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device ? c.device : "<none>");
    ASSERT_GE(Stream(qtest::Media::Mp4(), AVMEDIA_TYPE_VIDEO), 0);
    o.hwaccel_id = HWACCEL_GENERIC;
    o.hwaccel_device_type = AV_HWDEVICE_TYPE_VAAPI;
    o.hwaccel_device = const_cast<char *>(c.device);
    if (c.extra) av_dict_set(&opts, "extra_hw_frames", c.extra, 0);
    ASSERT_EQ(Init(), 0);
    // Borrowed from the codec context, so the test must not unreference it.
    AVBufferRef *ctx = Priv()->dec_ctx->hw_device_ctx;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Priv()->dec_ctx->extra_hw_frames, c.expect_extra);
    if (c.device && !std::strcmp(c.device, "gpu")) {
      PHWDevice gpu = hw_device_get_by_name("gpu");
      ASSERT_NE(gpu, nullptr);
      // Two references to one buffer are separate AVBufferRef objects, so the data pointers are
      // compared to show it is the same device.
      EXPECT_EQ(ctx->data, gpu->device_ref->data);
      // The lookup handed out a reference of its own, which has to be given back.
      hw_device_unref(&gpu);
    }
    // The codec's reference outlives the list's.
    hw_device_free_all();
    EXPECT_EQ(ctx->data[0], 0);  // still alive (the sanitizer run would see a freed one)
    // TearDown empties the device list and the factory as well, so both are restored for the next
    // case, factory first. Calling SetUp after that would free the "gpu" device again.
    TearDown();
    hw_device_set_factory({FakeCreate, nullptr});
    ASSERT_EQ(hw_device_init_from_string("vaapi=gpu", nullptr), 0);
    sch = sch_alloc(nullptr);
  }
}

// The output side of a task as dec_create sees it: one file with one stream
// that is not encoded.
const char *OstName(void *) { return "vost#0:0"; }
const AVClass kOstClass = {.class_name = "ost", .item_name = OstName, .version = LIBAVUTIL_VERSION_INT};

TEST_F(DecSetup, LoopbackDecoderArgumentsAreChecked) {
  // Zeroed, so it has no encoder; even an argument that names this stream correctly is therefore
  // refused, with a different message.
  TOutputStream ost{};
  ost.class_ = &kOstClass;
  ost.type_ = AVMEDIA_TYPE_VIDEO;
  POutputStream streams[] = {&ost};
  TOutputFile of{};
  of.streams = streams;
  of.nb_streams = 1;
  POutputFile files[] = {&of};
  owner.Foutput_files = files;
  owner.Fnb_output_files = 1;
  TOptionsContext oc{};

  // Numbers may carry a base prefix: 0x1 is reported as '1', and 0x0 and 00 both mean 0. A '/'
  // also passes as the separator. A bare "0" is refused although stream 0 exists, because the
  // stream part is missing.
  struct Case {
    const char *arg;
    const char *text;
  } cases[] = {
      {"1:0", "Invalid output file index '1' in 1:0\n"},
      {"-1:0", "Invalid output file index '-1' in -1:0\n"},
      {"0:1", "Invalid output stream index '1' in 0:1\n"},
      {"0:0x1", "Invalid output stream index '1' in 0:0x1\n"},
      {"0", "Invalid output stream index '0' in 0\n"},  // nothing after the file index
      {"", "Invalid output stream index '0' in \n"},
      {"0:0", "Output stream vost#0:0 has no encoder\n"},
      {"0x0/00", "Output stream vost#0:0 has no encoder\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    Lines lines;
    EXPECT_EQ(dec_create(&owner, &oc, c.arg, sch), AVERROR(EINVAL));
    EXPECT_TRUE(lines.Has(c.text)) << lines.All();
    // The decoder stays with the task, which frees it.
    ASSERT_EQ(owner.Fnb_decoders, ++n);
    EXPECT_EQ(dp_from_dec(owner.Fdecoders[n - 1])->index, n - 1);
    EXPECT_EQ(dp_from_dec(owner.Fdecoders[n - 1])->sch_idx, n - 1);
  }
  // The output file and its arrays live on this test's stack, so they are detached before
  // ffmpeg_cleanup goes over what the task owns.
  owner.Foutput_files = nullptr;
  owner.Fnb_output_files = 0;
  owner.ffmpeg_cleanup();
  EXPECT_EQ(owner.Fnb_decoders, 0);
}

TEST_F(DecSetup, FilterInputOfALoopbackDecoderIsNamedAfterIt) {
  // It has no streams, so both dec_create calls below fail, yet each leaves a decoder in the list,
  // and that is all this test needs.
  TOutputFile of{};
  POutputFile files[] = {&of};
  owner.Foutput_files = files;
  owner.Fnb_output_files = 1;
  TOptionsContext oc{};
  ASSERT_EQ(dec_create(&owner, &oc, "0:0", sch), AVERROR(EINVAL));
  ASSERT_EQ(dec_create(&owner, &oc, "0:0", sch), AVERROR(EINVAL));
  TInputFilterOptions fo{};
  // Must come from FFmpeg's allocator, because the call frees it and puts a new string in its
  // place, which the test then frees.
  fo.name = av_strdup("replaced");  // freed by the call
  // Uses the second decoder, so the expected result 1 and the name "dec1" cannot be mistaken for a
  // zero default.
  EXPECT_EQ(dec_filter_add(owner.Fdecoders[1], nullptr, &fo), 1);
  EXPECT_STREQ(fo.name, "dec1");
  av_freep(&fo.name);
  owner.Foutput_files = nullptr;
  owner.Fnb_output_files = 0;
  owner.ffmpeg_cleanup();
}

}  // namespace
}  // namespace quillon

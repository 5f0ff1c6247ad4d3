// Filter graphs: descriptions bound to inputs through the parse driver (and
// the errors a user sees), option values loaded from files, the format lists
// an output takes from its encoder, and configured graphs inspected filter by
// filter: rotations from display matrices, the output scaler, the audio
// format restriction, padding, and the C-locale numbers under a locale with
// a decimal comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFilterStubs.h"
#include "AVLogCapture.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegFilter.h"
#include "FFmpegLoad.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// This runs while the program's globals are initialised, so the environment is registered before
// main starts the tests. The bool exists to give the call something to initialise.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// ---------------------------------------------------------------------------
// What reaches FFmpeg's log while a capture lives.

using Line = qtest::AVLogLine;
using LogCapture = qtest::AVLogCapture;

// The thread function Bind gives to each encoder node. The tests configure and read graphs
// directly, so the node needs a valid function but no work from it.
int DummyThread(void *) { return 0; }

// An output file with its streams, made by hand as the output stage would
// make them: each stream has an encoder context of the named encoder.
struct FakeOutput {
  // Streams keep the address of this member in file_, so a FakeOutput has to stay where it was
  // built for as long as a graph or stream refers to it.
  TOutputFile of{};
  // streams owns the objects; ptrs repeats them as raw pointers, because of.streams wants a plain
  // array of pointers. Both grow together in Add and keep the same order.
  std::vector<std::unique_ptr<TOutputStream>> streams;
  std::vector<POutputStream> ptrs;

  FakeOutput() {
    // No start time and no length limit, so no trimming is asked for at the output. The zeros left
    // by of{} would mean a start at 0 and a length of 0 instead.
    of.start_time = AV_NOPTS_VALUE;
    of.recording_time = INT64_MAX;
  }
  ~FakeOutput() {
    // The free functions accept a null context or dictionary, so streams without an encoder or
    // without options need no special case. apad is left to the test that sets it.
    for (auto &s : streams) {
      avcodec_free_context(&s->enc_ctx);
      av_dict_free(&s->encoder_opts);
      av_dict_free(&s->sws_dict);
      av_dict_free(&s->swr_opts);
    }
  }
  POutputStream Add(AVMediaType type, const char *encoder) {
    auto ost = std::make_unique<TOutputStream>();
    ost->type_ = type;
    ost->file_ = &of;
    // Taken before the push_back, so the first stream is 0. The number comes back in filter names
    // such as out_0_0 and in log items such as vf#1:0.
    ost->index = static_cast<int>(streams.size());
    ost->autoscale = 1;
    if (encoder) {
      // An unknown encoder name is recorded as a failure but does not stop Add. A null name leaves
      // enc_ctx null, for a stream that just has to be present in the file.
      const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
      EXPECT_NE(codec, nullptr) << encoder;
      ost->enc_ctx = avcodec_alloc_context3(codec);
    }
    streams.push_back(std::move(ost));
    ptrs.push_back(streams.back().get());
    // Set again on each Add, because the push_back may have moved the array. Pointers returned
    // earlier stay good: the streams are separate heap objects, and only the vector of their
    // addresses moves.
    of.streams = ptrs.data();
    of.nb_streams = static_cast<int>(ptrs.size());
    return streams.back().get();
  }
};

// The tests that configure a graph go through fixed steps: Create parses the description, Bind
// ties an output to a stream, VideoInput or AudioInput describes the source, and Configure builds
// the real libavfilter graph. Only then do Filter, InputChain and the negotiated values behind Out
// have something to show. Tests that loop over cases call TearDown and SetUp themselves, so that
// no case sees the state of the one before.
class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    qtest::Media::Mp4();
  }

  void SetUp() override {
    ff = std::make_unique<TCustomFFmpeg>();
    ff->Fsch = sch_alloc(ff.get());
    ASSERT_NE(ff->Fsch, nullptr);
  }
  void TearDown() override {
    // The graph is cleaned up while ff still exists, and fg is cleared last so that a second call
    // skips this step. Tests that go through Parse leave fg null, and a looping test starts with a
    // TearDown straight after SetUp, so this function has to work with nothing created.
    if (fg) cleanup_filtergraph(fg, &fgt);
    av_freep(&fgt.eof_in);
    fgt = FilterGraphThread{};
    ff.reset();
    fg = nullptr;
  }

  // The parse driver over args (a command line without its program name).
  int Parse(std::vector<std::string> args) {
    // argv points into the strings of args, which is why args is taken by value: the parser gets
    // writable text that lives until the call returns. The closing null is not counted, so {"-i",
    // "a.mp4"} gives a count of 2 and three pointers.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ffmpeg_parse_options(ff.get(), static_cast<int>(args.size()), argv.data(), ff->Fsch);
  }

  // A complex graph of the description.
  void Create(const std::string &desc) {
    // The description goes over as an av_strdup copy that is not freed here. A failed ASSERT
    // leaves only Create, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test before fg
    // is used.
    ASSERT_EQ(fg_create(ff.get(), &fg, av_strdup(desc.c_str()), ff->Fsch), 0);
    // One zeroed flag per input, meaning not ended. The extra byte keeps the allocation non-empty
    // for a graph that has sources but no inputs.
    fgt.eof_in = static_cast<uint8_t *>(av_mallocz(fg->nb_inputs + 1));
  }
  // Binds output i of the graph to ost, with an encoder node of its own.
  int Bind(int i, POutputStream ost) {
    // The encoder node must exist first, since the binding takes its index. The binding's own
    // result is returned unchecked, because one test expects it to fail.
    int enc_idx = sch_add_enc(ff->Fsch, DummyThread, ost, nullptr);
    EXPECT_GE(enc_idx, 0);
    ost->filter = fg->outputs[i];
    return ofilter_bind_ost(ff.get(), fg->outputs[i], ost, enc_idx);
  }
  InputFilterPriv *In(int i) { return ifp_from_ifilter(fg->inputs[i]); }
  OutputFilterPriv *Out(int i) { return ofp_from_ofilter(fg->outputs[i]); }

  // Input i as a video source of the size and format, from a frame with a
  // display matrix of that rotation when given.
  void VideoInput(int i, int w, int h, AVPixelFormat fmt, const double *rotation, bool autorotate) {
    // The frame carries parameters only: no pixel buffer is allocated, as no picture is sent
    // through the graph from here.
    AVFrame *frame = av_frame_alloc();
    frame->format = fmt;
    frame->width = w;
    frame->height = h;
    frame->time_base = AVRational{1, 25};
    frame->sample_aspect_ratio = AVRational{1, 1};
    // A null pointer means no matrix at all, which differs from a rotation of 0: that attaches a
    // matrix that turns nothing. The matrix is nine 32-bit values, 36 bytes.
    if (rotation) {
      AVFrameSideData *sd = av_frame_new_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
      av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), *rotation);
    }
    InputFilterPriv *ifp = In(i);
    if (autorotate) ifp->opts.flags |= IFILTER_FLAG_AUTOROTATE;
    // This name becomes part of the buffer source's name, "graph 0 input from stream 0:0", by
    // which the rotation test finds it.
    ifp->opts.name = av_strdup("0:0");
    // No start and no end, so no trim filter is asked for. One would otherwise stand behind the
    // source and show up in InputChain's result.
    ifp->opts.trim_start_us = AV_NOPTS_VALUE;
    ifp->opts.trim_end_us = INT64_MAX;
    ASSERT_EQ(ifilter_parameters_from_frame(fg->inputs[i], frame), 0);
    av_frame_free(&frame);
  }
  void AudioInput(int i) {
    AVFrame *frame = av_frame_alloc();
    // Signed 16-bit stereo at 44100 Hz. The AAC test counts on these values: the sample format has
    // to change on the way, while the rate and the channel count can stay.
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = 44100;
    av_channel_layout_default(&frame->ch_layout, 2);
    InputFilterPriv *ifp = In(i);
    ifp->opts.name = av_strdup("0:1");
    ifp->opts.trim_start_us = AV_NOPTS_VALUE;
    ifp->opts.trim_end_us = INT64_MAX;
    ASSERT_EQ(ifilter_parameters_from_frame(fg->inputs[i], frame), 0);
    av_frame_free(&frame);
  }

  // Comes after the inputs have their parameters. It fills fgt.graph, where Filter searches, and
  // sets the size, format and rate that the tests read through Out.
  int Configure() { return configure_filtergraph(ff.get(), fg, &fgt); }

  // Names of the filters between input i's buffer source and the first
  // filter of the description ("" when the source links to it directly),
  // with the given option of each in parentheses.
  std::string InputChain(int i, const char *stop) {
    // Follows the first output of each filter and compares filter types, not instance names. For a
    // rotation of 90 the walk meets transpose, notes "transpose(clock)", then meets null and
    // stops. If stop is never met, the walk ends at the sink, which has no outputs, and the string
    // holds everything on the way.
    std::string out;
    AVFilterContext *f = In(i)->filter;
    while (f && f->nb_outputs && f->outputs[0]) {
      f = f->outputs[0]->dst;
      if (!std::strcmp(f->filter->name, stop)) break;
      if (!out.empty()) out += ",";
      out += f->filter->name;
      const char *opt = !std::strcmp(f->filter->name, "transpose") ? "dir"
                        : !std::strcmp(f->filter->name, "rotate")  ? "angle"
                                                                    : nullptr;
      if (opt) {
        std::string val = Opt(f, opt);
        // transpose's directions come back as numbers
        static const char *const kDirs[] = {"cclock_flip", "clock", "cclock", "clock_flip"};
        // Turns "1" into "clock"; kDirs is in the order of transpose's values 0 to 3. The length
        // and range tests keep the index inside the table and let a value that is already a name
        // through unchanged.
        if (!std::strcmp(opt, "dir") && val.size() == 1 && val[0] >= '0' && val[0] <= '3') val = kDirs[val[0] - '0'];
        out += "(" + val + ")";
      }
    }
    return out;
  }

  // Searches by instance name, such as scaler_out_0_0, and gives null when there is none. Several
  // tests rely on that null to show that a filter was not inserted.
  AVFilterContext *Filter(const char *name) { return avfilter_graph_get_filter(fgt.graph, name); }
  std::string Opt(AVFilterContext *f, const char *name) {
    uint8_t *val = nullptr;
    if (av_opt_get(f, name, AV_OPT_SEARCH_CHILDREN, &val) < 0) return "<none>";
    std::string s(reinterpret_cast<char *>(val));
    av_free(val);
    return s;
  }

  std::unique_ptr<TCustomFFmpeg> ff;
  PFilterGraph fg = nullptr;
  FilterGraphThread fgt{};
};

// ---------------------------------------------------------------------------
// Binding through the parse driver

TEST_F(FilterTest, ComplexGraphBindings) {
  struct Case {
    std::vector<std::string> inputs;  // how many times the fixture is given with -i
    std::string desc;
    int result;
    std::vector<std::string> lines;  // lines the user sees (each must appear)
  };
  const std::string in = qtest::Media::Mp4();
  const std::vector<Case> cases = {
      {{in}, "[dec:0]null", AVERROR(EINVAL), {"Invalid decoder index 0 in filtergraph description [dec:0]null\n"}},
      {{in}, "[1:v]null", AVERROR(EINVAL), {"Invalid file index 1 in filtergraph description [1:v]null.\n"}},
      {{in},
       "[0:s]null",
       AVERROR(EINVAL),
       {"Stream specifier 's' in filtergraph description [0:s]null matches no streams.\n"}},
      {{in},
       "[0:v]null",
       AVERROR(EINVAL),
       {"Binding input with label '0:v' to input stream 0:0\n", "Filter null:default has an unconnected output\n"}},
      // Two unlabelled inputs take the streams one after the other.
      {{in, in},
       "hstack",
       AVERROR(EINVAL),
       {"Binding unlabeled input 0 to input stream 0:0\n", "Binding unlabeled input 1 to input stream 1:0\n",
        "Filter hstack:default has an unconnected output\n"}},
      {{in}, "[0:v]hstack", AVERROR(EINVAL), {"Cannot find a matching stream for unlabeled input pad hstack\n"}},
      {{}, "testsrc2,nullsink", AVERROR(ENOSYS), {"A filtergraph has zero outputs, this is not supported\n"}},
      {{}, "anullsrc", AVERROR(ENOSYS), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.desc);
    // A fresh TCustomFFmpeg per case makes each graph number 0 again, which is why the log item
    // below is "fc#0" for each of them.
    TearDown();
    SetUp();
    LogCapture log;
    const int level = av_log_get_level();
    // The binding messages are verbose ones, below the default level. The old level is put back
    // right after Parse, before a failed assertion could leave the body with it still raised.
    av_log_set_level(AV_LOG_VERBOSE);
    std::vector<std::string> args = {"-filter_complex", c.desc};
    // The inputs come after -filter_complex on the command line, yet "[0:v]null" still binds to
    // file 0: graphs are bound once the input files are open, whatever the order of the options.
    for (const std::string &f : c.inputs) args.insert(args.end(), {"-i", f});
    const int ret = Parse(args);
    av_log_set_level(level);
    if (c.desc == "anullsrc") {
      // A graph with a source and no inputs is created; its output is unbound.
      EXPECT_EQ(ret, AVERROR(EINVAL));
      ASSERT_EQ(ff->Fnb_filtergraphs, 1);
      EXPECT_EQ(fgp_from_fg(ff->Ffiltergraphs[0])->have_sources, 1);
      EXPECT_NE(log.Find("Filter anullsrc:default has an unconnected output\n"), nullptr) << log.All();
      continue;
    }
    EXPECT_EQ(ret, c.result);
    for (const std::string &l : c.lines) {
      const Line *found = log.Find(l);
      ASSERT_NE(found, nullptr) << "missing: " << l << "got:\n" << log.All();
      EXPECT_EQ(found->item, "fc#0");
    }
  }
}

TEST_F(FilterTest, SimpleGraphMustHaveOneInputAndOneOutput) {
  LogCapture log;
  FakeOutput out;
  // split has two outputs unless told otherwise, so the description parses but fails the check for
  // one input and one output.
  POutputStream ost = out.Add(AVMEDIA_TYPE_VIDEO, "rawvideo");
  // Gives the file a number other than the stream's, so that "vf#1:0" below shows which part is
  // the file and which the stream.
  out.of.index = 1;
  EXPECT_EQ(init_simple_filtergraph(ff.get(), nullptr, ost, av_strdup("split"), ff->Fsch, 0), AVERROR(EINVAL));
  const Line *l = log.Find(
      "Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, it had 1 input(s) "
      "and 2 output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n");
  ASSERT_NE(l, nullptr) << log.All();
  EXPECT_EQ(l->item, "vf#1:0");
  // The refused graph is still in the list and already marked simple.
  EXPECT_EQ(filtergraph_is_simple(ff->Ffiltergraphs[0]), 1);
}

// ---------------------------------------------------------------------------
// Option values from files

class FilterOptionFileTest : public FilterTest {
 protected:
  qtest::TempDir tmp;

  std::string Write(const std::string &name, const std::string &bytes) {
    const std::string path = tmp.File(name);
    // Binary mode writes the bytes unchanged, which the pixel format list needs. The stream is a
    // temporary that closes at the end of the statement, so the file is complete before Write
    // returns.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Parses desc into a fresh graph; the value of option opt of the first
  // filter through *value.
  int ParseOne(const std::string &desc, const char *opt, std::string *value) {
    // The graph is parsed but not configured, so unlinked pads do no harm. The option is read
    // before the graph is freed, and a null value skips the reading in cases that expect an error.
    // The frees below run on success and failure alike.
    AVFilterGraph *graph = avfilter_graph_alloc();
    AVFilterInOut *ins = nullptr, *outs = nullptr;
    int ret = graph_parse(graph, desc.c_str(), &ins, &outs, nullptr);
    if (ret >= 0 && value) *value = Opt(graph->filters[0], opt);
    avfilter_inout_free(&ins);
    avfilter_inout_free(&outs);
    avfilter_graph_free(&graph);
    return ret;
  }
};

TEST_F(FilterOptionFileTest, ValuesLoadFromTextAndBinaryFiles) {
  std::string value;
  // Text: the file's content as the option's text.
  const std::string size = Write("size.txt", "32x16");
  // The slash before the option name marks the value as the path of a file to read:
  // color=/size=PATH stands for color=size=32x16 here.
  ASSERT_EQ(ParseOne("color=/size=" + size, "size", &value), 0);
  EXPECT_EQ(value, "32x16");

  // Binary: byte for byte (a list of two pixel formats as native ints).
  const int fmts[] = {AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P};
  // The length is passed explicitly because the integers contain zero bytes, at which a string
  // built from a plain pointer would end.
  const std::string bin = Write("fmts.bin", std::string(reinterpret_cast<const char *>(fmts), sizeof fmts));
  ASSERT_EQ(ParseOne("buffersink=/pix_fmts=" + bin, "pix_fmts", &value), 0);
  char hex[64];
  const auto *b = reinterpret_cast<const uint8_t *>(fmts);
  // av_opt_get gives a binary option as hexadecimal, two digits a byte, so two 4-byte integers
  // make 16 digits. Each write covers the terminator of the one before and leaves its own.
  for (size_t i = 0; i < sizeof fmts; i++) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
  EXPECT_EQ(value, hex);

  LogCapture log;
  const std::string missing = tmp.File("missing.txt");
  EXPECT_EQ(ParseOne("color=/size=" + missing, "size", nullptr), AVERROR(EIO));
  EXPECT_NE(log.Find("Error loading value for option \"size\" from file \"" + missing + "\"\n"), nullptr)
      << log.All();
  EXPECT_LT(ParseOne("buffersink=/pix_fmts=" + missing, "pix_fmts", nullptr), 0);
  EXPECT_NE(log.Find("Error loading value for option \"pix_fmts\" from file \"" + missing + "\"\n"), nullptr);
  // The file named here exists, so the error can only be about the option.
  EXPECT_EQ(ParseOne("color=/nosuch=" + size, "size", nullptr), AVERROR_OPTION_NOT_FOUND);
  EXPECT_NE(log.Find("Error applying option \"/nosuch\" to filter \"color\": Option not found\n"), nullptr)
      << log.All();
}

// ---------------------------------------------------------------------------
// Output format lists

// The pixel formats an encoder accepts, as the FFmpeg tool lists them
// ("Supported pixel formats: ..." of -h encoder=NAME).
std::string ToolPixelFormats(const std::string &encoder) {
  std::string out;
  EXPECT_EQ(qtest::RunProgram({qtest::FFmpegBin("ffmpeg"), "-hide_banner", "-h", "encoder=" + encoder}, &out), 0);
  const std::string key = "Supported pixel formats: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << out;
    return "";
  }
  // Takes the text from the end of key to the end of its line. With no newline the length wraps to
  // a huge number, which substr cuts to the rest of the output. Trailing spaces are dropped below
  // because the caller compares with names joined by single spaces.
  std::string list = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  while (!list.empty() && list.back() == ' ') list.pop_back();
  return list;
}

// mjpeg's formats are its own whatever the compliance, limited-range ones
// too: full range comes from its range list, so that a limited range asked
// for reaches the encoder, which refuses it under normal compliance.
TEST_F(FilterTest, MjpegAsksItsOwnFormatsUnderEveryCompliance) {
  const std::string accepted = ToolPixelFormats("mjpeg");
  // Guards against an empty or misread listing, with which the comparison below would prove
  // little.
  ASSERT_NE(accepted.find("yuv420p"), std::string::npos) << accepted;
  // The cast lets the list have one element type. Null stands for leaving the strict option unset,
  // which is a different case from setting it to normal.
  for (const char *strict : {static_cast<const char *>(nullptr), "-1", "normal"}) {
    SCOPED_TRACE(strict ? strict : "(none)");
    TearDown();
    SetUp();
    FakeOutput out;
    POutputStream ost = out.Add(AVMEDIA_TYPE_VIDEO, "mjpeg");
    if (strict) av_dict_set(&ost->encoder_opts, "strict", strict, 0);
    ASSERT_NO_FATAL_FAILURE(Create("null"));
    ASSERT_EQ(Bind(0, ost), 0);
    std::string asked;
    // The list ends at -1. It is read after Bind and without Configure, so it shows what the
    // output asks for, not what the graph settled on.
    for (const int *p = Out(0)->formats; p && *p != -1; p++)
      asked += (asked.empty() ? "" : " ") + std::string(av_get_pix_fmt_name(static_cast<AVPixelFormat>(*p)));
    EXPECT_EQ(asked, accepted);
  }
}

// The colour range and space an output asks of the graph: -color_range and
// -colorspace, else the encoder's own list (mjpeg's under the stream's
// compliance); the graph converts to them and the sink's values stay.
TEST_F(FilterTest, ColourRangeAndSpaceFromTheOptionsElseTheEncoder) {
  struct Case {
    const char *encoder;
    std::vector<std::pair<const char *, const char *>> opts;
    AVPixelFormat in_fmt;
    AVColorRange in_range;
    const char *asked_ranges;  // the range, or the ranges, the output asks for
    AVPixelFormat out_fmt;
    AVColorRange out_range;
    AVColorSpace out_space;
  };
  // In the second and third rows a limited-range picture goes to mjpeg. By default it asks for
  // "pc" alone, so the graph converts to full range; with strict at -1 it asks for "tv|pc", the
  // input already fits, and the range stays limited.
  const Case cases[] = {
      {"mpeg4", {}, AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, "tv", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG,
       AVCOL_SPC_UNSPECIFIED},
      {"mjpeg", {}, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, "pc", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG,
       AVCOL_SPC_UNSPECIFIED},
      {"mjpeg", {{"strict", "-1"}}, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, "tv|pc", AV_PIX_FMT_YUV420P,
       AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
      // the encoder gets what was asked for, and judges it at its open
      {"mjpeg", {{"color_range", "mpeg"}}, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, "tv", AV_PIX_FMT_YUV420P,
       AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
      {"rawvideo", {{"color_range", "mpeg"}}, AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, "tv", AV_PIX_FMT_YUV444P,
       AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
      {"rawvideo", {{"colorspace", "bt709"}}, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, "", AV_PIX_FMT_YUV420P,
       AVCOL_RANGE_MPEG, AVCOL_SPC_BT709},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + (c.opts.empty() ? "" : std::string(" -") + c.opts[0].first));
    TearDown();
    SetUp();
    FakeOutput out;
    POutputStream ost = out.Add(AVMEDIA_TYPE_VIDEO, c.encoder);
    for (const auto &[key, value] : c.opts) av_dict_set(&ost->encoder_opts, key, value, 0);
    ASSERT_NO_FATAL_FAILURE(Create("null"));
    ASSERT_EQ(Bind(0, ost), 0);
    // A single range or a list may be set. Both go into one string, so a row need not say which:
    // "tv" for a single limited range, "tv|pc" for a list of two, empty when nothing is asked. The
    // list ends at the unspecified range, which is 0.
    std::string asked = Out(0)->color_range ? av_color_range_name(Out(0)->color_range) : "";
    for (const AVColorRange *p = Out(0)->color_ranges; p && *p; p++)
      asked += (asked.empty() ? "" : "|") + std::string(av_color_range_name(*p));
    EXPECT_EQ(asked, c.asked_ranges);

    VideoInput(0, 64, 48, c.in_fmt, nullptr, false);
    // Set after VideoInput, whose frame has no range of its own, and before Configure, which
    // builds the source from the input's parameters.
    In(0)->color_range = c.in_range;
    ASSERT_EQ(Configure(), 0);
    EXPECT_STREQ(av_get_pix_fmt_name(static_cast<AVPixelFormat>(Out(0)->format)), av_get_pix_fmt_name(c.out_fmt));
    EXPECT_EQ(Out(0)->color_range, c.out_range);
    EXPECT_EQ(Out(0)->color_space, c.out_space);
  }

  // A value the option does not take fails the binding, as the open would.
  TearDown();
  SetUp();
  FakeOutput out;
  POutputStream ost = out.Add(AVMEDIA_TYPE_VIDEO, "rawvideo");
  av_dict_set(&ost->encoder_opts, "color_range", "fullish", 0);
  ASSERT_NO_FATAL_FAILURE(Create("null"));
  LogCapture log;
  EXPECT_EQ(Bind(0, ost), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(AV_LOG_ERROR, "Unable to parse option value \"fullish\"\n")) << log.Dump();
}

TEST_F(FilterTest, Vp9OutputGetsAFormatTheEncoderTakes) {
  FakeOutput out;
  POutputStream ost = out.Add(AVMEDIA_TYPE_VIDEO, "libvpx-vp9");
  ASSERT_NO_FATAL_FAILURE(Create("null"));
  ASSERT_EQ(Bind(0, ost), 0);
  ASSERT_NE(Out(0)->formats, nullptr) << "the encoder's formats come through the supported-configuration query";
  VideoInput(0, 64, 48, AV_PIX_FMT_RGB24, nullptr, false);
  ASSERT_EQ(Configure(), 0);
  bool taken = false;
  // The test does not name the format it expects; any entry of the encoder's list will do. The
  // list ends at AV_PIX_FMT_NONE.
  for (const AVPixelFormat *p = enc_pix_fmts(ost->enc_ctx); *p != AV_PIX_FMT_NONE; p++)
    taken |= *p == Out(0)->format;
  EXPECT_TRUE(taken) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(Out(0)->format));
  EXPECT_EQ(Out(0)->width, 64);
  EXPECT_EQ(Out(0)->height, 48);
}

// ---------------------------------------------------------------------------
// Configured graphs

TEST_F(FilterTest, DisplayMatrixRotations) {
  struct Case {
    double rotation;
    bool autorotate;
    std::string chain;
  };
  // Quarter turns become a transpose, a half turn becomes two flips, and other angles fall to
  // rotate with an expression in radians. The last two rows give an empty chain for different
  // reasons: a matrix that turns nothing, and a real turn with autorotation off.
  const std::vector<Case> cases = {
      {90, true, "transpose(clock)"},
      {-90, true, "transpose(cclock)"},
      {180, true, "hflip,vflip"},
      {45, true, "rotate(45.000000*PI/180)"},
      {0, true, ""},
      {90, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rotation) + (c.autorotate ? "" : " -noautorotate"));
    TearDown();
    SetUp();
    FakeOutput out;
    ASSERT_NO_FATAL_FAILURE(Create("null"));
    ASSERT_EQ(Bind(0, out.Add(AVMEDIA_TYPE_VIDEO, "rawvideo")), 0);
    VideoInput(0, 64, 48, AV_PIX_FMT_YUV420P, &c.rotation, c.autorotate);
    ASSERT_EQ(Configure(), 0);
    EXPECT_EQ(InputChain(0, "null"), c.chain);
    EXPECT_NE(Filter("graph 0 input from stream 0:0"), nullptr);
    EXPECT_NE(Filter("out_0_0"), nullptr);
  }
}

TEST_F(FilterTest, OutputSizeInsertsScalerUnlessAutoscaleIsOff) {
  for (int autoscale : {1, 0}) {
    SCOPED_TRACE(autoscale);
    TearDown();
    SetUp();
    FakeOutput out;
    POutputStream ost = out.Add(AVMEDIA_TYPE_VIDEO, "rawvideo");
    // The size wanted at the output comes from the encoder context. The source is 64x48, so
    // 640x480 can only be reached by scaling.
    ost->enc_ctx->width = 640;
    ost->enc_ctx->height = 480;
    ost->autoscale = autoscale;
    av_dict_set(&ost->sws_dict, "flags", "neighbor", 0);
    ASSERT_NO_FATAL_FAILURE(Create("null"));
    // Create makes a complex graph. The flag is set before binding and configuration so that the
    // stream's scaler options also become the graph's, as scale_sws_opts shows below.
    fgp_from_fg(fg)->is_simple = 1;  // as the stream's own graph
    ASSERT_EQ(Bind(0, ost), 0);
    VideoInput(0, 64, 48, AV_PIX_FMT_YUV420P, nullptr, true);
    ASSERT_EQ(Configure(), 0);
    AVFilterContext *scaler = Filter("scaler_out_0_0");
    if (autoscale) {
      ASSERT_NE(scaler, nullptr);
      EXPECT_EQ(Opt(scaler, "w"), "640");
      EXPECT_EQ(Opt(scaler, "h"), "480");
      EXPECT_EQ(Opt(scaler, "flags"), "neighbor");
      EXPECT_EQ(Out(0)->width, 640);
      EXPECT_EQ(Out(0)->height, 480);
      // The stream's scaler options are the graph's too.
      EXPECT_STREQ(fgt.graph->scale_sws_opts, "flags=neighbor");
    } else {
      EXPECT_EQ(scaler, nullptr);
      EXPECT_EQ(Out(0)->width, 64);
    }
  }
}

TEST_F(FilterTest, AacOutputRestrictsFormatsRatesAndLayouts) {
  FakeOutput out;
  POutputStream ost = out.Add(AVMEDIA_TYPE_AUDIO, "aac");
  ASSERT_NO_FATAL_FAILURE(Create("anull"));
  ASSERT_EQ(Bind(0, ost), 0);
  AudioInput(0);
  ASSERT_EQ(Configure(), 0);

  AVFilterContext *aformat = Filter("format_out_0_0");
  ASSERT_NE(aformat, nullptr);
  EXPECT_EQ(Opt(aformat, "sample_fmts"), "fltp");
  std::string rates;
  // The expected text is built from the encoder's own rates, a list ending at 0 and joined with
  // "|" as aformat takes them, so the test does not depend on a fixed set.
  for (const int *r = enc_sample_rates(ost->enc_ctx); r && *r; r++) rates += (rates.empty() ? "" : "|") + std::to_string(*r);
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(Opt(aformat, "sample_rates"), rates);
  EXPECT_EQ(Out(0)->format, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(Out(0)->sample_rate, 44100);
  EXPECT_EQ(Out(0)->ch_layout.nb_channels, 2);
  EXPECT_EQ(Filter("apad"), nullptr);
  // Going from s16 to fltp changes the samples themselves, so the graph cannot count as one that
  // only touches metadata.
  EXPECT_TRUE(fgp_from_fg(fg)->is_meta == 0);
}

TEST_F(FilterTest, GraphSettingsComeFromTheTaskAndTheStream) {
  struct Case {
    bool simple;
    const char *filter_threads;  // -filter_threads
    int complex_threads;         // -filter_complex_threads
    const char *enc_threads;     // the encoder's "threads"
    int nb_threads;              // -1: automatic (libavfilter's choice)
  };
  // For a simple graph the filter thread option wins over the encoder's threads: 3 over 5. Without
  // it the encoder's 5 is used, and with neither the choice is automatic, while the complex count
  // of 7 is ignored. A complex graph takes its own count, 2, over both others.
  const std::vector<Case> cases = {
      {true, "3", 0, "5", 3},
      {true, nullptr, 0, "5", 5},
      {true, nullptr, 7, nullptr, -1},
      {false, "3", 2, "5", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.nb_threads));
    TearDown();
    SetUp();
    if (c.filter_threads) ff->Ffilter_nbthreads = av_strdup(c.filter_threads);
    ff->Ffilter_complex_nbthreads = c.complex_threads;
    FakeOutput out;
    POutputStream ost = out.Add(AVMEDIA_TYPE_AUDIO, "pcm_s16le");
    if (c.enc_threads) av_dict_set(&ost->encoder_opts, "threads", c.enc_threads, 0);
    av_dict_set(&ost->swr_opts, "dither_method", "triangular", 0);
    ASSERT_NO_FATAL_FAILURE(Create("anull"));
    fgp_from_fg(fg)->is_simple = c.simple;
    ASSERT_EQ(Bind(0, ost), 0);
    AudioInput(0);
    ASSERT_EQ(Configure(), 0);
    // The automatic number depends on the library and the machine, so that case checks only that
    // the complex count was not used.
    if (c.nb_threads >= 0)
      EXPECT_EQ(fgt.graph->nb_threads, c.nb_threads);
    else
      EXPECT_NE(fgt.graph->nb_threads, c.complex_threads);
    uint8_t *swr = nullptr;
    ASSERT_GE(av_opt_get(fgt.graph, "aresample_swr_opts", 0, &swr), 0);
    // The resampler options belong to one stream, so they reach the graph only when the graph is
    // that stream's own.
    EXPECT_STREQ(reinterpret_cast<char *>(swr), c.simple ? "dither_method=triangular" : "");
    av_free(swr);
  }
}

TEST_F(FilterTest, ApadWithShortestOnlyWhenTheFileHasVideo) {
  for (bool with_video : {true, false}) {
    SCOPED_TRACE(with_video);
    TearDown();
    SetUp();
    LogCapture log;
    FakeOutput out;
    POutputStream ost = out.Add(AVMEDIA_TYPE_AUDIO, "pcm_s16le");
    // The video stream has no encoder; it only has to be found in the file. Padding can go on
    // without end, so under shortest it needs a stream of another kind to finish the output.
    if (with_video) out.Add(AVMEDIA_TYPE_VIDEO, nullptr);
    out.of.shortest = 1;
    ost->apad = av_strdup("pad_len=100");
    ASSERT_NO_FATAL_FAILURE(Create("anull"));
    ASSERT_EQ(Bind(0, ost), 0);
    AudioInput(0);
    ASSERT_EQ(Configure(), 0);
    AVFilterContext *apad = Filter("apad");
    if (with_video) {
      ASSERT_NE(apad, nullptr);
      EXPECT_EQ(Opt(apad, "pad_len"), "100");
      EXPECT_NE(log.Find("-apad is forwarded to lavfi similarly to -af apad=pad_len=100.\n"), nullptr);
    } else {
      EXPECT_EQ(apad, nullptr);
    }
    // FakeOutput's destructor does not free this string, so it is released here before out goes
    // away.
    av_freep(&ost->apad);
  }
}

TEST_F(FilterTest, EndedInputEndsAgainAfterConfiguration) {
  FakeOutput out;
  ASSERT_NO_FATAL_FAILURE(Create("null"));
  ASSERT_EQ(Bind(0, out.Add(AVMEDIA_TYPE_VIDEO, "rawvideo")), 0);
  VideoInput(0, 64, 48, AV_PIX_FMT_YUV420P, nullptr, true);
  // A frame that waited for the configuration, then the end of the input.
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 48;
  // This frame really passes through the graph, so unlike the one in VideoInput it needs picture
  // buffers.
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  frame->pts = 0;
  // The queue stores the pointer, so the frame belongs to the queue from here on and is not freed
  // by the test.
  ASSERT_GE(av_fifo_write(In(0)->frame_queue, &frame, 1), 0);
  // Marked before Configure, which has to send the queued frame first and the end after it. In the
  // other order the frame would arrive at a closed input.
  fgt.eof_in[0] = 1;
  ASSERT_EQ(Configure(), 0);
  EXPECT_EQ(av_fifo_can_read(In(0)->frame_queue), 0u);
  // The queued frame and then the end come out of the sink.
  AVFrame *got = av_frame_alloc();
  // With NO_REQUEST the sink returns only what it already holds, so a frame here shows that
  // Configure itself pushed the queued one through.
  EXPECT_EQ(av_buffersink_get_frame_flags(Out(0)->filter, got, AV_BUFFERSINK_FLAG_NO_REQUEST), 0);
  av_frame_unref(got);
  EXPECT_EQ(av_buffersink_get_frame(Out(0)->filter, got), AVERROR_EOF);
  av_frame_free(&got);
  // null changes nothing and the formats match, so no converter is inserted and the graph counts
  // as metadata-only, the opposite of the AAC case.
  EXPECT_EQ(fgp_from_fg(fg)->is_meta, 1);
}

// ---------------------------------------------------------------------------
// Locale

TEST_F(FilterTest, RotationConfiguresUnderADecimalCommaLocale) {
  qtest::TempDir locales;
  const std::string gen = "localedef -i de_DE -f UTF-8 " + locales.File("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "cannot generate the de_DE.UTF-8 locale here";
  // glibc looks in LOCPATH for locales, which lets the test use one built in a temporary directory
  // without installing it. It is needed only during setlocale and is removed before the result is
  // checked, so a skip does not leave it set.
  setenv("LOCPATH", locales.Path().c_str(), 1);
  const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  if (!set) GTEST_SKIP() << "the de_DE.UTF-8 locale cannot be used here";
  // Puts the C locale back however the test ends, a failed assertion included, so later tests do
  // not format numbers with commas. It is declared after locales, so it runs before that directory
  // goes.
  struct Restore {
    ~Restore() { std::setlocale(LC_ALL, "C"); }
  } restore;
  char comma[16];
  std::snprintf(comma, sizeof comma, "%.1f", 0.5);
  // Makes sure the comma is really in force; without it the rest would pass and prove nothing.
  ASSERT_STREQ(comma, "0,5");

  FakeOutput out;
  ASSERT_NO_FATAL_FAILURE(Create("null"));
  ASSERT_EQ(Bind(0, out.Add(AVMEDIA_TYPE_VIDEO, "rawvideo")), 0);
  const double rotation = 45;
  VideoInput(0, 64, 48, AV_PIX_FMT_YUV420P, &rotation, true);
  ASSERT_EQ(Configure(), 0);
  // Under this locale plain formatting would give "45,000000", and a comma separates filters in a
  // graph description. The point shows that the angle was written with C-locale rules.
  EXPECT_EQ(InputChain(0, "null"), "rotate(45.000000*PI/180)");
  // The thread's own locale is back.
  std::snprintf(comma, sizeof comma, "%.1f", 0.5);
  EXPECT_STREQ(comma, "0,5");
}

}  // namespace
}  // namespace quillon

// Input setup and input streams: real inputs made with FFmpeg's own tool
// (and lavfi inputs) opened through ifile_open with the options a command
// line gives, checked as a user sees them: the opened streams against
// ffprobe, the recorded start, limits and offsets, the read rate, the
// per-stream options, attachment dumps, and the texts and codes of failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVLogCapture.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegLoad.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "EngineSupport.h"
#include "TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// A namespace-scope constant, so the registration runs during static initialisation, before main
// starts the tests. The value itself is not read again here.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// ---------------------------------------------------------------------------
// What reaches FFmpeg's log while a capture lives: level, the item name of
// the context (the prefix a user sees) and the text.

using Line = qtest::AVLogLine;
using LogCapture = qtest::AVLogCapture;

// ---------------------------------------------------------------------------
// Media made once per program run.

struct Clips {
  // Declared ahead of the strings because the constructor asks it for paths from its first step
  // on.
  qtest::TempDir dir;
  // v10 and v20 hold video and sound and last 10 and 20 seconds, wav is sound alone, six is
  // headerless PCM, and att is a Matroska file that carries font as an attachment.
  std::string v10, v20, wav, six, font, att;
  Clips() {
    v10 = Make("v10.mp4", 10);
    v20 = Make("v20.mkv", 20);
    wav = dir.File("sine.wav");
    // The checks here are EXPECT and not ASSERT: a fatal assertion returns from the function,
    // which GoogleTest does not allow in a constructor. A conversion that fails is therefore
    // recorded and construction goes on.
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", wav}));
    six = dir.File("six.raw");
    // Raw samples have no header, so whoever opens this file has to repeat the format, rate and
    // channel count with -f, -ar and -ac, as ChannelLayoutGuess does.
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-ac", "6", "-f",
                                       "s16le", six}));
    font = dir.File("font.ttf");
    // The explicit count of 28 carries the data past the embedded zero byte; without it the string
    // would end after "not really a font". The temporary stream closes at the end of the
    // statement, so the bytes are on disk before MakeAttached reads them.
    std::ofstream(font, std::ios::binary) << std::string("not really a font\0\x01\x02 but bytes", 28);
    // Has to come after font is set and written, since MakeAttached passes that path to -attach.
    att = MakeAttached("att.mkv", "");
  }
  std::string Make(const std::string &name, int seconds) {
    // No codec is named, so FFmpeg picks its defaults for the file extension. Tests that spell out
    // a stream name such as vist#0:0/h264 depend on that choice for v10.mp4.
    const std::string file = dir.File(name);
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i",
                                       "testsrc2=size=160x120:rate=10:duration=" + std::to_string(seconds), "-f",
                                       "lavfi", "-i", "sine=sample_rate=44100:duration=" + std::to_string(seconds),
                                       "-shortest", file}));
    return file;
  }
  // A Matroska file with the font attached; tag, when given, replaces the
  // attachment's file name tag.
  std::string MakeAttached(const std::string &name, const std::string &tag) {
    const std::string file = dir.File(name);
    // The MIME type is given by hand because the Matroska muxer wants one for an attachment. With
    // an empty tag FFmpeg names the attachment after the file, font.ttf, and
    // DumpAttachmentUnderItsTagName counts on that name.
    std::vector<std::string> args = {"-f",      "lavfi",  "-i",  "testsrc2=size=64x48:rate=5:duration=1",
                                     "-attach", font,     "-metadata:s:t", "mimetype=application/x-truetype-font"};
    // Output options apply to the file that follows them, so the tag goes in before the output
    // name is appended.
    if (!tag.empty()) args.insert(args.end(), {"-metadata:s:t", "filename=" + tag});
    args.push_back(file);
    EXPECT_TRUE(qtest::FFmpegSucceeds(args));
    return file;
  }
};

// Returned without const because the attachment tests add more files to the same directory through
// MakeAttached.
Clips &Media() {
  static Clips clips;  // made on first use, removed at the end of the run
  return clips;
}

// ---------------------------------------------------------------------------
// A task whose inputs are opened one group at a time, as the parse driver
// opens them.

class DemuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The FFmpeg libraries are loaded before anything else; when that fails, the assertion returns
    // and the clips are not made. Calling Media() here has the conversions done before the first
    // test body runs.
    ASSERT_TRUE(qtest::LoadFFmpeg());
    Media();
  }

  // Test bodies call this again to get a fresh task, and the assignment destroys whichever task
  // was still there. The scheduler is made here by hand because Open goes straight to the inputs
  // without ParseOptions. A fatal failure in here returns from SetUp, not from the test body that
  // called it.
  void SetUp() override {
    ff = std::make_unique<TCustomFFmpeg>();
    ff->Fsch = sch_alloc(ff.get());
    ASSERT_NE(ff->Fsch, nullptr);
  }
  // May run twice for one task: many bodies call it themselves and GoogleTest calls it once more
  // at the end. Resetting an empty pointer does nothing. Inputs and streams fetched earlier belong
  // to the task and must not be used afterwards.
  void TearDown() override { ff.reset(); }

  // Splits args as a command line and opens every input group with
  // ifile_open; the first failure is returned.
  int Open(const std::vector<std::string> &args) { return qtest::OpenInputs(ff.get(), args); }

  // There is no range check, so i must be below Fnb_input_files. Tests assert the result of Open
  // before they come here.
  Demuxer *In(int i) { return demuxer_from_ifile(ff->Finput_files[i]); }
  DemuxStream *St(int f, int s) { return ds_from_ist(In(f)->streams[s]); }
  // Walks the streams in file order and gives nullptr when the type is absent. Most callers
  // dereference the result at once, so they use it with clips known to hold that type.
  DemuxStream *FirstOfType(int f, AVMediaType type) {
    for (int s = 0; s < In(f)->nb_streams; s++)
      if (St(f, s)->st->codecpar->codec_type == type) return St(f, s);
    return nullptr;
  }

  std::unique_ptr<TCustomFFmpeg> ff;
};

// ---------------------------------------------------------------------------
// Opened streams

TEST_F(DemuxTest, OpenedStreamsMatchProbeAndStartUnused) {
  // Made before Open so that the stream dump, which is logged while the input opens, is caught for
  // the check at the end.
  LogCapture log;
  const std::string &file = Media().v10;
  ASSERT_EQ(Open({"-i", file}), 0);
  ASSERT_EQ(ff->Fnb_input_files, 1);
  Demuxer *d = In(0);
  EXPECT_STREQ(d->log_name, "in#0/mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(d->index, 0);
  EXPECT_EQ(d->Owner, ff.get());

  // ffprobe's view of the same file, one line per stream.
  std::istringstream probe(qtest::RunFFprobe({"-v", "error", "-show_entries",
                                              "stream=codec_type,codec_name,width,height,sample_rate,channels",
                                              "-of", "compact=p=0:nk=1", file}));
  std::vector<std::string> lines;
  for (std::string l; std::getline(probe, l);)
    if (!l.empty()) lines.push_back(l);
  // Fatal on purpose: the loop below indexes lines by stream number, and a shorter list would be
  // read past its end.
  ASSERT_EQ(static_cast<int>(lines.size()), d->nb_streams);

  for (int s = 0; s < d->nb_streams; s++) {
    DemuxStream *ds = St(0, s);
    const AVCodecParameters *par = ds->par;
    // Rebuilds ffprobe's compact line, which holds bare values joined by "|". ffprobe prints the
    // codec name before the type, whatever order was requested, so the video of v10 reads
    // h264|video|160|120.
    std::string mine = std::string(avcodec_get_name(par->codec_id)) + "|" +
                       av_get_media_type_string(par->codec_type);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO)
      mine += "|" + std::to_string(par->width) + "|" + std::to_string(par->height);
    else
      mine += "|" + std::to_string(par->sample_rate) + "|" + std::to_string(par->ch_layout.nb_channels);
    EXPECT_EQ(mine, lines[s]) << "stream " << s;

    // Two letters are enough because v10 has just a video and an audio stream. The expected name
    // for stream 0 is then vist#0:0/h264.
    const char letter = par->codec_type == AVMEDIA_TYPE_VIDEO ? 'v' : 'a';
    EXPECT_EQ(std::string(ds->log_name),
              std::string(1, letter) + "ist#0:" + std::to_string(s) + "/" + avcodec_get_name(par->codec_id));
    // Nothing uses a stream yet: the demuxer drops its packets.
    EXPECT_EQ(ds->discard, 1);
    // Two fields with two roles: st->discard silences the stream for now, while user_set_discard
    // holds what the command line asked for, here nothing. StreamCopyUse shows st->discard going
    // to AVDISCARD_NONE once an output takes the stream.
    EXPECT_EQ(ds->st->discard, AVDISCARD_ALL);
    EXPECT_EQ(ds->user_set_discard, AVDISCARD_NONE);
    // Minus one means the scheduler does not know the stream yet. The first ist_output_add gives
    // it a real index, 0 in StreamCopyUse.
    EXPECT_EQ(ds->sch_idx_stream, -1);
    EXPECT_EQ(ds->sch_idx_dec, -1);
    EXPECT_EQ(ds->ts_scale, 1.0);
    EXPECT_EQ(ds->autorotate, 1);
    EXPECT_EQ(ds->reinit_filters, -1);
    EXPECT_EQ(ds->first_dts, AV_NOPTS_VALUE);
    EXPECT_EQ(ds->next_dts, AV_NOPTS_VALUE);
    EXPECT_NE(ds->avdec, nullptr);
    EXPECT_EQ(ds->codec_desc, avcodec_descriptor_get(par->codec_id));
    EXPECT_EQ(ds->dec_opts.time_base.num, ds->st->time_base.num);
    EXPECT_EQ(ds->dec_opts.time_base.den, ds->st->time_base.den);
    EXPECT_EQ(ds->file_, static_cast<TInputFile *>(d));
  }
  // Without -ss and -t there is no start, marked AV_NOPTS_VALUE, and no limit, marked INT64_MAX.
  // Both are told apart from zero, which would be a real position or an empty recording.
  EXPECT_EQ(d->start_time, AV_NOPTS_VALUE);
  EXPECT_EQ(d->recording_time, INT64_MAX);
  EXPECT_EQ(d->loop, 0);
  EXPECT_EQ(d->accurate_seek, 1);
  EXPECT_EQ(d->nb_streams_warn, d->nb_streams);
  EXPECT_EQ(d->min_pts.ts, AV_NOPTS_VALUE);
  EXPECT_EQ(d->max_pts.ts, AV_NOPTS_VALUE);
  EXPECT_EQ(d->duration.ts, 0);
  EXPECT_EQ(d->duration.tb.den, 1);
  EXPECT_EQ(ff->FInputDuration, d->ctx->duration);
  // With no seek the offset just cancels the container's own start time, so that output begins at
  // zero. A file that starts at 100000 microseconds would get -100000.
  EXPECT_EQ(d->ts_offset, -d->ctx->start_time);
  EXPECT_EQ(ist_find_unused(ff.get(), AVMEDIA_TYPE_VIDEO), FirstOfType(0, AVMEDIA_TYPE_VIDEO));
  EXPECT_EQ(ist_find_unused(ff.get(), AVMEDIA_TYPE_SUBTITLE), nullptr);

  // The input's lines carry its name, the stream dump included.
  bool dumped = false;
  for (const Line &l : log.Lines())
    if (l.text.find("Input #0, mov,mp4") != std::string::npos) dumped = true;
  EXPECT_TRUE(dumped);
}

TEST_F(DemuxTest, LavfiInputAndProbeEvent) {
  int calls = 0;
  AVFormatContext *seen = nullptr;
  // The event fires once for every input, before FFmpeg probes it. The lavfi demuxer makes its
  // stream while reading the header, which is why one stream is already visible. seen is
  // overwritten by the second call and so ends up as the context of input 1.
  ff->SetOnBeforeFindStreamInfo([&](TObject *sender, AVFormatContext *ctx) {
    EXPECT_EQ(sender, ff.get());
    EXPECT_EQ(ctx->nb_streams, 1u);
    seen = ctx;
    calls++;
  });
  ASSERT_EQ(Open({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=7", "-f", "lavfi", "-i", "sine"}), 0);
  ASSERT_EQ(ff->Fnb_input_files, 2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, In(1)->ctx);
  EXPECT_STREQ(In(0)->log_name, "in#0/lavfi");
  EXPECT_STREQ(In(1)->log_name, "in#1/lavfi");
  EXPECT_EQ(St(0, 0)->par->width, 96);
  EXPECT_EQ(St(0, 0)->st->avg_frame_rate.num, 7);
  EXPECT_EQ(St(1, 0)->par->codec_type, AVMEDIA_TYPE_AUDIO);
  // Unbounded sources leave the expected duration unknown.
  EXPECT_EQ(ff->FInputDuration, -1);
}

TEST_F(DemuxTest, ProbeEventThatRaisesLeavesNothingBehind) {
  ff->SetOnBeforeFindStreamInfo([](TObject *, AVFormatContext *) { throw Exception("refused by the application"); });
  // Called directly, the opening code lets the exception travel out to the caller.
  // ProbeEventThatRaisesEndsTheParseWithItsText shows the other path, where ParseOptions turns it
  // into -1 and an error text.
  EXPECT_THROW(Open({"-i", Media().v10}), Exception);
  // The half-made input stays with the task, which frees it (clean under
  // the address sanitizer).
  EXPECT_EQ(ff->Fnb_input_files, 1);
}

// Through the whole parse: the raised event ends the parse with its text, and
// the parse state of the command line goes with it (clean under the address
// sanitizer's leak check).
TEST_F(DemuxTest, ProbeEventThatRaisesEndsTheParseWithItsText) {
  TCustomFFmpeg task;
  task.SetOnBeforeFindStreamInfo([](TObject *, AVFormatContext *) { throw Exception("refused by the application"); });
  EXPECT_EQ(task.ParseOptions("-f lavfi -i testsrc2=size=96x64:rate=7 -f null -"), -1);
  EXPECT_EQ(task.LastErrMsg(), "refused by the application");
}

// An in-process demuxer named like one of FFmpeg's: one mono PCM stream and
// no packets, read from nothing.
int InProcessReadHeader(AVFormatContext *s) {
  AVStream *st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  st->codecpar->sample_rate = 8000;
  // Native order means the mask describes the channels, so the number of bits set in it has to
  // equal nb_channels: mono is one bit and one channel.
  st->codecpar->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
  st->codecpar->ch_layout.nb_channels = 1;
  st->codecpar->ch_layout.u.mask = AV_CH_LAYOUT_MONO;
  // A time base of 1/8000 with 64-bit time stamps makes one tick equal to one sample at the rate
  // set above.
  avpriv_set_pts_info(st, 64, 1, 8000);
  return 0;
}
// Ends the input at the first read. Probing gets no packet to learn from, so the header functions
// have to fill in the codec, format and rate themselves.
int InProcessReadPacket(AVFormatContext *, AVPacket *) { return AVERROR_EOF; }

TEST_F(DemuxTest, InProcessDemuxerComesFirst) {
  // Static because the opened context keeps a pointer to this structure, as the iformat check
  // below shows, and FFmpeg still looks at it when the context is closed.
  static FFInputFormat wav{};
  wav.p.name = "wav";
  wav.p.long_name = "in-process test demuxer";
  // AVFMT_NOFILE stops FFmpeg from opening the URL, so the name given to -i need not exist.
  wav.p.flags = AVFMT_NOFILE;
  wav.read_header = InProcessReadHeader;
  wav.read_packet = InProcessReadPacket;
  // Starts from an empty registry, so that an earlier registration of the same name cannot win.
  ClearFormatRegistry();
  ASSERT_GE(RegisterInputFormat(&wav.p), 0);
  const int ret = Open({"-f", "wav", "-i", "nothing-to-read"});
  // Cleared before ret is asserted: a fatal failure leaves the function at once, and the
  // registration would otherwise leak into later tests that open real WAV files.
  ClearFormatRegistry();
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(In(0)->ctx->iformat, &wav.p);
  EXPECT_EQ(In(0)->ctx->av_class, GetCustomFormatContextClass());
  EXPECT_STREQ(In(0)->log_name, "in#0/wav");
  ASSERT_EQ(In(0)->nb_streams, 1);
  EXPECT_EQ(St(0, 0)->par->sample_rate, 8000);
  TearDown();

  // Without the registration FFmpeg's own demuxer reads the file.
  SetUp();
  ASSERT_EQ(Open({"-f", "wav", "-i", Media().wav}), 0);
  EXPECT_EQ(In(0)->ctx->iformat, av_find_input_format("wav"));
  EXPECT_STREQ(In(0)->log_name, "in#0/wav");
}

// An in-process demuxer of one video stream at 25 frames a second: its dump
// separates the frame rate from the rest as FFmpeg's own inputs do.
int InProcessVideoHeader(AVFormatContext *s) {
  AVStream *st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  st->codecpar->format = AV_PIX_FMT_GRAY8;
  st->codecpar->width = 64;
  st->codecpar->height = 48;
  // Both rates at 25 and the 1/25 time base give the dump its "25 fps, 25 tbr, 25 tbn". The header
  // sets no codec tag, so the tag shown in the dump is filled in during the open.
  st->avg_frame_rate = st->r_frame_rate = {25, 1};
  avpriv_set_pts_info(st, 64, 1, 25);
  return 0;
}

TEST_F(DemuxTest, InProcessInputDumpSeparatesItsFields) {
  static FFInputFormat gray{};
  gray.p.name = "quillongray";
  gray.p.long_name = "in-process test demuxer";
  gray.p.flags = AVFMT_NOFILE;
  gray.read_header = InProcessVideoHeader;
  gray.read_packet = InProcessReadPacket;
  ClearFormatRegistry();
  ASSERT_GE(RegisterInputFormat(&gray.p), 0);
  LogCapture log;
  const int ret = Open({"-f", "quillongray", "-i", "nothing-to-read"});
  ClearFormatRegistry();
  ASSERT_EQ(ret, 0);
  // The in-process input gets the custom context class instead of FFmpeg's own. The dump takes its
  // field separator from the context, so the class matters for the text checked next.
  ASSERT_EQ(In(0)->ctx->av_class, GetCustomFormatContextClass());
  const std::string dump = log.All(AV_LOG_INFO);
  EXPECT_NE(dump.find("Video: rawvideo (Y800 / 0x30303859), gray, 64x48, 25 fps, 25 tbr, 25 tbn\n"),
            std::string::npos)
      << dump;
  // A null string given to a %s conversion usually prints as "(null)", so this catches a separator
  // or other text field that was left unset.
  EXPECT_EQ(dump.find("(null)"), std::string::npos) << dump;
}

// ---------------------------------------------------------------------------
// Start, limits and offsets

TEST_F(DemuxTest, TimeOptions) {
  // Marks rows whose start depends on the real length of the clip, which is not exactly 10 seconds
  // and so cannot stand in the table. No row has a true start of -1, so the mark is not ambiguous.
  constexpr int64_t kFromEnd = -1;
  // Times are in microseconds. With -ss 2 -to 5 the limit is 5 - 2 = 3 seconds, or 3000000. Equal
  // values of -ss and -to are refused, not taken as an empty range. -t wins over -to, and -ss over
  // -sseof. On the 10 second clip -sseof -2 starts near 8 seconds, while -sseof -20 falls before
  // the start and is dropped. Rows that fail leave start and recording at 0 because those are
  // compared just when ret is 0.
  struct Case {
    std::vector<std::string> opts;
    int ret;
    int level;  // of the expected line; -1 none
    const char *line;
    int64_t start;      // expected start_time; kFromEnd: 2 s before the end
    int64_t recording;  // expected recording_time
  } cases[] = {
      {{"-ss", "5", "-to", "5"}, AVERROR(EINVAL), AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n", 0, 0},
      {{"-t", "3", "-to", "10"}, 0, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n",
       AV_NOPTS_VALUE, 3000000},
      {{"-ss", "2", "-to", "5"}, 0, -1, nullptr, 2000000, 3000000},
      {{"-to", "4"}, 0, -1, nullptr, AV_NOPTS_VALUE, 4000000},
      {{"-sseof", "-2"}, 0, -1, nullptr, kFromEnd, INT64_MAX},
      {{"-sseof", "-20"}, 0, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n",
       AV_NOPTS_VALUE, INT64_MAX},
      {{"-sseof", "2"}, AVERROR(EINVAL), AV_LOG_ERROR, "-sseof value must be negative; aborting\n", 0, 0},
      {{"-ss", "1", "-sseof", "-2"}, 0, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n", 1000000,
       INT64_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts[0] + " " + c.opts[1] + (c.opts.size() > 2 ? " " + c.opts[2] + " " + c.opts[3] : ""));
    SetUp();
    // Made inside the loop so that every row sees its own lines and not those of the row before.
    LogCapture log;
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-i", Media().v10});
    EXPECT_EQ(Open(args), c.ret);
    if (c.line) {
      const Line *l = log.Find(c.line);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->level, c.level);
      // rfind with position 0 can match just at the start of the string, which makes it a prefix
      // test.
      EXPECT_EQ(l->item.rfind("in#0", 0), 0u) << l->item;  // the input's own lines
    }
    if (c.ret == 0) {
      Demuxer *d = In(0);
      // The start is replaced by 0 further down when it is AV_NOPTS_VALUE, because that constant
      // is the smallest int64_t and adding to it would give nonsense or overflow. For -ss 2 on a
      // clip that starts at 0 the expected offset is -2000000.
      const int64_t start = c.start == kFromEnd ? d->ctx->duration - 2000000 : c.start;
      EXPECT_EQ(d->start_time, start);
      EXPECT_EQ(d->recording_time, c.recording);
      // The time stamps are moved back by where reading starts.
      EXPECT_EQ(d->ts_offset, -((start == AV_NOPTS_VALUE ? 0 : start) + d->ctx->start_time));
    }
    TearDown();
  }
}

TEST_F(DemuxTest, InputOffsetAndSeekWithCopyTs) {
  ASSERT_EQ(Open({"-ss", "2", "-itsoffset", "3", "-i", Media().v10}), 0);
  EXPECT_EQ(In(0)->input_ts_offset, 3000000);
  // The two shifts add up: +3 seconds from -itsoffset and -2 seconds from the seek leave +1
  // second, less the container's own start.
  EXPECT_EQ(In(0)->ts_offset, 3000000 - 2000000 - In(0)->ctx->start_time);
  TearDown();

  // The seek happened: the next packet read starts near the position.
  SetUp();
  ASSERT_EQ(Open({"-ss", "0.5", "-i", Media().wav}), 0);
  // Opening leaves an unused stream at AVDISCARD_ALL, and av_read_frame would then hand out none
  // of its packets. The test lifts that by hand because no output has claimed the stream.
  St(0, 0)->st->discard = AVDISCARD_DEFAULT;
  AVPacket *pkt = av_packet_alloc();
  ASSERT_GE(av_read_frame(In(0)->ctx, pkt), 0);
  const AVStream *st = In(0)->ctx->streams[pkt->stream_index];
  // The packet's time is converted from the stream's time base to microseconds. A seek lands on a
  // packet boundary and not on the exact sample, hence the margin of 0.05 seconds around 0.5.
  EXPECT_NEAR(static_cast<double>(av_rescale_q(pkt->pts, st->time_base, AVRational{1, AV_TIME_BASE})), 500000, 50000);
  av_packet_free(&pkt);
  TearDown();

  SetUp();
  // Has to be set before Open, which is where ts_offset is worked out. With it neither the seek
  // nor the container's start is taken off, and just the 3 seconds of -itsoffset remain.
  ff->Fcopy_ts = 1;
  ASSERT_EQ(Open({"-ss", "2", "-itsoffset", "3", "-i", Media().v10}), 0);
  EXPECT_EQ(In(0)->ts_offset, 3000000);  // time stamps kept as they are
  EXPECT_EQ(In(0)->start_time, 2000000);
}

TEST_F(DemuxTest, ExpectedInputDurationIsTheLongestRemaining) {
  ASSERT_EQ(Open({"-i", Media().v10, "-i", Media().v20}), 0);
  const int64_t d10 = In(0)->ctx->duration, d20 = In(1)->ctx->duration;
  EXPECT_NEAR(static_cast<double>(d20), 20e6, 0.2e6);
  EXPECT_EQ(ff->FInputDuration, std::max(d10, d20));
  TearDown();

  SetUp();
  // -ss stands between the two inputs and so belongs to the second alone. What remains is about 10
  // seconds of the first and 20 - 5 = 15 of the second, and the larger value wins.
  ASSERT_EQ(Open({"-i", Media().v10, "-ss", "5", "-i", Media().v20}), 0);
  EXPECT_EQ(ff->FInputDuration, std::max(In(0)->ctx->duration, In(1)->ctx->duration - 5000000));
  EXPECT_NEAR(static_cast<double>(ff->FInputDuration), 15e6, 0.2e6);
}

TEST_F(DemuxTest, ReadRate) {
  // -re alone means a rate of 1 with the default burst of 0.5. When -readrate is given too, it
  // wins and rate_emu goes back to 0, while the default burst stays. A burst with no rate is
  // ignored and reads back as 0. The last row sets a valid rate first, because the burst is looked
  // at just when there is a rate.
  struct Case {
    std::vector<std::string> opts;
    int ret;
    float readrate;
    double burst;
    int rate_emu;
    int on_the_fly;
    int level;
    const char *line;
  } cases[] = {
      {{"-re"}, 0, 1.0f, 0.5, 1, 1, -1, nullptr},
      {{"-re", "-readrate", "2"}, 0, 2.0f, 0.5, 0, 0, AV_LOG_WARNING,
       "Both -readrate and -re set. Using -readrate 2.000.\n"},
      {{"-readrate", "1.5", "-readrate_initial_burst", "3"}, 0, 1.5f, 3.0, 0, 0, -1, nullptr},
      {{"-readrate_initial_burst", "3"}, 0, 0.0f, 0.0, 0, 0, AV_LOG_WARNING,
       "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n"},
      {{"-readrate", "-1"}, AVERROR(EINVAL), 0, 0, 0, 0, AV_LOG_ERROR,
       "Option -readrate is -1.000; it must be non-negative.\n"},
      {{"-readrate", "1", "-readrate_initial_burst", "-2"}, AVERROR(EINVAL), 0, 0, 0, 0, AV_LOG_ERROR,
       "Option -readrate_initial_burst is -2.000; it must be non-negative.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts[0] + (c.opts.size() > 1 ? " " + c.opts[1] : ""));
    SetUp();
    LogCapture log;
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-i", Media().wav});
    EXPECT_EQ(Open(args), c.ret);
    // A row without a line makes no claim about the log; it does not assert silence.
    if (c.line) {
      EXPECT_TRUE(log.Has(c.level, c.line)) << log.All(c.level);
    }
    if (c.ret == 0) {
      EXPECT_FLOAT_EQ(In(0)->readrate, c.readrate);
      EXPECT_DOUBLE_EQ(In(0)->readrate_initial_burst, c.burst);
      EXPECT_EQ(In(0)->rate_emu, c.rate_emu);
      EXPECT_EQ(ff->Frate_emu_on_the_fly.load(), c.on_the_fly);
    }
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(DemuxTest, OpenFailures) {
  const std::string missing = (Media().dir.Path() / "missing.mp4").string();
  // The second row reuses the missing path yet expects EINVAL and not ENOENT, which shows that the
  // format name is resolved before the file is touched. The -movflags row needs a file that opens,
  // since leftover options are reported after that.
  struct Case {
    std::vector<std::string> args;
    int ret;
    int level;
    std::string line;
    std::string line2;
  } cases[] = {
      {{"-i", missing}, AVERROR(ENOENT), AV_LOG_ERROR, "Error opening input: No such file or directory\n", ""},
      {{"-f", "nosuchformat", "-i", missing}, AVERROR(EINVAL), AV_LOG_FATAL,
       "Unknown input format: 'nosuchformat'\n", ""},
      {{"-i", "nosuchproto://x"}, AVERROR_PROTOCOL_NOT_FOUND, AV_LOG_ERROR,
       "Error opening input: Protocol not found\n", "Did you mean file:nosuchproto://x?\n"},
      // A muxer's option on an input: nothing consumes it.
      {{"-movflags", "+faststart", "-i", Media().wav}, AVERROR_OPTION_NOT_FOUND, AV_LOG_FATAL,
       "Option movflags not found.\n", ""},
      {{"-c:v", "nosuchdecoder", "-i", Media().v10}, AVERROR_DECODER_NOT_FOUND, AV_LOG_FATAL,
       "Unknown decoder 'nosuchdecoder'\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    LogCapture log;
    EXPECT_EQ(Open(c.args), c.ret);
    EXPECT_TRUE(log.Has(c.level, c.line)) << log.All(c.level);
    if (!c.line2.empty()) {
      EXPECT_TRUE(log.Has(c.level, c.line2)) << log.All(c.level);
    }
    // A failed input stays with the task until it is freed.
    EXPECT_EQ(ff->Fnb_input_files, 1);
    TearDown();
  }
}

TEST_F(DemuxTest, DecoderOptionsNobodyTakes) {
  {
    // An encoder-only option fails the input.
    LogCapture log;
    // With AV_OPT_SEARCH_FAKE_OBJ the search takes a pointer to a class pointer instead of a real
    // codec context. The help text then comes from the loaded library, so the expected message
    // follows its wording.
    const AVClass *cc = avcodec_get_class();
    const AVOption *g = av_opt_find(&cc, "g", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Open({"-g", "10", "-i", Media().v10}), AVERROR(EINVAL));
    const Line *l = log.Find(std::string("Codec AVOption g (") + g->help + ") is not a decoding option.\n");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, AV_LOG_ERROR);
    EXPECT_EQ(l->item, "in#0/mov,mp4,m4a,3gp,3g2,mj2");
  }
  TearDown();
  SetUp();
  {
    // A video decoding option on an audio-only input only warns.
    LogCapture log;
    // Same option as in the next block, which uses a file with video. The pair shows that the
    // warning depends on whether a stream of the right type exists, and that it does not fail the
    // input.
    EXPECT_EQ(Open({"-skip_loop_filter", "all", "-i", Media().wav}), 0);
    EXPECT_NE(log.All(AV_LOG_WARNING).find("Codec AVOption skip_loop_filter ("), std::string::npos);
    EXPECT_NE(log.All(AV_LOG_WARNING).find(") has not been used for any stream. The most likely reason is either "
                                          "wrong type (e.g. a video option with no video streams) or that it is a "
                                          "private option of some decoder which was not actually used for any "
                                          "stream.\n"),
              std::string::npos);
  }
  TearDown();
  SetUp();
  {
    // One the video stream takes stays with that stream.
    LogCapture log;
    EXPECT_EQ(Open({"-skip_loop_filter", "all", "-i", Media().v10}), 0);
    EXPECT_EQ(log.All(AV_LOG_WARNING).find("Codec AVOption"), std::string::npos);
    // The option was neither reported nor lost: it is kept in the dictionary of the video stream,
    // though the file has an audio stream as well.
    EXPECT_NE(av_dict_get(FirstOfType(0, AVMEDIA_TYPE_VIDEO)->decoder_opts, "skip_loop_filter", nullptr, 0), nullptr);
  }
}

// A TCP peer that accepts the connection and never says anything.
class SilentPeer {
 public:
  SilentPeer() {
    // There is no accept call. Once the socket listens, the kernel completes the handshake for
    // clients in the backlog, so the connection succeeds and the client then waits for data that
    // does not come.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which avoids clashes with other programs.
    // getsockname below reads the chosen number back, in network byte order.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(DemuxTest, ReadTimeOutDuringOpen) {
  SilentPeer peer;
  std::vector<std::string> said;
  std::mutex said_lock;
  FFLogger->SetSynchronous(true);
  FFLogger->SetLogLevel(llInfo);
  // The handler may be called from a thread other than the test's, hence the lock. It captures
  // locals by reference, so it must be gone before they are.
  FFLogger->SetOnLog([&](TObject *, int, TLogLevel, const std::string &msg) {
    std::lock_guard<std::mutex> g(said_lock);
    said.push_back(msg);
  });
  // Set before Open because the time-out has to act while the input is still being opened.
  ff->FReadTimeout = 300;
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  const int ret = Open({"-i", "tcp://127.0.0.1:" + std::to_string(peer.Port())});
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Removed before said is read without the lock, and before the captured locals go out of scope.
  // FFLogger is shared and outlives this test.
  FFLogger->SetOnLog(nullptr);

  // AVERROR_EXIT is the code libavformat gives when its interrupt callback breaks off a blocking
  // call. FFmpeg's log therefore reports an ordinary failed open, and the reason is looked for in
  // FFLogger's messages instead.
  EXPECT_EQ(ret, AVERROR_EXIT);
  EXPECT_TRUE(log.Has(AV_LOG_ERROR, "Error opening input: " + print_error(AVERROR_EXIT) + "\n"));
  bool timed_out = false;
  for (const std::string &s : said)
    if (s.find("connecting/reading timeout") != std::string::npos) timed_out = true;
  EXPECT_TRUE(timed_out);
  // Bounded by the time-out, far below FFmpeg's own.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// ---------------------------------------------------------------------------
// Per-stream options

TEST_F(DemuxTest, CodecTagForms) {
  // The text counts as a number when all of it parses with C's prefixes: 0x is hexadecimal, and a
  // leading 0 is octal, so 017 is 8 + 7 = 15. Anything left over makes the whole text characters,
  // so 12ab is not 12. Short names are padded with zero bytes and long ones cut at four. MKTAG
  // puts the first character in the lowest byte, which makes avc1 the same tag as 0x31637661.
  struct Case {
    const char *arg;
    uint32_t tag;
  } cases[] = {
      {"0x31637661", 0x31637661u},
      {"017", 15u},
      {"100", 100u},
      {"avc1", MKTAG('a', 'v', 'c', '1')},
      {"ab", MKTAG('a', 'b', 0, 0)},
      {"12ab", MKTAG('1', '2', 'a', 'b')},
      {"abcdef", MKTAG('a', 'b', 'c', 'd')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    SetUp();
    ASSERT_EQ(Open({"-tag:v", c.arg, "-i", Media().v10}), 0);
    DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
    // The tag is checked in both parameter sets, FFmpeg's stream and the demuxer's own, since a
    // change to one does not show up in the other.
    EXPECT_EQ(v->st->codecpar->codec_tag, c.tag);
    EXPECT_EQ(v->par->codec_tag, c.tag);
    TearDown();
  }
}

TEST_F(DemuxTest, HardwareAcceleration) {
  {
    LogCapture log;
    EXPECT_EQ(Open({"-hwaccel", "foo", "-i", Media().v10}), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has(AV_LOG_FATAL, "Unrecognized hwaccel: foo.\n"));
    // Then the accelerations this build knows, one by one, and a line end.
    std::string listed = "Supported hwaccels: ";
    // The iteration starts from AV_HWDEVICE_TYPE_NONE and returns it again at the end. Building
    // the list from the loaded library keeps the expectation right for whatever device types it
    // knows.
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = av_hwdevice_iterate_types(t))
      listed += std::string(av_hwdevice_get_type_name(t)) + " ";
    listed += "\n";
    // The names are logged one by one, so the joined text of the level is searched for the whole
    // list instead of a single captured line.
    const std::string fatal = log.All(AV_LOG_FATAL);
    EXPECT_NE(fatal.find("Unrecognized hwaccel: foo.\n" + listed), std::string::npos) << fatal;
    EXPECT_EQ(log.Find("Unrecognized hwaccel: foo.\n")->item, "vist#0:0/h264");
  }
  TearDown();
  SetUp();
  {
    LogCapture log;
    // An unknown output format does not fail the input, although its message has the fatal level:
    // Open still returns 0 and the format stays AV_PIX_FMT_NONE. An unknown method, as in the
    // block above, does fail it.
    ASSERT_EQ(Open({"-hwaccel", "auto", "-hwaccel_output_format", "nosuchfmt", "-hwaccel_device", "dev0", "-i",
                    Media().v10}),
              0);
    DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(v->dec_opts.hwaccel_id, HWACCEL_AUTO);
    EXPECT_EQ(v->dec_opts.hwaccel_output_format, AV_PIX_FMT_NONE);
    EXPECT_STREQ(v->dec_opts.hwaccel_device, "dev0");
    EXPECT_TRUE(log.Has(AV_LOG_FATAL, "Unrecognised hwaccel output format: nosuchfmt\n"));
  }
  TearDown();
  SetUp();
  {
    ASSERT_EQ(Open({"-hwaccel", "none", "-hwaccel_output_format", "nv12", "-i", Media().v10}), 0);
    DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(v->dec_opts.hwaccel_id, HWACCEL_NONE);
    EXPECT_EQ(v->dec_opts.hwaccel_output_format, AV_PIX_FMT_NV12);
    EXPECT_EQ(v->dec_opts.hwaccel_device, nullptr);
  }
  TearDown();
  SetUp();
  {
    // The old name of the cuda method still defaults its output format.
    LogCapture log;
    // The result is not asserted, as the block is about the warning and the default format. Both
    // are in place by the time Open returns, and the stream exists to be looked up.
    Open({"-hwaccel", "cuvid", "-i", Media().v10});
    EXPECT_TRUE(log.Has(AV_LOG_WARNING,
                        "WARNING: defaulting hwaccel_output_format to cuda for compatibility with old commandlines. "
                        "This behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
                        "\"-hwaccel_output_format cuda\".\n"));
    EXPECT_EQ(FirstOfType(0, AVMEDIA_TYPE_VIDEO)->dec_opts.hwaccel_output_format, AV_PIX_FMT_CUDA);
  }
}

TEST_F(DemuxTest, ChannelLayoutGuess) {
  {
    LogCapture log;
    // Raw PCM gives a channel count and no layout. A limit of 2 is below the 6 channels, so no
    // guess is made and the order stays unspecified.
    ASSERT_EQ(Open({"-f", "s16le", "-ar", "48000", "-ac", "6", "-guess_layout_max", "2", "-i", Media().six}), 0);
    DemuxStream *a = St(0, 0);
    EXPECT_EQ(a->par->ch_layout.nb_channels, 6);
    EXPECT_EQ(a->par->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(log.All(AV_LOG_WARNING).find("Guessed Channel Layout"), std::string::npos);
  }
  TearDown();
  SetUp();
  {
    LogCapture log;
    ASSERT_EQ(Open({"-f", "s16le", "-ar", "48000", "-ac", "6", "-i", Media().six}), 0);
    DemuxStream *a = St(0, 0);
    EXPECT_EQ(a->par->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
    // Six channels get FFmpeg's default for that count, 5.1 with back speakers, which it prints as
    // plain "5.1".
    EXPECT_EQ(a->par->ch_layout.u.mask, uint64_t{AV_CH_LAYOUT_5POINT1_BACK});
    const Line *l = log.Find("Guessed Channel Layout: 5.1\n");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, AV_LOG_WARNING);
    EXPECT_EQ(l->item, "aist#0:0/pcm_s16le");
  }
}

TEST_F(DemuxTest, StreamSettings) {
  // Options with :v or :a touch one type and leave the other at its default, which is why the
  // audio's ts_scale is still 1. Options without a specifier apply to the streams in general.
  ASSERT_EQ(Open({"-itsscale:v", "2", "-noautorotate", "-r", "30", "-reinit_filter", "0", "-display_rotation:v",
                  "90", "-display_hflip:v", "-discard:a", "nokey", "-i", Media().v10}),
            0);
  DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
  DemuxStream *a = FirstOfType(0, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(v->ts_scale, 2.0);
  EXPECT_EQ(a->ts_scale, 1.0);
  EXPECT_EQ(v->autorotate, 0);
  EXPECT_EQ(v->reinit_filters, 0);
  EXPECT_EQ(v->framerate.num, 30);
  EXPECT_EQ(v->framerate.den, 1);
  EXPECT_EQ(v->top_field_first, -1);

  const AVPacketSideData *sd = av_packet_side_data_get(v->par->coded_side_data, v->par->nb_coded_side_data,
                                                       AV_PKT_DATA_DISPLAYMATRIX);
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->size, sizeof(int32_t) * 9);
  // A 90 degree turn (counterclockwise, as FFmpeg reads it back), then a
  // horizontal flip.
  int32_t want[9];
  // av_display_rotation_set takes a clockwise angle, so the 90 of the option goes in as -90. The
  // order counts, because a turn followed by a flip gives another matrix than a flip followed by a
  // turn.
  av_display_rotation_set(want, -90.0);
  av_display_matrix_flip(want, 1, 0);
  EXPECT_EQ(std::memcmp(sd->data, want, sizeof want), 0);
  // A flip is its own inverse, so a second one leaves the pure turn, which av_display_rotation_get
  // can read back as 90.
  av_display_matrix_flip(want, 1, 0);
  EXPECT_NEAR(av_display_rotation_get(want), 90.0, 1e-6);

  EXPECT_EQ(a->user_set_discard, AVDISCARD_NONKEY);
  // A -discard from the command line shows in st->discard straight after opening, while a stream
  // without one is held at AVDISCARD_ALL until it is used.
  EXPECT_EQ(a->st->discard, AVDISCARD_NONKEY);
  EXPECT_EQ(v->user_set_discard, AVDISCARD_NONE);
  TearDown();

  SetUp();
  LogCapture log;
  EXPECT_LT(Open({"-discard:a", "bogus", "-i", Media().v10}), 0);
  EXPECT_TRUE(log.Has(AV_LOG_ERROR, "Error parsing discard bogus.\n"));
}

TEST_F(DemuxTest, ForcedDecoder) {
  // The file holds little-endian samples, so the big-endian decoder proves that the forced choice
  // replaces the probed codec, in the parameters and in the log name as well.
  ASSERT_EQ(Open({"-c:a", "pcm_s16be", "-i", Media().wav}), 0);
  DemuxStream *a = St(0, 0);
  EXPECT_STREQ(a->avdec->name, "pcm_s16be");
  EXPECT_EQ(a->par->codec_id, AV_CODEC_ID_PCM_S16BE);
  EXPECT_STREQ(a->log_name, "aist#0:0/pcm_s16be");
  TearDown();

  SetUp();
  LogCapture log;
  // The decoder exists but is for video, which gives EINVAL. A name that no decoder has gives
  // AVERROR_DECODER_NOT_FOUND, as in OpenFailures.
  EXPECT_EQ(Open({"-c:a", "h264", "-i", Media().wav}), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(AV_LOG_FATAL, "Invalid decoder type 'h264'\n")) << log.All(AV_LOG_FATAL);
}

TEST_F(DemuxTest, BitstreamFilters) {
  ASSERT_EQ(Open({"-bsf:v", "null", "-i", Media().v10}), 0);
  DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(v->bsf, nullptr);
  // The filter has to be told the time base of the packets it will receive, and that is the
  // stream's.
  EXPECT_EQ(v->bsf->time_base_in.den, v->st->time_base.den);
  EXPECT_EQ(FirstOfType(0, AVMEDIA_TYPE_AUDIO)->bsf, nullptr);
  TearDown();

  struct Case {
    std::vector<std::string> opts;
    int level;
    std::string line;
  } cases[] = {
      {{"-bsf:zz", "null"}, AV_LOG_ERROR, "Invalid stream specifier: zz.\n"},
      {{"-bsf:v", "nosuchbsf"}, AV_LOG_ERROR, "Error parsing bitstream filter sequence 'nosuchbsf': "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    LogCapture log;
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-i", Media().v10});
    EXPECT_LT(Open(args), 0);
    // A substring search, because the second message goes on after the colon with FFmpeg's own
    // error text.
    EXPECT_NE(log.All(c.level).find(c.line), std::string::npos) << log.All(c.level);
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// First use of a stream

TEST_F(DemuxTest, StreamCopyUse) {
  ASSERT_EQ(Open({"-i", Media().v10}), 0);
  DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
  // The input stream stores the addresses of these objects and not copies, as the outputs[1] check
  // shows, so they have to live as long as the checks below.
  TOutputStream ost1{}, ost2{};
  EXPECT_EQ(ist_output_add(ff.get(), v, &ost1), 0);
  EXPECT_EQ(ist_output_add(ff.get(), v, &ost2), 0);  // the same demuxer stream
  // The second output adds to nb_outputs but not to the scheduler: the stream keeps index 0 and
  // counts once in nb_streams_used. Copying sets streamcopy_needed and leaves decoding_needed
  // alone.
  EXPECT_EQ(v->sch_idx_stream, 0);
  EXPECT_EQ(v->discard, 0);
  EXPECT_EQ(v->st->discard, AVDISCARD_NONE);
  EXPECT_EQ(v->streamcopy_needed, 1);
  EXPECT_EQ(v->decoding_needed, 0);
  EXPECT_EQ(In(0)->nb_streams_used, 1);
  ASSERT_EQ(v->nb_outputs, 2);
  EXPECT_EQ(v->outputs[1], &ost2);
  // The video is used now; the audio is not.
  EXPECT_EQ(ist_find_unused(ff.get(), AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(ist_find_unused(ff.get(), AVMEDIA_TYPE_AUDIO), FirstOfType(0, AVMEDIA_TYPE_AUDIO));
}

TEST_F(DemuxTest, DisabledStreamIsNeverUsed) {
  ASSERT_EQ(Open({"-vn", "-i", Media().v10}), 0);
  DemuxStream *v = FirstOfType(0, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(v->user_set_discard, AVDISCARD_ALL);
  EXPECT_EQ(ist_find_unused(ff.get(), AVMEDIA_TYPE_VIDEO), nullptr);
  LogCapture log;
  TOutputStream ost{};
  EXPECT_EQ(ist_output_add(ff.get(), v, &ost), AVERROR(EINVAL));
  const Line *l = log.Find("Cannot streamcopy a disabled input stream\n");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, AV_LOG_ERROR);
  // The refusal comes before any bookkeeping, so the stream has no output and no scheduler index
  // afterwards.
  EXPECT_EQ(v->nb_outputs, 0);
  EXPECT_EQ(v->sch_idx_stream, -1);
}

// ---------------------------------------------------------------------------
// Attachments

class CurrentDir {
 public:
  // old_ is initialised before the body changes directory, so it holds the place to go back to.
  // The working directory belongs to the whole process, so no other thread should depend on it
  // meanwhile.
  explicit CurrentDir(const fs::path &p) : old_(fs::current_path()) { fs::current_path(p); }
  ~CurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(DemuxTest, DumpAttachmentUnderItsTagName) {
  qtest::TempDir out;
  // Declared after out and therefore destroyed first: the process has left the directory by the
  // time out goes away.
  CurrentDir cd(out.Path());
  LogCapture log;
  ASSERT_EQ(Open({"-dump_attachment:t", "", "-i", Media().att}), 0);
  const std::string font = qtest::ReadFile(Media().font);
  EXPECT_EQ(qtest::ReadFile(out.File("font.ttf")), font);
  const Line *l = log.Find("Wrote attachment (" + std::to_string(font.size()) + " bytes) to 'font.ttf'\n");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, AV_LOG_INFO);
  EXPECT_EQ(l->item, "aist#0:1/ttf");  // first letter of "attachment"
  TearDown();

  // A name given on the command line is used as it stands, path and all.
  SetUp();
  fs::create_directory(out.Path() / "sub");
  ASSERT_EQ(Open({"-dump_attachment:t", "sub/copy.bin", "-i", Media().att}), 0);
  EXPECT_EQ(qtest::ReadFile(out.File("sub/copy.bin")), font);
  TearDown();

  // An existing file of the tag's name is kept unless -y is given (the
  // input chose that name, not the user); one the user named is replaced
  // unless -n is given.
  const struct {
    const char *name;  // given on the command line; "" takes the tag's
    int y, n;
    int ret;
  } existing[] = {
      {"", 0, 0, AVERROR(EEXIST)},
      {"", 0, 1, AVERROR(EEXIST)},
      {"", 1, 0, 0},
      {"sub/copy.bin", 0, 0, 0},
      {"sub/copy.bin", 0, 1, AVERROR(EEXIST)},
  };
  for (const auto &c : existing) {
    // The test looks at the first character, so an empty name falls back to font.ttf, the name in
    // the attachment's tag.
    const std::string shown = *c.name ? c.name : "font.ttf";
    SCOPED_TRACE(shown + " y=" + std::to_string(c.y) + " n=" + std::to_string(c.n));
    { std::ofstream(out.File(shown), std::ios::binary | std::ios::trunc) << "mine"; }
    SetUp();
    // Set on the task directly, in place of -y and -n, and before Open because the dump happens
    // while the input opens.
    ff->Ffile_overwrite = c.y;
    ff->Fno_file_overwrite = c.n;
    LogCapture log2;
    EXPECT_EQ(Open({"-dump_attachment:t", c.name, "-i", Media().att}), c.ret);
    if (c.ret < 0) {
      EXPECT_TRUE(log2.Has(AV_LOG_FATAL, "File '" + shown + "' already exists. Exiting.\n")) << log2.Dump();
    }
    // A refused dump must leave the old content in place, so the check for an existing file has to
    // come before anything truncates it. The file is written afresh in every round because a
    // successful row replaces it.
    EXPECT_EQ(qtest::ReadFile(out.File(shown)), c.ret < 0 ? "mine" : font);
    TearDown();
  }

  // Streams without extradata only warn.
  SetUp();
  LogCapture log3;
  ASSERT_EQ(Open({"-dump_attachment:v", "video.bin", "-i", Media().v10}), 0);
  // Passes when there is no file or when the file has content. An empty file left behind is the
  // one outcome that fails.
  EXPECT_FALSE(fs::exists(out.Path() / "video.bin") && fs::file_size(out.Path() / "video.bin") == 0);
}

TEST_F(DemuxTest, DumpAttachmentRefusesUnsafeTagNames) {
  qtest::TempDir out;
  // Working one level down means that "../x" would still land inside the temporary directory,
  // where the check after the loop can look for it.
  fs::create_directory(out.Path() / "work");
  CurrentDir cd(out.Path() / "work");
  // Each tag breaks the naming rule in its own way: a step to the parent, a leading dot, a
  // protocol prefix, a subfolder, an absolute path and a space. The last one shows that the rule
  // is about permitted characters and not just about paths.
  const char *tags[] = {"../x", ".bashrc", "pipe:1", "sub/dir.ttf", "/tmp/abs.ttf", "a b.ttf"};
  int n = 0;
  for (const char *tag : tags) {
    SCOPED_TRACE(tag);
    // The counter names the Matroska files, since the tags themselves could not serve as file
    // names.
    const std::string file = Media().MakeAttached("crafted" + std::to_string(n++) + ".mkv", tag);
    SetUp();
    LogCapture log;
    EXPECT_EQ(Open({"-dump_attachment:t", "", "-i", file}), AVERROR(EINVAL));
    const Line *l = log.Find(std::string("Filename ") + tag + " is unsafe\n");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, AV_LOG_ERROR);
    TearDown();
  }
  // Nothing was written anywhere near.
  EXPECT_TRUE(fs::is_empty(out.Path() / "work"));
  EXPECT_FALSE(fs::exists(out.Path() / "x"));
  EXPECT_FALSE(fs::exists("/tmp/abs.ttf"));
}

TEST_F(DemuxTest, DumpAttachmentNeverFollowsALinkOfTheTagsName) {
  // The tag names a symbolic link in the folder that leads out of it, to a
  // file that does not exist yet or to one that does.
  qtest::TempDir out;
  fs::create_directory(out.Path() / "work");
  CurrentDir cd(out.Path() / "work");
  const std::string file = Media().MakeAttached("linked.mkv", "link.ttf");
  const std::string outside = out.File("outside.ttf");
  const struct {
    // Without -y the link itself counts as an existing file, even when its target is missing; a
    // check that followed the link would find nothing there. With -y the open is tried and gives
    // ELOOP, the error of a POSIX open that is told not to follow links.
    bool outside_exists;
    int y, n;
    int ret;
    const char *said;  // at AV_LOG_FATAL
  } cases[] = {
      {false, 0, 0, AVERROR(EEXIST), "File 'link.ttf' already exists. Exiting.\n"},
      {false, 0, 1, AVERROR(EEXIST), "File 'link.ttf' already exists. Exiting.\n"},
      {false, 1, 0, AVERROR(ELOOP), "Could not open file link.ttf for writing.\n"},
      {true, 0, 0, AVERROR(EEXIST), "File 'link.ttf' already exists. Exiting.\n"},
      {true, 1, 0, AVERROR(ELOOP), "Could not open file link.ttf for writing.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.outside_exists ? "existing" : "missing") + " target, y=" + std::to_string(c.y) +
                 " n=" + std::to_string(c.n));
    // Removing a path that does not exist is no error, so the first round needs no special case.
    // Removing link.ttf takes away the link and not what it points to.
    fs::remove(outside);
    if (c.outside_exists) std::ofstream(outside) << "mine";
    fs::remove("link.ttf");
    // A relative target is resolved from the folder that holds the link, here work, so it leads to
    // the path in outside.
    fs::create_symlink("../outside.ttf", "link.ttf");
    SetUp();
    ff->Ffile_overwrite = c.y;
    ff->Fno_file_overwrite = c.n;
    LogCapture log;
    EXPECT_EQ(Open({"-dump_attachment:t", "", "-i", file}), c.ret);
    EXPECT_TRUE(log.Has(AV_LOG_FATAL, c.said)) << log.Dump();
    TearDown();
    // Nothing was made or changed outside, and the link is still a link.
    EXPECT_EQ(fs::exists(outside), c.outside_exists);
    if (c.outside_exists) {
      EXPECT_EQ(qtest::ReadFile(outside), "mine");
    }
    EXPECT_TRUE(fs::is_symlink("link.ttf"));
    EXPECT_EQ(fs::read_symlink("link.ttf"), "../outside.ttf");
  }

  // A regular file of the tag's name is still replaced with -y; a name the
  // user gives still goes where the user's link leads.
  fs::remove("link.ttf");
  { std::ofstream("link.ttf") << "mine"; }
  SetUp();
  ff->Ffile_overwrite = 1;
  ASSERT_EQ(Open({"-dump_attachment:t", "", "-i", file}), 0);
  TearDown();
  EXPECT_EQ(qtest::ReadFile("link.ttf"), qtest::ReadFile(Media().font));
  // Removed so that whatever is read from it at the end can have come just from the dump through
  // the new link.
  fs::remove(outside);
  fs::create_symlink("../outside.ttf", "mine.ttf");
  SetUp();
  ASSERT_EQ(Open({"-dump_attachment:t", "mine.ttf", "-i", file}), 0);
  EXPECT_EQ(qtest::ReadFile(outside), qtest::ReadFile(Media().font));
}

TEST_F(DemuxTest, DumpAttachmentWithoutAnyName) {
  // An attachment without a file name tag, and no name given.
  AVFormatContext *ctx = avformat_alloc_context();
  // Built by hand because a file made with -attach gets a name tag from FFmpeg. The stream belongs
  // to ctx and its metadata is empty.
  AVStream *st = avformat_new_stream(ctx, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  // Allocated with FFmpeg's allocator and with the zeroed padding its decoders may read past the
  // end, which extradata_size does not count. The codec parameters own the buffer from here on.
  st->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(8 + AV_INPUT_BUFFER_PADDING_SIZE));
  st->codecpar->extradata_size = 8;
  TInputStream ist{};
  ist.st = st;
  LogCapture log;
  EXPECT_EQ(dump_attachment(ff.get(), &ist, ""), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(AV_LOG_FATAL, "No filename specified and no 'filename' tag\n"));
  // Frees the stream and its extradata too. ist merely borrowed the stream, so it needs no release
  // of its own.
  avformat_free_context(ctx);
}

}  // namespace
}  // namespace quillon

// The muxer stage on output files built by hand (no parse): time-stamp
// repair, the stream-copy rules, a muxer task driven by the scheduler from a
// test source (the -fs limit, the final statistics, empty outputs), the
// trailer and SDP paths, the event errors of in-process muxers, and which
// empty outputs are deleted when a file is freed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVLogCapture.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FFmpegMux.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "FrameOutput.h"
#include "TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// The initializer runs during static initialization, so the foundation environment is registered
// before the first test starts; the bool merely gives that call something to initialize.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// ---------------------------------------------------------------------------
// FFmpeg's log while a capture lives, at the debug level; av_log goes back to
// the log worker after it.

class LogCapture : public qtest::AVLogCapture {
 public:
  // The previous level is restored when the capture dies, so one test's debug level does not leak
  // into the next. Tests create the capture after their setup, which keeps the setup's own lines
  // out of the exact comparisons.
  LogCapture() : qtest::AVLogCapture({.level = AV_LOG_DEBUG, .restore = kPreviousLevel, .to_log_worker = true}) {}
};

// ---------------------------------------------------------------------------
// An output file as the output setup would leave it.

const char *ItemName(void *ctx) { return static_cast<Muxer *>(ctx)->log_name; }
// FFmpeg calls item_name with the logging context itself, here the MuxStream, so the cast needs no
// lookup.
const char *StreamItemName(void *ctx) { return static_cast<MuxStream *>(ctx)->log_name; }
// av_log finds the class through the pointer at the start of its context. Each hand-built file and
// stream has to point at one of these two before the muxer code logs on it.
const AVClass kFileClass = {.class_name = "OutputFile", .item_name = ItemName, .version = LIBAVUTIL_VERSION_INT};
const AVClass kStreamClass = {.class_name = "OutputStream", .item_name = StreamItemName,
                              .version = LIBAVUTIL_VERSION_INT};

// Owns a Muxer assembled field by field, with the limits set to their "not given" values so that a
// test changes just what it is about. The destructor releases it through of_free, the function
// under test; a test that hands the Muxer to someone else must null mux first.
struct OutFile {
  // The context of the named format for url; the file is not opened.
  OutFile(TCustomFFmpeg &task, const char *format, const std::string &url = "") {
    // Zeroed memory matters here: whatever is not assigned below has to read as null, zero or "not
    // done yet", for example header_written, nb_streams and streams.
    mux = static_cast<Muxer *>(av_mallocz(sizeof(Muxer)));
    mux->class_ = &kFileClass;
    std::snprintf(mux->log_name, sizeof mux->log_name, "out#0/%s", format);
    mux->Owner = &task;
    // INT64_MAX for the recording time and the size limit, and AV_NOPTS_VALUE for the start, mean
    // that no such option was given. Zero would instead be a real limit reached at once.
    mux->recording_time = INT64_MAX;
    mux->start_time = AV_NOPTS_VALUE;
    mux->limit_filesize = INT64_MAX;
    // Formats registered by the program itself are tried first and passed as a pointer. When there
    // is none, own is null and FFmpeg looks the format up by name. An empty url is passed as null,
    // which FFmpeg turns into an empty string.
    const AVOutputFormat *own = FindOutputFormat(format);
    EXPECT_GE(avformat_alloc_output_context2(&mux->fc, own, own ? nullptr : format, url.empty() ? nullptr : url.c_str()),
              0);
    mux->format = mux->fc->oformat;
    // This is the format context's own string, not a copy, so it is valid only as long as fc is.
    mux->url = mux->fc->url;
  }
  ~OutFile() { Free(); }
  // of_free clears the pointer it is given, which here is a local copy, so mux is cleared by hand.
  // After that the destructor's second call passes null, which of_free accepts, and a test may
  // therefore free early and look at the disk.
  void Free() {
    POutputFile of = mux;
    of_free(&of);
    mux = nullptr;
  }
  // Gives a negative AVERROR on failure. It is separate from the constructor because several tests
  // need an output whose file was not opened.
  int Open() { return avio_open2(&mux->fc->pb, mux->fc->url, AVIO_FLAG_WRITE, nullptr, nullptr); }

  // Appends a stream with nothing limited and nothing written yet. encoded decides whether there
  // is an encoder context; without one the muxer code treats the stream as a copy. The result
  // belongs to the file, so callers must not free it.
  MuxStream *Add(AVMediaType type, AVRational tb = {1, 1000}, bool encoded = false) {
    auto *ms = static_cast<MuxStream *>(av_mallocz(sizeof(MuxStream)));
    POutputStream ost = ms;
    ost->class_ = &kStreamClass;
    ost->type_ = type;
    ost->file_ = mux;
    // Taken before nb_streams grows, so the first stream gets 0. avformat_new_stream numbers its
    // streams the same way, which keeps both indices equal.
    ost->index = mux->nb_streams;
    std::snprintf(ms->log_name, sizeof ms->log_name, "%cost#0:%d", type == AVMEDIA_TYPE_VIDEO ? 'v' : 'a',
                  ost->index);
    ost->st = avformat_new_stream(mux->fc, nullptr);
    // This is a request: a muxer may replace the time base when it writes its header. Tests that
    // call mux_fixup_ts without a header keep exactly this value.
    ost->st->time_base = tb;
    ost->st->codecpar->codec_type = type;
    // par_in is what PcmRun::Run fills before of_stream_init. Tests that call mux_check_init
    // directly skip that step and fill st->codecpar themselves.
    ost->par_in = avcodec_parameters_alloc();
    ost->par_in->codec_type = type;
    if (encoded) ost->enc_ctx = avcodec_alloc_context3(nullptr);
    // -1 means not connected to the scheduler or a sync queue, since 0 would be a valid index.
    // PcmRun::Run replaces sch_idx when it adds the stream to its scheduler.
    ms->sch_idx = -1;
    ms->sch_idx_enc = -1;
    ms->sq_idx_mux = -1;
    ms->max_frames = INT64_MAX;
    // No previous packet, so the first dts has nothing to be compared with.
    ms->last_mux_dts = AV_NOPTS_VALUE;
    // -1 is "option not given" and differs from 0, which asks for packets before the copy start to
    // be dropped.
    ms->copy_prior_start = -1;
    mux->streams = static_cast<PPOutputStream>(
        av_realloc_array(mux->streams, static_cast<size_t>(mux->nb_streams) + 1, sizeof(POutputStream)));
    // The slot is the old count, the same number that was stored in ost->index, so
    // streams[i]->index == i holds.
    mux->streams[mux->nb_streams++] = ost;
    return ms;
  }
  Muxer *mux = nullptr;
};

// Returns a packet the caller must free. The payload is allocated but not filled, since the tests
// look at sizes and time stamps and not at the bytes.
AVPacket *Packet(int64_t pts, int64_t dts, AVRational tb = {1, 1000}, int size = 16, bool key = true) {
  AVPacket *pkt = av_packet_alloc();
  EXPECT_GE(av_new_packet(pkt, size), 0);
  pkt->pts = pts;
  pkt->dts = dts;
  pkt->time_base = tb;
  // av_new_packet resets the packet's fields, so the flags start at zero and a packet made with
  // key = false is a plain non-key one.
  if (key) pkt->flags |= AV_PKT_FLAG_KEY;
  return pkt;
}

class MuxTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The FFmpeg libraries are loaded before the
  // formats are registered, and a failed load stops here.
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    RegisterFrameOutputFormats();
  }
  // A new folder for each test. OutFile objects live in the test body, so they are closed and
  // freed before the folder goes away.
  qtest::TempDir tmp_;
};

constexpr int64_t NOPTS = AV_NOPTS_VALUE;

// ---------------------------------------------------------------------------
// Time-stamp repair

TEST_F(MuxTest, FixupTimestamps) {
  // The common tail of the repair message. The -xerror row lacks it, because there nothing is
  // changed.
  const std::string kChanging = ". This may result in incorrect timestamps in the output file.\n";
  // With last 7 a strict format needs at least 8, a non-strict one accepts 7 again. A dts above
  // its pts is first replaced by the middle of pts, dts and last + 1: 10, 12, 8 give 10, while 3,
  // 5, 8 give 5, which is then raised to 8. Audio is logged at debug for a gap of 2 (6 to 8) and
  // as a warning for 4 (4 to 8). The row near INT64_MAX has values whose sum does not fit in 64
  // bits.
  struct Row {
    const char *name;
    const char *format;
    AVMediaType type;
    bool encoded;
    bool xerror;
    TVideoSyncMethod vsync;
    int64_t last;
    int64_t pts, dts;
    int ret;
    int64_t out_pts, out_dts;
    int level;        // the level of the lines logged, or -100 for none
    std::string log;  // everything logged at that level
  } rows[] = {
      {"in order", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 4, 5, 5, 0, 5, 5, -100, ""},
      {"video 5 after 7", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 5, 5, 0, 8, 8, AV_LOG_WARNING,
       "Non-monotonic DTS; previous: 7, current: 5; changing to 8" + kChanging},
      {"video 5 after 7 with -xerror", "mp4", AVMEDIA_TYPE_VIDEO, true, true, VSYNC_AUTO, 7, 5, 5, AVERROR(EINVAL),
       5, 5, AV_LOG_ERROR, "Non-monotonic DTS; previous: 7, current: 5; \n"},
      {"video equal dts, strict format", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 7, 7, 0, 8, 8,
       AV_LOG_WARNING, "Non-monotonic DTS; previous: 7, current: 7; changing to 8" + kChanging},
      {"video equal dts, non-strict format", "matroska", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 7, 7, 0, 7,
       7, -100, ""},
      {"audio two behind: debug only", "mp4", AVMEDIA_TYPE_AUDIO, true, false, VSYNC_AUTO, 7, 6, 6, 0, 8, 8,
       AV_LOG_DEBUG, "Non-monotonic DTS; previous: 7, current: 6; changing to 8" + kChanging},
      {"audio further behind: warning", "mp4", AVMEDIA_TYPE_AUDIO, true, false, VSYNC_AUTO, 7, 4, 4, 0, 8, 8,
       AV_LOG_WARNING, "Non-monotonic DTS; previous: 7, current: 4; changing to 8" + kChanging},
      {"pts after dts is kept", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 20, 5, 0, 20, 8,
       AV_LOG_WARNING, "Non-monotonic DTS; previous: 7, current: 5; changing to 8" + kChanging},
      {"dts after pts: the middle value", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 10, 12, 0, 10, 10,
       AV_LOG_WARNING, "Invalid DTS: 12 PTS: 10, replacing by guess\n"},
      {"dts after pts, then behind", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 3, 5, 0, 8, 8,
       AV_LOG_WARNING,
       "Invalid DTS: 5 PTS: 3, replacing by guess\nNon-monotonic DTS; previous: 7, current: 5; changing to 8" +
           kChanging},
      {"dts after pts, first packet", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, NOPTS, 10, 12, 0, 10, 10,
       AV_LOG_WARNING, "Invalid DTS: 12 PTS: 10, replacing by guess\n"},
      {"dts after pts near the range's end", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, INT64_MAX - 1,
       INT64_MAX - 3, INT64_MAX - 2, 0, INT64_MAX, INT64_MAX, AV_LOG_WARNING,
       "Invalid DTS: 9223372036854775805 PTS: 9223372036854775804, replacing by guess\nNon-monotonic DTS; previous: "
       "9223372036854775806, current: 9223372036854775805; changing to 9223372036854775807" +
           kChanging},
      {"format without time stamps", "null", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_AUTO, 7, 5, 5, 0, 5, 5, -100, ""},
      {"data streams are not checked", "matroska", AVMEDIA_TYPE_DATA, true, false, VSYNC_AUTO, 7, 5, 5, 0, 5, 5,
       -100, ""},
      {"-fps_mode drop", "mp4", AVMEDIA_TYPE_VIDEO, true, false, VSYNC_DROP, 7, 5, 5, 0, NOPTS, NOPTS, -100, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TCustomFFmpeg task;
    task.Fexit_on_error = r.xerror;
    OutFile out(task, r.format);
    // Stream and packet share the 1/1000 time base, so rescaling changes nothing and the table's
    // numbers can be compared directly.
    MuxStream *ms = out.Add(r.type, {1, 1000}, r.encoded);
    ms->vsync_method = r.vsync;
    ms->last_mux_dts = r.last;
    AVPacket *pkt = Packet(r.pts, r.dts);
    LogCapture log;
    EXPECT_EQ(mux_fixup_ts(out.mux, ms, pkt), r.ret);
    EXPECT_EQ(pkt->pts, r.out_pts);
    EXPECT_EQ(pkt->dts, r.out_dts);
    // The value remembered for the next packet is the repaired dts, not the input. That also holds
    // where no check is made: the "null" row goes back from 7 to 5, and the drop row leaves it
    // unknown. After an error it is not looked at.
    if (r.ret == 0) {
      EXPECT_EQ(ms->last_mux_dts, r.out_dts);
    }
    // Levels such as AV_LOG_QUIET are negative too, so the "none" mark is a number that is no
    // FFmpeg level. The comparison is with the whole text, so an additional line at that level
    // fails the row.
    if (r.level != -100) {
      EXPECT_EQ(log.All(r.level), r.log);
    } else {
      EXPECT_EQ(log.All(AV_LOG_WARNING) + log.All(AV_LOG_DEBUG), "");
    }
    av_packet_free(&pkt);
  }
}

TEST_F(MuxTest, FixupRescalesToTheStreamTimeBase) {
  TCustomFFmpeg task;
  OutFile out(task, "matroska");
  // Encoded video: every time stamp is rescaled.
  MuxStream *v = out.Add(AVMEDIA_TYPE_VIDEO, {1, 90000}, true);
  AVPacket *pkt = Packet(80, 40, {1, 1000});
  pkt->duration = 40;
  // From 1/1000 to 1/90000 is a factor of 90: 80 becomes 7200, and 40 becomes 3600 for both dts
  // and duration.
  ASSERT_EQ(mux_fixup_ts(out.mux, v, pkt), 0);
  EXPECT_EQ(pkt->pts, 7200);
  EXPECT_EQ(pkt->dts, 3600);
  EXPECT_EQ(pkt->duration, 3600);
  // The packet's time base has to change along with its values, otherwise a later rescale would
  // apply the factor twice.
  EXPECT_EQ(pkt->time_base.den, 90000);
  av_packet_free(&pkt);

  // Copied audio under a coarse time base: the dts follows the samples
  // (1024 per packet at 48 kHz) rather than the rounded input; pts := dts.
  MuxStream *a = out.Add(AVMEDIA_TYPE_AUDIO, {1, 48000});
  // The codec, the sample rate and the frame size let the muxer work out how many samples a packet
  // holds, which the 16 bytes of payload do not tell.
  AVCodecParameters *par = a->st->codecpar;
  par->codec_id = AV_CODEC_ID_AAC;
  par->sample_rate = 48000;
  par->frame_size = 1024;
  std::vector<int64_t> dts;
  for (int i = 0; i < 4; i++) {
    // 21.333 ms per packet, in whole milliseconds.
    const int64_t ms = (i * 64 + 1) / 3;
    // The inputs are 0, 21, 43 and 64 ms. Multiplying by 48 would give 0, 1008, 2064 and 3072, so
    // the second and third packets show whether the dts follows the sample count instead.
    AVPacket *p = Packet(ms, ms, {1, 1000});
    p->duration = 21;
    ASSERT_EQ(mux_fixup_ts(out.mux, a, p), 0);
    EXPECT_EQ(p->pts, p->dts);
    dts.push_back(p->dts);
    av_packet_free(&p);
  }
  EXPECT_EQ(dts, (std::vector<int64_t>{0, 1024, 2048, 3072}));
}

// ---------------------------------------------------------------------------
// Stream-copy rules

TEST_F(MuxTest, StreamCopyRules) {
  // Packet stamps are in milliseconds, the limits and the estimate in microseconds. A packet that
  // passes is shifted back by the start time: 3000 ms with a start of 2 s gives 1000. The end is
  // start plus recording time, so with 2 s and 1 s an estimate of 2999 ms passes as 999 and 3000
  // ms ends the stream. AVERROR(EAGAIN) drops one packet, AVERROR_EOF ends the stream, and both
  // leave the stamps as they were.
  struct Row {
    const char *name;
    int64_t start_time, recording_time;  // µs; NOPTS / INT64_MAX: not given
    int copyinkf, copy_prior_start;
    int64_t ts_copy_start;
    bool started, key, audio;
    int64_t pts, dts;
    bool frame_data;
    int64_t dts_est;  // µs
    int ret;
    int64_t out_pts, out_dts;
  } rows[] = {
      {"a leading non-key packet is dropped", NOPTS, INT64_MAX, 0, -1, 0, false, false, false, 0, 0, true, 0,
       AVERROR(EAGAIN), 0, 0},
      {"-copyinkf keeps it", NOPTS, INT64_MAX, 1, -1, 0, false, false, false, 0, 0, true, 0, 0, 0, 0},
      {"once started non-key packets pass", NOPTS, INT64_MAX, 0, -1, 0, true, false, false, 40, 40, true, 40000, 0, 40,
       40},
      {"-copypriorss 0 drops what is before the copy start", NOPTS, INT64_MAX, 0, 0, 1000000, false, true, false,
       500, 500, true, 500000, AVERROR(EAGAIN), 500, 500},
      {"-copypriorss 0 keeps what is after it", NOPTS, INT64_MAX, 0, 0, 1000000, false, true, false, 1500, 1500, true,
       1500000, 0, 1500, 1500},
      {"without pts the estimate decides", NOPTS, INT64_MAX, 0, 0, 1000000, false, true, false, NOPTS, NOPTS, true,
       500000, AVERROR(EAGAIN), NOPTS, NOPTS},
      {"before the output start: dropped", 2000000, INT64_MAX, 0, -1, 0, false, true, false, 1000, 1000, true,
       1000000, AVERROR(EAGAIN), 1000, 1000},
      {"after the output start: shifted", 2000000, INT64_MAX, 0, -1, 0, false, true, false, 3000, 3000, true, 3000000,
       0, 1000, 1000},
      {"the recording time reached ends the stream", NOPTS, 1000000, 0, -1, 0, true, true, false, 1000, 1000, true,
       1000000, AVERROR_EOF, 1000, 1000},
      {"-ss and -t together", 2000000, 1000000, 0, -1, 0, true, true, false, 2999, 2999, true, 2999000, 0, 999, 999},
      {"-ss and -t together, reached", 2000000, 1000000, 0, -1, 0, true, true, false, 3000, 3000, true, 3000000,
       AVERROR_EOF, 3000, 3000},
      {"audio takes its pts from the dts", 2000000, INT64_MAX, 0, -1, 0, true, true, true, 5000, 3000, true, 3000000, 0,
       1000, 1000},
      {"an unknown dts comes from the estimate", 2000000, INT64_MAX, 0, -1, 0, true, true, false, 3500, NOPTS, true,
       3000000, 0, 1500, 1000},
      {"without an estimate an unknown dts stays unknown", 2000000, INT64_MAX, 0, -1, 0, true, true, false, 3500,
       NOPTS, false, 0, 0, 1500, NOPTS},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TCustomFFmpeg task;
    OutFile out(task, "matroska");
    out.mux->start_time = r.start_time;
    out.mux->recording_time = r.recording_time;
    MuxStream *ms = out.Add(r.audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO);
    // Without this flag a stream has to begin with a key packet; once streamcopy_started is set,
    // non-key packets pass as well.
    ms->copy_initial_nonkeyframes = r.copyinkf;
    ms->copy_prior_start = r.copy_prior_start;
    ms->ts_copy_start = r.ts_copy_start;
    ms->streamcopy_started = r.started;
    AVPacket *pkt = Packet(r.pts, r.dts, {1, 1000}, 16, r.key);
    // Rows without frame data skip this, so of_streamcopy meets a packet with no estimate at all,
    // which is different from an estimate of zero. Such a packet is not held against the start
    // time, and an unknown dts stays unknown.
    if (r.frame_data) TCustomFFmpeg::packet_data(pkt)->dts_est = r.dts_est;
    EXPECT_EQ(of_streamcopy(ms, pkt), r.ret);
    EXPECT_EQ(pkt->pts, r.out_pts);
    EXPECT_EQ(pkt->dts, r.out_dts);
    // The flag is set by the first packet that passes and is not taken back by a later drop or
    // end. A dropped leading packet must leave it clear, so that the next packet is still tested
    // for being a key one.
    EXPECT_EQ(ms->streamcopy_started, static_cast<int>(r.ret == 0 || r.started));
    av_packet_free(&pkt);
  }
}

// ---------------------------------------------------------------------------
// A muxer task fed by the scheduler: a raw PCM output (s16le, 8 kHz mono)
// copied from a test source of key packets of 1000 bytes (500 samples).

struct PcmRun {
  static const char *SourceName(void *) { return "source"; }
  static constexpr AVClass kClass = {.class_name = "source", .item_name = SourceName,
                                     .version = LIBAVUTIL_VERSION_INT};
  // Stays the first member: av_log reads the class pointer from the start of its context, and this
  // object is what the scheduler gets as the source's argument.
  const AVClass *class_ = &kClass;
  Scheduler *sch = nullptr;
  int packets = 10;
  // Atomic because the source counts on its own scheduler thread.
  std::atomic<int> sent{0};

  // The body of the demuxer task; the scheduler runs it on a separate thread, with the PcmRun as
  // arg. It sends packets until the count is reached or the scheduler refuses one.
  static int Source(void *arg) {
    auto *self = static_cast<PcmRun *>(arg);
    int ret = 0;
    for (int i = 0; i < self->packets; i++) {
      // 1000 bytes are 500 mono samples of two bytes, and one tick of 1/8000 is one sample, so
      // packet i begins at i * 500 with no gap. Ten packets make the 10000 bytes the tests expect.
      AVPacket *pkt = Packet(i * 500, i * 500, {1, 8000}, 1000);
      pkt->duration = 500;
      ret = sch_demux_send(self->sch, 0, pkt, 0);
      // The packet stays this function's to free whatever the send returned, so this comes before
      // ret is checked.
      av_packet_free(&pkt);
      if (ret < 0) break;
      ++self->sent;
    }
    // AVERROR_EOF says that the receiver wants no more, as when the size limit was hit, and
    // AVERROR_EXIT that the scheduler is stopping. Both are normal ends; passing them on would
    // make sch_stop report a failure.
    return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
  }

  // Runs the output to its end as the task's transcode does; the trailer's
  // result.
  int Run(TCustomFFmpeg &task, OutFile &out, int *sch_result = nullptr) {
    Muxer *mux = out.mux;
    // The stream has no encoder context, so its packets take the stream-copy path.
    MuxStream *ms = out.Add(AVMEDIA_TYPE_AUDIO, {1, 8000});
    AVCodecParameters *par = ms->par_in;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = 8000;
    par->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&par->ch_layout, 1);
    // Every packet reaches the file before the next size check.
    mux->fc->flags |= AVFMT_FLAG_FLUSH_PACKETS;

    // The task gets the scheduler through Fsch and Run does not free it. The graph is built in
    // order: nodes, their streams, the connection, then the start.
    sch = sch_alloc(&task);
    task.Fsch = sch;
    EXPECT_EQ(sch_add_demux(sch, Source, this), 0);
    EXPECT_EQ(sch_add_demux_stream(sch, 0), 0);
    // muxer_thread is the task's body. mux_check_init is the callback by which the header gets
    // written once the streams are ready, so Run does not call it itself.
    const int mux_idx = sch_add_mux(sch, muxer_thread, mux_check_init, mux, 0, 0);
    EXPECT_EQ(mux_idx, 0);
    mux->sch = sch;
    mux->sch_idx = static_cast<unsigned>(mux_idx);
    ms->sch_idx = sch_add_mux_stream(sch, 0);
    // Maps the scheduler's stream number to the output's. The zeroed single entry already says
    // that scheduler stream 0 is output stream 0.
    mux->sch_stream_idx = static_cast<int *>(av_mallocz(sizeof(int)));
    mux->nb_sch_stream_idx = 1;
    EXPECT_EQ(sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0)), 0);
    // Marks the stream ready, so it has to follow the parameters in par_in and the scheduler
    // indices set above.
    EXPECT_EQ(of_stream_init(mux, ms), 0);

    int ret = sch_start(sch);
    EXPECT_EQ(ret, 0);
    int64_t ts = 0;
    // sch_wait returns zero when its 10 ms pass without the work being done, so the loop goes on
    // until the scheduler reports the end.
    while (!sch_wait(sch, 10000, &ts)) {
    }
    // Stopping joins the task threads. Only then are the packet counters and the file final, and
    // the trailer can be written from this thread.
    ret = sch_stop(sch, &ts);
    if (sch_result) *sch_result = ret;
    return of_write_trailer(mux);
  }
};
constexpr AVClass PcmRun::kClass;

TEST_F(MuxTest, AMuxerTaskWritesEveryPacketAndItsStatistics) {
  TCustomFFmpeg task;
  const std::string file = tmp_.File("out.raw");
  OutFile out(task, "s16le", file);
  ASSERT_GE(out.Open(), 0);
  LogCapture log;
  PcmRun run;
  int sch_result = -1;
  EXPECT_EQ(run.Run(task, out, &sch_result), 0);
  EXPECT_EQ(sch_result, 0);
  EXPECT_EQ(fs::file_size(file), 10000u);
  // The counter belongs to the output stream, while of_filesize asks the file. Raw PCM has no
  // header or trailer, so the payload and the file size agree.
  EXPECT_EQ(out.mux->streams[0]->packets_written, 10);
  EXPECT_EQ(of_filesize(out.mux), 10000);
  // Counts outputs whose header was written; it stays 0 in the test of the failing header.
  EXPECT_EQ(task.Fnb_output_dumped, 1);
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "All streams finished\n"));
  // The final statistics.
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "Output file #0 (" + file + "):\n"));
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "  Output stream #0:0 (audio): 10 packets muxed (10000 bytes); \n"));
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "  Total: 10 packets (10000 bytes) muxed\n"));
  // 10000 / 1024 is 9.77, printed rounded as 10KiB. The overhead is zero because the file holds
  // nothing but packet data.
  EXPECT_TRUE(log.Has(AV_LOG_INFO,
                      "video:0KiB audio:10KiB subtitle:0KiB other streams:0KiB global headers:0KiB "
                      "muxing overhead: 0.000000%\n"))
      << log.All(AV_LOG_INFO);
}

TEST_F(MuxTest, TheFileSizeLimitEndsTheFileWithoutAnError) {
  TCustomFFmpeg task;
  const std::string file = tmp_.File("out.raw");
  OutFile out(task, "s16le", file);
  // The limit is compared with the size before a packet is written: 0, 1000 and 2000 let one
  // through, 3000 does not. The exact count depends on the flush flag that Run sets.
  out.mux->limit_filesize = 3000;
  ASSERT_GE(out.Open(), 0);
  LogCapture log;
  PcmRun run;
  int sch_result = -1;
  EXPECT_EQ(run.Run(task, out, &sch_result), 0);
  EXPECT_EQ(sch_result, 0);
  // Three packets went in below the limit; the fourth found it reached.
  EXPECT_EQ(fs::file_size(file), 3000u);
  EXPECT_EQ(out.mux->streams[0]->packets_written, 3);
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "Muxer returned EOF\n"));
  // The end of file passed back by the muxer stops the source as well, and neither task may report
  // it as an error.
  EXPECT_EQ(log.All(AV_LOG_ERROR), "");
}

TEST_F(MuxTest, AnEmptyOutputWarnsOrFailsAndIsDeleted) {
  for (bool abort_on_empty : {false, true}) {
    SCOPED_TRACE(abort_on_empty ? "-abort_on empty_output" : "warning");
    TCustomFFmpeg task;
    // 1 is the flag of -abort_on empty_output. The test of empty streams uses 2, which is
    // empty_output_stream.
    task.Fabort_on_flags = abort_on_empty ? 1 : 0;
    const std::string file = tmp_.File("empty.raw");
    OutFile out(task, "s16le", file);
    ASSERT_GE(out.Open(), 0);
    LogCapture log;
    PcmRun run;
    // The source returns at once without sending, so the stream ends with no packet.
    run.packets = 0;
    EXPECT_EQ(run.Run(task, out), abort_on_empty ? AVERROR(EINVAL) : 0);
    EXPECT_TRUE(log.Has(abort_on_empty ? AV_LOG_FATAL : AV_LOG_WARNING, "Output file is empty, nothing was encoded\n"));
    EXPECT_TRUE(fs::exists(file));
    // Writing the trailer leaves the empty file in place; freeing the output deletes it. The
    // second round uses the same name and so starts without a file.
    out.Free();
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(MuxTest, TheDebugLineOfAPacketWithoutFrameData) {
  TCustomFFmpeg task;
  // Turns on the line logged for each packet. 500 ticks of 1/8000 are 0.0625 s, and the latency is
  // N/A because the source attaches no frame data to its packets.
  task.Fdebug_ts = 1;
  OutFile out(task, "s16le", tmp_.File("out.raw"));
  ASSERT_GE(out.Open(), 0);
  LogCapture log;
  PcmRun run;
  run.packets = 1;
  EXPECT_EQ(run.Run(task, out), 0);
  EXPECT_TRUE(log.Has(AV_LOG_INFO,
                      "muxer <- pts:0 pts_time:0 dts:0 dts_time:0 duration:500 duration_time:0.0625 size:1000 "
                      "latency(N/A)\n"))
      << log.All(AV_LOG_INFO);
}

TEST_F(MuxTest, EmptyStreamsAndEncodedOutputs) {
  // A header, no packet: -abort_on empty_output_stream names the stream; an
  // encoded stream that is not a first pass asks to check the limits.
  TCustomFFmpeg task;
  // Only the empty-stream flag is set, so the empty file itself remains a warning while the empty
  // stream makes the result AVERROR(EINVAL).
  task.Fabort_on_flags = 2;
  OutFile out(task, "nut", tmp_.File("e.nut"));
  // The encoder context is what adds "0 frames encoded" to the statistics and the hint about -ss,
  // -t and -frames to the warning.
  MuxStream *ms = out.Add(AVMEDIA_TYPE_VIDEO, {1, 1000}, true);
  ms->st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  ms->st->codecpar->width = 16;
  ms->st->codecpar->height = 16;
  ms->st->codecpar->format = AV_PIX_FMT_YUV420P;
  ASSERT_GE(out.Open(), 0);
  // Called directly, without a scheduler, to write the header. Without it of_write_trailer would
  // stop at the missing header and not get as far as the empty-stream check.
  ASSERT_EQ(mux_check_init(out.mux), 0);
  LogCapture log;
  EXPECT_EQ(of_write_trailer(out.mux), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(AV_LOG_FATAL, "Empty output stream\n"));
  EXPECT_TRUE(log.Has(AV_LOG_WARNING,
                      "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if used)\n"));
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "  Output stream #0:0 (video): 0 frames encoded; 0 packets muxed (0 bytes); \n"));
}

TEST_F(MuxTest, TheTrailerOfAnOutputWithoutAHeader) {
  TCustomFFmpeg task;
  OutFile out(task, "matroska", tmp_.File("n.mkv"));
  LogCapture log;
  // The file was not opened and has no streams either; the missing header is noticed before any of
  // that is used.
  EXPECT_EQ(of_write_trailer(out.mux), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(AV_LOG_ERROR,
                      "Nothing was written into output file, because at least one of its streams received no "
                      "packets.\n"));
}

TEST_F(MuxTest, AFailingHeaderIsReported) {
  TCustomFFmpeg task;
  OutFile out(task, "matroska", tmp_.File("h.mkv"));
  out.Add(AVMEDIA_TYPE_VIDEO);  // no codec: refused by the muxer
  ASSERT_GE(out.Open(), 0);
  LogCapture log;
  const int ret = mux_check_init(out.mux);
  EXPECT_LT(ret, 0);
  EXPECT_TRUE(log.Has(AV_LOG_ERROR, std::string("Could not write header (incorrect codec parameters ?): ") +
                                        av_err2str(ret) + "\n"));
  // The flag must stay clear after a failure, since of_write_trailer relies on it to tell whether
  // there is anything to finish.
  EXPECT_EQ(out.mux->header_written, 0);
  EXPECT_EQ(task.Fnb_output_dumped, 0);
}

// ---------------------------------------------------------------------------
// Event errors of the frame output adapter's muxers

TEST_F(MuxTest, AnAdapterEventThatRaisesIsKeptAsTheTasksException) {
  // Declared before the output because the url holds its address: locals are destroyed in reverse
  // order, so the adapter outlives the muxer that calls it.
  TFrameOutputAdapter adapter;
  // The exception is raised inside a callback that FFmpeg's C code calls, and it must not unwind
  // through those frames. Its message is kept aside, and the muxer stage turns it into
  // AVERROR_EXTERNAL plus an exception on the task.
  adapter.SetOnWriteClose([](TObject *) { throw Exception("close refused"); });
  TCustomFFmpeg task;
  // The adapter's muxer takes its target from the url, as the object's address in decimal.
  OutFile out(task, "rawrgb", std::to_string(reinterpret_cast<uintptr_t>(&adapter)));
  MuxStream *ms = out.Add(AVMEDIA_TYPE_VIDEO, {1, 25});
  AVCodecParameters *par = ms->st->codecpar;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = 16;
  par->height = 16;
  par->format = AV_PIX_FMT_BGR24;
  ASSERT_EQ(mux_check_init(out.mux), 0);
  LogCapture log;
  EXPECT_EQ(of_write_trailer(out.mux), AVERROR_EXTERNAL);
  EXPECT_TRUE(task.ExceptionOccurred());
  EXPECT_EQ(task.ExceptionMsg(), "close refused");
  // The kept message was already taken when it moved to the task. If it stayed, the next output
  // would report an error that is not its own.
  EXPECT_EQ(TakeFrameOutputError(), "");
}

// ---------------------------------------------------------------------------
// SDP

TEST_F(MuxTest, SdpOfTheRtpOutputs) {
  TCustomFFmpeg task;
  {
    LogCapture log;
    // A null file name sends the SDP to the log. With no outputs there is nothing to describe, and
    // that is an error.
    EXPECT_EQ(print_sdp(&task, nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has(AV_LOG_ERROR, "No output streams in the SDP.\n"));
  }

  // One "rtp" output among others.
  task.Foutput_files = static_cast<PPOutputFile>(av_mallocz(2 * sizeof(POutputFile)));
  auto *mkv = new OutFile(task, "matroska", tmp_.File("a.mkv"));
  // Not opened, so no socket is involved: the SDP is made from the url and the stream parameters
  // alone.
  auto *rtp = new OutFile(task, "rtp", "rtp://127.0.0.1:5004");
  MuxStream *ms = rtp->Add(AVMEDIA_TYPE_AUDIO, {1, 8000});
  // Mono mu-law at 8 kHz has the static RTP payload type 0, which is the last number in "m=audio
  // 5004 RTP/AVP 0"; 5004 is the port in the url.
  ms->st->codecpar->codec_id = AV_CODEC_ID_PCM_MULAW;
  ms->st->codecpar->sample_rate = 8000;
  av_channel_layout_default(&ms->st->codecpar->ch_layout, 1);
  task.Foutput_files[0] = mkv->mux;
  task.Foutput_files[1] = rtp->mux;
  task.Fnb_output_files = 2;

  {
    LogCapture log;
    EXPECT_EQ(print_sdp(&task, nullptr), 0);
    const std::string info = log.All(AV_LOG_INFO);
    // rfind with start 0 can match only at the beginning, so this is a prefix test. The log puts
    // "SDP:" before the text, while the file checked below starts directly with v=0.
    EXPECT_EQ(info.rfind("SDP:\nv=0", 0), 0u) << info;
    EXPECT_NE(info.find("c=IN IP4 127.0.0.1"), std::string::npos) << info;
    EXPECT_NE(info.find("m=audio 5004 RTP/AVP 0"), std::string::npos) << info;
  }
  const std::string sdp_file = tmp_.File("out.sdp");
  EXPECT_EQ(print_sdp(&task, sdp_file.c_str()), 0);
  const std::string text = qtest::ReadFile(sdp_file);
  EXPECT_EQ(text.rfind("v=0", 0), 0u) << text;
  EXPECT_NE(text.find("m=audio 5004 RTP/AVP 0"), std::string::npos) << text;
  {
    LogCapture log;
    // The folders do not exist, so opening fails. The message must name the path as it was given.
    const std::string bad = tmp_.File("no/such/folder/out.sdp");
    EXPECT_LT(print_sdp(&task, bad.c_str()), 0);
    EXPECT_TRUE(log.Has(AV_LOG_ERROR, "Failed to open sdp file '" + bad + "'\n"));
  }
  // The task frees what is in its output list.
  mkv->mux = nullptr;
  rtp->mux = nullptr;
  // With mux nulled the wrapper's destructor has nothing to release, so the two Muxers are not
  // freed a second time by the task.
  delete mkv;
  delete rtp;
}

// ---------------------------------------------------------------------------
// Empty outputs deleted when freed

TEST_F(MuxTest, WhichEmptyOutputsAreDeleted) {
  // The state in which of_free finds the output: open and empty, open with data, closed after a
  // header, or not opened at all. Deletion depends on the output having created or truncated the
  // file itself.
  enum Setup { Opened, OpenedWritten, HeaderThenClosed, NotOpened };
  struct Row {
    const char *name;
    const char *url;     // %s: the test's folder
    const char *before;  // content before (nullptr: no file); "link": a link to an empty file
    Setup setup;
    bool exists_after;
  } rows[] = {
      {"a new file left empty", "%s/a.h264", nullptr, Opened, false},
      {"an overwritten file left empty", "%s/b.h264", "old content", Opened, false},
      {"a file: URL", "file:%s/c.h264", nullptr, Opened, false},
      {"a file with content", "%s/d.h264", nullptr, OpenedWritten, true},
      {"an output closed by its trailer", "%s/e.h264", nullptr, HeaderThenClosed, false},
      {"a file the task refused to open", "%s/f.h264", "", NotOpened, true},
      {"a link to an empty file", "%s/g.h264", "link", Opened, true},
      {"a device", "/dev/null", nullptr, Opened, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    char url[512];
    // The device row has no %s, and snprintf ignores the surplus argument.
    std::snprintf(url, sizeof url, r.url, tmp_.Path().c_str());
    // The checks need a plain path, so the protocol prefix is cut off; the output itself is still
    // given the full URL.
    const std::string path = !std::strncmp(url, "file:", 5) ? url + 5 : url;
    if (r.before && !std::strcmp(r.before, "link")) {
      // The temporary stream creates the empty target and closes it at the end of the statement,
      // so the link points to an existing file.
      std::ofstream(path + ".target");
      fs::create_symlink(path + ".target", path);
    } else if (r.before) {
      // An empty string still creates a file, unlike nullptr. The refused-to-open row needs this:
      // that file was empty before the task and must survive it.
      std::ofstream(path) << r.before;
    }
    TCustomFFmpeg task;
    OutFile out(task, "h264", url);
    if (r.setup != NotOpened) {
      // Opening for writing truncates an existing file, so "old content" is gone and the file
      // counts as left empty by this output.
      ASSERT_GE(out.Open(), 0);
    }
    // Four bytes fit in the I/O buffer and may reach the disk only when the file is closed, so its
    // size can be judged only after the close.
    if (r.setup == OpenedWritten) avio_write(out.mux->fc->pb, reinterpret_cast<const unsigned char *>("data"), 4);
    if (r.setup == HeaderThenClosed) {
      // Stands in for a finished run: pb is already null when the output is freed, and
      // header_written is what still tells that the file had been opened.
      out.mux->header_written = 1;
      avio_closep(&out.mux->fc->pb);
    }
    out.Free();
    // symlink_status does not follow links, so the link row checks that the link itself is still
    // there, not merely its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), r.exists_after);
  }
  // The device must still be a character device after the loop. Existence alone would also hold if
  // it had been deleted and replaced by a plain file.
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(MuxTest, FreeingReleasesEveryPart) {
  // Every part of a file is released (AddressSanitizer reports a leak
  // otherwise); a file without streams or context frees too.
  TCustomFFmpeg task;
  {
    OutFile out(task, "matroska", tmp_.File("x.mkv"));
    // An encoded stream is used so that the encoder context is among the parts to release; the
    // lines below fill members that Add leaves null.
    MuxStream *ms = out.Add(AVMEDIA_TYPE_VIDEO, {1, 25}, true);
    ms->pkt = av_packet_alloc();
    ms->bsf_pkt = av_packet_alloc();
    av_dict_set(&ms->encoder_opts, "a", "b", 0);
    ms->apad = av_strdup("x");
    out.mux->sq_pkt = av_packet_alloc();
    av_dict_set(&out.mux->opts, "c", "d", 0);
  }
  POutputFile none = nullptr;
  // A pointer to null must be accepted: OutFile's destructor does the same after an explicit Free.
  of_free(&none);
  // A zeroed Muxer is what a setup that failed at its very start leaves: no format context and no
  // stream array. of_free has to skip both and still clear the caller's pointer.
  auto *bare = static_cast<Muxer *>(av_mallocz(sizeof(Muxer)));
  POutputFile of = bare;
  of_free(&of);
  EXPECT_EQ(of, nullptr);
}

}  // namespace
}  // namespace quillon

// The demuxer thread: real inputs made with FFmpeg's own tool, opened through
// ifile_open, read by the thread's body against a stand-in scheduler that
// records every packet it is handed (the sleeps are the real scheduler's, so
// that a stop wakes them as it does in a task). Checked: the packets' time
// stamps and flags as the consumers see them, the log lines, the results,
// and that a stop ends the thread while it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVLogCapture.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFUtils.h"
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

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// ---------------------------------------------------------------------------
// What reaches FFmpeg's log while a capture lives, at the debug level.

class LogCapture : public qtest::AVLogCapture {
 public:
  LogCapture() : qtest::AVLogCapture({.level = AV_LOG_DEBUG}) {}
};

// ---------------------------------------------------------------------------
// Media made once per program run.

constexpr int64_t kWrap = int64_t{1} << 33;

struct Clips {
  qtest::TempDir dir;
  std::string v1, v30, v6, sub, wrap, gap, v4, big;
  Clips() {
    v1 = Video("v1.mkv", 10, 1);
    v30 = Video("v30.mkv", 30, 1);
    v6 = Video("v6.mkv", 10, 6);
    v4 = Video("v4.mkv", 10, 4);
    // Intra frames of about half an I/O buffer (32 KiB): many a packet
    // begins in one buffer and ends in the next.
    big = dir.File("big.mp4");
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=3", "-c:v", "mpeg4",
                                       "-q:v", "1", "-g", "1", big}));

    const std::string srt = dir.File("sub.srt");
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:00,800\nfirst\n\n2\n00:00:01,000 --> 00:00:01,500\nsecond\n";
    sub = dir.File("sub.mkv");
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2", "-i", srt, "-c:v",
                                       "mpeg4", "-c:s", "srt", sub}));

    // Video that starts 0.7 s before its 33-bit time stamps wrap and audio
    // that starts after the wrap: the file's start is the audio's, small.
    wrap = dir.File("wrap.ts");
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2", "-itsoffset", "1",
                                       "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg2video", "-c:a", "mp2",
                                       "-output_ts_offset", "95443.0", "-muxdelay", "0", "-f", "mpegts", wrap}));

    // Two transport streams joined, the second's time stamps 20 s after
    // the end of the first.
    const std::string a = TS("a.ts", "0"), b = TS("b.ts", "22");
    gap = dir.File("gap.ts");
    std::ofstream out(gap, std::ios::binary);
    out << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
  }
  std::string Video(const std::string &name, int rate, int seconds) {
    const std::string file = dir.File(name);
    EXPECT_TRUE(qtest::FFmpegSucceeds(
        {"-f", "lavfi", "-i",
         "testsrc2=size=64x48:rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds), "-c:v", "mpeg4",
         file}));
    return file;
  }
  std::string TS(const std::string &name, const std::string &offset) {
    const std::string file = dir.File(name);
    EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2", "-f", "lavfi",
                                       "-i", "sine=duration=2", "-c:v", "mpeg2video", "-c:a", "mp2",
                                       "-output_ts_offset", offset, "-f", "mpegts", file}));
    return file;
  }
};

Clips &Media() {
  static Clips clips;
  return clips;
}

// ---------------------------------------------------------------------------
// The stand-in scheduler.

struct Sent {
  int stream;  // scheduler stream index; -1 for the loop signal
  int64_t pts, dts, duration;
  AVRational tb;
  unsigned flags;
  intptr_t opaque;
  int size;
  int64_t wall;  // relative clock when it arrived
};

struct FakeSched {
  Scheduler *sch = nullptr;  // whose sleep is used
  std::vector<Sent> sent;
  std::atomic<size_t> count{0};  // sent.size(), for other threads
  // The decoders' end of the first pass, handed back with the first loop
  // signal; the n-th signal hands back n times it.
  TTimestamp end_ts{AV_NOPTS_VALUE, {1, 1}};
  int loops = 0;
  // Called with each packet before it is taken; a nonzero result is the
  // send's answer (the packet is then left alone, as a finished consumer
  // leaves it).
  std::function<int(const Sent &)> answer;

  DemuxSchedCalls Calls() { return {this, Send, Sleep}; }
  void Reset(Scheduler *s) {
    sch = s;
    sent.clear();
    count = 0;
    end_ts = TTimestamp{AV_NOPTS_VALUE, {1, 1}};
    loops = 0;
    answer = nullptr;
  }

  static int Send(void *opaque, unsigned, AVPacket *pkt, unsigned flags) {
    auto *self = static_cast<FakeSched *>(opaque);
    Sent s{pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->time_base, flags,
           reinterpret_cast<intptr_t>(pkt->opaque), pkt->size, av_gettime_relative()};
    if (pkt->stream_index == -1) {
      ++self->loops;
      pkt->pts = self->end_ts.ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : self->end_ts.ts * self->loops;
      pkt->time_base = self->end_ts.tb;
    }
    if (self->answer) {
      const int ret = self->answer(s);
      if (ret) return ret;
    }
    self->sent.push_back(s);
    self->count = self->sent.size();
    if (pkt->stream_index != -1) av_packet_unref(pkt);
    return 0;
  }
  static int Sleep(void *opaque, int64_t us) { return sch_demux_sleep(static_cast<FakeSched *>(opaque)->sch, us); }

  std::vector<Sent> Of(int stream) const {
    std::vector<Sent> out;
    for (const Sent &s : sent)
      if (s.stream == stream) out.push_back(s);
    return out;
  }
};

// ---------------------------------------------------------------------------

class DemuxThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    Media();
  }

  void SetUp() override {
    ff = std::make_unique<TCustomFFmpeg>();
    ff->Fsch = sch_alloc(ff.get());
    ASSERT_NE(ff->Fsch, nullptr);
    fake.Reset(ff->Fsch);
  }
  void TearDown() override { ff.reset(); }

  // Opens the inputs of a command line (options, then -i name) as the parse
  // driver does.
  int Open(const std::vector<std::string> &args) { return qtest::OpenInputs(ff.get(), args); }

  Demuxer *In() { return demuxer_from_ifile(ff->Finput_files[0]); }
  DemuxStream *St(int s) { return ds_from_ist(In()->streams[s]); }

  // Marks every stream of the first input as copied to an output; the
  // scheduler stream of stream s is then s. Then the start times are
  // settled as they are before a task runs.
  void UseAll() {
    for (int s = 0; s < In()->nb_streams; s++) {
      outputs.push_back(std::make_unique<TOutputStream>());
      ASSERT_EQ(ist_output_add(ff.get(), In()->streams[s], outputs.back().get()), s);
    }
    correct_input_start_times(ff.get());
  }

  int Run() { return input_thread_run(In(), fake.Calls()); }

  // The time stamps of the file read by FFmpeg alone, for stream s.
  static std::vector<std::pair<int64_t, int64_t>> Raw(const std::string &file, int s) {
    AVFormatContext *ic = nullptr;
    std::vector<std::pair<int64_t, int64_t>> out;
    if (avformat_open_input(&ic, file.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
      if (pkt->stream_index == s) out.emplace_back(pkt->pts, pkt->dts);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return out;
  }

  std::unique_ptr<TCustomFFmpeg> ff;
  std::vector<std::unique_ptr<TOutputStream>> outputs;
  FakeSched fake;
};

// ---------------------------------------------------------------------------
// -stream_loop

TEST_F(DemuxThreadTest, StreamLoopShiftsEachPassByTheFirstPassLength) {
  const auto raw = Raw(Media().v1, 0);
  ASSERT_EQ(raw.size(), 10u);
  struct Case {
    int64_t end_ms;  // the decoders' end of a pass; -1 unknown
    int64_t shift_ms;
  } cases[] = {
      {-1, 1000},   // max pts + duration − min pts
      {1500, 1500}, // the decoders saw the pass end later
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.end_ms);
    SetUp();
    ASSERT_EQ(Open({"-stream_loop", "2", "-i", Media().v1}), 0);
    UseAll();
    if (c.end_ms >= 0) fake.end_ts = TTimestamp{c.end_ms, {1, 1000}};
    EXPECT_EQ(Run(), 0);

    std::vector<Sent> video = fake.Of(0);
    ASSERT_EQ(video.size(), 30u);
    EXPECT_EQ(fake.Of(-1).size(), 2u);  // a loop signal after each pass but the last
    for (size_t i = 0; i < video.size(); i++) {
      const int64_t pass = static_cast<int64_t>(i / 10);
      EXPECT_EQ(video[i].pts, raw[i % 10].first + pass * c.shift_ms) << i;
      EXPECT_EQ(video[i].tb.den, 1000);
    }
    EXPECT_EQ(In()->loop, 0);
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// -t with stream copy, bitstream filters

TEST_F(DemuxThreadTest, RecordingTimeFlagsStreamCopyPacketsFiltersIncluded) {
  const auto raw = Raw(Media().v6, 0);
  ASSERT_EQ(raw.size(), 60u);
  struct Case {
    std::vector<std::string> opts;
    int64_t added;  // what the filters add to each time stamp
  } cases[] = {
      {{"-t", "5"}, 0},
      {{"-t", "5", "-bsf:v", "setts=pts=PTS+7:dts=DTS+7"}, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.added);
    SetUp();
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-i", Media().v6});
    ASSERT_EQ(Open(args), 0);
    UseAll();
    EXPECT_EQ(Run(), 0);

    const std::vector<Sent> video = fake.Of(0);
    ASSERT_EQ(video.size(), raw.size());
    for (size_t i = 0; i < video.size(); i++) {
      EXPECT_EQ(video[i].pts, raw[i].first + c.added) << i;
      EXPECT_EQ(video[i].dts, raw[i].second + c.added) << i;
      // The flag goes with every packet from 5 s on (by the dts as read).
      const bool past = raw[i].second >= 5000;
      EXPECT_EQ(video[i].flags, past ? DEMUX_SEND_STREAMCOPY_EOF : 0u) << i;
    }
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Sub2video heartbeats and finished consumers

TEST_F(DemuxThreadTest, HeartbeatsReachSubtitlesUntilTheirConsumersAreDone) {
  LogCapture log;
  ASSERT_EQ(Open({"-i", Media().sub}), 0);
  ASSERT_EQ(In()->nb_streams, 2);
  UseAll();
  const int sub = St(0)->par->codec_type == AVMEDIA_TYPE_SUBTITLE ? 0 : 1;
  const int video = 1 - sub;
  St(sub)->have_sub2video = 1;
  In()->pkt_heartbeat = av_packet_alloc();
  ASSERT_NE(In()->pkt_heartbeat, nullptr);

  // The subtitles' consumers are done after the fifth heartbeat.
  int heartbeats = 0;
  fake.answer = [&](const Sent &s) {
    if (s.stream == sub && s.opaque == PKT_OPAQUE_SUB_HEARTBEAT && ++heartbeats > 5) return AVERROR_EOF;
    return 0;
  };
  EXPECT_EQ(Run(), 0);

  // Each packet (with a pts) is preceded by a heartbeat with its pts, time
  // base and no data, as long as the subtitles are consumed.
  int seen = 0;
  size_t last_sub = 0;
  for (size_t i = 0; i < fake.sent.size(); i++) {
    const Sent &s = fake.sent[i];
    if (s.stream == sub) last_sub = i;
    if (s.stream != sub || s.opaque != PKT_OPAQUE_SUB_HEARTBEAT) continue;
    seen++;
    ASSERT_LT(i + 1, fake.sent.size());
    const Sent &next = fake.sent[i + 1];
    EXPECT_NE(next.opaque, PKT_OPAQUE_SUB_HEARTBEAT);
    EXPECT_EQ(s.pts, next.pts);
    EXPECT_EQ(s.tb.den, next.tb.den);
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(s.flags, 0u);
  }
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(St(sub)->finished);
  EXPECT_EQ(fake.Of(video).size(), 20u);
  // Nothing goes to the subtitles once their consumers are done: the
  // subtitle at 1 s is dropped.
  EXPECT_LT(last_sub, 12u);
  EXPECT_EQ(fake.Of(sub).size(), 6u);  // five heartbeats and the subtitle at 0.2 s
  EXPECT_EQ(log.Starting(AV_LOG_VERBOSE, "All consumers of this stream are done").size(), 1u);
  EXPECT_TRUE(log.Starting(AV_LOG_VERBOSE, "All consumers are done").empty());
}

TEST_F(DemuxThreadTest, EndsWhenEveryConsumerIsDone) {
  LogCapture log;
  ASSERT_EQ(Open({"-i", Media().v6}), 0);
  UseAll();
  fake.answer = [](const Sent &s) { return s.dts >= 1000 ? AVERROR_EOF : 0; };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(fake.sent.size(), 10u);  // nothing read after the end is sent
  EXPECT_EQ(St(0)->nb_packets, 11u);
  EXPECT_EQ(log.Starting(AV_LOG_VERBOSE, "All consumers are done").size(), 1u);
}

TEST_F(DemuxThreadTest, SendErrorsEndTheThread) {
  struct Case {
    int answer;
    int result;
    bool logged;
  } cases[] = {
      {AVERROR(ENOSPC), AVERROR(ENOSPC), true},
      {AVERROR_EXIT, 0, false},  // the scheduler is stopping
  };
  for (const Case &c : cases) {
    SetUp();
    LogCapture log;
    ASSERT_EQ(Open({"-i", Media().v1}), 0);
    UseAll();
    fake.answer = [&](const Sent &) { return c.answer; };
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(St(0)->nb_packets, 1u);
    EXPECT_EQ(log.Starting(AV_LOG_ERROR, "Unable to send demuxed packet to consumers: ").size(), c.logged ? 1u : 0u);
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Time stamps

TEST_F(DemuxThreadTest, WrappedTimeStampsBeforeTheStartAreTakenBackOnePeriod) {
  const auto raw = Raw(Media().wrap, 0);  // lavf's own correction on: continuous
  ASSERT_EQ(raw.size(), 20u);
  struct Case {
    const char *name;
    int64_t start;  // start_time_effective forced (µs); 0: as opened
  } cases[] = {
      {"positive start", 0},
      {"negative start", -200000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LogCapture log;
    // The raw 33-bit stamps reach the thread, with no offset added.
    ff->Fcopy_ts = 1;
    ASSERT_EQ(Open({"-correct_ts_overflow", "0", "-i", Media().wrap}), 0);
    UseAll();
    ASSERT_GT(In()->start_time_effective, 0);
    ASSERT_LT(In()->start_time_effective, 1000000);
    if (c.start) In()->start_time_effective = c.start;
    EXPECT_EQ(Run(), 0);

    const std::vector<Sent> video = fake.Of(0);
    ASSERT_EQ(video.size(), raw.size());
    // Packets from before the wrap come one period back, continuous with
    // those after it, as FFmpeg's own correction has them.
    for (size_t i = 0; i < video.size(); i++) {
      EXPECT_EQ(video[i].dts, raw[i].second) << i;
      if (i) {
        EXPECT_EQ(video[i].dts - video[i - 1].dts, 9000) << i;
      }
    }
    EXPECT_LT(video.front().dts, 0);
    EXPECT_GT(video.back().dts, 0);
    EXPECT_EQ(St(0)->wrap_correction_done, 1);
    EXPECT_TRUE(log.Starting(AV_LOG_WARNING, "timestamp discontinuity").empty());
    TearDown();
  }
}

TEST_F(DemuxThreadTest, DiscontinuityInTransportStreamIsTakenOut) {
  LogCapture log;
  ASSERT_EQ(Open({"-i", Media().gap}), 0);
  UseAll();
  EXPECT_EQ(Run(), 0);

  const std::vector<std::string> warn = log.Starting(AV_LOG_WARNING, "timestamp discontinuity (stream id=");
  ASSERT_EQ(warn.size(), 1u);
  // Close to 20 s, taken off every later packet of both streams.
  const int64_t offset = In()->ts_offset_discont;
  EXPECT_LT(std::llabs(offset + 20000000), 200000) << offset;
  const std::string tail = ", new offset= " + std::to_string(offset) + "\n";
  EXPECT_EQ(warn[0].substr(warn[0].size() - tail.size()), tail) << warn[0];
  const int id = St(0)->st->id;
  const bool from_video = warn[0].rfind("timestamp discontinuity (stream id=" + std::to_string(id) + "): ", 0) == 0;
  EXPECT_TRUE(from_video || St(1)->st->id != id);

  for (int s = 0; s < 2; s++) {
    const std::vector<Sent> sent = fake.Of(s);
    ASSERT_GT(sent.size(), 20u);
    for (size_t i = 1; i < sent.size(); i++) {
      const int64_t step = av_rescale_q(sent[i].dts - sent[i - 1].dts, sent[i].tb, AV_TIME_BASE_Q);
      EXPECT_LT(step, 500000) << "stream " << s << " packet " << i;
    }
  }
}

TEST_F(DemuxThreadTest, TimeStampScaleRoundsToNearestEven) {
  const auto raw = Raw(Media().v30, 0);
  ASSERT_EQ(raw.size(), 30u);
  for (const double scale : {2.0, 0.5}) {
    SCOPED_TRACE(scale);
    SetUp();
    char arg[16];
    std::snprintf(arg, sizeof arg, "%g", scale);
    ASSERT_EQ(Open({"-itsscale", arg, "-i", Media().v30}), 0);
    UseAll();
    EXPECT_EQ(Run(), 0);
    const std::vector<Sent> video = fake.Of(0);
    ASSERT_EQ(video.size(), raw.size());
    int halves = 0;
    for (size_t i = 0; i < video.size(); i++) {
      const int64_t pts = raw[i].first;
      EXPECT_EQ(video[i].pts, static_cast<int64_t>(std::nearbyint(pts * scale))) << pts;
      if (scale == 0.5 && pts % 2) {
        halves++;
        EXPECT_EQ(video[i].pts % 2, 0) << pts;  // 33 -> 16, 67 -> 34
      }
    }
    if (scale == 0.5) {
      EXPECT_GT(halves, 5);
    }
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Odd packets

TEST_F(DemuxThreadTest, UnknownStreamReportedOnceAndDumpLogged) {
  LogCapture log;
  ASSERT_EQ(Open({"-i", Media().sub}), 0);
  // Only the video is used; the subtitle stream plays one that appeared
  // after opening.
  const int sub = St(0)->par->codec_type == AVMEDIA_TYPE_SUBTITLE ? 0 : 1;
  outputs.push_back(std::make_unique<TOutputStream>());
  ASSERT_GE(ist_output_add(ff.get(), In()->streams[1 - sub], outputs.back().get()), 0);
  In()->streams[sub]->st->discard = AVDISCARD_DEFAULT;
  In()->nb_streams_warn = sub;
  ff->Fdo_pkt_dump = 1;
  EXPECT_EQ(Run(), 0);

  const auto news = log.Starting(AV_LOG_WARNING, "New subtitle stream with index " + std::to_string(sub) + " at pos:");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_NE(news[0].find(" and DTS:0.2s\n"), std::string::npos) << news[0];
  EXPECT_EQ(In()->nb_streams_warn, sub + 1);
  EXPECT_EQ(fake.sent.size(), 20u);
  // -dump: one dump per packet read, the dropped ones included.
  EXPECT_EQ(log.Starting(AV_LOG_INFO, "stream #").size(), 22u);
}

// ---------------------------------------------------------------------------
// An in-process demuxer whose reads behave as the test says: one audio
// stream; packets with given flags, or answers of EAGAIN, or a read that
// blocks until the interrupt callback aborts it.

enum ReadMode { kEof, kPackets, kAgain, kBlock };
std::atomic<int> g_mode{kEof};
std::atomic<int> g_reads{0};
std::atomic<int> g_packet_flags{0};

int TestReadHeader(AVFormatContext *s) {
  AVStream *st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  st->codecpar->sample_rate = 8000;
  st->codecpar->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
  st->codecpar->ch_layout.nb_channels = 1;
  st->codecpar->ch_layout.u.mask = AV_CH_LAYOUT_MONO;
  st->time_base = {1, 8000};
  return 0;
}

int TestReadPacket(AVFormatContext *s, AVPacket *pkt) {
  const int n = g_reads++;
  switch (g_mode.load()) {
    case kPackets: {
      if (n >= 3) return AVERROR_EOF;
      const int ret = av_new_packet(pkt, 160);
      if (ret < 0) return ret;
      std::memset(pkt->data, 0, 160);
      pkt->pts = pkt->dts = int64_t{n} * 80;
      pkt->duration = 80;
      pkt->flags = g_packet_flags.load();
      return 0;
    }
    case kAgain:
      return AVERROR(EAGAIN);
    case kBlock:
      for (;;) {
        if (s->interrupt_callback.callback && s->interrupt_callback.callback(s->interrupt_callback.opaque))
          return AVERROR_EXIT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    default:
      return AVERROR_EOF;
  }
}

FFInputFormat &TestFormat() {
  static FFInputFormat fmt = [] {
    FFInputFormat f{};
    f.p.name = "demuxthreadtest";
    f.p.long_name = "in-process test demuxer";
    f.p.flags = AVFMT_NOFILE;
    f.read_header = TestReadHeader;
    f.read_packet = TestReadPacket;
    return f;
  }();
  return fmt;
}

class InProcessInputTest : public DemuxThreadTest {
 protected:
  void SetUp() override {
    DemuxThreadTest::SetUp();
    g_mode = kEof;
    g_reads = 0;
    g_packet_flags = 0;
    ClearFormatRegistry();
    ASSERT_GE(RegisterInputFormat(&TestFormat().p), 0);
    ASSERT_EQ(Open({"-f", "demuxthreadtest", "-i", "x"}), 0);
    ClearFormatRegistry();
    UseAll();
  }
};

TEST_F(InProcessInputTest, CorruptPacketsWarnOrEndUnderExitOnError) {
  for (const int xerror : {0, 1}) {
    SCOPED_TRACE(xerror);
    if (xerror) {
      TearDown();
      SetUp();
    }
    LogCapture log;
    ff->Fexit_on_error = xerror;
    g_reads = 0;
    g_mode = kPackets;
    g_packet_flags = AV_PKT_FLAG_CORRUPT;
    EXPECT_EQ(Run(), xerror ? AVERROR_INVALIDDATA : 0);
    EXPECT_EQ(fake.sent.size(), xerror ? 0u : 3u);
    EXPECT_EQ(log.Starting(xerror ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt input packet in stream 0\n").size(),
              xerror ? 1u : 3u);
  }
}

// A read aborted by the interrupt callback: the time-out ends the input like
// its end, unless -xerror is given; a stop always does.
TEST_F(InProcessInputTest, ReadTimeOutIsAnErrorOnlyUnderExitOnError) {
  struct Case {
    int xerror;
    bool stop;
    int result;
    const char *text;
  } cases[] = {
      {0, false, 0, "Error during demuxing: Immediate exit requested\n"},
      {1, false, AVERROR(ETIMEDOUT), "Error during demuxing: Connection timed out\n"},
      {1, true, 0, "Error during demuxing: Immediate exit requested\n"},
  };
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.xerror << c.stop);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    LogCapture log;
    ff->Fexit_on_error = c.xerror;
    ff->FReadTimeout = 50;
    ff->FBroken = c.stop;
    g_mode = kBlock;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(log.Starting(AV_LOG_ERROR, c.text).size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Stops while the thread waits

TEST_F(InProcessInputTest, StopEndsAnEndlessRunOfAgain) {
  g_mode = kAgain;
  std::atomic<int> ret{1};
  std::thread t([&] { ret = Run(); });
  // Renewed before each read, the read clock never times out.
  while (g_reads < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ret.load(), 1);
  ff->FBroken = true;
  sch_request_stop(ff->Fsch);
  t.join();
  EXPECT_EQ(ret.load(), 0);
  // Each wait is 10 ms: far fewer reads than a busy loop would make.
  EXPECT_LT(g_reads.load(), 1000);
}

// A stop that comes while a packet is being read cuts the read short (the
// interrupt callback aborts the next transfer): what the read had is dropped,
// never handed on, whichever transfer the stop comes before.
struct StopAtCall {
  TCustomFFmpeg *task;
  int at;  // the call of the interrupt callback that the stop comes with
  int calls = 0;
  static int Callback(void *opaque) {
    auto *self = static_cast<StopAtCall *>(opaque);
    if (++self->calls == self->at) self->task->FBroken = true;
    return read_interrupt_cb(self->task);
  }
};

TEST_F(DemuxThreadTest, PacketCutShortByAStopIsDropped) {
  std::vector<int> sizes;
  {
    AVFormatContext *ic = nullptr;
    ASSERT_GE(avformat_open_input(&ic, Media().big.c_str(), nullptr, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
      sizes.push_back(pkt->size);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
  }
  ASSERT_EQ(sizes.size(), 30u);
  ASSERT_GT(*std::min_element(sizes.begin(), sizes.end()), 8192);
  ASSERT_LT(*std::max_element(sizes.begin(), sizes.end()), 32768);

  for (const int at : {2, 4, 6, 9, 12}) {
    SCOPED_TRACE(at);
    TearDown();
    SetUp();
    // Every I/O context of the input holds the callback from its opening.
    StopAtCall stop{ff.get(), INT_MAX};
    ff->FReadCallback = {StopAtCall::Callback, &stop};
    ASSERT_EQ(Open({"-i", Media().big}), 0);
    UseAll();
    stop.at = stop.calls + at;
    LogCapture log;
    EXPECT_EQ(Run(), 0);
    ASSERT_GE(stop.calls, stop.at);
    ASSERT_LT(fake.sent.size(), sizes.size());
    for (size_t i = 0; i < fake.sent.size(); i++) EXPECT_EQ(fake.sent[i].size, sizes[i]) << "packet " << i;
    EXPECT_TRUE(log.Starting(AV_LOG_WARNING, "corrupt input packet").empty());
    EXPECT_EQ(log.Starting(AV_LOG_ERROR, "Error during demuxing: Immediate exit requested\n").size(), 1u);
  }
}

TEST_F(DemuxThreadTest, StopEndsAReadRateWait) {
  // At -re, 1000 times slower than the clip: the second packet is due
  // after 100 s.
  ASSERT_EQ(Open({"-re", "-itsscale", "1000", "-i", Media().v1}), 0);
  UseAll();
  std::atomic<int> ret{1};
  std::thread t([&] { ret = Run(); });
  while (fake.count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.count.load(), 1u);
  ff->FBroken = true;
  sch_request_stop(ff->Fsch);
  t.join();  // at once, not 100 s later
  EXPECT_EQ(ret.load(), 0);
}

// ---------------------------------------------------------------------------
// Read rate

// -readrate 2 with a 1 s pause in the middle: after the pause the packets
// keep to the rate, never a burst of what the pause held back.
TEST_F(DemuxThreadTest, ReadRateLeavesOutThePause) {
  ASSERT_EQ(Open({"-readrate", "2", "-i", Media().v4}), 0);
  UseAll();
  constexpr int64_t kPause = 1000000;
  int64_t paused = 0;
  fake.answer = [&](const Sent &s) {
    if (s.dts == 1500 && !paused) {
      // The task pauses inside this send, and its resume books the pause.
      std::this_thread::sleep_for(std::chrono::microseconds(kPause));
      paused = kPause;
      ff->FTotalPauseTime += kPause;
    }
    return 0;
  };
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(fake.sent.size(), 40u);
  const int64_t start = In()->wallclock_start;
  bool after_pause = false;
  for (const Sent &s : fake.sent) {
    // A packet arrives no earlier than its time (less the 0.5 s initial
    // burst) allows at twice the speed of the clock, pause left out.
    const int64_t due = (s.dts * 1000 - 500000) / 2;
    const int64_t pause = after_pause ? kPause : 0;
    EXPECT_GE(s.wall - start - pause, due - 20000) << "dts " << s.dts;
    if (s.dts == 1500) after_pause = true;
  }
}

// ---------------------------------------------------------------------------
// Through the task's own scheduler: a stream-copy muxer stage that keeps
// what it receives.

struct MuxSink {
  const AVClass *cls;
  Scheduler *sch;
  std::mutex lock;
  std::vector<int64_t> dts;
};

const char *MuxSinkName(void *) { return "mux"; }
const AVClass kMuxSinkClass = {
    .class_name = "MuxSink",
    .item_name = MuxSinkName,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
};

int MuxSinkThread(void *arg) {
  auto *sink = static_cast<MuxSink *>(arg);
  AVPacket *pkt = av_packet_alloc();
  for (;;) {
    const int ret = sch_mux_receive(sink->sch, 0, pkt);
    if (ret < 0) {
      if (pkt->stream_index >= 0) continue;
      break;
    }
    std::lock_guard<std::mutex> g(sink->lock);
    sink->dts.push_back(pkt->dts);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return 0;
}
int MuxSinkInit(void *) { return 0; }

class RealSchedTest : public DemuxThreadTest {
 protected:
  void Connect() {
    UseAll();
    sink.cls = &kMuxSinkClass;
    sink.sch = ff->Fsch;
    ASSERT_EQ(sch_add_mux(ff->Fsch, MuxSinkThread, MuxSinkInit, &sink, 0, 0), 0);
    ASSERT_EQ(sch_add_mux_stream(ff->Fsch, 0), 0);
    ASSERT_EQ(sch_connect(ff->Fsch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0)), 0);
    ASSERT_EQ(sch_mux_stream_ready(ff->Fsch, 0, 0), 0);
    ASSERT_EQ(sch_start(ff->Fsch), 0);
  }
  size_t Received() {
    std::lock_guard<std::mutex> g(sink.lock);
    return sink.dts.size();
  }
  MuxSink sink;
};

TEST_F(RealSchedTest, PacketsReachTheStreamCopy) {
  ASSERT_EQ(Open({"-i", Media().v1}), 0);
  Connect();
  int64_t ts;
  while (!sch_wait(ff->Fsch, 100000, &ts)) {
  }
  EXPECT_EQ(sch_stop(ff->Fsch, nullptr), 0);
  const auto raw = Raw(Media().v1, 0);
  ASSERT_EQ(sink.dts.size(), raw.size());
  for (size_t i = 0; i < raw.size(); i++) EXPECT_EQ(sink.dts[i], raw[i].second);
}

// At -re, 1000 times slower than the clip, the second packet is due after
// 100 s; the scheduler's stop joins the demuxer at once, whether the task's
// stop request comes first (a user's stop) or not (the task ending).
TEST_F(RealSchedTest, StopWakesAReadRateWait) {
  for (const bool request : {true, false}) {
    SCOPED_TRACE(request);
    ASSERT_EQ(Open({"-re", "-itsscale", "1000", "-i", Media().v1}), 0);
    Connect();
    while (Received() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (request) {
      ff->FBroken = true;
      sch_request_stop(ff->Fsch);
    }
    EXPECT_EQ(sch_stop(ff->Fsch, nullptr), 0);
    // A stopping scheduler takes nothing more.
    if (!request) {
      EXPECT_EQ(Received(), 1u);
    }
    TearDown();
    SetUp();
    sink.dts.clear();
  }
}

}  // namespace
}  // namespace quillon

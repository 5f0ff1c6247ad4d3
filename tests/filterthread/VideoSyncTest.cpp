// Frame-rate conversion of a filter output on synthetic frames: how many
// times each frame goes out, the dup and drop counts and their messages, and
// the choice of the output time base. The expected counts of the regular
// rates are those FFmpeg's own tool reports for the same input (testsrc at
// that rate for 4 s, -r 25).
#include <functional>
#include <string>
#include <vector>

#include "AVFilterStubs.h"
#include "FFmpeg.h"
#include "FFmpegFilterThread.h"
#include "FilterTestSupport.h"

namespace quillon {
namespace {

using fttest::LogCapture;

const bool kFoundation = qtest::RegisterFoundationEnvironment();

const char *MethodName(TVideoSyncMethod m) {
  switch (m) {
    case VSYNC_PASSTHROUGH: return "passthrough";
    case VSYNC_CFR: return "cfr";
    case VSYNC_VFR: return "vfr";
    case VSYNC_VSCFR: return "vscfr";
    case VSYNC_DROP: return "drop";
    default: return "?";
  }
}

// One video output without a graph: frames go through video_sync_process
// and are counted the way the output loop sends them (each copy takes the
// next output slot).
struct SyncRig {
  TCustomFFmpeg task;
  TOutputStream ost{};
  OutputFilterPriv ofp{};
  std::vector<int64_t> slots;  // output pts of every frame sent

  SyncRig(TVideoSyncMethod method, AVRational tb_out) {
    ost.vsync_method = method;
    ost.is_cfr = method == VSYNC_CFR || method == VSYNC_VSCFR;
    ofp.ost = &ost;
    ofp.type_ = AVMEDIA_TYPE_VIDEO;
    ofp.format = -1;
    ofp.tb_out = tb_out;
    ofp.tb_out_locked = 1;
    ofp.fps.last_frame = av_frame_alloc();
    ofp.fps.dup_warning = 1000;
  }
  ~SyncRig() { av_frame_free(&ofp.fps.last_frame); }

  void Push(int64_t pts, int64_t duration, AVRational tb) {
    AVFrame *f = av_frame_alloc();
    f->buf[0] = av_buffer_alloc(1);
    f->data[0] = f->buf[0]->data;
    f->pts = pts;
    f->duration = duration;
    f->time_base = tb;
    int64_t nb = -1, prev = -1;
    video_sync_process(&task, &ofp, f, nb, prev);
    Emit(nb);
    av_frame_unref(ofp.fps.last_frame);
    av_frame_move_ref(ofp.fps.last_frame, f);
    av_frame_free(&f);
  }
  void Flush() {
    int64_t nb = -1, prev = -1;
    video_sync_process(&task, &ofp, nullptr, nb, prev);
    Emit(nb);
  }
  void Emit(int64_t nb) {
    for (int64_t i = 0; i < nb; i++) {
      slots.push_back(ofp.next_pts);
      ofp.fps.frame_number++;
      ofp.next_pts++;
    }
  }
  int64_t Sent() const { return static_cast<int64_t>(slots.size()); }
};

struct SyncCase {
  const char *name;
  TVideoSyncMethod method;
  AVRational tb_in, tb_out;
  int frames;
  std::function<int64_t(int)> pts;  // pts of frame n, in tb_in; each lasts 1
  int64_t sent, dup, drop;
};

int64_t Regular(int n) { return n; }
// Frame 4 goes back to 1, frames from 10 on lie 5 frames later.
int64_t Irregular(int n) { return n == 4 ? 1 : n >= 10 ? n + 5 : n; }

TEST(VideoSync, CountsTable) {
  fttest::LoadFFmpeg();
  const SyncCase cases[] = {
      {"12.5 to 25", VSYNC_CFR, {2, 25}, {1, 25}, 50, Regular, 100, 50, 0},
      {"50 to 25", VSYNC_CFR, {1, 50}, {1, 25}, 200, Regular, 102, 0, 98},
      {"30 to 25", VSYNC_CFR, {1, 30}, {1, 25}, 120, Regular, 102, 0, 18},
      {"24 to 25", VSYNC_CFR, {1, 24}, {1, 25}, 96, Regular, 100, 4, 0},
      {"irregular cfr", VSYNC_CFR, {1, 25}, {1, 25}, 25, Irregular, 30, 6, 1},
      {"irregular vfr", VSYNC_VFR, {1, 25}, {1, 25}, 25, Irregular, 24, 0, 1},
      {"irregular passthrough", VSYNC_PASSTHROUGH, {1, 25}, {1, 25}, 25, Irregular, 25, 0, 0},
      {"irregular drop", VSYNC_DROP, {1, 25}, {1, 25}, 25, Irregular, 25, 0, 0},
      // A stream that starts late: CFR fills the start, VSCFR does not.
      {"late start cfr", VSYNC_CFR, {1, 25}, {1, 25}, 25, [](int n) { return int64_t{n} + 20; }, 45, 20, 0},
      {"late start vscfr", VSYNC_VSCFR, {1, 25}, {1, 25}, 25, [](int n) { return int64_t{n} + 20; }, 25, 0, 0},
  };
  for (const SyncCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + MethodName(c.method) + ")");
    SyncRig rig(c.method, c.tb_out);
    // Frames of tb_in {2, 25} are given in 1/25 with duration 2.
    const AVRational tb = c.tb_in.num == 2 ? AVRational{1, 25} : c.tb_in;
    const int64_t step = c.tb_in.num;
    for (int n = 0; n < c.frames; n++) rig.Push(c.pts(n) * step, step, tb);
    rig.Flush();
    EXPECT_EQ(rig.Sent(), c.sent);
    EXPECT_EQ(rig.ofp.nb_frames_dup, c.dup);
    EXPECT_EQ(rig.ofp.nb_frames_drop, c.drop);
    EXPECT_EQ(rig.task.FShowDupOrDrop.load(), c.dup + c.drop > 0);
  }
}

// VFR keeps the frames' own time stamps and durations (rounded to the
// output time base).
TEST(VideoSync, VfrKeepsTimeStampsAndDurations) {
  fttest::LoadFFmpeg();
  SyncRig rig(VSYNC_VFR, {1, 25});
  AVFrame *f = av_frame_alloc();
  f->pts = 30;  // 0.3 s in 1/100
  f->duration = 14;
  f->time_base = {1, 100};
  int64_t nb = 0, prev = 0;
  video_sync_process(&rig.task, &rig.ofp, f, nb, prev);
  EXPECT_EQ(nb, 1);
  EXPECT_EQ(rig.ofp.next_pts, 8);  // 7.5 slots, kept clear of the half and rounded
  EXPECT_EQ(f->duration, 4);       // 3.5 slots, halves to even
  EXPECT_EQ(f->time_base.den, 25);
  av_frame_free(&f);
}

TEST(VideoSync, DuplicationMessages) {
  LogCapture log;
  {
    SyncRig rig(VSYNC_CFR, {1, 25});
    for (int n = 0; n < 10; n++) rig.Push(2 * n, 2, {1, 25});
    EXPECT_EQ(log.Count(AV_LOG_VERBOSE, "*** 1 dup!\n"), 10);
  }
  {
    // Each frame fills 100 slots: 99 duplicates per frame. The first
    // warning comes once more than 1000 are counted, the next only after
    // more than 10000.
    SyncRig rig(VSYNC_CFR, {1, 25});
    for (int n = 0; n < 150; n++) rig.Push(100 * n, 100, {1, 25});
    EXPECT_EQ(log.Count(AV_LOG_WARNING, "More than 1000 frames duplicated\n"), 1);
    EXPECT_EQ(log.Count(AV_LOG_WARNING, "More than 10000 frames duplicated\n"), 1);
    EXPECT_EQ(log.Count(AV_LOG_WARNING, "More than 100000"), 0);
    EXPECT_EQ(rig.ofp.fps.dup_warning, 100000u);
  }
}

// A gap of 400 frames needs more than 30 x -dts_delta_threshold (10) copies:
// the frame after it is skipped and counted as dropped, and the output goes
// on from there instead of skipping every later frame too.
TEST(VideoSync, GapTooLargeIsSkipped) {
  LogCapture log;
  SyncRig rig(VSYNC_CFR, {1, 25});
  for (int n = 0; n < 3; n++) rig.Push(n, 1, {1, 25});
  rig.Push(403, 1, {1, 25});
  EXPECT_EQ(log.Count(AV_LOG_ERROR, "400 frame duplication too large, skipping\n"), 1);
  EXPECT_EQ(rig.Sent(), 3);
  EXPECT_EQ(rig.ofp.nb_frames_drop, 1);
  EXPECT_EQ(rig.ofp.nb_frames_dup, 0);
  EXPECT_TRUE(rig.task.FShowDupOrDrop.load());

  for (int n = 404; n < 410; n++) rig.Push(n, 1, {1, 25});
  EXPECT_EQ(log.Count(AV_LOG_ERROR, "frame duplication too large"), 1);
  // The skipped frame's slot is filled by a copy of the next one.
  EXPECT_EQ(rig.Sent(), 3 + 7);
  EXPECT_EQ(rig.slots.back(), 409);

  // A larger threshold lets the gap be filled.
  SyncRig wide(VSYNC_CFR, {1, 25});
  wide.task.Fdts_delta_threshold = 20;
  for (int n = 0; n < 3; n++) wide.Push(n, 1, {1, 25});
  wide.Push(403, 1, {1, 25});
  EXPECT_EQ(wide.Sent(), 3 + 401);
  EXPECT_EQ(wide.ofp.nb_frames_dup, 400);
}

TEST(VideoSync, ClippingAndPastDurationMessages) {
  LogCapture log;
  SyncRig rig(VSYNC_CFR, {1, 25});
  rig.Push(0, 4, {1, 100});  // slot 0
  rig.Push(2, 4, {1, 100});  // half a slot (kept clear of the half) before slot 1
  rig.Push(4, 8, {1, 100});  // a whole slot before slot 2
  EXPECT_EQ(log.Count(AV_LOG_DEBUG, "Clipping frame in rate conversion by 0.499992\n"), 1);
  EXPECT_EQ(log.Count(AV_LOG_VERBOSE, "Past duration 1.000000 too large\n"), 1);
  EXPECT_EQ(rig.Sent(), 3);

  SyncRig late(VSYNC_VSCFR, {1, 25});
  late.Push(20, 1, {1, 25});
  EXPECT_EQ(log.Count(AV_LOG_DEBUG, "Not duplicating 20 initial frames\n"), 1);
}

TEST(VideoSync, LocaleFixed6) {
  EXPECT_EQ(LocaleFixed6(0.5), "0.500000");
  EXPECT_EQ(LocaleFixed6(12.3456789), "12.345679");
  EXPECT_EQ(LocaleFixed6(-2), "-2.000000");
}

// ---------------------------------------------------------------------------
// The output time base and frame rate

// A configured buffer -> buffersink graph, for the sink's frame rate.
struct SinkGraph {
  AVFilterGraph *graph = nullptr;
  AVFilterContext *sink = nullptr;
  explicit SinkGraph(const char *frame_rate) {
    graph = avfilter_graph_alloc();
    AVFilterContext *src = nullptr;
    std::string args = "video_size=16x16:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1";
    if (*frame_rate) args += std::string(":frame_rate=") + frame_rate;
    EXPECT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph), 0);
    EXPECT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph), 0);
    EXPECT_GE(avfilter_link(src, 0, sink, 0), 0);
    EXPECT_GE(avfilter_graph_config(graph, nullptr), 0);
  }
  ~SinkGraph() { avfilter_graph_free(&graph); }
};

TEST(OutTimebase, VideoTable) {
  LogCapture log;
  const AVRational supported[] = {{24000, 1001}, {25, 1}, {30000, 1001}, {0, 0}};
  struct Case {
    const char *name;
    const char *sink_rate;
    AVRational framerate, framerate_max;
    int is_cfr;
    const AVRational *supported;
    int clip;
    AVRational enc_timebase;
    AVRational want_tb, want_fr;
    bool warns;
  } cases[] = {
      {"no rate anywhere: 25", "", {0, 0}, {0, 0}, 1, nullptr, 0, {0, 0}, {1, 25}, {25, 1}, true},
      {"no rate, vfr: frame's tb", "", {0, 0}, {0, 0}, 0, nullptr, 0, {0, 0}, {1, 90000}, {0, 1}, false},
      {"sink rate", "50", {0, 0}, {0, 0}, 1, nullptr, 0, {0, 0}, {1, 50}, {50, 1}, false},
      {"-fpsmax 30 over 60", "", {60, 1}, {30, 1}, 1, nullptr, 0, {0, 0}, {1, 30}, {30, 1}, false},
      {"-fpsmax 30 under 24", "", {24, 1}, {30, 1}, 1, nullptr, 0, {0, 0}, {1, 24}, {24, 1}, false},
      {"-fpsmax without rate", "", {0, 0}, {30, 1}, 1, nullptr, 0, {0, 0}, {1, 30}, {30, 1}, false},
      {"encoder's nearest rate", "", {29, 1}, {0, 0}, 1, supported, 0, {0, 0}, {1001, 30000}, {30000, 1001}, false},
      {"mpeg4 clip", "", {30000, 1001}, {0, 0}, 1, nullptr, 65535, {0, 0}, {1001, 30000}, {30000, 1001}, false},
      {"mpeg4 clip reduces", "", {100000, 3333}, {0, 0}, 1, nullptr, 65535, {0, 0}, {1000, 30003}, {30003, 1000}, false},
      {"-enc_time_base filter", "25", {0, 0}, {0, 0}, 1, nullptr, 0, {ENC_TIME_BASE_FILTER, 0}, {1, 90000}, {25, 1}, false},
      {"-enc_time_base 1:1000", "25", {0, 0}, {0, 0}, 1, nullptr, 0, {1, 1000}, {1, 1000}, {25, 1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SinkGraph g(c.sink_rate);
    SyncRig rig(VSYNC_CFR, {0, 0});
    rig.ost.is_cfr = c.is_cfr;
    rig.ofp.tb_out_locked = 0;
    rig.ofp.filter = g.sink;
    rig.ofp.fps.framerate = c.framerate;
    rig.ofp.fps.framerate_max = c.framerate_max;
    rig.ofp.fps.framerate_supported = c.supported;
    rig.ofp.fps.framerate_clip = c.clip;
    rig.ofp.enc_timebase = c.enc_timebase;
    AVFrame *f = av_frame_alloc();
    f->time_base = {1, 90000};
    const int before = log.Count(AV_LOG_WARNING, "Falling back to a default value of 25fps");
    ASSERT_EQ(choose_out_timebase(&rig.task, &rig.ofp, f), 0);
    av_frame_free(&f);
    EXPECT_EQ(rig.ofp.tb_out_locked, 1);
    EXPECT_EQ(av_cmp_q(rig.ofp.tb_out, c.want_tb), 0) << rig.ofp.tb_out.num << "/" << rig.ofp.tb_out.den;
    if (c.want_fr.num)
      EXPECT_EQ(av_cmp_q(rig.ofp.fps.framerate, c.want_fr), 0)
          << rig.ofp.fps.framerate.num << "/" << rig.ofp.fps.framerate.den;
    else
      EXPECT_EQ(rig.ofp.fps.framerate.num, 0);
    EXPECT_EQ(log.Count(AV_LOG_WARNING, "Falling back to a default value of 25fps") - before, c.warns ? 1 : 0);
  }
}

TEST(OutTimebase, DemuxTimeBase) {
  LogCapture log;
  SyncRig rig(VSYNC_CFR, {0, 0});
  rig.ofp.tb_out_locked = 0;
  rig.ofp.enc_timebase = {ENC_TIME_BASE_DEMUX, 0};
  rig.ofp.fps.framerate = {25, 1};
  AVFrame *f = av_frame_alloc();
  f->time_base = {1, 90000};
  // A frame that never saw a decoder (a source inside the graph).
  EXPECT_EQ(choose_out_timebase(&rig.task, &rig.ofp, f), AVERROR(EINVAL));
  EXPECT_EQ(log.Count(AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n"), 1);
  EXPECT_EQ(rig.ofp.tb_out_locked, 0);

  TCustomFFmpeg::frame_data(f)->dec.tb = {1, 1200};
  EXPECT_EQ(choose_out_timebase(&rig.task, &rig.ofp, f), 0);
  EXPECT_EQ(av_cmp_q(rig.ofp.tb_out, AVRational{1, 1200}), 0);
  av_frame_free(&f);
}

TEST(OutTimebase, Audio) {
  fttest::LoadFFmpeg();
  SyncRig rig(VSYNC_AUTO, {0, 0});
  rig.ofp.type_ = AVMEDIA_TYPE_AUDIO;
  rig.ofp.tb_out_locked = 0;
  AVFrame *f = av_frame_alloc();
  f->sample_rate = 44100;
  f->time_base = {1, 1000};
  ASSERT_EQ(choose_out_timebase(&rig.task, &rig.ofp, f), 0);
  EXPECT_EQ(av_cmp_q(rig.ofp.tb_out, AVRational{1, 44100}), 0);
  rig.ofp.tb_out_locked = 0;
  rig.ofp.enc_timebase = {1, 48000};
  ASSERT_EQ(choose_out_timebase(&rig.task, &rig.ofp, f), 0);
  EXPECT_EQ(av_cmp_q(rig.ofp.tb_out, AVRational{1, 48000}), 0);
  av_frame_free(&f);
}

}  // namespace
}  // namespace quillon

// The filter thread with a real configured graph inside a running
// scheduler: test decoders send synthetic frames into the graph's inputs and
// a test encoder records what comes out. Reconfiguration on a size change,
// an input whose first frame comes late, end of stream before any frame
// (fallback parameters, or the failure without them) and an output that
// never gets a frame.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFilterStubs.h"
#include "EngineSupport.h"
#include "FFmpeg.h"
#include "FFmpegFilter.h"
#include "FFmpegSched.h"
#include "FilterTestSupport.h"

namespace quillon {
namespace {

using fttest::LogCapture;

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// What a test decoder sends: grey pictures of a size, or the end of its
// stream; a subtitle decoder sends its subtitle or a heartbeat.
struct Shot {
  int width = 0, height = 0;  // 0: end of stream at pts
  int64_t pts = 0;            // in 1/25
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  enum Kind { Picture, Subtitle, Heartbeat } kind = Picture;
};

// What the test encoder received; luma at (3, 3) and (12, 12) of pictures
// of at least 16x16.
struct Received {
  int width, height, format;
  int64_t pts;
  bool has_data;
  int y_in = -1, y_out = -1;
};

Received Describe(const AVFrame *frame) {
  Received r{frame->width, frame->height, frame->format, frame->pts, frame->buf[0] != nullptr};
  if (r.has_data && frame->width >= 16 && frame->height >= 16 && frame->format == AV_PIX_FMT_YUV420P) {
    r.y_in = frame->data[0][3 * frame->linesize[0] + 3];
    r.y_out = frame->data[0][12 * frame->linesize[0] + 12];
  }
  return r;
}

// One blocking signal between test threads.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return open; });
  }
};

const char *RigItemName(void *) { return "rig"; }
const AVClass kRigClass = {.class_name = "rig", .item_name = RigItemName, .version = LIBAVUTIL_VERSION_INT};

// demux i -> dec i -> graph input i; graph output 0 -> enc -> mux.
struct GraphRig {
  struct Source {
    const AVClass *class_ = &kRigClass;
    GraphRig *rig = nullptr;
    unsigned idx = 0;
    std::vector<Shot> shots;
    Gate *wait_before = nullptr;  // sent only once this opens
    Gate *started = nullptr;      // opened once the first shot is sent
    Gate *done = nullptr;         // opened once everything is sent
    // A subtitle of one opaque red 4x4 rectangle at (2, 2), shown from 0 to
    // 200 ms.
    uint8_t pixels[16];
    uint32_t palette[256] = {};
    AVSubtitleRect rect{};
    AVSubtitleRect *rects[1] = {&rect};
  };

  TCustomFFmpeg task;
  Scheduler *sch = nullptr;
  PFilterGraph fg = nullptr;
  TOutputFile of{};
  TOutputStream ost{};
  AVCodecContext *enc_ctx = nullptr;
  std::vector<std::unique_ptr<Source>> sources;
  const AVClass *class_ = &kRigClass;  // the encoder's and muxer's context
  std::mutex lock;
  std::vector<Received> opened;    // the frame that opened the encoder
  std::vector<Received> received;  // what the encoder's thread got
  std::vector<AVFrame *> kept;

  // Inputs listed in sub2video are fed by a subtitle source on a 16x16
  // canvas.
  GraphRig(const char *desc, int nb_inputs, uint32_t flags, std::vector<int> sub2video = {}) {
    fttest::LoadFFmpeg();
    // Filters run on the graph's thread alone: libavfilter's slice threads
    // hand pictures over through libavutil, which ThreadSanitizer does not
    // see.
    task.Ffilter_complex_nbthreads = 1;
    sch = sch_alloc(&task);
    EXPECT_GE(fg_create(&task, &fg, av_strdup(desc), sch), 0);
    EXPECT_EQ(fg->nb_inputs, nb_inputs);
    FilterGraphPriv *fgp = fgp_from_fg(fg);

    for (int i = 0; i < nb_inputs; i++) {
      auto s = std::make_unique<Source>();
      s->rig = this;
      s->idx = static_cast<unsigned>(i);
      const int demux = sch_add_demux(sch, Demux, s.get());
      sch_add_demux_stream(sch, static_cast<unsigned>(demux));
      const int dec = sch_add_dec(sch, Dec, s.get(), 0);
      sch_connect(sch, SCH_DSTREAM(static_cast<unsigned>(demux), 0), SCH_DEC(static_cast<unsigned>(dec)));

      InputFilterPriv *ifp = ifp_from_ifilter(fg->inputs[i]);
      ifp->bound = 1;
      ifp->type_src = ifp->type;
      ifp->opts.name = av_strdup(("0:" + std::to_string(i)).c_str());
      ifp->opts.trim_start_us = AV_NOPTS_VALUE;
      ifp->opts.trim_end_us = INT64_MAX;
      ifp->opts.flags = flags;
      ifp->opts.fallback = av_frame_alloc();
      ifp->opts.fallback->format = -1;
      if (std::find(sub2video.begin(), sub2video.end(), i) != sub2video.end()) {
        ifp->type_src = AVMEDIA_TYPE_SUBTITLE;
        ifp->sub2video.frame = av_frame_alloc();
        ifp->width = ifp->height = 16;
        ifp->format = AV_PIX_FMT_RGB32;
        ifp->time_base = AV_TIME_BASE_Q;
        std::memset(s->pixels, 1, sizeof s->pixels);
        s->palette[1] = 0xFFFF0000u;
        s->rect.type = SUBTITLE_BITMAP;
        s->rect.x = s->rect.y = 2;
        s->rect.w = s->rect.h = 4;
        s->rect.data[0] = s->pixels;
        s->rect.data[1] = reinterpret_cast<uint8_t *>(s->palette);
        s->rect.linesize[0] = 4;
      }
      sch_connect(sch, SCH_DEC(static_cast<unsigned>(dec)), SCH_FILTER_IN(static_cast<unsigned>(fgp->sch_idx), i));
      sources.push_back(std::move(s));
    }

    of.start_time = AV_NOPTS_VALUE;
    of.recording_time = INT64_MAX;
    ost.type_ = AVMEDIA_TYPE_VIDEO;
    ost.file_ = &of;
    ost.autoscale = 1;
    ost.vsync_method = VSYNC_PASSTHROUGH;
    const AVCodec *codec = avcodec_find_encoder_by_name("rawvideo");
    enc_ctx = avcodec_alloc_context3(codec);
    ost.enc_ctx = enc_ctx;
    const int enc = sch_add_enc(sch, Enc, this, Open);
    const int mux = sch_add_mux(sch, Mux, Init, this, 0, 0);
    sch_add_mux_stream(sch, static_cast<unsigned>(mux));
    sch_connect(sch, SCH_ENC(static_cast<unsigned>(enc)), SCH_MSTREAM(static_cast<unsigned>(mux), 0));
    EXPECT_GE(ofilter_bind_ost(&task, fg->outputs[0], &ost, static_cast<unsigned>(enc)), 0);
  }
  ~GraphRig() {
    sch_free(&sch);
    for (AVFrame *f : kept) av_frame_free(&f);
    avcodec_free_context(&enc_ctx);
  }

  // Runs the task to its end; the scheduler's result.
  int Run() {
    int ret = sch_start(sch);
    if (ret < 0) return ret;
    int64_t ts;
    while (!sch_wait(sch, 100000, &ts)) {
    }
    return sch_stop(sch, nullptr);
  }

  static int Demux(void *) { return 0; }
  static int Dec(void *arg) {
    auto *s = static_cast<Source *>(arg);
    if (s->wait_before) s->wait_before->Wait();
    AVFrame *frame = av_frame_alloc();
    int ret = 0;
    for (const Shot &shot : s->shots) {
      frame->pts = shot.pts;
      frame->time_base = {1, 25};
      if (shot.kind == Shot::Subtitle) {
        auto *sub = static_cast<AVSubtitle *>(av_mallocz(sizeof(AVSubtitle)));
        sub->pts = av_rescale_q(shot.pts, {1, 25}, AV_TIME_BASE_Q);
        sub->end_display_time = 200;
        sub->num_rects = 1;
        sub->rects = s->rects;
        frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof *sub, FreeSubtitle, nullptr, 0);
        frame->data[0] = frame->buf[0]->data;
      } else if (shot.kind == Shot::Heartbeat) {
        frame->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_SUB_HEARTBEAT);
      } else if (shot.width) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = shot.width;
        frame->height = shot.height;
        frame->duration = 1;
        frame->color_range = shot.range;
        frame->colorspace = shot.space;
        av_frame_get_buffer(frame, 0);
        for (int p = 0; p < 3; p++)
          std::memset(frame->data[p], 128, static_cast<size_t>(frame->linesize[p]) * (p ? shot.height / 2 : shot.height));
      } else {
        frame->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_EOF);
      }
      ret = sch_dec_send(s->rig->sch, s->idx, frame);
      av_frame_unref(frame);
      if (s->started && &shot == &s->shots.front()) s->started->Open();
      if (ret < 0) break;
    }
    av_frame_free(&frame);
    if (s->done) s->done->Open();
    return ret == AVERROR_EOF ? 0 : ret;
  }
  // The rectangles belong to the source.
  static void FreeSubtitle(void *, uint8_t *data) { av_free(data); }
  static int Open(void *arg, const AVFrame *frame) {
    auto *r = static_cast<GraphRig *>(arg);
    {
      std::lock_guard<std::mutex> g(r->lock);
      r->opened.push_back(Describe(frame));
    }
    return sch_mux_stream_ready(r->sch, 0, 0);
  }
  static int Enc(void *arg) {
    auto *r = static_cast<GraphRig *>(arg);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret;
    while ((ret = sch_enc_receive(r->sch, 0, frame)) >= 0) {
      {
        std::lock_guard<std::mutex> g(r->lock);
        r->received.push_back(Describe(frame));
      }
      av_new_packet(pkt, 16);
      pkt->pts = pkt->dts = frame->pts;
      pkt->time_base = frame->time_base;
      // Kept until the threads are joined: the pictures were read here, and
      // the filter thread's own references must not be the last ones (their
      // counts live in libavutil, which ThreadSanitizer does not see).
      AVFrame *keep = av_frame_alloc();
      av_frame_move_ref(keep, frame);
      {
        std::lock_guard<std::mutex> g(r->lock);
        r->kept.push_back(keep);
      }
      ret = sch_enc_send(r->sch, 0, pkt);
      av_packet_unref(pkt);
      if (ret < 0) break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Init(void *) { return 0; }
  static int Mux(void *arg) { return qtest::DrainMux(static_cast<GraphRig *>(arg)->sch); }

  std::vector<Received> Frames() {
    std::lock_guard<std::mutex> g(lock);
    return received;
  }
  std::vector<Received> Opened() {
    std::lock_guard<std::mutex> g(lock);
    return opened;
  }
};

std::vector<Shot> Frames(int n, int w, int h, int64_t first_pts = 0, AVColorRange range = AVCOL_RANGE_UNSPECIFIED,
                         AVColorSpace space = AVCOL_SPC_UNSPECIFIED) {
  std::vector<Shot> v;
  for (int i = 0; i < n; i++) v.push_back({w, h, first_pts + i, range, space});
  return v;
}

std::vector<Shot> operator+(std::vector<Shot> a, const std::vector<Shot> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Shot Eof(int64_t pts) { return {0, 0, pts}; }

// The output keeps the first frame's size unless -autoscale 0.
TEST(FilterGraphThread, SizeChangeReconfigures) {
  for (const int autoscale : {1, 0}) {
    SCOPED_TRACE(autoscale ? "autoscale" : "no autoscale");
    LogCapture log;
    GraphRig rig("null", 1, IFILTER_FLAG_REINIT);
    rig.ost.autoscale = autoscale;
    rig.sources[0]->shots = Frames(5, 64, 48) + Frames(5, 32, 24, 5, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709) +
                            std::vector<Shot>{Eof(10)};
    ASSERT_EQ(rig.Run(), 0);

    EXPECT_EQ(log.Count(AV_LOG_INFO,
                        "Reconfiguring filter graph because video parameters changed to yuv420p(tv, bt709), 32x24\n"),
              1);
    EXPECT_EQ(log.Count(AV_LOG_INFO, "Reconfiguring filter graph"), 1);
    const std::vector<Received> got = rig.Frames();
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      const bool second = i >= 5 && !autoscale;
      EXPECT_TRUE(got[i].has_data);
      EXPECT_EQ(got[i].width, second ? 32 : 64);
      EXPECT_EQ(got[i].height, second ? 24 : 48);
      EXPECT_EQ(got[i].pts, static_cast<int64_t>(i));
    }
  }
}

TEST(FilterGraphThread, NoReinitKeepsTheGraph) {
  LogCapture log;
  GraphRig rig("null", 1, 0);
  rig.sources[0]->shots = Frames(5, 64, 48) + Frames(5, 32, 24, 5) + std::vector<Shot>{Eof(10)};
  ASSERT_EQ(rig.Run(), 0);

  EXPECT_FALSE(log.Has("Reconfiguring filter graph"));
  const std::vector<Received> got = rig.Frames();
  ASSERT_EQ(got.size(), 10u);
  // The frames go through the old graph as they are.
  EXPECT_EQ(got[9].width, 32);
  EXPECT_EQ(got[9].height, 24);
}

TEST(FilterGraphThread, LateSecondInputQueuesTheFirst) {
  LogCapture log;
  GraphRig rig("hstack", 2, IFILTER_FLAG_REINIT);
  Gate first_done;
  rig.sources[0]->shots = Frames(10, 16, 16) + std::vector<Shot>{Eof(10)};
  rig.sources[0]->done = &first_done;
  rig.sources[1]->shots = Frames(10, 16, 16) + std::vector<Shot>{Eof(10)};
  rig.sources[1]->wait_before = &first_done;
  ASSERT_EQ(rig.Run(), 0);

  EXPECT_FALSE(log.Has("Reconfiguring filter graph"));
  const std::vector<Received> got = rig.Frames();
  ASSERT_EQ(got.size(), 10u);
  for (const Received &r : got) {
    EXPECT_TRUE(r.has_data);
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.height, 16);
  }
}

TEST(FilterGraphThread, EofBeforeAnyFrameUsesTheFallback) {
  LogCapture log;
  GraphRig rig("null", 1, IFILTER_FLAG_REINIT);
  AVFrame *fb = ifp_from_ifilter(rig.fg->inputs[0])->opts.fallback;
  fb->format = AV_PIX_FMT_YUV420P;
  fb->width = 48;
  fb->height = 32;
  fb->time_base = {1, 25};
  fb->sample_aspect_ratio = {1, 1};
  rig.sources[0]->shots = {Eof(0)};
  ASSERT_EQ(rig.Run(), 0);

  // The encoder is opened anyway, with a frame of the output's parameters
  // and no data.
  EXPECT_EQ(log.Count(AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n"), 1);
  const std::vector<Received> opened = rig.Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(opened[0].has_data);
  EXPECT_EQ(opened[0].width, 48);
  EXPECT_EQ(opened[0].height, 32);
  EXPECT_EQ(opened[0].format, AV_PIX_FMT_YUV420P);
  EXPECT_TRUE(rig.Frames().empty());
}

TEST(FilterGraphThread, EofWithoutFallbackFails) {
  LogCapture log;
  GraphRig rig("null", 1, IFILTER_FLAG_REINIT);
  rig.sources[0]->shots = {Eof(0)};
  EXPECT_EQ(rig.Run(), AVERROR_INVALIDDATA);
  EXPECT_EQ(log.Count(AV_LOG_ERROR, "Cannot determine format of input stream 0:0 after EOF\n"), 1);
  EXPECT_TRUE(rig.Opened().empty());

  // A loopback decoder gives no fallback frame at all.
  GraphRig bare("null", 1, IFILTER_FLAG_REINIT);
  av_frame_free(&ifp_from_ifilter(bare.fg->inputs[0])->opts.fallback);
  bare.sources[0]->shots = {Eof(0)};
  EXPECT_EQ(bare.Run(), AVERROR_INVALIDDATA);
  EXPECT_EQ(log.Count(AV_LOG_ERROR, "Cannot determine format of input stream 0:0 after EOF\n"), 2);
}

// A subtitle overlaid on video: the canvas shows the rectangle until the
// subtitle's end time; a heartbeat after that clears it.
TEST(FilterGraphThread, Sub2VideoOverlay) {
  LogCapture log;
  GraphRig rig("overlay", 2, IFILTER_FLAG_REINIT, {1});
  Gate video_started;
  rig.sources[0]->shots = Frames(10, 16, 16) + std::vector<Shot>{Eof(10)};
  rig.sources[0]->started = &video_started;
  rig.sources[1]->wait_before = &video_started;
  Shot sub{}, heartbeat{};
  sub.kind = Shot::Subtitle;
  heartbeat.kind = Shot::Heartbeat;
  heartbeat.pts = 8;
  rig.sources[1]->shots = {sub, heartbeat, Eof(10)};
  ASSERT_EQ(rig.Run(), 0);

  const std::vector<Received> got = rig.Frames();
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].y_out, 128);
    if (i < 5)
      EXPECT_LT(got[i].y_in, 100);  // red
    else
      EXPECT_EQ(got[i].y_in, 128);
  }
  EXPECT_FALSE(log.Has("sub2video:"));
}

}  // namespace
}  // namespace quillon

// The sync queue with synthetic 48 kHz audio whose samples count upward and
// with timed packets: regrouping into fixed frame sizes, interleaving of
// limiting streams, -shortest, frame limits and the overflow heartbeat.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "AVHeaders.h"
#include "QueueTestEnv.h"
#include "SyncQueue.h"

namespace {

namespace q = quillon;

constexpr AVRational kMs = {1, 1000};
constexpr AVRational kAudioTb = {1, 48000};

// The value sample n (counted from the stream's start) holds on channel c.
int16_t S16Value(int64_t n, int c) { return static_cast<int16_t>(c ? -(n % 30000) : n % 30000); }
float FltValue(int64_t n, int c) { return static_cast<float>(n) + 0.5f * c; }

class SyncQueueTest : public qtest::AVLibsTest {
 protected:
  void TearDown() override { Reset(); }

  // Frees the queue and every frame and packet of the test so far.
  void Reset() {
    q::sq_free(&sq_);
    EXPECT_EQ(sq_, nullptr);
    for (AVFrame *&f : frames_)
      q::av_frame_free(&f);
    for (AVPacket *&p : pkts_)
      q::av_packet_free(&p);
    frames_.clear();
    pkts_.clear();
  }

  void Make(q::TSyncQueueType type, int64_t buf_size_us, std::vector<int> limiting) {
    sq_ = q::sq_alloc(type, buf_size_us, nullptr);
    ASSERT_NE(sq_, nullptr);
    for (size_t i = 0; i < limiting.size(); i++)
      ASSERT_EQ(q::sq_add_stream(sq_, limiting[i]), static_cast<int>(i));
  }

  // Stereo audio at 48 kHz: nb samples starting with sample number `first`.
  AVFrame *Audio(AVSampleFormat fmt, int nb, int64_t first) {
    AVFrame *f = q::av_frame_alloc();
    frames_.push_back(f);
    f->format = fmt;
    q::av_channel_layout_default(&f->ch_layout, 2);
    f->sample_rate = 48000;
    f->nb_samples = nb;
    f->time_base = kAudioTb;
    f->pts = first;
    EXPECT_EQ(q::av_frame_get_buffer(f, 0), 0);
    for (int k = 0; k < nb; k++) {
      for (int c = 0; c < 2; c++) {
        if (fmt == AV_SAMPLE_FMT_S16)
          reinterpret_cast<int16_t *>(f->data[0])[2 * k + c] = S16Value(first + k, c);
        else
          reinterpret_cast<float *>(f->data[c])[k] = FltValue(first + k, c);
      }
    }
    return f;
  }

  // True when frame holds the counting samples from sample number `first`.
  static bool Counts(const AVFrame *f, int64_t first) {
    for (int k = 0; k < f->nb_samples; k++) {
      for (int c = 0; c < 2; c++) {
        bool ok = f->format == AV_SAMPLE_FMT_S16
                      ? reinterpret_cast<const int16_t *>(f->data[0])[2 * k + c] == S16Value(first + k, c)
                      : reinterpret_cast<const float *>(f->data[c])[k] == FltValue(first + k, c);
        if (!ok) {
          ADD_FAILURE() << "sample " << first + k << " channel " << c;
          return false;
        }
      }
    }
    return true;
  }

  AVPacket *Packet(int64_t pts, int64_t duration, AVRational tb = kMs) {
    AVPacket *p = q::av_packet_alloc();
    pkts_.push_back(p);
    EXPECT_EQ(q::av_new_packet(p, 4), 0);
    p->pts = p->dts = pts;
    p->duration = duration;
    p->time_base = tb;
    return p;
  }

  AVPacket *Out() {
    AVPacket *p = q::av_packet_alloc();
    pkts_.push_back(p);
    return p;
  }

  int SendPkt(unsigned idx, int64_t pts, int64_t duration, AVRational tb = kMs) {
    return q::sq_send(sq_, idx, q::SQPKT(Packet(pts, duration, tb)));
  }

  // Receives packets until the queue answers something else; gives the
  // (stream, pts) pairs in order and the final answer.
  std::pair<std::vector<std::pair<int, int64_t>>, int> Drain(int stream = -1) {
    std::vector<std::pair<int, int64_t>> got;
    AVPacket *out = Out();
    int r;
    while ((r = q::sq_receive(sq_, stream, q::SQPKT(out))) >= 0) {
      got.emplace_back(r, out->pts);
      q::av_packet_unref(out);
    }
    return {got, r};
  }

  q::TSyncQueue *sq_ = nullptr;
  std::vector<AVFrame *> frames_;
  std::vector<AVPacket *> pkts_;
};

using Seq = std::vector<std::pair<int, int64_t>>;

// Regrouping audio into frames of 1024 samples, from input frames smaller
// than that (gathered by copying) and larger (handed out by reference).
TEST_F(SyncQueueTest, RegroupsAudioIntoFixedFrameSizes) {
  struct Case {
    AVSampleFormat fmt;
    int in_samples;
    int in_frames;
  };
  const Case cases[] = {
      {AV_SAMPLE_FMT_S16, 1000, 10},
      {AV_SAMPLE_FMT_FLTP, 1000, 10},
      {AV_SAMPLE_FMT_S16, 4096, 3},
      {AV_SAMPLE_FMT_FLTP, 4096, 3},
      {AV_SAMPLE_FMT_FLTP, 1500, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fmt == AV_SAMPLE_FMT_S16 ? "s16 " : "fltp ") + std::to_string(c.in_samples));
    Make(q::SYNC_QUEUE_FRAMES, 10 * AV_TIME_BASE, {1});
    q::sq_frame_samples(sq_, 0, 1024);

    AVFrame *out = q::av_frame_alloc();
    frames_.push_back(out);
    int64_t next = 0;  // number of the next sample expected out
    std::vector<int> sizes;
    auto receive_all = [&] {
      int r;
      while ((r = q::sq_receive(sq_, 0, q::SQFRAME(out))) == 0) {
        sizes.push_back(out->nb_samples);
        EXPECT_EQ(out->pts, next);
        EXPECT_EQ(out->duration, out->nb_samples);
        EXPECT_EQ(out->sample_rate, 48000);
        EXPECT_TRUE(Counts(out, next));
        next += out->nb_samples;
        q::av_frame_unref(out);
      }
      return r;
    };

    const uint8_t *first_data = nullptr;
    for (int i = 0; i < c.in_frames; i++) {
      AVFrame *in = Audio(c.fmt, c.in_samples, int64_t(i) * c.in_samples);
      if (i == 0)
        first_data = in->data[0];
      ASSERT_EQ(q::sq_send(sq_, 0, q::SQFRAME(in)), 0);
      EXPECT_EQ(in->buf[0], nullptr) << "the sender's frame is left blank";
      if (i == 0 && c.in_samples >= 2 * 1024) {
        // A large aligned frame is cut by reference, without a copy.
        ASSERT_EQ(q::sq_receive(sq_, 0, q::SQFRAME(out)), 0);
        EXPECT_EQ(out->data[0], first_data);
        EXPECT_TRUE(Counts(out, 0));
        next = 1024;
        sizes.push_back(1024);
        q::av_frame_unref(out);
        ASSERT_EQ(q::sq_receive(sq_, 0, q::SQFRAME(out)), 0);
        // 1024 samples are 4096 bytes in both layouts (2 x 2 bytes, or 4 per plane).
        EXPECT_EQ(out->data[0], first_data + 1024 * 4);
        EXPECT_TRUE(Counts(out, 1024));
        next = 2048;
        sizes.push_back(1024);
        q::av_frame_unref(out);
      }
      EXPECT_EQ(receive_all(), AVERROR(EAGAIN));
    }
    ASSERT_EQ(q::sq_send(sq_, 0, q::SQFRAME(nullptr)), 0);
    EXPECT_EQ(receive_all(), AVERROR_EOF);

    const int64_t total = int64_t(c.in_samples) * c.in_frames;
    EXPECT_EQ(next, total);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); i++)
      EXPECT_EQ(sizes[i], 1024) << "frame " << i;
    EXPECT_EQ(sizes.back(), total % 1024 ? total % 1024 : 1024) << "the last frame carries the remainder";
    EXPECT_EQ(q::sq_send(sq_, 0, q::SQFRAME(Audio(c.fmt, 10, total))), AVERROR_EOF);
    Reset();
  }
}

TEST_F(SyncQueueTest, TwoLimitingStreamsInterleave) {
  Make(q::SYNC_QUEUE_PACKETS, 100 * AV_TIME_BASE, {1, 1});

  ASSERT_EQ(SendPkt(0, 0, 100), 0);
  EXPECT_EQ(Drain(), std::make_pair(Seq{}, AVERROR(EAGAIN))) << "B has no head yet";

  ASSERT_EQ(SendPkt(1, 0, 250), 0);
  // A (head 100) is the queue head: its item leaves, B's ends after it.
  EXPECT_EQ(Drain(), std::make_pair(Seq{{0, 0}}, AVERROR(EAGAIN)));

  ASSERT_EQ(SendPkt(0, 100, 100), 0);
  ASSERT_EQ(SendPkt(0, 200, 100), 0);
  // B (head 250) is the head now: A up to 200 and B's 250 leave, A's 300 waits.
  EXPECT_EQ(Drain(), std::make_pair(Seq{{0, 100}, {1, 0}}, AVERROR(EAGAIN)));
  EXPECT_EQ(sq_->head_stream, 1);

  ASSERT_EQ(SendPkt(1, 250, 150), 0);
  EXPECT_EQ(Drain(), std::make_pair(Seq{{0, 200}}, AVERROR(EAGAIN))) << "B advanced to 400";

  // Each stream asked alone gives only its own items.
  ASSERT_EQ(SendPkt(0, 300, 200), 0);
  EXPECT_EQ(Drain(0), std::make_pair(Seq{}, AVERROR(EAGAIN))) << "A's 500 ends after B's 400";
  EXPECT_EQ(Drain(1), std::make_pair(Seq{{1, 250}}, AVERROR(EAGAIN)));

  ASSERT_EQ(q::sq_send(sq_, 1, q::SQPKT(nullptr)), 0);
  ASSERT_EQ(q::sq_send(sq_, 0, q::SQPKT(nullptr)), 0);
  // Both ended; A's item past B's end is dropped.
  EXPECT_EQ(Drain(), std::make_pair(Seq{}, AVERROR_EOF));
}

// -shortest: A ends at 10 s; B (another time base) is finished as soon as its
// head reaches 10 s and accepts nothing more; nothing of B past 10 s leaves.
TEST_F(SyncQueueTest, ShortestEndsEveryStreamAtTheFirstEnd) {
  Make(q::SYNC_QUEUE_PACKETS, 100 * AV_TIME_BASE, {1, 1});
  Seq got;
  for (int s = 0; s < 10; s++) {
    ASSERT_EQ(SendPkt(0, s * 1000, 1000), 0);
    ASSERT_EQ(SendPkt(1, s * 48000 - 24000, 48000, kAudioTb), 0) << s;
    auto d = Drain();
    got.insert(got.end(), d.first.begin(), d.first.end());
  }
  ASSERT_EQ(q::sq_send(sq_, 0, q::SQPKT(nullptr)), 0);
  EXPECT_EQ(sq_->head_finished_stream, 0);
  EXPECT_FALSE(sq_->streams[1].finished) << "B's head is 9.5 s";

  ASSERT_EQ(SendPkt(1, 9 * 48000 + 24000, 48000, kAudioTb), 0);  // ends at 10.5 s
  EXPECT_TRUE(sq_->streams[1].finished);
  EXPECT_TRUE(sq_->finished);
  EXPECT_EQ(SendPkt(1, 10 * 48000 + 24000, 48000, kAudioTb), AVERROR_EOF);

  auto d = Drain();
  got.insert(got.end(), d.first.begin(), d.first.end());
  EXPECT_EQ(d.second, AVERROR_EOF);

  int a = 0, b = 0;
  for (auto [stream, pts] : got) {
    if (stream == 0) {
      EXPECT_EQ(pts, a * 1000);
      a++;
    } else {
      EXPECT_EQ(pts, b * 48000 - 24000);
      EXPECT_LE(pts + 48000, 10 * 48000) << "nothing of B past A's end";
      b++;
    }
  }
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 10);
}

// A stream that sends nothing while the other buffers more than buf_size_us
// gets its head moved by the heartbeat, so the queue moves on.
TEST_F(SyncQueueTest, HeartbeatBreaksAStallAfterTheBufferSize) {
  for (int64_t buf_us : {int64_t(100) * AV_TIME_BASE, int64_t(AV_TIME_BASE)}) {
    SCOPED_TRACE(buf_us);
    Make(q::SYNC_QUEUE_PACKETS, buf_us, {1, 1});
    ASSERT_EQ(SendPkt(1, 0, 100), 0);
    for (int i = 0; i < 30; i++)
      ASSERT_EQ(SendPkt(0, i * 100, 100), 0);  // A's head is 3 s

    auto [got, r] = Drain();
    EXPECT_EQ(r, AVERROR(EAGAIN));
    if (buf_us > 3 * AV_TIME_BASE) {
      EXPECT_EQ(got, (Seq{{0, 0}, {1, 0}}));
      EXPECT_EQ(sq_->streams[1].head_ts, 100);
    } else {
      // A's items leave while 1 s or more of A stays buffered behind its head.
      ASSERT_EQ(got.size(), 21u);
      EXPECT_EQ(got[0], std::make_pair(0, int64_t(0)));
      EXPECT_EQ(got[1], std::make_pair(1, int64_t(0)));
      EXPECT_EQ(got.back(), std::make_pair(0, int64_t(1900)));
      EXPECT_EQ(sq_->streams[1].head_ts, 2001) << "B's head moved just past A's tail";
      EXPECT_FALSE(sq_->streams[1].finished);
    }
    Reset();
  }
}

TEST_F(SyncQueueTest, FrameLimitFinishesTheStream) {
  struct Case {
    int frame_samples;  // 0: whole frames
    int64_t limit;
    int sent_before_limit;
    int accepted;  // sends accepted in all
  };
  const Case cases[] = {
      {0, 3, 0, 3},     // the third frame reaches the limit
      {0, 2, 2, 2},     // a limit already reached finishes at once
      {0, 1, 3, 3},     // ... and one below it too
      {1024, 2, 0, 3},  // 3 x 1000 samples make the second 1024-sample frame
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    Make(q::SYNC_QUEUE_FRAMES, 10 * AV_TIME_BASE, {1, 0});
    if (c.frame_samples)
      q::sq_frame_samples(sq_, 0, c.frame_samples);
    int accepted = 0;
    int64_t n = 0;
    auto send = [&] {
      int r = q::sq_send(sq_, 0, q::SQFRAME(Audio(AV_SAMPLE_FMT_S16, 1000, n)));
      if (r == 0) {
        accepted++;
        n += 1000;
      }
      return r;
    };
    for (int i = 0; i < c.sent_before_limit; i++)
      ASSERT_EQ(send(), 0);
    q::sq_limit_frames(sq_, 0, c.limit);
    while (send() == 0 && accepted < 10) {
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_TRUE(sq_->streams[0].finished);
    EXPECT_FALSE(sq_->streams[1].finished) << "a stream that sent nothing has no head to pass";
    Reset();
  }
}

// Without limiting streams every item leaves as soon as it is complete,
// whatever its time.
TEST_F(SyncQueueTest, WithoutLimitingStreamsItemsPassStraightThrough) {
  Make(q::SYNC_QUEUE_FRAMES, 10 * AV_TIME_BASE, {0, 0});
  q::sq_frame_samples(sq_, 1, 1024);
  AVFrame *out = q::av_frame_alloc();
  frames_.push_back(out);

  AVFrame *video = q::av_frame_alloc();
  frames_.push_back(video);
  video->format = AV_PIX_FMT_GRAY8;
  video->width = video->height = 16;
  ASSERT_EQ(q::av_frame_get_buffer(video, 0), 0);
  video->time_base = kMs;
  video->pts = 100000;
  video->duration = 40;
  ASSERT_EQ(q::sq_send(sq_, 0, q::SQFRAME(video)), 0);
  EXPECT_EQ(q::sq_receive(sq_, -1, q::SQFRAME(out)), 0);
  EXPECT_EQ(out->pts, 100000);
  q::av_frame_unref(out);

  ASSERT_EQ(q::sq_send(sq_, 1, q::SQFRAME(Audio(AV_SAMPLE_FMT_FLTP, 1000, 0))), 0);
  EXPECT_EQ(q::sq_receive(sq_, -1, q::SQFRAME(out)), AVERROR(EAGAIN)) << "1000 of 1024 samples";
  ASSERT_EQ(q::sq_send(sq_, 1, q::SQFRAME(Audio(AV_SAMPLE_FMT_FLTP, 1000, 1000))), 0);
  EXPECT_EQ(q::sq_receive(sq_, -1, q::SQFRAME(out)), 1);
  EXPECT_EQ(out->nb_samples, 1024);
  EXPECT_TRUE(Counts(out, 0));
  q::av_frame_unref(out);
  EXPECT_EQ(q::sq_receive(sq_, -1, q::SQFRAME(out)), AVERROR(EAGAIN));

  ASSERT_EQ(q::sq_send(sq_, 0, q::SQFRAME(nullptr)), 0);
  ASSERT_EQ(q::sq_send(sq_, 1, q::SQFRAME(nullptr)), 0);
  EXPECT_EQ(q::sq_receive(sq_, -1, q::SQFRAME(out)), 1);
  EXPECT_EQ(out->nb_samples, 976);
  EXPECT_TRUE(Counts(out, 1024));
  q::av_frame_unref(out);
  EXPECT_EQ(q::sq_receive(sq_, -1, q::SQFRAME(out)), AVERROR_EOF);
}

// The debug lines the queue logs through FFmpeg's log, with its context.
std::vector<std::string> g_lines;
void *g_logctx_seen = nullptr;

void CaptureLog(void *avcl, int level, const char *fmt, va_list vl) {
  if (level != AV_LOG_DEBUG)
    return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, vl);
  g_lines.push_back(buf);
  g_logctx_seen = avcl;
}

TEST_F(SyncQueueTest, LogsItsStepsAtDebugLevel) {
  const int level = q::av_log_get_level();
  q::av_log_set_level(AV_LOG_DEBUG);
  q::av_log_set_callback(CaptureLog);
  g_lines.clear();

  static const AVClass cls = {"sqtest", q::av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
  struct {
    const AVClass *klass = &cls;
  } ctx;
  sq_ = q::sq_alloc(q::SYNC_QUEUE_PACKETS, AV_TIME_BASE / 10, &ctx);
  ASSERT_NE(sq_, nullptr);
  ASSERT_EQ(q::sq_add_stream(sq_, 1), 0);
  ASSERT_EQ(q::sq_add_stream(sq_, 1), 1);
  q::sq_limit_frames(sq_, 0, 4);
  ASSERT_EQ(SendPkt(1, 0, 100), 0);
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(SendPkt(0, i * 100, 100), 0);
  auto d = Drain();
  ASSERT_EQ(q::sq_send(sq_, 1, q::SQPKT(nullptr)), 0);

  q::av_log_set_callback(q::av_log_default_callback);
  q::av_log_set_level(level);

  const std::vector<std::string> expected = {
      "sq: send 1 ts 0.1\n",
      "sq: send 0 ts 0.1\n",
      "sq: send 0 ts 0.2\n",
      "sq: send 0 ts 0.3\n",
      "sq: send 0 ts 0.4\n",
      "sq: 0 frames_max 4 reached\n",
      "sq: finish 0; head ts 0.4\n",
      "sq: receive 0 ts 0.1 queue head 1 ts 0.1\n",
      "sq: receive 1 ts 0.1 queue head 1 ts 0.1\n",
      "sq: 1 overflow heardbeat 0.1 -> 0.201\n",
      "sq: receive 0 ts 0.2 queue head 1 ts 0.201\n",
      "sq: 1 overflow heardbeat 0.201 -> 0.301\n",
      "sq: receive 0 ts 0.3 queue head 1 ts 0.301\n",
      "sq: 1 EOF\n",
      "sq: finish 1; head ts 0.301\n",
      "sq: finish queue\n",
  };
  EXPECT_EQ(g_lines, expected);
  EXPECT_EQ(g_logctx_seen, &ctx);
  EXPECT_EQ(d.second, AVERROR(EAGAIN));
}

TEST_F(SyncQueueTest, ProgrammingErrorsAreAssertionsNamingTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make(q::SYNC_QUEUE_PACKETS, AV_TIME_BASE, {1});
  EXPECT_DEATH(SendPkt(1, 0, 1), "SyncQueue");
  EXPECT_DEATH(q::sq_frame_samples(sq_, 0, 1024), "SyncQueue");
  EXPECT_DEATH(SendPkt(0, 0, 1, AVRational{0, 1}), "SyncQueue");
  ASSERT_EQ(SendPkt(0, 0, 1), 0);
  EXPECT_DEATH(SendPkt(0, 1, 1, kAudioTb), "SyncQueue") << "time base change with items queued";
}

}  // namespace

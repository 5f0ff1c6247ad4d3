// The scheduler's data paths: fan-out by reference, stream-copy end of
// stream, flush time stamps, encoder opening, and a whole synthetic chain.
#include <set>
#include <vector>

#include "SchedTestSupport.h"
#include "SyncQueue.h"

namespace quillon {
namespace {

using namespace schedtest;

// Initialised for its side effect: the call runs during static initialisation, so the environment
// is registered before the tests run.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// One demuxer stream copied to three muxers; muxer 1 stops after its first
// packet, the others go on to the end. Every muxer sees the same buffers.
struct FanOut : LogCtx {
  static constexpr int kPackets = 20;
  Scheduler *sch;
  // Guards sent, seen and count while the stage threads run. The test reads them without it, but
  // only after sch_stop.
  std::mutex m;
  // Data pointers serve purely as identities here; they are compared and never dereferenced.
  std::vector<const uint8_t *> sent;
  std::set<const uint8_t *> seen[3];
  int count[3] = {0, 0, 0};
  // A stage function takes a single void pointer, so each muxer gets its own argument that pairs
  // the shared state with its index.
  struct MuxArg : LogCtx {
    FanOut *f;
    unsigned idx;
  } args[3];

  static int Demux(void *arg) {
    auto *f = static_cast<FanOut *>(arg);
    for (int i = 0; i < kPackets; i++) {
      AVPacket *pkt = MakePacket(64, i * 40, {1, 1000});
      {
        // The pointer is recorded before the send, because a muxer may receive the packet before
        // the send returns. The lock is dropped first: a send can block on a full queue, and the
        // muxer that would drain it needs the same lock.
        std::lock_guard<std::mutex> g(f->m);
        f->sent.push_back(pkt->data);
      }
      const int ret = sch_demux_send(f->sch, 0, pkt, 0);
      // Freed before the result is checked, so the error path does not leak the packet.
      av_packet_free(&pkt);
      if (ret < 0) return ret;
    }
    return 0;
  }
  static int Mux(void *arg) {
    auto *a = static_cast<MuxArg *>(arg);
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
      const int ret = sch_mux_receive(a->f->sch, a->idx, pkt);
      // A negative stream index, not a negative result, ends the loop. A negative result with a
      // valid index is not counted, and the loop goes on.
      if (pkt->stream_index < 0) break;
      if (ret >= 0) {
        std::lock_guard<std::mutex> g(a->f->m);
        a->f->seen[a->idx].insert(pkt->data);
        a->f->count[a->idx]++;
      }
      av_packet_unref(pkt);
      if (a->idx == 1) break;  // this output ends early
    }
    av_packet_free(&pkt);
    return 0;
  }
};

TEST_F(SchedTest, FanOutSharesBuffersAndSurvivesAnEndedOutput) {
  FanOut f;
  f.sch = sch;
  sch_add_demux(sch, FanOut::Demux, &f);
  sch_add_demux_stream(sch, 0);
  // The order matters: each call names indices that the calls before it created. Muxers are added
  // in turn, so i is also the muxer's index.
  for (unsigned i = 0; i < 3; i++) {
    f.args[i].f = &f;
    f.args[i].idx = i;
    sch_add_mux(sch, FanOut::Mux, InitOk, &f.args[i], 0, 0);
    sch_add_mux_stream(sch, i);
    sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(i, 0));
    sch_mux_stream_ready(sch, i, 0);
  }
  ASSERT_EQ(sch_start(sch), 0);
  int64_t ts;
  // sch_wait returns 0 when its 100 ms run out with the graph still running, so the loop repeats
  // until it reports the end.
  while (!sch_wait(sch, 100000, &ts)) {
  }
  // An output that leaves early is no error. If its end made the demuxer's send fail, the demuxer
  // would return early and outputs 0 and 2 would count fewer than 20 packets.
  ASSERT_EQ(sch_stop(sch, nullptr), 0);

  EXPECT_EQ(f.count[0], FanOut::kPackets);
  EXPECT_EQ(f.count[1], 1);
  EXPECT_EQ(f.count[2], FanOut::kPackets);
  // References, not copies: the data each output saw is the data sent.
  const std::set<const uint8_t *> sent(f.sent.begin(), f.sent.end());
  for (int i = 0; i < 3; i++)
    for (const uint8_t *d : f.seen[i]) EXPECT_TRUE(sent.count(d)) << "output " << i << " got a copy";
}

// Flag 1 ends the stream-copy destination but still feeds the decoder.
struct CopyEof : LogCtx {
  Scheduler *sch;
  std::atomic<int> decoded{0}, muxed{0};
  static int Demux(void *arg) {
    auto *c = static_cast<CopyEof *>(arg);
    for (int i = 0; i < 5; i++) {
      AVPacket *pkt = MakePacket(16, i, {1, 25});
      // Only packet 0 carries the flag. It must not reach the copy stream itself, and packets 1 to
      // 4, sent with no flag, must find that stream still ended.
      const int ret = sch_demux_send(c->sch, 0, pkt, i == 0 ? unsigned{DEMUX_SEND_STREAMCOPY_EOF} : 0u);
      av_packet_free(&pkt);
      if (ret < 0) return ret;
    }
    return 0;
  }
  static int Dec(void *arg) {
    auto *c = static_cast<CopyEof *>(arg);
    AVPacket *pkt = av_packet_alloc();
    while (sch_dec_receive(c->sch, 0, pkt) >= 0) {
      ++c->decoded;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
  }
  // Dec sends no frames, so this loop just waits for the end of its input. The encoder is there
  // because sch_start refuses a decoder without a sink.
  static int Enc(void *arg) {
    auto *c = static_cast<CopyEof *>(arg);
    AVFrame *frame = av_frame_alloc();
    while (sch_enc_receive(c->sch, 0, frame) >= 0) av_frame_unref(frame);
    av_frame_free(&frame);
    return 0;
  }
  static int Mux(void *arg) {
    auto *c = static_cast<CopyEof *>(arg);
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
      const int ret = sch_mux_receive(c->sch, 0, pkt);
      if (pkt->stream_index < 0) break;
      // Stream 0 is the stream copy; anything from the encoder would arrive on stream 1 and must
      // not count.
      if (ret >= 0 && pkt->stream_index == 0) ++c->muxed;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
  }
};

TEST_F(SchedTest, StreamCopyEofStillFeedsDecoders) {
  CopyEof c;
  c.sch = sch;
  sch_add_demux(sch, CopyEof::Demux, &c);
  sch_add_demux_stream(sch, 0);
  sch_add_dec(sch, CopyEof::Dec, &c, 0);
  sch_add_enc(sch, CopyEof::Enc, &c, nullptr);
  sch_add_mux(sch, CopyEof::Mux, InitOk, &c, 0, 0);
  sch_add_mux_stream(sch, 0);  // stream copy
  sch_add_mux_stream(sch, 0);  // encoded
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_DEC(0));
  sch_connect(sch, SCH_DEC(0), SCH_ENC(0));
  sch_connect(sch, SCH_ENC(0), SCH_MSTREAM(0, 1));
  // The muxer starts once all its streams are ready. No open callback is given to the encoder, so
  // the test marks the encoded stream ready as well.
  sch_mux_stream_ready(sch, 0, 0);
  sch_mux_stream_ready(sch, 0, 1);
  ASSERT_EQ(sch_start(sch), 0);
  int64_t ts;
  while (!sch_wait(sch, 100000, &ts)) {
  }
  ASSERT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_EQ(c.muxed.load(), 0);
  EXPECT_EQ(c.decoded.load(), 5);
}

// Flush packets: the demuxer gets back the latest end time stamp of the
// decoders that report one.
struct Flush : LogCtx {
  Scheduler *sch;
  TTimestamp end[2];
  // Starts at a value that no case expects, so a demuxer function that never ran fails the
  // comparison.
  int64_t pts = 0;
  AVRational tb = {0, 0};
  struct DecArg : LogCtx {
    Flush *f;
    unsigned idx;
  } args[2];
  static int Demux(void *arg) {
    auto *f = static_cast<Flush *>(arg);
    AVPacket *pkt = av_packet_alloc();
    // The packet has no data and a stream index of -1, which makes it a flush request instead of a
    // packet for a stream.
    pkt->stream_index = -1;
    const int ret = sch_demux_send(f->sch, 0, pkt, 0);
    // The send writes the answer into the same packet, so it has to be read before the packet is
    // freed.
    f->pts = pkt->pts;
    f->tb = pkt->time_base;
    av_packet_free(&pkt);
    return ret;
  }
  static int Dec(void *arg) {
    auto *a = static_cast<DecArg *>(arg);
    AVPacket *pkt = av_packet_alloc();
    while (sch_dec_receive(a->f->sch, a->idx, pkt) >= 0) {
      // After a flush packet the next receive hands back the end time stamp.
      pkt->pts = a->f->end[a->idx].ts;
      pkt->time_base = a->f->end[a->idx].tb;
    }
    av_packet_free(&pkt);
    return 0;
  }
  static int Enc(void *arg) {
    auto *a = static_cast<DecArg *>(arg);
    AVFrame *frame = av_frame_alloc();
    while (sch_enc_receive(a->f->sch, a->idx, frame) >= 0) av_frame_unref(frame);
    av_frame_free(&frame);
    return 0;
  }
};

TEST_F(SchedTest, FlushEndTimestamps) {
  // The stamps are compared as times, not as raw numbers. In the first case 5000 at 1/1000 is 5 s
  // and beats 4000000 at 1/1000000, which is 4 s; the second swaps the winner. In the third the
  // decoder without a stamp is ignored, and in the last neither decoder is set to report, so no
  // stamp comes back.
  struct Case {
    int send_end_ts;
    TTimestamp end0, end1;
    int64_t pts;
    AVRational tb;
  } cases[] = {
      {1, {5000, {1, 1000}}, {4000000, {1, 1000000}}, 5000, {1, 1000}},
      {1, {4000, {1, 1000}}, {5000000, {1, 1000000}}, 5000000, {1, 1000000}},
      {1, {AV_NOPTS_VALUE, {1, 1000}}, {3000, {1, 1000}}, 3000, {1, 1000}},
      {0, {5000, {1, 1000}}, {4000, {1, 1000}}, AV_NOPTS_VALUE, {0, 0}},
  };
  for (const Case &c : cases) {
    // Each case builds its own scheduler, so indices start from 0 again and nothing carries over
    // from the case before.
    Scheduler *s = sch_alloc(nullptr);
    Flush f;
    f.sch = s;
    f.end[0] = c.end0;
    f.end[1] = c.end1;
    sch_add_demux(s, Flush::Demux, &f);
    sch_add_demux_stream(s, 0);
    sch_add_mux(s, MuxDrain, InitOk, s, 0, 0);
    // Two decoders, each with its own encoder and muxer stream.
    for (unsigned i = 0; i < 2; i++) {
      f.args[i].f = &f;
      f.args[i].idx = i;
      sch_add_dec(s, Flush::Dec, &f.args[i], c.send_end_ts);
      sch_add_enc(s, Flush::Enc, &f.args[i], nullptr);
      sch_add_mux_stream(s, 0);
      sch_connect(s, SCH_DSTREAM(0, 0), SCH_DEC(i));
      sch_connect(s, SCH_DEC(i), SCH_ENC(i));
      sch_connect(s, SCH_ENC(i), SCH_MSTREAM(0, i));
      sch_mux_stream_ready(s, 0, i);
    }
    ASSERT_EQ(sch_start(s), 0);
    int64_t ts;
    while (!sch_wait(s, 100000, &ts)) {
    }
    EXPECT_EQ(sch_stop(s, nullptr), 0);
    EXPECT_EQ(f.pts, c.pts);
    // Without a time stamp the time base is 0/0, which av_cmp_q never reports as equal, so it is
    // compared only when a stamp is expected.
    if (c.pts != AV_NOPTS_VALUE) {
      EXPECT_EQ(av_cmp_q(f.tb, c.tb), 0);
    }
    sch_free(&s);
  }
}

// The first frame without a buffer only opens the encoder; an open result of
// 1024 gives the encoder's sync-queue stream a fixed frame size.
struct Opening : LogCtx {
  Scheduler *sch;
  std::atomic<int> opened{0}, received{0};
  static int Open(void *arg, const AVFrame *) {
    auto *o = static_cast<Opening *>(arg);
    ++o->opened;
    // The test does not mark the stream ready itself, so the muxer cannot start until the encoder
    // has been opened. A failure here is passed on as the open's own error.
    const int ret = sch_mux_stream_ready(o->sch, 0, 0);
    return ret < 0 ? ret : 1024;
  }
  static int Dec(void *arg) {
    auto *o = static_cast<Opening *>(arg);
    AVPacket *pkt = av_packet_alloc();
    while (sch_dec_receive(o->sch, 0, pkt) >= 0) av_packet_unref(pkt);
    av_packet_free(&pkt);
    // Reached once the input has ended. A newly allocated frame has no buffers, so this one
    // carries just a time base and a pts. The result of its send becomes the task's result, which
    // is how a failed open would show up in sch_stop.
    AVFrame *frame = av_frame_alloc();
    frame->time_base = {1, 48000};
    frame->pts = 0;
    const int ret = sch_dec_send(o->sch, 0, frame);  // parameters only
    av_frame_free(&frame);
    return ret;
  }
  static int Enc(void *arg) {
    auto *o = static_cast<Opening *>(arg);
    AVFrame *frame = av_frame_alloc();
    while (sch_enc_receive(o->sch, 0, frame) >= 0) {
      // Stays at 0 if the frame is used up by the opening and not handed on to the encoder.
      ++o->received;
      av_frame_unref(frame);
    }
    av_frame_free(&frame);
    return 0;
  }
};

TEST_F(SchedTest, FirstFrameWithoutBufferOnlyOpensTheEncoder) {
  Opening o;
  o.sch = sch;
  sch_add_demux(sch, ReturnAt, nullptr);
  sch_add_demux_stream(sch, 0);
  sch_add_dec(sch, Opening::Dec, &o, 0);
  sch_add_enc(sch, Opening::Enc, &o, Opening::Open);
  sch_add_mux(sch, MuxDrain, InitOk, sch, 0, 0);
  sch_add_mux_stream(sch, 0);
  // The result is the index of the new sync queue. It must be 0, since the next call and the last
  // check both use that index.
  ASSERT_EQ(sch_add_sq_enc(sch, 10000000, nullptr), 0);
  ASSERT_EQ(sch_sq_add_enc(sch, 0, 0, 1, INT64_MAX), 0);
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_DEC(0));
  sch_connect(sch, SCH_DEC(0), SCH_ENC(0));
  sch_connect(sch, SCH_ENC(0), SCH_MSTREAM(0, 0));
  ASSERT_EQ(sch_start(sch), 0);
  int64_t ts;
  while (!sch_wait(sch, 100000, &ts)) {
  }
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_EQ(o.opened.load(), 1);
  EXPECT_EQ(o.received.load(), 0);
  // The second entry of sq_idx is the encoder's stream within the queue. Its frame size must be
  // the 1024 that Open returned.
  EXPECT_EQ(sch->sq_enc[0].sq->streams[sch->enc[0].sq_idx[1]].frame_samples, 1024);
}

// demux -> decode -> filter -> encode -> mux runs to the end, with end of
// stream passed along every edge.
TEST_F(SchedTest, SyntheticChainRunsToTheEnd) {
  Pipeline p(sch, Pipeline::Filtered);
  LogCapture log;
  // The level is process-wide. It is raised before the start so that the threads' closing lines
  // are logged, and set back afterwards so that later tests do not run at this level.
  av_log_set_level(AV_LOG_VERBOSE);
  ASSERT_EQ(sch_start(sch), 0);
  p.Finish();
  av_log_set_level(AV_LOG_INFO);
  EXPECT_EQ(p.sent.load(), Pipeline::kPackets);
  EXPECT_EQ(p.filtered.load(), Pipeline::kPackets);
  EXPECT_EQ(p.muxed.load(), Pipeline::kPackets);
  EXPECT_TRUE(p.all_finished.load());
  EXPECT_TRUE(log.Contains("Terminating thread with return code 0 (success)\n")) << log.Text();
  // A failed task logs a line with this text, so its absence shows that no stage ended in an
  // error.
  EXPECT_FALSE(log.Contains("error code"));
}

}  // namespace
}  // namespace quillon

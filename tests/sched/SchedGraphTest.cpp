// Building and validating the scheduler's graph, flow control, the pre-mux
// queue, the header thread, pause and error results, with dummy stage
// functions that move synthetic packets and frames.
#include "SchedTestSupport.h"

namespace quillon {
namespace {

using namespace schedtest;

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// ---------------------------------------------------------------------------
// Building the graph

TEST_F(SchedTest, ConnectTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum Result { Linked, Assertion, NeverOccurs };
  struct Case {
    const char *name;
    SchedulerNode src, dst;
    Result result;
  } cases[] = {
      {"demux->dec", SCH_DSTREAM(0, 0), SCH_DEC(0), Linked},
      {"demux->mux", SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0), Linked},
      {"demux->enc", SCH_DSTREAM(0, 0), SCH_ENC(0), NeverOccurs},
      {"demux->filter", SCH_DSTREAM(0, 0), SCH_FILTER_IN(0, 0), NeverOccurs},
      {"dec->filter", SCH_DEC(0), SCH_FILTER_IN(0, 0), Linked},
      {"dec->enc", SCH_DEC(0), SCH_ENC(0), Linked},
      {"dec->mux", SCH_DEC(0), SCH_MSTREAM(0, 0), NeverOccurs},
      {"filter->enc", SCH_FILTER_OUT(0, 0), SCH_ENC(0), Linked},
      {"filter->mux", SCH_FILTER_OUT(0, 0), SCH_MSTREAM(0, 0), Assertion},
      {"filter->dec", SCH_FILTER_OUT(0, 0), SCH_DEC(0), Assertion},
      {"enc->mux", SCH_ENC(0), SCH_MSTREAM(0, 0), Linked},
      {"enc->dec", SCH_ENC(0), SCH_DEC(0), Linked},
      {"enc->filter", SCH_ENC(0), SCH_FILTER_IN(0, 0), NeverOccurs},
      {"mux->dec", SCH_MSTREAM(0, 0), SCH_DEC(0), NeverOccurs},
      {"filter in->enc", SCH_FILTER_IN(0, 0), SCH_ENC(0), NeverOccurs},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler *s = sch_alloc(nullptr);
    ASSERT_EQ(sch_add_demux(s, ReturnAt, nullptr), 0);
    ASSERT_EQ(sch_add_demux_stream(s, 0), 0);
    ASSERT_EQ(sch_add_dec(s, ReturnAt, nullptr, 0), 0);
    ASSERT_EQ(sch_add_enc(s, ReturnAt, nullptr, nullptr), 0);
    ASSERT_EQ(sch_add_filtergraph(s, 1, 1, ReturnAt, nullptr), 0);
    ASSERT_EQ(sch_add_mux(s, ReturnAt, InitOk, nullptr, 0, 0), 0);
    ASSERT_EQ(sch_add_mux_stream(s, 0), 0);
    switch (c.result) {
      case Linked:
        EXPECT_EQ(sch_connect(s, c.src, c.dst), 0);
        break;
      case Assertion:
        EXPECT_DEATH(sch_connect(s, c.src, c.dst), "FFmpegSched");
        break;
      case NeverOccurs:
        try {
          sch_connect(s, c.src, c.dst);
          ADD_FAILURE() << "no exception";
        } catch (const FFmpegException &e) {
          EXPECT_EQ(e.Message(), "Never occur.");
        }
        break;
    }
    sch_free(&s);
    EXPECT_EQ(s, nullptr);
  }
}

TEST_F(SchedTest, EveryInputHasOneSource) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(sch_add_demux(sch, ReturnAt, nullptr), 0);
  ASSERT_EQ(sch_add_demux_stream(sch, 0), 0);
  ASSERT_EQ(sch_add_demux_stream(sch, 0), 1);
  ASSERT_EQ(sch_add_dec(sch, ReturnAt, nullptr, 0), 0);
  ASSERT_EQ(sch_connect(sch, SCH_DSTREAM(0, 0), SCH_DEC(0)), 0);
  EXPECT_DEATH(sch_connect(sch, SCH_DSTREAM(0, 1), SCH_DEC(0)), "FFmpegSched");
}

TEST_F(SchedTest, QueueSizesAndSdpAuto) {
  // A muxer queue of size 0 or "-1" gets 8 entries.
  for (unsigned size : {0u, static_cast<unsigned>(-1), 3u}) {
    Scheduler *s = sch_alloc(nullptr);
    ASSERT_EQ(sch_add_demux(s, ReturnAt, nullptr), 0);
    ASSERT_EQ(sch_add_demux_stream(s, 0), 0);
    ASSERT_EQ(sch_add_mux(s, MuxDrain, InitOk, s, 0, size), 0);
    ASSERT_EQ(sch_add_mux_stream(s, 0), 0);
    ASSERT_EQ(sch_connect(s, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0)), 0);
    ASSERT_EQ(sch_mux_stream_ready(s, 0, 0), 0);
    ASSERT_EQ(sch_start(s), 0);
    EXPECT_EQ(sch_stop(s, nullptr), 0);
    AVFifo *fifo = s->mux[0].queue->fifo;
    EXPECT_EQ(av_fifo_can_read(fifo) + av_fifo_can_write(fifo), size == 3 ? 3u : 8u) << size;
    sch_free(&s);
  }

  // sdp_auto holds only while every muxer asks for it.
  EXPECT_EQ(sch->sdp_auto, 1);
  sch_add_mux(sch, ReturnAt, InitOk, nullptr, 1, 0);
  EXPECT_EQ(sch->sdp_auto, 1);
  sch_add_mux(sch, ReturnAt, InitOk, nullptr, 0, 0);
  sch_add_mux(sch, ReturnAt, InitOk, nullptr, 1, 0);
  EXPECT_EQ(sch->sdp_auto, 0);
}

// ---------------------------------------------------------------------------
// Validation before the start

TEST_F(SchedTest, ValidationMessages) {
  struct Case {
    const char *message;
    void (*build)(Scheduler *);
  } cases[] = {
      {"Demuxer stream 0 not connected to any sink\n",
       [](Scheduler *s) {
         sch_add_demux(s, CountCall, nullptr);
         sch_add_demux_stream(s, 0);
       }},
      {"Decoder not connected to a source\n", [](Scheduler *s) { sch_add_dec(s, CountCall, nullptr, 0); }},
      {"Decoder not connected to any sink\n",
       [](Scheduler *s) {
         sch_add_demux(s, CountCall, nullptr);
         sch_add_demux_stream(s, 0);
         sch_add_dec(s, CountCall, nullptr, 0);
         sch_connect(s, SCH_DSTREAM(0, 0), SCH_DEC(0));
       }},
      {"Encoder not connected to a source\n", [](Scheduler *s) { sch_add_enc(s, CountCall, nullptr, nullptr); }},
      {"Encoder not connected to any sink\n",
       [](Scheduler *s) {
         sch_add_demux(s, CountCall, nullptr);
         sch_add_demux_stream(s, 0);
         sch_add_dec(s, CountCall, nullptr, 0);
         sch_add_enc(s, CountCall, nullptr, nullptr);
         sch_connect(s, SCH_DSTREAM(0, 0), SCH_DEC(0));
         sch_connect(s, SCH_DEC(0), SCH_ENC(0));
       }},
      {"Muxer stream #0 not connected to a source\n",
       [](Scheduler *s) {
         sch_add_mux(s, CountCall, InitOk, nullptr, 0, 0);
         sch_add_mux_stream(s, 0);
       }},
      {"Filtergraph input 0 not connected to a source\n",
       [](Scheduler *s) { sch_add_filtergraph(s, 1, 0, CountCall, nullptr); }},
      {"Filtergraph 0 output 0 not connected to a sink\n",
       [](Scheduler *s) { sch_add_filtergraph(s, 0, 1, CountCall, nullptr); }},
      // A graph fed, through a loopback decoder, by its own output.
      {"Transcoding graph has a cycle\n",
       [](Scheduler *s) {
         sch_add_filtergraph(s, 1, 1, CountCall, nullptr);
         sch_add_enc(s, CountCall, nullptr, nullptr);
         sch_add_dec(s, CountCall, nullptr, 0);
         sch_connect(s, SCH_FILTER_OUT(0, 0), SCH_ENC(0));
         sch_connect(s, SCH_ENC(0), SCH_DEC(0));
         sch_connect(s, SCH_DEC(0), SCH_FILTER_IN(0, 0));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Scheduler *s = sch_alloc(nullptr);
    c.build(s);
    gCalls = 0;
    LogCapture log;
    EXPECT_EQ(sch_start(s), AVERROR(EINVAL));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(gCalls.load(), 0) << "no task may run";
    EXPECT_EQ(s->state.load(), SCH_STATE_UNINIT);
    EXPECT_EQ(sch_stop(s, nullptr), 0);
    sch_free(&s);
  }
}

// A cycle between two graphs that no muxer stream reaches is refused too.
TEST_F(SchedTest, CycleAwayFromMuxers) {
  for (unsigned g = 0; g < 2; g++) {
    sch_add_filtergraph(sch, 1, 1, CountCall, nullptr);
    sch_add_enc(sch, CountCall, nullptr, nullptr);
    sch_add_dec(sch, CountCall, nullptr, 0);
  }
  // graph 0 -> enc 0 -> dec 0 -> graph 1 -> enc 1 -> dec 1 -> graph 0
  for (unsigned g = 0; g < 2; g++) {
    sch_connect(sch, SCH_FILTER_OUT(g, 0), SCH_ENC(g));
    sch_connect(sch, SCH_ENC(g), SCH_DEC(g));
    sch_connect(sch, SCH_DEC(g), SCH_FILTER_IN(1 - g, 0));
  }
  LogCapture log;
  EXPECT_EQ(sch_start(sch), AVERROR(EINVAL));
  EXPECT_TRUE(log.Contains("Transcoding graph has a cycle\n"));
}

// ---------------------------------------------------------------------------
// Flow control

TEST_F(SchedTest, ChokeTable) {
  // Two demuxers, each feeding one stream of one muxer.
  for (unsigned i = 0; i < 2; i++) {
    sch_add_demux(sch, ReturnAt, nullptr);
    sch_add_demux_stream(sch, i);
  }
  sch_add_mux(sch, ReturnAt, InitOk, nullptr, 0, 0);
  for (unsigned i = 0; i < 2; i++) {
    sch_add_mux_stream(sch, 0);
    sch_connect(sch, SCH_DSTREAM(i, 0), SCH_MSTREAM(0, i));
    sch->mux[0].streams[i].src_sched = SCH_DSTREAM(i, 0);
  }
  const int64_t U = AV_NOPTS_VALUE;
  struct Case {
    const char *name;
    int64_t dts0, dts1;
    int finished0, finished1, exited0;
    int choked0, choked1;
  } cases[] = {
      {"nothing known yet", U, U, 0, 0, 0, 0, 0},
      {"only streams without a packet run", 0, U, 0, 0, 0, 1, 0},
      {"99999 us ahead runs", 99999, 0, 0, 0, 0, 0, 0},
      {"100000 us ahead waits", 100000, 0, 0, 0, 0, 1, 0},
      {"the other way round", 0, 150000, 0, 0, 0, 0, 1},
      {"a finished stream does not hold others", 0, 500000, 1, 0, 0, 1, 0},
      {"all finished: first live source runs", 0, 0, 1, 1, 0, 0, 1},
      {"all finished: skips exited demuxers", 0, 0, 1, 1, 1, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SchMuxStream *ms = sch->mux[0].streams;
    ms[0].last_dts = c.dts0;
    ms[1].last_dts = c.dts1;
    ms[0].source_finished = c.finished0;
    ms[1].source_finished = c.finished1;
    sch->demux[0].task_exited = c.exited0;
    pthread_mutex_lock(&sch->schedule_lock);
    schedule_update_locked(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
    EXPECT_EQ(sch->demux[0].waiter.choked.load(), c.choked0);
    EXPECT_EQ(sch->demux[1].waiter.choked.load(), c.choked1);
  }
}

// ---------------------------------------------------------------------------
// The pre-mux queue

struct PreMuxCtx : LogCtx {
  Scheduler *sch;
  int sent = 0;
  int error = 0;
};

int SendUntilError(void *arg) {
  auto *c = static_cast<PreMuxCtx *>(arg);
  for (int i = 0; i < 100; i++) {
    AVPacket *pkt = MakePacket(100, i * 40, {1, 1000});
    const int ret = sch_demux_send(c->sch, 0, pkt, 0);
    av_packet_free(&pkt);
    if (ret < 0) {
      c->error = ret;
      return ret;
    }
    c->sent++;
  }
  return 0;
}

TEST_F(SchedTest, PreMuxQueueGrowsThenFails) {
  PreMuxCtx ctx;
  ctx.sch = sch;
  sch_add_demux(sch, SendUntilError, &ctx);
  sch_add_demux_stream(sch, 0);
  sch_add_mux(sch, MuxDrain, InitOk, sch, 0, 0);
  sch_add_mux_stream(sch, 0);
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
  // 8 -> 16 while within 1000 bytes, then capped at 20 packets.
  sch_mux_stream_buffering(sch, 0, 0, 1000, 20);
  LogCapture log;
  ASSERT_EQ(sch_start(sch), 0);  // the stream is never ready: the muxer waits
  int64_t ts;
  while (!sch_wait(sch, 100000, &ts)) {
  }
  EXPECT_EQ(sch_stop(sch, nullptr), AVERROR(ENOSPC));
  EXPECT_EQ(ctx.sent, 20);
  EXPECT_EQ(ctx.error, AVERROR(ENOSPC));
  EXPECT_TRUE(log.Contains("Too many packets buffered for output stream.\n"));
}

// A full pre-mux queue still takes its stream's end: the muxer, started
// afterwards by its other stream, sees the stream end and the run finishes.
struct FullQueueCtx : LogCtx {
  Scheduler *sch;
  std::atomic<int> muxed{0};
};

int SendEightOnStreamZero(void *arg) {
  auto *c = static_cast<FullQueueCtx *>(arg);
  for (int i = 0; i < 8; i++) {
    AVPacket *pkt = MakePacket(100, i * 40, {1, 1000});
    const int ret = sch_demux_send(c->sch, 0, pkt, 0);
    av_packet_free(&pkt);
    if (ret < 0) return ret;
  }
  return 0;
}

int CountMuxed(void *arg) {
  auto *c = static_cast<FullQueueCtx *>(arg);
  AVPacket *pkt = av_packet_alloc();
  for (;;) {
    const int ret = sch_mux_receive(c->sch, 0, pkt);
    if (pkt->stream_index < 0) break;
    if (ret >= 0) ++c->muxed;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return 0;
}

TEST_F(SchedTest, FullPreMuxQueueTakesTheEndOfStream) {
  FullQueueCtx ctx;
  ctx.sch = sch;
  sch_add_demux(sch, SendEightOnStreamZero, &ctx);
  sch_add_demux_stream(sch, 0);
  sch_add_demux_stream(sch, 0);
  sch_add_mux(sch, CountMuxed, InitOk, &ctx, 0, 0);
  sch_add_mux_stream(sch, 0);
  sch_add_mux_stream(sch, 0);
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
  sch_connect(sch, SCH_DSTREAM(0, 1), SCH_MSTREAM(0, 1));
  // Past the byte threshold at once: the queue holds at most its first 8.
  sch_mux_stream_buffering(sch, 0, 0, 0, 8);
  sch_mux_stream_ready(sch, 0, 0);
  LogCapture log;
  ASSERT_EQ(sch_start(sch), 0);

  // The demuxer fills stream 0's queue and ends both streams while the
  // muxer still waits for stream 1.
  for (;;) {
    pthread_mutex_lock(&sch->schedule_lock);
    const int exited = sch->demux[0].task_exited;
    pthread_mutex_unlock(&sch->schedule_lock);
    if (exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sch_mux_stream_ready(sch, 0, 1), 0);  // starts the muxer here

  int64_t ts;
  int finished = 0;
  for (int i = 0; i < 300 && !finished; i++) finished = sch_wait(sch, 100000, &ts);
  if (!finished) tq_send_finish(sch->mux[0].queue, 0);  // let the stop join the muxer
  EXPECT_TRUE(finished) << "stream 0 never ended";
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_EQ(ctx.muxed, 8);
  EXPECT_FALSE(log.Contains("Too many packets buffered"));
}

// ---------------------------------------------------------------------------
// Which thread writes the header

TEST_F(SchedTest, HeaderThread) {
  // Stream copy only: the header is written by the starting thread.
  {
    Pipeline p(sch, Pipeline::StreamCopy);
    ASSERT_EQ(sch_start(sch), 0);
    p.Finish();
    EXPECT_EQ(p.header_thread, std::this_thread::get_id());
  }
  // An encoded stream: by the thread that hands the encoder its first frame.
  Scheduler *s2 = sch_alloc(nullptr);
  {
    Pipeline p(s2, Pipeline::Decoded);
    ASSERT_EQ(sch_start(s2), 0);
    p.Finish();
    EXPECT_EQ(p.header_thread, p.dec_thread);
    EXPECT_NE(p.header_thread, std::this_thread::get_id());
    EXPECT_EQ(p.muxed.load(), Pipeline::kPackets);
  }
  sch_free(&s2);
}

// A heartbeat link from a stream the muxer does not have (as an attachment's
// index, -1, once was) fails with AVERROR_BUG and a line naming the check.
TEST_F(SchedTest, HeartbeatFromAStreamTheMuxerLacks) {
  ASSERT_EQ(sch_add_dec(sch, ReturnAt, nullptr, 0), 0);
  ASSERT_EQ(sch_add_mux(sch, MuxDrain, InitOk, sch, 0, 0), 0);
  ASSERT_EQ(sch_add_mux_stream(sch, 0), 0);
  LogCapture log;
  EXPECT_EQ(sch_mux_sub_heartbeat_add(sch, 0, static_cast<unsigned>(-1), 0), AVERROR_BUG);
  EXPECT_TRUE(log.Contains("Internal error: stream_idx < mux->nb_streams (FFmpegSched, line ")) << log.Text();
  EXPECT_EQ(sch_mux_sub_heartbeat_add(sch, 0, 0, 0), 0);
}

// A muxer without streams (its format takes none, as ffmetadata): no queue
// to make, the header written by the starting thread, and a task that ends
// at once, ending the wait; an input none of whose streams is used never
// runs.
std::atomic<int> gHeaders{0};
int CountHeader(void *) {
  ++gHeaders;
  return 0;
}

TEST_F(SchedTest, MuxerWithoutStreams) {
  gCalls = 0;
  gHeaders = 0;
  sch_add_demux(sch, CountCall, nullptr);
  sch_add_mux(sch, MuxDrain, CountHeader, sch, 0, 0);
  ASSERT_EQ(sch_start(sch), 0);
  EXPECT_EQ(gHeaders.load(), 1);
  int64_t ts;
  bool finished = false;
  for (int i = 0; i < 200 && !finished; i++) finished = sch_wait(sch, 10000, &ts) != 0;
  EXPECT_TRUE(finished);
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_EQ(gCalls.load(), 0);
}

// ---------------------------------------------------------------------------
// Pause and resume

TEST_F(SchedTest, PauseHoldsSourcesAndTheWait) {
  Pipeline p(sch, Pipeline::StreamCopy, /*endless=*/true);
  ASSERT_EQ(sch_start(sch), 0);
  while (p.sent.load() < 10) std::this_thread::yield();

  sch_pause(sch, 1);
  // At most the send already past its check completes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int held = p.sent.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.sent.load(), held);

  // sch_wait does not return while paused, and returns at once on resume.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    int64_t ts;
    sch_wait(sch, 0, &ts);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  sch_pause(sch, 0);
  waiter.join();
  EXPECT_TRUE(returned.load());
  while (p.sent.load() < held + 10) std::this_thread::yield();

  // A pause that races a stop request never holds the stop.
  sch_request_stop(sch);
  sch_pause(sch, 1);
  int64_t ts;
  sch_wait(sch, 0, &ts);
  p.stop = true;
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
}

TEST_F(SchedTest, PauseOutsideTheRunHasNoEffect) {
  Pipeline p(sch, Pipeline::StreamCopy);
  sch_pause(sch, 1);
  EXPECT_EQ(sch->paused.load(), 0);
  ASSERT_EQ(sch_start(sch), 0);
  p.Finish();
  sch_pause(sch, 1);
  EXPECT_EQ(sch->paused.load(), 0);
}

// ---------------------------------------------------------------------------
// Error results

int FailWithEIO(void *) { return AVERROR(EIO); }

TEST_F(SchedTest, TaskErrorEndsTheWaitAndIsReported) {
  sch_add_demux(sch, FailWithEIO, nullptr);
  sch_add_demux_stream(sch, 0);
  sch_add_mux(sch, MuxDrain, InitOk, sch, 0, 0);
  sch_add_mux_stream(sch, 0);
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
  sch_mux_stream_ready(sch, 0, 0);
  LogCapture log;
  ASSERT_EQ(sch_start(sch), 0);
  // The wait ends (the failure, or the muxer the failed task's end let
  // finish), and the stop reports the task's error.
  int64_t ts;
  while (!sch_wait(sch, 100000, &ts)) {
  }
  EXPECT_EQ(sch_stop(sch, nullptr), AVERROR(EIO));
  EXPECT_TRUE(log.Contains("Task finished with error code: -5 (Input/output error)\n")) << log.Text();
  // A stopped scheduler stops no more.
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
}

}  // namespace
}  // namespace quillon

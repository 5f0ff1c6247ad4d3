// Running and ending a scheduler under stress: a stop that meets a
// scheduling pass, pause requests racing the start and the stop, waits
// without limit, exceptions from the stages' functions and callbacks, and
// the SDP printed through each scheduler's own owner.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FFmpegHeader.h"
#include "SchedTestSupport.h"

namespace quillon {
namespace {

using namespace schedtest;

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// Waits up to about two seconds for cond; false when it never held.
template <class F>
bool WaitFor(F cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// ---------------------------------------------------------------------------
// A stop that meets a scheduling pass

// A pass that has read "not terminating" and is about to unchoke a demuxer
// when the stop begins: the stop must wait for the pass, so that its own
// chokes come last and the demuxer ends at its next send instead of reading
// its whole input.
TEST_F(SchedTest, StopWaitsForAPassInProgress) {
  Pipeline p(sch, Pipeline::StreamCopy);
  p.mux_gate_open = false;
  ASSERT_EQ(sch_start(sch), 0);
  // The muxer takes nothing: the demuxer fills the muxer queue and blocks
  // in its next send.
  ASSERT_TRUE(WaitFor([&] { return p.sent.load() >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  SchWaiter *w = &sch->demux[0].waiter;
  pthread_mutex_lock(&sch->schedule_lock);  // the pass, past its terminate check
  int stop_result = -1;
  std::thread stopper([&] { stop_result = sch_stop(sch, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pass ends by unchoking the demuxer.
  pthread_mutex_lock(&w->lock);
  w->choked.store(0);
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->lock);
  pthread_mutex_unlock(&sch->schedule_lock);

  // Once the stop has choked the demuxer, let the muxer drain.
  EXPECT_TRUE(WaitFor([&] { return sch->terminate.load() && w->choked.load(); }));
  const int sent_at_stop = p.sent.load();
  p.mux_gate_open = true;
  stopper.join();

  EXPECT_EQ(stop_result, 0);
  EXPECT_EQ(p.demux_result.load(), AVERROR_EXIT);
  EXPECT_LE(p.sent.load(), sent_at_stop + 1) << "of " << Pipeline::kPackets;
}

// ---------------------------------------------------------------------------
// Pause requests from the control thread while the task starts and stops
// (ThreadSanitizer checks the state they read).

TEST_F(SchedTest, PauseRacesTheStartAndTheStop) {
  Pipeline p(sch, Pipeline::StreamCopy, /*endless=*/true);
  std::atomic<bool> done{false};
  std::thread control([&] {
    while (!done) {
      sch_pause(sch, 1);
      sch_pause(sch, 0);
    }
  });
  ASSERT_EQ(sch_start(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return p.sent.load() >= 20; }));
  p.stop = true;
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  done = true;
  control.join();
}

// ---------------------------------------------------------------------------
// sch_wait's time-out

TEST_F(SchedTest, WaitTimeouts) {
  struct Case {
    const char *name;
    uint64_t timeout_us;
    bool unlimited;
  } cases[] = {
      {"largest value", UINT64_MAX, true},
      {"INT64_MAX", static_cast<uint64_t>(INT64_MAX), true},
      {"2^32 - 1 ms", uint64_t{UINT32_MAX} * 1000, true},
      {"20 ms", 20000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler *s = sch_alloc(nullptr);
    Pipeline p(s, Pipeline::StreamCopy);
    p.mux_gate_open = false;
    ASSERT_EQ(sch_start(s), 0);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      int64_t ts;
      result = sch_wait(s, c.timeout_us, &ts);
    });
    if (c.unlimited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(result.load(), -1) << "returned before the muxer ended";
      p.mux_gate_open = true;
      waiter.join();
      EXPECT_NE(result.load(), 0);
    } else {
      waiter.join();
      EXPECT_EQ(result.load(), 0) << "the time ran out with the muxer still running";
      p.mux_gate_open = true;
    }
    p.Finish();
    sch_free(&s);
  }
}

// ---------------------------------------------------------------------------
// Exceptions from the stages

int ThrowNonStandard(void *) { throw 42; }

// A task function's exception, of whatever type, fails the task like an
// error code; the task is still ended, so the rest of the graph finishes.
TEST_F(SchedTest, TaskFunctionExceptionFailsTheTask) {
  sch_add_demux(sch, ThrowNonStandard, nullptr);
  sch_add_demux_stream(sch, 0);
  sch_add_mux(sch, MuxDrain, InitOk, sch, 0, 0);
  sch_add_mux_stream(sch, 0);
  sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
  sch_mux_stream_ready(sch, 0, 0);
  LogCapture log;
  ASSERT_EQ(sch_start(sch), 0);
  int64_t ts;
  while (!sch_wait(sch, 100000, &ts)) {
  }
  EXPECT_EQ(sch_stop(sch, nullptr), AVERROR_BUG);
  EXPECT_TRUE(log.Contains("Unknown exception\n")) << log.Text();
}

// A muxer's init or an encoder's open that raises: the call that ran it
// gets an error code (sch_start, or the stage's send), the message is
// logged, no exception reaches a stage, and the scheduler still stops and
// frees cleanly.
TEST_F(SchedTest, CallbackExceptionsBecomeErrorCodes) {
  struct Case {
    const char *name;
    Pipeline::Kind kind;
    bool in_init;  // else in the encoder's open
    bool bad_alloc;
    int start_result;
  } cases[] = {
      {"init during the start", Pipeline::StreamCopy, true, false, AVERROR_BUG},
      {"init from an encoder's open", Pipeline::Decoded, true, false, 0},
      {"open", Pipeline::Decoded, false, false, 0},
      {"open out of memory", Pipeline::Decoded, false, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler *s = sch_alloc(nullptr);
    Pipeline p(s, c.kind);
    auto raise = [&c] {
      if (c.bad_alloc) throw std::bad_alloc();
      throw FFmpegException("callback failed");
    };
    (c.in_init ? p.on_init : p.on_open) = raise;
    const int error = c.bad_alloc ? AVERROR(ENOMEM) : AVERROR_BUG;
    LogCapture log;

    int start_result = 1;
    EXPECT_NO_THROW(start_result = sch_start(s));
    EXPECT_EQ(start_result, c.start_result);
    if (start_result == 0) {
      int64_t ts;
      while (!sch_wait(s, 100000, &ts)) {
      }
      EXPECT_EQ(p.dec_send_error.load(), error) << "the stage gets the code from its send";
    }
    EXPECT_EQ(sch_stop(s, nullptr), start_result == 0 ? error : 0);
    EXPECT_FALSE(p.exception_in_stage.load());
    if (!c.bad_alloc) {
      EXPECT_TRUE(log.Contains("callback failed\n")) << log.Text();
    }
    sch_free(&s);
    EXPECT_EQ(s, nullptr);
  }
}

// ---------------------------------------------------------------------------
// The SDP, printed by the scheduler's owner

class TSdpOwner : public TBaseFFmpeg {
 public:
  int GetVideoHookBitsPixel() override { return 24; }
  void SetVideoHookBitsPixel(int) override {}
  int PrintSdp(const char *filename) override {
    calls++;
    file = filename ? filename : "(log)";
    inits_seen = inits;
    if (raise) throw FFmpegException("SDP failed");
    return result;
  }
  int calls = 0, inits = 0, inits_seen = -1, result = 0;
  bool raise = false;
  std::string file;
};

// Two "rtp" muxers fed by one demuxer; each muxer's init counts on the owner.
struct SdpGraph : LogCtx {
  struct MuxArg : LogCtx {
    SdpGraph *g;
    unsigned idx;
  } args[2];
  Scheduler *sch;
  TSdpOwner *owner;
  std::atomic<int> muxed{0};

  SdpGraph(Scheduler *s, TSdpOwner *o) : sch(s), owner(o) {
    sch_add_demux(sch, Demux, this);
    sch_add_demux_stream(sch, 0);
    for (unsigned i = 0; i < 2; i++) {
      args[i].g = this;
      args[i].idx = i;
      sch_add_mux(sch, Mux, Init, &args[i], /*sdp_auto=*/1, 0);
      sch_add_mux_stream(sch, i);
      sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(i, 0));
      sch_mux_stream_ready(sch, i, 0);
    }
  }
  static int Init(void *arg) {
    auto *a = static_cast<MuxArg *>(arg);
    if (a->g->owner) a->g->owner->inits++;
    return 0;
  }
  static int Demux(void *arg) {
    auto *g = static_cast<SdpGraph *>(arg);
    for (int i = 0; i < 5; i++) {
      AVPacket *pkt = MakePacket(16, i, {1, 25});
      const int ret = sch_demux_send(g->sch, 0, pkt, 0);
      av_packet_free(&pkt);
      if (ret < 0) return ret;
    }
    return 0;
  }
  static int Mux(void *arg) {
    auto *a = static_cast<MuxArg *>(arg);
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
      const int ret = sch_mux_receive(a->g->sch, a->idx, pkt);
      if (pkt->stream_index < 0) break;
      if (ret >= 0) ++a->g->muxed;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
  }
};

TEST_F(SchedTest, SdpIsPrintedByEachSchedulersOwner) {
  // Two schedulers side by side, each with its own owner.
  auto a = std::make_unique<TSdpOwner>(), b = std::make_unique<TSdpOwner>();
  Scheduler *sa = sch_alloc(a.get()), *sb = sch_alloc(b.get());
  ASSERT_EQ(sch_sdp_filename(sa, "a.sdp"), 0);
  SdpGraph ga(sa, a.get()), gb(sb, b.get());
  ASSERT_EQ(sch_start(sa), 0);
  ASSERT_EQ(sch_start(sb), 0);
  for (Scheduler *s : {sa, sb}) {
    int64_t ts;
    while (!sch_wait(s, 100000, &ts)) {
    }
    EXPECT_EQ(sch_stop(s, nullptr), 0);
  }
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(a->file, "a.sdp");
  EXPECT_EQ(a->inits_seen, 2) << "printed once every muxer is initialised";
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(b->file, "(log)");
  EXPECT_EQ(ga.muxed.load(), 10);
  EXPECT_EQ(gb.muxed.load(), 10);
  sch_free(&sa);
  sch_free(&sb);
}

TEST_F(SchedTest, SdpFailureStopsTheStart) {
  struct Case {
    const char *name;
    bool has_owner, raise;
    int result, expected;
  } cases[] = {
      {"owner fails", true, false, AVERROR(EIO), AVERROR(EIO)},
      {"owner raises", true, true, 0, AVERROR_BUG},
      {"no owner", false, false, 0, AVERROR(EINVAL)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_unique<TSdpOwner>();
    owner->result = c.result;
    owner->raise = c.raise;
    Scheduler *s = sch_alloc(c.has_owner ? owner.get() : nullptr);
    SdpGraph g(s, c.has_owner ? owner.get() : nullptr);
    LogCapture log;
    EXPECT_EQ(sch_start(s), c.expected);
    EXPECT_TRUE(log.Contains("Error writing the SDP.\n")) << log.Text();
    EXPECT_EQ(sch_stop(s, nullptr), 0);
    EXPECT_EQ(g.muxed.load(), 0);
    sch_free(&s);
  }
}

}  // namespace
}  // namespace quillon

// Dummy stage functions and a small pipeline harness for the scheduler tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFmpegSched.h"
#include "FFmpegSchedInternal.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace schedtest {

// Raised by each CountCall and not reset in this header, so a count carries over between tests of
// one program unless the test clears it.
inline std::atomic<int> gCalls{0};

// Stage arguments are logging contexts: they begin with a class.
inline const char *TestItemName(void *) { return "test"; }
inline const AVClass kTestClass = {.class_name = "test", .item_name = TestItemName, .version = LIBAVUTIL_VERSION_INT};
struct LogCtx {
  // Must stay the first member: av_log reads the class pointer from the start of whatever context
  // it is given. Pipeline inherits it at offset 0, which holds only while Pipeline has no virtual
  // functions.
  const AVClass *class_ = &kTestClass;
};

inline int ReturnAt(void *) { return 0; }
inline int CountCall(void *) {
  ++gCalls;
  return 0;
}
inline int InitOk(void *) { return 0; }

// Receives until every stream of muxer 0 of the scheduler in arg is finished.
inline int MuxDrain(void *arg) {
  auto *s = static_cast<Scheduler *>(arg);
  AVPacket *pkt = av_packet_alloc();
  for (;;) {
    sch_mux_receive(s, 0, pkt);
    // The end is told by a negative stream_index, not by the return value, which is ignored here.
    if (pkt->stream_index < 0) break;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return 0;
}

// A packet of size bytes with pts = dts = ts.
inline AVPacket *MakePacket(int size, int64_t ts, AVRational tb) {
  AVPacket *pkt = av_packet_alloc();
  // av_new_packet resets the other fields to their defaults, so timestamps and time base have to
  // be set after it. The payload bytes stay uninitialised.
  av_new_packet(pkt, size);
  pkt->pts = pkt->dts = ts;
  pkt->duration = 1;
  pkt->time_base = tb;
  return pkt;
}

// A frame that owns a small buffer.
inline void FillFrame(AVFrame *frame, int64_t pts, AVRational tb) {
  // The frame must be blank on entry, because an existing buf[0] reference would be overwritten,
  // not released.
  frame->buf[0] = av_buffer_alloc(16);
  frame->data[0] = frame->buf[0]->data;
  frame->pts = pts;
  frame->time_base = tb;
}

// Captures FFmpeg's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> g(Mutex());
    Text_().clear();
    // Installed after the clear, so lines logged from here on are kept. av_log's level doesn't
    // filter them: only FFmpeg's default callback looks at it.
    av_log_set_callback(Callback);
  }
  ~LogCapture() { av_log_set_callback(av_log_default_callback); }
  std::string Text() const {
    std::lock_guard<std::mutex> g(Mutex());
    return Text_();
  }
  // Searches the messages joined together, so a match may span several log calls.
  bool Contains(const std::string &s) const { return Text().find(s) != std::string::npos; }

 private:
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static std::string &Text_() {
    static std::string t;
    return t;
  }
  // May run on any thread that logs, hence the lock around the append. A message longer than 2047
  // characters is cut to fit buf.
  static void Callback(void *, int, const char *fmt, va_list vl) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    std::lock_guard<std::mutex> g(Mutex());
    Text_() += buf;
  }
};

class SchedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  }
  void SetUp() override { sch = sch_alloc(nullptr); }
  // Runs after the test body's locals are gone. A Pipeline made there must have had its tasks
  // stopped by then, since they hold its address.
  void TearDown() override { sch_free(&sch); }
  Scheduler *sch = nullptr;
};

// demux -> mux (stream copy) or demux -> dec -> enc -> mux, one stream each.
struct Pipeline : LogCtx {
  // Filtered puts a filtergraph between the other two stages: demux -> dec -> filter -> enc ->
  // mux.
  enum Kind { StreamCopy, Decoded, Filtered };
  static constexpr int kPackets = 50;

  Scheduler *sch;
  Kind kind;
  bool endless;
  // Matters only to an endless run, and even then the demuxer sends at least kPackets packets
  // unless a send fails.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, muxed{0}, filtered{0};
  std::atomic<bool> all_finished{false};
  // Plain fields, unlike the atomics around them, so read them only once the tasks that write them
  // have ended.
  std::thread::id header_thread, dec_thread;
  // The muxer receives nothing until the gate opens.
  std::atomic<bool> mux_gate_open{true};
  // Run inside the muxer's init and the encoder's open; they may throw.
  std::function<void()> on_init, on_open;
  // What the stages saw: the demuxer's last send result, the decoder's
  // first failed send, and whether an exception reached a stage's body.
  std::atomic<int> demux_result{0}, dec_send_error{0};
  std::atomic<bool> exception_in_stage{false};

  // Expects a scheduler with nothing added yet: every connection below uses index 0 for its node
  // and stream. Nodes are added before they are connected, and nothing is started here.
  Pipeline(Scheduler *s, Kind k, bool run_endless = false) : sch(s), kind(k), endless(run_endless) {
    sch_add_demux(sch, Demux, this);
    sch_add_demux_stream(sch, 0);
    sch_add_mux(sch, Mux, Init, this, 0, 0);
    sch_add_mux_stream(sch, 0);
    if (kind == StreamCopy) {
      sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
      // Stream copy has no encoder whose Open could report the muxer's stream as ready, so it is
      // done at once.
      sch_mux_stream_ready(sch, 0, 0);
    } else {
      sch_add_dec(sch, Dec, this, 0);
      sch_add_enc(sch, Enc, this, Open);
      sch_connect(sch, SCH_DSTREAM(0, 0), SCH_DEC(0));
      if (kind == Filtered) {
        sch_add_filtergraph(sch, 1, 1, Filter, this);
        sch_connect(sch, SCH_DEC(0), SCH_FILTER_IN(0, 0));
        sch_connect(sch, SCH_FILTER_OUT(0, 0), SCH_ENC(0));
      } else {
        sch_connect(sch, SCH_DEC(0), SCH_ENC(0));
      }
      sch_connect(sch, SCH_ENC(0), SCH_MSTREAM(0, 0));
    }
  }

  // Waits in slices until the scheduler reports its end, then stops it and expects success. An
  // endless run needs stop set first, or another cause to end, for the loop to finish. A test that
  // expects a failing task has to wait and stop by itself.
  void Finish() {
    int64_t ts;
    while (!sch_wait(sch, 100000, &ts)) {
    }
    EXPECT_EQ(sch_stop(sch, nullptr), 0);
  }

  static int Init(void *arg) {
    auto *p = static_cast<Pipeline *>(arg);
    // Recorded before the hook, so the thread is known even when on_init throws.
    p->header_thread = std::this_thread::get_id();
    if (p->on_init) p->on_init();
    return 0;
  }
  static int Open(void *arg, const AVFrame *) {
    auto *p = static_cast<Pipeline *>(arg);
    // Runs before the stream is marked ready, so a hook that throws leaves the muxer's stream not
    // ready.
    if (p->on_open) p->on_open();
    return sch_mux_stream_ready(p->sch, 0, 0);
  }
  static int Demux(void *arg) {
    auto *p = static_cast<Pipeline *>(arg);
    int ret = 0;
    // A normal run sends i = 0 to 49, with timestamps 0 to 1960 in steps of 40 ms. With endless
    // set it goes on past 50 until stop.
    for (int i = 0; (p->endless && !p->stop) || i < kPackets; i++) {
      AVPacket *pkt = MakePacket(64, i * 40, {1, 1000});
      ret = sch_demux_send(p->sch, 0, pkt, 0);
      av_packet_free(&pkt);
      p->demux_result = ret;
      if (ret < 0) break;
      ++p->sent;
    }
    // Being told to exit or that nobody wants more data is an orderly end for a demuxer; other
    // errors become the task's result.
    return ret == AVERROR_EXIT || ret == AVERROR_EOF ? 0 : ret;
  }
  static int Dec(void *arg) {
    auto *p = static_cast<Pipeline *>(arg);
    p->dec_thread = std::this_thread::get_id();
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int ret;
    while ((ret = sch_dec_receive(p->sch, 0, pkt)) >= 0) {
      // Takes pts and time base before the unref below resets them. They pass through unchanged,
      // so packet 3 stays at 120 up to the muxer.
      FillFrame(frame, pkt->pts, pkt->time_base);
      av_packet_unref(pkt);
      try {
        ret = sch_dec_send(p->sch, 0, frame);
      } catch (...) {
        // Only notes the exception; the rethrow still lets it leave the task.
        p->exception_in_stage = true;
        throw;
      }
      if (ret < 0) {
        // Set only by a failed send, so an ordinary end of input in sch_dec_receive leaves it 0.
        p->dec_send_error = ret;
        av_frame_unref(frame);
        break;
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Filter(void *arg) {
    auto *p = static_cast<Pipeline *>(arg);
    AVFrame *frame = av_frame_alloc();
    int ret;
    for (;;) {
      // Both a request and an answer: it names the wanted input, so it is set to 0 again before
      // each receive.
      unsigned in = 0;
      ret = sch_filter_receive(p->sch, 0, &in, frame);
      if (ret < 0) break;
      // Counted before the send, so it can be one above the number of frames passed on.
      ++p->filtered;
      ret = sch_filter_send(p->sch, 0, 0, frame);
      if (ret < 0) break;
    }
    // Reached from either break. After a failed send the input may still have frames coming, and
    // this tells the scheduler that none will be taken.
    sch_filter_receive_finish(p->sch, 0, 0);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Enc(void *arg) {
    auto *p = static_cast<Pipeline *>(arg);
    AVFrame *frame = av_frame_alloc();
    int ret;
    while ((ret = sch_enc_receive(p->sch, 0, frame)) >= 0) {
      // One packet for each frame, with the frame's timestamp read before the unref clears it.
      AVPacket *pkt = MakePacket(32, frame->pts, frame->time_base);
      av_frame_unref(frame);
      ret = sch_enc_send(p->sch, 0, pkt);
      av_packet_free(&pkt);
      if (ret < 0) break;
    }
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Mux(void *arg) {
    // While the gate is closed this task takes nothing, so packets pile up before it. A gate that
    // is never opened keeps the task from ending.
    auto *p = static_cast<Pipeline *>(arg);
    while (!p->mux_gate_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
      const int ret = sch_mux_receive(p->sch, 0, pkt);
      if (pkt->stream_index < 0) {
        p->all_finished = true;
        break;
      }
      // A failed receive with a valid stream_index isn't counted and doesn't end the loop; only a
      // negative index does.
      if (ret >= 0) ++p->muxed;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
  }
};

}  // namespace schedtest
}  // namespace quillon

// The scheduler's own cost per item: packets through demux -> mux, and
// frames through demux -> decode -> encode -> mux, with trivial stage bodies.
#include <benchmark/benchmark.h>

#include <atomic>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegSched.h"
#include "Startup.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const char *ItemName(void *) { return "bench"; }
const AVClass kBenchClass = {.class_name = "bench", .item_name = ItemName, .version = LIBAVUTIL_VERSION_INT};

// One Chain is the argument of each stage callback in a run. A payload byte is never copied: the
// stages pass on references to the buffer of source, so the time measured is that of queues,
// references and scheduling.
struct Chain {
  // Must stay the first member: FFmpeg's logging reads the AVClass pointer from the start of a
  // context object.
  const AVClass *class_ = &kBenchClass;
  Scheduler *sch = nullptr;
  int64_t packets = 0;
  AVPacket *source = nullptr;  // every packet sent references its buffer

  static int Demux(void *arg) {
    auto *c = static_cast<Chain *>(arg);
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    for (int64_t i = 0; i < c->packets; i++) {
      // Also copies the time base and duration of source; the timestamps are then replaced by the
      // packet's index.
      av_packet_ref(pkt, c->source);
      pkt->pts = pkt->dts = i;
      ret = sch_demux_send(c->sch, 0, pkt, 0);
      if (ret < 0) break;
    }
    av_packet_free(&pkt);
    // AVERROR_EOF from a send means that the receiving side is done, so it counts as success;
    // other errors are returned.
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Dec(void *arg) {
    auto *c = static_cast<Chain *>(arg);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int ret;
    while ((ret = sch_dec_receive(c->sch, 0, pkt)) >= 0) {
      // The frame takes its own reference, so the data outlives the packet's unref below. The
      // timestamps must be copied before that unref, which resets them.
      frame->buf[0] = av_buffer_ref(pkt->buf);
      frame->data[0] = frame->buf[0]->data;
      frame->pts = pkt->pts;
      frame->time_base = pkt->time_base;
      av_packet_unref(pkt);
      if ((ret = sch_dec_send(c->sch, 0, frame)) < 0) break;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Enc(void *arg) {
    auto *c = static_cast<Chain *>(arg);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret;
    while ((ret = sch_enc_receive(c->sch, 0, frame)) >= 0) {
      // The reverse of Dec: the packet takes over the buffer before the frame lets go of it.
      pkt->buf = av_buffer_ref(frame->buf[0]);
      pkt->data = pkt->buf->data;
      pkt->size = 1;
      pkt->pts = pkt->dts = frame->pts;
      pkt->time_base = frame->time_base;
      av_frame_unref(frame);
      if ((ret = sch_enc_send(c->sch, 0, pkt)) < 0) break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int Mux(void *arg) {
    auto *c = static_cast<Chain *>(arg);
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
      sch_mux_receive(c->sch, 0, pkt);
      // The loop ends on a negative stream index; the return value of the receive is not looked
      // at.
      if (pkt->stream_index < 0) break;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
  }
  // With an encoder in the chain, the mux stream is declared ready from here; Run does it itself
  // for the direct chain.
  static int Open(void *arg, const AVFrame *) { return sch_mux_stream_ready(static_cast<Chain *>(arg)->sch, 0, 0); }
  static int Init(void *) { return 0; }

  // Builds a new graph each time and frees it at the end, so setup and teardown are part of the
  // measured time. Each index is 0 because the graph has one node of each kind.
  void Run(bool decoded) {
    sch = sch_alloc(nullptr);
    sch_add_demux(sch, Demux, this);
    sch_add_demux_stream(sch, 0);
    sch_add_mux(sch, Mux, Init, this, 0, 0);
    sch_add_mux_stream(sch, 0);
    if (decoded) {
      sch_add_dec(sch, Dec, this, 0);
      sch_add_enc(sch, Enc, this, Open);
      sch_connect(sch, SCH_DSTREAM(0, 0), SCH_DEC(0));
      sch_connect(sch, SCH_DEC(0), SCH_ENC(0));
      sch_connect(sch, SCH_ENC(0), SCH_MSTREAM(0, 0));
    } else {
      sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
      sch_mux_stream_ready(sch, 0, 0);
    }
    sch_start(sch);
    int64_t ts;
    while (!sch_wait(sch, 1000000, &ts)) {
    }
    sch_stop(sch, nullptr);
    sch_free(&sch);
  }
};

void Load() {
  // The static initializer runs once, however often the benchmarks call Load.
  static const bool loaded = [] {
    StartFoundation();
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    return FFLoader->Load(CEncoderLibraries);
  }();
  if (!loaded) std::abort();
}

void RunChain(benchmark::State &state, bool decoded) {
  Load();
  Chain c;
  c.packets = state.range(0);
  c.source = av_packet_alloc();
  av_new_packet(c.source, 16);
  // At 1/25 s per tick, packet 50 has a timestamp of 2 s.
  c.source->time_base = {1, 25};
  c.source->duration = 1;
  for (auto _ : state) c.Run(decoded);
  av_packet_free(&c.source);
  // Counts a packet once, whatever the number of stages: 3 iterations of 100000 give 300000 items
  // for both chains.
  state.SetItemsProcessed(state.iterations() * c.packets);
}

void BM_DemuxToMux(benchmark::State &state) { RunChain(state, false); }
void BM_DemuxDecodeEncodeMux(benchmark::State &state) { RunChain(state, true); }

BENCHMARK(BM_DemuxToMux)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DemuxDecodeEncodeMux)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();

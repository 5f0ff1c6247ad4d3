// Frames per second through a thread queue between two threads: a producer
// thread sends 320x240 video frames (references to one shared picture, as a
// decoder's output shares its buffers), the benchmark thread receives them.
// "Pooled": both stages reuse one frame each and the queue recycles its
// holders, as the scheduler runs them. "Unpooled": every item is a frame
// allocated for it and freed after use, the cost the pools save.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"
#include "Startup.h"
#include "TestSupport.h"
#include "ThreadQueue.h"
#include "w32pthreads.h"

namespace {

namespace q = quillon;

constexpr int kFramesPerRound = 20000;

struct Producer {
  q::TThreadQueue *tq;
  const AVFrame *picture;
  bool pooled;
};

int ProduceFrames(void *arg) {
  auto *pr = static_cast<Producer *>(arg);
  AVFrame *frame = pr->pooled ? q::av_frame_alloc() : nullptr;
  int ret = 0;
  for (int i = 0; i < kFramesPerRound && ret == 0; i++) {
    if (!pr->pooled)
      frame = q::av_frame_alloc();
    ret = q::av_frame_ref(frame, pr->picture);
    if (ret < 0)
      break;
    frame->pts = i;
    ret = q::tq_send(pr->tq, 0, frame);
    if (!pr->pooled)
      q::av_frame_free(&frame);
  }
  q::tq_send_finish(pr->tq, 0);
  q::av_frame_free(&frame);
  return ret;
}

AVFrame *MakePicture() {
  AVFrame *pic = q::av_frame_alloc();
  pic->format = AV_PIX_FMT_YUV420P;
  pic->width = 320;
  pic->height = 240;
  if (q::av_frame_get_buffer(pic, 0) < 0)
    std::abort();
  return pic;
}

void RunQueue(benchmark::State &state, bool pooled) {
  AVFrame *picture = MakePicture();
  for (auto _ : state) {
    q::TObjPool *pool = q::objpool_alloc_frames();
    q::TThreadQueue *tq = q::tq_alloc(1, 8, pool, q::frame_move);
    Producer pr{tq, picture, pooled};
    q::pthread_t thread;
    if (q::pthread_create(&thread, nullptr, ProduceFrames, &pr) != 0)
      std::abort();

    AVFrame *frame = pooled ? q::av_frame_alloc() : nullptr;
    int64_t received = 0;
    int idx;
    while (true) {
      if (!pooled)
        frame = q::av_frame_alloc();
      int ret = q::tq_receive(tq, &idx, frame);
      if (ret < 0) {
        if (idx < 0)
          break;
        continue;
      }
      received += frame->pts >= 0;
      if (pooled)
        q::av_frame_unref(frame);
      else
        q::av_frame_free(&frame);
    }
    q::av_frame_free(&frame);
    q::pthread_join(thread, nullptr);
    q::tq_free(&tq);
    if (received != kFramesPerRound)
      state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerRound);
  q::av_frame_free(&picture);
}

// The same traffic on one thread, send then receive: the queue's own cost per
// frame without the hand-off between threads.
void RunQueueOneThread(benchmark::State &state, bool pooled) {
  AVFrame *picture = MakePicture();
  q::TObjPool *pool = q::objpool_alloc_frames();
  q::TThreadQueue *tq = q::tq_alloc(1, 8, pool, q::frame_move);
  AVFrame *in = pooled ? q::av_frame_alloc() : nullptr;
  AVFrame *out = pooled ? q::av_frame_alloc() : nullptr;
  int idx;
  for (auto _ : state) {
    if (!pooled) {
      in = q::av_frame_alloc();
      out = q::av_frame_alloc();
    }
    if (q::av_frame_ref(in, picture) < 0 || q::tq_send(tq, 0, in) < 0 || q::tq_receive(tq, &idx, out) < 0)
      state.SkipWithError("queue failed");
    if (pooled) {
      q::av_frame_unref(out);
    } else {
      q::av_frame_free(&in);
      q::av_frame_free(&out);
    }
  }
  state.SetItemsProcessed(state.iterations());
  q::av_frame_free(&in);
  q::av_frame_free(&out);
  q::tq_free(&tq);
  q::av_frame_free(&picture);
}

void BM_ThreadQueueFrames_Pooled(benchmark::State &state) { RunQueue(state, true); }
void BM_ThreadQueueFrames_Unpooled(benchmark::State &state) { RunQueue(state, false); }

void BM_ThreadQueueFramesOneThread_Pooled(benchmark::State &state) { RunQueueOneThread(state, true); }
void BM_ThreadQueueFramesOneThread_Unpooled(benchmark::State &state) { RunQueueOneThread(state, false); }

BENCHMARK(BM_ThreadQueueFrames_Pooled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreadQueueFrames_Unpooled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreadQueueFramesOneThread_Pooled);
BENCHMARK(BM_ThreadQueueFramesOneThread_Unpooled);

}  // namespace

int main(int argc, char **argv) {
  q::StartFoundation();
  q::FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  if (!q::FFLoader->Load(q::CEncoderLibraries))
    return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  q::StopFoundation();
  return 0;
}

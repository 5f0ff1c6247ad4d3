// The demuxer thread's own cost per packet: a 60-second transport stream
// (video and audio) read by FFmpeg alone (av_read_frame in a loop), against
// the same file read by the demuxer thread's body, with its time-stamp
// repair, decoding-time prediction and hand-over, into a receiver that
// drops every packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"
#include "Startup.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// Making the clip needs no timing care because it is built once and kept: dir is a member, so the
// directory object lives as long as the path in file. The library path has to be set before Load,
// and a failed step aborts, so no benchmark runs on a missing clip.
struct Fixture {
  qtest::TempDir dir;
  std::string file;
  Fixture() {
    StartFoundation();
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    if (!FFLoader->Load(CEncoderLibraries)) std::abort();
    av_log_set_level(AV_LOG_ERROR);
    file = dir.File("bench.ts");
    // 50 frames a second for 60 seconds gives 3000 video frames, interleaved with the audio.
    if (qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=50:duration=60", "-f", "lavfi", "-i",
                          "sine=duration=60", "-c:v", "mpeg2video", "-c:a", "mp2", file}) != 0)
      std::abort();
  }
};

// The static is built on the first call; both benchmarks call this before their loops, so encoding
// stays out of the timing.
Fixture &Media() {
  static Fixture f;
  return f;
}

void BM_ReadFrameAlone(benchmark::State &state) {
  const std::string &file = Media().file;
  int64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, file.c_str(), nullptr, nullptr) < 0) std::abort();
    // Probing may already read packets, which FFmpeg buffers and hands out again from
    // av_read_frame, so they still count below.
    avformat_find_stream_info(ic, nullptr);
    AVPacket *pkt = av_packet_alloc();
    state.ResumeTiming();
    while (av_read_frame(ic, pkt) >= 0) {
      packets++;
      // The one packet is reused, so its data reference is dropped before the next read.
      av_packet_unref(pkt);
    }
    state.PauseTiming();
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(packets);
}

// Ties init_options to uninit_options by scope. The destructor body runs while the base is still
// intact, and the task must outlive this object.
struct Options : TOptionsContext {
  TCustomFFmpeg *owner;
  explicit Options(TCustomFFmpeg *f) : TOptionsContext(), owner(f) { init_options(f, this); }
  ~Options() { uninit_options(owner, this); }
};

// A task with the file opened as its input, every stream copied.
std::unique_ptr<TCustomFFmpeg> OpenTask(const std::string &file, std::vector<std::unique_ptr<TOutputStream>> &osts) {
  auto ff = std::make_unique<TCustomFFmpeg>();
  ff->Fsch = sch_alloc(ff.get());
  std::string args[] = {"-i", file};
  char *argv[] = {args[0].data(), args[1].data(), nullptr};
  TOptionParseContext octx{};
  {
    Options split(ff.get());
    if (split_commandline(reinterpret_cast<TDefaultOptions *>(static_cast<TOptionsContext *>(&split)), &octx, 2,
                          argv, ff->FOptionDef, groups, 3) < 0)
      std::abort();
  }
  {
    Options o(ff.get());
    // The only -i forms group 0 of the input files; o.g points into octx.
    o.g = &octx.groups[GROUP_INFILE].groups[0];
    if (parse_optgroup(static_cast<TOptionsContext *>(&o), o.g, ff->FOptionDef) < 0 ||
        ifile_open(ff.get(), &o, o.g->arg, ff->Fsch) < 0)
      std::abort();
  }
  {
    // octx is released only now, since opening the file used its group.
    Options rest(ff.get());
    uninit_parse_context(reinterpret_cast<TDefaultOptions *>(static_cast<TOptionsContext *>(&rest)), &octx);
  }
  TInputFile *f = ff->Finput_files[0];
  for (int s = 0; s < f->nb_streams; s++) {
    // The caller's vector owns the streams and the task gets raw pointers; unique_ptr keeps those
    // addresses stable as the vector grows.
    osts.push_back(std::make_unique<TOutputStream>());
    if (ist_output_add(ff.get(), f->streams[s], osts.back().get()) < 0) std::abort();
  }
  correct_input_start_times(ff.get());
  return ff;
}

struct Drop {
  int64_t packets = 0;
  static int Send(void *opaque, unsigned, AVPacket *pkt, unsigned) {
    static_cast<Drop *>(opaque)->packets++;
    // The receiver must release each packet's data itself.
    av_packet_unref(pkt);
    return 0;
  }
  // Returns at once, so no requested wait enters the measurement.
  static int Sleep(void *, int64_t) { return 0; }
};

void BM_DemuxThread(benchmark::State &state) {
  const std::string &file = Media().file;
  int64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before ff, so the streams outlive the task that was given their pointers.
    std::vector<std::unique_ptr<TOutputStream>> osts;
    std::unique_ptr<TCustomFFmpeg> ff = OpenTask(file, osts);
    Drop drop;
    state.ResumeTiming();
    if (input_thread_run(demuxer_from_ifile(ff->Finput_files[0]), DemuxSchedCalls{&drop, Drop::Send, Drop::Sleep}) <
        0)
      std::abort();
    // drop starts at zero in each iteration, so its count is added to the total.
    packets += drop.packets;
    state.PauseTiming();
    ff.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(packets);
}

BENCHMARK(BM_ReadFrameAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemuxThread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();

// libFuzzer target: a command-line text is split into arguments the way a
// task's command line is, then parsed by the engine's parse driver for a
// task, as far as the engine gets; the task then cleans up. Any command line
// ends in a result: nothing may crash, leak or read out of bounds.
//
// The fuzzer must not reach files or devices outside its scratch folder: the
// run happens in a folder of its own, and the texts lose '/', '\' and ':'
// (no absolute or parent paths, no protocols) and the standard streams ("-").
// Process-wide settings that options change (log callback and level, report,
// allocation limit, CPU flags and count) are put back after every input;
// no single allocation may exceed 256 MiB (a lavfi source asked for a huge
// picture would otherwise exhaust the fuzzer's memory).
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegHW.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"
#include "MyUtils.h"
#include "OptCommon.h"
#include "Startup.h"

namespace quillon {
namespace {

std::filesystem::path g_scratch;
TCustomFFmpeg *g_task;

// Formats every line, so that a bad argument list shows, and drops it.
void SilentCallback(void *, int, const char *fmt, va_list vl) {
  char buf[1024];
  std::vsnprintf(buf, sizeof(buf), fmt, vl);
}

void RestoreProcessState() {
  reset_report();
  quillon::av_log_set_callback(SilentCallback);
  quillon::av_log_set_level(AV_LOG_DEBUG);
  quillon::av_max_alloc(256 << 20);  // no single allocation beyond 256 MiB, whatever a source asks
  quillon::av_force_cpu_flags(-1);
  quillon::av_cpu_force_count(0);
  FFLogger->SetLogLevel(llInfo);
}

int Parse(int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    for (char *p = argv[i]; *p; p++)
      if (*p == '/' || *p == '\\' || *p == ':') *p = '_';
    if (argv[i][0] == '-' && argv[i][1] == '\0') argv[i][0] = '_';
  }
  // One task serves every input (a new one costs its threads): each parse
  // gets a new scheduler, and the clean-up frees what the parse made. The
  // settings of the global rows carry over, which a command line may do too.
  TCustomFFmpeg &task = *g_task;
  task.Fsch = sch_alloc(&task);
  if (task.Fsch) ffmpeg_parse_options(&task, argc, argv, task.Fsch);
  task.Cleanup();  // frees the scheduler too
  // A progress output is closed by the last report of a run; there is no run here.
  avio_closep(&task.Fprogress_avio);
  hw_device_unref(&task.Ffilter_hw_device);
  RestoreProcessState();
  return 0;
}

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::current_path(g_scratch.parent_path(), ec);
  std::filesystem::remove_all(g_scratch, ec);
}

}  // namespace
}  // namespace quillon

using namespace quillon;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartFoundation();
  FFLoader->SetLibraryPath(QUILLON_FFMPEG_LIBDIR);
  if (!FFLoader->Load(CEncoderLibraries)) {
    std::fprintf(stderr, "cannot load FFmpeg: %s\n", FFLoader->LastErrMsg().c_str());
    std::abort();
  }
  char templ[] = "/tmp/quillon-optfuzz-XXXXXX";
  if (!mkdtemp(templ)) std::abort();
  g_scratch = templ;
  std::filesystem::current_path(g_scratch);
  std::atexit(RemoveScratch);
  RestoreProcessState();
  g_task = new TCustomFFmpeg;  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char **argv = nullptr;
  std::string line(reinterpret_cast<const char *>(data), size);
  try {
    parse_cmdline(line, argv, Parse);
  } catch (const Exception &) {
    // Only running out of memory raises; that is not what is fuzzed.
  }
  std::free(argv);
  return 0;
}

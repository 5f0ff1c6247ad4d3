// quillon-run: runs one command line through TCustomFFmpeg in the
// foreground and exits with its result, the way the ffmpeg tool would.
//
//   quillon-run [-copies N] [-quiet] [--] <ffmpeg arguments...>
//
// -copies N runs N tasks side by side in this process, each on a thread of
// its own; "{n}" in any argument becomes the copy's number (0 .. N-1), so
// that the copies write files of their own. The exit code is 0 when every
// task finished (or its command line only asked for something to be shown,
// as -version and -h do), 1 when one failed to run, 2 when one failed to
// open. The FFmpeg libraries come from QUILLON_FFMPEG_LIB, else from the
// build's own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "QuoteArgument.h"
#include "RunCopies.h"
#include "Startup.h"

using namespace quillon;

namespace {

std::string CommandLine(const std::vector<std::string> &args, int copy) {
  std::string line;
  for (std::string arg : args) {
    for (size_t at; (at = arg.find("{n}")) != std::string::npos;) arg.replace(at, 3, std::to_string(copy));
    if (!line.empty()) line += ' ';
    line += qtest::QuoteArgument(arg);
  }
  return line;
}

int RunOne(const std::string &line) {
  TCustomFFmpeg task;
  const int parsed = task.ParseOptions(line);
  // An option that asks for an exit (-version, -h, a listing) has done what
  // it was asked for: the tool exits with success there. The same error from
  // an open that a time-out ended is a failed parse.
  if (parsed == AVERROR_EXIT && !task.FInterrupted.load()) return 0;
  if (parsed < 0) {
    std::fprintf(stderr, "%s\n", task.LastErrMsg().c_str());
    return 2;
  }
  task.Start(false);
  if (task.Finished()) return 0;
  if (!task.LastErrMsg().empty()) std::fprintf(stderr, "%s\n", task.LastErrMsg().c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: quillon-run [-copies N] [-quiet] [--] <ffmpeg arguments...>\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // As the tool does: a reader of an output pipe that goes away fails the
  // write (EPIPE) instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  int copies = 1;
  bool quiet = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-copies" && i + 1 < argc) {
      copies = std::atoi(argv[++i]);
      if (copies < 1) return Usage();
    } else if (a == "-quiet") {
      quiet = true;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) return Usage();
  const std::vector<std::string> args(argv + i, argv + argc);

  StartFoundation();
  const char *libs = std::getenv("QUILLON_FFMPEG_LIB");
  FFLoader->SetLibraryPath(libs ? libs : QUILLON_FFMPEG_LIB_DIR);
  if (!FFLoader->Load(CEncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader->LastErrMsg().c_str());
    StopFoundation();
    return 2;
  }
  std::mutex out;
  FFLogger->SetSynchronous(true);
  FFLogger->SetTriggerEventInMainThread(false);
  if (!quiet)
    FFLogger->SetOnLog([&out](TObject *, int, TLogLevel, const std::string &msg) {
      std::lock_guard<std::mutex> lk(out);
      std::fprintf(stderr, "%s\n", msg.c_str());
    });

  int result = 0;
  if (copies == 1) {
    result = RunOne(CommandLine(args, 0));
  } else {
    // The tasks may hand work to the main thread: it serves it while they run.
    for (int r : qrun::RunCopies(copies, [&args](int n) { return RunOne(CommandLine(args, n)); }))
      if (r > result) result = r;
  }
  FFLogger->SetOnLog(nullptr);
  StopFoundation();
  return result;
}

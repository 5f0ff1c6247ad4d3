// A program built against the installed libquillon.so: loads FFmpeg from a
// folder, reads a version, logs a line to a log file, splits a command line.
#include <Quillon.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  quillon::StartFoundation();
  quillon::FFLoader->SetLibraryPath(argv[1]);
  if (!quillon::FFLoader->Load(quillon::CFFmpegLibraries)) {
    std::fprintf(stderr, "consumer: %s\n", quillon::FFLoader->LastErrMsg().c_str());
    return 1;
  }
  const std::string version = quillon::FFLoader->GetLibFileVerStr(quillon::avUtil);
  if (version.rfind("59.", 0) != 0) {
    std::fprintf(stderr, "consumer: avutil version %s\n", version.c_str());
    return 1;
  }
  // FFmpeg answers through the bound entry points.
  if ((quillon::avcodec_version() >> 16) != 61) return 1;

  char **args = nullptr;
  const int n = quillon::parse_cmdline("-i \"my clip.mp4\" out.gif", args,
                                       [](int c, char **v) { return c == 3 && std::string(v[1]) == "my clip.mp4" ? c : -1; });
  std::free(args);
  if (n != 3) {
    std::fprintf(stderr, "consumer: parse_cmdline gave %d\n", n);
    return 1;
  }
  // A line through the log worker into the log file.
  quillon::FFLogger->SetSynchronous(true);
  quillon::FFLogger->SetLogFile(argv[2]);
  quillon::FFLogger->ClearLogFile();
  quillon::FFLogger->SetLogToFile(true);
  quillon::FFLogger->Log(nullptr, quillon::llInfo, "consumer line");
  quillon::StopFoundation();
  std::ifstream f(argv[2]);
  std::stringstream text;
  text << f.rdbuf();
  if (text.str().find("consumer line") == std::string::npos) {
    std::fprintf(stderr, "consumer: log file holds \"%s\"\n", text.str().c_str());
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}

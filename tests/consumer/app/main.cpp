// A program built against the installed libquillon.so: loads FFmpeg and the
// C library from a folder, reads versions, lists the encoders, splits a
// command line and logs a line to a log file, telling what it found.
// Usage: quillon-consumer <FFmpeg library folder> <log file>
#include <Quillon.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int Fail(const std::string &what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  quillon::StopFoundation();
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <FFmpeg library folder> <log file>\n", argv[0]);
    return 2;
  }
  quillon::StartFoundation();
  quillon::FFLoader->SetLibraryPath(argv[1]);
  if (!quillon::FFLoader->Load(quillon::CEncoderLibraries)) return Fail(quillon::FFLoader->LastErrMsg());

  struct Lib {
    quillon::TLibrary lib;
    const char *name;
  } const libs[] = {{quillon::avUtil, "avutil"},   {quillon::avCodec, "avcodec"},
                    {quillon::avFormat, "avformat"}, {quillon::avFilter, "avfilter"},
                    {quillon::avDevice, "avdevice"}, {quillon::swScale, "swscale"},
                    {quillon::swResample, "swresample"}};
  std::string versions;
  for (const Lib &l : libs)
    versions += std::string(versions.empty() ? "" : ", ") + l.name + " " + quillon::FFLoader->GetLibFileVerStr(l.lib);
  std::printf("consumer: FFmpeg loaded from %s: %s\n", argv[1], versions.c_str());
  if (quillon::FFLoader->GetLibFileVerStr(quillon::avUtil).rfind("59.", 0) != 0) return Fail("avutil is not 59.x");
  // FFmpeg answers through the bound entry points.
  if ((quillon::avcodec_version() >> 16) != 61) return Fail("avcodec_version() is not 61.x");

  // The encoder listing: a legend ending in " ------", then one line per encoder.
  quillon::TStringList listing;
  if (quillon::FFLoader->GetEncoders(listing) <= 0) return Fail("no codecs listed");
  int encoders = -1;
  bool x264 = false;
  for (int i = 0; i < listing.Count(); i++) {
    if (encoders >= 0) {
      ++encoders;
      if (listing[i].find(" libx264 ") != std::string::npos) x264 = true;
    } else if (listing[i] == " ------") {
      encoders = 0;
    }
  }
  std::printf("consumer: %d encoders listed%s\n", encoders, x264 ? ", libx264 among them" : "");
  if (encoders <= 0) return Fail("no encoders listed");

  const char *const line = "-i \"my clip.mp4\" -c:v libx264 out.mp4";
  std::vector<std::string> split;
  char **args = nullptr;
  const int n = quillon::parse_cmdline(line, args, [&](int c, char **v) {
    for (int i = 0; i < c; i++) split.emplace_back(v[i]);
    return c;
  });
  std::free(args);
  std::string shown;
  for (const std::string &a : split) shown += " [" + a + "]";
  std::printf("consumer: %s splits into %d arguments:%s\n", line, n, shown.c_str());
  if (n != 5 || split.size() != 5 || split[1] != "my clip.mp4") return Fail("the command line split wrongly");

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
  std::string logged = text.str();
  while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) logged.pop_back();
  std::printf("consumer: log file %s holds: %s\n", argv[2], logged.c_str());
  if (logged.find("consumer line") == std::string::npos) {
    std::fprintf(stderr, "consumer: the logged line is missing\n");
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}

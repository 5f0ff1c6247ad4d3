/*
 * Prepares the engine for the end-to-end tests and gives them helpers to run command lines and
 * examine the outputs. A global gtest environment, registered during static initialization, loads
 * the libraries before the first test and shuts the foundation down after the last. Tasks are
 * built by Parsed, which RunToEnd uses too, while the checks on written files run ffprobe and
 * ffmpeg as separate programs. The seed and the long clip are function statics, made on first use
 * and then shared by every test in the program.
 */
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Classes.h"
#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "QuoteArgument.h"
#include "Startup.h"
#include "TestSupport.h"

using namespace quillon;

namespace e2e {
namespace {

// Starts the foundation on the test program's main thread and loads the
// engine's libraries; the log's errors go to the standard error stream.
class Engine : public ::testing::Environment {
 public:
  void SetUp() override {
    StartFoundation();
    SetMainThread();
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
    FFLogger->SetSynchronous(true);
    FFLogger->SetTriggerEventInMainThread(false);
    FFLogger->SetOnLog([](TObject *, int, TLogLevel level, const std::string &msg) {
      if (level <= llError) std::fprintf(stderr, "%s\n", msg.c_str());
    });
    // Called for its printed line, so the seed is on record before a test can fail.
    Seed();
  }
  void TearDown() override {
    FFLogger->SetOnLog(nullptr);
    StopFoundation();
  }
};

// The initializer runs before main, early enough for gtest to see the environment when it starts
// the tests.
const bool kEngine = [] {
  ::testing::AddGlobalTestEnvironment(new Engine);  // gtest owns it
  return true;
}();

const qtest::TempDir &ClipDir() {
  static const qtest::TempDir dir;
  return dir;
}

// "key=value" fields of one line of ffprobe's compact output.
std::map<std::string, std::string> Fields(const std::string &line) {
  // Parts without '=' are dropped, as the leading section name is: "packet|pts=512|size=90" gives
  // pts 512 and size 90.
  std::map<std::string, std::string> f;
  std::istringstream in(line);
  for (std::string kv; std::getline(in, kv, '|');) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return f;
}

// Text that does not start with a number, such as "N/A" or an empty field, gives the fallback.
double Number(const std::string &s, double fallback) {
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end && end != s.c_str() ? v : fallback;
}

}  // namespace

// An empty variable counts as unset.
int EnvInt(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

uint32_t Seed() {
  static const uint32_t seed = [] {
    const char *v = std::getenv("QUILLON_E2E_SEED");
    const uint32_t s = v && *v ? uint32_t(std::strtoul(v, nullptr, 10)) : std::random_device{}();
    std::printf("end-to-end seed: QUILLON_E2E_SEED=%u\n", s);
    std::fflush(stdout);
    return s;
  }();
  return seed;
}

// Each call starts the sequence afresh, so equal salts give equal numbers within a run.
std::mt19937 Rng(uint32_t salt) {
  std::seed_seq seq{Seed(), salt};
  return std::mt19937(seq);
}

std::string CommandLine(const std::vector<std::string> &args) { return qtest::CommandLine(args); }

std::unique_ptr<TCustomFFmpeg> Parsed(const std::vector<std::string> &args) {
  auto task = std::make_unique<TCustomFFmpeg>();
  if (task->ParseOptions(CommandLine(args)) < 0) {
    ADD_FAILURE() << CommandLine(args) << ": " << task->LastErrMsg();
    return nullptr;
  }
  return task;
}

// A parse failure has already been recorded by Parsed, so it only returns false here.
bool RunToEnd(const std::vector<std::string> &args) {
  auto task = Parsed(args);
  if (!task) return false;
  task->Start(false);
  EXPECT_TRUE(task->Finished()) << CommandLine(args) << ": " << task->LastErrMsg();
  return task->Finished();
}

const std::string &LongMkv() {
  static const std::string file = [] {
    const std::string f = ClipDir().File("long.mkv");
    std::string err;
    EXPECT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-f", "lavfi",
                                "-i", "sine=frequency=1000:sample_rate=48000:duration=20", "-c:v", "mpeg4", "-q:v",
                                "5", "-c:a", "aac", f},
                               &err),
              0)
        << err;
    return f;
  }();
  return file;
}

Probe ProbeFile(const std::string &file) {
  Probe p;
  std::string out, err;
  const int rc = qtest::RunProgram({qtest::FFmpegBin("ffprobe"), "-v", "error", "-show_entries",
                                    "packet=stream_index,pts,pts_time,duration_time,size:format=duration", "-of",
                                    "compact=p=1", file},
                                   &out, &err);
  std::istringstream in(out);
  bool format = false;
  for (std::string line; std::getline(in, line);) {
    auto f = Fields(line);
    if (line.rfind("packet|", 0) == 0) {
      // The maximum is kept because packets of several streams interleave and the last line need
      // not end last; 1.92 + 0.04 gives 1.96.
      const double end = Number(f["pts_time"], 0) + Number(f["duration_time"], 0);
      if (end > p.end) p.end = end;
      // Kept as text, for example "512,90", so that packet lists of two files compare exactly.
      p.packets[std::atoi(f["stream_index"].c_str())].push_back(f["pts"] + "," + f["size"]);
    } else if (line.rfind("format|", 0) == 0) {
      format = true;
      p.duration = Number(f["duration"], -1);
    }
  }
  // A clean exit alone is not enough: the format line must have arrived too. Packets are not
  // required.
  p.readable = rc == 0 && format;
  p.error = err;
  return p;
}

std::string DecodeErrors(const std::string &file) {
  std::string err;
  const int rc = qtest::RunProgram({qtest::FFmpegBin("ffmpeg"), "-nostdin", "-v", "error", "-i", file, "-f", "null",
                                    "-"},
                                   nullptr, &err);
  // An empty result means success, so a silent failure needs some text of its own.
  if (rc != 0 && err.empty()) err = "exit code " + std::to_string(rc);
  return err;
}

}  // namespace e2e

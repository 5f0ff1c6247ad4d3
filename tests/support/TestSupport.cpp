/*
 * Runs FFmpeg's tools as child processes and manages what tests must undo: folders, environment
 * variables and a hang timer. Both tool runners put a fixed quiet prefix before the caller's
 * arguments and hand them to RunProgram, which spawns the program, drains its two output pipes and
 * turns its end into one number. Sample media take the same path: the first request for a format
 * encodes a file into a shared temporary folder, and later requests get the stored name. The guard
 * objects act in constructor and destructor, so their scope sets how long the effect lasts.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char **environ;

namespace qtest {

std::string FFmpegPrefix() { return QUILLON_FFMPEG_PREFIX; }
std::string FFmpegLibDir() { return FFmpegPrefix() + "/lib"; }
std::string FFmpegBin(const std::string &tool) { return FFmpegPrefix() + "/bin/" + tool; }

namespace {

// Reads until every write end is closed, retrying a read that a signal interrupted; another error
// ends it with what has arrived so far.
std::string ReadFd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return s;
}

}  // namespace

// No PATH search takes place, so argv[0] must be a path. The result is the exit status, 128 plus
// the signal number for a killed child (134 after SIGABRT, signal 6), or -1 when a pipe or the
// spawn fails; *out and *err then stay untouched.
int RunProgram(const std::vector<std::string> &argv, std::string *out, std::string *err) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
  }
  const char *old = getenv("LD_LIBRARY_PATH");
  // An unset or empty old value adds no colon, since the loader reads an empty entry as the
  // current folder.
  env.push_back("LD_LIBRARY_PATH=" + FFmpegLibDir() + (old && *old ? std::string(":") + old : ""));
  std::vector<char *> cargv, cenv;
  for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  // The pointers are taken once env is complete: a growing vector would move its strings.
  for (auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  if (pipe(outp) != 0 || pipe(errp) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawn_file_actions_addclose(&fa, outp[0]);
  posix_spawn_file_actions_addclose(&fa, errp[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must go, or ReadFd would never see the end of the data.
  close(outp[1]);
  close(errp[1]);
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    return -1;
  }
  std::string errText;
  // Both pipes are drained at once; a child blocked on a full stderr pipe would otherwise never
  // close stdout.
  std::thread errReader([&] { errText = ReadFd(errp[0]); });
  std::string outText = ReadFd(outp[0]);
  errReader.join();
  close(outp[0]);
  close(errp[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(outText);
  if (err) *err = std::move(errText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunFFmpeg(const std::vector<std::string> &args, std::string *err) {
  std::vector<std::string> argv = {FFmpegBin("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, nullptr, err);
}

::testing::AssertionResult FFmpegSucceeds(const std::vector<std::string> &args) {
  std::string err;
  const int rc = RunFFmpeg(args, &err);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ffmpeg failed (" << rc << "): " << err;
}

std::string RunFFprobe(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {FFmpegBin("ffprobe"), "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  RunProgram(argv, &out);
  return out;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("quillon-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // An existing folder gives false here, so the object only takes a folder it has created
    // itself.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

const TempDir &MediaDir() {
  static TempDir dir;  // removed when the test program ends
  return dir;
}

std::string MakeMedia(const std::string &ext) {
  std::string file = MediaDir().File("testsrc2." + ext);
  EXPECT_TRUE(FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                              "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2",
                              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                              "-c:a", "aac", "-shortest", file}))
      << file;
  return file;
}

}  // namespace

const std::string &Media::Mp4() {
  // The static encodes on first use only; a failed encode is reported then, and the name is still
  // kept.
  static const std::string file = MakeMedia("mp4");
  return file;
}

const std::string &Media::Mkv() {
  static const std::string file = MakeMedia("mkv");
  return file;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
void SetOrRemove(const std::string &name, const char *value) {
  if (value && *value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}
}  // namespace

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = std::getenv(name);
  had_ = old != nullptr;
  if (old) old_ = old;
  SetOrRemove(name_, value);
}

ScopedEnv::~ScopedEnv() { SetOrRemove(name_, had_ ? old_.c_str() : nullptr); }

Watchdog::Watchdog(int Seconds, std::string What)
    : thread_([this, Seconds, What = std::move(What)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers done_ being set before the wait begins, when the notification
        // would be missed.
        if (!done_cv_.wait_for(lock, std::chrono::seconds(Seconds), [this] { return done_; })) {
          std::fprintf(stderr, "hung: %s did not return\n", What.c_str());
          std::abort();
        }
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

}  // namespace qtest

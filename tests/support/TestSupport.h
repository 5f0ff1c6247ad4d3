// Shared helpers of the test programs: temporary folders, the FFmpeg build's
// paths, and small media files made with lavfi sources.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

// The FFmpeg build the tests run against: its prefix, lib/ and bin/ folders.
std::string FFmpegPrefix();
std::string FFmpegLibDir();
std::string FFmpegBin(const std::string &tool);  // "ffmpeg" or "ffprobe"

// Runs a program (no shell) with the FFmpeg build's lib folder on the loader
// path; returns its exit status, its standard output in *out when given.
int RunProgram(const std::vector<std::string> &argv, std::string *out = nullptr,
               std::string *err = nullptr);

// Runs the build's ffmpeg with "-hide_banner -loglevel error -y" and args.
int RunFFmpeg(const std::vector<std::string> &args, std::string *err = nullptr);
// Runs the build's ffmpeg as RunFFmpeg does (to make a fixture, or the tool's
// side of a comparison); a failure carries ffmpeg's exit status and error
// text: ASSERT_TRUE(qtest::FFmpegSucceeds({...})).
::testing::AssertionResult FFmpegSucceeds(const std::vector<std::string> &args);
// Runs ffprobe with args, returning its standard output.
std::string RunFFprobe(const std::vector<std::string> &args);

// A folder that lives as long as the object and is removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &Path() const { return path_; }
  std::string File(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A test fixture with a fresh temporary folder per test.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

// Small media made once per test program run (kept in one folder for the
// run): a 2 s 320x240 testsrc2 video at 25 fps with a 1 kHz sine track.
struct Media {
  static const std::string &Mp4();
  static const std::string &Mkv();
};

// Reads a whole file; an empty string when it cannot be read.
std::string ReadFile(const std::string &path);

// Sets an environment variable (an empty value removes it) for the object's
// life; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_, old_;
  bool had_;
};

// Ends the test program with "hung: <what> did not return" when the object
// lives longer than Seconds: a step that hangs fails at once rather than
// holding the run until the test's time-out.
class Watchdog {
 public:
  explicit Watchdog(int Seconds, std::string What = "the step");
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace qtest

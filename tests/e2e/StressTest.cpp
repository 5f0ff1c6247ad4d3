// Random start, pause, resume, stop and free over four task slots, from the
// main thread, while the tasks run on their own threads: every task reports
// its end exactly once, nothing hangs, and once every task is freed the
// process holds the threads and open files it held before. The number of
// task lives is QUILLON_E2E_CYCLES (40 by default; the sanitizer runs ask
// for 200). A step that does not return within QUILLON_E2E_HANG_SECONDS
// (120) is taken for a hang: the last steps are printed and the program
// aborts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "E2ESupport.h"
#include "FFLogWorker.h"
#include "TestSupport.h"

using namespace quillon;

namespace e2e {
namespace {

size_t Entries(const char *dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Aborts the program with the last steps when a step takes too long.
class HangGuard {
 public:
  explicit HangGuard(int seconds) : limit_(seconds), thread_([this] { Watch(); }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  void Step(std::string what) {
    std::lock_guard<std::mutex> lk(lock_);
    steps_.push_back(std::move(what));
    if (steps_.size() > 24) steps_.pop_front();
    ++count_;
    cond_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lk(lock_);
    while (!done_) {
      const uint64_t seen = count_;
      if (cond_.wait_for(lk, std::chrono::seconds(limit_), [&] { return done_ || count_ != seen; })) continue;
      std::fprintf(stderr, "no step returned for %d s; the last steps (the last one hangs):\n", limit_);
      for (const std::string &s : steps_) std::fprintf(stderr, "  %s\n", s.c_str());
      std::abort();
    }
  }

  const int limit_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::string> steps_;
  uint64_t count_ = 0;
  bool done_ = false;
  std::thread thread_;
};

std::vector<std::string> Line(int which, const std::string &out) {
  const std::string &mkv = qtest::Media::Mkv();
  switch (which) {
    case 0:
      return {"-i", mkv, "-c", "copy", "-y", out + ".mp4"};
    case 1:
      return {"-i", mkv, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-y", out + ".mkv"};
    case 2:
      return {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-vf", "scale=160:120,hflip", "-c:v",
              "mpeg4", "-f", "framecrc", "-y", out + ".crc"};
    default:
      return {"-stream_loop", "1", "-i", mkv, "-filter_complex", "[0:v]split[a][b];[b]scale=80:60[s];[a][s]overlay[v]",
              "-map", "[v]", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "flac", "-y", out + ".mkv"};
  }
}

struct Slot {
  std::unique_ptr<TCustomFFmpeg> task;
  std::shared_ptr<std::atomic<int>> ends;
  bool reported = false;  // started or stopped: its end is reported once
  std::string name;
};

TEST(Stress, RandomStartPauseResumeStopOverFourTasks) {
  const int cycles = EnvInt("QUILLON_E2E_CYCLES", 40);
  qtest::TempDir tmp;
  (void)qtest::Media::Mkv();
  // Stopped tasks complain of outputs cut short; only the count matters.
  std::atomic<int> errors{0};
  const TLogEvent shown = FFLogger->OnLog();
  FFLogger->SetOnLog([&errors](TObject *, int, TLogLevel level, const std::string &) {
    if (level <= llError) errors.fetch_add(1);
  });
  // A first task makes the process-wide pieces that live until the end, and
  // the log worker's thread starts with the first line delivered
  // asynchronously, as stopped tasks deliver theirs.
  ASSERT_TRUE(RunToEnd(Line(1, tmp.File("warm"))));
  {
    TLogAsyncScope async;
    FFLogger->Log(nullptr, llError, "warming up");
  }
  const size_t threads = Entries("/proc/self/task"), files = Entries("/proc/self/fd");

  std::mt19937 rng = Rng(4);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  Slot slots[4];
  int begun = 0, steps = 0;
  {
    HangGuard guard(EnvInt("QUILLON_E2E_HANG_SECONDS", 120));
    auto free = [&](Slot &s) {
      guard.Step(s.name + ": free");
      s.task.reset();
      EXPECT_EQ(s.ends->load(), s.reported ? 1 : 0) << s.name;
      s = Slot();
    };
    while (begun < cycles) {
      Slot &s = slots[pick(4)];
      ++steps;
      if (!s.task) {
        const int which = pick(4);
        s.name = "task " + std::to_string(begun) + " (line " + std::to_string(which) + ")";
        guard.Step(s.name + ": parse");
        s.task = Parsed(Line(which, tmp.File("slot" + std::to_string(&s - slots))));
        ASSERT_TRUE(s.task);
        s.ends = std::make_shared<std::atomic<int>>(0);
        s.task->SetOnTerminate([ends = s.ends](TObject *) { ends->fetch_add(1); });
        ++begun;
        const int r = pick(20);
        if (r == 0) {
          free(s);  // never started nor stopped
        } else if (r == 1) {
          const bool wait = pick(2);
          guard.Step(s.name + (wait ? ": stop and wait before the start" : ": stop before the start"));
          s.task->Stop(wait);
          s.reported = true;
        } else {
          guard.Step(s.name + ": start");
          s.task->Start(true);
          s.reported = true;
        }
      } else {
        switch (pick(10)) {
          case 0:
          case 1:
            guard.Step(s.name + ": pause");
            s.task->Pause();
            break;
          case 2:
          case 3:
            guard.Step(s.name + ": resume");
            s.task->Resume();
            break;
          case 4:
            guard.Step(s.name + ": stop");
            s.task->Stop(false);
            break;
          case 5:
            guard.Step(s.name + ": stop and wait");
            s.task->Stop(true);
            EXPECT_EQ(s.ends->load(), 1) << s.name;
            break;
          case 6:
            free(s);  // running, paused or ended
            break;
          default:
            if (s.ends->load() > 0) free(s);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pick(5000)));
    }
    for (Slot &s : slots)
      if (s.task) free(s);
  }
  FFLogger->SetOnLog(shown);
  std::printf("%d tasks in %d steps; %d error lines logged\n", begun, steps, errors.load());
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), files);
}

}  // namespace
}  // namespace e2e

// Whole command lines run through the engine and controlled while they run:
// a stop at a random instant leaves an output that ffprobe reads (or, when
// it came before the header, no file); pauses in the middle change no output
// byte; four different command lines side by side in one process write what
// each writes alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "E2ESupport.h"
#include "TestSupport.h"

using namespace quillon;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the end notifications of the tasks it is attached to.
class Ends {
 public:
  void Attach(TCustomFFmpeg &task) {
    task.SetOnTerminate([this](TObject *) {
      std::lock_guard<std::mutex> lk(lock_);
      ++count_;
      cond_.notify_all();
    });
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lk(lock_);
    cond_.wait(lk, [&] { return count_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  int count_ = 0;
};

// Runs the line to its end in the foreground and returns the wall time it
// took, the scale of the random instants of a run of the same line.
Clock::duration TimedRun(const std::vector<std::string> &args) {
  const auto t0 = Clock::now();
  EXPECT_TRUE(RunToEnd(args));
  return Clock::now() - t0;
}

std::chrono::microseconds Uniform(std::mt19937 &rng, Clock::duration upTo) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(upTo).count();
  return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(us, 1))(rng));
}

bool IsPrefix(const std::vector<std::string> &part, const std::vector<std::string> &whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// ---------------------------------------------------------------------------
// Stop at a random instant.

struct StopCase {
  const char *name;
  const char *ext;
  std::vector<std::string> (*args)(const std::string &out);
  bool copies;  // stream copy: a stopped output holds a prefix of every stream
};

std::ostream &operator<<(std::ostream &os, const StopCase &c) { return os << c.name; }

const StopCase kStopCases[] = {
    {"X264ToMp4", "mp4",
     [](const std::string &out) -> std::vector<std::string> {
       return {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=6", "-c:v", "libx264", "-preset",
               "veryfast", "-y", out};
     },
     false},
    {"MkvRemux", "mkv",
     [](const std::string &out) -> std::vector<std::string> { return {"-i", LongMkv(), "-c", "copy", "-y", out}; },
     true},
};

class StopAtRandom : public ::testing::TestWithParam<StopCase> {
 protected:
  qtest::TempDir tmp_;
};

TEST_P(StopAtRandom, LeavesAReadableFileOrNone) {
  const StopCase &c = GetParam();
  const std::string ext = std::string(".") + c.ext;
  const std::string full = tmp_.File("full" + ext);
  const auto wall = TimedRun(c.args(full));
  const Probe whole = ProbeFile(full);
  ASSERT_TRUE(whole.readable) << whole.error;

  std::mt19937 rng = Rng(c.copies ? 1 : 2);
  const int stops = EnvInt("QUILLON_E2E_STOPS", 6);
  int finished = 0, noFile = 0, cut = 0;
  for (int i = 0; i <= stops; i++) {
    // The first stop comes right after the start, before any header.
    const auto delay = i == 0 ? std::chrono::microseconds(0) : Uniform(rng, wall * 6 / 5);
    const std::string out = tmp_.File("stop" + std::to_string(i) + ext);
    SCOPED_TRACE("stop " + std::to_string(i) + " after " + std::to_string(delay.count()) + " us");
    bool done;
    {
      auto task = Parsed(c.args(out));
      ASSERT_TRUE(task);
      task->Start(true);
      std::this_thread::sleep_for(delay);
      task->Stop(true);
      EXPECT_TRUE(task->Terminated());
      EXPECT_FALSE(task->ExceptionOccurred()) << task->ExceptionMsg();
      done = task->Finished();
    }
    if (!std::filesystem::exists(out)) {
      // Only an output that never got its header goes away.
      EXPECT_FALSE(done) << "a finished task left no file";
      ++noFile;
      continue;
    }
    done ? ++finished : ++cut;
    const Probe p = ProbeFile(out);
    ASSERT_TRUE(p.readable) << out << ": " << p.error;
    EXPECT_EQ(DecodeErrors(out), "");
    // The trailer was written: the container knows its own length.
    if (!p.packets.empty()) {
      EXPECT_NEAR(p.duration, p.end, 0.1);
    }
    if (c.copies) {
      for (const auto &[stream, packets] : p.packets) {
        EXPECT_TRUE(IsPrefix(packets, whole.packets.at(stream)))
            << "stream " << stream << ": " << packets.size() << " packets that are not the first ones of the full run";
      }
    }
  }
  std::printf("%s: %d finished, %d stopped with a file, %d stopped before the header (run of %lld ms)\n", c.name,
              finished, cut, noFile,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
}

INSTANTIATE_TEST_SUITE_P(E2E, StopAtRandom, ::testing::ValuesIn(kStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A task stopped before it started never writes anything: the empty file
// its parsing created is gone once the task is freed.
TEST(StopBeforeStart, LeavesNoFile) {
  qtest::TempDir tmp;
  const std::string out = tmp.File("never.mp4");
  Ends ends;
  {
    auto task = Parsed({"-i", LongMkv(), "-c", "copy", "-y", out});
    ASSERT_TRUE(task);
    ends.Attach(*task);
    task->Stop(true);
    ends.WaitFor(1);
    EXPECT_FALSE(task->Finished());
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// ---------------------------------------------------------------------------
// Pause and resume in the middle of a run.

struct PauseCase {
  const char *name;
  const char *ext;
  std::vector<std::string> (*args)(const std::string &out);
};

std::ostream &operator<<(std::ostream &os, const PauseCase &c) { return os << c.name; }

const PauseCase kPauseCases[] = {
    // Encoders and filters keep draining their queues while the source waits.
    // x264's macroblock tree reads memory it never wrote, so that its output
    // depends on what the process's heap held before (the tool's too); without
    // it the output is a function of the input alone, as a byte compare needs.
    {"X264AacToMp4", "mp4",
     [](const std::string &out) -> std::vector<std::string> {
       return {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i",
               "sine=frequency=500:duration=8", "-vf", "hflip", "-c:v", "libx264", "-threads", "1", "-x264-params",
               "mbtree=0", "-c:a", "aac", "-bitexact", "-y", out};
     }},
    // The read-rate clock leaves the paused time out.
    {"PacedMkvRemux", "mkv",
     [](const std::string &out) -> std::vector<std::string> {
       return {"-readrate", "40", "-i", LongMkv(), "-c", "copy", "-bitexact", "-y", out};
     }},
};

class PauseResume : public ::testing::TestWithParam<PauseCase> {
 protected:
  qtest::TempDir tmp_;
};

TEST_P(PauseResume, ChangesNoOutputByte) {
  const PauseCase &c = GetParam();
  const std::string ext = std::string(".") + c.ext;
  const std::string straight = tmp_.File("straight" + ext), paused = tmp_.File("paused" + ext);
  const auto wall = TimedRun(c.args(straight));

  std::mt19937 rng = Rng(3);
  Ends ends;
  int landed = 0;
  {
    auto task = Parsed(c.args(paused));
    ASSERT_TRUE(task);
    ends.Attach(*task);
    task->Start(true);
    // Three pauses, each held a while, spread over the first half of a
    // run's length.
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(Uniform(rng, wall / 6));
      task->Pause();
      if (task->Paused() == 1) ++landed;
      task->Pause();  // a second pause changes nothing
      std::this_thread::sleep_for(std::chrono::milliseconds(20) + Uniform(rng, std::chrono::milliseconds(80)));
      task->Resume();
      task->Resume();
    }
    ends.WaitFor(1);
    EXPECT_TRUE(task->Finished()) << task->LastErrMsg();
  }
  EXPECT_GT(landed, 0) << "the run ended before its first pause";
  const std::string a = qtest::ReadFile(straight), b = qtest::ReadFile(paused);
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << a.size() << " bytes straight against " << b.size() << " with pauses";
}

INSTANTIATE_TEST_SUITE_P(E2E, PauseResume, ::testing::ValuesIn(kPauseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Four different command lines in one process.

TEST(SideBySide, FourLinesWriteWhatEachWritesAlone) {
  using Line = std::vector<std::string> (*)(const std::string &dir);
  const Line lines[] = {
      [](const std::string &dir) -> std::vector<std::string> {  // no macroblock tree: see above
        return {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx264", "-threads", "1",
                "-x264-params", "mbtree=0", "-bitexact", "-y", dir + "/x264.mp4"};
      },
      [](const std::string &dir) -> std::vector<std::string> {
        return {"-i", LongMkv(), "-c", "copy", "-bitexact", "-y", dir + "/remux.mp4"};
      },
      [](const std::string &dir) -> std::vector<std::string> {
        return {"-i", qtest::Media::Mkv(), "-vf", "scale=160:90,hflip", "-af", "aresample=22050", "-f", "framemd5",
                "-y", dir + "/decoded.md5"};
      },
      [](const std::string &dir) -> std::vector<std::string> {
        return {"-i", qtest::Media::Mkv(), "-filter_complex",
                "[0:v]scale=80:60,split[a][b];[a]palettegen[p];[b][p]paletteuse", "-bitexact", "-y",
                dir + "/palette.gif"};
      },
  };
  qtest::TempDir tmp;
  const std::filesystem::path alone = tmp.Path() / "alone", together = tmp.Path() / "together";
  std::filesystem::create_directory(alone);
  std::filesystem::create_directory(together);
  for (Line line : lines) ASSERT_TRUE(RunToEnd(line(alone.string())));

  Ends ends;
  std::vector<std::unique_ptr<TCustomFFmpeg>> tasks;
  for (Line line : lines) {
    tasks.push_back(Parsed(line(together.string())));
    ASSERT_TRUE(tasks.back());
    ends.Attach(*tasks.back());
  }
  for (auto &t : tasks) t->Start(true);
  ends.WaitFor(static_cast<int>(tasks.size()));
  for (auto &t : tasks) EXPECT_TRUE(t->Finished()) << t->LastErrMsg();
  tasks.clear();

  for (const auto &e : std::filesystem::directory_iterator(alone)) {
    const std::string name = e.path().filename().string();
    const std::string a = qtest::ReadFile(e.path().string()), b = qtest::ReadFile((together / name).string());
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == b) << name << ": " << a.size() << " bytes alone against " << b.size() << " side by side";
  }
}

}  // namespace
}  // namespace e2e

// Pipe and FIFO inputs whose writer stops writing: the read time-out ends
// the open and the run, and a stop ends the run at once, whether the writer
// stalls after a few bytes, before any, or never comes. A pipe written to
// its end reads exactly like the file it carries.
//
// Every wait on the engine runs under a watchdog: when the engine is stuck,
// the watchdog lets the writer go (the pipe then ends), so that a failure is
// reported instead of hanging the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVUtilStubs.h"
#include "BlockedWait.h"
#include "EngineSupport.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "IOThreadMask.h"
#include "LogWorkerCapture.h"
#include "QuoteArgument.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using Clock = std::chrono::steady_clock;
using qtest::CommandLine;
using std::chrono::milliseconds;

// A 10 s MPEG transport stream (a format that a pipe carries), made once.
struct Clip {
  qtest::TempDir dir;
  std::string file, bytes;
  Clip() {
    file = dir.File("clip.ts");
    EXPECT_TRUE(qtest::FFmpegSucceeds(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-c:v", "mpeg2video", "-q:v", "4", file}));
    bytes = qtest::ReadFile(file);
  }
};

const Clip &TheClip() {
  static Clip clip;
  return clip;
}

// The writing end of a pipe or FIFO: it writes the first `stall_at` bytes of
// data, then holds its end open, writing nothing, until Release; then it
// writes the rest when `finish` is set, and closes. For a FIFO it opens its
// end once a reader has opened the other one (without a reader it keeps
// trying), so that it never blocks where Release cannot reach it.
class Writer {
 public:
  // A FIFO writer; a null data makes one that never comes.
  Writer(std::string fifo, const std::string *data, size_t stall_at, bool finish)
      : fifo_(std::move(fifo)), data_(data), stall_at_(stall_at), finish_(finish) {
    if (data_) thread_ = std::thread([this] { Run(-1); });
  }
  // A writer of an anonymous pipe whose reading end is ReadEnd().
  Writer(const std::string *data, size_t stall_at, bool finish) : data_(data), stall_at_(stall_at), finish_(finish) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the reading end stays as it is
    read_end_ = fds[0];
    thread_ = std::thread([this, w = fds[1]] { Run(w); });
  }
  ~Writer() {
    Release();
    if (thread_.joinable()) thread_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }
  int ReadEnd() const { return read_end_; }

  // Lets a stalled writer go on (and one that never came, open and close).
  void Release() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      released_ = true;
    }
    cond_.notify_all();
    if (!data_ && !fifo_.empty()) {
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  bool Released() {
    std::lock_guard<std::mutex> lk(lock_);
    return released_;
  }
  // Writes data[from, to) unless released first (finish writes regardless).
  bool Write(int fd, size_t from, size_t to, bool until_release) {
    while (from < to) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) {
        if (until_release && Released()) return false;
        continue;
      }
      if (p.revents & (POLLERR | POLLHUP)) return false;
      const ssize_t n = ::write(fd, data_->data() + from, to - from);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) return false;
      from += size_t(n);
    }
    return true;
  }
  void Run(int fd) {
    // A reader that closes between the poll and the write (a filter graph
    // parsed once to learn its pads, say) must fail the write, not end the
    // test program.
    const TIOThreadMask no_sigpipe;
    while (fd < 0) {
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) break;
      if (Released()) return;
      std::this_thread::sleep_for(milliseconds(5));
    }
    const size_t stall = std::min(stall_at_, data_->size());
    if (Write(fd, 0, stall, true) && stall < data_->size()) {
      std::unique_lock<std::mutex> lk(lock_);
      cond_.wait(lk, [&] { return released_; });
      lk.unlock();
      if (finish_) Write(fd, stall, data_->size(), false);
    }
    ::close(fd);
  }

  std::string fifo_;
  const std::string *data_;
  size_t stall_at_;
  bool finish_;
  int read_end_ = -1;
  std::mutex lock_;
  std::condition_variable cond_;
  bool released_ = false;
  std::thread thread_;
};

// Runs body; when it has not returned after `limit`, lets the writer go so
// that it can. Returns how long body took, or fails when it needed the rescue.
Clock::duration Watched(Writer &writer, Clock::duration limit, const std::function<void()> &body) {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
  bool rescued = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(lock);
    if (!cond.wait_for(lk, limit, [&] { return done; })) {
      rescued = true;
      lk.unlock();
      writer.Release();
    }
  });
  const auto t0 = Clock::now();
  body();
  const auto took = Clock::now() - t0;
  {
    std::lock_guard<std::mutex> lk(lock);
    done = true;
  }
  cond.notify_all();
  watchdog.join();
  EXPECT_FALSE(rescued) << "stuck until the writer went away";
  return took;
}

// Waits, serving the main-thread queue meanwhile (the log lines of a run
// are delivered through it), until done or `limit` has passed.
void Serve(
    Clock::duration limit, const std::function<bool()> &done = [] { return false; }) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) CheckSynchronize(10);
}

bool Has(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

enum Kind { kFifo, kFifoWithoutWriter, kPipe };

const char *Name(Kind kind) { return kind == kFifo ? "FIFO" : kind == kPipe ? "pipe" : "FIFO without a writer"; }

class PipeInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    TheClip();
  }
  void SetUp() override {
    FFLogger->SetLogLevel(llInfo);
    fifo_ = tmp_.File("in.fifo");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  // A writer of that kind for the clip, and the input name to read it by.
  std::unique_ptr<Writer> MakeWriter(Kind kind, size_t stall_at, bool finish, std::string *input) {
    const std::string &bytes = TheClip().bytes;
    switch (kind) {
      case kFifo:
        *input = fifo_;
        return std::make_unique<Writer>(fifo_, &bytes, stall_at, finish);
      case kFifoWithoutWriter:
        *input = "file:" + fifo_;
        return std::make_unique<Writer>(fifo_, nullptr, 0, false);
      case kPipe: {
        auto w = std::make_unique<Writer>(&bytes, stall_at, finish);
        *input = "pipe:" + std::to_string(w->ReadEnd());
        return w;
      }
    }
    return nullptr;
  }

  qtest::TempDir tmp_;
  std::string fifo_;
};

// A writer that stalls within the first bytes (or never comes) holds the
// probe: the read time-out ends the open with its error.
TEST_F(PipeInputTest, ReadTimeOutEndsTheOpen) {
  for (const Kind kind : {kFifo, kFifoWithoutWriter, kPipe}) {
    SCOPED_TRACE(Name(kind));
    std::string input;
    auto writer = MakeWriter(kind, 1000, false, &input);
    auto ff = std::make_unique<TCustomFFmpeg>();
    ff->Fsch = sch_alloc(ff.get());
    ASSERT_NE(ff->Fsch, nullptr);
    ff->FReadTimeout = 300;

    qtest::LogWorkerCapture said;
    int ret = 0;
    const auto took = Watched(*writer, std::chrono::seconds(10), [&] {
      ret = qtest::OpenInputs(ff.get(), {"-i", input});
    });
    EXPECT_EQ(ret, AVERROR_EXIT);
    EXPECT_TRUE(Has(said.Lines(), "Error opening input: " + print_error(AVERROR_EXIT)));
    EXPECT_TRUE(Has(said.Lines(), "connecting/reading timeout"));
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// A writer that stalls in the middle of a run: a stop ends the run at once
// (the read time-out is far off), and without a stop the time-out ends the
// input like its end, so that the run finishes with what came.
TEST_F(PipeInputTest, StopOrReadTimeOutEndsTheRun) {
  for (const Kind kind : {kFifo, kPipe})
    for (const bool stop : {true, false}) {
      SCOPED_TRACE(std::string(Name(kind)) + (stop ? ", stop" : ", time-out"));
      std::string input;
      auto writer = MakeWriter(kind, TheClip().bytes.size() * 3 / 4, false, &input);
      const std::string out = tmp_.File(stop ? "stopped.ts" : "timed-out.ts");
      auto task = std::make_unique<TCustomFFmpeg>();
      task->FReadTimeout = stop ? 30000 : 500;
      qtest::LogWorkerCapture said;
      ASSERT_GE(task->ParseOptions(CommandLine({"-i", input, "-c", "copy", "-y", out})), 0) << task->LastErrMsg();

      Watched(*writer, std::chrono::seconds(15), [&] {
        task->Start(true);
        // The run has read what was written and waits for more.
        ASSERT_TRUE(qtest::WaitPolling(POLLIN));
        const auto t0 = Clock::now();
        if (stop) {
          task->Stop(true);
          EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        } else {
          Serve(std::chrono::seconds(20), [&] { return task->Terminated(); });
          EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        }
      });
      EXPECT_TRUE(task->Terminated());
      EXPECT_EQ(task->Finished(), !stop) << task->LastErrMsg();
      EXPECT_TRUE(Has(said.Lines(), stop ? "reading broken" : "connecting/reading timeout")) << said.Text();
      task.reset();
      EXPECT_NE(qtest::RunFFprobe({"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out}), "");
    }
}

// A filter that reads its own input (movie=) from a FIFO whose writer stalls
// in the middle of a run: the filter's file has no callback of its own, and
// the thread that runs the filter lends it the task's (a filter graph's, or
// the demuxer's of a lavfi input); a stop ends the run at once.
TEST_F(PipeInputTest, AStopEndsAFiltersOwnStalledInput) {
  for (const bool lavfi : {true, false}) {
    SCOPED_TRACE(lavfi ? "-f lavfi -i movie=" : "-filter_complex movie=");
    std::string input;
    auto writer = MakeWriter(kFifo, TheClip().bytes.size() * 3 / 4, false, &input);
    auto task = std::make_unique<TCustomFFmpeg>();
    task->FReadTimeout = 0;
    qtest::LogWorkerCapture said;
    // One decoding thread: FFmpeg's slice threads hand their work back
    // through atomics that ThreadSanitizer does not see in its libraries.
    const std::string movie = "movie=" + input + ":dec_threads=1";
    const std::vector<std::string> in = lavfi ? std::vector<std::string>{"-f", "lavfi", "-i", movie}
                                              : std::vector<std::string>{"-filter_complex", movie};
    std::vector<std::string> args = in;
    args.insert(args.end(), {"-f", "null", "-"});
    ASSERT_GE(task->ParseOptions(CommandLine(args)), 0) << task->LastErrMsg();
    const auto took = Watched(*writer, std::chrono::seconds(15), [&] {
      task->Start(true);
      ASSERT_TRUE(qtest::WaitPolling(POLLIN));
      task->Stop(true);
    });
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(Has(said.Lines(), "reading broken")) << said.Text();
  }
}

// A task freed while its pipe stalls stops and waits in its destructor: the
// stalled read waits on the pipe in short slices and asks the task's read
// callback between them, which ends it once the stop is made.
TEST_F(PipeInputTest, FreeingAStalledTaskReturns) {
  for (const Kind kind : {kFifo, kPipe}) {
    SCOPED_TRACE(Name(kind));
    std::string input;
    auto writer = MakeWriter(kind, TheClip().bytes.size() * 3 / 4, false, &input);
    auto task = std::make_unique<TCustomFFmpeg>();
    ASSERT_GE(task->ParseOptions(CommandLine({"-i", input, "-c", "copy", "-f", "null", "/dev/null"})), 0)
        << task->LastErrMsg();
    const auto took = Watched(*writer, std::chrono::seconds(15), [&] {
      task->Start(true);
      ASSERT_TRUE(qtest::WaitPolling(POLLIN));
      task.reset();
    });
    EXPECT_LT(took, std::chrono::seconds(8));
  }
}

// Written to its end, the pipe gives what the file gives.
TEST_F(PipeInputTest, WholePipeReadsLikeTheFile) {
  auto run = [&](const std::string &input, const std::string &out) {
    auto task = std::make_unique<TCustomFFmpeg>();
    ASSERT_GE(task->ParseOptions(CommandLine({"-i", input, "-c", "copy", "-f", "framecrc", "-y", out})), 0)
        << task->LastErrMsg();
    task->Start(false);
    EXPECT_TRUE(task->Finished()) << task->LastErrMsg();
  };
  const std::string from_file = tmp_.File("file.crc"), from_pipe = tmp_.File("pipe.crc");
  run(TheClip().file, from_file);
  EXPECT_FALSE(qtest::ReadFile(from_file).empty());
  for (const Kind kind : {kFifo, kPipe}) {
    SCOPED_TRACE(Name(kind));
    std::string input;
    auto writer = MakeWriter(kind, TheClip().bytes.size(), true, &input);
    Watched(*writer, std::chrono::seconds(30), [&] { run(input, from_pipe); });
    EXPECT_EQ(qtest::ReadFile(from_pipe), qtest::ReadFile(from_file));
  }
}

}  // namespace
}  // namespace quillon

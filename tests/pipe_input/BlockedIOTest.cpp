// Every open, read and write that a task makes on a pipe, a FIFO or a
// descriptor, itself or through FFmpeg, ends on the task's time-out for its
// direction and on a stop, whatever the path that reaches it (outputs,
// -progress, -attach, protocol options, cache:, async:, fd:, a concat list,
// a filter's own input); a write to a regular file never ends by a stop; a
// reader that goes away fails the write with EPIPE instead of killing the
// process; and the host's own signals and pipe I/O stay its own.
//
// Each case runs under a watchdog: when the engine is stuck, the watchdog
// lets the peer go (closes its end, or opens the other end of a FIFO that
// nobody opens), so that a failure is reported instead of hanging the
// program. A case waits for the observable state it tests (a thread of the
// process waiting on the peer in poll()) before it stops the task; in a
// process that is not dumpable, where /proc hides its threads from every
// user but root, it tells the same state from the peer's side (a full
// output pipe, a FIFO whose other end has been opened).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "BlockedWait.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "PipePeers.h"
#include "QuoteArgument.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// A host that reads SIGRTMAX through signalfd blocks it in every thread: here
// before main, so that every thread of the program inherits the block.
const bool kRtMaxBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMAX);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

using qtest::FifoPeer;
using qtest::Peer;
using qtest::PipePeer;
using qtest::Watched;

using Clock = std::chrono::steady_clock;
using qtest::BackgroundParse;
using qtest::CommandLine;
using qtest::Has;
using qtest::Join;
using std::chrono::milliseconds;
using std::chrono::seconds;

class BlockedIOTest : public qtest::IOTaskTest {
 protected:
  qtest::TempDir tmp_;
};

const std::vector<std::string> kLiveVideo = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25"};

// Command lines whose open waits on its peer in ParseOptions.
struct OpenCase {
  const char *name;
  bool write;
  std::function<std::unique_ptr<Peer>(const std::string &fifo)> peer;
  std::function<std::vector<std::string>(const std::string &name, const std::string &dir)> args;
  // What the parse fails with at once when nothing waits (the open of a
  // FIFO for reading does not wait for a writer).
  const char *fails_at_once = nullptr;
};

std::vector<OpenCase> OpenCases() {
  const auto absent = [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kAbsent); };
  return {
      {"output FIFO without a reader", true, absent,
       [](const std::string &n, const std::string &) {
         return Join(kLiveVideo, {"-c:v", "mpeg2video", "-f", "mpegts", "-y", n});
       }},
      {"-progress to a FIFO without a reader", true, absent,
       [](const std::string &n, const std::string &) {
         return Join({"-progress", n}, {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-f", "null", "-"});
       }},
      {"input FIFO without a writer, with a protocol option", false,
       [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kAbsent, "file:"); },
       [](const std::string &n, const std::string &) {
         return std::vector<std::string>{"-seekable", "0", "-i", n, "-f", "null", "-"};
       }},
      {"-attach of a FIFO without a writer", false, absent,
       [](const std::string &n, const std::string &d) {
         return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-attach", n,
                                         "-metadata:s:t", "mimetype=text/plain", "-c:v", "mpeg4", "-y",
                                         d + "/out.mkv"};
       },
       "Could not get size of the attachment"},
      {"a concat list naming a FIFO without a writer", false, absent,
       [](const std::string &n, const std::string &d) {
         const std::string list = d + "/list.txt";
         std::FILE *f = std::fopen(list.c_str(), "w");
         if (f) {
           std::fprintf(f, "file '%s'\n", n.c_str());
           std::fclose(f);
         }
         return std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", list, "-f", "null", "-"};
       }},
      {"a filter's own input, a FIFO without a writer", false, absent,
       [](const std::string &n, const std::string &) {
         return std::vector<std::string>{"-f", "lavfi", "-i", "movie=" + n, "-f", "null", "-"};
       }},
  };
}

// An open that waits on its peer in ParseOptions ends with its direction's
// time-out, its text, and "Immediate exit requested"; the task records that
// a callback ended it (a parse that only shows something records nothing).
// An attachment must have a size: a FIFO fails at once.
TEST_F(BlockedIOTest, OpensEndOnTheirTimeOut) {
  for (const OpenCase &c : OpenCases()) {
    SCOPED_TRACE(c.name);
    qtest::TempDir dir;
    auto peer = c.peer(dir.File("f"));
    auto task = Task(c.write ? 30000 : 400, c.write ? 400 : 30000);
    qtest::LogWorkerCapture said;
    int ret = 0;
    const auto t0 = Clock::now();
    Watched(*peer, seconds(15), [&] { ret = task->ParseOptions(CommandLine(c.args(peer->Name(), dir.Path().string()))); });
    EXPECT_LT(ret, 0);
    if (c.fails_at_once) {
      // Its own error, not the 400 ms time-out, whatever the machine's load.
      EXPECT_TRUE(Has(said.Text(), c.fails_at_once)) << said.Text();
      EXPECT_FALSE(Has(said.Text(), "timeout")) << said.Text();
      continue;
    }
    EXPECT_GE(Clock::now() - t0, milliseconds(400));
    EXPECT_TRUE(Has(said.Text(), c.write ? "connecting/writing timeout" : "connecting/reading timeout"))
        << said.Text();
    EXPECT_TRUE(Has(task->LastErrMsg(), print_error(AVERROR_EXIT))) << task->LastErrMsg();
    EXPECT_TRUE(task->FInterrupted.load());
  }
  auto shows = Task(400, 400);
  EXPECT_EQ(shows->ParseOptions("-version"), AVERROR_EXIT);
  EXPECT_FALSE(shows->FInterrupted.load());
}

// The same opens, with the time-outs off, end on a stop that comes while
// they wait (an open for writing included), from another thread.
TEST_F(BlockedIOTest, OpensEndOnAStop) {
  for (const OpenCase &c : OpenCases()) {
    if (c.fails_at_once) continue;
    SCOPED_TRACE(c.name);
    qtest::TempDir dir;
    auto peer = c.peer(dir.File("f"));
    auto task = Task(0, 0);
    qtest::LogWorkerCapture said;
    int ret = 0;
    Clock::duration took{};
    Watched(*peer, seconds(15), [&] {
      BackgroundParse parse(*task, CommandLine(c.args(peer->Name(), dir.Path().string())));
      // A read waits in poll(); a FIFO's open for writing tries again at
      // intervals until a reader comes.
      EXPECT_TRUE(qtest::WaitFor([&] {
        return parse.Tid() &&
               qtest::ThreadIn(parse.Tid(), {qtest::kSysPoll, qtest::kSysPpoll, qtest::kSysNanosleep,
                                             qtest::kSysClockNanosleep});
      }));
      const auto t0 = Clock::now();
      task->Stop(false);
      ret = parse.Join();
      took = Clock::now() - t0;
    });
    EXPECT_LT(ret, 0);
    EXPECT_LT(took, seconds(8));
    EXPECT_TRUE(Has(said.Text(), c.write ? "writing broken" : "reading broken")) << said.Text();
    EXPECT_TRUE(task->FInterrupted.load());
  }
}

// A run whose reads or writes wait on an idle peer: a stop ends it at once
// (the time-outs are far off), and so does freeing the task; without a stop
// the direction's time-out ends it.
TEST_F(BlockedIOTest, StalledRunsEndOnAStopOrTheirTimeOut) {
  struct Case {
    const char *name;
    bool write;
    std::function<std::unique_ptr<Peer>(const std::string &fifo)> peer;
    std::function<std::vector<std::string>(Peer &, const std::string &dir)> args;
    // The write clock is the task's: -progress waits on its peer while the
    // output's writes go on, so only a stop ends it.
    bool times_out = true;
  };
  const auto mpegts_to = [](const std::string &n) {
    return Join(kLiveVideo, {"-c:v", "mpeg2video", "-f", "mpegts", "-y", n});
  };
  const auto null_of = [](std::vector<std::string> in) { return Join(std::move(in), {"-f", "null", "-"}); };
  const Case cases[] = {
      {"output FIFO, reader stalls", true,
       [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kIdleReader); },
       [&](Peer &p, const std::string &) { return mpegts_to(p.Name()); }},
      {"output pipe:N, reader stalls", true, [](const std::string &) { return std::make_unique<PipePeer>(true); },
       [&](Peer &p, const std::string &) { return mpegts_to(p.Name()); }},
      {"-progress to pipe:N, reader stalls", true,
       [](const std::string &) { return std::make_unique<PipePeer>(true); },
       [&](Peer &p, const std::string &) {
         return Join({"-stats_period", "0.05", "-progress", p.Name()}, null_of(kLiveVideo));
       },
       false},
      {"input FIFO with -rw_timeout, writer idle", false,
       [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kIdleWriter); },
       [&](Peer &p, const std::string &) {
         return null_of({"-rw_timeout", "60000000", "-f", "mpegts", "-i", p.Name()});
       }},
      {"input FIFO with -blocksize and -protocol_whitelist, writer idle", false,
       [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kIdleWriter); },
       [&](Peer &p, const std::string &) {
         return null_of({"-blocksize", "4096", "-protocol_whitelist", "file,pipe", "-f", "mpegts", "-i", p.Name()});
       }},
      {"cache: of a FIFO, writer idle", false,
       [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kIdleWriter, "cache:"); },
       [&](Peer &p, const std::string &) { return null_of({"-f", "mpegts", "-i", p.Name()}); }},
      {"async: of a FIFO, writer idle", false,
       [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kIdleWriter, "async:"); },
       [&](Peer &p, const std::string &) { return null_of({"-f", "mpegts", "-i", p.Name()}); }},
      {"-fd N -i fd:, writer idle", false, [](const std::string &) { return std::make_unique<PipePeer>(false); },
       [&](Peer &p, const std::string &) {
         return null_of({"-fd", std::to_string(static_cast<PipePeer &>(p).EngineEnd()), "-f", "mpegts", "-i", "fd:"});
       }},
  };
  // Writes wait in the run; reads wait while the input is probed, in
  // ParseOptions, which a stop from another thread ends.
  enum End { kStop, kFree, kTimeOut };
  for (const Case &c : cases)
    for (const End end : {kStop, kFree, kTimeOut}) {
      // An input's reads are probed in ParseOptions: nothing to free there.
      if ((!c.write && end == kFree) || (end == kTimeOut && !c.times_out)) continue;
      SCOPED_TRACE(std::string(c.name) + (end == kStop ? ", stop" : end == kFree ? ", free" : ", time-out"));
      qtest::TempDir dir;
      auto peer = c.peer(dir.File("f"));
      const int timeout = end == kTimeOut ? 500 : 60000;
      auto task = Task(c.write ? 60000 : timeout, c.write ? timeout : 60000);
      const std::string line = CommandLine(c.args(*peer, dir.Path().string()));
      qtest::LogWorkerCapture said;
      Clock::duration took{};
      Watched(*peer, seconds(20), [&] {
        if (!c.write) {
          std::atomic<bool> parsed{false};
          std::thread parse([&] {
            EXPECT_LT(task->ParseOptions(line), 0);
            parsed.store(true);
          });
          const bool blocked = qtest::WaitPolling(POLLIN);
          EXPECT_TRUE(blocked);
          const auto t0 = Clock::now();
          if (end == kStop && blocked) task->Stop(false);
          // The parse logs through this (the main) thread's queue.
          while (!parsed.load()) CheckSynchronize(10);
          parse.join();
          took = Clock::now() - t0;
          return;
        }
        ASSERT_GE(task->ParseOptions(line), 0) << task->LastErrMsg();
        task->Start(true);
        ASSERT_TRUE(qtest::WaitPolling(POLLOUT));
        const auto t0 = Clock::now();
        if (end == kStop) {
          task->Stop(true);
        } else if (end == kFree) {
          task.reset();
        } else {
          while (!task->Terminated() && Clock::now() - t0 < seconds(15)) CheckSynchronize(10);
          EXPECT_TRUE(task->Terminated());
        }
        took = Clock::now() - t0;
      });
      EXPECT_LT(took, seconds(8));
      if (task && c.write) {
        EXPECT_FALSE(task->Finished());
      }
      const std::string text = said.Text();
      if (end == kTimeOut)
        EXPECT_TRUE(Has(text, c.write ? "connecting/writing timeout" : "connecting/reading timeout")) << text;
      else
        EXPECT_TRUE(Has(text, c.write ? "writing broken" : "reading broken")) << text;
    }
}

// A read that timed out is followed by one that stamps the clock again (a
// probe after an aborted open, say) and waits on the same quiet pipe: the
// second read ends on the new deadline, not at once and not never.
TEST_F(BlockedIOTest, AStampAfterATimeOutArmsTheClockAgain) {
  PipePeer peer(false);
  auto task = Task(1500, 0);
  Watched(peer, seconds(10), [&] {
    for (const int64_t age : {int64_t{1000000}, int64_t{0}}) {
      SCOPED_TRACE(age ? "run out already" : "stamped now");
      AVIOContext *io = nullptr;
      ASSERT_GE(avio_open2(&io, peer.Name().c_str(), AVIO_FLAG_READ, &task->FReadCallback, nullptr), 0);
      task->FLastRead = av_gettime_relative() - age;
      const auto t0 = Clock::now();
      unsigned char byte;
      EXPECT_EQ(avio_read(io, &byte, 1), AVERROR_EXIT);
      const auto took = Clock::now() - t0;
      if (age)
        EXPECT_LT(took, milliseconds(1000));
      else
        EXPECT_GE(took, milliseconds(1500));
      EXPECT_LT(took, seconds(6));
      avio_closep(&io);
    }
  });
}

// A reader that goes away: the write fails with EPIPE, the task ends failed
// with that text, and this process lives on with its signal handling as it
// was.
TEST_F(BlockedIOTest, AReaderThatGoesAwayFailsTheTask) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "pipe:N");
    qtest::TempDir dir;
    std::unique_ptr<Peer> peer;
    if (fifo)
      peer = std::make_unique<FifoPeer>(dir.File("f"), FifoPeer::kIdleReader);
    else
      peer = std::make_unique<PipePeer>(true);
    auto task = Task(60000, 60000);
    qtest::LogWorkerCapture said;
    ASSERT_GE(task->ParseOptions(CommandLine(
                  {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=10", "-c:v", "mpeg2video", "-f", "mpegts", "-y",
                   peer->Name()})),
              0)
        << task->LastErrMsg();
    Watched(*peer, seconds(20), [&] {
      task->Start(true);
      ASSERT_TRUE(qtest::WaitPolling(POLLOUT));
      peer->Release();
      while (!task->Terminated()) CheckSynchronize(10);
    });
    EXPECT_FALSE(task->Finished());
    EXPECT_TRUE(Has(task->LastErrMsg() + said.Text(), "Broken pipe")) << task->LastErrMsg() << said.Text();
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The test's reader of a pipe or FIFO that the engine writes: it takes
// everything until told to stall (then it keeps its end open and reads no
// more) or to slow down (then it reads one pipe-full every 50 ms).
class StallingReader : public Peer {
 public:
  StallingReader(bool fifo, const std::string &path) {
    if (fifo) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      name_ = path;
    } else {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      fd_ = fds[0];
      engine_end_ = fds[1];
      name_ = "pipe:" + std::to_string(engine_end_);
    }
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!quit_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (stall_.load() || ::poll(&p, 1, 20) <= 0) {
          std::this_thread::sleep_for(milliseconds(20));
          continue;
        }
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) got_.fetch_add(static_cast<size_t>(n));
        if (slow_.load()) std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  ~StallingReader() override {
    LetGo();
    if (engine_end_ >= 0) ::close(engine_end_);
  }
  size_t Got() const { return got_.load(); }
  void Stall() { stall_.store(true); }
  void Slow() { slow_.store(true); }

 private:
  void LetGo() override {
    quit_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1, engine_end_ = -1;
  std::atomic<bool> quit_{false}, stall_{false}, slow_{false};
  std::atomic<size_t> got_{0};
  std::thread reader_;
};

// A reader that keeps up until the loop has ended on a stop and then
// stalls, with the time-outs off: the encoders' delayed packets and the
// trailer wait on it, and end about a second after the stop, for Stop(true)
// as for the destructor. A reader that only slows down then gets the end:
// none of its waits lasts that long.
TEST_F(BlockedIOTest, AReaderThatStallsAfterAStopLetsTheTaskEnd) {
  enum Kind { kPipe, kFifo, kTeeSlave, kSlowPipe };
  for (const Kind kind : {kPipe, kFifo, kTeeSlave, kSlowPipe})
    for (const bool free : {false, true}) {
      if ((kind == kTeeSlave || kind == kSlowPipe) && free) continue;
      SCOPED_TRACE(std::string(kind == kPipe       ? "pipe:N"
                               : kind == kFifo     ? "FIFO"
                               : kind == kTeeSlave ? "tee slave on pipe:N"
                                                   : "pipe:N, slow reader") +
                   (free ? ", free" : ", Stop(true)"));
      qtest::TempDir dir;
      StallingReader peer(kind == kFifo, dir.File("f"));
      auto task = Task(0, 0);
      qtest::LogWorkerCapture said;
      const std::vector<std::string> out =
          kind == kTeeSlave ? std::vector<std::string>{"-map", "0:v", "-f", "tee", "[f=mpegts]" + peer.Name()}
                            : std::vector<std::string>{"-f", "mpegts", "-y", peer.Name()};
      ASSERT_GE(task->ParseOptions(CommandLine(
                    Join(Join(kLiveVideo, {"-stats_period", "0.01", "-c:v", "libx264"}), out))),
                0)
          << task->LastErrMsg();
      Clock::duration took{};
      Watched(peer, seconds(20), [&] {
        task->Start(true);
        ASSERT_TRUE(qtest::WaitFor([&] { return peer.Got() > 0; }));
        const auto t0 = Clock::now();
        task->Stop(false);
        EXPECT_TRUE(qtest::WaitFor([&] { return task->FIOPhase.load() == ipAfterLoop; }));
        if (kind == kSlowPipe)
          peer.Slow();
        else
          peer.Stall();
        if (free)
          task.reset();
        else
          task->Stop(true);
        took = Clock::now() - t0;
      });
      if (kind == kSlowPipe) {
        EXPECT_FALSE(Has(said.Text(), "writing broken")) << said.Text();
        continue;
      }
      EXPECT_GE(took, milliseconds(900));
      EXPECT_LT(took, seconds(5));
      EXPECT_TRUE(Has(said.Text(), "writing broken")) << said.Text();
    }
}

// How many of `runs` mp4 files stopped during the loop (once some frames are
// out) or as it ends (the flushes and the trailer then run with the stop in
// force) ffprobe reads whole: a stop never ends a write to a regular file.
// The frames are large enough for the file's buffer to be written out
// between the stop and the trailer.
int ReadableStoppedMp4s(const std::string &dir, bool faststart, bool after_loop, int runs) {
  int readable = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string file = dir + "/out" + std::to_string(run) + ".mp4";
    auto task = std::make_unique<TCustomFFmpeg>();
    task->FReadTimeout = 3000;
    task->FWriteTimeout = 3000;
    std::atomic<int> frames{0};
    task->SetOnProgress([&](TObject *, int, int frame, int, float, float, int64_t, int64_t, int64_t) {
      frames.store(frame);
    });
    // Frames large enough that the output is written between the stop and
    // the trailer. FFmpeg hands work and buffers between its threads through
    // atomics that ThreadSanitizer does not see in its libraries: one
    // encoding thread (no slice threads), and hflip between the source and
    // the encoder, so that the encoder never copies from a pooled picture
    // that the source then draws into again.
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                      after_loop ? "testsrc2=s=640x480:r=25:d=1" : "testsrc2=s=640x480:r=25",
                                      "-vf", "hflip", "-c:v", "mpeg4", "-threads", "1", "-q:v", "2", "-bf", "2",
                                      "-stats_period", "0.05"};
    if (faststart) args = Join(args, {"-movflags", "+faststart"});
    if (task->ParseOptions(CommandLine(Join(args, {"-y", file}))) < 0) continue;
    task->Start(true);
    if (after_loop) {
      while (task->FIOPhase.load() != ipAfterLoop && !task->Terminated()) CheckSynchronize(0);
      task->Stop(false);
      while (!task->Terminated()) CheckSynchronize(5);
    } else {
      EXPECT_TRUE(qtest::WaitFor([&] { return frames.load() >= 5; }));
      task->Stop(true);
    }
    task.reset();
    std::string out;
    const int rc = qtest::RunProgram({qtest::FFmpegBin("ffprobe"), "-v", "error", "-count_packets", "-show_entries",
                                      "stream=nb_read_packets", "-of", "csv=p=0", file},
                                     &out);
    if (rc == 0 && std::atoi(out.c_str()) > 0) ++readable;
  }
  return readable;
}

TEST_F(BlockedIOTest, RegularOutputsStoppedDuringOrAfterTheLoopStayReadable) {
  for (const bool faststart : {false, true})
    for (const bool after_loop : {false, true}) {
      SCOPED_TRACE(std::string(faststart ? "faststart" : "plain") + (after_loop ? ", after the loop" : ", in the loop"));
      qtest::TempDir dir;
      EXPECT_EQ(ReadableStoppedMp4s(dir.Path().string(), faststart, after_loop, 10), 10);
    }
}

// Real-time signals as the host has set them, saved and put back.
class SavedRtSignals {
 public:
  SavedRtSignals() {
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaction(s, nullptr, &saved_[s - SIGRTMIN]);
  }
  ~SavedRtSignals() {
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaction(s, &saved_[s - SIGRTMIN], nullptr);
  }

 private:
  struct sigaction saved_[64] {};
};

std::atomic<int> g_host_handled{0};
void HostHandler(int) { g_host_handled.fetch_add(1); }

void SetEveryRtSignal(void (*handler)(int), int flags) {
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
    struct sigaction act {};
    act.sa_handler = handler;
    act.sa_flags = flags;
    sigemptyset(&act.sa_mask);
    sigaction(s, &act, nullptr);
  }
}

// A stalled output's Stop(true) and a stalled input's parse ended by
// Stop(false), each within a bound; `during` runs while the output stalls.
// The stall is seen as a thread of this process polling its pipe, or, with
// from_peer, from the peer's side: the output has filled its pipe, and the
// input's idle writer has seen the parse open the FIFO.
void ExpectStallsEndOnAStop(BlockedIOTest *, const std::function<void()> &during, bool from_peer) {
  {
    SCOPED_TRACE("output pipe:N, reader stalls");
    PipePeer peer(true);
    TCustomFFmpeg task;
    task.FReadTimeout = 0;
    task.FWriteTimeout = 0;
    qtest::LogWorkerCapture said;
    ASSERT_GE(task.ParseOptions(CommandLine(Join(kLiveVideo, {"-c:v", "mpeg2video", "-f", "mpegts", peer.Name()}))), 0)
        << task.LastErrMsg();
    Clock::duration took{};
    Watched(peer, seconds(15), [&] {
      task.Start(true);
      ASSERT_TRUE(from_peer ? qtest::WaitFor([&] { return peer.Full(); }) : qtest::WaitPolling(POLLOUT));
      if (during) during();
      const auto t0 = Clock::now();
      task.Stop(true);
      took = Clock::now() - t0;
    });
    EXPECT_LT(took, seconds(8));
    EXPECT_TRUE(Has(said.Text(), "writing broken")) << said.Text();
  }
  {
    SCOPED_TRACE("input FIFO, writer idle");
    qtest::TempDir dir;
    FifoPeer peer(dir.File("f"), FifoPeer::kIdleWriter);
    TCustomFFmpeg task;
    task.FReadTimeout = 0;
    task.FWriteTimeout = 0;
    int ret = 0;
    Clock::duration took{};
    Watched(peer, seconds(15), [&] {
      BackgroundParse parse(task, CommandLine({"-f", "mpegts", "-i", peer.Name(), "-f", "null", "-"}));
      EXPECT_TRUE(from_peer ? qtest::WaitFor([&] { return peer.Opened(); }) : qtest::WaitPolling(POLLIN));
      const auto t0 = Clock::now();
      task.Stop(false);
      ret = parse.Join();
      took = Clock::now() - t0;
    });
    EXPECT_LT(ret, 0);
    EXPECT_LT(took, seconds(8));
  }
}

// Hosts that set up signals, or hardening, their own way: the engine takes
// no signal, sends none and reads nothing under /proc, so a stalled run
// still ends on a stop, the host's signals reach it, and nothing kills the
// process.
TEST_F(BlockedIOTest, TheHostsSignalsAndHardeningAreItsOwn) {
  ASSERT_TRUE(kRtMaxBlocked);
  const SavedRtSignals saved;
  struct Row {
    const char *name;
    std::function<void()> setup;
    std::function<void()> during;  // while a run waits on its peer
    std::function<void()> after;
    bool from_peer = false;  // the stalls are told from the peers' side
  };
  int sfd = -1;
  const Row rows[] = {
      {"every real-time signal reset to its default after a first task",
       [] {
         TCustomFFmpeg first;
         ASSERT_GE(first.ParseOptions("-f lavfi -i testsrc2=s=64x48:d=0.2 -f null -"), 0);
         first.Start(false);
         SetEveryRtSignal(SIG_DFL, 0);
       },
       nullptr, nullptr},
      {"every real-time signal handled by the host (SA_RESTART)",
       [] { SetEveryRtSignal(HostHandler, SA_RESTART); }, nullptr, nullptr},
      {"every real-time signal handled by the host",
       [] { SetEveryRtSignal(HostHandler, 0); }, nullptr, nullptr},
      {"SIGRTMAX blocked everywhere and read through signalfd",
       [&] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGRTMAX);
         sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
         ASSERT_GE(sfd, 0);
       },
       [&] {
         for (int i = 0; i < 20; ++i) ::kill(::getpid(), SIGRTMAX);
         int got = 0;
         qtest::WaitFor([&] {
           signalfd_siginfo info;
           while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++got;
           return got == 20;
         }, seconds(3));
         EXPECT_EQ(got, 20);
       },
       [&] { ::close(sfd); }},
      // Its /proc/self/task is closed to every user but root, so its
      // stalls are told from the peers' side.
      {"a non-dumpable process", [] { ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0), 0); }, nullptr,
       [&] {
         qtest::TempDir dir;
         EXPECT_EQ(ReadableStoppedMp4s(dir.Path().string(), false, false, 3), 3);
         ::prctl(PR_SET_DUMPABLE, 1);
       },
       true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    r.setup();
    ExpectStallsEndOnAStop(this, r.during, r.from_peer);
    if (r.after) r.after();
  }
}

// The host's own transfer on pipes from inside a handler of the task: a
// 256 KiB write to a reader that drains it slowly, and a read that waits for
// a writer. Counts the calls that failed with EINTR or moved less than asked.
struct HostTransfer {
  int interrupted = 0;
  int short_counts = 0;
  size_t written = 0;
  size_t read = 0;
};

HostTransfer HostPipeRound() {
  HostTransfer r;
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return r;
  std::thread drain([&] {
    char buf[4096];
    while (::read(out[0], buf, sizeof buf) > 0) std::this_thread::sleep_for(milliseconds(1));
  });
  const std::vector<char> data(256 * 1024, 'x');
  while (r.written < data.size()) {
    const size_t want = data.size() - r.written;
    const ssize_t n = ::write(out[1], data.data() + r.written, want);
    if (n < 0 && errno == EINTR) {
      ++r.interrupted;
      continue;
    }
    if (n <= 0) break;
    if (static_cast<size_t>(n) < want) ++r.short_counts;
    r.written += static_cast<size_t>(n);
  }
  ::close(out[1]);
  drain.join();
  ::close(out[0]);
  std::thread feed([&] {
    std::this_thread::sleep_for(milliseconds(300));
    (void)!::write(in[1], "x", 1);
  });
  char byte;
  ssize_t n;
  while ((n = ::read(in[0], &byte, 1)) < 0 && errno == EINTR) ++r.interrupted;
  r.read = n > 0 ? static_cast<size_t>(n) : 0;
  feed.join();
  ::close(in[0]);
  ::close(in[1]);
  return r;
}

// The host's transfers run after a stop that the handler itself requested,
// with short time-outs: none is interrupted or cut short.
TEST_F(BlockedIOTest, TheHostsPipeIOInHandlersIsItsOwn) {
  for (const bool hook : {false, true}) {
    SCOPED_TRACE(hook ? "frame hook" : "OnProgress");
    auto task = Task(300, 300);
    std::atomic<bool> started{false}, done{false};
    HostTransfer got;
    const auto act = [&] {
      if (started.exchange(true)) return;
      task->Stop(false);
      got = HostPipeRound();
      done.store(true);
    };
    if (hook)
      task->FOnFrameInputHook = [&](TObject *, TAVPicture *, AVPixelFormat, int, int, int, int64_t) { act(); };
    else
      task->SetOnProgress([&](TObject *, int, int, int, float, float, int64_t, int64_t, int64_t) { act(); });
    ASSERT_GE(task->ParseOptions(CommandLine(Join(kLiveVideo, {"-stats_period", "0.05", "-f", "null", "-"}))), 0)
        << task->LastErrMsg();
    task->Start(true);
    EXPECT_TRUE(qtest::WaitFor([&] { return task->Terminated(); }, seconds(20)));
    ASSERT_TRUE(done.load());
    EXPECT_EQ(got.interrupted, 0);
    EXPECT_EQ(got.short_counts, 0);
    EXPECT_EQ(got.written, 256u * 1024u);
    EXPECT_EQ(got.read, 1u);
  }
}

}  // namespace
}  // namespace quillon

// Every open, read and write that a task makes on a pipe, a FIFO or a
// descriptor, itself or through FFmpeg, ends on the task's time-out for its
// direction and on a stop, whatever the path that reaches it (outputs,
// -progress, -attach, protocol options, cache:, async:, fd:, a concat list,
// a filter's own input); and a reader that goes away fails the write with
// EPIPE instead of killing the process.
//
// Each case runs under a watchdog: when the engine is stuck, the watchdog
// lets the peer go (closes its end), so that a failure is reported instead
// of hanging the program. A case waits for the observable state it tests
// (a thread of the process waiting on the peer in the kernel) before it
// stops the task.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockedWait.h"
#include "PipePeers.h"
#include "AVUtilStubs.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "QuoteArgument.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using qtest::FifoPeer;
using qtest::Peer;
using qtest::PipePeer;
using qtest::Watched;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string CommandLine(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args) line += (line.empty() ? "" : " ") + qtest::QuoteArgument(a);
  return line;
}

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class BlockedIOTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(qtest::LoadFFmpeg()); }
  void SetUp() override { FFLogger->SetLogLevel(llInfo); }
  std::unique_ptr<TCustomFFmpeg> Task(int read_ms, int write_ms) {
    auto t = std::make_unique<TCustomFFmpeg>();
    t->FReadTimeout = read_ms;
    t->FWriteTimeout = write_ms;
    return t;
  }
  qtest::TempDir tmp_;
};

const std::vector<std::string> kLiveVideo = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A command line whose open waits on its peer in ParseOptions: the open ends
// with its direction's time-out, its text, and "Immediate exit requested";
// a stop does not end an open for writing (only the loop's writes).
TEST_F(BlockedIOTest, OpensEndOnTheirTimeOut) {
  struct Case {
    const char *name;
    bool write;
    std::function<std::unique_ptr<Peer>(const std::string &fifo)> peer;
    std::function<std::vector<std::string>(const std::string &name, const std::string &dir)> args;
  };
  const auto absent = [](const std::string &f) { return std::make_unique<FifoPeer>(f, FifoPeer::kAbsent); };
  const Case cases[] = {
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
       }},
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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::TempDir dir;
    auto peer = c.peer(dir.File("f"));
    auto task = Task(c.write ? 30000 : 400, c.write ? 400 : 30000);
    qtest::LogWorkerCapture said;
    int ret = 0;
    const auto t0 = Clock::now();
    Watched(*peer, seconds(15), [&] { ret = task->ParseOptions(CommandLine(c.args(peer->Name(), dir.Path().string()))); });
    EXPECT_LT(ret, 0);
    EXPECT_GE(Clock::now() - t0, milliseconds(400));
    EXPECT_TRUE(Has(said.Text(), c.write ? "connecting/writing timeout" : "connecting/reading timeout"))
        << said.Text();
    EXPECT_TRUE(Has(task->LastErrMsg(), print_error(AVERROR_EXIT))) << task->LastErrMsg();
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
          const bool blocked = qtest::WaitBlockedIn(bcRead);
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
        ASSERT_TRUE(qtest::WaitBlockedIn(bcWrite));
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
      EXPECT_LT(took, seconds(3));
      if (task && c.write) EXPECT_FALSE(task->Finished());
      const std::string text = said.Text();
      if (end == kTimeOut)
        EXPECT_TRUE(Has(text, c.write ? "connecting/writing timeout" : "connecting/reading timeout")) << text;
      else
        EXPECT_TRUE(Has(text, c.write ? "writing broken" : "reading broken")) << text;
    }
}

// A read that timed out is followed by one that stamps the clock again (a
// probe after an aborted open, say) and waits on the same quiet pipe: the
// watch, which saw the read clock run out and nothing left to break, still
// sees the new deadline and ends the second read on it.
TEST_F(BlockedIOTest, AStampAfterATimeOutArmsTheWatchAgain) {
  PipePeer peer(false);
  auto task = Task(200, 0);
  task->FLastRead = av_gettime_relative() - 1000000;  // run out already
  std::atomic<int> ended{0};
  Watched(peer, seconds(10), [&] {
    std::thread reader([&] {
      const TIOWatch::TThreadScope io(task->FIOWatch);
      char byte;
      for (int round = 0; round < 2; ++round) {
        // As FFmpeg's transfers do: the callback first, and again after
        // every EINTR, until it ends the read.
        while (!read_interrupt_cb(task.get())) {
          const ssize_t n = ::read(peer.EngineEnd(), &byte, 1);
          if (n >= 0 || errno != EINTR) return;
        }
        ended.fetch_add(1);
        // A thread slower to come back than the watch to look again, which
        // then stamps the clock for its next read.
        std::this_thread::sleep_for(milliseconds(50));
        task->FLastRead = av_gettime_relative();
      }
    });
    reader.join();
  });
  EXPECT_EQ(ended.load(), 2);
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
      ASSERT_TRUE(qtest::WaitBlockedIn(bcWrite));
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

}  // namespace
}  // namespace quillon

// The files a task reads and writes beside its inputs and outputs, by names
// from its command line (option values and scripts, presets, filter options,
// two-pass logs, -vstats), end on the task's time-out for their direction
// and on a stop when they are FIFOs whose peer stalls; the process's report
// file never holds a thread when its reader stalls. Regular side files keep
// their contents.
//
// Each case runs under a watchdog that lets the peer go when the engine is
// stuck, so that a failure is reported instead of hanging the program. A
// case that stops a task first waits for the observable state it tests: a
// thread of this process waiting in the kernel on the FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AVUtilStubs.h"
#include "BlockedWait.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "OptCommon.h"
#include "PipePeers.h"
#include "QuoteArgument.h"
#include "SyncObjs.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using Clock = std::chrono::steady_clock;
using qtest::CommandLine;
using qtest::Has;
using qtest::Join;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Who waits on a FIFO: the system calls of this process's threads, as
// /proc shows them (x86_64 numbers).

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool FdIs(long fd, const struct stat &want) {
  struct stat st {};
  return qtest::FdStat(static_cast<int>(fd), &st) && SameFile(st, want);
}

// True when the thread's system call is a transfer on, a wait in poll() for,
// or an open of the file want.
bool ThreadWaitsOn(pid_t tid, const struct stat &want) {
  long nr;
  unsigned long long arg0, arg1;
  if (!qtest::ThreadSyscall(tid, &nr, &arg0, &arg1)) return false;
  switch (nr) {
    case 0: case 1: case 17: case 18: case 19: case 20: case 295: case 296: case 327: case 328:
      return FdIs(static_cast<long>(arg0), want);
    case qtest::kSysPoll: case qtest::kSysPpoll: {
      pollfd fds[16];
      const size_t n = qtest::PolledFds(arg0, arg1, fds);
      for (size_t i = 0; i < n; i++)
        if (FdIs(fds[i].fd, want)) return true;
      return false;
    }
    case 2: case 257: {  // open, openat
      char path[4096] = {};
      const unsigned long long at = nr == 2 ? arg0 : arg1;
      for (size_t i = 0; i + 1 < sizeof path; i++) {
        if (!qtest::ReadOwnMemory(at + i, path + i, 1)) return false;
        if (!path[i]) break;
      }
      struct stat st {};
      return ::stat(path, &st) == 0 && SameFile(st, want);
    }
    default:
      return false;
  }
}

// True once some thread waits on the FIFO at path (serving the main thread's
// queue meanwhile, as the log lines of a run come through it).
bool WaitUntilSomeThreadWaitsOn(const std::string &path, Clock::duration limit = seconds(10)) {
  return qtest::WaitFor(
      [&] {
        struct stat want {};
        return ::stat(path.c_str(), &want) == 0 &&
               qtest::SomeThread([&](pid_t tid) { return ThreadWaitsOn(tid, want); });
      },
      limit);
}

// ---------------------------------------------------------------------------
// Peers

// A FIFO whose reading end the test holds and never reads, made as small as
// the system allows so that a slow writer fills it soon. Fill() fills it up
// through a writing end of the test's own.
class StalledReader : public qtest::Peer {
 public:
  explicit StalledReader(const std::string &path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    name_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    Hold(fd_);
  }
  void Fill() {
    const int w = ::open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string block(512, 'x');
    while (::write(w, block.data(), block.size()) > 0) {
    }
    ::close(w);
  }
  // Everything the FIFO holds now.
  std::string Drain() {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_ = -1;
};

class SideFilesIOTest : public qtest::IOTaskTest {};

const std::vector<std::string> kInput = {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1"};

enum End { kStop, kTimeOut };

// A file that the parse reads, a FIFO whose writer never writes: a stop from
// another thread ends the parse at once, and so does the read time-out.
TEST_F(SideFilesIOTest, ReadsOfAStalledFifoEndTheParse) {
  struct Case {
    const char *name;
    const char *fifo;  // its name in the folder
    std::function<std::vector<std::string>(const std::string &dir)> args;
  };
  const auto in_dir = [](const std::string &dir, const char *name) { return dir + "/" + name; };
  const std::vector<std::string> null_out = {"-f", "null", "-"};
  const Case cases[] = {
      {"-/filter_complex", "g",
       [&](const std::string &d) { return Join(Join({"-/filter_complex", in_dir(d, "g")}, kInput), null_out); }},
      {"-filter_complex_script", "g",
       [&](const std::string &d) {
         return Join(Join({"-filter_complex_script", in_dir(d, "g")}, kInput), null_out);
       }},
      {"-/filter:v, an output's value from a file", "g",
       [&](const std::string &d) { return Join(Join(kInput, {"-/filter:v", in_dir(d, "g")}), null_out); }},
      {"a filter option from a file", "g",
       [&](const std::string &d) { return Join(Join(kInput, {"-vf", "scale=/w=" + in_dir(d, "g")}), null_out); }},
      {"-fpre", "g",
       [&](const std::string &d) {
         return Join(Join(kInput, {"-c:v", "mpeg4", "-fpre", in_dir(d, "g")}), null_out);
       }},
      {"the pass-2 log", "p-0.log",
       [&](const std::string &d) {
         return Join(Join(kInput, {"-c:v", "mpeg4", "-pass", "2", "-passlogfile", in_dir(d, "p")}), null_out);
       }},
  };
  for (const Case &c : cases)
    for (const End end : {kStop, kTimeOut}) {
      SCOPED_TRACE(std::string(c.name) + (end == kStop ? ", stop" : ", time-out"));
      qtest::TempDir dir;
      qtest::FifoPeer peer(dir.File(c.fifo), qtest::FifoPeer::kIdleWriter);
      auto task = Task(end == kTimeOut ? 500 : 60000, 60000);
      const std::string line = CommandLine(c.args(dir.Path().string()));
      qtest::LogWorkerCapture said;
      Clock::duration took{};
      qtest::Watched(peer, seconds(20), [&] {
        qtest::BackgroundParse parse(*task, line);
        const bool waits = WaitUntilSomeThreadWaitsOn(dir.File(c.fifo));
        EXPECT_TRUE(waits);
        const auto t0 = Clock::now();
        if (end == kStop && waits) task->Stop(false);
        EXPECT_LT(parse.Join(), 0);
        took = Clock::now() - t0;
      });
      EXPECT_LT(took, seconds(8));
      const std::string text = said.Text();
      EXPECT_TRUE(Has(text, end == kStop ? "reading broken" : "connecting/reading timeout")) << text;
    }
}

// A graph given with the global options is built during the parse, before
// any input or output arms the clocks: a FIFO that one of its filters opens
// ends the parse on the time-out of its direction all the same.
TEST_F(SideFilesIOTest, FifosOfAGraphBuiltDuringTheParseEndOnTheirTimeOut) {
  struct Case {
    const char *name;
    qtest::FifoPeer::Mode peer;
    int read_ms, write_ms;
    const char *graph;  // %s: the FIFO
    const char *said;
  };
  const Case cases[] = {
      {"movie= on a FIFO nobody writes", qtest::FifoPeer::kIdleWriter, 500, 60000,
       "movie=%s[m];[0:v][m]overlay[o]", "connecting/reading timeout"},
      {"metadata's file= on a FIFO nobody reads", qtest::FifoPeer::kAbsent, 60000, 500,
       "[0:v]metadata=mode=print:file=%s[o]", "connecting/writing timeout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::TempDir dir;
    const std::string fifo = dir.File("f");
    qtest::FifoPeer peer(fifo, c.peer);
    char graph[512];
    std::snprintf(graph, sizeof graph, c.graph, fifo.c_str());
    auto task = Task(c.read_ms, c.write_ms);
    const std::string line =
        CommandLine(Join(Join(kInput, {"-filter_complex", graph, "-map", "[o]"}), {"-f", "null", "-"}));
    qtest::LogWorkerCapture said;
    Clock::duration took{};
    qtest::Watched(peer, seconds(20), [&] {
      const auto t0 = Clock::now();
      EXPECT_LT(qtest::BackgroundParse(*task, line).Join(), 0);
      took = Clock::now() - t0;
    });
    EXPECT_LT(took, seconds(8));
    EXPECT_TRUE(Has(said.Text(), c.said)) << said.Text();
  }
}

// A file that the encoders write while the task runs, a FIFO whose reader
// stops reading: the write time-out ends the task, and so does a stop.
TEST_F(SideFilesIOTest, WritesToAStalledFifoEndTheRun) {
  struct Case {
    const char *name;
    const char *fifo;  // its name in the folder
    std::function<std::vector<std::string>(const std::string &dir)> options;  // the output's
    const char *closing_error;  // what the close says of the lost lines
  };
  const Case cases[] = {
      {"the pass-1 log", "p-0.log",
       [](const std::string &d) {
         return std::vector<std::string>{"-c:v", "mpeg4", "-pass", "1", "-passlogfile", d + "/p"};
       },
       "Error closing logfile, loss of information possible"},
      {"-vstats_file", "v.log",
       [](const std::string &d) { return std::vector<std::string>{"-c:v", "mpeg4", "-vstats_file", d + "/v.log"}; },
       "Error closing vstats file, loss of information possible"},
  };
  // Enough frames to fill the FIFO and the writer's buffer many times over.
  const std::vector<std::string> input = {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=120"};
  for (const Case &c : cases)
    for (const End end : {kStop, kTimeOut}) {
      SCOPED_TRACE(std::string(c.name) + (end == kStop ? ", stop" : ", time-out"));
      qtest::TempDir dir;
      StalledReader peer(dir.File(c.fifo));
      auto task = Task(60000, end == kTimeOut ? 500 : 60000);
      const std::vector<std::string> args = Join(Join(input, c.options(dir.Path().string())), {"-f", "null", "-"});
      qtest::LogWorkerCapture said;
      Clock::duration took{};
      qtest::Watched(peer, seconds(20), [&] {
        ASSERT_GE(task->ParseOptions(CommandLine(args)), 0) << task->LastErrMsg();
        task->Start(true);
        ASSERT_TRUE(WaitUntilSomeThreadWaitsOn(dir.File(c.fifo)));
        const auto t0 = Clock::now();
        if (end == kStop) {
          task->Stop(true);
        } else {
          while (!task->Terminated() && Clock::now() - t0 < seconds(15)) CheckSynchronize(10);
          EXPECT_TRUE(task->Terminated());
        }
        took = Clock::now() - t0;
      });
      EXPECT_LT(took, seconds(8));
      const std::string text = said.Text();
      EXPECT_TRUE(Has(text, end == kStop ? "writing broken" : "connecting/writing timeout")) << text;
      EXPECT_TRUE(Has(text, c.closing_error)) << text;
    }
}

// The process's report on a FIFO: without a reader it is not opened; with a
// reader that stalls, a task runs to its end all the same, the lines that did
// not fit are dropped, and their count goes into the report once the reader
// has drained it.
TEST_F(SideFilesIOTest, AReportOnAStalledFifoHoldsNoThread) {
  qtest::TempDir dir;
  {
    qtest::LogWorkerCapture said;
    const std::string fifo = dir.File("absent");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string env = "file=" + fifo;
    int ret = 0;
    // Rescue: open the other end, which lets a blocked open go.
    qtest::Watched(seconds(10),
            [&] {
              const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
            },
            [&] { ret = init_report(nullptr, env.c_str(), nullptr); });
    EXPECT_EQ(ret, -1);
    reset_report();
    EXPECT_TRUE(Has(said.Text(), "Failed to open report \"" + fifo + "\"")) << said.Text();
  }

  StalledReader peer(dir.File("report"));
  peer.Fill();
  auto task = Task(60000, 60000);
  std::string after;
  qtest::Watched(peer, seconds(20), [&] {
    {
      qtest::ScopedEnv report("FFREPORT", ("file=" + peer.Name()).c_str());
      ASSERT_GE(task->ParseOptions(CommandLine(Join(kInput, {"-f", "null", "-"}))), 0) << task->LastErrMsg();
    }
    task->Start(false);
    EXPECT_TRUE(task->Finished());
    EXPECT_FALSE(peer.Drain().empty());
    av_log(nullptr, AV_LOG_INFO, "after the drain\n");
    after = peer.Drain();
    reset_report();
  });
  reset_report();
  // The count of dropped lines, once, then the line that came after them.
  const std::regex dropped(R"(\[([0-9]+) line\(s\) dropped here: [^\]\n]*\]\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(after, m, dropped)) << after;
  EXPECT_EQ(m.position(0), 0) << after;
  EXPECT_GT(std::stoull(m[1].str()), 0u);
  // (The line's level prefix follows the log flags of the last parse.)
  EXPECT_TRUE(std::regex_match(after.substr(m.length(0)), std::regex(R"((\[info\] )?after the drain\n)"))) << after;
}

// Regular side files are written as FFmpeg's tool writes them.
TEST_F(SideFilesIOTest, RegularPassLogAndVstatsMatchTheTool) {
  qtest::TempDir dir;
  const auto args = [&](const std::string &who) {
    return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=64x48:d=2", "-c:v", "mpeg4", "-threads", "1",
                                    "-pass", "1", "-passlogfile", dir.File(who), "-vstats_file",
                                    dir.File(who + ".vstats"), "-f", "null", "-"};
  };
  auto task = Task(60000, 60000);
  ASSERT_GE(task->ParseOptions(CommandLine(args("engine"))), 0) << task->LastErrMsg();
  task->Start(false);
  ASSERT_TRUE(task->Finished());
  task.reset();
  ASSERT_TRUE(qtest::FFmpegSucceeds(args("tool")));
  const std::string log = qtest::ReadFile(dir.File("engine-0.log"));
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log, qtest::ReadFile(dir.File("tool-0.log")));
  const std::string vstats = qtest::ReadFile(dir.File("engine.vstats"));
  EXPECT_FALSE(vstats.empty());
  EXPECT_EQ(vstats, qtest::ReadFile(dir.File("tool.vstats")));
}

}  // namespace
}  // namespace quillon

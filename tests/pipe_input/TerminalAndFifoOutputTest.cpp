// Outputs whose target is a terminal or a FIFO. A terminal that the host
// lends (pipe:N, fd:) and whose reader stops reading holds no write past a
// stop or the write time-out. An output FIFO that has no reader yet is
// waited on as the FIFO it is: when its name goes away or comes to name a
// regular file meanwhile, the open fails, and nothing is written there.
//
// Each case runs under a watchdog that lets the engine go when it is stuck
// (it closes the terminal's other end, or stops the task), so that a
// failure is reported instead of hanging the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BlockedWait.h"
#include "FFmpeg.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "PipePeers.h"
#include "QuoteArgument.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using Clock = std::chrono::steady_clock;
using qtest::BackgroundParse;
using qtest::CommandLine;
using qtest::Has;
using qtest::Join;
using std::chrono::seconds;

constexpr long kSysWrite = 1;

// A pseudo-terminal whose reader has stopped reading: the engine writes to
// its terminal end, which the test holds open and lends by number; the
// reading end stays idle until Release closes it, which ends any write.
class PtyPeer : public qtest::Peer {
 public:
  PtyPeer() {
    const int reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    char name[64] = "";
    EXPECT_EQ(::grantpt(reader), 0);
    EXPECT_EQ(::unlockpt(reader), 0);
    EXPECT_EQ(::ptsname_r(reader, name, sizeof name), 0);
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal_, 0) << name;
    struct stat st {};
    EXPECT_EQ(::fstat(terminal_, &st), 0);
    device_ = st.st_rdev;
    Hold(reader);
    name_ = "pipe:" + std::to_string(terminal_);
  }
  ~PtyPeer() override { ::close(terminal_); }
  int Terminal() const { return terminal_; }

  // Whether thread tid waits to write to the terminal, through any of its
  // descriptors: in write() or in poll() for room.
  bool WaitsOnIt(pid_t tid) const {
    const auto is_it = [this](const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == device_; };
    long nr;
    unsigned long long a0, a1;
    struct stat st {};
    if (qtest::ThreadSyscall(tid, &nr, &a0, &a1) && nr == kSysWrite)
      return qtest::FdStat(static_cast<int>(a0), &st) && is_it(st);
    return qtest::ThreadPollsOn(tid, POLLOUT, is_it);
  }

 private:
  int terminal_ = -1;
  dev_t device_ = 0;
};

class TerminalAndFifoOutputTest : public qtest::IOTaskTest {};

// A terminal lent for writing whose reader stops (its buffer fills, and a
// write of a few kilobytes finds less room than it needs): a stop ends the
// run at once, and so does the write time-out, by pipe:N and by fd:.
TEST_F(TerminalAndFifoOutputTest, AStalledTerminalEndsOnAStopOrTheWriteTimeOut) {
  for (const bool fd_url : {false, true})
    for (const bool stop : {true, false}) {
      SCOPED_TRACE(std::string(fd_url ? "-fd N fd:" : "pipe:N") + (stop ? ", stop" : ", time-out"));
      PtyPeer peer;
      const std::vector<std::string> out =
          fd_url ? std::vector<std::string>{"-fd", std::to_string(peer.Terminal()), "fd:"}
                 : std::vector<std::string>{peer.Name()};
      auto task = Task(60000, stop ? 0 : 500);
      qtest::LogWorkerCapture said;
      ASSERT_GE(task->ParseOptions(CommandLine(Join({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-c:v",
                                                     "mpeg2video", "-f", "mpegts"},
                                                    out))),
                0)
          << task->LastErrMsg();
      Clock::duration took{};
      bool finished = true;
      qtest::Watched(peer, seconds(20), [&] {
        task->Start(true);
        EXPECT_TRUE(qtest::WaitFor([&] { return qtest::SomeThread([&](pid_t t) { return peer.WaitsOnIt(t); }); }));
        const auto t0 = Clock::now();
        if (stop)
          task->Stop(true);
        else
          while (!task->Terminated() && Clock::now() - t0 < seconds(10)) CheckSynchronize(10);
        took = Clock::now() - t0;
        finished = task->Finished();
        task.reset();
      });
      EXPECT_FALSE(finished);
      EXPECT_LT(took, seconds(8));
      EXPECT_TRUE(Has(said.Text(), stop ? "writing broken" : "connecting/writing timeout")) << said.Text();
      // The lent descriptor is the host's still, flags and all.
      EXPECT_EQ(::fcntl(peer.Terminal(), F_GETFL) & O_NONBLOCK, 0);
    }
}

// An output FIFO without a reader: its open waits, trying the name again.
// Removed meanwhile, it fails the open and no file takes its name; replaced
// by a regular file, it fails the open and that file keeps its content.
TEST_F(TerminalAndFifoOutputTest, AnOutputFifoRemovedOrReplacedWhileItWaitsFailsTheOpen) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a regular file" : "removed");
    qtest::TempDir dir;
    const std::string fifo = dir.File("out.ts");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto task = Task(0, 0);
    qtest::LogWorkerCapture said;
    int ret = 0;
    qtest::Watched(seconds(15), [&] { task->Stop(false); }, [&] {
      BackgroundParse parse(*task, CommandLine({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "mpeg2video",
                                                "-f", "mpegts", "-y", fifo}));
      EXPECT_TRUE(qtest::WaitFor([&] {
        return parse.Tid() &&
               qtest::ThreadIn(parse.Tid(), {qtest::kSysNanosleep, qtest::kSysClockNanosleep});
      }));
      if (replaced) {
        const std::string other = dir.File("other");
        std::FILE *f = std::fopen(other.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("kept", f);
        std::fclose(f);
        ASSERT_EQ(::rename(other.c_str(), fifo.c_str()), 0);
      } else {
        ASSERT_EQ(::unlink(fifo.c_str()), 0);
      }
      ret = parse.Join();
    });
    EXPECT_LT(ret, 0);
    EXPECT_TRUE(Has(said.Text(), replaced ? "was replaced while waiting for a reader"
                                          : "was removed while waiting for a reader"))
        << said.Text();
    if (replaced)
      EXPECT_EQ(qtest::ReadFile(fifo), "kept");
    else
      EXPECT_FALSE(std::filesystem::exists(fifo));
  }
}

}  // namespace
}  // namespace quillon

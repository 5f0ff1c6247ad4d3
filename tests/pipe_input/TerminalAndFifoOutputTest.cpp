// Outputs whose target is a FIFO. An output FIFO that has no reader yet is
// waited on as the FIFO it is: when its name goes away or comes to name a
// regular file meanwhile, the open fails, and nothing is written there.
//
// Each case runs under a watchdog that stops the task when it is stuck, so
// that a failure is reported instead of hanging the program.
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
using qtest::CommandLine;
using std::chrono::seconds;

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class TerminalAndFifoOutputTest : public qtest::IOTaskTest {};

// ParseOptions on a thread of its own, serving this (the main) thread's
// queue meanwhile, as the parse logs through it.
class BackgroundParse {
 public:
  BackgroundParse(TCustomFFmpeg &task, const std::string &line)
      : thread_([this, &task, line] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          result_ = task.ParseOptions(line);
          done_.store(true);
        }) {}
  ~BackgroundParse() { Join(); }
  pid_t Tid() const { return tid_.load(); }
  int Join() {
    while (!done_.load()) CheckSynchronize(10);
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int result_ = 0;
  std::thread thread_;
};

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

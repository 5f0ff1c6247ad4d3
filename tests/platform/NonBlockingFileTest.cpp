// A file that its writers never wait for: a FIFO whose reader stalls drops
// what does not fit, finishes a text it took in part before anything else,
// and reports the dropped lines once it takes text again; a reader that goes
// away costs no SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "NonBlockingFile.h"
#include "TestSupport.h"

using namespace quillon;
using NonBlockingFileTest = qtest::TempDirTest;

namespace {

std::string DrainFd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

TEST_F(NonBlockingFileTest, AFifoWithoutReaderIsRefusedAndAStalledOneDropsLines) {
  const std::string path = tmp_.File("f");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(TNonBlockingFile::Create(path), nullptr);
  EXPECT_EQ(errno, ENXIO);

  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  auto file = TNonBlockingFile::Create(path);
  ASSERT_NE(file, nullptr);

  // A text longer than the pipe goes in part; the rest is owed, and the
  // lines after it are dropped while the reader stalls.
  const std::string big = std::string(6000, 'a') + "\n";
  EXPECT_TRUE(file->Write(big));
  EXPECT_FALSE(file->Write("one\n"));
  EXPECT_FALSE(file->Write("two\nthree\n"));
  EXPECT_EQ(file->Dropped(), 3u);

  // Drained: the rest of the long text, the count, then the next line.
  std::string got = DrainFd(reader);
  EXPECT_TRUE(file->Write("four\n"));
  got += DrainFd(reader);
  EXPECT_EQ(got, big + TNonBlockingFile::DroppedLine(3) + "four\n");
  EXPECT_EQ(file->Dropped(), 0u);

  // A count still owed at the close goes out then.
  const std::string filler(4096, 'x');
  EXPECT_TRUE(file->Write(filler));
  EXPECT_FALSE(file->Write("five\n"));
  EXPECT_EQ(DrainFd(reader), filler);
  file.reset();
  EXPECT_EQ(DrainFd(reader), TNonBlockingFile::DroppedLine(1));
  ::close(reader);
}

TEST_F(NonBlockingFileTest, AReaderThatGoesAwayRaisesNoSignal) {
  const std::string path = tmp_.File("f");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = TNonBlockingFile::Create(path);
  ASSERT_NE(file, nullptr);
  ::close(reader);
  // With SIGPIPE's default handling a raised signal would end the program.
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  EXPECT_FALSE(file->Write("lost\n"));
  EXPECT_EQ(file->Dropped(), 1u);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(NonBlockingFileTest, ARegularFileTakesEveryByte) {
  const std::string path = tmp_.File("r.log");
  {
    auto file = TNonBlockingFile::Create(path);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->Write("first\n"));
    EXPECT_TRUE(file->Write(std::string(100000, 'z')));
    EXPECT_TRUE(file->Write("", 0));
  }
  EXPECT_EQ(qtest::ReadFile(path), "first\n" + std::string(100000, 'z'));
  // Created anew each time.
  { auto file = TNonBlockingFile::Create(path); }
  EXPECT_EQ(qtest::ReadFile(path), "");
}

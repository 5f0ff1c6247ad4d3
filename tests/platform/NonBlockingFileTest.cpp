// A file that its writers never wait for: a FIFO whose reader stalls drops
// what does not fit, finishes a line it took in part before anything else,
// drops whole the line it dropped in part, and reports the dropped lines once
// it takes text again; a reader that goes away costs no SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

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

// A line of ALen bytes, its line feed included.
std::string Line(size_t ALen, char AFill) { return std::string(ALen - 1, AFill) + "\n"; }

// Text cut into lines; an unfinished last line is one too.
std::vector<std::string> LinesOf(const std::string &AText) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < AText.size();) {
    const size_t feed = AText.find('\n', pos);
    const size_t end = feed == std::string::npos ? AText.size() : feed + 1;
    lines.push_back(AText.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The count a line reports, when it is the count line.
bool IsCountLine(const std::string &ALine, uint64_t &ACount) {
  unsigned long long count = 0;
  return std::sscanf(ALine.c_str(), "[%llu ", &count) == 1 && TNonBlockingFile::DroppedLine(count) == ALine &&
         (ACount = count, true);
}

}  // namespace

// Pieces of lines written while the reader of a one-page pipe stalls (the
// pipe fills) and resumes ("|": it reads all there is). The file holds each
// line whole, in order, or not at all, besides the count lines, and these
// count the lines that are missing.
TEST_F(NonBlockingFileTest, LinesGoWholeOrAreDroppedWholeAndCounted) {
  const struct {
    const char *what;
    std::vector<std::string> steps;  // pieces written, and "|" where the reader resumes
    uint64_t dropped;                // lines missing, all of them counted
  } cases[] = {
      {"a line in pieces while the pipe is full counts once",
       {Line(4096, 'a'), "one ", "two\n", "three ", "and more ", "four\n", "|", "five\n"}, 2},
      {"a line whose head went in keeps its tail, the next is dropped",
       {Line(4091, 'a'), "head ", "tail\n", "next\n", "|", "last\n"}, 1},
      {"a line dropped in part loses its tail though the pipe could take it",
       {Line(4096, 'a'), "head ", "|", "tail\n", "next\n"}, 1},
      {"a text taken in part owes the rest of one line only",
       {Line(3000, 'a') + Line(3000, 'b') + "c\n", "|", "d\n"}, 1},
      {"a line dropped in part and never finished is counted at the close",
       {Line(4096, 'a'), "one\n", "tw", "|", "o"}, 2},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp_.File("f" + std::to_string(n++));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    auto file = TNonBlockingFile::Create(path);
    ASSERT_NE(file, nullptr);
    std::string written, got;
    for (const std::string &step : c.steps) {
      if (step == "|") {
        got += DrainFd(reader);
      } else {
        file->Write(step);
        written += step;
      }
    }
    file.reset();
    got += DrainFd(reader);
    ::close(reader);

    // Every line of the file is one written, in order, or a count.
    const std::vector<std::string> lines = LinesOf(written);
    size_t next = 0, present = 0;
    uint64_t counted = 0;
    for (const std::string &line : LinesOf(got)) {
      uint64_t count = 0;
      if (IsCountLine(line, count)) {
        counted += count;
        continue;
      }
      while (next < lines.size() && lines[next] != line) ++next;
      if (next == lines.size()) {
        ADD_FAILURE() << "a line not written so, or out of order: \"" << line << "\"";
        break;
      }
      ++next;
      ++present;
    }
    EXPECT_EQ(lines.size() - present, c.dropped);
    EXPECT_EQ(counted, c.dropped);
  }
}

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
  const std::string filler = std::string(4095, 'x') + "\n";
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
    EXPECT_TRUE(file->Write("a line "));
    EXPECT_TRUE(file->Write("in pieces\nand the next "));
    EXPECT_TRUE(file->Write(std::string(100000, 'z')));
    EXPECT_TRUE(file->Write("", 0));
  }
  EXPECT_EQ(qtest::ReadFile(path), "first\na line in pieces\nand the next " + std::string(100000, 'z'));
  // Created anew each time.
  { auto file = TNonBlockingFile::Create(path); }
  EXPECT_EQ(qtest::ReadFile(path), "");
}

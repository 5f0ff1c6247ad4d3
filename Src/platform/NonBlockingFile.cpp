// A file that its writers never wait for; see NonBlockingFile.h.
#include "NonBlockingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "IOThreadMask.h"

namespace quillon {
inline namespace NonBlockingFile {

namespace {

// Where the line that goes on at APos ends in AText: past its line feed, or
// at the text's end.
size_t LineEnd(const char *AText, size_t APos, size_t ALen) {
  const void *feed = std::memchr(AText + APos, '\n', ALen - APos);
  return feed ? static_cast<size_t>(static_cast<const char *>(feed) - AText) + 1 : ALen;
}

}  // namespace

std::unique_ptr<TNonBlockingFile> TNonBlockingFile::Create(const std::string &APath) {
  const int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool pipe_like = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  return std::unique_ptr<TNonBlockingFile>(new TNonBlockingFile(fd, pipe_like));
}

TNonBlockingFile::~TNonBlockingFile() {
  // One last try, without waiting: what does not fit now is lost. Once the
  // owed text is out the file stands at a line's start: a line is dropped
  // only after the one under way has gone whole.
  if (FlushOwed() && FDropped) {
    const std::string line = DroppedLine(FDropped);
    WriteOnce(line.data(), line.size());
  }
  ::close(FFd);
}

std::string TNonBlockingFile::DroppedLine(uint64_t ACount) {
  char line[160];
  std::snprintf(line, sizeof line,
                "[%" PRIu64 " line(s) dropped here: the report file could not take them without waiting]\n", ACount);
  return line;
}

long TNonBlockingFile::WriteOnce(const char *AData, size_t ALen) {
  std::optional<TIOThreadMask> no_sigpipe;
  if (FPipeLike) no_sigpipe.emplace();
  ssize_t n;
  do n = ::write(FFd, AData, ALen);
  while (n < 0 && errno == EINTR);
  return n;
}

bool TNonBlockingFile::FlushOwed() {
  while (!FOwed.empty()) {
    const long n = WriteOnce(FOwed.data(), FOwed.size());
    if (n <= 0) return false;
    FOwed.erase(0, static_cast<size_t>(n));
  }
  return true;
}

bool TNonBlockingFile::ReadyForLine() {
  if (!FlushOwed()) return false;
  if (!FDropped) return true;
  // The count goes first, so that it stands where the lines are missing.
  const std::string line = DroppedLine(FDropped);
  const long n = WriteOnce(line.data(), line.size());
  if (n <= 0) return false;
  FDropped = 0;
  FOwed.assign(line, static_cast<size_t>(n), std::string::npos);
  return FOwed.empty();
}

bool TNonBlockingFile::Write(const char *AText, size_t ALen) {
  bool whole = true;
  for (size_t pos = 0; pos < ALen;) {
    // This text's part of the line under way: up to its line feed, or all.
    const size_t end = LineEnd(AText, pos, ALen);
    if (FLine == TLine::Dropping) {
      whole = false;
    } else {
      const bool ready = FLine == TLine::Taking ? FlushOwed() : ReadyForLine();
      const long n = ready ? WriteOnce(AText + pos, ALen - pos) : -1;
      if (n > 0) {
        // The file took whole lines, and perhaps the head of one more: the
        // rest of that line is owed.
        const size_t stop = pos + static_cast<size_t>(n);
        pos = AText[stop - 1] == '\n' ? stop : LineEnd(AText, stop, ALen);
        FOwed.append(AText + stop, pos - stop);
        FLine = AText[pos - 1] == '\n' ? TLine::Start : TLine::Taking;
        continue;
      }
      if (FLine == TLine::Taking) {
        FOwed.append(AText + pos, end - pos);
      } else {
        ++FDropped;
        FLine = TLine::Dropping;
        whole = false;
      }
    }
    if (AText[end - 1] == '\n') FLine = TLine::Start;
    pos = end;
  }
  return whole;
}

}  // namespace NonBlockingFile
}  // namespace quillon

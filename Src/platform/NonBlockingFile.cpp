// A file that its writers never wait for; see NonBlockingFile.h.
#include "NonBlockingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "IOThreadMask.h"

namespace quillon {
inline namespace NonBlockingFile {

namespace {

// The lines a dropped text held: its line feeds, at least one.
uint64_t LinesIn(const char *AText, size_t ALen) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::count(AText, AText + ALen, '\n')));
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
  // One last try, without waiting: what does not fit now is lost.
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

bool TNonBlockingFile::Write(const char *AText, size_t ALen) {
  if (!ALen) return true;
  bool ok = FlushOwed();
  if (ok && FDropped) {
    // The count goes first, so that it stands where the lines are missing.
    const std::string line = DroppedLine(FDropped);
    const long n = WriteOnce(line.data(), line.size());
    if (n > 0) {
      FDropped = 0;
      FOwed.assign(line, static_cast<size_t>(n), std::string::npos);
      ok = FOwed.empty();
    } else {
      ok = false;
    }
  }
  if (ok) {
    const long n = WriteOnce(AText, ALen);
    if (n > 0) {
      if (static_cast<size_t>(n) < ALen) FOwed.assign(AText + n, ALen - static_cast<size_t>(n));
      return true;
    }
  }
  FDropped += LinesIn(AText, ALen);
  return false;
}

}  // namespace NonBlockingFile
}  // namespace quillon

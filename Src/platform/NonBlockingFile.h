// A file that its writers never wait for.
//
// Meant for a log that lines from any thread go to while the process runs
// (a report file): the file may be a FIFO or a terminal whose reader stops
// reading, and no thread may then be held by it. The file is opened and
// written with O_NONBLOCK: a FIFO without a reader fails to open (ENXIO),
// and a line that does not fit now is dropped whole and counted, however its
// writer cut it into pieces; a line the file took in part is finished first.
// The count goes into the file once it takes text again (before the next
// line that fits), or when the file is closed, as one line of its own, and
// only where a line starts. A regular file takes every line, byte for byte
// as written.
//
// A write to a pipe whose reader is gone fails with EPIPE without raising
// SIGPIPE: the signal is blocked in the writing thread for the write, and a
// SIGPIPE it raised is taken (one that was pending before is left alone).
//
// Not thread-safe: the owner serialises its writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon {
inline namespace NonBlockingFile {

class TNonBlockingFile {
 public:
  // Creates or truncates APath (mode 0666 before the umask, as fopen's "w")
  // without waiting. nullptr with errno set when it cannot be opened.
  static std::unique_ptr<TNonBlockingFile> Create(const std::string &APath);
  // Writes what is still owed (the count of dropped lines included), as far
  // as the file takes it now, and closes the file.
  ~TNonBlockingFile();
  TNonBlockingFile(const TNonBlockingFile &) = delete;
  TNonBlockingFile &operator=(const TNonBlockingFile &) = delete;

  // Writes AText, a piece of the file's text: a line goes whole or is
  // dropped whole, however it is cut into pieces. A line that the file took
  // in part is owed up to its line feed and finished before anything else
  // is written; the pieces of a line dropped in part are dropped up to its
  // line feed. False when some of AText was dropped.
  bool Write(const char *AText, size_t ALen);
  bool Write(const std::string &AText) { return Write(AText.data(), AText.size()); }

  // Lines dropped and not yet reported in the file.
  uint64_t Dropped() const { return FDropped; }
  // The line that reports ACount dropped lines.
  static std::string DroppedLine(uint64_t ACount);

 private:
  TNonBlockingFile(int AFd, bool APipeLike) : FFd(AFd), FPipeLike(APipeLike) {}
  // Writes as much of FOwed as the file takes now; true when all of it went.
  bool FlushOwed();
  // Makes way for a line: the owed text and the count of dropped lines,
  // written as far as the file takes them now; true when both went whole.
  bool ReadyForLine();
  // One write call; the count written, or -1 with errno.
  long WriteOnce(const char *AData, size_t ALen);

  // Where the text stands: at a line's start, within a line the file took
  // in part (its rest is owed), or within a line dropped in part.
  enum class TLine { Start, Taking, Dropping };

  int FFd;
  bool FPipeLike;         // not a regular file: EAGAIN and EPIPE are possible
  std::string FOwed;      // the rest of a line taken in part, or of the count line
  uint64_t FDropped = 0;  // whole lines
  TLine FLine = TLine::Start;
};

}  // namespace NonBlockingFile
}  // namespace quillon

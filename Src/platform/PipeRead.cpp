#include "PipeRead.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillon {
inline namespace PipeRead {

bool PathIsFifo(const char *APath) {
  struct stat st;
  return ::stat(APath, &st) == 0 && S_ISFIFO(st.st_mode);
}

// ---------------------------------------------------------------------------
// TPipeReader

TPipeReader::~TPipeReader() {
  if (FFd >= 0) ::close(FFd);
}

int TPipeReader::OpenFifo(const char *APath) {
  // Without O_NONBLOCK the open itself would wait for a writer, beyond the
  // reach of any time-out.
  const int fd = ::open(APath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  FFd = fd;
  FNonBlocking = true;
  return 0;
}

int TPipeReader::OpenDescriptor(int AFd) {
  // The duplicate shares the caller's open file, and with it O_NONBLOCK:
  // reads wait in poll() first, so a blocking descriptor never blocks here.
  const int fd = ::fcntl(AFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -errno;
  FFd = fd;
  FNonBlocking = false;
  return 0;
}

namespace {

int ReadResult(ssize_t n) {
  if (n >= 0) return static_cast<int>(n);
  return errno == EAGAIN || errno == EINTR ? -EAGAIN : -errno;
}

}  // namespace

int TPipeReader::Read(uint8_t *ABuf, int ASize, int ATimeoutMs, const TWakeSignal &AWake) {
  if (FFd < 0) return -EBADF;
  if (FNonBlocking) {
    // What has arrived is read without a wait. A FIFO opened without a
    // writer reads 0 bytes before its writer comes as after it has gone:
    // only poll() tells the end (POLLHUP) from not yet.
    const ssize_t n = ::read(FFd, ABuf, static_cast<size_t>(ASize));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -errno;
  }
  pollfd fds[2] = {{FFd, POLLIN, 0}, {AWake.Handle(), POLLIN, 0}};
  const int r = ::poll(fds, 2, ATimeoutMs < 0 ? -1 : ATimeoutMs);
  if (r < 0) return errno == EINTR ? -EAGAIN : -errno;
  if (fds[0].revents == 0) return -EAGAIN;
  return ReadResult(::read(FFd, ABuf, static_cast<size_t>(ASize)));
}

}  // namespace PipeRead
}  // namespace quillon

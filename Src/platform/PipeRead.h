// Reading pipes and FIFOs without getting stuck: a read waits for data with
// poll(), bounded by a time-out and by a wake-up signal that another thread
// sets, so that a writer that stops writing never holds the reader for good.
// Regular files never come here (a read of one does not wait).
#pragma once

#include <cstdint>

#include "SyncObjs.h"

namespace quillon {
inline namespace PipeRead {

// True when APath names a FIFO (links followed), such as a named pipe or
// the /proc entry of an anonymous one.
bool PathIsFifo(const char *APath);

// A pipe or FIFO read through a descriptor of its own.
class TPipeReader {
 public:
  TPipeReader() = default;
  ~TPipeReader();
  TPipeReader(const TPipeReader &) = delete;
  TPipeReader &operator=(const TPipeReader &) = delete;

  // Opens a FIFO for reading without waiting for a writer to appear (one
  // that never comes is then waited for like data). 0 or -errno.
  int OpenFifo(const char *APath);
  // Reads from a duplicate of an open descriptor (a pipe the caller holds),
  // leaving the caller's descriptor and its flags as they are. 0 or -errno.
  int OpenDescriptor(int AFd);

  // Reads what has arrived, up to ASize bytes. When nothing has, waits up to
  // ATimeoutMs milliseconds (negative: no limit) for data, the end of the
  // stream or AWake. Returns the byte count, 0 at the end of the stream,
  // -EAGAIN when nothing was read (time up, woken, or a signal came), else
  // -errno.
  int Read(uint8_t *ABuf, int ASize, int ATimeoutMs, const TWakeSignal &AWake);

 private:
  int FFd = -1;
  bool FNonBlocking = false;  // a read returns at once (a FIFO opened here)
};

}  // namespace PipeRead
}  // namespace quillon

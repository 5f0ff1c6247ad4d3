// The watch over one transcoder's blocking I/O.
//
// FFmpeg asks a transcoder's interrupt callbacks before every transfer, but
// not while a read, write or open waits in the kernel: a pipe, FIFO or
// descriptor whose peer has gone quiet holds that call, and the thread that
// made it, for good. The watch knows the threads that do the transcoder's
// I/O. When the owner says that reads or writes are due to end (a time-out
// has run out, a stop came), its thread looks at what each of them waits in
// and breaks the calls that wait on a peer (BlockedCalls): the call fails
// with EINTR, FFmpeg asks the callback again, and the callback ends it with
// its own verdict and text. Reads and writes of regular files are never
// broken. A call that the break missed (it had not entered the kernel yet)
// is broken again after 1 ms, then at growing intervals up to 100 ms, for as
// long as it is due; otherwise the thread sleeps until the next deadline the
// owner names, or until Wake.
//
// A stop that comes while the transcode loop runs also ends the writes that
// wait on a pipe at that moment (StopWrites), and only those: the writes to
// regular files that follow, trailers included, still reach their files.
//
// Threads: TThreadScope on any thread that does the owner's I/O (engine
// threads for their life, a caller's thread for one call); Adopt from the
// interrupt callbacks, for threads that FFmpeg starts itself (they stay
// watched until they end or ReleaseAdopted). Everything else from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "BlockedCalls.h"

namespace quillon {
inline namespace IOWatch {

class TIOWatch {
 public:
  // What the owner says, asked on the watch's thread: which direction is due
  // to end now, and in how many microseconds to ask again when nothing is
  // (negative: only when woken).
  struct TDue {
    bool Read = false;
    bool Write = false;
    int64_t WaitUs = -1;
  };
  using TDueFunc = TDue (*)(void *AOwner);

  struct TThread;  // one watched thread

  TIOWatch(TDueFunc ADue, void *AOwner);
  ~TIOWatch();  // ends the watch's thread; every thread it watches is let go
  TIOWatch(const TIOWatch &) = delete;
  TIOWatch &operator=(const TIOWatch &) = delete;

  // Something the owner's verdict depends on has changed: ask it at once.
  void Wake();
  // A stop while the transcode loop runs: the writes that wait on a pipe now
  // are broken, and TakeWriteBreak tells their threads so.
  void StopWrites();
  // On the calling thread: whether its write was broken by StopWrites (once).
  bool TakeWriteBreak();
  // From an interrupt callback: the calling thread, unless watched already,
  // is watched until it ends or ReleaseAdopted.
  void Adopt();
  // Lets go of the threads that Adopt took.
  void ReleaseAdopted();

  // The calling thread is watched for the lifetime of the object, with
  // SIGPIPE blocked (a write to a pipe without a reader fails with EPIPE).
  class TThreadScope {
   public:
    explicit TThreadScope(TIOWatch &AWatch);
    ~TThreadScope();
    TThreadScope(const TThreadScope &) = delete;
    TThreadScope &operator=(const TThreadScope &) = delete;

   private:
    TIOThreadMask FMask;
    TThread *FThread = nullptr;  // null when the thread was watched already
    TThread *FOuter = nullptr;   // the thread's record before this scope
  };

 private:
  friend struct TAdoptedThread;
  void Add(TThread *AThread);     // global lock held
  void Remove(TThread *AThread);  // global lock held
  void Run();

  const TDueFunc FDue;
  void *const FOwner;
  std::condition_variable FCond;
  TThread *FThreads = nullptr;  // global lock
  bool FQuit = false;           // global lock
  bool FWoken = false;          // global lock
  std::thread FThread;          // started with the first watched thread
};

}  // namespace IOWatch
}  // namespace quillon

// Base classes of the run-time: TObject and TPersistent, the stream classes
// (TStream, TMemoryStream, TFileStream), the string list and notify events.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SysUtils.h"

namespace quillon {
inline namespace Classes {

class TObject {
 public:
  virtual ~TObject() = default;
  // The class name without namespaces ("TMemoryStream").
  std::string ClassName() const;
};

using TNotifyEvent = std::function<void(TObject *Sender)>;

class EStreamError : public Exception {
 public:
  using Exception::Exception;
  // The system's error number behind the failure where one is known (a file
  // that cannot be opened or created), 0 otherwise.
  int ErrorCode = 0;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};
class EListError : public Exception {
 public:
  using Exception::Exception;
};

class TPersistent : public TObject {
 public:
  // Copies Source into this object; the base raises EConvertError
  // "Cannot assign a <source class> to a <this class>.".
  virtual void Assign(TPersistent *Source);

 protected:
  virtual void AssignTo(TPersistent *Dest);
};

// An object with a name, as the components are; log lines name a component
// by its class and Name.
class TComponent : public TPersistent {
 public:
  const std::string &Name() const { return FName; }
  void SetName(const std::string &Value) { FName = Value; }

 private:
  std::string FName;
};

// ---------------------------------------------------------------------------
// Streams

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  // Reads or writes up to Count bytes; returns how many were transferred.
  virtual int64_t Read(void *Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void *Buffer, int64_t Count) = 0;
  // Moves the position; returns the new position (or -1 when the stream
  // cannot seek there).
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);

  // Transfer exactly Count bytes, or raise EReadError "Stream read error" /
  // EWriteError "Stream write error".
  void ReadBuffer(void *Buffer, int64_t Count);
  void WriteBuffer(const void *Buffer, int64_t Count);
  // Copies Count bytes from Source's position; Count 0 copies all of Source
  // from its beginning. Returns the number of bytes copied.
  int64_t CopyFrom(TStream *Source, int64_t Count);
};

// A stream over one block of memory that it does not grow.
class TCustomMemoryStream : public TStream {
 public:
  int64_t Read(void *Buffer, int64_t Count) override;
  int64_t Write(const void *Buffer, int64_t Count) override;  // within Size only
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FSize; }
  void *Memory() const { return FMemory; }
  void SaveToStream(TStream *Stream);
  void SaveToFile(const std::string &FileName);

 protected:
  // Sets the block the stream works on (not owned by this class).
  void SetPointer(void *Ptr, int64_t Size);

  void *FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// A stream over a growing block of memory that it owns.
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream &) = delete;
  TMemoryStream &operator=(const TMemoryStream &) = delete;

  int64_t Write(const void *Buffer, int64_t Count) override;
  void SetSize(int64_t NewSize) override;
  void Clear();
  void LoadFromStream(TStream *Stream);
  void LoadFromFile(const std::string &FileName);
  int64_t Capacity() const { return FCapacity; }
  void SetCapacity(int64_t NewCapacity);

 private:
  int64_t FCapacity = 0;
};

// File open modes: one access mode, or'ed with one share mode. The share
// modes are accepted for the design's sake; Linux does not enforce them.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
// With fmCreate: fmExclusive makes a new file only and refuses a name that
// exists, a symbolic link too, even one that leads nowhere (EEXIST);
// fmNoFollow refuses a name that is a symbolic link (ELOOP) instead of
// opening or creating what it leads to.
constexpr uint16_t fmExclusive = 0x0004;
constexpr uint16_t fmNoFollow = 0x0008;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// A stream over an open file descriptor.
class THandleStream : public TStream {
 public:
  explicit THandleStream(int AHandle) : FHandle(AHandle) {}
  int64_t Read(void *Buffer, int64_t Count) override;
  int64_t Write(const void *Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;
  int Handle() const { return FHandle; }
  // The system's error number of the last read or write that failed (0
  // while none has): the reason behind a short count.
  int LastError() const { return FLastError; }
  // Takes an exclusive advisory lock on the file without waiting (flock):
  // false when another open of the file, in this process or another, holds
  // one. The lock ends when the stream is freed.
  bool TryLockExclusive();

 protected:
  int FHandle;
  int FLastError = 0;
};

// A file as a stream. fmCreate creates or empties the file (read and write);
// the fmOpen modes open an existing file. Failures raise EFCreateError
// "Cannot create file \"%s\". %s" or EFOpenError "Cannot open file \"%s\". %s",
// with the system's error number in ErrorCode.
class TFileStream : public THandleStream {
 public:
  TFileStream(const std::string &AFileName, uint16_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream &) = delete;
  TFileStream &operator=(const TFileStream &) = delete;
  const std::string &FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

// Writes a file whole or not at all. Write fills a new file in the folder of
// FileName, under a hidden name of its own (made from FileName's, or a short
// fixed one where that would be too long for the folder); only once Write
// has returned and the file is flushed to the disk and closed does it take
// FileName's place (with the permissions, group and extended attributes,
// ACL included, of the file it replaces), so that a reader finds the old
// file or the new one, never a part. The new copy of a file is open to its
// owner alone until it has the old file's rights; the checks and the rename
// act on the folder as it was opened, so a folder moved or swapped for a
// link meanwhile is not followed. On failure the new file is removed and
// FileName is left as it was: a failed write raises EWriteError "Cannot
// write file \"%s\". %s" with the system's reason; any other exception of
// Write goes on unchanged.
// Only a file that the new one leaves as it was is replaced so: a regular
// file of the caller's, with one name, that the caller may write,
// whose extended attributes a new file can be given (a security label aside,
// which is the system's to give), in a folder where the caller may make a
// file. Any other name is written in place, as TFileStream with fmCreate
// does, and refused as that open refuses it (EFCreateError "Cannot create
// file \"%s\". %s"): a file the caller may not write, another user's file, a
// file with more names, a name that is not a regular file (a device, a pipe),
// a link that leads nowhere, and a folder where no new file may be made.
void WriteFileWhole(const std::string &FileName, const std::function<void(TStream &Stream)> &Write);

// ---------------------------------------------------------------------------
// String list

enum TDuplicates { dupIgnore, dupAccept, dupError };

// A list of strings, each with an optional object pointer (not owned).
class TStringList : public TPersistent {
 public:
  TStringList() = default;
  TStringList(const TStringList &) = default;
  TStringList &operator=(const TStringList &) = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Adds S (in order when Sorted); returns its index.
  int Add(const std::string &S);
  int AddObject(const std::string &S, void *AObject);
  void Insert(int Index, const std::string &S);
  void Delete(int Index);
  void Clear();
  void Exchange(int Index1, int Index2);
  void AddStrings(const TStringList &Strings);
  void Assign(TPersistent *Source) override;

  // Brackets a batch of changes; calls nest.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  int UpdateCount() const { return FUpdateCount; }

  const std::string &Strings(int Index) const;
  void SetStrings(int Index, const std::string &S);
  const std::string &operator[](int Index) const { return Strings(Index); }
  void *Objects(int Index) const;
  void SetObjects(int Index, void *AObject);
  int IndexOf(const std::string &S) const;

  // "Name=Value" items.
  std::string Names(int Index) const;
  std::string ValueFromIndex(int Index) const;
  std::string Values(const std::string &Name) const;
  void SetValues(const std::string &Name, const std::string &Value);
  int IndexOfName(const std::string &Name) const;

  // The items joined by LineBreak (each followed by it); SetText splits on
  // LF, CR LF or CR.
  std::string Text() const;
  void SetText(const std::string &Value);
  std::string LineBreak() const { return FLineBreak; }
  void SetLineBreak(const std::string &Value) { FLineBreak = Value; }

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  void Sort();
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);

  void LoadFromStream(TStream *Stream);
  void SaveToStream(TStream *Stream) const;
  void LoadFromFile(const std::string &FileName);
  void SaveToFile(const std::string &FileName) const;

 private:
  struct Item {
    std::string S;
    void *Obj = nullptr;
  };
  int Compare(const std::string &A, const std::string &B) const;
  bool Find(const std::string &S, int &Index) const;
  void CheckIndex(int Index, bool AllowEnd = false) const;

  std::vector<Item> FItems;
  std::string FLineBreak = "\n";
  bool FSorted = false;
  bool FCaseSensitive = false;
  TDuplicates FDuplicates = dupIgnore;
  int FUpdateCount = 0;
};

using TStrings = TStringList;

// ---------------------------------------------------------------------------
// Threads and the main-thread queue
//
// One thread of the process is "the main thread": the one that started the
// process (or the one that last called SetMainThread, for hosts and tests).
// Other threads hand work to it through a queue that the main thread drains
// with CheckSynchronize. A GUI loop installs a wake-up hook
// (SetWakeMainThread) that is called whenever work arrives, so that it can
// schedule a CheckSynchronize call; a console host calls CheckSynchronize
// itself while it waits.

using TThreadMethod = std::function<void()>;

class EThread : public Exception {
 public:
  using Exception::Exception;
};

// The kernel thread id of the main thread, and whether the caller is it.
uint32_t MainThreadID();
bool IsMainThread();
// Makes the calling thread the main thread.
void SetMainThread();

// Runs the work queued for the main thread (synchronised and queued calls
// present when it starts); when none is waiting, waits up to Timeout ms for
// some first. Returns true when anything ran. Must be called on the main
// thread (raises EThread otherwise). When a queued (not synchronised) call
// raises, the rest still run and the first exception is raised afterwards;
// a synchronised call's exception goes back to the thread that waits for it.
bool CheckSynchronize(uint32_t Timeout = 0);

// On the main thread: waits until a call is queued for the main thread,
// Ready() holds, or Timeout ms have passed (0xFFFFFFFF: no limit); true when
// a call is waiting. Ready runs under the queue's lock and must take no lock
// that is held while WakeMainThreadWaits is called; whatever makes it hold
// calls WakeMainThreadWaits afterwards. Raises EThread elsewhere.
bool WaitForMainThreadWork(uint32_t Timeout, const std::function<bool()> &Ready);
// Wakes the main thread's waits so that they look at their condition again.
void WakeMainThreadWaits();

// The hook called (on the queuing thread, outside any lock) when work is
// queued for the main thread. It must be thread-safe and must not block.
void SetWakeMainThread(std::function<void()> Hook);

// The GUI's own pump for its paint, posted and sent messages (user input
// stays queued). ProcessMessages runs it.
void SetMessagePump(std::function<void()> Pump);
// On the main thread: runs the GUI's pump and the calls waiting in the
// main-thread queue, until nothing is left. Elsewhere it does nothing.
void ProcessMessages();

// Drops the queued (not synchronised) calls made for Owner that have not
// run yet. Freeing an object whose queued calls may still be waiting calls
// this first.
void RemoveQueuedEvents(const void *Owner);

// Terminate procedures: run once, in the order they were added, when the
// application closes (CallTerminateProcs; the host calls it).
void AddTerminateProc(std::function<bool()> Proc);
bool CallTerminateProcs();

// Message-only windows: a handle that receives messages on the main thread.
// PostMessage (from any thread) queues a message for the window's method;
// it runs when the main thread drains its queue. A window without a method
// (or WM_QUIT) consumes its messages without doing anything.
struct TMessage {
  uint32_t Msg;
  uintptr_t WParam;
  intptr_t LParam;
  intptr_t Result;
};
using TWndMethod = std::function<void(TMessage &Message)>;
struct TMsgWindow;
using HWND = TMsgWindow *;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

HWND AllocateHWnd(TWndMethod Method);
// Frees the window; its messages not yet delivered are dropped.
void DeallocateHWnd(HWND Wnd);
// False when Wnd is not a live window.
bool PostMessage(HWND Wnd, uint32_t Msg, uintptr_t WParam, intptr_t LParam);

// A thread of the design's kind: override Execute, start with Start().
//
// A class that is "started at creation" calls Start() at the end of its own
// constructor (and is then final). Before a running thread object is freed,
// its owner calls Terminate() and WaitFor(), so that Execute never runs
// against a half-destroyed object; the destructor does the same as a last
// resort. A thread with FreeOnTerminate frees itself (delete) after Execute
// and OnTerminate have run; it must have been made with new, and nobody
// touches it after Start().
class TThread : public TObject {
 public:
  TThread();
  ~TThread() override;
  TThread(const TThread &) = delete;
  TThread &operator=(const TThread &) = delete;

  // Starts Execute on a new thread; raises EThread when already started or
  // when no thread can be made.
  void Start();
  // Asks Execute to end: sets Terminated.
  void Terminate();
  // Waits until the thread has ended (Execute and OnTerminate done) and
  // returns ReturnValue. On the main thread it keeps serving the main-thread
  // queue while it waits, so a thread that synchronises cannot deadlock it.
  // A thread never started returns at once; one that frees itself cannot be
  // waited for (EThread).
  int WaitFor();

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const { return FStarted; }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate.store(Value); }
  int ReturnValue() const { return FReturnValue; }
  void SetReturnValue(int Value) { FReturnValue = Value; }
  // Kernel thread id once started, else 0.
  uint32_t ThreadID() const { return FThreadID.load(); }
  // The exception that ended Execute, if any.
  std::exception_ptr FatalException() const { return FFatalException; }
  // Called on the main thread (through Synchronize) after Execute ends.
  const TNotifyEvent &OnTerminate() const { return FOnTerminate; }
  void SetOnTerminate(TNotifyEvent Handler) { FOnTerminate = std::move(Handler); }

  // Runs Method on the main thread and waits until it has run (blocking for
  // as long as the main thread does not serve its queue); on the main thread
  // it runs directly. An exception of Method is raised again in the caller.
  static void Synchronize(TThread *AThread, const TThreadMethod &Method);
  // Hands Method to the main thread without waiting; on the main thread it
  // runs directly.
  static void Queue(TThread *AThread, TThreadMethod Method);

 protected:
  virtual void Execute() = 0;
  virtual void DoTerminate();
  void Synchronize(const TThreadMethod &Method) { Synchronize(this, Method); }
  void Queue(TThreadMethod Method) { Queue(this, std::move(Method)); }

 private:
  static void ThreadProc(TThread *Self);
  void WaitForEnd();

  std::thread FHandle;
  std::mutex FJoinLock;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<uint32_t> FThreadID{0};
  bool FStarted = false;
  int FReturnValue = 0;
  std::exception_ptr FFatalException;
  TNotifyEvent FOnTerminate;
};

}  // namespace Classes
}  // namespace quillon

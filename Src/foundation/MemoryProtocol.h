// FFmpeg reads from and writes to application objects as if they were
// files: an application creates a TEventStream, sets its events and hands
// FFmpeg the URL "qmem:<address of the stream>[:<private data>]". The
// patched libavformat calls back here for open, read, write, seek and close.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "Classes.h"

struct URLContext;

namespace quillon {
inline namespace MemoryProtocol {

class TCustomEventStream;

using TStreamOpenEvent =
    std::function<bool(TCustomEventStream *Sender, struct URLContext *AURLContext, const std::string &APrivateData, int AFlags)>;
using TStreamCloseEvent = std::function<void(TCustomEventStream *Sender)>;
using TStreamReadEvent = std::function<int(TCustomEventStream *Sender, void *Buffer, int Count)>;
using TStreamWriteEvent = std::function<int(TCustomEventStream *Sender, const void *Buffer, int Count)>;
using TStreamSeekEvent = std::function<int64_t(TCustomEventStream *Sender, int64_t Offset, TSeekOrigin Origin)>;

struct TStreamLink;

// A stream whose I/O is the application's events. Every live stream is in a
// process-wide registry, so that a URL can only name a stream that exists.
// A stream may be freed while FFmpeg has it open: the free waits for the
// protocol calls under way, and later calls on the open URL fail.
//
// An event may free its own stream (delete): on the thread that runs the
// event, the free completes when the event returns. Until then the stream
// and the event's handler stay as they were, but the stream is out of the
// registry and no further event of it starts; the call whose event freed it
// then fails as a call on a freed stream does (-1; a close returns 0). A
// class derived from this one is allocated with the global operator new.
// Destroyed any other way from inside its own event (as a member, say), the
// stream goes at once, without waiting for that event either; the event
// then uses nothing of the stream or of its own handler.
class TCustomEventStream : public TStream {
 public:
  TCustomEventStream();
  ~TCustomEventStream() override;
  // The free above: deferred while an event of the stream runs on this
  // thread, else at once.
  void operator delete(TCustomEventStream *Stream, std::destroying_delete_t);
  // A stream is its registry entry: it is not copied.
  TCustomEventStream(const TCustomEventStream &) = delete;
  TCustomEventStream &operator=(const TCustomEventStream &) = delete;

  // Called by the protocol: 0 on success, -1 when OnOpen refuses.
  int Open(struct URLContext *AURLContext, const std::string &APrivateData, int AFlags);
  void Close();

  int64_t Read(void *Buffer, int64_t Count) override;
  int64_t Write(const void *Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Seeks to the end and back, as every stream does; -1 when an event frees
  // the stream on the way.
  int64_t Size() override;

  bool Opened() const { return FOpened; }
  struct URLContext *URLContext() const { return FURLContext; }
  const std::string &PrivateData() const { return FPrivateData; }
  int Flags() const { return FFlags; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }

  const TStreamOpenEvent &OnOpen() const { return FOnOpen; }
  void SetOnOpen(TStreamOpenEvent Value) { FOnOpen = std::move(Value); }
  const TStreamCloseEvent &OnClose() const { return FOnClose; }
  void SetOnClose(TStreamCloseEvent Value) { FOnClose = std::move(Value); }
  const TStreamReadEvent &OnRead() const { return FOnRead; }
  void SetOnRead(TStreamReadEvent Value) { FOnRead = std::move(Value); }
  const TStreamWriteEvent &OnWrite() const { return FOnWrite; }
  void SetOnWrite(TStreamWriteEvent Value) { FOnWrite = std::move(Value); }
  const TStreamSeekEvent &OnSeek() const { return FOnSeek; }
  void SetOnSeek(TStreamSeekEvent Value) { FOnSeek = std::move(Value); }

 private:
  enum TRunResult {
    rrRan,
    rrGone,   // not run: the stream is being freed
    rrFreed,  // run, and the stream was freed meanwhile: touch nothing of it
  };
  // Runs an event on the main thread when asked, else here.
  TRunResult Run(const std::function<void()> &Event);
  int64_t SeekEvent(int64_t Offset, TSeekOrigin Origin, TRunResult &Result);
  // Takes the stream out of the registry and fails the calls that come.
  void Withdraw();

  TStreamLink *FLink;  // shared with the URLs that have this stream open

  bool FOpened = false;
  struct URLContext *FURLContext = nullptr;
  std::string FPrivateData;
  int FFlags = 0;
  bool FTriggerEventInMainThread = true;
  TStreamOpenEvent FOnOpen;
  TStreamCloseEvent FOnClose;
  TStreamReadEvent FOnRead;
  TStreamWriteEvent FOnWrite;
  TStreamSeekEvent FOnSeek;
};

class TEventStream : public TCustomEventStream {};

// What the protocol keeps in the URL context's private data. Link outlives
// the stream for as long as the URL is open; Stream is used only while Link
// says the stream lives.
struct TMemoryContext {
  struct URLContext *Context;
  TCustomEventStream *Stream;
  int Flags;
  TStreamLink *Link;
};

// Hands the protocol's callbacks to the patched libavformat. Without its
// entry point: raises, or returns false when ASilent is on.
bool register_memory_protocol(bool ASilent = false);

}  // namespace MemoryProtocol
}  // namespace quillon

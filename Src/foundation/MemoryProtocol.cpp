#include "MemoryProtocol.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "AVFormatStubs.h"
#include "MyUtils.h"
#include "SysUtils.h"

namespace quillon {
inline namespace MemoryProtocol {

namespace {

// The head of libavformat's URL context; only its private data is used.
struct URLContextHead {
  const AVClass *av_class;
  const void *prot;
  void *priv_data;
};

TMemoryContext *ContextOf(URLContext *h) {
  return static_cast<TMemoryContext *>(reinterpret_cast<URLContextHead *>(h)->priv_data);
}

std::mutex &RegistryLock() {
  static auto *m = new std::mutex;
  return *m;
}
// Live stream -> its link; guarded by RegistryLock(). Kept for the whole
// process: a stream may be freed while statics are destroyed.
std::unordered_map<const TCustomEventStream *, TStreamLink *> &Registry() {
  static auto *r = new std::unordered_map<const TCustomEventStream *, TStreamLink *>;
  return *r;
}

}  // namespace

// What a stream shares with the URLs that have it open. State counts the
// protocol calls running on the stream, with kGone set once the stream is
// being freed (and kMainWaits while the free waits on the main thread);
// Refs counts the stream and each open URL, and the last of them frees the
// link. A call costs one increment and one decrement of State and takes no
// lock.
struct TStreamLink {
  static constexpr uint32_t kGone = 0x80000000u;
  static constexpr uint32_t kMainWaits = 0x40000000u;
  static constexpr uint32_t kCalls = 0x3FFFFFFFu;
  std::atomic<uint32_t> State{0};
  std::atomic<int> Refs{1};
};

namespace {

void Unref(TStreamLink *link) {
  if (link->Refs.fetch_sub(1) == 1) delete link;
}

class TStreamCall;
// The protocol calls this thread is in, innermost first.
thread_local TStreamCall *tCalls = nullptr;

// A protocol call on a stream, counted in its link's State for as long as it
// runs; false when the stream is being freed (nothing of it may be used).
class TStreamCall {
 public:
  explicit TStreamCall(TStreamLink *link) : FLink(link), FPrev(tCalls) {
    tCalls = this;
    if (FLink->State.fetch_add(1) & TStreamLink::kGone) Leave();
  }
  // For a call counted already (by the open's look-up).
  TStreamCall(TStreamLink *link, std::adopt_lock_t) : FLink(link), FPrev(tCalls) { tCalls = this; }
  ~TStreamCall() {
    tCalls = FPrev;
    Leave();
  }
  TStreamCall(const TStreamCall &) = delete;
  TStreamCall &operator=(const TStreamCall &) = delete;
  explicit operator bool() const { return FLink != nullptr; }

  // How many of this thread's calls are on the link.
  static uint32_t CountOn(const TStreamLink *link) {
    uint32_t n = 0;
    for (const TStreamCall *c = tCalls; c; c = c->FPrev) n += c->FLink == link;
    return n;
  }

 private:
  void Leave() {
    if (!FLink) return;
    // A free waiting for calls is woken by each call that ends. The link is
    // still held by the URL (or the open), so touching it here is safe.
    const uint32_t state = FLink->State.fetch_sub(1);
    if (state & TStreamLink::kGone) {
      FLink->State.notify_all();
      if (state & TStreamLink::kMainWaits) WakeMainThreadWaits();
    }
    FLink = nullptr;
  }
  TStreamLink *FLink;  // null once the call has left
  TStreamCall *const FPrev;
};

// An event running on this thread. A call whose event runs on the main
// thread waits there until it returns: the frame carries that thread's calls
// on the stream (Borrowed), as this thread's own.
struct TEventFrame {
  TStreamLink *Link;
  uint32_t Borrowed;
  TEventFrame *Prev;
  bool Freed = false;                           // the stream was freed meanwhile
  TCustomEventStream *DeferredFree = nullptr;  // freed from inside; completes on return
};
thread_local TEventFrame *tFrames = nullptr;

// The calls on the link that end only after this thread returns: the free
// cannot wait for them.
uint32_t OwnCallsOn(const TStreamLink *link) {
  uint32_t n = TStreamCall::CountOn(link);
  for (const TEventFrame *f = tFrames; f; f = f->Prev)
    if (f->Link == link) n += f->Borrowed;
  return n;
}

// What delete does once the stream may go.
void DestroyNow(TCustomEventStream *stream) {
  void *whole = dynamic_cast<void *>(stream);
  stream->~TCustomEventStream();
  ::operator delete(whole);
}

// Runs an event in a frame of this thread; true when the stream was freed
// while it ran. A free deferred by the event completes here, as it returns.
bool RunInFrame(TStreamLink *link, uint32_t borrowed, const std::function<void()> &event) {
  TEventFrame frame{link, borrowed, tFrames};
  tFrames = &frame;
  auto finish = [&frame] {
    // The frame stays listed while the free completes: its calls are ours.
    if (TCustomEventStream *stream = std::exchange(frame.DeferredFree, nullptr)) DestroyNow(stream);
    tFrames = frame.Prev;
  };
  try {
    event();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return frame.Freed;
}

constexpr int kAVSEEK_SIZE = 0x10000;
constexpr int kReadFlag = 1, kWriteFlag = 2;

// The URL is "<scheme>:<address>[:<private data>]".
int memory_open(URLContext *h, const char *url, int flags) noexcept {
  TStreamLink *link = nullptr;
  try {
    std::string rest(url);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return -1;
    rest = rest.substr(colon + 1);
    const size_t second = rest.find(':');
    const std::string address = rest.substr(0, second);
    const std::string priv = second == std::string::npos ? std::string() : rest.substr(second + 1);

    if (address.empty() || address.find_first_not_of("0123456789") != std::string::npos) return -1;
    errno = 0;
    const unsigned long long value = std::strtoull(address.c_str(), nullptr, 10);
    if (errno || value == 0) return -1;
    auto *stream = reinterpret_cast<TCustomEventStream *>(static_cast<uintptr_t>(value));

    // Only a live event stream may be named; it is held (a reference for the
    // URL, a running call for the open) before the registry lets it go.
    {
      std::lock_guard<std::mutex> g(RegistryLock());
      auto it = Registry().find(stream);
      if (it == Registry().end()) return -1;
      link = it->second;
      link->Refs.fetch_add(1);
      link->State.fetch_add(1);
    }
    int ret;
    {
      TStreamCall call(link, std::adopt_lock);
      ret = stream->Open(h, priv, flags);
    }
    if (ret == 0) {
      *ContextOf(h) = {h, stream, flags, link};
      link = nullptr;
    } else {
      Unref(link);
    }
    return ret;
  } catch (...) {
    if (link) Unref(link);
    return -1;
  }
}

int memory_read(URLContext *h, unsigned char *buf, int size) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (!c->Link || !(c->Flags & kReadFlag)) return -1;
    TStreamCall call(c->Link);
    if (!call) return -1;
    const int64_t ret = c->Stream->Read(buf, size);
    return ret == 0 ? AVERROR_EOF : static_cast<int>(ret);
  } catch (...) {
    return -1;
  }
}

int memory_write(URLContext *h, const unsigned char *buf, int size) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (!c->Link || !(c->Flags & kWriteFlag)) return -1;
    TStreamCall call(c->Link);
    if (!call) return -1;
    return static_cast<int>(c->Stream->Write(buf, size));
  } catch (...) {
    return -1;
  }
}

int64_t memory_seek(URLContext *h, int64_t pos, int whence) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (!c->Link) return -1;
    TStreamCall call(c->Link);
    if (!call) return -1;
    if (whence == kAVSEEK_SIZE) return c->Stream->Size();
    if (whence < 0 || whence > 2) return -1;
    return c->Stream->Seek(pos, static_cast<TSeekOrigin>(whence));
  } catch (...) {
    return -1;
  }
}

int memory_close(URLContext *h) noexcept {
  TMemoryContext *c = ContextOf(h);
  if (!c->Link) return 0;
  try {
    TStreamCall call(c->Link);
    if (call) c->Stream->Close();
  } catch (...) {
  }
  Unref(c->Link);
  *c = {};
  return 0;
}

}  // namespace

TCustomEventStream::TCustomEventStream() : FLink(new TStreamLink) {
  std::lock_guard<std::mutex> g(RegistryLock());
  Registry().emplace(this, FLink);
}

void TCustomEventStream::Withdraw() {
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().erase(this);
  }
  FLink->State.fetch_or(TStreamLink::kGone);
}

void TCustomEventStream::operator delete(TCustomEventStream *Stream, std::destroying_delete_t) {
  // Freed from inside an event of its own on this thread: the events of the
  // stream on this thread fail their calls, and the outermost completes the
  // free when it returns.
  TEventFrame *outermost = nullptr;
  for (TEventFrame *f = tFrames; f; f = f->Prev) {
    if (f->Link != Stream->FLink) continue;
    f->Freed = true;
    outermost = f;
  }
  if (!outermost) {
    DestroyNow(Stream);
  } else if (!outermost->DeferredFree) {
    Stream->Withdraw();
    outermost->DeferredFree = Stream;
  }
}

TCustomEventStream::~TCustomEventStream() {
  Withdraw();
  // No open can find the stream any more; the calls under way end before it
  // goes, and later calls on its open URLs fail. The calls this thread is in
  // (the stream freed from inside its own event) end after the free: their
  // events see it freed and touch nothing of it.
  for (TEventFrame *f = tFrames; f; f = f->Prev)
    if (f->Link == FLink) f->Freed = true;
  const uint32_t own = OwnCallsOn(FLink);
  auto othersDone = [this, own] { return (FLink->State.load() & TStreamLink::kCalls) <= own; };
  if (FTriggerEventInMainThread && IsMainThread()) {
    // Calls may wait for the main thread: serve them (they see the stream
    // going and do not run their events); each call that ends wakes this.
    FLink->State.fetch_or(TStreamLink::kMainWaits);
    while (!othersDone()) {
      if (!WaitForMainThreadWork(0xFFFFFFFFu, othersDone)) continue;
      try {
        CheckSynchronize(0);
      } catch (...) {
        // A queued call's failure is not this free's to report.
      }
    }
  } else {
    for (uint32_t state = FLink->State.load(); (state & TStreamLink::kCalls) > own; state = FLink->State.load())
      FLink->State.wait(state);
  }
  Unref(FLink);
  FOnOpen = nullptr;
  FOnClose = nullptr;
  FOnRead = nullptr;
  FOnWrite = nullptr;
  FOnSeek = nullptr;
}

TCustomEventStream::TRunResult TCustomEventStream::Run(const std::function<void()> &Event) {
  TStreamLink *const link = FLink;
  if (!FTriggerEventInMainThread) {
    if (link->State.load() & TStreamLink::kGone) return rrGone;
    return RunInFrame(link, 0, Event) ? rrFreed : rrRan;
  }
  // The main thread may run the event for this thread, which waits with its
  // calls on the stream meanwhile.
  const uint32_t calls = TStreamCall::CountOn(link);
  const TEventFrame *const *const caller = &tFrames;
  TRunResult result = rrGone;
  MySynchronize([&] {
    if (link->State.load() & TStreamLink::kGone) return;
    result = RunInFrame(link, &tFrames == caller ? 0 : calls, Event) ? rrFreed : rrRan;
  });
  return result;
}

int TCustomEventStream::Open(struct URLContext *AURLContext, const std::string &APrivateData, int AFlags) {
  FURLContext = AURLContext;
  FPrivateData = APrivateData;
  FFlags = AFlags;
  int result = 0;
  if (FOnOpen) {
    const TRunResult run = Run([&] { result = FOnOpen(this, FURLContext, FPrivateData, FFlags) ? 0 : -1; });
    if (run == rrFreed) return -1;
    if (run == rrGone) result = -1;
  }
  FOpened = result == 0;
  return result;
}

void TCustomEventStream::Close() {
  if (FOnClose && Run([&] { FOnClose(this); }) == rrFreed) return;
  FOpened = false;
}

int64_t TCustomEventStream::Read(void *Buffer, int64_t Count) {
  if (!FOnRead) return -1;
  int result = -1;
  if (Run([&] { result = FOnRead(this, Buffer, static_cast<int>(Count)); }) == rrFreed) return -1;
  return result;
}

int64_t TCustomEventStream::Write(const void *Buffer, int64_t Count) {
  if (!FOnWrite) return -1;
  int result = -1;
  if (Run([&] { result = FOnWrite(this, Buffer, static_cast<int>(Count)); }) == rrFreed) return -1;
  return result;
}

int64_t TCustomEventStream::SeekEvent(int64_t Offset, TSeekOrigin Origin, TRunResult &Result) {
  Result = rrGone;
  if (!FOnSeek) return -1;
  int64_t position = -1;
  Result = Run([&] { position = FOnSeek(this, Offset, Origin); });
  return Result == rrFreed ? -1 : position;
}

int64_t TCustomEventStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  TRunResult run;
  return SeekEvent(Offset, Origin, run);
}

int64_t TCustomEventStream::Size() {
  TRunResult run;
  const int64_t position = SeekEvent(0, soCurrent, run);
  if (run == rrFreed) return -1;
  const int64_t size = SeekEvent(0, soEnd, run);
  if (run == rrFreed) return -1;
  SeekEvent(position, soBeginning, run);
  return run == rrFreed ? -1 : size;
}

bool register_memory_protocol(bool ASilent) {
  if (!orvane_set_memory_protocol_callback) {
    if (ASilent) return false;
    throw Exception(
        "Failed to hack memory protocol. FFmpeg doesn't support register external protocol since ffmpeg 3.1.x.");
  }
  orvane_set_memory_protocol_callback(memory_open, memory_read, memory_write, memory_seek, memory_close);
  return true;
}

}  // namespace MemoryProtocol
}  // namespace quillon

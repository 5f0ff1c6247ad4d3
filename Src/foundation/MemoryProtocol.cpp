#include "MemoryProtocol.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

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
// being freed; Refs counts the stream and each open URL, and the last of
// them frees the link. A call costs one increment and one decrement of
// State and takes no lock.
struct TStreamLink {
  static constexpr uint32_t kGone = 0x80000000u;
  std::atomic<uint32_t> State{0};
  std::atomic<int> Refs{1};
};

namespace {

void Unref(TStreamLink *link) {
  if (link->Refs.fetch_sub(1) == 1) delete link;
}

// A protocol call on a stream, counted in its link's State for as long as it
// runs; false when the stream is being freed (nothing of it may be used).
class TStreamCall {
 public:
  explicit TStreamCall(TStreamLink *link) : FLink(link) {
    if (FLink->State.fetch_add(1) & TStreamLink::kGone) Leave();
  }
  // For a call counted already (by the open's look-up).
  TStreamCall(TStreamLink *link, std::adopt_lock_t) : FLink(link) {}
  ~TStreamCall() { Leave(); }
  TStreamCall(const TStreamCall &) = delete;
  TStreamCall &operator=(const TStreamCall &) = delete;
  explicit operator bool() const { return FLink != nullptr; }

 private:
  void Leave() {
    if (!FLink) return;
    // The last call of a stream being freed wakes the free. The link is still
    // held by the URL (or the open), so touching it here is safe.
    if (FLink->State.fetch_sub(1) == (TStreamLink::kGone | 1)) FLink->State.notify_all();
    FLink = nullptr;
  }
  TStreamLink *FLink;
};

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

TCustomEventStream::~TCustomEventStream() {
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().erase(this);
  }
  // No open can find the stream any more; the calls under way end before
  // it goes, and later calls on its open URLs fail. A call waiting for the
  // main thread is served here when this is the main thread (it sees the
  // stream going and does not run its event).
  uint32_t state = FLink->State.fetch_or(TStreamLink::kGone) | TStreamLink::kGone;
  while (state != TStreamLink::kGone) {
    if (FTriggerEventInMainThread && IsMainThread()) {
      try {
        CheckSynchronize(1);
      } catch (...) {
        // A queued call's failure is not this free's to report.
      }
    } else {
      FLink->State.wait(state);
    }
    state = FLink->State.load();
  }
  Unref(FLink);
  FOnOpen = nullptr;
  FOnClose = nullptr;
  FOnRead = nullptr;
  FOnWrite = nullptr;
  FOnSeek = nullptr;
}

bool TCustomEventStream::Run(const std::function<void()> &Event) {
  if (!FTriggerEventInMainThread) {
    Event();
    return true;
  }
  bool ran = false;
  MySynchronize([&] {
    if (FLink->State.load() & TStreamLink::kGone) return;
    Event();
    ran = true;
  });
  return ran;
}

int TCustomEventStream::Open(struct URLContext *AURLContext, const std::string &APrivateData, int AFlags) {
  FURLContext = AURLContext;
  FPrivateData = APrivateData;
  FFlags = AFlags;
  int result = 0;
  if (FOnOpen && !Run([&] { result = FOnOpen(this, FURLContext, FPrivateData, FFlags) ? 0 : -1; })) result = -1;
  FOpened = result == 0;
  return result;
}

void TCustomEventStream::Close() {
  if (FOnClose) Run([&] { FOnClose(this); });
  FOpened = false;
}

int64_t TCustomEventStream::Read(void *Buffer, int64_t Count) {
  if (!FOnRead) return -1;
  int result = -1;
  Run([&] { result = FOnRead(this, Buffer, static_cast<int>(Count)); });
  return result;
}

int64_t TCustomEventStream::Write(const void *Buffer, int64_t Count) {
  if (!FOnWrite) return -1;
  int result = -1;
  Run([&] { result = FOnWrite(this, Buffer, static_cast<int>(Count)); });
  return result;
}

int64_t TCustomEventStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!FOnSeek) return -1;
  int64_t result = -1;
  Run([&] { result = FOnSeek(this, Offset, Origin); });
  return result;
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

#include "MemoryProtocol.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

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
  static std::mutex m;
  return m;
}
std::set<const TCustomEventStream *> &Registry() {
  static std::set<const TCustomEventStream *> r;
  return r;
}

constexpr int kAVSEEK_SIZE = 0x10000;
constexpr int kReadFlag = 1, kWriteFlag = 2;

// The URL is "<scheme>:<address>[:<private data>]".
int memory_open(URLContext *h, const char *url, int flags) noexcept {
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

    // Only a live event stream may be named.
    {
      std::lock_guard<std::mutex> g(RegistryLock());
      if (!Registry().count(stream)) return -1;
    }
    const int ret = stream->Open(h, priv, flags);
    if (ret == 0) *ContextOf(h) = {h, stream, flags};
    return ret;
  } catch (...) {
    return -1;
  }
}

int memory_read(URLContext *h, unsigned char *buf, int size) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (!c->Stream || !(c->Flags & kReadFlag)) return -1;
    const int64_t ret = c->Stream->Read(buf, size);
    return ret == 0 ? AVERROR_EOF : static_cast<int>(ret);
  } catch (...) {
    return -1;
  }
}

int memory_write(URLContext *h, const unsigned char *buf, int size) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (!c->Stream || !(c->Flags & kWriteFlag)) return -1;
    return static_cast<int>(c->Stream->Write(buf, size));
  } catch (...) {
    return -1;
  }
}

int64_t memory_seek(URLContext *h, int64_t pos, int whence) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (!c->Stream) return -1;
    if (whence == kAVSEEK_SIZE) return c->Stream->Size();
    if (whence < 0 || whence > 2) return -1;
    return c->Stream->Seek(pos, static_cast<TSeekOrigin>(whence));
  } catch (...) {
    return -1;
  }
}

int memory_close(URLContext *h) noexcept {
  try {
    TMemoryContext *c = ContextOf(h);
    if (c->Stream) c->Stream->Close();
  } catch (...) {
  }
  return 0;
}

}  // namespace

TCustomEventStream::TCustomEventStream() {
  std::lock_guard<std::mutex> g(RegistryLock());
  Registry().insert(this);
}

TCustomEventStream::~TCustomEventStream() {
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().erase(this);
  }
  FOnOpen = nullptr;
  FOnClose = nullptr;
  FOnRead = nullptr;
  FOnWrite = nullptr;
  FOnSeek = nullptr;
}

void TCustomEventStream::Run(const std::function<void()> &Event) {
  if (FTriggerEventInMainThread)
    MySynchronize(Event);
  else
    Event();
}

int TCustomEventStream::Open(struct URLContext *AURLContext, const std::string &APrivateData, int AFlags) {
  FURLContext = AURLContext;
  FPrivateData = APrivateData;
  FFlags = AFlags;
  int result = 0;
  if (FOnOpen) Run([&] { result = FOnOpen(this, FURLContext, FPrivateData, FFlags) ? 0 : -1; });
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

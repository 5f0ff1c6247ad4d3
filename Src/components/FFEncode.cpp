#include "FFEncode.h"

#include <algorithm>

namespace quillon {
inline namespace FFEncode {

// ---------------------------------------------------------------------------
// The task

TFFmpeg::TFFmpeg() = default;

TFFmpeg::~TFFmpeg() {
  FSinksClosed.store(true, std::memory_order_release);
  std::vector<TFFDecoder *> decoders;
  {
    std::lock_guard<std::mutex> lk(FDecoderLock);
    decoders.swap(FDecoders);
  }
  for (TFFDecoder *&d : decoders) {
    TFFDecoder *dec = d;
    d = nullptr;
    delete dec;
  }
}

TFFDecoder *TFFmpeg::GetDecoder(int AIndex) {
  if (AIndex < 0) return nullptr;
  std::lock_guard<std::mutex> lk(FDecoderLock);
  if (FDecoders.size() < static_cast<size_t>(AIndex) + 1) FDecoders.resize(static_cast<size_t>(AIndex) + 1, nullptr);
  if (!FDecoders[AIndex]) FDecoders[AIndex] = new TFFDecoder(nullptr);
  return FDecoders[AIndex];
}

int TFFmpeg::DecoderCount() const {
  std::lock_guard<std::mutex> lk(FDecoderLock);
  return static_cast<int>(FDecoders.size());
}

void TFFmpeg::Cleanup() {
  {
    std::lock_guard<std::mutex> lk(FDecoderLock);
    for (TFFDecoder *d : FDecoders)
      if (d) d->DetachFormatContext();
  }
  TCustomFFmpeg::Cleanup();
}

// ---------------------------------------------------------------------------
// The list

TFFmpegList::~TFFmpegList() { Clear(); }

int TFFmpegList::Add(TFFmpeg *ATask) {
  ATask->SetOnFree([this](TObject *Sender) { TaskDestroying(Sender); });
  std::lock_guard<std::mutex> lk(FLock);
  FList.push_back(ATask);
  return static_cast<int>(FList.size()) - 1;
}

void TFFmpegList::Clear() {
  // Tasks are freed without the lock: each one's OnFree takes it.
  for (size_t i = 0;; i++) {
    TFFmpeg *task;
    {
      std::lock_guard<std::mutex> lk(FLock);
      if (i >= FList.size()) break;
      task = FList[i];
    }
    delete task;  // TaskDestroying empties the slot
    std::lock_guard<std::mutex> lk(FLock);
    if (i < FList.size()) FList[i] = nullptr;
  }
  std::lock_guard<std::mutex> lk(FLock);
  FList.clear();
}

void TFFmpegList::TaskDestroying(TObject *Sender) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = std::find(FList.begin(), FList.end(), Sender);
  if (it != FList.end()) *it = nullptr;
}

TFFmpeg *TFFmpegList::GetItem(int AIndex) const {
  std::lock_guard<std::mutex> lk(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FList.size()) return nullptr;
  return FList[AIndex];
}

int TFFmpegList::IndexOf(const TObject *ATask) const {
  if (!ATask) return -1;
  std::lock_guard<std::mutex> lk(FLock);
  for (size_t i = 0; i < FList.size(); i++)
    if (FList[i] == ATask) return static_cast<int>(i);
  return -1;
}

int TFFmpegList::Count() const {
  std::lock_guard<std::mutex> lk(FLock);
  return static_cast<int>(FList.size());
}

// Tasks are freed only on the thread that owns the list, the one that
// broadcasts: a task taken from its slot stays alive for the call, which is
// made without the lock (a stop with waiting may serve the main-thread
// queue).
template <class F>
void TFFmpegList::ForEach(F f) {
  for (size_t i = 0;; i++) {
    TFFmpeg *task;
    {
      std::lock_guard<std::mutex> lk(FLock);
      if (i >= FList.size()) return;
      task = FList[i];
    }
    if (task) f(task);
  }
}

void TFFmpegList::PauseAll() {
  ForEach([](TFFmpeg *t) { t->Pause(); });
}
void TFFmpegList::ResumeAll() {
  ForEach([](TFFmpeg *t) { t->Resume(); });
}
void TFFmpegList::StopAll(bool AWait) {
  ForEach([AWait](TFFmpeg *t) { t->Stop(AWait); });
}
void TFFmpegList::SetPreviewAudio(bool AValue) {
  ForEach([AValue](TFFmpeg *t) { t->FPreviewAudio.store(AValue); });
}

namespace {
void SetPreviewBit(TFFmpeg *t, uint8_t ABit, bool AValue) {
  uint8_t flags;
  {
    std::lock_guard<TCriticalSection> lk(t->FLock);
    flags = t->FPreviewFlags;
  }
  t->SetPreviewFlags(AValue ? (flags | ABit) : (flags & ~ABit));
}
}  // namespace

void TFFmpegList::SetPreviewVideo(bool AValue) {
  ForEach([AValue](TFFmpeg *t) { SetPreviewBit(t, 1, AValue); });
}
void TFFmpegList::SetPreviewBitmap(bool AValue) {
  ForEach([AValue](TFFmpeg *t) { SetPreviewBit(t, 2, AValue); });
}
void TFFmpegList::SetPreviewInterval(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { t->FPreviewInterval = static_cast<int64_t>(AMilliseconds) * 1000; });
}
void TFFmpegList::SetProgressInterval(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { t->Fstats_period = static_cast<int64_t>(AMilliseconds) * 1000; });
}
void TFFmpegList::SetReadTimeout(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { t->FReadTimeout.store(AMilliseconds); });
}
void TFFmpegList::SetWriteTimeout(int AMilliseconds) {
  ForEach([AMilliseconds](TFFmpeg *t) { t->FWriteTimeout.store(AMilliseconds); });
}

}  // namespace FFEncode
}  // namespace quillon

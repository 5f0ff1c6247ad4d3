// The encoder component's tasks and task list. A task (TFFmpeg) is a
// transcoder instance that also owns one decoder component per input file;
// the list keeps each task's index for the task's whole life (a freed task
// leaves an empty slot) and passes the component's settings and commands on
// to every task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "FFDecode.h"
#include "FFmpeg.h"

namespace quillon {
inline namespace FFEncode {

class TCustomEncoder;

class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  // Closes the component's sinks first (no audio, video, preview, progress
  // or terminate event reaches the component once destruction begins), frees
  // the decoders, then stops and frees the run.
  ~TFFmpeg() override;

  // The decoder of input file AIndex, created on first use (no owner).
  TFFDecoder *GetDecoder(int AIndex);
  int DecoderCount() const;

  // Before the inputs close, the decoders let go of their contexts (the
  // values they read stay).
  void Cleanup() override;

  TCustomEncoder *Owner() const { return FOwner.load(); }
  void SetOwner(TCustomEncoder *AOwner) { FOwner.store(AOwner); }
  // False once destruction has begun: the component's sinks then do nothing.
  bool SinksOpen() const { return !FSinksClosed.load(std::memory_order_acquire); }

 private:
  mutable std::mutex FDecoderLock;
  std::vector<TFFDecoder *> FDecoders;
  std::atomic<TCustomEncoder *> FOwner{nullptr};
  std::atomic<bool> FSinksClosed{false};
};

class TFFmpegList : public TObject {
 public:
  TFFmpegList() = default;
  ~TFFmpegList() override;
  TFFmpegList(const TFFmpegList &) = delete;
  TFFmpegList &operator=(const TFFmpegList &) = delete;

  // Appends ATask (the list owns it from now on) and returns its index.
  int Add(TFFmpeg *ATask);
  // Frees every task, then removes every slot.
  void Clear();
  // The OnFree handler of every task: its slot becomes empty.
  void TaskDestroying(TObject *Sender);

  // Any thread.
  TFFmpeg *GetItem(int AIndex) const;
  int IndexOf(const TObject *ATask) const;
  int Count() const;

  // Broadcasts to every task of a non-empty slot, in index order.
  void PauseAll();
  void ResumeAll();
  void StopAll(bool AWait);
  void SetPreviewAudio(bool AValue);
  void SetPreviewVideo(bool AValue);
  void SetPreviewBitmap(bool AValue);
  void SetPreviewInterval(int AMilliseconds);
  void SetProgressInterval(int AMilliseconds);
  void SetReadTimeout(int AMilliseconds);
  void SetWriteTimeout(int AMilliseconds);

 private:
  template <class F>
  void ForEach(F f);

  mutable std::mutex FLock;
  std::vector<TFFmpeg *> FList;
};


}  // namespace FFEncode
}  // namespace quillon

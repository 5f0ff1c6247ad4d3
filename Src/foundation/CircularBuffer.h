// A thread-safe byte ring between one writing and one reading thread, with
// blocking reads and writes, automatic growth, an end-of-writing mark and a
// terminate switch; and a stream over such a ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Classes.h"
#include "SyncObjs.h"

namespace quillon {
inline namespace CircularBuffer {

class TCircularBuffer : public TObject {
 public:
  static constexpr intptr_t CDefaultCapacity = 1048576;
  static constexpr intptr_t CDefaultAutoGrowMax = 16777216;
  static constexpr intptr_t CCapacityGranule = 8192;

  TCircularBuffer() : TCircularBuffer(CDefaultCapacity) {}
  explicit TCircularBuffer(intptr_t ACapacity);
  ~TCircularBuffer() override;
  TCircularBuffer(const TCircularBuffer &) = delete;
  TCircularBuffer &operator=(const TCircularBuffer &) = delete;

  void InitBuffer(intptr_t NewCapacity);
  void FreeBuffer();
  void Reset();
  void EndWriting();
  // Releases every waiter; afterwards Read, Write and Discard return -1
  // until Reset.
  void Terminate();

  bool IsEmpty();
  bool IsFull();
  intptr_t DataSize();
  intptr_t SpaceSize();

  // Bytes read (1..Count), 0 when nothing is there and waiting is off, or -1
  // when terminated or when writing has ended and the ring is drained.
  int Read(void *Buffer, int Count);
  // Count, 0 when there is no room and waiting is off, or -1 when terminated.
  int Write(const void *Buffer, int Count);
  // Drops up to Count bytes from the head; returns how many, or -1 when
  // terminated.
  int Discard(int Count);

  intptr_t Capacity();
  void SetCapacity(intptr_t Value);
  bool AutoGrow() const { return FAutoGrow; }
  void SetAutoGrow(bool Value) { FAutoGrow = Value; }
  intptr_t AutoGrowMax() const { return FAutoGrowMax; }
  void SetAutoGrowMax(intptr_t Value) { FAutoGrowMax = Value; }
  bool WaitForData() const { return FWaitForData; }
  void SetWaitForData(bool Value) { FWaitForData = Value; }
  bool WaitForSpace() const { return FWaitForSpace; }
  void SetWaitForSpace(bool Value) { FWaitForSpace = Value; }
  int64_t ReadCount();
  int64_t WriteCount();
  bool EndOfWriting();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }

 private:
  intptr_t DataSizeLocked() const;
  intptr_t SpaceSizeLocked() const;
  void SetCapacityLocked(intptr_t NewCapacity);
  intptr_t GrowthTarget(intptr_t Count, intptr_t Space) const;
  // Counts the calls inside Read, Write and Discard, so that destruction can
  // wait until every one has left the events.
  void EnterCall();
  void LeaveCall();
  struct TCallGuard {
    explicit TCallGuard(TCircularBuffer *B) : FB(B) { FB->EnterCall(); }
    ~TCallGuard() { FB->LeaveCall(); }
    TCircularBuffer *FB;
  };

  uint8_t *FMemory = nullptr;
  intptr_t FCapacity = 0;
  intptr_t FHead = 0;
  intptr_t FTail = 0;
  int64_t FWriteCount = 0;
  int64_t FReadCount = 0;
  TCriticalSection FLock;
  TEvent FDataEvent{true, false};
  TEvent FSpaceEvent{true, false};
  std::atomic<bool> FAutoGrow{true};
  std::atomic<intptr_t> FAutoGrowMax{CDefaultAutoGrowMax};
  std::atomic<bool> FWaitForData{true};
  std::atomic<bool> FWaitForSpace{true};
  bool FEndOfWriting = false;
  std::atomic<bool> FTerminated{false};

  std::mutex FCallsLock;
  std::condition_variable FCallsDone;
  int FCalls = 0;
};

// A stream over a ring: reads take from the ring (the position does not
// move), writes append to it and advance the position.
class TCircularBufferStream : public TStream {
 public:
  TCircularBufferStream() : TCircularBufferStream(TCircularBuffer::CDefaultCapacity) {}
  explicit TCircularBufferStream(intptr_t ACapacity);
  ~TCircularBufferStream() override;

  int64_t Read(void *Buffer, int64_t Count) override;
  int64_t Write(const void *Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t NewSize) override;

  TCircularBuffer *Buffer() const { return FBuffer; }

 private:
  TCircularBuffer *FBuffer;
  intptr_t FSize = 0;
  intptr_t FPosition = 0;
};

}  // namespace CircularBuffer
}  // namespace quillon

/*
 * Passes bytes between threads through a ring in one heap block: Write copies in at FTail, Read
 * copies out at FHead, and both wrap at FCapacity. FLock guards the indexes, the memory and the
 * byte counts, while two events let a reader sleep until data comes and a writer until room comes.
 * The sleep happens outside the lock, so the state is checked again afterwards. Terminate makes
 * later transfers return -1 until Reset, whereas EndWriting lets readers drain what is left first.
 * The stream class at the end adds a position and a size on top.
 */
#include "CircularBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Assertions.h"

namespace quillon {
inline namespace CircularBuffer {

using Lock = std::lock_guard<TCriticalSection>;

TCircularBuffer::TCircularBuffer(intptr_t ACapacity) { InitBuffer(ACapacity); }

TCircularBuffer::~TCircularBuffer() {
  FreeBuffer();
  // Terminate has released every waiter; wait until each has left Read,
  // Write or Discard before the events and the lock go away.
  std::unique_lock<std::mutex> lk(FCallsLock);
  FCallsDone.wait(lk, [this] { return FCalls == 0; });
}

void TCircularBuffer::EnterCall() {
  std::lock_guard<std::mutex> lk(FCallsLock);
  ++FCalls;
}

void TCircularBuffer::LeaveCall() {
  std::lock_guard<std::mutex> lk(FCallsLock);
  // Notifying while FCallsLock is held keeps the destructor from finishing, and destroying the
  // condition variable, before notify_all returns.
  if (--FCalls == 0) FCallsDone.notify_all();
}

void TCircularBuffer::InitBuffer(intptr_t NewCapacity) {
  SetCapacity(NewCapacity);
  Reset();
}

// Termination comes first so that a Read or Write still under way sees the flag under FLock before
// it touches the freed memory.
void TCircularBuffer::FreeBuffer() {
  Terminate();
  SetCapacity(0);
}

void TCircularBuffer::Reset() {
  Lock lk(FLock);
  FHead = FTail = 0;
  FWriteCount = FReadCount = 0;
  FEndOfWriting = false;
  FTerminated.store(false, std::memory_order_release);
  FSpaceEvent.SetEvent();
}

void TCircularBuffer::EndWriting() {
  Lock lk(FLock);
  FEndOfWriting = true;
  // Wakes a blocked reader, which then finds the ring empty and ended and returns -1.
  FDataEvent.SetEvent();
}

void TCircularBuffer::Terminate() {
  Lock lk(FLock);
  FTerminated.store(true, std::memory_order_release);
  FDataEvent.SetEvent();
  FSpaceEvent.SetEvent();
}

// The caller holds FLock. With capacity 8, head 6 and tail 2, this gives (8 + 2 - 6) % 8 = 4
// bytes.
intptr_t TCircularBuffer::DataSizeLocked() const {
  return FCapacity == 0 ? 0 : (FCapacity + FTail - FHead) % FCapacity;
}

// One byte stays unused so that a full ring differs from an empty one, where head equals tail: in
// the same example, 3 bytes are free, not 4.
intptr_t TCircularBuffer::SpaceSizeLocked() const {
  return FCapacity == 0 ? 0 : (FCapacity + FHead - FTail - 1) % FCapacity;
}

bool TCircularBuffer::IsEmpty() {
  Lock lk(FLock);
  return FHead == FTail;
}

bool TCircularBuffer::IsFull() {
  Lock lk(FLock);
  return FCapacity == 0 || (FTail + 1) % FCapacity == FHead;
}

intptr_t TCircularBuffer::DataSize() {
  Lock lk(FLock);
  return DataSizeLocked();
}

intptr_t TCircularBuffer::SpaceSize() {
  Lock lk(FLock);
  return SpaceSizeLocked();
}

intptr_t TCircularBuffer::Capacity() {
  Lock lk(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(intptr_t Value) {
  Lock lk(FLock);
  SetCapacityLocked(Value);
}

int64_t TCircularBuffer::ReadCount() {
  Lock lk(FLock);
  return FReadCount;
}

int64_t TCircularBuffer::WriteCount() {
  Lock lk(FLock);
  return FWriteCount;
}

bool TCircularBuffer::EndOfWriting() {
  Lock lk(FLock);
  return FEndOfWriting;
}

void TCircularBuffer::SetCapacityLocked(intptr_t NewCapacity) {
  QUILLON_ASSERT(NewCapacity >= 0, "CircularBuffer");
  intptr_t n = NewCapacity;
  if (n > 0) n = (n + CCapacityGranule - 1) / CCapacityGranule * CCapacityGranule;
  if (n == FCapacity) return;
  if (n == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = 0;
    FHead = FTail = 0;
    return;
  }
  const intptr_t old = FCapacity;
  void *p = old == 0 ? std::malloc(size_t(n)) : std::realloc(FMemory, size_t(n));
  // A failed realloc leaves the old block valid, and no field has changed yet, so the ring keeps
  // its contents.
  if (!p) throw EOutOfMemory("Out of memory");
  FMemory = static_cast<uint8_t *>(p);
  if (old > 0 && n > old) {
    if (FTail < FHead && FTail > 0) {
      // The data wraps: make it contiguous from the head again.
      const intptr_t room = n - old;
      if (FTail < room) {
        // Growing from 8 to 12 with head 6 and tail 2, the 2 wrapped bytes move to offset 8 and
        // the tail becomes 10.
        std::memcpy(FMemory + old, FMemory, size_t(FTail));
        FTail = old + FTail;
      } else {
        // The new room can't hold the whole wrapped part: growing from 8 to 12 with head 7 and
        // tail 6, 4 bytes go to the end, 2 slide to the front and the tail becomes 2.
        std::memcpy(FMemory + old, FMemory, size_t(room));
        std::memmove(FMemory, FMemory + room, size_t(FTail - room));
        FTail = FTail + old - n;
      }
    } else if (FTail == 0 && FHead > 0) {
      // The data ended exactly at the old end, which is no longer the wrap point.
      FTail = old;
    }
  }
  FCapacity = n;
  FHead = std::min(FHead, n - 1);
  FTail = std::min(FTail, n - 1);
}

// Grows in steps until the last one exceeds the shortfall. For capacity 100, Count 30 and Space
// 10, the shortfall is 20, so one step of 25 gives 125.
intptr_t TCircularBuffer::GrowthTarget(intptr_t Count, intptr_t Space) const {
  const intptr_t need = Count - Space;
  intptr_t c = FCapacity;
  intptr_t step;
  do {
    step = c > 64 ? c / 4 : (c >= 9 ? 16 : 4);
    c += step;
  } while (step <= need);
  return c;
}

int TCircularBuffer::Read(void *Buffer, int Count) {
  TCallGuard guard(this);
  if (Terminated()) return -1;
  if (Count <= 0) return 0;
  while (!Terminated()) {
    {
      Lock lk(FLock);
      // Data is tested before the end flag, so bytes written before EndWriting are still
      // delivered.
      if (DataSizeLocked() > 0) break;
      if (FEndOfWriting) return -1;
      // Resetting under the lock, right after the check, means a writer's later SetEvent can't be
      // lost.
      FDataEvent.ResetEvent();
    }
    if (!FWaitForData) return 0;
    if (FDataEvent.WaitFor(INFINITE) != wrSignaled) return -1;
  }
  if (Terminated()) return -1;

  Lock lk(FLock);
  // Terminate or FreeBuffer may have run since the check above.
  if (Terminated()) return -1;
  const intptr_t n = std::min<intptr_t>(Count, DataSizeLocked());
  // Another reader or a Discard may have emptied the ring between the two locks.
  if (n <= 0) return 0;
  const intptr_t first = std::min(n, FCapacity - FHead);
  uint8_t *dst = static_cast<uint8_t *>(Buffer);
  std::memcpy(dst, FMemory + FHead, size_t(first));
  if (n > first) std::memcpy(dst + first, FMemory, size_t(n - first));
  FHead = (FHead + n) % FCapacity;
  FReadCount += n;
  FSpaceEvent.SetEvent();
  return int(n);
}

int TCircularBuffer::Write(const void *Buffer, int Count) {
  TCallGuard guard(this);
  if (Terminated()) return -1;
  if (Count <= 0) return 0;
  for (;;) {
    while (!Terminated()) {
      {
        Lock lk(FLock);
        const intptr_t space = SpaceSizeLocked();
        if (space >= Count) break;
        const bool mayGrow = FAutoGrow && FCapacity < FAutoGrowMax;
        // Since one byte stays unused, a block of FCapacity bytes or more would never fit, so the
        // ring grows for it even without auto-grow instead of waiting forever.
        if (mayGrow || Count >= FCapacity) {
          SetCapacityLocked(GrowthTarget(Count, space));
          break;
        }
        FSpaceEvent.ResetEvent();
      }
      if (!FWaitForSpace) return 0;
      if (FSpaceEvent.WaitFor(INFINITE) != wrSignaled) return -1;
    }
    if (Terminated()) return -1;

    Lock lk(FLock);
    if (Terminated()) return -1;
    // Only a third thread resizing the ring can take the room found above.
    if (SpaceSizeLocked() < Count) continue;
    const intptr_t first = std::min<intptr_t>(Count, FCapacity - FTail);
    const uint8_t *src = static_cast<const uint8_t *>(Buffer);
    std::memcpy(FMemory + FTail, src, size_t(first));
    if (Count > first) std::memcpy(FMemory, src + first, size_t(Count - first));
    FTail = (FTail + Count) % FCapacity;
    FWriteCount += Count;
    FDataEvent.SetEvent();
    return Count;
  }
}

int TCircularBuffer::Discard(int Count) {
  TCallGuard guard(this);
  if (Terminated()) return -1;
  Lock lk(FLock);
  const intptr_t n = std::max<intptr_t>(0, std::min<intptr_t>(Count, DataSizeLocked()));
  // The test avoids a modulo by zero after the memory was freed.
  if (FCapacity > 0) FHead = (FHead + n) % FCapacity;
  FSpaceEvent.SetEvent();
  return int(n);
}

// ---------------------------------------------------------------------------

TCircularBufferStream::TCircularBufferStream(intptr_t ACapacity)
    : FBuffer(new TCircularBuffer(ACapacity)) {}

TCircularBufferStream::~TCircularBufferStream() { delete FBuffer; }

int64_t TCircularBufferStream::Read(void *Buffer, int64_t Count) {
  return FBuffer->Read(Buffer, int(std::min<int64_t>(Count, INT_MAX)));
}

int64_t TCircularBufferStream::Write(const void *Buffer, int64_t Count) {
  // Counts are 32-bit: a larger one is refused like a negative one.
  if (FPosition < 0 || Count < 0 || Count > INT_MAX) return 0;
  // The sum is taken in 32 bits, so position 2147483647 plus 1 turns negative and the write is
  // refused with 0.
  const int32_t sum = int32_t(uint32_t(uint64_t(FPosition) & 0xFFFFFFFFu) + uint32_t(Count));
  if (sum <= 0) return 0;
  if (FSize < sum) FSize = sum;
  const int r = FBuffer->Write(Buffer, int(Count));
  if (r > 0) FPosition += r;
  return r;
}

// Moves the stream's position without touching the ring: reads still take the oldest byte, but a
// negative position makes later writes return 0.
int64_t TCircularBufferStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soBeginning: FPosition = intptr_t(Offset); break;
    case soCurrent: FPosition += intptr_t(Offset); break;
    case soEnd: FPosition = FSize + intptr_t(Offset); break;
  }
  return FPosition;
}

void TCircularBufferStream::SetSize(int64_t NewSize) {
  FSize = intptr_t(NewSize);
  if (FPosition > FSize) FPosition = FSize;
}

}  // namespace CircularBuffer
}  // namespace quillon

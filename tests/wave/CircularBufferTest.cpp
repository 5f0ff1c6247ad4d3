// The byte ring: sizes, growth, blocking and non-blocking reads and writes,
// the end-of-writing mark, the terminate switch, and the stream over it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "CircularBuffer.h"
#include "TestSupport.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((from + i) % 251);
  return v;
}

// True once f has not finished within a short while: the call blocks.
template <class T>
bool StillBlocked(std::future<T> &f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

TEST(CircularBuffer, Capacities) {
  struct Case {
    intptr_t asked, capacity;
  } cases[] = {{1048576, 1048576}, {1, 8192}, {8192, 8192}, {8193, 16384}, {0, 0}};
  for (const Case &c : cases) {
    TCircularBuffer b(c.asked);
    EXPECT_EQ(b.Capacity(), c.capacity) << c.asked;
  }
  TCircularBuffer def;
  EXPECT_EQ(def.Capacity(), 1048576);
  EXPECT_TRUE(def.AutoGrow());
  EXPECT_EQ(def.AutoGrowMax(), 16777216);
  EXPECT_TRUE(def.WaitForData());
  EXPECT_TRUE(def.WaitForSpace());
  EXPECT_TRUE(def.IsEmpty());
}

TEST(CircularBuffer, OneMebibyteRingHoldsOneByteLessWithoutGrowing) {
  TCircularBuffer b;
  auto data = Pattern(1048575);
  EXPECT_EQ(b.Write(data.data(), int(data.size())), int(data.size()));
  EXPECT_EQ(b.Capacity(), 1048576);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.SpaceSize(), 0);
  EXPECT_EQ(b.DataSize(), 1048575);

  // One more mebibyte: eight quarter steps to 6250000, then the next
  // multiple of 8192.
  auto more = Pattern(1048576, 1048575);
  EXPECT_EQ(b.Write(more.data(), int(more.size())), int(more.size()));
  EXPECT_EQ(b.Capacity(), 6250496);
  EXPECT_EQ(b.WriteCount(), 1048575 + 1048576);
}

TEST(CircularBuffer, WriteLargerThanCapacityGrowsEvenWithoutAutoGrow) {
  TCircularBuffer b(1);
  b.SetAutoGrow(false);
  auto data = Pattern(10000);
  EXPECT_EQ(b.Write(data.data(), 10000), 10000);
  EXPECT_EQ(b.Capacity(), 16384);
  std::vector<uint8_t> out(10000);
  EXPECT_EQ(b.Read(out.data(), 10000), 10000);
  EXPECT_EQ(out, data);
}

TEST(CircularBuffer, NonWaitingReadsAndEndWriting) {
  TCircularBuffer b(1);
  b.SetWaitForData(false);
  uint8_t out[100];
  EXPECT_EQ(b.Read(out, 100), 0);

  auto data = Pattern(10);
  ASSERT_EQ(b.Write(data.data(), 10), 10);
  b.EndWriting();
  EXPECT_TRUE(b.EndOfWriting());
  EXPECT_EQ(b.Read(out, 4), 4);
  EXPECT_EQ(b.Read(out + 4, 100), 6);
  EXPECT_EQ(std::memcmp(out, data.data(), 10), 0);
  EXPECT_EQ(b.Read(out, 100), -1);
  EXPECT_EQ(b.ReadCount(), 10);

  // A waiting reader does not block once writing has ended.
  b.SetWaitForData(true);
  EXPECT_EQ(b.Read(out, 1), -1);

  b.Reset();
  EXPECT_FALSE(b.EndOfWriting());
  EXPECT_EQ(b.ReadCount(), 0);
  EXPECT_EQ(b.WriteCount(), 0);
}

TEST(CircularBuffer, DiscardDropsWithoutCountingAsRead) {
  TCircularBuffer b(1);
  auto data = Pattern(100);
  ASSERT_EQ(b.Write(data.data(), 100), 100);
  EXPECT_EQ(b.Discard(30), 30);
  EXPECT_EQ(b.Discard(1000), 70);
  EXPECT_EQ(b.ReadCount(), 0);
  EXPECT_TRUE(b.IsEmpty());
  b.Terminate();
  EXPECT_EQ(b.Discard(1), -1);
  uint8_t x = 0;
  EXPECT_EQ(b.Read(&x, 1), -1);
  EXPECT_EQ(b.Write(&x, 1), -1);
  b.Reset();
  EXPECT_EQ(b.Write(&x, 1), 1);
}

// Growth of a ring whose data wraps, through both ways the wrapped part is
// moved: appended whole after the old end, or split between the old end and
// the start.
TEST(CircularBuffer, GrowthOfWrappedDataKeepsOrder) {
  struct Case {
    intptr_t capacity;
    int first, drained, second, grow;
  } cases[] = {
      {8192, 6000, 5000, 4000, 9000},         // tail 1808 fits the new room
      {40960, 30000, 30000, 30000, 11000},    // tail 19040 is larger than the new room
      {8192, 8000, 8000, 192, 9000},          // tail at 0, head past it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    TCircularBuffer b(c.capacity);
    b.SetAutoGrow(true);
    uint32_t written = 0, read = 0;
    auto w = [&](int n) {
      auto d = Pattern(size_t(n), written);
      ASSERT_EQ(b.Write(d.data(), n), n);
      written += uint32_t(n);
    };
    w(c.first);
    std::vector<uint8_t> sink(size_t(c.drained));
    ASSERT_EQ(b.Read(sink.data(), c.drained), c.drained);
    read += uint32_t(c.drained);
    w(c.second);
    const intptr_t before = b.Capacity();
    w(c.grow);
    EXPECT_GT(b.Capacity(), before);
    std::vector<uint8_t> out(written - read);
    ASSERT_EQ(b.Read(out.data(), int(out.size())), int(out.size()));
    EXPECT_EQ(out, Pattern(out.size(), read));
  }
}

// One writer, one reader, random chunk sizes: the ring keeps growing while
// its data wraps, and the reader sees every byte in order.
TEST(CircularBuffer, RandomisedGrowthUnderConcurrency) {
  TCircularBuffer b(1);
  b.SetAutoGrowMax(1 << 20);
  constexpr uint32_t total = 4 << 20;
  std::thread writer([&] {
    std::mt19937 rng(1234);
    uint32_t pos = 0;
    while (pos < total) {
      uint32_t n = std::min<uint32_t>(total - pos, rng() % 20000 + 1);
      auto d = Pattern(n, pos);
      ASSERT_EQ(b.Write(d.data(), int(n)), int(n));
      pos += n;
    }
    b.EndWriting();
  });
  std::mt19937 rng(99);
  std::vector<uint8_t> out(30000);
  uint32_t pos = 0;
  bool ordered = true;
  for (;;) {
    int r = b.Read(out.data(), int(rng() % out.size() + 1));
    if (r < 0) break;
    for (int i = 0; i < r && ordered; ++i) ordered = out[size_t(i)] == uint8_t((pos + uint32_t(i)) % 251);
    pos += uint32_t(r);
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(pos, total);
  EXPECT_GT(b.Capacity(), 8192);
}

TEST(CircularBuffer, FullRingAtGrowthLimit) {
  TCircularBuffer b(1);
  b.SetAutoGrowMax(8192);
  auto data = Pattern(8000);
  ASSERT_EQ(b.Write(data.data(), 8000), 8000);

  // Without waiting: refused.
  b.SetWaitForSpace(false);
  auto more = Pattern(500, 8000);
  EXPECT_EQ(b.Write(more.data(), 500), 0);
  EXPECT_EQ(b.Capacity(), 8192);

  // With waiting: blocks until the reader frees room.
  b.SetWaitForSpace(true);
  auto f = std::async(std::launch::async, [&] { return b.Write(more.data(), 500); });
  EXPECT_TRUE(StillBlocked(f));
  std::vector<uint8_t> out(1000);
  ASSERT_EQ(b.Read(out.data(), 1000), 1000);
  EXPECT_EQ(f.get(), 500);
  EXPECT_EQ(b.Capacity(), 8192);
  std::vector<uint8_t> rest(7500);
  ASSERT_EQ(b.Read(rest.data(), 7500), 7500);
  out.resize(1000);
  out.insert(out.end(), rest.begin(), rest.end());
  auto expect = Pattern(8500);
  EXPECT_EQ(out, expect);
}

TEST(CircularBuffer, TerminateReleasesBlockedReaderAndWriter) {
  TCircularBuffer b(1);
  b.SetAutoGrow(false);
  auto data = Pattern(8191);
  ASSERT_EQ(b.Write(data.data(), 8191), 8191);
  auto w = std::async(std::launch::async, [&] { return b.Write(data.data(), 100); });
  EXPECT_TRUE(StillBlocked(w));

  TCircularBuffer empty(1);
  uint8_t x;
  auto r = std::async(std::launch::async, [&] { return empty.Read(&x, 1); });
  EXPECT_TRUE(StillBlocked(r));

  b.Terminate();
  empty.Terminate();
  EXPECT_EQ(w.get(), -1);
  EXPECT_EQ(r.get(), -1);
  EXPECT_TRUE(b.Terminated());
}

TEST(CircularBuffer, BlockedReaderIsWokenByWrite) {
  TCircularBuffer b(1);
  uint8_t out[10] = {};
  auto r = std::async(std::launch::async, [&] { return b.Read(out, 10); });
  EXPECT_TRUE(StillBlocked(r));
  const uint8_t in[3] = {7, 8, 9};
  ASSERT_EQ(b.Write(in, 3), 3);
  EXPECT_EQ(r.get(), 3);
  EXPECT_EQ(out[2], 9);
}

// Destroying a ring while a reader waits on it: the reader is released and
// has left before the ring's events go away.
TEST(CircularBuffer, DestructionWaitsForBlockedReader) {
  for (int round = 0; round < 5; ++round) {
    auto *b = new TCircularBuffer(1);
    int result = 0;
    std::thread reader([b, &result] {
      uint8_t x;
      result = b->Read(&x, 1);
    });
    // Give the reader time to start waiting for data.
    std::this_thread::sleep_for(50ms);
    delete b;
    reader.join();
    EXPECT_EQ(result, -1);
  }
}

TEST(CircularBufferDeathTest, NegativeCapacityIsAConsistencyFault) {
  TCircularBuffer b(1);
  EXPECT_DEATH(b.SetCapacity(-1), "CircularBuffer");
}

TEST(CircularBufferStream, PositionAndSize) {
  TCircularBufferStream s(1);
  auto data = Pattern(100);
  EXPECT_EQ(s.Write(data.data(), 100), 100);
  EXPECT_EQ(s.Position(), 100);
  EXPECT_EQ(s.Size(), 100);

  std::vector<uint8_t> out(40);
  EXPECT_EQ(s.Read(out.data(), 40), 40);
  EXPECT_EQ(s.Position(), 100);
  EXPECT_EQ(s.Buffer()->DataSize(), 60);

  // Writing from an earlier position raises the size only when it passes it.
  EXPECT_EQ(s.Seek(10, soBeginning), 10);
  EXPECT_EQ(s.Write(data.data(), 20), 20);
  EXPECT_EQ(s.Position(), 30);
  EXPECT_EQ(s.Size(), 100);
  EXPECT_EQ(s.Seek(-5, soEnd), 95);
  EXPECT_EQ(s.Seek(10, soCurrent), 105);

  s.SetSize(50);
  EXPECT_EQ(s.Size(), 50);
  EXPECT_EQ(s.Position(), 50);

  // Refused writes: negative position or count, or a 32-bit sum at or below 0.
  s.SetPosition(-1);
  EXPECT_EQ(s.Write(data.data(), 10), 0);
  s.SetPosition(0);
  EXPECT_EQ(s.Write(data.data(), -1), 0);
  EXPECT_EQ(s.Write(data.data(), 0), 0);
  s.SetPosition(0x7FFFFFF0);
  EXPECT_EQ(s.Write(data.data(), 0x20), 0);
  EXPECT_EQ(s.Position(), 0x7FFFFFF0);
}

}  // namespace

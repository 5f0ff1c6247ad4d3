// The shared records' helpers: error merging, the atomics and array access.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FFmpegHeader.h"

namespace quillon {
namespace {

TEST(Records, ErrMergeTakesTheFirstNegative) {
  struct Case {
    int err0, err1, want;
  } cases[] = {
      {AVERROR_EOF, AVERROR(EINVAL), AVERROR_EOF},
      {AVERROR(EINVAL), AVERROR_EOF, AVERROR(EINVAL)},
      {0, AVERROR(EAGAIN), AVERROR(EAGAIN)},
      {5, AVERROR(ENOMEM), AVERROR(ENOMEM)},
      {5, 7, 0},
      {0, 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(err_merge(c.err0, c.err1), c.want) << c.err0 << ", " << c.err1;
}

TEST(Records, AtomicsOnIntegerAndInt64) {
  int i;
  atomic_init(i, 3);
  EXPECT_EQ(atomic_fetch_add(i, 2), 3);
  EXPECT_EQ(atomic_load(i), 5);
  atomic_store(i, -1);
  EXPECT_EQ(i, -1);

  int64_t l = INT64_C(1) << 40;
  EXPECT_EQ(atomic_fetch_add(l, int64_t{2}), INT64_C(1) << 40);
  EXPECT_EQ(atomic_load(l), (INT64_C(1) << 40) + 2);
  atomic_store(l, INT64_MAX);
  EXPECT_EQ(atomic_load(l), INT64_MAX);
}

TEST(Records, FetchAddLosesNoIncrementAcrossThreads) {
  int counter = 0;
  int64_t total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int n = 0; n < 10000; n++) {
        atomic_fetch_add(counter, 1);
        atomic_fetch_add(total, int64_t{3});
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(atomic_load(counter), 40000);
  EXPECT_EQ(atomic_load(total), 120000);
}

TEST(Records, ArrayAccess) {
  TInputStream a{}, b{};
  PInputStream arr[] = {&a, &b};
  PPInputStream pp = arr;
  EXPECT_EQ(PtrIdx(pp, 0), pp);
  EXPECT_EQ(PPtrIdx(pp, 0), &a);
  EXPECT_EQ(*PtrIdx(pp, 1), &b);
  EXPECT_EQ(PPtrIdx(pp, 1), &b);

  TStreamMap maps[3] = {};
  EXPECT_EQ(PtrIdx(maps, 0), &maps[0]);
  EXPECT_EQ(PtrIdx(maps, 2), &maps[2]);
  TEncStatsComponent comps[2] = {};
  EXPECT_EQ(PtrIdx(comps, 1), &comps[1]);
}

TEST(Records, EnumerationIndexedArraysIncludeTheCountMember) {
  EXPECT_EQ(std::size(TKeyframeForceCtx{}.expr_const_values), 6u);
  EXPECT_EQ(std::size(TFrameData{}.wallclock), 8u);
  EXPECT_EQ(sizeof(TVideoSyncMethod), sizeof(int));
  EXPECT_EQ(VSYNC_AUTO, -1);
}

}  // namespace
}  // namespace quillon

// The object pool: reuse order, the limit of 32 spares and allocation failure.
#include <gtest/gtest.h>

#include <set>

#include "AVHeaders.h"
#include "ObjPool.h"

namespace {

namespace q = quillon;

// Counting callbacks over small heap objects.
struct Counters {
  int allocs = 0, resets = 0, frees = 0;
  bool fail = false;
};
// The pool's callbacks take no user pointer, so they report through this global, which SetUp puts
// back to zero before each test.
Counters g;

struct Obj {
  int value = 0;
};

void *CountingAlloc() {
  // A refused allocation is not counted, so allocs and frees can still balance in TearDown.
  if (g.fail)
    return nullptr;
  g.allocs++;
  return new Obj;
}
void CountingReset(void *o) {
  g.resets++;
  static_cast<Obj *>(o)->value = 0;
}
void CountingFree(void **o) {
  g.frees++;
  delete static_cast<Obj *>(*o);
  *o = nullptr;
}

class ObjPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Counters{};
    pool_ = q::objpool_alloc(CountingAlloc, CountingReset, CountingFree);
    ASSERT_NE(pool_, nullptr);
  }
  // The balance holds only if the test has released each object it took, since the pool can free
  // only the spares it holds.
  void TearDown() override {
    q::objpool_free(&pool_);
    EXPECT_EQ(pool_, nullptr);
    EXPECT_EQ(g.allocs, g.frees) << "every object allocated is freed";
  }
  q::TObjPool *pool_ = nullptr;
};

TEST_F(ObjPoolTest, ReusesTheMostRecentlyReleasedObjectBlanked) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(q::objpool_get(pool_, &a), 0);
  ASSERT_EQ(q::objpool_get(pool_, &b), 0);
  EXPECT_EQ(g.allocs, 2);
  static_cast<Obj *>(b)->value = 7;
  // Release nulls the caller's pointers, so the addresses are copied first for the comparisons
  // below.
  void *const addr_a = a, *const addr_b = b;

  q::objpool_release(pool_, &a);
  q::objpool_release(pool_, &b);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(g.resets, 2);
  EXPECT_EQ(pool_->pool_count, 2);

  void *c = nullptr;
  ASSERT_EQ(q::objpool_get(pool_, &c), 0);
  // Releasing a and then b put them in slots 0 and 1. The pool takes from the top, so b comes back
  // first, its value 7 reset to 0.
  EXPECT_EQ(c, addr_b);
  EXPECT_EQ(static_cast<Obj *>(c)->value, 0);
  EXPECT_EQ(pool_->pool[1], nullptr) << "the slot taken is cleared";
  ASSERT_EQ(q::objpool_get(pool_, &a), 0);
  EXPECT_EQ(a, addr_a);
  EXPECT_EQ(g.allocs, 2) << "nothing new while spares are pooled";
  q::objpool_release(pool_, &a);
  q::objpool_release(pool_, &c);

  void *none = nullptr;
  q::objpool_release(pool_, &none);  // nothing to release
  // Two releases before and two just now make 4; the null release must not reach the reset
  // callback.
  EXPECT_EQ(g.resets, 4);
}

TEST_F(ObjPoolTest, KeepsAtMost32Spares) {
  void *objs[33];
  for (auto &o : objs)
    ASSERT_EQ(q::objpool_get(pool_, &o), 0);
  // A set drops duplicates, so a size of 33 proves that no object was handed out twice.
  std::set<void *> distinct(std::begin(objs), std::end(objs));
  EXPECT_EQ(distinct.size(), 33u);

  for (auto &o : objs)
    q::objpool_release(pool_, &o);
  EXPECT_EQ(pool_->pool_count, 32);
  EXPECT_EQ(g.frees, 1) << "the 33rd is freed";
  // The reset runs for the 33rd object too, although that one is freed and not kept.
  EXPECT_EQ(g.resets, 33);
  EXPECT_EQ(objs[32], nullptr);
}

TEST_F(ObjPoolTest, FailedAllocationGivesENOMEM) {
  g.fail = true;
  // Starting from a non-null value shows that the failing call itself writes the null.
  void *o = reinterpret_cast<void *>(1);
  EXPECT_EQ(q::objpool_get(pool_, &o), AVERROR(ENOMEM));
  EXPECT_EQ(o, nullptr);

  // A pooled spare is still handed out while allocation fails.
  g.fail = false;
  ASSERT_EQ(q::objpool_get(pool_, &o), 0);
  q::objpool_release(pool_, &o);
  g.fail = true;
  EXPECT_EQ(q::objpool_get(pool_, &o), 0);
  EXPECT_NE(o, nullptr);
  q::objpool_release(pool_, &o);
}

TEST(ObjPool, FreeingNothingDoesNothing) {
  q::TObjPool *pool = nullptr;
  q::objpool_free(&pool);
  EXPECT_EQ(pool, nullptr);
}

}  // namespace

// Threads and the main-thread queue. The test program's main thread is the
// process's main thread, so these tests serve the queue themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Classes.h"
#include "SyncObjs.h"

using namespace quillon;

namespace {

// A thread running a lambda.
class TLambdaThread : public TThread {
 public:
  explicit TLambdaThread(std::function<void(TLambdaThread *)> Body) : FBody(std::move(Body)) {}
  ~TLambdaThread() override {
    Terminate();
    if (Started() && !FreeOnTerminate()) WaitFor();
  }
  using TThread::Queue;
  using TThread::Synchronize;

 protected:
  void Execute() override { FBody(this); }

 private:
  std::function<void(TLambdaThread *)> FBody;
};

}  // namespace

TEST(MainThread, IsTheTestsThread) {
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(MainThreadID(), GetCurrentThreadId());
  std::atomic<bool> workerIsMain{true};
  std::thread([&] { workerIsMain = IsMainThread(); }).join();
  EXPECT_FALSE(workerIsMain.load());
  EXPECT_FALSE(CheckSynchronize());  // nothing queued
}

TEST(Thread, StartTerminateWaitFor) {
  TEvent started(true, false);
  TLambdaThread t([&](TLambdaThread *self) {
    started.SetEvent();
    while (!self->Terminated()) Sleep(1);
    self->SetReturnValue(42);
  });
  EXPECT_FALSE(t.Started());
  t.Start();
  EXPECT_THROW(t.Start(), EThread);
  ASSERT_EQ(started.WaitFor(5000), wrSignaled);
  EXPECT_NE(t.ThreadID(), 0u);
  EXPECT_NE(t.ThreadID(), MainThreadID());
  EXPECT_FALSE(t.Finished());
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 42);
  EXPECT_TRUE(t.Finished());
}

TEST(Thread, ExecuteExceptionIsKeptAsFatalException) {
  TLambdaThread t([](TLambdaThread *) { throw Exception("boom"); });
  t.Start();
  t.WaitFor();
  ASSERT_TRUE(t.FatalException());
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "boom");
  }
}

// The main thread waits for a worker that synchronises several times: the
// wait keeps serving the queue, every call runs on the main thread, and the
// worker's OnTerminate comes last, also on the main thread.
TEST(Thread, MainThreadWaitForServesSynchronize) {
  std::vector<uint32_t> ranOn;
  std::vector<int> order;
  TLambdaThread t([&](TLambdaThread *self) {
    for (int i = 0; i < 5; ++i)
      self->Synchronize([&, i] {
        ranOn.push_back(GetCurrentThreadId());
        order.push_back(i);
      });
  });
  t.SetOnTerminate([&](TObject *sender) {
    EXPECT_EQ(sender, &t);
    ranOn.push_back(GetCurrentThreadId());
    order.push_back(99);
  });
  t.Start();
  t.WaitFor();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  for (uint32_t id : ranOn) EXPECT_EQ(id, MainThreadID());
}

TEST(Thread, SynchronizeRaisesTheMethodsExceptionInTheWorker) {
  std::string caught;
  TLambdaThread t([&](TLambdaThread *self) {
    try {
      self->Synchronize([] { throw EConvertError("bad %d", 7); });
    } catch (const EConvertError &e) {
      caught = e.Message();
    }
  });
  t.Start();
  t.WaitFor();
  EXPECT_EQ(caught, "bad 7");
}

TEST(Thread, QueueRunsInOrderWhenDrainedAndSurvivesAnException) {
  std::vector<int> got;
  TEvent queued(true, false);
  TLambdaThread t([&](TLambdaThread *self) {
    self->Queue([&] { got.push_back(1); });
    self->Queue([] { throw Exception("queued failure"); });
    self->Queue([&] { got.push_back(3); });
    queued.SetEvent();
  });
  t.Start();
  ASSERT_EQ(queued.WaitFor(5000), wrSignaled);
  EXPECT_TRUE(got.empty());  // nothing runs until the main thread drains
  EXPECT_THROW(CheckSynchronize(), Exception);
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
  EXPECT_FALSE(CheckSynchronize());
  t.WaitFor();
}

TEST(Thread, RemoveQueuedEventsDropsAnOwnersCalls) {
  int ran = 0;
  int owner = 0;
  std::thread w([&] {
    TThread::Queue(reinterpret_cast<TThread *>(&owner), [&] { ++ran; });
    TThread::Queue(nullptr, [&] { ran += 10; });
  });
  w.join();
  RemoveQueuedEvents(&owner);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(ran, 10);
}

TEST(Thread, WakeHookAndTimedCheckSynchronize) {
  std::atomic<int> wakes{0};
  SetWakeMainThread([&] { ++wakes; });
  bool ran = false;
  std::thread w([&] {
    Sleep(20);
    TThread::Queue(nullptr, [&] { ran = true; });
  });
  EXPECT_TRUE(CheckSynchronize(5000));  // waits for the call to arrive
  w.join();
  SetWakeMainThread(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(wakes.load(), 1);

  std::atomic<bool> raised{false};
  std::thread([&] {
    try {
      CheckSynchronize();
    } catch (const EThread &) {
      raised = true;
    }
  }).join();
  EXPECT_TRUE(raised.load());
}

TEST(Thread, AMainThreadWaitForAnEventEndsAsSoonAsACallIsQueued) {
  // The worker needs the main thread before it sets the event: the wait
  // hands the call over at once, however long it was meant to last.
  for (const bool manual : {true, false}) {
    TEvent done(manual, false);
    std::atomic<bool> ran{false};
    std::thread worker([&] {
      TThread::Synchronize(nullptr, [&] { ran = true; });
      done.SetEvent();
    });
    EXPECT_EQ(done.MainThreadWaitFor(30000), mwSynchronize);
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(done.MainThreadWaitFor(30000), mwSignaled);
    worker.join();
    // An automatic event lets one wait through; a manual one stays set.
    EXPECT_EQ(done.MainThreadWaitFor(0), manual ? mwSignaled : mwTimeout);
  }
  // Off the main thread it is the event's own wait.
  TEvent set(true, true), unset(true, false);
  std::thread([&] {
    EXPECT_EQ(set.MainThreadWaitFor(0), mwSignaled);
    EXPECT_EQ(unset.MainThreadWaitFor(1), mwTimeout);
  }).join();
}

TEST(Thread, FreeOnTerminateFreesItself) {
  static std::atomic<bool> destroyed;
  destroyed = false;
  struct TSelfFreeing : TThread {
    TEvent *Gone;
    explicit TSelfFreeing(TEvent *g) : Gone(g) { SetFreeOnTerminate(true); }
    ~TSelfFreeing() override {
      destroyed = true;
      Gone->SetEvent();
    }
    void Execute() override {}
  };
  TEvent gone(true, false);
  auto *t = new TSelfFreeing(&gone);
  t->Start();
  ASSERT_EQ(gone.WaitFor(5000), wrSignaled);
  EXPECT_TRUE(destroyed.load());
}

TEST(Thread, NotStartedWaitForReturnsAtOnce) {
  TLambdaThread t([](TLambdaThread *) {});
  EXPECT_EQ(t.WaitFor(), 0);
}

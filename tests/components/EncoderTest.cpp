// The encoder component: batches in the background and in the foreground,
// the order and threads of their events, stops, refusals and destruction
// while deliveries are pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "ComponentsEnvironment.h"
#include "FFEncode.h"
#include "FFLoad.h"

namespace quillon {
namespace {

const bool gEnv = qtest::RegisterComponentsEnvironment();

const char *kShort = "-f lavfi -i testsrc2=s=64x48:r=10:d=0.3 -f null -";
const char *kLong = "-re -f lavfi -i testsrc2=s=64x48:r=10:d=30 -f null -";

struct Event {
  char kind;  // 's' start, 't' terminate
  int index;
  bool finished;
  std::thread::id thread;
};

struct Recorder {
  std::mutex m;
  std::vector<Event> events;
  std::atomic<int> allDone{0};
  void Attach(TCustomEncoder &e) {
    e.SetOnStart([this](TObject *, int i) {
      std::lock_guard<std::mutex> lk(m);
      events.push_back({'s', i, false, std::this_thread::get_id()});
    });
    e.SetOnTerminate([this](TObject *, const TTerminateInfo &info) {
      {
        std::lock_guard<std::mutex> lk(m);
        events.push_back({'t', info.TaskIndex, info.Finished, std::this_thread::get_id()});
      }
      if (info.TaskIndex == -1) allDone++;
    });
  }
  std::vector<Event> Of(char kind) {
    std::lock_guard<std::mutex> lk(m);
    std::vector<Event> r;
    for (const Event &e : events)
      if (e.kind == kind) r.push_back(e);
    return r;
  }
};

// Serves the main-thread queue until the batch has ended.
bool WaitAllDone(Recorder &r, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (r.allDone.load() == 0 && std::chrono::steady_clock::now() < end) CheckSynchronize(10);
  return r.allDone.load() > 0;
}

void AddTasks(TCustomEncoder &e, int n, const char *line = kShort) {
  for (int i = 0; i < n; i++) ASSERT_EQ(e.AddTask(line), i) << e.LastErrMsg();
}

TEST(Encoder, OneAtATimeInTheBackground) {
  TFFEncoder enc;
  Recorder r;
  r.Attach(enc);
  AddTasks(enc, 3);
  enc.StartTask(1);
  ASSERT_TRUE(WaitAllDone(r));
  const auto self = std::this_thread::get_id();
  auto starts = r.Of('s');
  auto ends = r.Of('t');
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_EQ(ends.size(), 4u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(starts[i].index, i);
    EXPECT_EQ(ends[i].index, i);
    EXPECT_EQ(ends[i].thread, self);  // delivered on the main thread
  }
  EXPECT_EQ(ends[3].index, -1);
  EXPECT_EQ(starts[0].thread, self);
  EXPECT_NE(starts[1].thread, self);  // on the thread of the task that ended
  EXPECT_NE(starts[2].thread, self);
  EXPECT_NE(starts[1].thread, starts[2].thread);
  EXPECT_THROW(enc.AddTask(kShort), Exception);
  EXPECT_THROW(enc.StartTask(1), Exception);
  enc.ClearTasks();
  EXPECT_EQ(enc.AddTask(kShort), 0);
}

// Each task's end is delivered on its own thread, and a later task's end
// never overtakes an earlier one: the second end waits while the handler of
// the first is still running, even once the second task has ended.
TEST(Encoder, EndsDeliveredInTheOrderTheTasksEnded) {
  std::mutex m;
  std::condition_variable cv;
  bool secondEnded = false, allDone = false;
  std::vector<int> order;
  TFFEncoder enc;  // freed first: it waits for a delivery still running
  enc.SetTriggerEventInMainThread(false);
  // The third task starts on the thread of the second once it has ended.
  enc.SetOnStart([&](TObject *, int i) {
    std::lock_guard<std::mutex> lk(m);
    if (i == 2) secondEnded = true;
    cv.notify_all();
  });
  enc.SetOnTerminate([&](TObject *, const TTerminateInfo &info) {
    std::unique_lock<std::mutex> lk(m);
    if (info.TaskIndex == 0) {
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return secondEnded; }));
      // The second end has been posted; it must not be delivered now.
      cv.wait_for(lk, std::chrono::seconds(1), [&] { return !order.empty(); });
    }
    order.push_back(info.TaskIndex);
    allDone = info.TaskIndex == -1;
    cv.notify_all();
  });
  AddTasks(enc, 3);
  enc.StartTask(1);
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return allDone; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1}));
}

TEST(Encoder, ForegroundBatchOnTheCallersThread) {
  TFFEncoder enc;
  Recorder r;
  r.Attach(enc);
  AddTasks(enc, 3);
  enc.StartTask(0);
  EXPECT_EQ(r.allDone.load(), 1);  // returns after the all-done event
  const auto self = std::this_thread::get_id();
  auto ends = r.Of('t');
  ASSERT_EQ(ends.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(ends[i].index, i < 3 ? i : -1);
  std::lock_guard<std::mutex> lk(r.m);
  for (const Event &e : r.events) EXPECT_EQ(e.thread, self);
}

TEST(Encoder, TwoAtATimeAllDoneLastAndOnce) {
  for (int run = 0; run < 100; run++) {
    TFFEncoder enc;
    Recorder r;
    r.Attach(enc);
    enc.SetTriggerEventInMainThread(run % 2 == 0);
    AddTasks(enc, 3, "-f lavfi -i testsrc2=s=32x24:r=10:d=0.1 -f null -");
    enc.StartTask(2);
    ASSERT_TRUE(WaitAllDone(r)) << "run " << run;
    // Let a late duplicate show itself.
    for (int i = 0; i < 3; i++) CheckSynchronize(5);
    auto ends = r.Of('t');
    ASSERT_EQ(ends.size(), 4u) << "run " << run;
    EXPECT_EQ(ends.back().index, -1);
    std::set<int> seen;
    for (const Event &e : r.Of('s')) EXPECT_TRUE(seen.insert(e.index).second) << "slot started twice";
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(r.allDone.load(), 1);
  }
}

TEST(Encoder, Refusals) {
  TFFEncoder enc;
  Recorder r;
  r.Attach(enc);
  ASSERT_EQ(enc.AddTask(kLong), 0) << enc.LastErrMsg();
  EXPECT_LT(enc.AddTask("-i /nonexistent/quillon/in.mkv -f null -"), 0);
  EXPECT_FALSE(enc.LastErrMsg().empty());
  enc.StartTask(1);
  try {
    enc.AddTask(kShort);
    ADD_FAILURE();
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "Cannot AddTask while working.");
  }
  try {
    enc.ClearTasks();
    ADD_FAILURE();
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "Cannot ClearTasks while working.");
  }
  enc.Stop(true);
  ASSERT_TRUE(WaitAllDone(r));
  enc.ClearTasks();
  EXPECT_EQ(enc.TaskCount(), 0);
  EXPECT_EQ(enc.LastErrMsg(), "");
}

TEST(Encoder, StopMidBatchEndsUnstartedTasks) {
  TFFEncoder enc;
  Recorder r;
  r.Attach(enc);
  AddTasks(enc, 3, kLong);
  delete enc.GetTask(2);  // an empty slot among the unvisited ones
  enc.StartTask(1);
  enc.Stop(true);
  ASSERT_TRUE(WaitAllDone(r));
  auto ends = r.Of('t');
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.back().index, -1);
  for (size_t i = 0; i + 1 < ends.size(); i++) EXPECT_FALSE(ends[i].finished);
  EXPECT_EQ(r.Of('s').size(), 1u);
}

TEST(Encoder, TaskFreedBeforeItRan) {
  TFFEncoder enc;
  Recorder r;
  r.Attach(enc);
  AddTasks(enc, 3);
  delete enc.GetTask(1);
  EXPECT_EQ(enc.TaskCount(), 3);
  enc.StartTask(1);
  ASSERT_TRUE(WaitAllDone(r));
  auto ends = r.Of('t');
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].index, 0);
  EXPECT_EQ(ends[1].index, 2);
  EXPECT_EQ(ends[2].index, -1);
}

TEST(Encoder, DestroyedFromItsAllDoneEvent) {
  for (bool inside : {true, false}) {
    auto *enc = new TFFEncoder;
    std::atomic<bool> done{false};
    enc->SetOnTerminate([&](TObject *Sender, const TTerminateInfo &info) {
      if (info.TaskIndex != -1) return;
      if (inside) delete static_cast<TFFEncoder *>(Sender);
      done = true;
    });
    ASSERT_EQ(enc->AddTask(kShort), 0);
    ASSERT_EQ(enc->AddTask(kShort), 1);
    enc->StartTask(2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) CheckSynchronize(10);
    ASSERT_TRUE(done);
    if (!inside) delete enc;
  }
}

TEST(Encoder, DestroyedWithDeliveriesPending) {
  // Terminate events still queued for the main thread when the component
  // goes find it gone.
  std::atomic<int> calls{0};
  {
    TFFEncoder enc;
    enc.SetOnTerminate([&](TObject *, const TTerminateInfo &) { calls++; });
    AddTasks(enc, 2);
    enc.StartTask(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (int i = 0; i < 20; i++) CheckSynchronize(10);
  EXPECT_EQ(calls.load(), 0);
}

// A component destroyed while its tasks run and report progress stops them;
// no event comes once it is gone.
TEST(Encoder, DestroyedWhileTasksRun) {
  std::atomic<int> progress{0};
  {
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    enc.SetProgressInterval(10);
    enc.SetOnProgress([&](TObject *, PProgressInfo) { progress++; });
    AddTasks(enc, 2, kLong);
    enc.StartTask(2);
    while (progress.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int after = progress.load();
  for (int i = 0; i < 5; i++) CheckSynchronize(10);
  EXPECT_EQ(progress.load(), after);
}

TEST(Encoder, SettingsReachTheTasks) {
  TFFEncoder enc;
  AddTasks(enc, 2);
  enc.SetPreviewInterval(5);
  EXPECT_EQ(enc.PreviewInterval(), 10);
  enc.SetProgressInterval(250);
  enc.SetReadTimeout(1234);
  enc.SetPreviewBitmap(true);
  for (int i = 0; i < 2; i++) {
    auto *t = enc.GetTask(i);
    EXPECT_EQ(t->FPreviewInterval, 10000);
    EXPECT_EQ(t->Fstats_period, 250000);
    EXPECT_EQ(t->FReadTimeout.load(), 1234);
    EXPECT_EQ(t->FPreviewFlags, 2);
  }
  EXPECT_EQ(enc.AddTask(kShort), 2);
  EXPECT_EQ(enc.GetTask(2)->FPreviewInterval, 10000);
}

// Intervals changed while a task runs reach the running task (the
// ThreadSanitizer run checks these writes against the run's reads): a
// preview held back by a long interval comes again once it is short.
TEST(Encoder, IntervalsChangeWhileATaskRuns) {
  TFFEncoder enc;
  Recorder r;
  r.Attach(enc);
  enc.SetTriggerEventInMainThread(false);
  std::atomic<int> previews{0};
  enc.SetOnPreviewBitmap([&](TObject *, const TPreviewInfo &) { previews++; });
  enc.SetPreviewBitmap(true);
  enc.SetPreviewInterval(1000000);
  AddTasks(enc, 1, "-re -f lavfi -i testsrc2=s=64x48:r=50:d=30 -f null -");
  enc.StartTask(1);
  const auto until = [](const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  int round = 0;
  EXPECT_TRUE(until([&] {
    enc.SetProgressInterval(10 + round % 3);
    enc.SetPreviewInterval(10 + round++ % 3);
    return previews.load() >= 3;
  }));
  enc.SetProgressInterval(20);
  EXPECT_EQ(enc.GetTask(0)->Fstats_period, 20000);
  enc.Stop(true);
  ASSERT_TRUE(WaitAllDone(r));
}

// A task freed while it runs reports no end of its own (its sinks close
// first), yet its batch goes on as if it had ended: the next task starts,
// and the all-done event comes once every slot has ended.
TEST(Encoder, TaskFreedWhileItRuns) {
  {
    TFFEncoder enc;
    Recorder r;
    r.Attach(enc);
    AddTasks(enc, 1, kLong);
    enc.StartTask(1);
    delete enc.GetTask(0);
    ASSERT_TRUE(WaitAllDone(r, 20));
    auto ends = r.Of('t');
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].index, -1);
  }
  {
    TFFEncoder enc;
    Recorder r;
    r.Attach(enc);
    AddTasks(enc, 2, kLong);
    enc.StartTask(1);
    delete enc.GetTask(0);
    auto starts = r.Of('s');
    ASSERT_EQ(starts.size(), 2u);  // the second took the freed one's place
    EXPECT_EQ(starts[1].index, 1);
    enc.Stop(true);
    ASSERT_TRUE(WaitAllDone(r, 20));
    auto ends = r.Of('t');
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].index, 1);
    EXPECT_FALSE(ends[0].finished);
    EXPECT_EQ(ends[1].index, -1);
  }
}

// A task freed just as it ends by itself is counted once: one all-done
// event, after the other task's own end.
TEST(Encoder, TaskFreedAsItEnds) {
  for (int run = 0; run < 20; run++) {
    TFFEncoder enc;
    Recorder r;
    r.Attach(enc);
    enc.SetTriggerEventInMainThread(run % 2 == 0);
    AddTasks(enc, 2, "-f lavfi -i testsrc2=s=32x24:r=10:d=0.1 -f null -");
    enc.StartTask(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(run % 10 * 3));
    delete enc.GetTask(0);
    ASSERT_TRUE(WaitAllDone(r, 20)) << "run " << run;
    for (int i = 0; i < 3; i++) CheckSynchronize(5);
    auto ends = r.Of('t');
    ASSERT_GE(ends.size(), 2u) << "run " << run;
    EXPECT_EQ(ends.back().index, -1);
    int seen[2] = {0, 0};
    for (size_t i = 0; i + 1 < ends.size(); i++) seen[ends[i].index]++;
    EXPECT_LE(seen[0], 1);
    EXPECT_EQ(seen[1], 1);
    EXPECT_EQ(r.allDone.load(), 1);
  }
}

TEST(Encoder, LibrariesNotLoaded) {
  EXPECT_EXIT(
      {
        FFLoader->Unload(CEncoderLibraries);
        TFFEncoder enc;
        int code = enc.LibrariesLoaded() ? 2 : 0;
        try {
          enc.AddTask(kShort);
          code = 3;
        } catch (const Exception &e) {
          if (e.Message() != "FFmpeg libraries not loaded.") code = 4;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon

// The main-thread loop: work that other threads hand to the main thread runs
// there while Qt's event loop (or a modal loop) is in charge, without anyone
// calling CheckSynchronize.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <thread>

#include "Classes.h"
#include "Forms.h"

using namespace quillon;

namespace {

// Runs Qt's event loop until Done or a generous safety limit.
void RunLoopUntil(const std::function<bool()> &Done) {
  QEventLoop loop;
  QTimer poll;  // ends the loop once the condition holds
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (Done()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

TEST(MainThreadLoop, SynchronizedAndQueuedCallsRunOnTheMainThreadInsideQtsLoop) {
  std::atomic<int> ranOnMain{0}, ranElsewhere{0};
  std::atomic<bool> threadDone{false};
  auto note = [&] { (IsMainThread() ? ranOnMain : ranElsewhere)++; };
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      TThread::Synchronize(nullptr, note);  // waits: only the loop can serve it
      TThread::Queue(nullptr, note);
    }
    threadDone = true;
  });
  RunLoopUntil([&] { return threadDone && ranOnMain == 100; });
  worker.join();
  EXPECT_EQ(ranOnMain, 100);
  EXPECT_EQ(ranElsewhere, 0);
}

TEST(MainThreadLoop, ASynchronizedCallsExceptionGoesBackToItsThread) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      TThread::Synchronize(nullptr, [] { throw Exception("from the main thread"); });
    } catch (const Exception &e) {
      caught = e.Message();
    }
    done = true;
  });
  RunLoopUntil([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(caught, "from the main thread");
}

TEST(MainThreadLoop, ProcessMessagesRunsPostedQtEventsAndTheQueue) {
  bool posted = false;
  QTimer::singleShot(0, [&] { posted = true; });
  std::atomic<bool> queued{false};
  std::thread([&] { TThread::Queue(nullptr, [&] { queued = true; }); }).join();
  Application->ProcessMessages();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(queued);
}

TEST(MainThreadLoop, AModalMessageBoxKeepsServingOtherThreads) {
  // The hook stands in for the user; while it "shows" the box, a worker's
  // synchronised call still gets through, as it does in the box's own loop.
  std::atomic<bool> served{false};
  SetMessageBoxHook([&](const std::string &Text, const std::string &Caption, uint32_t Flags) {
    EXPECT_EQ(Text, "text");
    EXPECT_EQ(Caption, "Caption");
    EXPECT_EQ(Flags, MB_ICONWARNING);
    std::thread worker([&] { TThread::Synchronize(nullptr, [&] { served = true; }); });
    RunLoopUntil([&] { return served.load(); });
    worker.join();
    return IDOK;
  });
  Application->SetTitle("Caption");
  EXPECT_EQ(Application->MessageBox("text", "", MB_ICONWARNING), IDOK);
  SetMessageBoxHook(nullptr);
  EXPECT_TRUE(served);
}

TEST(Screen, TheHourGlassCursorIsSetAndTakenBackOnce) {
  Screen().SetCursor(crHourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  Screen().SetCursor(crHourGlass);
  Screen().SetCursor(crDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  Screen().SetCursor(crDefault);
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

// Pause and resume of the encoder component: they reach every running task
// of the batch, only while the batch works and only from the other state,
// and a paused batch goes on to finish normally once resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "Classes.h"
#include "ComponentsEnvironment.h"
#include "FFEncode.h"

namespace quillon {
namespace {

const bool gEnv = qtest::RegisterComponentsEnvironment();

// Serves the main-thread queue until cond holds or the time is up.
bool ServeUntil(const std::function<bool()> &cond, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond() && std::chrono::steady_clock::now() < end) CheckSynchronize(10);
  return cond();
}

TEST(EncoderPause, ReachesEveryRunningTaskOnceAndTheBatchFinishes) {
  TFFEncoder enc;
  std::atomic<int> finished{0}, allDone{0};
  enc.SetOnTerminate([&](TObject *, const TTerminateInfo &info) {
    if (info.TaskIndex == -1)
      allDone++;
    else if (info.Finished)
      finished++;
  });
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(enc.AddTask("-re -f lavfi -i testsrc2=s=64x48:r=10:d=3 -f null -"), i) << enc.LastErrMsg();
  const auto states = [&] { return std::make_pair(enc.GetTask(0)->Paused(), enc.GetTask(1)->Paused()); };

  // Before the batch works nothing is paused.
  enc.Pause();
  EXPECT_EQ(states(), std::make_pair(-1, -1));

  enc.StartTask(2);
  ASSERT_TRUE(ServeUntil([&] { return states() == std::make_pair(0, 0); }));
  enc.Resume();  // not paused: nothing to resume
  EXPECT_EQ(states(), std::make_pair(0, 0));
  enc.Pause();
  EXPECT_EQ(states(), std::make_pair(1, 1));
  enc.Pause();
  EXPECT_EQ(states(), std::make_pair(1, 1));
  enc.Resume();
  EXPECT_EQ(states(), std::make_pair(0, 0));

  ASSERT_TRUE(ServeUntil([&] { return allDone.load() > 0; }));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(allDone.load(), 1);
}

}  // namespace
}  // namespace quillon

// ff_log_async changes the delivery mode of the calling thread only.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "OptionsFixture.h"

namespace quillon::qopt {
namespace {

// Each delivered line is stored with the id of the thread that ran the handler, so a test can tell
// synchronous delivery (the logging thread's own id) from asynchronous delivery (some other id).
class AsyncLogTest : public OptionsTest {
 protected:
  void SetUp() override {
    ASSERT_NE(FFLogger, nullptr);
    FFLogger->SetTriggerEventInMainThread(false);
    FFLogger->SetOnLog([this](TObject *, int, TLogLevel, const std::string &msg) {
      std::lock_guard<std::mutex> lock(m_);
      got_.emplace_back(std::this_thread::get_id(), msg);
      cv_.notify_all();
    });
    FFLogger->SetSynchronous(true);
    // The base class member log_ has already put its own callback in place by now, so this call
    // has to come after it to take over av_log.
    FFLogger->InstallAVLogCallback();  // FFmpeg's log back to the worker
  }
  void TearDown() override {
    // The handler captures this, so it is removed before the fixture is destroyed.
    FFLogger->SetOnLog(nullptr);
    FFLogger->SetSynchronous(false);
    FFLogger->SetTriggerEventInMainThread(true);
  }
  // The thread that delivered the line holding text (waits for it).
  std::thread::id DeliveredOn(const std::string &text) {
    std::unique_lock<std::mutex> lock(m_);
    std::thread::id id;
    // A timeout leaves id default-constructed, which the tests recognise by comparing it with
    // std::thread::id().
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto &[tid, msg] : got_)
        if (msg.find(text) != std::string::npos) return id = tid, true;
      return false;
    });
    return id;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::thread::id, std::string>> got_;
};

TEST_F(AsyncLogTest, OnlyTheCallingThreadGoesAsynchronous) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::thread::id other_id;
  {
    TLogAsyncScope async;
    std::thread other([&] {
      other_id = std::this_thread::get_id();
      av_log(nullptr, AV_LOG_ERROR, "line of another thread\n");
    });
    // Joined while the scope is still open, so the other thread logs at a moment when this thread
    // is asynchronous.
    other.join();
    av_log(nullptr, AV_LOG_ERROR, "line inside the scope\n");
  }
  EXPECT_TRUE(FFLogger->Synchronous());
  EXPECT_EQ(DeliveredOn("line of another thread"), other_id);  // synchronous, on its thread
  const std::thread::id inside = DeliveredOn("line inside the scope");
  EXPECT_NE(inside, std::thread::id());
  EXPECT_NE(inside, main_id);  // by the log thread

  ff_log_async(nullptr, AV_LOG_ERROR, std::string("async line\n"));
  const std::thread::id async_id = DeliveredOn("async line");
  EXPECT_NE(async_id, std::thread::id());
  EXPECT_NE(async_id, main_id);
  // Logged right after the asynchronous call to show that the call left no lasting mode on this
  // thread.
  ff_log(nullptr, AV_LOG_ERROR, std::string("synchronous line\n"));
  EXPECT_EQ(DeliveredOn("synchronous line"), main_id);
}

}  // namespace
}  // namespace quillon::qopt

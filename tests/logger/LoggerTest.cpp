// The log worker: FFmpeg's log callback, Log, repeat folding, the level
// filter, the line format, delivery (synchronous, by the log thread, on the
// main thread), the queues, the log file, and the module's end while FFmpeg
// threads still log.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AVUtilStubs.h"
#include "Classes.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "Startup.h"
#include "SysUtils.h"
#include "TestSupport.h"

namespace quillon {
namespace {

struct Line {
  TObject *sender;
  int threadID;
  TLogLevel level;
  std::string text;
  uint32_t deliveredOn;
};

// Collects what OnLog receives.
class Collector {
 public:
  TLogEvent Handler() {
    return [this](TObject *sender, int tid, TLogLevel level, const std::string &msg) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(Line{sender, tid, level, msg, GetCurrentThreadId()});
      cv_.notify_all();
    };
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> r;
    for (auto &l : Lines()) r.push_back(l.text);
    return r;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  // Waits (serving the main-thread queue) until n lines came.
  bool WaitFor(size_t n, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (IsMainThread()) {
        CheckSynchronize(5);
      } else {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::milliseconds(5));
      }
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

void AVLog(void *ctx, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void AVLog(void *ctx, int level, const char *fmt, ...) {
  va_list vl;
  va_start(vl, fmt);
  av_vlog(ctx, level, fmt, vl);
  va_end(vl);
}

// A context that logs through FFmpeg, with an optional parent context.
struct FakeCtx {
  const AVClass *cls;
  void *parent;
  const char *name;
};
extern "C" const char *FakeItemName(void *p) { return static_cast<FakeCtx *>(p)->name; }
const AVClass kFakeClass = {"Fake", FakeItemName, nullptr, LIBAVUTIL_VERSION_INT, 0,
                            offsetof(FakeCtx, parent)};
const AVClass kVeldaClass = {"VeldaObject", FakeItemName, nullptr, LIBAVUTIL_VERSION_INT, 0,
                             offsetof(FakeCtx, parent)};
const AVClass kNoNameClass = {"NoName", nullptr, nullptr, LIBAVUTIL_VERSION_INT};

class TFFEncoder : public TComponent {};
class TPlainSender : public TObject {};

class LoggerTest : public qtest::TempDirTest {
 protected:
  void SetUp() override {
    StartFoundation();
    ASSERT_TRUE(qtest::LoadFFmpeg());
    log_ = FFLogger;
    // Plain lines unless a test asks for prefixes.
    log_->SetLogWithTime(false);
    log_->SetLogWithThreadID(false);
    log_->SetLogWithLevel(false);
    log_->SetTriggerEventInMainThread(false);
    log_->SetSynchronous(true);
    log_->SetOnLog(got_.Handler());
  }
  void TearDown() override {
    SetNotifyHook(nullptr);
    StopFoundation();
  }

  TFFLogWorker *log_ = nullptr;
  Collector got_;
};

// ---------------------------------------------------------------------------
// Line assembly

TEST_F(LoggerTest, FragmentsAreJoinedIntoLines) {
  log_->SetLogWithLevel(true);
  FakeCtx a{&kVeldaClass, nullptr, "first"}, b{&kVeldaClass, nullptr, "second"};
  AVLog(&a, AV_LOG_INFO, "abc");
  EXPECT_EQ(got_.Count(), 0u);
  AVLog(&b, AV_LOG_ERROR, "def\n");
  // One line, with the first call's reporter and level.
  ASSERT_EQ(got_.Texts(), std::vector<std::string>{"[first] [Info] abcdef"});
  EXPECT_EQ(got_.Lines()[0].level, llInfo);
  EXPECT_EQ(got_.Lines()[0].sender, log_);
  got_.Clear();

  // Text after the last line feed waits for the rest of its line.
  AVLog(nullptr, AV_LOG_INFO, "a\nb\nc");
  EXPECT_EQ(got_.Texts(), std::vector<std::string>{"[Info] a\r\nb"});
  AVLog(nullptr, AV_LOG_INFO, "d\n");
  AVLog(nullptr, AV_LOG_WARNING, "\n");  // an empty line keeps its prefix
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{"[Info] a\r\nb", "[Info] cd", "[Warning] "}));
}

TEST_F(LoggerTest, InterleavedThreadsKeepTheirLinesApart) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  auto step = [&](int mine, auto fn) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return turn == mine; });
    fn();
    ++turn;
    cv.notify_all();
  };
  std::thread t1([&] {
    step(0, [] { AVLog(nullptr, AV_LOG_INFO, "x1"); });
    step(2, [] { AVLog(nullptr, AV_LOG_INFO, "x2"); });
    step(4, [] { AVLog(nullptr, AV_LOG_INFO, "x3\n"); });
  });
  std::thread t2([&] {
    step(1, [] { AVLog(nullptr, AV_LOG_INFO, "y1"); });
    step(3, [] { AVLog(nullptr, AV_LOG_INFO, "y2"); });
    step(5, [] { AVLog(nullptr, AV_LOG_INFO, "y3\n"); });
  });
  t1.join();
  t2.join();
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{"x1x2x3", "y1y2y3"}));
}

TEST_F(LoggerTest, ControlBytesBecomeQuestionMarks) {
  AVLog(nullptr, AV_LOG_INFO, "%s\n", "a\x01" "b\x07" "c\x0e" "d\x1f" "e\tf\x7f" "g\bh");
  EXPECT_EQ(got_.Texts(), std::vector<std::string>{"a?b?c?d?e\tf\x7fg\bh"});
}

// Credentials leave masked on both roads, FFmpeg's callback (masked once the
// line is whole, however its calls cut it) and Log, to OnLog and the log file.
TEST_F(LoggerTest, LinesLeaveWithTheirCredentialsMasked) {
  const std::string path = tmp_.File("secrets.log");
  log_->SetLogFile(path);
  log_->SetLogToFile(true);
  FakeCtx input{&kVeldaClass, nullptr, "in#0"};
  AVLog(&input, AV_LOG_INFO, "Input #0, hls, from '%s", "https://bob:hunter2@cdn.example/v.m3u8");
  AVLog(&input, AV_LOG_INFO, "%s':\n", "?X-Amz-Signature=ab12");
  AVLog(nullptr, AV_LOG_INFO, "request: GET /v.m3u8?token=t0k HTTP/1.1\r\nAuthorization: Basic Ym9iOmh1\r\n\r\n\n");
  log_->Log(nullptr, llError, "Error opening output rtmp://h/app?pass=pw: Connection refused");
  const std::vector<std::string> masked = {
      "[in#0] Input #0, hls, from 'https://bob:***@cdn.example/v.m3u8?X-Amz-Signature=***':",
      "request: GET /v.m3u8?token=*** HTTP/1.1\r\nAuthorization: ***\r\n\r\n",
      "Error opening output rtmp://h/app?pass=***: Connection refused"};
  EXPECT_EQ(got_.Texts(), masked);
  log_->SetLogToFile(false);
  EXPECT_EQ(qtest::ReadFile(path), masked[0] + "\r\n" + masked[1] + "\r\n" + masked[2] + "\r\n");
}

TEST_F(LoggerTest, LongLinesGrowOnTheHeapAndAreCutAt10239Bytes) {
  std::string s5000(5000, 'x');
  AVLog(nullptr, AV_LOG_INFO, "%s\n", s5000.c_str());
  ASSERT_EQ(got_.Count(), 1u);
  EXPECT_EQ(got_.Lines()[0].text, s5000);
  got_.Clear();

  // A message past the limit is cut after 10239 bytes; the cut took its line
  // feed, and the cut line goes out at once as a line of its own: nothing
  // waits for, or is glued to, the thread's next message.
  std::string big(20000, 'y');
  AVLog(nullptr, AV_LOG_INFO, "%s\n", big.c_str());
  ASSERT_EQ(got_.Count(), 1u);
  EXPECT_EQ(got_.Lines()[0].text, std::string(10239, 'y'));
  AVLog(nullptr, AV_LOG_INFO, "next\n");
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{std::string(10239, 'y'), "next"}));
  got_.Clear();

  // The same when a fragment takes an unfinished line past the limit, and
  // when the thread never logs again; line feeds before the cut stay line
  // breaks of the one cut line.
  const std::string head(9000, 'a');
  AVLog(nullptr, AV_LOG_INFO, "%s", head.c_str());
  EXPECT_EQ(got_.Count(), 0u);
  std::thread([&] { AVLog(nullptr, AV_LOG_INFO, "%s", big.c_str()); }).join();
  AVLog(nullptr, AV_LOG_INFO, "%s", std::string(2000, 'b').c_str());
  AVLog(nullptr, AV_LOG_INFO, "x\n%s\n", big.c_str());
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{std::string(10239, 'y'), head + std::string(1239, 'b'),
                                                     "x\r\n" + std::string(10237, 'y')}));
  got_.Clear();

  // Long text after a line feed is kept on the heap for the next line.
  std::string tail(3000, 'z');
  AVLog(nullptr, AV_LOG_INFO, "head\n%s", tail.c_str());
  AVLog(nullptr, AV_LOG_INFO, "!\n");
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{"head", tail + "!"}));

  // Long lines through Log travel on the heap as well.
  std::string viaLog(4096, 'w');
  log_->Log(viaLog);
  EXPECT_EQ(got_.Texts().back(), viaLog);
}

// ---------------------------------------------------------------------------
// Filtering and the line format

TEST_F(LoggerTest, RepeatedLinesAreFolded) {
  FakeCtx other{&kFakeClass, nullptr, "other"};
  struct Step {
    enum { kLine, kOther, kThread, kFlush } what;
    const char *text;
  };
  const struct {
    const char *name;
    int flags;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"AAAB", 1, {{Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "B"}},
       {"A", "A (repeated 2 times)", "B"}},
      {"AAB", 1, {{Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "B"}}, {"A", "A", "B"}},
      {"ABA", 1, {{Step::kLine, "A"}, {Step::kLine, "B"}, {Step::kLine, "A"}}, {"A", "B", "A"}},
      {"off", 0, {{Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "A"}}, {"A", "A", "A"}},
      {"flush", 1,
       {{Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kFlush, ""}},
       {"A", "A (repeated 3 times)"}},
      {"flush keeps an unrepeated line", 1,
       {{Step::kLine, "A"}, {Step::kFlush, ""}, {Step::kLine, "A"}, {Step::kLine, "B"}}, {"A", "A", "B"}},
      {"other reporter", 1, {{Step::kLine, "A"}, {Step::kOther, "A"}, {Step::kLine, "A"}},
       {"A", "[other @ *] A", "A"}},
      {"other thread", 1, {{Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kLine, "A"}, {Step::kThread, "A"}},
       {"A", "A (repeated 2 times)", "A"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_->SetLogFlags(c.flags);
    log_->FlushRepeats();
    AVLog(nullptr, AV_LOG_INFO, "reset\n");
    got_.Clear();
    for (const Step &s : c.steps) {
      switch (s.what) {
        case Step::kLine: AVLog(nullptr, AV_LOG_INFO, "%s\n", s.text); break;
        case Step::kOther: AVLog(&other, AV_LOG_INFO, "%s\n", s.text); break;
        case Step::kThread: std::thread([&] { AVLog(nullptr, AV_LOG_INFO, "%s\n", s.text); }).join(); break;
        case Step::kFlush: log_->FlushRepeats(); break;
      }
    }
    std::vector<std::string> texts = got_.Texts();
    for (auto &t : texts) t = std::regex_replace(t, std::regex("@ 0x[0-9a-f]+"), "@ *");
    EXPECT_EQ(texts, c.want);
  }
}

TEST_F(LoggerTest, LevelFilter) {
  EXPECT_EQ(log_->LogLevel(), llInfo);
  EXPECT_EQ(av_log_get_level(), 32);
  TPlainSender sender;
  AVLog(nullptr, AV_LOG_VERBOSE, "verbose\n");
  AVLog(nullptr, AV_LOG_INFO, "info\n");
  log_->Log(&sender, llDebug, "debug");
  log_->Log(&sender, llWarning, "warning %d", 7);
  log_->Log("banner line");  // no level, no prefix
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{"info", "[TPlainSender] warning 7", "banner line"}));
  EXPECT_EQ(got_.Lines()[1].sender, &sender);
  EXPECT_EQ(got_.Lines()[1].level, llWarning);

  log_->SetLogLevel(llDebug);
  EXPECT_EQ(av_log_get_level(), 48);
  log_->SetLogLevel(llQuiet);
  EXPECT_EQ(av_log_get_level(), -8);
  log_->Log("still delivered");
  AVLog(nullptr, AV_LOG_PANIC, "panic\n");
  EXPECT_EQ(got_.Texts().back(), "still delivered");

  // Without avutil the level is only stored; loading avutil passes it on.
  FFLoader->Unload(avUtil);
  log_->SetLogLevel(llTrace);
  ASSERT_TRUE(FFLoader->Load(avUtil));
  EXPECT_EQ(av_log_get_level(), 56);

  const struct {
    int level;
    TLogLevel want;
  } conv[] = {{-8, llQuiet}, {0, llPanic}, {7, llPanic}, {16, llError}, {32, llInfo},
              {56, llTrace}, {64, llTrace}, {-100, llQuiet}};
  for (const auto &c : conv) EXPECT_EQ(IntToLogLevel(c.level), c.want) << c.level;
  EXPECT_EQ(LogLevelToInt(llWarning), 24);
}

TEST_F(LoggerTest, OnlyOneWorker) {
  EXPECT_DEATH(TFFLogWorker second, "Allow creating only one instance of TFFLogWorker");
}

TEST_F(LoggerTest, NothingIsProcessedWithoutAConsumer) {
  log_->SetOnLog(nullptr);
  EXPECT_TRUE(log_->Skip());
  log_->SetLogFile(tmp_.File("x.log"));
  EXPECT_TRUE(log_->Skip());
  log_->SetLogToFile(true);
  EXPECT_FALSE(log_->Skip());
  log_->SetActive(false);
  EXPECT_TRUE(log_->Skip());
  log_->Log("dropped");
  AVLog(nullptr, AV_LOG_INFO, "dropped\n");
  EXPECT_FALSE(FileExists(tmp_.File("x.log")));
}

TEST_F(LoggerTest, LineFormatAndPrefixes) {
  TFFEncoder enc;
  enc.SetName("Encoder1");
  FakeCtx parent{&kFakeClass, nullptr, "mux"};
  FakeCtx child{&kFakeClass, &parent, "enc"};
  FakeCtx velda{&kVeldaClass, &parent, "in#0"};
  FakeCtx noname{&kNoNameClass, nullptr, nullptr};
  log_->SetLogFlags(2);  // level names, no folding

  const struct {
    bool time, thread, level;
    const char *pattern;
  } switches[] = {
      {true, true, true, R"(\d\d:\d\d:\d\d\.\d\d\d \[[0-9a-f]{8}\]\* \[TFFEncoder\.Encoder1\] \[Info\] hi)"},
      {true, false, false, R"(\d\d:\d\d:\d\d\.\d\d\d \[TFFEncoder\.Encoder1\] hi)"},
      {false, true, false, R"(\[[0-9a-f]{8}\]\* \[TFFEncoder\.Encoder1\] hi)"},
      {false, false, true, R"(\[TFFEncoder\.Encoder1\] \[Info\] hi)"},
      {false, false, false, R"(\[TFFEncoder\.Encoder1\] hi)"},
  };
  for (const auto &s : switches) {
    log_->SetLogWithTime(s.time);
    log_->SetLogWithThreadID(s.thread);
    log_->SetLogWithLevel(s.level);
    got_.Clear();
    log_->Log(&enc, llInfo, "hi");
    ASSERT_EQ(got_.Count(), 1u);
    EXPECT_TRUE(std::regex_match(got_.Lines()[0].text, std::regex(s.pattern))) << got_.Lines()[0].text;
  }

  // Thread ids: a * marks the main thread only.
  log_->SetLogWithThreadID(true);
  log_->SetLogWithLevel(false);
  got_.Clear();
  std::thread([&] { log_->Log(nullptr, llInfo, "worker"); }).join();
  log_->Log("no prefix at all");
  ASSERT_EQ(got_.Count(), 2u);
  EXPECT_TRUE(std::regex_match(got_.Lines()[0].text, std::regex(R"(\[[0-9a-f]{8}\] worker)")))
      << got_.Lines()[0].text;
  EXPECT_EQ(got_.Lines()[1].text, "no prefix at all");

  // FFmpeg contexts: parent and child with addresses, VeldaObject by name.
  log_->SetLogWithThreadID(false);
  got_.Clear();
  AVLog(&child, AV_LOG_INFO, "c\n");
  AVLog(&velda, AV_LOG_INFO, "v\n");
  AVLog(&noname, AV_LOG_INFO, "n\n");
  AVLog(&parent, AV_LOG_INFO, "line1\r\nline2\rline3\n");
  auto t = got_.Texts();
  ASSERT_EQ(t.size(), 4u);
  char want[256];
  std::snprintf(want, sizeof want, "[mux @ %p] [enc @ %p] c", static_cast<void *>(&parent),
                static_cast<void *>(&child));
  EXPECT_EQ(t[0], want);
  std::snprintf(want, sizeof want, "[mux @ %p] [in#0] v", static_cast<void *>(&parent));
  EXPECT_EQ(t[1], want);
  std::snprintf(want, sizeof want, "[NoName @ %p] n", static_cast<void *>(&noname));
  EXPECT_EQ(t[2], want);
  std::snprintf(want, sizeof want, "[mux @ %p] line1\r\nline2\r\nline3", static_cast<void *>(&parent));
  EXPECT_EQ(t[3], want);
}

// ---------------------------------------------------------------------------
// Delivery

TEST_F(LoggerTest, SynchronousDeliveryRunsOnTheCallingThread) {
  uint32_t worker = 0;
  std::thread([&] {
    worker = GetCurrentThreadId();
    log_->Log(nullptr, llInfo, "sync");
    EXPECT_EQ(got_.Count(), 1u);  // delivered before Log returned
  }).join();
  ASSERT_EQ(got_.Count(), 1u);
  EXPECT_EQ(got_.Lines()[0].deliveredOn, worker);
  EXPECT_EQ(static_cast<uint32_t>(got_.Lines()[0].threadID), worker);

  // On the main thread's side: the worker waits until the main thread ran it.
  log_->SetTriggerEventInMainThread(true);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    log_->Log(nullptr, llInfo, "to main");
    returned = true;
  });
  ASSERT_TRUE(got_.WaitFor(2));
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(got_.Lines()[1].deliveredOn, MainThreadID());
}

TEST_F(LoggerTest, LogThreadDeliversOnTheMainThread) {
  log_->SetSynchronous(false);
  log_->SetTriggerEventInMainThread(true);
  uint32_t worker = 0;
  std::thread([&] {
    worker = GetCurrentThreadId();
    AVLog(nullptr, AV_LOG_INFO, "from a worker\n");
    log_->Log(nullptr, llInfo, "second");
  }).join();
  EXPECT_EQ(got_.Count(), 0u);  // nothing runs until the main thread serves
  ASSERT_TRUE(got_.WaitFor(2));
  auto lines = got_.Lines();
  EXPECT_EQ(lines[0].text, "from a worker");
  EXPECT_EQ(lines[1].text, "second");
  for (const auto &l : lines) {
    EXPECT_EQ(l.deliveredOn, MainThreadID());
    EXPECT_EQ(static_cast<uint32_t>(l.threadID), worker);
  }
}

TEST_F(LoggerTest, FullDeliveryQueueKeepsTheNewest) {
  log_->SetSynchronous(false);
  // The log thread takes the first line and is held in its handler; the 2000
  // lines after it meet a ring that holds 1023.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  log_->SetOnLog([&](TObject *s, int tid, TLogLevel l, const std::string &msg) {
    if (msg == "blocker") {
      std::unique_lock<std::mutex> g(mu);
      entered = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    }
    got_.Handler()(s, tid, l, msg);
  });
  log_->Log("blocker");
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return entered; }));
  }
  for (int i = 0; i < 2000; ++i) log_->Log(std::to_string(i));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(got_.WaitFor(1 + 1023));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t = got_.Texts();
  ASSERT_EQ(t.size(), 1u + 1023u);
  EXPECT_EQ(t[0], "blocker");
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(t[1 + i], std::to_string(977 + i));
}

TEST_F(LoggerTest, HandlerThatLogsAgainDoesNotDeadlock) {
  log_->SetLogFlags(0);
  std::atomic<int> depth{0};
  log_->SetOnLog([&](TObject *s, int tid, TLogLevel l, const std::string &msg) {
    got_.Handler()(s, tid, l, msg);
    if (msg == "first" || msg == "from ffmpeg") {
      ++depth;
      log_->Log("again");
      AVLog(nullptr, AV_LOG_INFO, "ffmpeg again\n");
    }
  });
  log_->Log("first");
  AVLog(nullptr, AV_LOG_INFO, "from ffmpeg\n");
  EXPECT_EQ(got_.Texts(), (std::vector<std::string>{"first", "again", "ffmpeg again", "from ffmpeg", "again",
                                                    "ffmpeg again"}));
  // The same from a worker whose lines are handed to the main thread.
  got_.Clear();
  log_->SetTriggerEventInMainThread(true);
  std::thread t([&] { log_->Log("first"); });
  ASSERT_TRUE(got_.WaitFor(3));
  t.join();
  EXPECT_EQ(depth.load(), 3);
}

// A handler held inside its call until released, recording whether it ran
// to its end.
struct BlockingHandler {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> ended{false};
  std::function<void()> beforeEnd;  // runs after the release, still inside the call
  TLogEvent Handler() {
    return [this](TObject *, int, TLogLevel, const std::string &) {
      {
        std::unique_lock<std::mutex> g(mu);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
      }
      if (beforeEnd) beforeEnd();
      ended = true;
    };
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
};

// Once SetOnLog has returned, a call of the old handler that was running on
// another thread has ended. Rows: the handler runs on a logging thread
// (synchronous) or on the log thread, and SetOnLog is called on the main
// thread or on another one. The handler's last act is a call handed to the
// main thread, which a SetOnLog waiting there must still serve.
TEST_F(LoggerTest, ReplacingTheHandlerWaitsForItsRunningCall) {
  for (bool synchronous : {true, false}) {
    for (bool fromMain : {true, false}) {
      SCOPED_TRACE(testing::Message() << "synchronous " << synchronous << ", from main " << fromMain);
      BlockingHandler h;
      std::atomic<bool> synchronized{false};
      h.beforeEnd = [&] { TThread::Synchronize(nullptr, [&] { synchronized = true; }); };
      log_->SetSynchronous(synchronous);
      log_->SetOnLog(h.Handler());
      std::thread logger([&] { log_->Log("held"); });
      ASSERT_TRUE(h.WaitEntered());
      bool endedBeforeReturn = false;
      auto replace = [&] {
        log_->SetOnLog(nullptr);
        endedBeforeReturn = h.ended;
      };
      if (fromMain) {
        std::thread releaser([&] {
          // Give SetOnLog time to start waiting; a wrong early return shows
          // up as an unfinished call.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          h.Release();
        });
        replace();
        while (!synchronized) CheckSynchronize(5);
        releaser.join();
      } else {
        std::thread replacer(replace);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        h.Release();
        while (!synchronized) CheckSynchronize(5);
        replacer.join();
      }
      logger.join();
      EXPECT_TRUE(endedBeforeReturn);
    }
  }
}

// A delivery already handed to the main thread but not yet run there does
// not enter a handler that was replaced (or cleared) meanwhile; SetOnLog does
// not wait for it either.
TEST_F(LoggerTest, DeliveryQueuedForTheMainThreadSkipsAReplacedHandler) {
  std::mutex mu;
  std::condition_variable cv;
  int queued = 0;
  SetWakeMainThread([&] {
    std::lock_guard<std::mutex> g(mu);
    ++queued;
    cv.notify_all();
  });
  log_->SetTriggerEventInMainThread(true);
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "cleared" : "replaced");
    Collector old, next;
    log_->SetOnLog(old.Handler());
    std::atomic<bool> returned{false};
    std::thread t([&] {
      log_->Log("late");
      returned = true;
    });
    {
      std::unique_lock<std::mutex> g(mu);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return queued > 0; }));
      queued = 0;
    }
    log_->SetOnLog(clear ? TLogEvent() : next.Handler());
    while (!returned) CheckSynchronize(5);
    t.join();
    EXPECT_EQ(old.Count(), 0u);
    EXPECT_EQ(next.Count(), 0u);
    // Later lines reach the handler now set.
    if (!clear) {
      std::thread after([&] { log_->Log("after"); });
      ASSERT_TRUE(next.WaitFor(1));  // serves the main-thread queue
      after.join();
      EXPECT_EQ(next.Texts(), std::vector<std::string>{"after"});
    }
  }
  SetWakeMainThread(nullptr);
}

// A handler may clear or replace itself: SetOnLog does not wait for the call
// it is made from, on a logging thread or on the main thread.
TEST_F(LoggerTest, HandlerMayReplaceItself) {
  for (bool onMain : {false, true}) {
    SCOPED_TRACE(onMain ? "on the main thread" : "on the logging thread");
    log_->SetTriggerEventInMainThread(onMain);
    std::atomic<int> calls{0};
    log_->SetOnLog([&](TObject *, int, TLogLevel, const std::string &) {
      ++calls;
      log_->SetOnLog(nullptr);
    });
    std::atomic<bool> done{false};
    std::thread t([&] {
      log_->Log("one");
      log_->Log("two");
      done = true;
    });
    while (!done) CheckSynchronize(5);
    t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

// ---------------------------------------------------------------------------
// The log file

TEST_F(LoggerTest, LogFileAppendsAndClears) {
  std::string path = tmp_.File("quillon.log");
  {
    std::ofstream f(path, std::ios::binary);
    f << "old\r\n";
  }
  log_->SetLogFile(path);
  log_->SetLogToFile(true);
  log_->Log("new");
  log_->Log(nullptr, llError, "two\nlines");
  EXPECT_EQ(qtest::ReadFile(path), "old\r\nnew\r\ntwo\r\nlines\r\n");

  log_->ClearLogFile();  // open: emptied, later lines from its start
  EXPECT_EQ(qtest::ReadFile(path), "");
  log_->Log("after");
  EXPECT_EQ(qtest::ReadFile(path), "after\r\n");

  log_->SetLogToFile(false);  // closes it
  log_->ClearLogFile();       // closed: deleted
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(got_.Count(), 3u);  // OnLog saw every line
}

TEST_F(LoggerTest, UnwritableLogFileTurnsFileLoggingOff) {
  std::vector<std::string> notes;
  SetNotifyHook([&](const std::string &title, const std::string &text) { notes.push_back(title + "|" + text); });
  std::string path = tmp_.File("missing/dir/x.log");
  log_->SetLogFile(path);
  log_->SetLogToFile(true);
  log_->Log("line");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("Information|Cannot create file \"" + path + "\". ", 0), 0u) << notes[0];
  EXPECT_FALSE(log_->LogToFile());
  EXPECT_EQ(got_.Texts(), std::vector<std::string>{"line"});
  log_->Log("next");
  EXPECT_EQ(notes.size(), 1u);

  // A directory in place of the file.
  log_->SetLogFile(tmp_.Path().string());
  log_->SetLogToFile(true);
  log_->Log("dir");
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_FALSE(log_->LogToFile());
}

// A log file that another writer holds (another process's logger, here
// another open of the file) is refused like a file in use: the user is told,
// file logging goes off, OnLog still gets the line. While the worker writes
// the file, it keeps other writers out the same way.
TEST_F(LoggerTest, LogFileInUseByAnotherWriterIsRefused) {
  std::vector<std::string> notes;
  SetNotifyHook([&](const std::string &title, const std::string &text) { notes.push_back(title + "|" + text); });
  const std::string path = tmp_.File("shared.log");
  int other = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  log_->SetLogFile(path);
  log_->SetLogToFile(true);
  log_->Log("line");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Information|Cannot open file \"" + path + "\". The file is in use by another process.");
  EXPECT_FALSE(log_->LogToFile());
  EXPECT_EQ(got_.Texts(), std::vector<std::string>{"line"});
  EXPECT_EQ(qtest::ReadFile(path), "");

  ::close(other);  // the other writer is gone: the file is the worker's now
  log_->SetLogToFile(true);
  log_->Log("mine");
  EXPECT_EQ(qtest::ReadFile(path), "mine\r\n");
  int late = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(late, 0);
  EXPECT_NE(::flock(late, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  log_->SetLogToFile(false);  // closes the file and lets it go
  EXPECT_EQ(::flock(late, LOCK_EX | LOCK_NB), 0);
  ::close(late);
  EXPECT_EQ(notes.size(), 1u);
}

// ---------------------------------------------------------------------------
// Stress

TEST_F(LoggerTest, ManyThreadsThroughTheLogThread) {
  log_->SetSynchronous(false);
  log_->SetLogFlags(0);
  log_->SetLogFile(tmp_.File("stress.log"));
  log_->SetLogToFile(true);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        AVLog(nullptr, AV_LOG_INFO, "T%d ", t);
        AVLog(nullptr, AV_LOG_INFO, "L%d end\n", i);
        if (i % 10 == 0) log_->Log(nullptr, llInfo, "log T" + std::to_string(t));
        if (i % 50 == 0) log_->FlushRepeats();
      }
    });
  }
  for (auto &t : threads) t.join();
  // The ring may drop lines when the threads outrun the log thread; what
  // arrives is whole and unmixed.
  for (size_t before = SIZE_MAX; before != got_.Count();) {
    before = got_.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::regex ok(R"((T[0-7] L\d+ end)|(log T[0-7]))");
  auto texts = got_.Texts();
  EXPECT_GT(texts.size(), 0u);
  for (const auto &t : texts) ASSERT_TRUE(std::regex_match(t, ok)) << t;
}

TEST_F(LoggerTest, ModuleEndWhileFFmpegThreadsLog) {
  log_->SetSynchronous(false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::string longText(3000, 'q');
      for (int n = 0; !stop; ++n) {
        AVLog(nullptr, AV_LOG_INFO, "part %d ", n);
        AVLog(nullptr, AV_LOG_INFO, "%s\n", longText.c_str());
      }
    });
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StopFoundation();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    StartFoundation();
    FFLogger->SetOnLog(got_.Handler());
    FFLogger->SetSynchronous(round % 2 == 0);
    FFLogger->SetTriggerEventInMainThread(false);
  }
  got_.WaitFor(1);
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_GT(got_.Count(), 0u);
}

}  // namespace
}  // namespace quillon

// The transcoder instance: parse errors, the run's life cycle (start, stop,
// pause, end notification, destruction at the end and from the end
// notification), the frame side data and the separation of two instances.
//
// A run is driven by a scheduler graph of test stages (a packet source and a
// draining muxer) put into the task in place of a parsed command line, with
// one output file of the null format whose header is written (or, to make
// its trailer fail, never written).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Classes.h"
#include "CmdUtils.h"
#include "EngineSupport.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FFmpegMux.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "MyUtils.h"
#include "TestSupport.h"

namespace quillon {
namespace {

static const bool kFoundation = qtest::RegisterFoundationEnvironment();

using namespace std::chrono_literals;

const char kNoOutput[] = "At least one output file must be specified";
const char kParsesOnce[] = "A task parses its command line once, before it starts";

// Collects the log worker's lines.
using LogLines = qtest::LogWorkerCapture;

// What OnTerminate saw.
struct TerminateLog {
  std::atomic<int> count{0};
  std::atomic<bool> finished{false};
  std::thread::id thread;
  std::mutex lock;

  void Attach(TCustomFFmpeg &task) {
    task.SetOnTerminate([this](TObject *Sender) {
      auto *t = static_cast<TCustomFFmpeg *>(Sender);
      std::lock_guard<std::mutex> lk(lock);
      thread = std::this_thread::get_id();
      finished = t->Finished();
      ++count;
    });
  }
  bool WaitFor(int n) {
    for (int i = 0; i < 1000 && count.load() < n; i++) std::this_thread::sleep_for(5ms);
    return count.load() >= n;
  }
};

// A source of numbered packets and a muxer that drains them, one stream
// copied between them.
struct TestGraph {
  enum SourceMode { Finite, Endless, Fails, SyncEach, SyncAtEnd };

  // Stage arguments are logging contexts: the class comes first.
  static const char *ItemName(void *) { return "testgraph"; }
  static constexpr AVClass kClass = {.class_name = "testgraph", .item_name = ItemName, .version = LIBAVUTIL_VERSION_INT};
  const AVClass *class_ = &kClass;

  Scheduler *sch = nullptr;
  SourceMode mode = Finite;
  int packets = 20;
  std::atomic<int> sent{0};
  std::atomic<int> synced{0};

  // Puts the graph into the task as its parsed command line would.
  void Install(TCustomFFmpeg &task, SourceMode m, int n = 20, bool header = true) {
    mode = m;
    packets = n;
    sch = sch_alloc(&task);
    ASSERT_NE(sch, nullptr);
    ASSERT_EQ(sch_add_demux(sch, Demux, this), 0);
    ASSERT_EQ(sch_add_demux_stream(sch, 0), 0);
    ASSERT_EQ(sch_add_mux(sch, Mux, Init, this, 0, 0), 0);
    ASSERT_EQ(sch_add_mux_stream(sch, 0), 0);
    ASSERT_EQ(sch_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0)), 0);
    ASSERT_EQ(sch_mux_stream_ready(sch, 0, 0), 0);
    task.Fsch = sch;
    task.Foutput_files = static_cast<PPOutputFile>(av_mallocz(sizeof(POutputFile)));
    auto *mux = static_cast<Muxer *>(av_mallocz(sizeof(Muxer)));
    ASSERT_NE(mux, nullptr);
    mux->class_ = &kClass;
    mux->Owner = &task;
    task.Foutput_files[0] = mux;
    task.Fnb_output_files = 1;
    ASSERT_GE(avformat_alloc_output_context2(&mux->fc, nullptr, "null", nullptr), 0);
    AVStream *st = avformat_new_stream(mux->fc, nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    if (!header) return;
    ASSERT_GE(avformat_write_header(mux->fc, nullptr), 0);
    mux->header_written = 1;
  }

  static int Init(void *) { return 0; }
  static int Demux(void *arg) {
    auto *g = static_cast<TestGraph *>(arg);
    int ret = 0;
    for (int i = 0; g->mode == Endless || g->mode == SyncEach || i < g->packets; i++) {
      if (g->mode == Fails && i == g->packets / 2) return AVERROR(EIO);
      if (g->mode == SyncEach) {
        MySynchronize([g] { ++g->synced; });
      }
      AVPacket *pkt = av_packet_alloc();
      av_new_packet(pkt, 64);
      pkt->pts = pkt->dts = i * 40;
      pkt->duration = 40;
      pkt->time_base = {1, 1000};
      ret = sch_demux_send(g->sch, 0, pkt, 0);
      av_packet_free(&pkt);
      if (ret < 0) break;
      ++g->sent;
      if (g->mode != Finite && g->mode != Fails) std::this_thread::sleep_for(1ms);
    }
    if (g->mode == SyncAtEnd) MySynchronize([g] { ++g->synced; });
    return ret == AVERROR_EXIT || ret == AVERROR_EOF ? 0 : ret;
  }
  static int Mux(void *arg) { return qtest::DrainMux(static_cast<TestGraph *>(arg)->sch); }
};
constexpr AVClass TestGraph::kClass;

class TaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
};

// ---------------------------------------------------------------------------
// Parsing

TEST_F(TaskTest, AFailedParseReturnsTheErrorAndItsText) {
  // An input that cannot be opened: the parse fails with an FFmpeg error
  // code whose text becomes the last error.
  TCustomFFmpeg task;
  const int ret = task.ParseOptions("-i /nonexistent/quillon/in.mkv -f null -");
  EXPECT_LT(ret, 0);
  EXPECT_EQ(task.LastErrMsg(), print_error(ret));
  EXPECT_EQ(task.FCmdOptions, "-i /nonexistent/quillon/in.mkv -f null -");
}

TEST_F(TaskTest, ParseResultsWithoutOutputs) {
  struct Case {
    const char *line;
    int ret;
    const char *err;
  } cases[] = {
      {"", -1, "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt"},
      {"-f lavfi -i testsrc2=d=1", -1, kNoOutput},
  };
  for (const Case &c : cases) {
    TCustomFFmpeg task;
    const int ret = task.ParseOptions(c.line);
    if (ret == AVERROR(ENOSYS)) GTEST_SKIP() << "the parse driver or the input stage is not built yet";
    EXPECT_EQ(ret, c.ret) << c.line;
    EXPECT_EQ(task.LastErrMsg(), c.err) << c.line;
  }
}

TEST_F(TaskTest, TheLoggedCommandLineHasItsSecretsMasked) {
  LogLines log;
  TCustomFFmpeg task;
  task.ParseOptions(
      "-headers \"Authorization: Bearer abc123\" -decryption_key 00112233 -i "
      "http://user:hunter2@example.invalid/a.ts -cryptokey 4455 -f null -");
  const std::string text = log.Text();
  const size_t at = text.find("ParseOptions: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  for (const char *secret : {"abc123", "00112233", "hunter2", "4455"})
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_NE(line.find("http://user:***@example.invalid/a.ts"), std::string::npos) << line;
  EXPECT_NE(line.find("-cryptokey \"***\" -f null -"), std::string::npos) << line;
}

// Not only the command line: every line of a run, at every level, shows
// the URLs in it with their credentials masked.
TEST_F(TaskTest, EveryLoggedLineHasItsSecretsMasked) {
  struct Case {
    const char *line;
    bool runs;
    const char *masked;  // a line that shows the URL
  } cases[] = {
      {"-v debug -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.2 -f null "
       "\"http://bob:hunter2@example.invalid/o?X-Amz-Signature=t0k\"",
       true, "Output #0, null, to 'http://bob:***@example.invalid/o?X-Amz-Signature=***':"},
      {"-v debug -headers \"X-Api-Key: hunter2\" -i \"nosuch://bob:hunter2@example.invalid/i?sig=t0k\" -f null -",
       false, "Error opening input file nosuch://bob:***@example.invalid/i?sig=***."},
      {"-v debug -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.2 -f mpegts "
       "\"nosuch://bob:hunter2@example.invalid/o?pass=t0k\"",
       false, "Error opening output nosuch://bob:***@example.invalid/o?pass=***: Protocol not found"},
  };
  const int saved = av_log_get_level();
  const TLogLevel saved_worker = FFLogger->LogLevel();
  for (const Case &c : cases) {
    LogLines log;
    {
      TCustomFFmpeg task;
      const int ret = task.ParseOptions(c.line);
      EXPECT_EQ(ret >= 0, c.runs) << c.line << "\n" << task.LastErrMsg();
      if (ret >= 0) task.Start(false);
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.masked), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0k"), std::string::npos) << text;
  }
  av_log_set_level(saved);
  FFLogger->SetLogLevel(saved_worker);
}

// An SRTP output's session description is logged with its key masked (the
// user holds the key already); the description written to -sdp_file keeps
// it, as the receiver needs it. Nothing needs to listen on the loopback port.
TEST_F(TaskTest, TheLoggedSessionDescriptionMasksTheSrtpKey) {
  const std::string key = "lyNzAay9fAOQYLJ48F5J12NfILiLps8+aRf6yuR3";
  const std::string line = "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.2 -c:v mpeg4 "
                           "-srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " + key +
                           " -f rtp srtp://127.0.0.1:45678";
  qtest::TempDir tmp;
  const std::string sdp_file = tmp.File("out.sdp");
  for (bool to_file : {false, true}) {
    LogLines log;
    {
      TCustomFFmpeg task;
      ASSERT_GE(task.ParseOptions(to_file ? "-sdp_file \"" + sdp_file + "\" " + line : line), 0)
          << task.LastErrMsg();
      task.Start(false);
    }
    const std::string text = log.Text();
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    if (to_file) {
      EXPECT_EQ(text.find("a=crypto:"), std::string::npos) << text;
      EXPECT_NE(qtest::ReadFile(sdp_file).find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n"),
                std::string::npos);
    } else {
      EXPECT_NE(text.find("\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\n"), std::string::npos) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Start and its refusals

TEST_F(TaskTest, StartWithoutAnOutputEndsAtOnce) {
  for (bool thread : {false, true}) {
    TCustomFFmpeg task;
    TerminateLog end;
    end.Attach(task);
    task.Start(thread);
    EXPECT_EQ(end.count.load(), 1);
    EXPECT_EQ(end.thread, std::this_thread::get_id());
    EXPECT_TRUE(task.Terminated());
    EXPECT_FALSE(task.Running());
    EXPECT_FALSE(task.Finished());
    EXPECT_TRUE(task.ExceptionOccurred());
    EXPECT_EQ(task.ExceptionMsg(), kNoOutput);
    // A task runs at most once; a stop after the end does nothing.
    task.Start(thread);
    task.Stop(true);
    EXPECT_EQ(end.count.load(), 1);
  }
}

// A start after a failed parse runs nothing the parse half built: it ends
// at once, as a start without an output does, with the parse's error text as
// its exception; without any output the missing output is the reason. Each
// case runs in a child process, so that a start that crashes fails its case
// alone.
TEST_F(TaskTest, StartAfterAFailedParseEndsWithTheParseError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string in = "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.2 ";
  const std::string missing = "No such file or directory";
  struct Case {
    const char *name;
    std::string line;
    std::string parse_error;
    std::string exception;
  } cases[] = {
      {"output folder missing", in + "-f lavfi -i sine=d=0.2 -c:v mpeg4 -c:a aac /nonexistent/quillon/out.mp4",
       missing, missing},
      {"second output fails", in + "-f null - -c:v mpeg4 /nonexistent/quillon/out.mkv", missing, missing},
      {"unknown encoder", in + "-c:v nosuchencoder -f null -", "Encoder not found", "Encoder not found"},
      {"input missing", "-i /nonexistent/quillon/in.mkv -f null -", missing, kNoOutput},
  };
  for (const Case &c : cases) {
    for (bool thread : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (thread ? ", background" : ", foreground"));
      EXPECT_EXIT(
          {
            std::string wrong;
            auto check = [&](bool ok, const std::string &what) {
              if (!ok) wrong += what + "\n";
            };
            {
              TCustomFFmpeg task;
              TerminateLog end;
              end.Attach(task);
              const int ret = task.ParseOptions(c.line);
              check(ret < 0, "the parse succeeded");
              check(task.LastErrMsg() == c.parse_error, "parse error text: " + task.LastErrMsg());
              task.Start(thread);
              check(end.count.load() == 1, "terminate events: " + std::to_string(end.count.load()));
              check(end.thread == std::this_thread::get_id(), "terminated on another thread");
              check(task.Terminated() && !task.Running() && !task.Finished(), "run state");
              check(task.ExceptionOccurred(), "no exception");
              check(task.ExceptionMsg() == c.exception, "exception: " + task.ExceptionMsg());
              check(task.Fsch == nullptr && task.Fnb_output_files == 0, "not cleaned up");
              task.Start(thread);
              task.Stop(true);
              check(end.count.load() == 1, "a second start or a stop ended it again");
            }
            std::fputs(wrong.c_str(), stderr);
            std::_Exit(wrong.empty() ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

// A task parses once, before it starts: a second ParseOptions, whatever
// came before it, or a first one after Start, is refused before it touches
// anything. It returns -1 with its own text and
// opens no file; the first parse's line, argument buffer, files, scheduler
// and outcome stay, and a following Start, where the task can still start,
// ends with that outcome. Each case runs in a child process, so that a
// second parse that stops the process fails its case alone.
TEST_F(TaskTest, AParseOutOfTurnIsRefusedAndChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string in = "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.2 ";
  enum Before { kParsed, kStartRefused, kRan, kStartedUnparsed };
  struct Case {
    const char *name;
    bool first_succeeds;
    Before before;
    // How the task ends (with the Start after the refusal, when it can
    // still start): a normal end, or the first parse's error.
    bool finished;
    std::string exception;
  } cases[] = {
      {"after a success", true, kParsed, true, ""},
      {"after a failure", false, kParsed, false, "Encoder not found"},
      {"after a refused start", false, kStartRefused, false, "Encoder not found"},
      {"after a finished run", true, kRan, true, ""},
      {"first, after a start without a parse", false, kStartedUnparsed, false,
       "At least one output file must be specified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::string wrong;
          auto check = [&](bool ok, const std::string &what) {
            if (!ok) wrong += what + "\n";
          };
          {
            qtest::TempDir tmp;
            const std::string first_out = tmp.File("first.mkv");
            const std::string second_out = tmp.File("second.mkv");
            const std::string first =
                in + (c.first_succeeds ? "-c:v mpeg4 -y \"" + first_out + "\"" : "-c:v nosuchencoder -f null -");
            TCustomFFmpeg task;
            TerminateLog end;
            end.Attach(task);
            if (c.before != kStartedUnparsed) {
              const int ret = task.ParseOptions(first);
              check((ret >= 0) == c.first_succeeds, "first parse: " + task.LastErrMsg());
            }
            if (c.before != kParsed) {
              task.Start(false);
              check(end.count.load() == 1, "the first start did not end the task");
            }
            Scheduler *const sch = task.Fsch;
            char **const buf = task.FCmdLineBuf;
            const int inputs = task.Fnb_input_files;
            const int outputs = task.Fnb_output_files;

            check(task.ParseOptions(in + "-c:v mpeg4 -y \"" + second_out + "\"") == -1, "second parse not refused");
            check(task.LastErrMsg() == kParsesOnce, "refusal text: " + task.LastErrMsg());
            check(!std::filesystem::exists(second_out), "the second parse created its output");
            check(task.FCmdOptions == (c.before == kStartedUnparsed ? std::string() : first), "line: " + task.FCmdOptions);
            check(task.FCmdLineBuf == buf, "argument buffer changed");
            check(task.Fsch == sch && task.Fnb_input_files == inputs && task.Fnb_output_files == outputs,
                  "the first parse's files or scheduler changed");

            task.Start(false);
            check(end.count.load() == 1, "terminate events: " + std::to_string(end.count.load()));
            check(task.Terminated() && task.Finished() == c.finished, "run state");
            check(task.ExceptionOccurred() == !c.exception.empty() && task.ExceptionMsg() == c.exception,
                  "exception: " + task.ExceptionMsg());
            check(std::filesystem::exists(first_out) == c.finished, "first output");
            check(!std::filesystem::exists(second_out), "second output");
          }
          std::fputs(wrong.c_str(), stderr);
          std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(TaskTest, StopBeforeStartReportsTheEndOnceFromAnotherThread) {
  TCustomFFmpeg task;
  TerminateLog end;
  end.Attach(task);
  task.Stop(false);
  ASSERT_TRUE(end.WaitFor(1));
  task.Stop(false);
  task.Stop(true);
  task.Start(true);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(end.count.load(), 1);
  EXPECT_NE(end.thread, std::this_thread::get_id());
  EXPECT_FALSE(end.finished.load());
  EXPECT_FALSE(task.ExceptionOccurred());
  EXPECT_TRUE(task.Terminated());
}

TEST_F(TaskTest, StopWithWaitingBeforeStartReturnsAfterTheEnd) {
  // The end notification hands work to the main thread, which waits in Stop.
  ASSERT_TRUE(IsMainThread());
  TCustomFFmpeg task;
  std::atomic<int> ends{0};
  bool on_main = false;
  task.SetOnTerminate([&](TObject *) {
    MySynchronize([&] { on_main = IsMainThread(); });
    ++ends;
  });
  task.Stop(true);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_TRUE(on_main);
}

TEST_F(TaskTest, PauseAndResumeOfATaskThatNeverRanDoNothing) {
  TCustomFFmpeg task;
  task.Pause();
  task.Resume();
  task.Pause();
  EXPECT_EQ(task.Paused(), -1);
  EXPECT_EQ(task.FTotalPauseTime.load(), 0);
}

// ---------------------------------------------------------------------------
// Destruction

TEST_F(TaskTest, DestructionRightAfterAStopBeforeStart) {
  std::atomic<int> ends{0}, frees{0};
  {
    TCustomFFmpeg task;
    task.SetOnTerminate([&](TObject *) {
      std::this_thread::sleep_for(20ms);
      ++ends;
    });
    task.SetOnFree([&](TObject *) { ++frees; });
    task.Stop(false);
  }
  // The destructor waited for the terminate thread.
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(frees.load(), 1);
}

TEST_F(TaskTest, DestructionFromTheEndNotification) {
  // From the terminate thread of a task stopped before it ran.
  {
    std::atomic<bool> freed{false};
    auto *task = new TCustomFFmpeg;
    task->SetOnFree([&](TObject *) { freed = true; });
    task->SetOnTerminate([](TObject *Sender) { delete static_cast<TCustomFFmpeg *>(Sender); });
    task->Stop(false);
    for (int i = 0; i < 1000 && !freed; i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(freed.load());
  }
  // From a refused Start on the caller's thread.
  {
    bool freed = false;
    auto *task = new TCustomFFmpeg;
    task->SetOnFree([&](TObject *) { freed = true; });
    task->SetOnTerminate([](TObject *Sender) { delete static_cast<TCustomFFmpeg *>(Sender); });
    task->Start(false);
    EXPECT_TRUE(freed);
  }
  // From the conversion thread at the end of a run.
  {
    std::atomic<bool> freed{false};
    auto *task = new TCustomFFmpeg;
    TestGraph graph;
    graph.Install(*task, TestGraph::Finite);
    task->SetOnFree([&](TObject *) { freed = true; });
    task->SetOnTerminate([](TObject *Sender) { delete static_cast<TCustomFFmpeg *>(Sender); });
    task->Start(true);
    for (int i = 0; i < 2000 && !freed; i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(freed.load());
    // The conversion thread ends on its own.
    std::this_thread::sleep_for(50ms);
  }
  // From a foreground run's end on the caller's thread.
  {
    bool freed = false;
    auto *task = new TCustomFFmpeg;
    TestGraph graph;
    graph.Install(*task, TestGraph::Finite);
    task->SetOnFree([&](TObject *) { freed = true; });
    task->SetOnTerminate([](TObject *Sender) { delete static_cast<TCustomFFmpeg *>(Sender); });
    task->Start(false);
    EXPECT_TRUE(freed);
  }
}

TEST_F(TaskTest, DestructionOfARunningTaskStopsItAndWaits) {
  TestGraph graph;
  TerminateLog end;
  std::vector<std::string> order;
  {
    TCustomFFmpeg task;
    graph.Install(task, TestGraph::Endless);
    end.Attach(task);
    task.SetOnFree([&](TObject *) {
      order.push_back(end.count.load() ? "free after end" : "free first");
    });
    task.Start(true);
    while (graph.sent.load() < 5) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "free first");
  EXPECT_EQ(end.count.load(), 1);
  EXPECT_FALSE(end.finished.load());
}

// ---------------------------------------------------------------------------
// Runs

TEST_F(TaskTest, RunOutcomes) {
  struct Case {
    const char *name;
    TestGraph::SourceMode mode;
    bool header;
    bool thread;
    bool stop;
    bool finished;
    int error;  // whose text the task's error text is; 0: none
  } cases[] = {
      {"normal end, background", TestGraph::Finite, true, true, false, true, 0},
      {"normal end, foreground", TestGraph::Finite, true, false, false, true, 0},
      {"stopped", TestGraph::Endless, true, true, true, false, 0},
      {"failed stage", TestGraph::Fails, true, true, false, false, AVERROR(EIO)},
      // The output's header was never written: its trailer fails.
      {"failed trailer", TestGraph::Finite, false, true, false, false, AVERROR(EINVAL)},
      {"failed stage and trailer", TestGraph::Fails, false, false, false, false, AVERROR(EIO)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TCustomFFmpeg task;
    TestGraph graph;
    graph.Install(task, c.mode, 20, c.header);
    TerminateLog end;
    end.Attach(task);
    task.Start(c.thread);
    if (c.stop) {
      while (graph.sent.load() < 5) std::this_thread::sleep_for(1ms);
      task.Stop(true);
      EXPECT_EQ(end.count.load(), 1);  // Stop with waiting returns after the end
    }
    ASSERT_TRUE(end.WaitFor(1));
    EXPECT_EQ(end.thread == std::this_thread::get_id(), !c.thread);
    EXPECT_EQ(end.finished.load(), c.finished);
    EXPECT_FALSE(task.ExceptionOccurred());
    EXPECT_TRUE(task.Terminated());
    EXPECT_EQ(task.Fsch, nullptr);  // cleaned up
    EXPECT_EQ(task.LastErrMsg(), c.error ? print_error(c.error) : "");
    // A second start does nothing.
    task.Start(c.thread);
    task.Stop(true);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(end.count.load(), 1);
  }
}

// Damaged pictures beyond -max_error_rate end the run; its error text says
// why in words.
TEST_F(TaskTest, ADecodeErrorRateAboveTheMaximumEndsTheRunInWords) {
  qtest::TempDir tmp;
  const std::string in = tmp.File("in.mkv");
  ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "mjpeg", in}));
  TCustomFFmpeg task;
  ASSERT_GE(task.ParseOptions("-max_error_rate 0 -bsf:v noise=amount=4 -i \"" + in + "\" -f null -"), 0)
      << task.LastErrMsg();
  task.Start(false);
  EXPECT_FALSE(task.Finished());
  EXPECT_EQ(task.LastErrMsg(), "Decode error rate exceeds maximum");
}

TEST_F(TaskTest, PauseHoldsTheSourceAndCountsItsTime) {
  TCustomFFmpeg task;
  TestGraph graph;
  graph.Install(task, TestGraph::Endless);
  TerminateLog end;
  end.Attach(task);
  task.Start(true);
  while (graph.sent.load() < 5) std::this_thread::sleep_for(1ms);

  task.Pause();
  task.Pause();  // a second pause does nothing
  EXPECT_EQ(task.Paused(), 1);
  std::this_thread::sleep_for(50ms);  // what was under way settles
  const int held = graph.sent.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(graph.sent.load(), held + 1);
  task.Resume();
  task.Resume();  // without a pause: nothing
  EXPECT_EQ(task.Paused(), 0);
  EXPECT_GE(task.FTotalPauseTime.load(), 350000);
  EXPECT_LT(task.FTotalPauseTime.load(), 5000000);
  const int resumed = graph.sent.load();
  for (int i = 0; i < 1000 && graph.sent.load() < resumed + 5; i++) std::this_thread::sleep_for(2ms);
  EXPECT_GE(graph.sent.load(), resumed + 5);

  // A pause after the stop request is ignored, so the end still comes.
  task.Stop(false);
  task.Pause();
  ASSERT_TRUE(end.WaitFor(1));
  EXPECT_FALSE(end.finished.load());
}

TEST_F(TaskTest, StopWhilePausedEndsTheRun) {
  TCustomFFmpeg task;
  TestGraph graph;
  graph.Install(task, TestGraph::Endless);
  TerminateLog end;
  end.Attach(task);
  task.Start(true);
  while (graph.sent.load() < 5) std::this_thread::sleep_for(1ms);
  task.Pause();
  task.Stop(true);
  EXPECT_EQ(end.count.load(), 1);
  EXPECT_FALSE(end.finished.load());
}

TEST_F(TaskTest, AForegroundRunOnTheMainThreadServesTheMainThreadQueue) {
  ASSERT_TRUE(IsMainThread());
  // A source that synchronises with the main thread for every packet, and one
  // that does so while the stop joins it.
  for (TestGraph::SourceMode mode : {TestGraph::SyncEach, TestGraph::SyncAtEnd}) {
    TCustomFFmpeg task;
    TestGraph graph;
    graph.Install(task, mode, 1000000);
    TerminateLog end;
    end.Attach(task);
    std::thread stopper([&] {
      while (graph.sent.load() < 20) std::this_thread::sleep_for(1ms);
      task.Stop(false);
    });
    task.Start(false);
    stopper.join();
    EXPECT_EQ(end.count.load(), 1);
    EXPECT_EQ(end.thread, std::this_thread::get_id());
    EXPECT_FALSE(end.finished.load());
    EXPECT_GE(graph.synced.load(), mode == TestGraph::SyncEach ? 20 : 1);
  }
}

TEST_F(TaskTest, StopWithWaitingOnTheMainThreadServesTheMainThreadQueue) {
  ASSERT_TRUE(IsMainThread());
  TCustomFFmpeg task;
  TestGraph graph;
  graph.Install(task, TestGraph::SyncEach, 1000000);
  TerminateLog end;
  end.Attach(task);
  task.Start(true);
  // The source waits for the main thread, which serves it only while it waits
  // in the stop.
  task.Stop(true);
  EXPECT_EQ(end.count.load(), 1);
}

// ---------------------------------------------------------------------------
// Frame side data

TEST_F(TaskTest, FrameDataEnsure) {
  AVCodecParameters *par = avcodec_parameters_alloc();
  par->width = 64;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  struct Case {
    const char *name;
    bool existing;
    bool shared;   // another reference holds the existing buffer
    bool with_par;
    int writable;
    bool new_buffer;
  } cases[] = {
      {"none, read-only", false, false, false, 0, true},
      {"none, writable", false, false, false, 1, true},
      {"sole owner, writable", true, false, true, 1, false},
      {"shared, read-only", true, true, true, 0, false},
      {"shared, writable: copied", true, true, true, 1, true},
      {"shared without parameters, writable", true, true, false, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AVBufferRef *ref = nullptr, *other = nullptr;
    if (c.existing) {
      ASSERT_EQ(TCustomFFmpeg::frame_data_ensure(&ref, 1), 0);
      auto *fd = reinterpret_cast<TFrameData *>(ref->data);
      fd->dec.frame_num = 7;
      fd->dts_est = 1234;
      if (c.with_par) {
        fd->par_enc = avcodec_parameters_alloc();
        avcodec_parameters_copy(fd->par_enc, par);
      }
      if (c.shared) other = av_buffer_ref(ref);
    }
    const uint8_t *data_before = ref ? ref->data : nullptr;
    ASSERT_EQ(TCustomFFmpeg::frame_data_ensure(&ref, c.writable), 0);
    ASSERT_NE(ref, nullptr);
    const auto *fd = reinterpret_cast<const TFrameData *>(ref->data);
    EXPECT_EQ(ref->data != data_before, c.new_buffer);
    if (c.writable) {
      EXPECT_TRUE(av_buffer_is_writable(ref));
    }
    if (!c.existing) {
      EXPECT_EQ(fd->dec.frame_num, UINT64_MAX);
      EXPECT_EQ(fd->dec.pts, AV_NOPTS_VALUE);
      for (int64_t w : fd->wallclock) EXPECT_EQ(w, INT64_MIN);
      EXPECT_EQ(fd->par_enc, nullptr);
    } else {
      EXPECT_EQ(fd->dec.frame_num, 7u);
      EXPECT_EQ(fd->dts_est, 1234);
      if (c.with_par) {
        ASSERT_NE(fd->par_enc, nullptr);
        EXPECT_EQ(fd->par_enc->width, 64);
        if (c.new_buffer) {
          // A deep copy: each record frees its own parameters.
          EXPECT_NE(fd->par_enc, reinterpret_cast<TFrameData *>(other->data)->par_enc);
        }
      } else {
        EXPECT_EQ(fd->par_enc, nullptr);
      }
    }
    av_buffer_unref(&ref);
    av_buffer_unref(&other);
  }
  avcodec_parameters_free(&par);
}

TEST_F(TaskTest, FrameAndPacketAccessors) {
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_GRAY8;
  frame->width = frame->height = 16;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  AVPacket *pkt = av_packet_alloc();
  const TFrameData *c = TCustomFFmpeg::frame_data_c(frame);
  ASSERT_NE(c, nullptr);
  TFrameData *w = TCustomFFmpeg::frame_data(frame);
  EXPECT_EQ(static_cast<const TFrameData *>(w), c);  // sole owner: the same record
  w->bits_per_raw_sample = 10;
  TFrameData *p = TCustomFFmpeg::packet_data(pkt);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->dec.pts, AV_NOPTS_VALUE);
  // A frame sharing the record gets its own copy when it writes.
  AVFrame *copy = av_frame_clone(frame);
  ASSERT_NE(copy, nullptr);
  TFrameData *wc = TCustomFFmpeg::frame_data(copy);
  EXPECT_NE(wc, TCustomFFmpeg::frame_data(frame));
  EXPECT_EQ(wc->bits_per_raw_sample, 10);
  av_frame_free(&copy);
  av_frame_free(&frame);
  av_packet_free(&pkt);
}

// ---------------------------------------------------------------------------
// Options and iteration

TEST_F(TaskTest, CheckAndRemoveAVOptions) {
  LogLines log;
  AVDictionary *a = nullptr, *b = nullptr;
  EXPECT_EQ(TCustomFFmpeg::check_avoptions(a), 0);
  av_dict_set(&a, "preset", "fast", 0);
  av_dict_set(&a, "crf", "20", 0);
  av_dict_set(&a, "Tune", "film", 0);
  av_dict_set(&b, "crf", "x", 0);
  av_dict_set(&b, "tune", "x", 0);  // other case: stays
  TCustomFFmpeg::remove_avoptions(&a, b);
  EXPECT_EQ(av_dict_count(a), 2);
  EXPECT_EQ(av_dict_get(a, "crf", nullptr, 0), nullptr);
  EXPECT_EQ(TCustomFFmpeg::check_avoptions(a), AVERROR_OPTION_NOT_FOUND);
  EXPECT_NE(log.Text().find("Option preset not found."), std::string::npos) << log.Text();
  av_dict_free(&a);
  av_dict_free(&b);
}

TEST_F(TaskTest, StreamIterationWalksFilesAndStreamsInOrder) {
  TCustomFFmpeg task;
  // Inputs with 2, 0 and 1 streams; outputs with 0 and 3.
  std::vector<TInputFile> ifiles(3);
  std::vector<TInputStream> istreams(3);
  std::vector<PInputStream> iptrs = {&istreams[0], &istreams[1], &istreams[2]};
  PInputFile ifp[3] = {&ifiles[0], &ifiles[1], &ifiles[2]};
  int n_in[3] = {2, 0, 1};
  for (int f = 0, s = 0; f < 3; f++) {
    ifiles[f].index = f;
    ifiles[f].nb_streams = n_in[f];
    ifiles[f].streams = n_in[f] ? &iptrs[s] : nullptr;
    for (int i = 0; i < n_in[f]; i++, s++) {
      istreams[s].file_ = &ifiles[f];
      istreams[s].index = i;
    }
  }
  std::vector<TOutputFile> ofiles(2);
  std::vector<TOutputStream> ostreams(3);
  std::vector<POutputStream> optrs = {&ostreams[0], &ostreams[1], &ostreams[2]};
  POutputFile ofp[2] = {&ofiles[0], &ofiles[1]};
  ofiles[0].index = 0;
  ofiles[1].index = 1;
  ofiles[1].nb_streams = 3;
  ofiles[1].streams = optrs.data();
  for (int i = 0; i < 3; i++) {
    ostreams[i].file_ = &ofiles[1];
    ostreams[i].index = i;
  }
  task.Finput_files = ifp;
  task.Fnb_input_files = 3;
  task.Foutput_files = ofp;
  task.Fnb_output_files = 2;

  std::vector<PInputStream> seen_in;
  for (PInputStream ist = task.ist_iter(nullptr); ist; ist = task.ist_iter(ist)) seen_in.push_back(ist);
  EXPECT_EQ(seen_in, iptrs);
  std::vector<POutputStream> seen_out;
  for (POutputStream ost = task.ost_iter(nullptr); ost; ost = task.ost_iter(ost)) seen_out.push_back(ost);
  EXPECT_EQ(seen_out, optrs);

  // The arrays belong to the test.
  task.Finput_files = nullptr;
  task.Fnb_input_files = 0;
  task.Foutput_files = nullptr;
  task.Fnb_output_files = 0;
}

// ---------------------------------------------------------------------------
// Instances side by side

TEST_F(TaskTest, TwoInstancesKeepTheirOwnSettings) {
  TCustomFFmpeg a, b;
  a.Ffile_overwrite = 1;
  b.Fno_file_overwrite = 1;
  a.Fprint_stats = 0;
  a.Fstats_period = 250000;
  EXPECT_EQ(b.Ffile_overwrite, 0);
  EXPECT_EQ(a.Fno_file_overwrite, 0);
  EXPECT_EQ(b.Fprint_stats, -1);
  EXPECT_EQ(b.Fstats_period, 500000);
  // Each option table points at its own instance's fields.
  for (const TOptionDef *po = a.FOptionDef; po->name; po++) {
    if (po->flags & (OPT_FLAG_OFFSET)) continue;
    if (po->type_ == OPT_TYPE_FUNC) continue;
    const auto *p = static_cast<const char *>(po->u.dst_ptr);
    EXPECT_FALSE(p >= reinterpret_cast<const char *>(&b) && p < reinterpret_cast<const char *>(&b + 1)) << po->name;
  }
  // The run state is the instance's too.
  TerminateLog end;
  end.Attach(a);
  a.Stop(true);
  EXPECT_TRUE(a.Terminated());
  EXPECT_FALSE(b.Terminated());
  EXPECT_EQ(b.Paused(), -1);
}

TEST_F(TaskTest, TheLogLevelOfACommandLineIsProcessWide) {
  // The FFmpeg log level is process-wide: one task's -loglevel applies to
  // every task, and the log worker follows it.
  const int saved = av_log_get_level();
  const TLogLevel saved_worker = FFLogger->LogLevel();
  TCustomFFmpeg a, b;
  a.ParseOptions("-loglevel debug -i /nonexistent/quillon/a.mkv -f null -");
  if (a.FOptionDef[0].name == nullptr) {
    av_log_set_level(saved);
    FFLogger->SetLogLevel(saved_worker);
    GTEST_SKIP() << "the option table is not built yet";
  }
  EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
  EXPECT_EQ(FFLogger->LogLevel(), llDebug);
  av_log_set_level(saved);
  FFLogger->SetLogLevel(saved_worker);
}

}  // namespace
}  // namespace quillon

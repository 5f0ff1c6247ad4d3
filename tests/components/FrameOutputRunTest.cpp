// The frame output adapter at the end of whole command lines run by the
// encoder component: raw pictures and H.264 packets delivered in memory, the
// order and threads of the events, and events that raise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVLogCapture.h"
#include "ComponentsEnvironment.h"
#include "FFEncode.h"
#include "FrameOutput.h"

namespace quillon {
namespace {

const bool gEnv = qtest::RegisterComponentsEnvironment();

std::string AddressOf(const void *p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

struct Event {
  char kind;  // 'h' header, 'f' frame, 'c' close
  std::thread::id thread;
  TOutputFrameInfo info;  // a copy, for frames
  int64_t size = -1;
  bool key = false;
  std::vector<uint8_t> head;  // the packet's first bytes
};

// Records the adapter's events; the one named by Raise raises instead.
struct Recorder {
  std::mutex m;
  std::vector<Event> events;
  char raise = 0;

  void Attach(TFrameOutputAdapter &a) {
    a.SetOnWriteHeader([this](TObject *) { Add('h', nullptr); });
    a.SetOnWriteFrame([this](TObject *, POutputFrameInfo info) { Add('f', info); });
    a.SetOnWriteClose([this](TObject *) { Add('c', nullptr); });
  }
  void Add(char kind, POutputFrameInfo info) {
    Event e{kind, std::this_thread::get_id(), {}};
    if (info) {
      e.info = *info;
      e.size = info->Packet->size;
      e.key = info->Packet->flags & AV_PKT_FLAG_KEY;
      e.head.assign(info->Packet->data, info->Packet->data + std::min(info->Packet->size, 4));
    }
    {
      std::lock_guard<std::mutex> lk(m);
      events.push_back(e);
    }
    if (kind == raise) throw Exception("%c refused", kind);
  }
  std::string Kinds() {
    std::lock_guard<std::mutex> lk(m);
    std::string r;
    for (const Event &e : events) r += e.kind;
    return r;
  }
};

// Runs one command line as a foreground batch of one task; its end.
TTerminateInfo RunOne(const std::string &line) {
  TFFEncoder enc;
  TTerminateInfo end{-2};
  enc.SetOnTerminate([&](TObject *, const TTerminateInfo &info) {
    if (info.TaskIndex == 0) end = info;
  });
  EXPECT_EQ(enc.AddTask(line), 0) << enc.LastErrMsg();
  enc.StartTask(0);
  return end;
}

// Pictures scaled on the way to the adapter arrive whole, one per frame
// event, between the header and the close; the header and frames come on
// pipeline threads, the close on the thread that runs the task.
TEST(FrameOutputRun, RawRgbPicturesInMemory) {
  TFrameOutputAdapter adapter;
  Recorder r;
  r.Attach(adapter);
  const TTerminateInfo end = RunOne("-f lavfi -i testsrc2=s=640x480:r=25:d=0.4 -s 320x240 -f rawrgb -c:v rawvideo "
                                    "-pix_fmt bgr24 " +
                                    AddressOf(&adapter));
  EXPECT_TRUE(end.Finished);
  EXPECT_FALSE(end.ExceptionRaised) << end.ExceptionMsg;
  EXPECT_EQ(r.Kinds(), "h" + std::string(10, 'f') + "c");
  const auto self = std::this_thread::get_id();
  for (size_t i = 0; i < r.events.size(); i++) {
    const Event &e = r.events[i];
    if (e.kind == 'c') {
      EXPECT_EQ(e.thread, self);
      continue;
    }
    EXPECT_NE(e.thread, self);
    if (e.kind != 'f') continue;
    EXPECT_EQ(e.info.FrameNumber, static_cast<int>(i));
    EXPECT_EQ(e.size, 230400);
    EXPECT_EQ(e.info.Width, 320);
    EXPECT_EQ(e.info.Height, 240);
    EXPECT_EQ(e.info.PixFmt, AV_PIX_FMT_BGR24);
    EXPECT_EQ(e.info.Adapter, &adapter);
    EXPECT_NE(e.info.FormatContext, nullptr);
  }
}

// The output's stream dump reads as FFmpeg's own outputs' do.
TEST(FrameOutputRun, TheOutputDumpSeparatesItsFields) {
  TFrameOutputAdapter adapter;
  // The later tests of this program read the log through the log worker.
  qtest::AVLogCapture::Setup setup;
  setup.to_log_worker = true;
  qtest::AVLogCapture log(setup);
  const TTerminateInfo end =
      RunOne("-f lavfi -i testsrc2=s=32x24:r=25:d=0.2 -f rawrgb -c:v rawvideo -pix_fmt bgr24 " + AddressOf(&adapter));
  EXPECT_TRUE(end.Finished);
  const std::string dump = log.All(AV_LOG_INFO);
  EXPECT_NE(dump.find("Output #0, rawrgb, to '" + AddressOf(&adapter) + "':\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  Stream #0:0: Video: rawvideo (BGR[24] / 0x18524742), bgr24("), std::string::npos) << dump;
  EXPECT_NE(dump.find(", q=2-31, 460 kb/s, 25 fps, 25 tbn\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("(null)"), std::string::npos) << dump;
}

// Encoded H.264 in Annex B form, with the key-frame flag on every GOP start.
TEST(FrameOutputRun, RawH264KeyFrames) {
  TFrameOutputAdapter adapter;
  Recorder r;
  r.Attach(adapter);
  const TTerminateInfo end = RunOne(
      "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v libx264 -preset ultrafast -g 10 -sc_threshold 0 -bf 0 "
      "-f rawh264 " +
      AddressOf(&adapter));
  EXPECT_TRUE(end.Finished);
  EXPECT_FALSE(end.ExceptionRaised) << end.ExceptionMsg;
  ASSERT_EQ(r.Kinds(), "h" + std::string(25, 'f') + "c");
  for (const Event &e : r.events) {
    if (e.kind != 'f') continue;
    EXPECT_EQ(e.key, (e.info.FrameNumber - 1) % 10 == 0) << "frame " << e.info.FrameNumber;
    EXPECT_EQ(e.info.Width, 160);
    EXPECT_EQ(e.info.PixFmt, AV_PIX_FMT_YUV420P);
  }
  const std::vector<uint8_t> start{0, 0, 0, 1};
  EXPECT_EQ(r.events[1].head, start);
}

// How a run ends with an event that raises, or an output name that is no
// adapter: the task ends with the event's message; a failed header lets no
// later event through, a failed frame still lets the close event come, and
// a failed close (a failed trailer) leaves the run unfinished too.
TEST(FrameOutputRun, FailuresEndTheTask) {
  const struct {
    char raise;
    const char *url;  // nullptr: the adapter's address
    const char *kinds;
    bool finished;
    const char *message;  // in the task's end; nullptr: none
  } rows[] = {
      {'h', nullptr, "h", false, "h refused"},
      {'f', nullptr, "hfc", false, "f refused"},
      {'c', nullptr, "hfffffc", false, "c refused"},
      {0, "abc", "", false, nullptr},
      {0, "0", "", false, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(1, row.raise ? row.raise : '-') + " " + (row.url ? row.url : "adapter"));
    TFrameOutputAdapter adapter;
    Recorder r;
    r.Attach(adapter);
    r.raise = row.raise;
    const TTerminateInfo end =
        RunOne("-f lavfi -i testsrc2=s=32x24:r=25:d=0.2 -f rawrgb -c:v rawvideo -pix_fmt bgr24 " +
               (row.url ? std::string(row.url) : AddressOf(&adapter)));
    EXPECT_EQ(end.Finished, row.finished);
    EXPECT_EQ(r.Kinds(), row.kinds);
    EXPECT_EQ(end.ExceptionRaised, row.message != nullptr);
    if (row.message) {
      EXPECT_EQ(end.ExceptionMsg, row.message);
    }
  }
}

// A run that encodes no frame still opens its encoder at the end and writes
// the header and the trailer, as FFmpeg's tool writes an empty file's: the
// header and close events come, with no frame between them.
TEST(FrameOutputRun, NoFramesHeaderAndClose) {
  TFrameOutputAdapter adapter;
  Recorder r;
  r.Attach(adapter);
  const TTerminateInfo end =
      RunOne("-f lavfi -i testsrc2=s=32x24:r=25:d=0.2 -frames:v 0 -f rawrgb -c:v rawvideo -pix_fmt bgr24 " +
             AddressOf(&adapter));
  EXPECT_TRUE(end.Finished);
  EXPECT_EQ(r.Kinds(), "hc");
}

// One adapter serving two tasks that run side by side: each output's frames
// are numbered in its own record.
TEST(FrameOutputRun, OneAdapterTwoTasks) {
  TFrameOutputAdapter adapter;
  Recorder r;
  r.Attach(adapter);
  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  enc.SetOnTerminate([&](TObject *, const TTerminateInfo &info) {
    if (info.TaskIndex != -1) return;
    std::lock_guard<std::mutex> lk(m);
    done = true;
    cv.notify_all();
  });
  // Task 0: 32 pixels wide, 5 frames; task 1: 48 wide, 10 frames.
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(enc.AddTask("-f lavfi -i testsrc2=s=" + std::to_string(32 + 16 * i) + "x24:r=25:d=" +
                          std::to_string(0.2 * (i + 1)) + " -f rawrgb -c:v rawvideo -pix_fmt bgr24 " +
                          AddressOf(&adapter)),
              i)
        << enc.LastErrMsg();
  enc.StartTask(2);
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; }));
  }
  std::lock_guard<std::mutex> lk(r.m);
  int last[2] = {0, 0};
  for (const Event &e : r.events) {
    if (e.kind != 'f') continue;
    ASSERT_TRUE(e.info.Width == 32 || e.info.Width == 48);
    int &n = last[e.info.Width == 48];
    EXPECT_EQ(e.info.FrameNumber, n + 1);
    n = e.info.FrameNumber;
  }
  EXPECT_EQ(last[0], 5);
  EXPECT_EQ(last[1], 10);
}

}  // namespace
}  // namespace quillon

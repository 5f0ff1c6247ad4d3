// The memory protocol: FFmpeg reads media from an event stream and writes
// into one; URLs that name no live stream fail; the callbacks' rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "AVCodecStubs.h"
#include "Classes.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "MemoryProtocol.h"
#include "SyncObjs.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

std::string UrlOf(const TCustomEventStream &s, const std::string &priv = "") {
  std::string url = "qmem:" + std::to_string(reinterpret_cast<uintptr_t>(&s));
  return priv.empty() ? url : url + ":" + priv;
}

// An event stream over a memory stream.
struct MemoryBacked {
  TEventStream events;
  TMemoryStream data;
  std::string private_data = "(unset)";
  int opens = 0, closes = 0, writes = 0;
  MemoryBacked() {
    events.SetTriggerEventInMainThread(false);
    events.SetOnOpen([this](TCustomEventStream *, URLContext *, const std::string &priv, int) {
      ++opens;
      private_data = priv;
      return true;
    });
    events.SetOnClose([this](TCustomEventStream *) { ++closes; });
    events.SetOnRead([this](TCustomEventStream *, void *buf, int n) { return static_cast<int>(data.Read(buf, n)); });
    events.SetOnWrite([this](TCustomEventStream *, const void *buf, int n) {
      ++writes;
      return static_cast<int>(data.Write(buf, n));
    });
    events.SetOnSeek([this](TCustomEventStream *, int64_t off, TSeekOrigin o) { return data.Seek(off, o); });
  }
};

class MemoryProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    ASSERT_TRUE(register_memory_protocol());
  }
};

TEST_F(MemoryProtocolTest, FFmpegReadsMediaFromAnEventStream) {
  MemoryBacked m;
  const std::string media = qtest::ReadFile(qtest::Media::Mkv());
  ASSERT_FALSE(media.empty());
  m.data.Write(media.data(), static_cast<int64_t>(media.size()));
  m.data.SetPosition(0);

  AVFormatContext *ic = nullptr;
  ASSERT_EQ(avformat_open_input(&ic, UrlOf(m.events).c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
  EXPECT_EQ(ic->nb_streams, 2u);
  AVPacket *pkt = av_packet_alloc();
  int packets = 0;
  while (av_read_frame(ic, pkt) >= 0) {
    ++packets;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  EXPECT_GT(packets, 50);  // 50 video frames and the audio
  EXPECT_EQ(m.opens, 1);
  EXPECT_EQ(m.closes, 1);
  EXPECT_EQ(m.private_data, "");
}

TEST_F(MemoryProtocolTest, FFmpegWritesIntoAnEventStream) {
  MemoryBacked m;
  AVIOContext *pb = nullptr;
  ASSERT_EQ(avio_open(&pb, UrlOf(m.events, "a:b").c_str(), AVIO_FLAG_WRITE), 0);
  const char text[] = "written through the memory protocol";
  avio_write(pb, reinterpret_cast<const unsigned char *>(text), sizeof text);
  avio_closep(&pb);
  EXPECT_EQ(m.private_data, "a:b");
  ASSERT_EQ(m.data.Size(), static_cast<int64_t>(sizeof text));
  EXPECT_EQ(std::memcmp(m.data.Memory(), text, sizeof text), 0);
}

TEST_F(MemoryProtocolTest, UrlsThatNameNoLiveStreamFail) {
  int not_a_stream = 0;
  auto dead = std::make_unique<TEventStream>();
  const std::string dead_url = UrlOf(*dead);
  dead.reset();
  for (const std::string &url : {"qmem:" + std::to_string(reinterpret_cast<uintptr_t>(&not_a_stream)), dead_url,
                                 std::string("qmem:12abc"), std::string("qmem:"), std::string("qmem:0")}) {
    AVIOContext *pb = nullptr;
    EXPECT_EQ(avio_open(&pb, url.c_str(), AVIO_FLAG_READ), -1) << url;
    EXPECT_EQ(pb, nullptr);
  }
}

// The callbacks' own rules, called as libavformat calls them.
struct Callbacks {
  static inline orvane_memory_open_cb open;
  static inline orvane_memory_read_cb read;
  static inline orvane_memory_write_cb write;
  static inline orvane_memory_seek_cb seek;
  static inline orvane_memory_close_cb close;
  static void Capture(orvane_memory_open_cb o, orvane_memory_read_cb r, orvane_memory_write_cb w,
                      orvane_memory_seek_cb s, orvane_memory_close_cb c) {
    open = o, read = r, write = w, seek = s, close = c;
  }
  // Registers the protocol once more, keeping the callbacks it hands over.
  static void Register() {
    auto *bound = orvane_set_memory_protocol_callback;
    orvane_set_memory_protocol_callback = Capture;
    ASSERT_TRUE(register_memory_protocol());
    orvane_set_memory_protocol_callback = bound;
  }
};

struct FakeURLContext {
  const AVClass *av_class = nullptr;
  const void *prot = nullptr;
  void *priv_data;
};

TEST_F(MemoryProtocolTest, CallbackRules) {
  Callbacks::Register();

  MemoryBacked m;
  m.data.Write("xyz", 3);
  m.data.SetPosition(0);
  TMemoryContext priv{};
  FakeURLContext h{nullptr, nullptr, &priv};
  auto *url_ctx = reinterpret_cast<URLContext *>(&h);

  // Read-only: writes are refused without calling OnWrite.
  ASSERT_EQ(Callbacks::open(url_ctx, UrlOf(m.events).c_str(), AVIO_FLAG_READ), 0);
  EXPECT_EQ(priv.Stream, &m.events);
  unsigned char buf[8];
  EXPECT_EQ(Callbacks::write(url_ctx, buf, 1), -1);
  EXPECT_EQ(m.writes, 0);
  EXPECT_EQ(Callbacks::seek(url_ctx, 0, AVSEEK_SIZE), 3);
  EXPECT_EQ(Callbacks::read(url_ctx, buf, 8), 3);
  EXPECT_EQ(Callbacks::read(url_ctx, buf, 8), AVERROR_EOF);  // a read of 0 ends the input
  EXPECT_EQ(Callbacks::close(url_ctx), 0);
  EXPECT_EQ(m.closes, 1);

  // A refused open; a stream without read events. (libavformat closes only
  // what opened.)
  m.events.SetOnOpen([](TCustomEventStream *, URLContext *, const std::string &, int) { return false; });
  EXPECT_EQ(Callbacks::open(url_ctx, UrlOf(m.events).c_str(), AVIO_FLAG_READ), -1);
  EXPECT_FALSE(m.events.Opened());
  TEventStream bare;
  bare.SetTriggerEventInMainThread(false);
  ASSERT_EQ(Callbacks::open(url_ctx, UrlOf(bare).c_str(), AVIO_FLAG_READ), 0);  // no OnOpen: success
  EXPECT_EQ(Callbacks::read(url_ctx, buf, 8), -1);
  EXPECT_EQ(Callbacks::close(url_ctx), 0);

  // A read error is passed on as it is.
  m.events.SetOnOpen(nullptr);
  m.events.SetOnRead([](TCustomEventStream *, void *, int) { return -1; });
  ASSERT_EQ(Callbacks::open(url_ctx, UrlOf(m.events).c_str(), AVIO_FLAG_READ_WRITE), 0);
  EXPECT_EQ(Callbacks::read(url_ctx, buf, 8), -1);
  EXPECT_EQ(Callbacks::write(url_ctx, buf, 2), 2);
  EXPECT_EQ(Callbacks::close(url_ctx), 0);
}

// An application frees its stream while a thread reads it: the free waits
// for the read under way, and every later call on the open URL ends with an
// error without touching the freed stream.
TEST_F(MemoryProtocolTest, StreamFreedWhileAThreadReadsIt) {
  Callbacks::Register();

  auto stream = std::make_unique<TEventStream>();
  stream->SetTriggerEventInMainThread(false);
  std::promise<void> in_first_read;
  std::atomic<bool> first_read_done{false};
  int reads = 0, closes = 0;
  stream->SetOnRead([&](TCustomEventStream *, void *buf, int n) {
    if (reads++ == 0) {
      in_first_read.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first_read_done = true;
    }
    std::memset(buf, 'x', n);
    return n;
  });
  stream->SetOnClose([&](TCustomEventStream *) { ++closes; });
  TMemoryContext priv{};
  FakeURLContext h{nullptr, nullptr, &priv};
  auto *url_ctx = reinterpret_cast<URLContext *>(&h);
  ASSERT_EQ(Callbacks::open(url_ctx, UrlOf(*stream).c_str(), AVIO_FLAG_READ), 0);

  int last = 0;
  std::thread reader([&] {
    unsigned char buf[64];
    while ((last = Callbacks::read(url_ctx, buf, sizeof buf)) > 0) {
    }
  });
  in_first_read.get_future().wait();
  stream.reset();
  EXPECT_TRUE(first_read_done);  // the free waited for the read under way
  reader.join();
  EXPECT_EQ(last, -1);

  unsigned char buf[8];
  EXPECT_EQ(Callbacks::read(url_ctx, buf, 8), -1);
  EXPECT_EQ(Callbacks::seek(url_ctx, 0, SEEK_SET), -1);
  EXPECT_EQ(Callbacks::seek(url_ctx, 0, AVSEEK_SIZE), -1);
  EXPECT_EQ(Callbacks::close(url_ctx), 0);
  EXPECT_EQ(closes, 0);  // the freed stream's events are not run
}

// The main thread frees a stream whose read, on a worker, waits for the main
// thread to run its event: the free serves the read (which fails without
// running the event) and returns once the read has ended.
TEST_F(MemoryProtocolTest, StreamFreedOnTheMainThreadWhileAReadWaitsForIt) {
  qtest::Watchdog watchdog(30, "the free");
  Callbacks::Register();
  auto stream = std::make_unique<TEventStream>();
  int reads = 0;
  stream->SetOnRead([&](TCustomEventStream *, void *, int n) {
    ++reads;
    return n;
  });
  TMemoryContext priv{};
  FakeURLContext h{nullptr, nullptr, &priv};
  auto *url_ctx = reinterpret_cast<URLContext *>(&h);
  ASSERT_EQ(Callbacks::open(url_ctx, UrlOf(*stream).c_str(), AVIO_FLAG_READ), 0);

  int result = 0;
  std::thread reader([&] {
    unsigned char buf[8];
    result = Callbacks::read(url_ctx, buf, sizeof buf);
  });
  // The read has handed its event to the main thread.
  ASSERT_TRUE(WaitForMainThreadWork(INFINITE, [] { return false; }));
  stream.reset();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Callbacks::close(url_ctx), 0);
}

// A stream freed (delete) from inside its own event, on the thread that runs
// the event: the event goes on with its stream and its own state as they
// were, the free completes when the event returns, and the call fails as a
// call on a freed stream does (the close, as every close, returns 0; the size
// query stops at the seek that freed it). Before, the free waited for the
// very call it was made from.
enum TEventThread {
  etWorker,          // events run on the thread that does the I/O, a worker
  etMainHandedOver,  // events run on the main thread for a worker's I/O
  etMainOwn,         // the main thread does the I/O and runs the events
};
enum TFreeingEvent { feOpen, feRead, feWrite, feSeek, feClose };
struct SelfFreeCase {
  const char *name;
  TFreeingEvent event;
  TEventThread thread;
};

class TTrackedStream : public TEventStream {
 public:
  explicit TTrackedStream(std::atomic<bool> &Destroyed) : FDestroyed(Destroyed) {}
  ~TTrackedStream() override { FDestroyed = true; }

 private:
  std::atomic<bool> &FDestroyed;
};

// Runs Call on the thread the case names; the main thread serves its queue
// while a worker calls.
int RunOn(TEventThread thread, const std::function<int()> &Call) {
  if (thread == etMainOwn) return Call();
  int result = 0;
  TSimpleEvent done;
  std::thread worker([&] {
    result = Call();
    done.SetEvent();
  });
  while (done.MainThreadWaitFor(INFINITE) == mwSynchronize) CheckSynchronize(0);
  worker.join();
  return result;
}

class StreamFreedByItsOwnEvent : public MemoryProtocolTest, public ::testing::WithParamInterface<SelfFreeCase> {};

TEST_P(StreamFreedByItsOwnEvent, CompletesWhenTheEventReturns) {
  const SelfFreeCase c = GetParam();
  qtest::Watchdog watchdog(30, c.name);
  Callbacks::Register();
  std::atomic<bool> destroyed{false};
  bool destroyed_in_event = true, event_on_main = false;
  URLContext *context_in_event = nullptr;
  auto *stream = new TTrackedStream(destroyed);
  stream->SetTriggerEventInMainThread(c.thread != etWorker);
  auto free_self = [&](TCustomEventStream *s) {
    delete s;
    // The stream and this handler's captures are still there.
    context_in_event = s->URLContext();
    destroyed_in_event = destroyed;
    event_on_main = IsMainThread();
  };
  stream->SetOnRead([&](TCustomEventStream *s, void *, int n) {
    free_self(s);
    return n;
  });
  stream->SetOnWrite([&](TCustomEventStream *s, const void *, int n) {
    free_self(s);
    return n;
  });
  stream->SetOnSeek([&](TCustomEventStream *s, int64_t, TSeekOrigin) -> int64_t {
    free_self(s);
    return 0;
  });
  stream->SetOnClose([&](TCustomEventStream *s) { free_self(s); });
  if (c.event == feOpen)
    stream->SetOnOpen([&](TCustomEventStream *s, URLContext *, const std::string &, int) {
      free_self(s);
      return true;
    });
  TMemoryContext priv{};
  FakeURLContext h{nullptr, nullptr, &priv};
  auto *url_ctx = reinterpret_cast<URLContext *>(&h);
  const std::string url = UrlOf(*stream);
  if (c.event != feOpen) {
    ASSERT_EQ(Callbacks::open(url_ctx, url.c_str(), AVIO_FLAG_READ_WRITE), 0);
  }

  const int result = RunOn(c.thread, [&] {
    unsigned char buf[8] = {};
    switch (c.event) {
      case feOpen:
        return Callbacks::open(url_ctx, url.c_str(), AVIO_FLAG_READ_WRITE);
      case feSeek:
        return static_cast<int>(Callbacks::seek(url_ctx, 0, AVSEEK_SIZE));
      case feRead:
        return Callbacks::read(url_ctx, buf, sizeof buf);
      case feWrite:
        return Callbacks::write(url_ctx, buf, sizeof buf);
      case feClose:
        return Callbacks::close(url_ctx);
    }
    return 1;
  });
  EXPECT_EQ(result, c.event == feClose ? 0 : -1);
  EXPECT_FALSE(destroyed_in_event);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(event_on_main, c.thread != etWorker);
  EXPECT_EQ(context_in_event, url_ctx);

  // The URL now names no stream, and the open one fails until its close.
  AVIOContext *pb = nullptr;
  EXPECT_EQ(avio_open(&pb, url.c_str(), AVIO_FLAG_READ), -1);
  if (c.event != feClose && c.event != feOpen) {  // libavformat closes only what opened
    unsigned char buf[8] = {};
    EXPECT_EQ(Callbacks::read(url_ctx, buf, sizeof buf), -1);
    EXPECT_EQ(Callbacks::write(url_ctx, buf, sizeof buf), -1);
    EXPECT_EQ(Callbacks::close(url_ctx), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFreedByItsOwnEvent,
    ::testing::Values(SelfFreeCase{"ReadOnAWorker", feRead, etWorker},
                      SelfFreeCase{"WriteOnAWorker", feWrite, etWorker},
                      SelfFreeCase{"CloseOnAWorker", feClose, etWorker},
                      SelfFreeCase{"ReadOnTheMainThreadForAWorker", feRead, etMainHandedOver},
                      SelfFreeCase{"WriteOnTheMainThreadForAWorker", feWrite, etMainHandedOver},
                      SelfFreeCase{"CloseOnTheMainThreadForAWorker", feClose, etMainHandedOver},
                      SelfFreeCase{"ReadOnTheMainThread", feRead, etMainOwn},
                      SelfFreeCase{"WriteOnTheMainThread", feWrite, etMainOwn},
                      SelfFreeCase{"CloseOnTheMainThread", feClose, etMainOwn},
                      SelfFreeCase{"OpenOnAWorker", feOpen, etWorker},
                      SelfFreeCase{"OpenOnTheMainThreadForAWorker", feOpen, etMainHandedOver},
                      SelfFreeCase{"SizeQueryOnAWorker", feSeek, etWorker},
                      SelfFreeCase{"SizeQueryOnTheMainThreadForAWorker", feSeek, etMainHandedOver}),
    [](const ::testing::TestParamInfo<SelfFreeCase> &info) { return std::string(info.param.name); });

TEST(MemoryProtocolUnpatched, SilentRegistrationWithoutTheEntryPoint) {
  auto *bound = orvane_set_memory_protocol_callback;
  orvane_set_memory_protocol_callback = nullptr;
  EXPECT_FALSE(register_memory_protocol(true));
  try {
    register_memory_protocol(false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(),
              "Failed to hack memory protocol. FFmpeg doesn't support register external protocol since ffmpeg "
              "3.1.x.");
  }
  orvane_set_memory_protocol_callback = bound;
}

}  // namespace
}  // namespace quillon

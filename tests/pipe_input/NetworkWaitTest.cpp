// A task's waits on a network peer end on a stop, each in the phase where it
// happens, with the time-outs off: a listen with no client (TCP, HTTP) and
// the read of an HTTP client's request during the parse; a server that never
// takes the data (TCP, unix:, an HTTP POST), a -listen 1 client that never
// reads and -progress to a stalled server during the run, for Stop(true) as
// for the destructor; a server that stalls once the loop has ended, about a
// second after the stop. A wait counts only once it has lasted a poll slice:
// a server that keeps reading through a stop gets the whole stream and its
// trailer, a slow one too.
//
// Each case runs under a watchdog that lets the peer go when the engine is
// stuck (closes the test's sockets, or connects to a listening engine), so
// that a failure is reported instead of hanging the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockedWait.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "PipePeers.h"
#include "QuoteArgument.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using Clock = std::chrono::steady_clock;
using qtest::BackgroundParse;
using qtest::CommandLine;
using qtest::Has;
using qtest::Join;
using qtest::Peer;
using qtest::Watched;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<std::string> kLiveVideo = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25"};
// Raw frames fill any socket buffer at once.
const std::vector<std::string> kRawNut = {"-c:v", "rawvideo", "-f", "nut"};
// Fragmented MP4 ends with an 'mfro' box: its trailer.
const std::vector<std::string> kFragmentedMp4 = {"-c:v", "mjpeg", "-q:v", "3", "-f", "mp4", "-movflags",
                                                 "frag_keyframe+empty_moov"};

// Waits until thread tid (0: any thread) polls a socket other than `besides`
// for events; that socket's inode, 0 when none came.
ino_t WaitSocketPolling(pid_t tid, short events, ino_t besides = 0) {
  ino_t found = 0;
  const auto polls = [&](pid_t t) {
    return qtest::ThreadPollsOn(t, events, [&](const struct stat &st) {
      if (!S_ISSOCK(st.st_mode) || st.st_ino == besides) return false;
      found = st.st_ino;
      return true;
    });
  };
  qtest::WaitFor([&] { return tid ? polls(tid) : qtest::SomeThread(polls); });
  return found;
}

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A TCP socket connected to 127.0.0.1:port with a small receive buffer; -1
// when nothing listens.
int ConnectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// The test's server, on 127.0.0.1 or at a unix socket path; over TCP its
// buffers and the task's (through Options()) can be made small, so that the
// task's writes wait soon. kNeverAccepts: the task's connection lands in its backlog
// and nothing is ever read. kReads: it accepts one connection and reads
// everything up to its end, unless told to stall (then it keeps the
// connection and reads no more) or to slow down (4 KiB every 50 ms).
class TestServer : public Peer {
 public:
  enum Mode { kNeverAccepts, kReads };
  TestServer(bool unix_socket, const std::string &path, Mode mode, bool small_buffers = false) {
    const int fd = ::socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unix_socket) {
      path_ = path;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      name_ = "unix:" + path;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
      port_ = ntohs(a.sin_port);
      name_ = "tcp://127.0.0.1:" + std::to_string(port_);
      if (small_buffers) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        options_ = {"-send_buffer_size", "4096"};
      }
    }
    EXPECT_EQ(::listen(fd, 4), 0);
    if (mode == kNeverAccepts) {
      Hold(fd);
      return;
    }
    listener_ = fd;
    reader_ = std::thread([this] { Serve(); });
  }
  ~TestServer() override {
    Release();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int Port() const { return port_; }
  // The output options that go with the server.
  const std::vector<std::string> &Options() const { return options_; }
  void Stall() { stall_.store(true); }
  void Slow() { slow_.store(true); }
  size_t Got() const { return got_.load(); }
  // The connection has ended (the task closed it); the last 16 bytes read.
  bool Ended() const { return ended_.load(); }
  std::string Tail() {
    std::lock_guard<std::mutex> lk(tail_lock_);
    return tail_;
  }

 private:
  void Serve() {
    int conn = -1;
    while (!quit_.load() && conn < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    char buf[65536];
    while (!quit_.load() && conn >= 0) {
      pollfd p{conn, POLLIN, 0};
      if (stall_.load() || ::poll(&p, 1, 20) <= 0) {
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      const ssize_t n = ::read(conn, buf, slow_.load() ? 4096 : sizeof buf);
      if (n <= 0) {
        ended_.store(true);
        break;
      }
      got_.fetch_add(static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lk(tail_lock_);
        tail_.append(buf, static_cast<size_t>(n));
        if (tail_.size() > 16) tail_.erase(0, tail_.size() - 16);
      }
      if (slow_.load()) std::this_thread::sleep_for(milliseconds(50));
    }
    if (conn >= 0) ::close(conn);
  }
  void LetGo() override {
    quit_.store(true);
    if (reader_.joinable()) reader_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  std::string path_;
  std::vector<std::string> options_;
  int port_ = 0, listener_ = -1;
  std::atomic<bool> quit_{false}, stall_{false}, slow_{false}, ended_{false};
  std::atomic<size_t> got_{0};
  std::mutex tail_lock_;
  std::string tail_;
  std::thread reader_;
};

// The port that a task listens on. Connect() is the test's client: it sends
// its request and then neither reads nor closes. A client that comes and
// goes lets a task's listen go on.
class EngineListener : public Peer {
 public:
  explicit EngineListener(const std::string &url_prefix) : port_(FreeTcpPort()) {
    name_ = url_prefix + "127.0.0.1:" + std::to_string(port_);
  }
  // The client's socket, or -1.
  int Connect(const std::string &request) {
    const int fd = ConnectTcp(port_);
    if (fd < 0) return -1;
    if (!request.empty()) {
      EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    Hold(fd);
    return fd;
  }

 private:
  void LetGo() override {
    const int fd = ConnectTcp(port_);
    if (fd >= 0) ::close(fd);
  }
  int port_;
};

const char kGet[] = "GET /out HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class NetworkWaitTest : public qtest::IOTaskTest {};

// Opens that wait on a network peer in ParseOptions end on a stop from
// another thread: the output's listen (no client yet), the read of the
// request of a client that sends none (the output's callback asks), and a
// filter's own network input, whose URL has no callback (the thread's
// fallback asks). An open ended that way lets its client go.
TEST_F(NetworkWaitTest, ParseWaitsOnANetworkPeerEndOnAStop) {
  struct Case {
    const char *name;
    bool write;
    std::function<std::unique_ptr<Peer>(const std::string &dir)> peer;
    std::function<std::vector<std::string>(Peer &)> args;
    bool silent_client = false;
  };
  const auto listener = [](const char *prefix) {
    return [prefix](const std::string &) { return std::make_unique<EngineListener>(prefix); };
  };
  const Case cases[] = {
      {"tcp:// listen=1, no client", true, listener("tcp://"),
       [](Peer &p) { return Join(Join(kLiveVideo, kRawNut), {p.Name() + "?listen=1"}); }},
      {"-listen 1 http://, no client", true, listener("http://"),
       [](Peer &p) { return Join(Join(kLiveVideo, kRawNut), {"-listen", "1", p.Name() + "/out"}); }},
      {"-listen 1 http://, a client that sends no request", true, listener("http://"),
       [](Peer &p) { return Join(Join(kLiveVideo, kRawNut), {"-listen", "1", p.Name() + "/out"}); }, true},
      {"movie= of a tcp:// server that sends nothing", false,
       [](const std::string &dir) { return std::make_unique<TestServer>(false, dir, TestServer::kNeverAccepts); },
       [](Peer &p) {
         const int port = static_cast<TestServer &>(p).Port();
         return std::vector<std::string>{"-f", "lavfi", "-i", "movie='tcp\\://127.0.0.1\\:" + std::to_string(port) + "'",
                                         "-f", "null", "-"};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::TempDir dir;
    auto peer = c.peer(dir.File("s"));
    auto task = Task(0, 0);
    qtest::LogWorkerCapture said;
    int ret = 0;
    Clock::duration took{};
    Watched(*peer, seconds(15), [&] {
      BackgroundParse parse(*task, CommandLine(c.args(*peer)));
      const ino_t first = WaitSocketPolling(parse.Tid(), POLLIN);
      EXPECT_NE(first, 0u);
      int client = -1;
      if (c.silent_client) {
        client = static_cast<EngineListener &>(*peer).Connect("");
        EXPECT_GE(client, 0);
        // Past the accept: the parse reads from the client's socket.
        EXPECT_NE(WaitSocketPolling(parse.Tid(), POLLIN, first), 0u);
      }
      const auto t0 = Clock::now();
      task->Stop(false);
      ret = parse.Join();
      took = Clock::now() - t0;
      if (client >= 0) {
        // The failed open let the client go: its connection ends.
        pollfd p{client, POLLIN, 0};
        char byte;
        EXPECT_TRUE(::poll(&p, 1, 2000) == 1 && ::recv(client, &byte, 1, MSG_DONTWAIT) == 0)
            << "the engine kept the client's connection";
      }
    });
    EXPECT_LT(ret, 0);
    EXPECT_LT(took, seconds(8));
    EXPECT_TRUE(Has(said.Text(), c.write ? "writing broken" : "reading broken")) << said.Text();
    EXPECT_TRUE(task->FInterrupted.load());
  }
}

// Runs whose writes wait on a network peer that takes nothing: Stop(true)
// and the destructor end them at once. Over tcp:// the wait is the
// protocol's poll, over unix: FFmpeg's retry of a transfer that found the
// peer not ready; an HTTP POST and a -listen 1 client wait as tcp:// does;
// -progress waits in the conversion thread, which must get back to its loop.
TEST_F(NetworkWaitTest, RunsWaitingOnANetworkPeerEndOnAStop) {
  struct Case {
    const char *name;
    std::function<std::unique_ptr<Peer>(const std::string &dir)> peer;
    std::function<std::vector<std::string>(Peer &)> args;
    // The task listens: the parse waits for the client, which asks for
    // the output and then reads nothing.
    bool listens = false;
  };
  const auto never_accepts = [](bool unix_socket) {
    return [unix_socket](const std::string &dir) {
      return std::make_unique<TestServer>(unix_socket, dir, TestServer::kNeverAccepts);
    };
  };
  const auto raw_to = [](Peer &p) { return Join(Join(kLiveVideo, kRawNut), {p.Name()}); };
  const auto progress_to = [](Peer &p) {
    return Join({"-stats_period", "0.01", "-progress", p.Name()}, Join(kLiveVideo, {"-f", "null", "-"}));
  };
  const Case cases[] = {
      {"tcp:// server that never accepts", never_accepts(false), raw_to},
      {"unix: server that never accepts", never_accepts(true), raw_to},
      {"HTTP POST to a server that never accepts", never_accepts(false),
       [](Peer &p) {
         const int port = static_cast<TestServer &>(p).Port();
         return Join(Join(kLiveVideo, kRawNut), {"-method", "POST", "http://127.0.0.1:" + std::to_string(port) + "/in"});
       }},
      {"-listen 1 http://, a client that never reads",
       [](const std::string &) { return std::make_unique<EngineListener>("http://"); },
       [](Peer &p) { return Join(Join(kLiveVideo, kRawNut), {"-listen", "1", p.Name() + "/out"}); }, true},
      // Its reports fill a unix socket's buffer within seconds.
      {"-progress to a unix: server that never accepts", never_accepts(true), progress_to},
  };
  for (const Case &c : cases)
    for (const bool free : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (free ? ", destructor" : ", Stop(true)"));
      qtest::TempDir dir;
      auto peer = c.peer(dir.File("s"));
      auto task = Task(0, 0);
      qtest::LogWorkerCapture said;
      const std::string line = CommandLine(c.args(*peer));
      Clock::duration took{};
      Watched(*peer, seconds(20), [&] {
        if (c.listens) {
          BackgroundParse parse(*task, line);
          EXPECT_NE(WaitSocketPolling(parse.Tid(), POLLIN), 0u);
          EXPECT_GE(static_cast<EngineListener &>(*peer).Connect(kGet), 0);
          ASSERT_GE(parse.Join(), 0) << task->LastErrMsg();
        } else {
          ASSERT_GE(task->ParseOptions(line), 0) << task->LastErrMsg();
        }
        task->Start(true);
        ASSERT_NE(WaitSocketPolling(0, POLLOUT), 0u);
        const auto t0 = Clock::now();
        if (free)
          task.reset();
        else
          task->Stop(true);
        took = Clock::now() - t0;
      });
      EXPECT_LT(took, seconds(8));
      if (task) {
        EXPECT_FALSE(task->Finished());
      }
      EXPECT_TRUE(Has(said.Text(), "writing broken")) << said.Text();
    }
}

// A server that reads until the loop has ended on a stop and then stalls:
// the padding frames that the stop lets out wait on it, and end about a
// second after the stop, for Stop(true) as for the destructor.
TEST_F(NetworkWaitTest, AServerThatStallsAfterTheLoopLetsTheTaskEnd) {
  for (const bool unix_socket : {false, true})
    for (const bool free : {false, true}) {
      SCOPED_TRACE(std::string(unix_socket ? "unix:" : "tcp://") + (free ? ", destructor" : ", Stop(true)"));
      qtest::TempDir dir;
      TestServer server(unix_socket, dir.File("s"), TestServer::kReads, true);
      auto task = Task(0, 0);
      qtest::LogWorkerCapture said;
      // Frames at their pace: the padding after the stop comes out over a
      // second, most of it once the server stalls.
      ASSERT_GE(task->ParseOptions(CommandLine(Join(
                    Join(kLiveVideo, {"-stats_period", "0.01", "-vf", "tpad=stop=25:stop_mode=clone,realtime"}),
                    Join(Join(kRawNut, server.Options()), {server.Name()})))),
                0)
          << task->LastErrMsg();
      Clock::duration took{};
      Watched(server, seconds(20), [&] {
        task->Start(true);
        ASSERT_TRUE(qtest::WaitFor([&] { return server.Got() > 0; }));
        const auto t0 = Clock::now();
        task->Stop(false);
        EXPECT_TRUE(qtest::WaitFor([&] { return task->FIOPhase.load() == ipAfterLoop; }));
        server.Stall();
        if (free)
          task.reset();
        else
          task->Stop(true);
        took = Clock::now() - t0;
      });
      EXPECT_GE(took, milliseconds(900));
      EXPECT_LT(took, seconds(8));
      EXPECT_TRUE(Has(said.Text(), "writing broken")) << said.Text();
    }
}

// Servers that keep reading get the whole stream and its trailer: one at
// full speed through a stop during the loop (its transfers never wait a
// slice, so the stop never ends them), and a slow one after the loop
// (none of its waits lasts a second, though the rest takes longer).
TEST_F(NetworkWaitTest, ServersThatKeepReadingGetTheTrailer) {
  struct Case {
    const char *name;
    bool unix_socket;
    bool slow;
  };
  const Case cases[] = {
      {"tcp://, full speed", false, false},
      {"unix:, full speed", true, false},
      {"tcp://, slow after the loop", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::TempDir dir;
    TestServer server(c.unix_socket, dir.File("s"), TestServer::kReads, c.slow);
    auto task = Task(0, 0);
    qtest::LogWorkerCapture said;
    ASSERT_GE(task->ParseOptions(CommandLine(
                  Join(Join(kLiveVideo, {"-stats_period", "0.01", "-vf", "tpad=stop=10:stop_mode=clone"}),
                       Join(Join(kFragmentedMp4, server.Options()), {server.Name()})))),
              0)
        << task->LastErrMsg();
    Watched(server, seconds(30), [&] {
      task->Start(true);
      ASSERT_TRUE(qtest::WaitFor([&] { return server.Got() > 256 * 1024; }));
      task->Stop(false);
      if (c.slow) {
        EXPECT_TRUE(qtest::WaitFor([&] { return task->FIOPhase.load() == ipAfterLoop; }));
        server.Slow();
        // The rest waits on it, a slice at a time.
        EXPECT_NE(WaitSocketPolling(0, POLLOUT), 0u);
      }
      EXPECT_TRUE(qtest::WaitFor([&] { return task->Terminated() && server.Ended(); }, seconds(20)));
    });
    EXPECT_FALSE(Has(said.Text(), "writing broken")) << said.Text();
    const std::string tail = server.Tail();
    ASSERT_EQ(tail.size(), 16u);
    EXPECT_EQ(tail.substr(4, 4), "mfro");
  }
}

}  // namespace
}  // namespace quillon

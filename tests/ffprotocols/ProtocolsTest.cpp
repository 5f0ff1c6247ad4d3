// FFmpeg's file, pipe, fd and cache protocols as the project's FFmpeg build
// patches them. A wait on a peer (a FIFO nobody opens, a pipe nobody reads
// or writes) ends when the interrupt callback says so: the URL's own, or
// else the calling thread's fallback for that direction. A callback sees
// the thread waiting on a peer only from inside such a wait, never for a
// transfer that was ready. A FIFO read waits for its writer instead of
// taking the empty FIFO for its end. A failed cache: open keeps no
// descriptor.
//
// Every case runs under a watchdog that lets the peer go when the protocol
// is stuck on it, so that a build without the patches fails its case
// instead of hanging the program.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "IOThreadMask.h"
#include "PipePeers.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The patch's two entry points, found by name as the engine finds them.
using SetThreadCallbacksFn = void (*)(const AVIOInterruptCB *read_cb, const AVIOInterruptCB *write_cb);
using WaitingOnPeerFn = int (*)(int64_t *since);
SetThreadCallbacksFn set_thread_callbacks = nullptr;
WaitingOnPeerFn waiting_on_peer = nullptr;

// An interrupt callback that says stop once `after` has passed, and counts
// how often it was asked, and how often while its thread waited on a peer.
struct StopLater {
  explicit StopLater(milliseconds after) : deadline(Clock::now() + after) {}
  AVIOInterruptCB Cb() { return {&Call, this}; }
  static int Call(void *p) {
    auto *s = static_cast<StopLater *>(p);
    ++s->asked;
    int64_t since = -1;
    if (waiting_on_peer(&since)) {
      ++s->asked_waiting;
      if (since < 0 || since > av_gettime_relative()) s->bad_since = true;
      if (s->on_first_wait && s->asked_waiting == 1) s->on_first_wait();
    }
    return Clock::now() >= s->deadline;
  }
  Clock::time_point deadline;
  int asked = 0, asked_waiting = 0;
  bool bad_since = false;
  std::function<void()> on_first_wait;
};

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Opens url with the callback (nullptr for none), then reads once or writes
// 1 MiB and flushes; the first error, or the count read.
int Transfer(const std::string &url, bool write, const AVIOInterruptCB *cb) {
  AVIOContext *pb = nullptr;
  int ret = avio_open2(&pb, url.c_str(), write ? AVIO_FLAG_WRITE : AVIO_FLAG_READ, cb, nullptr);
  if (ret < 0) return ret;
  if (write) {
    const std::vector<unsigned char> data(1 << 20, 'x');
    avio_write(pb, data.data(), static_cast<int>(data.size()));
    avio_flush(pb);
    ret = pb->error;
  } else {
    unsigned char buf[4096];
    ret = avio_read(pb, buf, sizeof buf);
  }
  avio_closep(&pb);
  return ret;
}

class ProtocolsTest : public qtest::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpegOnce());
    const HMODULE lib = LibraryStatus(avFormat).Handle;
    set_thread_callbacks =
        reinterpret_cast<SetThreadCallbacksFn>(GetProcAddress(lib, "orvane_set_thread_interrupt_callbacks"));
    waiting_on_peer = reinterpret_cast<WaitingOnPeerFn>(GetProcAddress(lib, "orvane_thread_waiting_on_peer"));
    // Without them the cases still run (and fail on what they check).
    patched_ = set_thread_callbacks && waiting_on_peer;
    if (!patched_) {
      set_thread_callbacks = [](const AVIOInterruptCB *, const AVIOInterruptCB *) {};
      waiting_on_peer = [](int64_t *) { return 0; };
    }
  }
  static void ExpectPatched() { EXPECT_TRUE(patched_) << "libavformat lacks the project's patches"; }
  void TearDown() override { set_thread_callbacks(nullptr, nullptr); }
  static inline bool patched_ = false;
};

// The peer of one case: what the URL names and the direction. make sets the
// URL and the test's descriptors (closed after the case); rescue lets the
// peer go.
struct PeerCase {
  const char *name;
  bool write;
  std::function<void(const std::string &dir, std::string &url, std::vector<int> &fds)> make;
  std::function<void(const std::string &url, std::vector<int> &fds)> rescue;
};

// A pipe whose other end the test holds first in fds, and the URL of its
// end for the protocol.
void MakePipe(bool protocol_writes, std::string &url, std::vector<int> &fds) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  fds = {protocol_writes ? p[0] : p[1], protocol_writes ? p[1] : p[0]};
  url = "pipe:" + std::to_string(fds[1]);
}

void CloseFirst(const std::string &, std::vector<int> &fds) {
  ::close(fds[0]);
  fds[0] = -1;
}

const std::vector<PeerCase> &PeerCases() {
  static const std::vector<PeerCase> cases = {
      {"FIFO read, no writer ever", false,
       [](const std::string &dir, std::string &url, std::vector<int> &) {
         url = dir + "/in.fifo";
         ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
       },
       // a writer that comes and goes: the read then ends
       [](const std::string &url, std::vector<int> &) {
         ::close(::open(url.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
       }},
      {"FIFO open for writing, no reader ever", true,
       [](const std::string &dir, std::string &url, std::vector<int> &) {
         url = dir + "/out.fifo";
         ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
       },
       // a reader that comes and goes: the writes then fail
       [](const std::string &url, std::vector<int> &) {
         ::close(::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       }},
      {"pipe:N write, reader idle", true,
       [](const std::string &, std::string &url, std::vector<int> &fds) { MakePipe(true, url, fds); }, CloseFirst},
      {"pipe:N read, writer idle", false,
       [](const std::string &, std::string &url, std::vector<int> &fds) { MakePipe(false, url, fds); }, CloseFirst},
  };
  return cases;
}

// Each peer case ends on the URL's own callback, and on the thread's
// fallback for the case's direction when the URL has none (the other
// direction's fallback is never asked).
TEST_F(ProtocolsTest, AWaitOnAPeerEndsWhenTheCallbackSaysSo) {
  ExpectPatched();
  quillon::TIOThreadMask no_sigpipe;
  for (const bool fallback : {false, true}) {
    for (const PeerCase &c : PeerCases()) {
      SCOPED_TRACE(std::string(c.name) + (fallback ? ", thread's fallback callback" : ", URL's callback"));
      qtest::TempDir dir;
      std::string url;
      std::vector<int> fds;
      c.make(dir.Path().string(), url, fds);
      StopLater stop(milliseconds(300)), other(milliseconds(0));
      const AVIOInterruptCB cb = stop.Cb(), other_cb = other.Cb();
      if (fallback) set_thread_callbacks(c.write ? &other_cb : &cb, c.write ? &cb : &other_cb);
      int ret = 0;
      qtest::Watched(std::chrono::seconds(10), [&] { c.rescue(url, fds); }, [&] { ret = Transfer(url, c.write, fallback ? nullptr : &cb); });
      set_thread_callbacks(nullptr, nullptr);
      EXPECT_EQ(ret, AVERROR_EXIT);
      EXPECT_GT(stop.asked_waiting, 0);
      EXPECT_FALSE(stop.bad_since);
      EXPECT_EQ(other.asked, 0);
      EXPECT_EQ(waiting_on_peer(nullptr), 0);
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  }
}

// avio asks the callback before every transfer, regular files included;
// none of those asks, nor a transfer on a pipe that is ready, sees a wait.
TEST_F(ProtocolsTest, AReadyTransferNeverCountsAsWaiting) {
  ExpectPatched();
  StopLater never(std::chrono::hours(1));
  const AVIOInterruptCB cb = never.Cb();
  const std::string file = tmp_.File("regular.bin");
  EXPECT_EQ(Transfer(file, true, &cb), 0);
  EXPECT_EQ(Transfer(file, false, &cb), 4096);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "ready", 5), 5);
  ::close(p[1]);
  EXPECT_EQ(Transfer("pipe:" + std::to_string(p[0]), false, &cb), 5);
  ::close(p[0]);

  EXPECT_GT(never.asked, 0);
  EXPECT_EQ(never.asked_waiting, 0);
}

// Until a writer has come, a FIFO opened without blocking reads 0 bytes: the
// read waits for the writer (here one that comes once the reader waits) and
// returns what it wrote, then the end.
TEST_F(ProtocolsTest, AFifoReadWaitsForItsWriter) {
  ExpectPatched();
  const std::string fifo = tmp_.File("late.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto writer_comes = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "late", 4), 4);
      ::close(fd);
    }
  };
  StopLater never(std::chrono::hours(1));
  never.on_first_wait = writer_comes;
  const AVIOInterruptCB cb = never.Cb();
  std::string got;
  int end = 0;
  qtest::Watched(std::chrono::seconds(10), writer_comes, [&] {
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, fifo.c_str(), AVIO_FLAG_READ, &cb, nullptr), 0);
    unsigned char buf[64];
    int n;
    while ((n = avio_read(pb, buf, sizeof buf)) > 0) got.append(reinterpret_cast<char *>(buf), n);
    end = n;
    avio_closep(&pb);
  });
  EXPECT_EQ(got, "late");
  EXPECT_EQ(end, AVERROR_EOF);
  EXPECT_GT(never.asked_waiting, 0);
}

// The status flags of this process's descriptor open on path, from
// /proc/self/fdinfo; -1 when none is.
int OpenFlagsOf(const std::string &path) {
  const std::string want = std::filesystem::canonical(path).string();
  int flags = -1;
  DIR *d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = ::readdir(d)) {
    const std::string fd = e->d_name;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);)
      if (line.rfind("flags:", 0) == 0) flags = static_cast<int>(std::stol(line.substr(6), nullptr, 8));
    break;
  }
  ::closedir(d);
  return flags;
}

// A regular file is read and written through a blocking descriptor, as a
// stock build's: a file system that sees each transfer's flags (FUSE) must
// not see O_NONBLOCK, whichever way the file is opened.
TEST_F(ProtocolsTest, ARegularFileIsNotLeftNonBlocking) {
  const std::string file = tmp_.File("regular.bin");
  ASSERT_EQ(Transfer(file, true, nullptr), 0);
  for (const int flags : {AVIO_FLAG_READ, AVIO_FLAG_WRITE, AVIO_FLAG_READ_WRITE}) {
    SCOPED_TRACE(flags);
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, file.c_str(), flags, nullptr, nullptr), 0);
    const int open_flags = OpenFlagsOf(file);
    EXPECT_NE(open_flags, -1);
    EXPECT_EQ(open_flags & O_NONBLOCK, 0) << std::oct << open_flags;
    avio_closep(&pb);
  }
}

// A terminal lent for writing is written through a descriptor of its own
// (opened by its name), which must be that terminal: what pipe:N writes to
// either end of a pseudo-terminal comes out of the other end (the name of
// the reading end, /dev/ptmx, opens a new pair each time), and the lent
// descriptor keeps its flags.
TEST_F(ProtocolsTest, ALentTerminalIsWrittenAsItself) {
  const int reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::grantpt(reader), 0);
  ASSERT_EQ(::unlockpt(reader), 0);
  char name[64];
  ASSERT_EQ(::ptsname_r(reader, name, sizeof name), 0);
  const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  // Raw, so that each end reads exactly what the other was given.
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
  for (const bool to_terminal : {true, false}) {
    SCOPED_TRACE(to_terminal ? "terminal end" : "reading end");
    const int lent = to_terminal ? terminal : reader, other = to_terminal ? reader : terminal;
    const int lent_flags = ::fcntl(lent, F_GETFL);
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, ("pipe:" + std::to_string(lent)).c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    avio_write(pb, reinterpret_cast<const unsigned char *>("through"), 7);
    avio_flush(pb);
    EXPECT_EQ(pb->error, 0);
    avio_closep(&pb);
    pollfd p{other, POLLIN, 0};
    char got[16] = "";
    ssize_t n = 0;
    if (::poll(&p, 1, 2000) == 1) n = ::read(other, got, sizeof got);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "through");
    EXPECT_EQ(::fcntl(lent, F_GETFL), lent_flags);
  }
  ::close(terminal);
  ::close(reader);
}

// cache: makes its temporary file before it opens the URL it caches; when
// that open fails, the file's descriptor goes too.
TEST_F(ProtocolsTest, AFailedCacheOpenKeepsNoDescriptor) {
  const std::string url = "cache:" + tmp_.File("missing.ts");
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 10; ++i) {
    AVIOContext *pb = nullptr;
    EXPECT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), AVERROR(ENOENT));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace quillon

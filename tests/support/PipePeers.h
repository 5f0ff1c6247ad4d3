// The test's ends of pipes and FIFOs that a task reads or writes, and a
// watchdog that lets such a peer go when a task is stuck on it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

// The test's end of a pipe or FIFO: it opens its end and then does nothing
// with it (a reader that never reads, a writer that never writes), until
// Release closes it.
class Peer {
 public:
  virtual ~Peer() { Release(); }
  // What the command line names the engine's end by.
  const std::string &Name() const { return name_; }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      for (int fd : fds_) ::close(fd);
      fds_.clear();
      released_ = true;
    }
    LetGo();
  }

 protected:
  void Hold(int fd) {
    std::lock_guard<std::mutex> lk(lock_);
    if (released_)
      ::close(fd);
    else
      fds_.push_back(fd);
  }
  // What else lets a blocked engine go once the test's ends are closed.
  virtual void LetGo() {}
  std::string name_;

 private:
  std::mutex lock_;
  std::vector<int> fds_;
  bool released_ = false;
};

// A FIFO nobody opens from the other side (opening stays blocked), or one
// whose other end is open and idle.
class FifoPeer : public Peer {
 public:
  enum Mode { kAbsent, kIdleReader, kIdleWriter };
  FifoPeer(const std::string &path, Mode mode, const std::string &prefix = "") : path_(path), mode_(mode) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    name_ = prefix + path;
    if (mode == kIdleReader) Hold(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // An idle writer opens once the engine's read end exists.
    if (mode == kIdleWriter)
      opener_ = std::thread([this] {
        for (;;) {
          const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            Hold(fd);
            opened_.store(true);
            return;
          }
          if (done_.load()) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
  }
  ~FifoPeer() override {
    done_.store(true);
    if (opener_.joinable()) opener_.join();
    LetGo();
  }
  // An idle writer has opened its end: the engine has opened the FIFO for
  // reading (an open for writing without a reader fails at once).
  bool Opened() const { return opened_.load(); }

 private:
  // An open of the engine's that waits for the other end (blocking, or
  // trying again) is let go by an open of that end; closed at once, the
  // engine then sees the end of the data or a broken pipe.
  void LetGo() override {
    if (mode_ != kAbsent) return;
    for (const int flags : {O_RDONLY, O_WRONLY}) {
      const int fd = ::open(path_.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      // Held until the engine's open can have seen it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
    }
  }

  std::string path_;
  Mode mode_;
  std::atomic<bool> done_{false}, opened_{false};
  std::thread opener_;
};

// An anonymous pipe whose other end the test holds and leaves idle; the
// engine's end is named "pipe:N" (or given as a descriptor by the caller).
class PipePeer : public Peer {
 public:
  explicit PipePeer(bool engine_writes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The smallest buffer, so that a slow writer such as -progress fills it soon.
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    engine_end_ = engine_writes ? fds[1] : fds[0];
    test_end_ = engine_writes ? fds[0] : fds[1];
    Hold(test_end_);
    name_ = "pipe:" + std::to_string(engine_end_);
  }
  ~PipePeer() override { ::close(engine_end_); }
  int EngineEnd() const { return engine_end_; }
  // The engine has filled the pipe it writes (its next write waits): a
  // whole pipe-full lies unread at the test's end.
  bool Full() const {
    int unread = 0;
    const int size = ::fcntl(test_end_, F_GETPIPE_SZ);
    return size > 0 && ::ioctl(test_end_, FIONREAD, &unread) == 0 && unread == size;
  }

 private:
  int engine_end_, test_end_;
};

// Runs body; when it has not returned after `limit`, runs rescue (which lets
// the engine go on: a peer released, the other end of a FIFO opened) so that
// it can. Fails when body needed the rescue.
inline void Watched(std::chrono::steady_clock::duration limit, const std::function<void()> &rescue,
                    const std::function<void()> &body) {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false, rescued = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(lock);
    if (!cond.wait_for(lk, limit, [&] { return done; })) {
      rescued = true;
      rescue();
    }
  });
  body();
  {
    std::lock_guard<std::mutex> lk(lock);
    done = true;
  }
  cond.notify_all();
  watchdog.join();
  EXPECT_FALSE(rescued) << "stuck until the peer went away";
}

// The same, the rescue letting the peer go.
inline void Watched(Peer &peer, std::chrono::steady_clock::duration limit, const std::function<void()> &body) {
  Watched(limit, [&peer] { peer.Release(); }, body);
}

}  // namespace qtest

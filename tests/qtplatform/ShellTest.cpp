// Opening an address with xdg-open where the kernel gives no process
// descriptors: the child is still reaped, and a bad end still reported on
// the main thread.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Shell.h"
#include "TestSupport.h"

extern char **environ;

using namespace quillon;

namespace {

// Runs Qt's event loop until Done or a generous safety limit.
void RunLoopUntil(const std::function<bool()> &Done) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (Done()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  if (!Done()) loop.exec();
}

enum class TChild { Running, Zombie, Reaped };

// Where a child of this process stands, without reaping it.
TChild ChildState(pid_t APid) {
  siginfo_t info{};
  if (::waitid(P_PID, APid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD ? TChild::Reaped : TChild::Running;
  return info.si_pid == APid ? TChild::Zombie : TChild::Running;
}

// pidfd_open refused with Refusal for the object's life.
class RefusedPidfd {
 public:
  explicit RefusedPidfd(int Refusal) : bound_(ShellPidfdOpen) {
    refusal_ = Refusal;
    ShellPidfdOpen = [](pid_t) {
      errno = refusal_;
      return -1;
    };
  }
  ~RefusedPidfd() { ShellPidfdOpen = bound_; }
  RefusedPidfd(const RefusedPidfd &) = delete;
  RefusedPidfd &operator=(const RefusedPidfd &) = delete;

 private:
  static inline int refusal_ = 0;
  TPidfdOpen bound_;
};

}  // namespace

TEST(ShellOpen, WithoutProcessDescriptorsTheChildIsReapedAndABadEndReported) {
  struct Case {
    int Refusal;         // what pidfd_open fails with
    const char *Ending;  // the script's last command
    const char *Reason;  // what is reported, "" for nothing
  };
  const Case cases[] = {
      {ENOSYS, "exit 0", ""},
      {ENOSYS, "exit 3", "xdg-open exited with status 3"},
      {EPERM, "kill -TERM $$", "xdg-open was ended by signal 15 (Terminated)"},
  };
  // Another child of the process, ended already: the wait for xdg-open's
  // child must leave it to whoever started it.
  pid_t other = 0;
  char *trueArgv[] = {const_cast<char *>("true"), nullptr};
  ASSERT_EQ(posix_spawn(&other, "/bin/true", nullptr, nullptr, trueArgv, environ), 0);
  RunLoopUntil([&] { return ChildState(other) != TChild::Running; });
  ASSERT_EQ(ChildState(other), TChild::Zombie);

  std::vector<std::string> reports;
  for (const Case &c : cases) {
    const RefusedPidfd refused(c.Refusal);
    qtest::TempDir dir;
    const std::string pidFile = dir.File("pid");
    {
      std::ofstream script(dir.File("xdg-open"));
      script << "#!/bin/sh\necho $$ > '" << pidFile << ".tmp'\n/bin/mv '" << pidFile << ".tmp' '" << pidFile
             << "'\n"
             << c.Ending << "\n";
    }
    std::filesystem::permissions(dir.File("xdg-open"), std::filesystem::perms::owner_all);
    const size_t before = reports.size();
    std::string error;
    {
      qtest::ScopedEnv path("PATH", dir.Path().c_str());
      ASSERT_TRUE(ShellOpen("https://h.example/", "", error,
                            [&](const std::string &AReason) { reports.push_back(AReason); }))
          << error;
    }
    pid_t pid = 0;
    RunLoopUntil([&] {
      if (pid == 0) pid = std::atoi(qtest::ReadFile(pidFile).c_str());
      return pid > 0 && ChildState(pid) == TChild::Reaped && (!*c.Reason || reports.size() > before);
    });
    ASSERT_GT(pid, 0) << c.Ending;
    EXPECT_EQ(ChildState(pid), TChild::Reaped) << c.Ending;
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.Ending;
    EXPECT_EQ(errno, ECHILD) << c.Ending;
  }
  // Reports come in the order the children ended; a clean end gives none.
  EXPECT_EQ(reports, (std::vector<std::string>{cases[1].Reason, cases[2].Reason}));

  EXPECT_EQ(ChildState(other), TChild::Zombie);
  EXPECT_EQ(::waitpid(other, nullptr, 0), other);
}

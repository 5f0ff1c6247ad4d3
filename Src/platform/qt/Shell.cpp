#include "Shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QString>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

extern char **environ;

namespace quillon {
inline namespace Shell {

namespace {

// Why the child ended badly, or "" when it exited with status 0.
std::string ExitFailure(const std::string &AName, int AStatus) {
  if (WIFEXITED(AStatus)) {
    const int code = WEXITSTATUS(AStatus);
    return code == 0 ? std::string() : AName + " exited with status " + std::to_string(code);
  }
  if (WIFSIGNALED(AStatus)) {
    const int sig = WTERMSIG(AStatus);
    return AName + " was ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return AName + " ended with wait status " + std::to_string(AStatus);
}

// Calls AOnFailed with the reason when the child's wait status AStatus tells
// of a bad end.
void ReportEnd(const std::string &AName, int AStatus, const TShellFailedEvent &AOnFailed) {
  const std::string failure = ExitFailure(AName, AStatus);
  if (!failure.empty() && AOnFailed) AOnFailed(failure);
}

// Where a waiting thread hands the end of its child to the main thread: an
// object of the main thread that the application object owns. The thread
// posts to it under the lock, and its destruction clears it under the same
// lock, so a child that outlives the application object is still reaped but
// reported nowhere.
struct TEndMailbox {
  std::mutex Lock;
  QObject *Receiver = nullptr;
};

// Reaps APid from a thread of its own that waits for that child alone (the
// process's other children are their starters' business), where the kernel
// gives no process descriptor to watch; the main thread's loop then reports
// the end as WatchExit does.
void WaitInThread(QCoreApplication *AApp, pid_t APid, const std::string &AName, TShellFailedEvent AOnFailed) {
  auto mailbox = std::make_shared<TEndMailbox>();
  mailbox->Receiver = new QObject(AApp);
  QObject::connect(mailbox->Receiver, &QObject::destroyed, [mailbox] {
    std::lock_guard<std::mutex> lock(mailbox->Lock);
    mailbox->Receiver = nullptr;
  });
  auto wait = [mailbox, APid, AName, AOnFailed = std::move(AOnFailed)]() mutable {
    int status = 0;
    pid_t r;
    do r = ::waitpid(APid, &status, 0);
    while (r < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(mailbox->Lock);
    QObject *receiver = mailbox->Receiver;
    if (!receiver) return;  // the application object is gone
    QMetaObject::invokeMethod(
        receiver,
        [receiver, reaped = r == APid, status, AName, AOnFailed = std::move(AOnFailed)] {
          receiver->deleteLater();
          if (reaped) ReportEnd(AName, status, AOnFailed);  // else reaped by someone else: its status is gone
        },
        Qt::QueuedConnection);
  };
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error &) {
    delete mailbox->Receiver;  // no thread to be had: the child stays unreaped
  }
}

// Reaps APid when it ends, without blocking: its process descriptor becomes
// readable then, which a socket notifier of the main thread's loop sees. The
// notifier belongs to the application object, so a child still running at the
// end is neither waited for nor killed. Where the kernel refuses a process
// descriptor (before 5.3, or a seccomp filter), a thread waits instead.
void WatchExit(pid_t APid, const std::string &AName, TShellFailedEvent AOnFailed) {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) return;  // no loop to report on
  const int fd = ShellPidfdOpen(APid);
  if (fd < 0) {
    WaitInThread(app, APid, AName, std::move(AOnFailed));
    return;
  }
  auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
  QObject::connect(notifier, &QObject::destroyed, [fd] { ::close(fd); });
  QObject::connect(notifier, &QSocketNotifier::activated, [notifier, APid, AName, AOnFailed] {
    notifier->setEnabled(false);
    notifier->deleteLater();
    int status = 0;
    pid_t r;
    do r = ::waitpid(APid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != APid) return;  // reaped by someone else: its status is gone
    ReportEnd(AName, status, AOnFailed);
  });
}

int PidfdOpen(pid_t APid) { return int(::syscall(SYS_pidfd_open, APid, 0)); }

}  // namespace

TPidfdOpen ShellPidfdOpen = PidfdOpen;

bool ShellOpen(const std::string &ATarget, const std::string &ADirectory, std::string &AError,
               TShellFailedEvent AOnFailed) {
  const std::string program = QStandardPaths::findExecutable(QStringLiteral("xdg-open")).toStdString();
  if (program.empty()) {
    AError = "xdg-open not found";
    return false;
  }
  // The child reads nothing from us, keeps none of our descriptors but its
  // output, starts with the default signal handling and no blocked signals,
  // and leads a session of its own, so that the terminal's signals to this
  // program do not reach the browser it may start.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!ADirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, ADirectory.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string target = ATarget;
  char *argv[] = {const_cast<char *>(program.c_str()), target.data(), nullptr};
  pid_t pid = 0;
  const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    AError = std::strerror(err);
    return false;
  }
  WatchExit(pid, "xdg-open", std::move(AOnFailed));
  return true;
}

}  // namespace Shell
}  // namespace quillon

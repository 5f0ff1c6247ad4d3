// Saving a file whole: which existing files a save replaces with a new copy
// renamed over them, which it writes in place, and which it refuses, seen as
// the file's owner, another user and root see them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"
#include "TestSupport.h"

namespace {

// Every fsync of this program: the name the descriptor had and the size of
// its file at that moment.
struct TFlush {
  std::string Name;
  int64_t Size;
};
std::mutex GFlushLock;
std::vector<TFlush> GFlushes;

}  // namespace

// Stands in for the C library's fsync in this test program, records the call
// and passes it on.
extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  char name[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
  struct stat st {};
  fstat(fd, &st);
  {
    std::lock_guard<std::mutex> lock(GFlushLock);
    GFlushes.push_back({n > 0 ? std::string(name, size_t(n)) : std::string(), int64_t(st.st_size)});
  }
  return real(fd);
}

namespace {

using namespace quillon;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;  // nobody, and nogroup as its group

std::string Save(const std::string &Name, const std::string &Text) {
  try {
    WriteFileWhole(Name, [&](TStream &Stream) { Stream.WriteBuffer(Text.data(), int64_t(Text.size())); });
  } catch (const Exception &e) {
    return e.Message();
  }
  return "";
}

enum TSaver {
  svRoot,
  svNobody,           // real, effective and saved ids all nobody's
  svNobodyEffective,  // only the effective ids are nobody's; the real ones stay root's
};

// Runs Body in a child process as Saver and returns what Body returns. A
// child that cannot take the ids returns "!" and the reason.
std::string RunAs(TSaver Saver, const std::function<std::string()> &Body) {
  int fds[2];
  if (pipe(fds) != 0) return "!pipe: " + SysErrorMessage(errno);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    const uid_t real = Saver == svNobodyEffective ? uid_t(-1) : kNobody;
    if (Saver != svRoot && (setgroups(0, nullptr) != 0 || setresgid(real, kNobody, real) != 0 ||
                            setresuid(real, kNobody, real) != 0))
      result = "!cannot act as nobody: " + SysErrorMessage(errno);
    else
      result = Body();
    (void)!write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "!the child ended abnormally";
  return result;
}

struct TFileState {
  ino_t Inode;
  mode_t Mode;
  uid_t Owner;
  gid_t Group;
  nlink_t Links;
};

TFileState StateOf(const std::string &Name) {
  struct stat st {};
  EXPECT_EQ(lstat(Name.c_str(), &st), 0) << Name;
  return {st.st_ino, mode_t(st.st_mode & 07777), st.st_uid, st.st_gid, st.st_nlink};
}

// The cases need an ordinary user beside root: run as root, the test takes
// nobody's ids in a child process for the saves an ordinary user makes.
TEST(WriteFileWhole, ReplacesOnlyWhatStaysAsItWasAndRefusesWhatMayNotBeWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user (nobody) needs root; this run is uid " << geteuid();
  const struct {
    const char *what;
    mode_t folder_mode;  // the folder that holds the file
    uid_t folder_owner;
    mode_t file_mode;
    uid_t file_owner;
    gid_t file_group;
    bool second_link;  // the file has a second name in the folder
    TSaver saver;
    bool refused;  // "Cannot create file" with "Permission denied"; the file stays as it was
    bool renamed;  // a new file takes the name; otherwise the file is written in place
  } cases[] = {
      {"one's own read-only file", 0755, kNobody, 0444, kNobody, kNobody, false, svNobody, true, false},
      {"one's own read-only file, effective ids only", 0755, kNobody, 0444, kNobody, kNobody, false,
       svNobodyEffective, true, false},
      {"another user's writable file in a sticky folder", 01777, kRoot, 0666, kRoot, kRoot, false, svNobody, false,
       false},
      {"another user's writable file in one's own folder", 0755, kNobody, 0666, kRoot, kRoot, false, svNobody, false,
       false},
      {"one's own file with a second name", 0755, kNobody, 0644, kNobody, kNobody, true, svNobody, false, false},
      {"one's own file", 0755, kNobody, 0604, kNobody, kNobody, false, svNobody, false, true},
      {"one's own file of another group", 0755, kRoot, 0604, kRoot, kNobody, false, svRoot, false, true},
      {"root's read-only file, saved by root", 0755, kRoot, 0444, kRoot, kRoot, false, svRoot, false, true},
  };
  qtest::TempDir dir;
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.File("f" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    const std::string name = folder + "/picture.gif";
    { std::ofstream(name) << "the old picture"; }
    ASSERT_EQ(chown(name.c_str(), c.file_owner, c.file_group), 0);
    ASSERT_EQ(chmod(name.c_str(), c.file_mode), 0);
    if (c.second_link) {
      ASSERT_EQ(link(name.c_str(), (folder + "/second.gif").c_str()), 0);
    }
    const TFileState before = StateOf(name);

    const std::string error = RunAs(c.saver, [&] { return Save(name, "the new picture"); });
    if (!error.empty() && error[0] == '!') {
      GTEST_SKIP() << error.substr(1);
    }
    EXPECT_EQ(error, c.refused ? "Cannot create file \"" + name + "\". " + SysErrorMessage(EACCES) : "");

    // The file is the one it was, or one just like it: mode, owner, group and
    // links as before; nothing else is left in the folder.
    const TFileState after = StateOf(name);
    EXPECT_EQ(after.Inode != before.Inode, c.renamed);
    EXPECT_EQ(after.Mode, before.Mode);
    EXPECT_EQ(after.Owner, before.Owner);
    EXPECT_EQ(after.Group, before.Group);
    EXPECT_EQ(after.Links, before.Links);
    EXPECT_EQ(qtest::ReadFile(name), c.refused ? "the old picture" : "the new picture");
    if (c.second_link) {
      EXPECT_EQ(qtest::ReadFile(folder + "/second.gif"), qtest::ReadFile(name));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
              c.second_link ? 2 : 1);
  }
}

// The new copy reaches the disk before it takes the name: a crash right after
// the rename finds the whole new file, not an empty one.
TEST(WriteFileWhole, TheNewCopyIsFlushedBeforeItTakesTheName) {
  qtest::TempDir dir;
  const std::string name = dir.File("picture.gif");
  { std::ofstream(name) << "the old picture"; }
  const ino_t old = StateOf(name).Inode;
  {
    std::lock_guard<std::mutex> lock(GFlushLock);
    GFlushes.clear();
  }
  const std::string text(100000, 'p');
  ASSERT_EQ(Save(name, text), "");
  ASSERT_NE(StateOf(name).Inode, old);  // replaced by a new copy

  std::lock_guard<std::mutex> lock(GFlushLock);
  ASSERT_EQ(GFlushes.size(), 1u);
  // Flushed whole, under its own name in the same folder: before the rename.
  EXPECT_EQ(GFlushes[0].Size, int64_t(text.size()));
  EXPECT_EQ(GFlushes[0].Name.rfind(dir.File(".picture.gif."), 0), 0u) << GFlushes[0].Name;
  EXPECT_NE(GFlushes[0].Name, name);
}

}  // namespace

// Saving a file whole: which existing files a save replaces with a new copy
// renamed over them, which it writes in place, and which it refuses, seen as
// the file's owner, another user and root see them; who may open the copy
// while it is written, and what of the old file it keeps.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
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

// The extended attribute that fsetxattr refuses in this program ("" for none).
std::string GRefusedAttribute;

}  // namespace

// Stands in for the C library's fsetxattr: refuses GRefusedAttribute with
// EPERM, as a file system that does not take it would, and passes on the rest.
extern "C" int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  static const auto real =
      reinterpret_cast<int (*)(int, const char *, const void *, size_t, int)>(dlsym(RTLD_NEXT, "fsetxattr"));
  if (!GRefusedAttribute.empty() && GRefusedAttribute == name) {
    errno = EPERM;
    return -1;
  }
  return real(fd, name, value, size, flags);
}

namespace {

using namespace quillon;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;  // nobody, and nogroup as its group

std::string Save(const std::string &Name, const std::function<void(TStream &Stream)> &Write) {
  try {
    WriteFileWhole(Name, Write);
  } catch (const Exception &e) {
    return e.Message();
  }
  return "";
}

std::string Save(const std::string &Name, const std::string &Text) {
  return Save(Name, [&](TStream &Stream) { Stream.WriteBuffer(Text.data(), int64_t(Text.size())); });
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
      // Its attributes are read through a descriptor its owner may only open for writing.
      {"one's own write-only file", 0755, kNobody, 0200, kNobody, kNobody, false, svNobody, false, true},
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
// the rename finds the whole new file, not an empty one. A name as long as
// the folder takes is saved so too, its copy under a shorter name.
TEST(WriteFileWhole, TheNewCopyIsFlushedBeforeItTakesTheName) {
  const struct {
    const char *what;
    std::string name;
    std::string copy;  // how the copy's name begins
  } cases[] = {
      {"a short name", "picture.gif", ".picture.gif."},
      {"a name of 255 bytes", std::string(251, 'p') + ".gif", "."},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    qtest::TempDir dir;
    const std::string name = dir.File(c.name);
    { std::ofstream(name) << "the old picture"; }
    const ino_t old = StateOf(name).Inode;
    {
      std::lock_guard<std::mutex> lock(GFlushLock);
      GFlushes.clear();
    }
    const std::string text(100000, char('p' + n++));
    ASSERT_EQ(Save(name, text), "");
    EXPECT_NE(StateOf(name).Inode, old);  // replaced by a new copy
    EXPECT_EQ(qtest::ReadFile(name), text);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
              1);

    std::lock_guard<std::mutex> lock(GFlushLock);
    ASSERT_EQ(GFlushes.size(), 1u);
    // Flushed whole, under its own name in the same folder: before the rename.
    EXPECT_EQ(GFlushes[0].Size, int64_t(text.size()));
    EXPECT_EQ(GFlushes[0].Name.rfind(dir.File(c.copy), 0), 0u) << GFlushes[0].Name;
    EXPECT_NE(GFlushes[0].Name, name);
  }
}

// A file's extended attributes, name to value.
std::map<std::string, std::string> AttributesOf(const std::string &Name) {
  std::map<std::string, std::string> attributes;
  char names[4096];
  const ssize_t n = llistxattr(Name.c_str(), names, sizeof names);
  EXPECT_GE(n, 0) << Name << ": " << SysErrorMessage(errno);
  for (ssize_t i = 0; i < n; i += ssize_t(strlen(names + i)) + 1) {
    char value[4096];
    const ssize_t size = lgetxattr(Name.c_str(), names + i, value, sizeof value);
    EXPECT_GE(size, 0) << names + i;
    attributes[names + i] = std::string(value, size_t(std::max<ssize_t>(size, 0)));
  }
  return attributes;
}

// A POSIX ACL in the kernel's attribute format: the owner and nobody may read
// and write, the owning group and others nothing.
std::string AclGivingNobodyReadWrite() {
  struct TEntry {
    uint16_t Tag, Permissions;
    uint32_t Id;
  };
  constexpr uint32_t kVersion = 2, kAnyone = ~0u;
  constexpr uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kMask = 0x10, kOthers = 0x20;
  const TEntry entries[] = {
      {kOwner, 6, kAnyone}, {kUser, 6, kNobody}, {kOwningGroup, 0, kAnyone}, {kMask, 6, kAnyone}, {kOthers, 0, kAnyone}};
  std::string acl(reinterpret_cast<const char *>(&kVersion), sizeof kVersion);
  acl.append(reinterpret_cast<const char *>(entries), sizeof entries);
  return acl;
}

// What nobody may open a file for: "r", "w", "rw" or "".
std::string NobodysAccess(const std::string &Name) {
  return RunAs(svNobody, [&] {
    std::string access;
    for (const auto &[flags, letter] : {std::pair{O_RDONLY, "r"}, std::pair{O_WRONLY, "w"}}) {
      const int fd = open(Name.c_str(), flags | O_NOFOLLOW);
      if (fd >= 0) access += letter;
      if (fd >= 0) close(fd);
    }
    return access;
  });
}

// While a file is saved, its new copy lets no one in whom the file keeps out,
// and once saved it keeps the file's attributes, its ACL among them; an
// attribute that cannot be given to a new copy has the file written in place.
TEST(WriteFileWhole, TheCopyIsNoMoreOpenThanTheFileAndKeepsItsAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user (nobody) needs root; this run is uid " << geteuid();
  qtest::TempDir dir;
  {
    const std::string probe = dir.File("probe");
    { std::ofstream(probe) << ""; }
    const std::string acl = AclGivingNobodyReadWrite();
    if (setxattr(probe.c_str(), "user.quillon.probe", "1", 1, 0) != 0 ||
        setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "the file system of " << dir.Path() << " keeps no user attributes or ACLs ("
                   << SysErrorMessage(errno) << "); point TMPDIR at one that does";
    unlink(probe.c_str());
  }
  // A new copy made under the usual umask would be open to others.
  struct TUmask {
    const mode_t Before = umask(022);
    ~TUmask() { umask(Before); }
  } usual_umask;

  const std::string acl = AclGivingNobodyReadWrite();
  const struct {
    const char *what;
    const char *attribute;  // set on the file before the save (nullptr: none)
    std::string value;
    bool folder_default_acl;  // the folder's default ACL gives nobody read-write
    const char *refused;      // the attribute a new copy cannot be given
    bool renamed;             // a new copy takes the name; otherwise the file is written in place
  } cases[] = {
      {"a private file", nullptr, "", false, nullptr, true},
      {"an ACL that lets nobody read and write", "system.posix_acl_access", acl, false, nullptr, true},
      {"a user attribute", "user.quillon.origin", "camera 7", false, nullptr, true},
      {"a private file in a folder whose default ACL lets nobody in", nullptr, "", true, nullptr, true},
      {"a user attribute that cannot be copied", "user.quillon.origin", "camera 7", false, "user.quillon.origin",
       false},
      {"an ACL that cannot be copied", "system.posix_acl_access", acl, false, "system.posix_acl_access", false},
      {"a security label that cannot be copied", "security.quillon", "label", false, "security.quillon", true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.File("f" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.folder_default_acl) {
      ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
          << SysErrorMessage(errno);
    }
    const std::string name = folder + "/picture.gif";
    { std::ofstream(name) << "the old picture"; }
    removexattr(name.c_str(), "system.posix_acl_access");  // what the folder's default gave it
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    if (c.attribute && setxattr(name.c_str(), c.attribute, c.value.data(), c.value.size(), 0) != 0) {
      // A security label takes CAP_SYS_ADMIN, which a container may withhold.
      std::cerr << "case left out: cannot set " << c.attribute << " here (" << SysErrorMessage(errno) << ")\n";
      continue;
    }
    const TFileState before = StateOf(name);
    const std::string access_before = NobodysAccess(name);
    const auto attributes_before = AttributesOf(name);

    // Halfway through the write, nobody may do no more with any file in the
    // folder than with the old one, and the copy's mode gives no more away.
    std::vector<std::string> seen;
    GRefusedAttribute = c.refused ? c.refused : "";
    try {
      WriteFileWhole(name, [&](TStream &Stream) {
        Stream.WriteBuffer("the new", 7);
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
          const std::string path = entry.path().string();
          seen.push_back(path);
          const std::string access = NobodysAccess(path);
          EXPECT_TRUE(access.empty() || access == access_before) << path << ": nobody may open it for " << access;
          EXPECT_EQ(StateOf(path).Mode & ~before.Mode, 0u) << path;
        }
        Stream.WriteBuffer(" picture", 8);
      });
    } catch (const Exception &e) {
      ADD_FAILURE() << e.Message();
    }
    GRefusedAttribute.clear();
    EXPECT_FALSE(seen.empty());

    const TFileState after = StateOf(name);
    EXPECT_EQ(after.Inode != before.Inode, c.renamed);
    EXPECT_EQ(after.Mode, before.Mode);
    EXPECT_EQ(after.Owner, before.Owner);
    EXPECT_EQ(after.Group, before.Group);
    EXPECT_EQ(NobodysAccess(name), access_before);
    // Every attribute stays, but a security label the copy could not take.
    auto attributes_expected = attributes_before;
    if (c.renamed && c.refused) attributes_expected.erase(c.refused);
    EXPECT_EQ(AttributesOf(name), attributes_expected);
    EXPECT_EQ(qtest::ReadFile(name), "the new picture");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
}

// The checks and the rename act on the folder the save began in: a folder
// moved away meanwhile, or replaced by a link to another, is not followed.
TEST(WriteFileWhole, AFolderSwappedDuringTheSaveIsNotFollowed) {
  const struct {
    const char *what;
    bool link_in_its_place;  // a link to another folder takes the folder's old name
  } cases[] = {
      {"the folder moved away", false},
      {"the folder moved away and a link to another in its place", true},
  };
  qtest::TempDir dir;
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir.File("c" + std::to_string(n++));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    const std::string folder = base + "/pictures", moved = base + "/moved", other = base + "/other";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    { std::ofstream(folder + "/picture.gif") << "the old picture"; }
    { std::ofstream(other + "/picture.gif") << "another picture"; }

    EXPECT_EQ(Save(folder + "/picture.gif",
                   [&](TStream &Stream) {
                     Stream.WriteBuffer("the new", 7);
                     ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
                     if (c.link_in_its_place) {
                       ASSERT_EQ(symlink(other.c_str(), folder.c_str()), 0);
                     }
                     Stream.WriteBuffer(" picture", 8);
                   }),
              "");
    EXPECT_EQ(qtest::ReadFile(moved + "/picture.gif"), "the new picture");
    EXPECT_EQ(qtest::ReadFile(other + "/picture.gif"), "another picture");
    for (const std::string &f : {moved, other}) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f), std::filesystem::directory_iterator()), 1) << f;
    }
  }
}

}  // namespace

#include "Classes.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace quillon {
inline namespace Classes {

std::string TObject::ClassName() const {
  const char *mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> dem(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && dem ? dem.get() : mangled;
  size_t p = name.rfind("::");
  return p == std::string::npos ? name : name.substr(p + 2);
}

// ---------------------------------------------------------------------------
// TPersistent

void TPersistent::Assign(TPersistent *Source) {
  if (Source)
    Source->AssignTo(this);
  else
    throw EConvertError("Cannot assign a %s to a %s.", "nil", ClassName());
}

void TPersistent::AssignTo(TPersistent *Dest) {
  throw EConvertError("Cannot assign a %s to a %s.", ClassName(), Dest ? Dest->ClassName() : std::string("nil"));
}

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void *Buffer, int64_t Count) {
  auto *p = static_cast<uint8_t *>(Buffer);
  while (Count > 0) {
    const int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void *Buffer, int64_t Count) {
  auto *p = static_cast<const uint8_t *>(Buffer);
  while (Count > 0) {
    const int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream *Source, int64_t Count) {
  if (Count == 0) {
    Source->SetPosition(0);
    Count = Source->Size();
  }
  if (Count <= 0) return 0;
  constexpr int64_t kChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(std::min(Count, kChunk))]);
  int64_t left = Count;
  while (left > 0) {
    const int64_t n = std::min(left, kChunk);
    Source->ReadBuffer(buf.get(), n);
    WriteBuffer(buf.get(), n);
    left -= n;
  }
  return Count;
}

// ---------------------------------------------------------------------------
// TCustomMemoryStream

void TCustomMemoryStream::SetPointer(void *Ptr, int64_t Size) {
  FMemory = Ptr;
  FSize = Size < 0 ? 0 : Size;
}

int64_t TCustomMemoryStream::Read(void *Buffer, int64_t Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, static_cast<const uint8_t *>(FMemory) + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Write(const void *Buffer, int64_t Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(static_cast<uint8_t *>(FMemory) + FPosition, Buffer, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
  if ((Offset > 0 && base > INT64_MAX - Offset) || base + Offset < 0) return -1;
  FPosition = base + Offset;
  return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream *Stream) {
  if (FSize > 0) Stream->WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const std::string &FileName) {
  TFileStream f(FileName, fmCreate);
  SaveToStream(&f);
}

// ---------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  if (NewCapacity < 0) NewCapacity = 0;
  if (NewCapacity == FCapacity) return;
  if (NewCapacity == 0) {
    std::free(FMemory);
    FMemory = nullptr;
  } else {
    if (static_cast<uint64_t>(NewCapacity) > SIZE_MAX) throw EOutOfMemory("Out of memory while expanding memory stream");
    void *p = std::realloc(FMemory, static_cast<size_t>(NewCapacity));
    if (!p) throw EOutOfMemory("Out of memory while expanding memory stream");
    FMemory = p;
  }
  FCapacity = NewCapacity;
  if (FSize > FCapacity) FSize = FCapacity;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  if (NewSize > FCapacity) {
    // Grow geometrically so that a run of small writes stays linear.
    int64_t cap = FCapacity < 8192 ? 8192 : FCapacity;
    while (cap < NewSize) cap = cap > INT64_MAX / 2 ? NewSize : cap * 2;
    SetCapacity(cap);
  }
  FSize = NewSize;
  if (FPosition > NewSize) FPosition = NewSize;
}

int64_t TMemoryStream::Write(const void *Buffer, int64_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  if (FPosition > INT64_MAX - Count) return 0;
  const int64_t end = FPosition + Count;
  if (end > FSize) {
    const int64_t pos = FPosition;
    const int64_t old = FSize;
    SetSize(end);
    // A gap left by seeking beyond the end reads as zeros.
    if (pos > old) std::memset(static_cast<uint8_t *>(FMemory) + old, 0, static_cast<size_t>(pos - old));
    FPosition = pos;
  }
  std::memcpy(static_cast<uint8_t *>(FMemory) + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  FSize = 0;
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream *Stream) {
  Stream->SetPosition(0);
  const int64_t n = Stream->Size();
  SetSize(n);
  if (n > 0) Stream->ReadBuffer(FMemory, n);
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string &FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

// ---------------------------------------------------------------------------
// THandleStream / TFileStream

int64_t THandleStream::Read(void *Buffer, int64_t Count) {
  auto *p = static_cast<uint8_t *>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30));
    const ssize_t n = ::read(FHandle, p + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FLastError = errno;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void *Buffer, int64_t Count) {
  auto *p = static_cast<const uint8_t *>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30));
    const ssize_t n = ::write(FHandle, p + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FLastError = errno;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  return ::lseek(FHandle, Offset, whence);
}

int64_t THandleStream::Size() {
  struct stat st;
  if (::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return TStream::Size();
}

void THandleStream::SetSize(int64_t NewSize) {
  Seek(NewSize, soBeginning);
  if (::ftruncate(FHandle, NewSize) != 0) RaiseLastOSError();
}

bool THandleStream::TryLockExclusive() {
  int r;
  do {
    r = ::flock(FHandle, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  RaiseLastOSError();
}

static int OpenFile(const std::string &FileName, uint16_t Mode) {
  int flags = O_CLOEXEC;
  if ((Mode & 0xFF00) == fmCreate) {
    flags |= O_RDWR | O_CREAT | ((Mode & fmExclusive) ? O_EXCL : O_TRUNC);
    if (Mode & fmNoFollow) flags |= O_NOFOLLOW;
  } else {
    switch (Mode & 3) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  int fd;
  do {
    fd = ::open(FileName.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

TFileStream::TFileStream(const std::string &AFileName, uint16_t Mode)
    : THandleStream(OpenFile(AFileName, Mode)), FFileName(AFileName) {
  if (FHandle < 0) {
    const int error = errno;
    const std::string why = SysErrorMessage(error);
    if ((Mode & 0xFF00) == fmCreate) {
      EFCreateError e("Cannot create file \"%s\". %s", AFileName, why);
      e.ErrorCode = error;
      throw e;
    }
    EFOpenError e("Cannot open file \"%s\". %s", AFileName, why);
    e.ErrorCode = error;
    throw e;
  }
  struct stat st;
  if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    EFOpenError e("Cannot open file \"%s\". %s", AFileName, SysErrorMessage(EISDIR));
    e.ErrorCode = EISDIR;
    throw e;
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

// ---------------------------------------------------------------------------
// Writing a file whole

namespace {

[[noreturn]] void RaiseWriteError(const std::string &FileName, int Error) {
  throw EWriteError("Cannot write file \"%s\". %s", FileName, SysErrorMessage(Error ? Error : EIO));
}

void WriteInPlace(const std::string &FileName, const std::function<void(TStream &Stream)> &Write) {
  TFileStream stream(FileName, fmCreate);
  try {
    Write(stream);
  } catch (const EWriteError &) {
    if (stream.LastError()) RaiseWriteError(FileName, stream.LastError());
    throw;
  }
}

// A descriptor closed when it goes out of scope.
class TDescriptor {
 public:
  explicit TDescriptor(int Handle = -1) : FHandle(Handle) {}
  ~TDescriptor() {
    if (FHandle >= 0) ::close(FHandle);
  }
  TDescriptor(const TDescriptor &) = delete;
  TDescriptor &operator=(const TDescriptor &) = delete;
  int Get() const { return FHandle; }
  void Reset(int Handle = -1) {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = Handle;
  }

 private:
  int FHandle;
};

int OpenAt(int Folder, const std::string &Name, int Flags, mode_t Mode = 0) {
  int fd;
  do {
    fd = ::openat(Folder, Name.c_str(), Flags | O_CLOEXEC, Mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names of an open file's extended attributes; false when they cannot
// be read. A file system without them gives none.
bool AttributeNames(int File, std::vector<std::string> &Names) {
  Names.clear();
  std::vector<char> list;
  for (;;) {
    ssize_t n = ::flistxattr(File, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    list.resize(size_t(n));
    n = n ? ::flistxattr(File, list.data(), list.size()) : 0;
    if (n >= 0) {
      list.resize(size_t(n));
      break;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  for (size_t i = 0; i < list.size();) {
    const size_t length = ::strnlen(list.data() + i, list.size() - i);
    Names.emplace_back(list.data() + i, length);
    i += length + 1;
  }
  return true;
}

// One extended attribute's value; false with errno when it cannot be read.
bool AttributeValue(int File, const std::string &Name, std::vector<char> &Value) {
  for (;;) {
    ssize_t n = ::fgetxattr(File, Name.c_str(), nullptr, 0);
    if (n < 0) return false;
    Value.resize(size_t(n));
    n = n ? ::fgetxattr(File, Name.c_str(), Value.data(), Value.size()) : 0;
    if (n >= 0) {
      Value.resize(size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// Gives To the extended attributes of From, its access ACL among them, and
// takes from To those that From lacks (an ACL the folder's default gave the
// new file): false when one of them cannot be. A security label is the
// system's to give: one that cannot be copied or taken away is left as it is.
bool CopyAttributes(int From, int To) {
  std::vector<std::string> names, present;
  if (!AttributeNames(From, names) || !AttributeNames(To, present)) return false;
  const auto label = [](const std::string &Name) { return Name.rfind("security.", 0) == 0; };
  for (const std::string &name : present) {
    if (label(name) || std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (::fremovexattr(To, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  std::vector<char> value;
  for (const std::string &name : names) {
    if (!AttributeValue(From, name, value)) {
      if (errno == ENODATA || label(name)) continue;  // ENODATA: removed since the list was read
      return false;
    }
    if (::fsetxattr(To, name.c_str(), value.data(), value.size(), 0) != 0 && !label(name)) return false;
  }
  return true;
}

}  // namespace

void WriteFileWhole(const std::string &FileName, const std::function<void(TStream &Stream)> &Write) {
  // The file that is replaced: the name itself, or the file a link leads to
  // (the link stays).
  std::string target = FileName;
  struct stat st;
  bool exists = ::stat(FileName.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(FileName, Write);
  struct stat lst;
  if (::lstat(FileName.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (!exists) return WriteInPlace(FileName, Write);
    std::unique_ptr<char, void (*)(void *)> real(::realpath(FileName.c_str(), nullptr), std::free);
    if (!real) return WriteInPlace(FileName, Write);
    target = real.get();
  }

  // From here on every check, the new copy and the rename go through one
  // descriptor of the folder: a folder moved or swapped for a link meanwhile
  // is not followed.
  const size_t slash = target.rfind('/');
  const std::string folder_name = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  TDescriptor folder(OpenAt(AT_FDCWD, folder_name, O_PATH | O_DIRECTORY));
  if (folder.Get() < 0) return WriteInPlace(FileName, Write);

  // The file that is replaced, open for reading its attributes: the one the
  // checks were made on, never a link or other file put in its place.
  TDescriptor old;
  struct stat named;
  exists = ::fstatat(folder.Get(), base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (!S_ISREG(named.st_mode)) return WriteInPlace(FileName, Write);
    // A file that an open for writing would refuse is refused as that open
    // refuses it, with its reason. The check uses the effective ids, as the
    // open does: access() alone would answer for the real ones.
    if (::faccessat(folder.Get(), base.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return WriteInPlace(FileName, Write);
    // Open for reading its attributes; a file its owner may write but not
    // read is opened for writing instead, which leaves it as it is.
    constexpr int kOldFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    old.Reset(OpenAt(folder.Get(), base, O_RDONLY | kOldFlags));
    if (old.Get() < 0 && errno == EACCES) old.Reset(OpenAt(folder.Get(), base, O_WRONLY | kOldFlags));
    if (old.Get() < 0 || ::fstat(old.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev ||
        st.st_ino != named.st_ino)
      return WriteInPlace(FileName, Write);
    // A new file renamed over another user's file would take it over, and
    // over a file with more names would part it from the others: such files
    // are written in place.
    if (st.st_uid != ::geteuid() || st.st_nlink != 1) return WriteInPlace(FileName, Write);
  }

  // The copy that replaces a file is open to its owner alone until it has
  // the old file's group, attributes and mode; a new name gets what any new
  // file gets (0666 less the umask, or the folder's default ACL), which is
  // no more than it has once saved.
  // The copy is named after the file; a name too long for that (the folder
  // takes names up to NAME_MAX bytes, the copy's adds about 20) gets a short
  // fixed one instead.
  static std::atomic<uint32_t> serial{0};
  std::string temp;
  int fd = -1;
  bool short_name = false;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    const uint64_t salt = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ serial++;
    const auto random = static_cast<unsigned long long>(salt & 0xFFFFFF);
    temp = short_name ? Format(".quillon-save.%u.%06llx.tmp", unsigned(getpid()), random)
                      : Format(".%s.%u.%06llx.tmp", base, unsigned(getpid()), random);
    fd = OpenAt(folder.Get(), temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, exists ? 0600 : 0666);
    if (fd < 0 && errno == ENAMETOOLONG && !short_name) {
      short_name = true;
      continue;
    }
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A folder where no new file may be made can still hold a file that may
    // be written.
    if (errno == EACCES || errno == EPERM) return WriteInPlace(FileName, Write);
    throw EFCreateError("Cannot create file \"%s\". %s", FileName, SysErrorMessage(errno));
  }
  const auto discard = [&] {
    ::close(fd);
    ::unlinkat(folder.Get(), temp.c_str(), 0);
  };
  // The new file keeps the old one's group, which its owner may give it
  // unless the owner is not in that group, and its extended attributes: where
  // one of them cannot be given, the file is written in place.
  if (exists) {
    struct stat temp_st;
    if (::fstat(fd, &temp_st) != 0 ||
        (temp_st.st_gid != st.st_gid && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) ||
        !CopyAttributes(old.Get(), fd)) {
      discard();
      return WriteInPlace(FileName, Write);
    }
    old.Reset();
  }

  int error = 0;
  try {
    THandleStream stream(fd);
    try {
      Write(stream);
    } catch (const EWriteError &) {
      if (!stream.LastError()) throw;
      error = stream.LastError();
    }
  } catch (...) {
    discard();
    throw;
  }
  // The replaced file's permissions stay, set-ID bits included: they come
  // after the group (a change of group clears them) and after the write.
  if (!error && exists && ::fchmod(fd, st.st_mode & 07777) != 0) error = errno;
  // On the disk before it takes the name: a crash right after the rename
  // must find the whole new file there, not an empty one.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::renameat(folder.Get(), temp.c_str(), folder.Get(), base.c_str()) != 0) error = errno;
  if (error) {
    ::unlinkat(folder.Get(), temp.c_str(), 0);
    RaiseWriteError(FileName, error);
  }
}

// ---------------------------------------------------------------------------
// TStringList

void TStringList::CheckIndex(int Index, bool AllowEnd) const {
  if (Index < 0 || Index > Count() || (!AllowEnd && Index == Count()))
    throw EListError("List index out of bounds (%d)", Index);
}

int TStringList::Compare(const std::string &A, const std::string &B) const {
  if (FCaseSensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return CompareText(A, B);
}

// Binary search in a sorted list: true when found; Index is the match or
// the place to insert.
bool TStringList::Find(const std::string &S, int &Index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = Compare(FItems[static_cast<size_t>(mid)].S, S);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        if (FDuplicates != dupAccept) lo = mid;
      }
    }
  }
  Index = lo;
  return found;
}

int TStringList::Add(const std::string &S) { return AddObject(S, nullptr); }

int TStringList::AddObject(const std::string &S, void *AObject) {
  int idx = Count();
  if (FSorted) {
    if (Find(S, idx)) {
      if (FDuplicates == dupIgnore) return idx;
      if (FDuplicates == dupError) throw EListError("String list does not allow duplicates");
    }
  }
  FItems.insert(FItems.begin() + idx, Item{S, AObject});
  return idx;
}

void TStringList::Insert(int Index, const std::string &S) {
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  CheckIndex(Index, true);
  FItems.insert(FItems.begin() + Index, Item{S, nullptr});
}

void TStringList::Delete(int Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
}

void TStringList::Clear() { FItems.clear(); }

void TStringList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(FItems[static_cast<size_t>(Index1)], FItems[static_cast<size_t>(Index2)]);
}

void TStringList::AddStrings(const TStringList &Strings) {
  for (const Item &it : Strings.FItems) AddObject(it.S, it.Obj);
}

void TStringList::Assign(TPersistent *Source) {
  if (auto *src = dynamic_cast<TStringList *>(Source)) {
    if (src != this) FItems = src->FItems;
    return;
  }
  TPersistent::Assign(Source);
}

const std::string &TStringList::Strings(int Index) const {
  CheckIndex(Index);
  return FItems[static_cast<size_t>(Index)].S;
}

void TStringList::SetStrings(int Index, const std::string &S) {
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  CheckIndex(Index);
  FItems[static_cast<size_t>(Index)].S = S;
}

void *TStringList::Objects(int Index) const {
  CheckIndex(Index);
  return FItems[static_cast<size_t>(Index)].Obj;
}

void TStringList::SetObjects(int Index, void *AObject) {
  CheckIndex(Index);
  FItems[static_cast<size_t>(Index)].Obj = AObject;
}

int TStringList::IndexOf(const std::string &S) const {
  if (FSorted) {
    int idx;
    return Find(S, idx) ? idx : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(FItems[static_cast<size_t>(i)].S, S) == 0) return i;
  return -1;
}

std::string TStringList::Names(int Index) const {
  const std::string &s = Strings(Index);
  size_t p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string &s = Strings(Index);
  size_t p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(const std::string &Name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string &s = FItems[static_cast<size_t>(i)].S;
    size_t p = s.find('=');
    if (p != std::string::npos && Compare(s.substr(0, p), Name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(const std::string &Name) const {
  int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string &Name, const std::string &Value) {
  int i = IndexOfName(Name);
  if (Value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i < 0) {
    Add(Name + "=" + Value);
  } else {
    FItems[static_cast<size_t>(i)].S = Name + "=" + Value;
  }
}

std::string TStringList::Text() const {
  std::string r;
  for (const Item &it : FItems) {
    r += it.S;
    r += FLineBreak;
  }
  return r;
}

void TStringList::SetText(const std::string &Value) {
  Clear();
  size_t start = 0;
  const size_t n = Value.size();
  while (start < n) {
    size_t e = start;
    while (e < n && Value[e] != '\n' && Value[e] != '\r') ++e;
    Add(Value.substr(start, e - start));
    if (e < n && Value[e] == '\r') ++e;
    if (e < n && Value[e] == '\n') ++e;
    start = e;
  }
}

void TStringList::SetSorted(bool Value) {
  if (Value && !FSorted) Sort();
  FSorted = Value;
}

void TStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const Item &a, const Item &b) { return Compare(a.S, b.S) < 0; });
}

void TStringList::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  if (FSorted) Sort();
}

void TStringList::LoadFromStream(TStream *Stream) {
  const int64_t pos = Stream->Position();
  const int64_t size = Stream->Size() - pos;
  std::string buf;
  if (size > 0) {
    buf.resize(static_cast<size_t>(size));
    buf.resize(static_cast<size_t>(Stream->Read(buf.data(), size)));
  }
  // A UTF-8 byte-order mark is not part of the text.
  if (buf.compare(0, 3, "\xEF\xBB\xBF") == 0) buf.erase(0, 3);
  SetText(buf);
}

void TStringList::SaveToStream(TStream *Stream) const {
  const std::string t = Text();
  Stream->WriteBuffer(t.data(), static_cast<int64_t>(t.size()));
}

void TStringList::LoadFromFile(const std::string &FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

void TStringList::SaveToFile(const std::string &FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(&f);
}

}  // namespace Classes
}  // namespace quillon

// ---------------------------------------------------------------------------
// Main-thread queue

namespace quillon {
inline namespace Classes {
namespace {

struct TSyncItem {
  TThreadMethod Method;
  const void *Owner = nullptr;
  bool Synchronous = false;
  bool Done = false;  // synchronous items: set under SyncLock when run
  std::exception_ptr Error;
};

std::atomic<uint32_t> GMainThreadID{0};

// SyncLock guards the queue, the Done flags and the finished flags that
// main-thread waiters look at. MainWake wakes the main thread (work queued
// or a thread ended); SyncDone wakes synchronising threads and non-main
// WaitFor callers.
//
// These live until the process ends and are never destroyed: a thread that
// frees itself may still be on its way out while the process exits.
std::mutex &SyncLock = *new std::mutex;
std::condition_variable &MainWake = *new std::condition_variable;
std::condition_variable &SyncDone = *new std::condition_variable;
std::deque<TSyncItem *> &SyncQueue = *new std::deque<TSyncItem *>;  // owns the queued (asynchronous) items

std::mutex &HookLock = *new std::mutex;
std::function<void()> &WakeHook = *new std::function<void()>;
std::function<void()> &MessagePump = *new std::function<void()>;

std::mutex TermLock;
std::vector<std::function<bool()>> TermProcs;

// The thread that runs static initialisation is the process's main thread.
const bool GMainThreadInit = (SetMainThread(), true);

void WakeMain() {
  MainWake.notify_all();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(HookLock);
    hook = WakeHook;
  }
  if (hook) hook();
}

}  // namespace

uint32_t MainThreadID() { return GMainThreadID.load(std::memory_order_acquire); }
bool IsMainThread() { return GetCurrentThreadId() == MainThreadID(); }
void SetMainThread() { GMainThreadID.store(GetCurrentThreadId(), std::memory_order_release); }

void SetWakeMainThread(std::function<void()> Hook) {
  std::lock_guard<std::mutex> lk(HookLock);
  WakeHook = std::move(Hook);
}

void SetMessagePump(std::function<void()> Pump) {
  std::lock_guard<std::mutex> lk(HookLock);
  MessagePump = std::move(Pump);
}

void ProcessMessages() {
  if (!IsMainThread()) return;
  std::function<void()> pump;
  {
    std::lock_guard<std::mutex> lk(HookLock);
    pump = MessagePump;
  }
  if (pump) pump();
  while (CheckSynchronize(0)) {
  }
}

bool CheckSynchronize(uint32_t Timeout) {
  (void)GMainThreadInit;
  if (!IsMainThread())
    throw EThread("CheckSynchronize called from thread $%x, which is NOT the main thread.", GetCurrentThreadId());
  std::unique_lock<std::mutex> lk(SyncLock);
  if (SyncQueue.empty() && Timeout > 0) {
    if (Timeout == 0xFFFFFFFFu)
      MainWake.wait(lk, [] { return !SyncQueue.empty(); });
    else
      MainWake.wait_for(lk, std::chrono::milliseconds(Timeout), [] { return !SyncQueue.empty(); });
  }
  // Only what is waiting now: a call that queues more does not keep us here.
  size_t n = SyncQueue.size();
  if (n == 0) return false;
  std::exception_ptr firstError;
  while (n-- > 0 && !SyncQueue.empty()) {
    TSyncItem *item = SyncQueue.front();
    SyncQueue.pop_front();
    lk.unlock();
    if (item->Synchronous) {
      try {
        item->Method();
      } catch (...) {
        item->Error = std::current_exception();
      }
      lk.lock();
      item->Done = true;  // the waiter owns the item and may free it from now on
      SyncDone.notify_all();
    } else {
      std::unique_ptr<TSyncItem> owned(item);
      try {
        owned->Method();
      } catch (...) {
        if (!firstError) firstError = std::current_exception();
      }
      owned.reset();
      lk.lock();
    }
  }
  lk.unlock();
  if (firstError) std::rethrow_exception(firstError);
  return true;
}

bool WaitForMainThreadWork(uint32_t Timeout, const std::function<bool()> &Ready) {
  if (!IsMainThread())
    throw EThread("WaitForMainThreadWork called from thread $%x, which is NOT the main thread.",
                  GetCurrentThreadId());
  std::unique_lock<std::mutex> lk(SyncLock);
  auto done = [&] { return !SyncQueue.empty() || Ready(); };
  if (Timeout == 0xFFFFFFFFu)
    MainWake.wait(lk, done);
  else
    MainWake.wait_for(lk, std::chrono::milliseconds(Timeout), done);
  return !SyncQueue.empty();
}

void WakeMainThreadWaits() {
  // Under the lock: a waiter between testing its condition and sleeping
  // cannot miss it.
  std::lock_guard<std::mutex> lk(SyncLock);
  MainWake.notify_all();
}

void RemoveQueuedEvents(const void *Owner) {
  std::vector<std::unique_ptr<TSyncItem>> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lk(SyncLock);
  for (auto it = SyncQueue.begin(); it != SyncQueue.end();) {
    if (!(*it)->Synchronous && (*it)->Owner == Owner) {
      dropped.emplace_back(*it);
      it = SyncQueue.erase(it);
    } else {
      ++it;
    }
  }
}

void AddTerminateProc(std::function<bool()> Proc) {
  std::lock_guard<std::mutex> lk(TermLock);
  TermProcs.push_back(std::move(Proc));
}

bool CallTerminateProcs() {
  std::vector<std::function<bool()>> procs;
  {
    std::lock_guard<std::mutex> lk(TermLock);
    procs.swap(TermProcs);
  }
  bool ok = true;
  for (auto &p : procs)
    if (p && !p()) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------
// Message-only windows

struct TMsgWindow {
  TWndMethod Method;
};

namespace {
std::mutex &WindowLock = *new std::mutex;
std::vector<TMsgWindow *> &Windows = *new std::vector<TMsgWindow *>;  // the live ones

bool IsLiveWindow(HWND Wnd) { return std::find(Windows.begin(), Windows.end(), Wnd) != Windows.end(); }
}  // namespace

HWND AllocateHWnd(TWndMethod Method) {
  auto *w = new TMsgWindow{std::move(Method)};
  std::lock_guard<std::mutex> lk(WindowLock);
  Windows.push_back(w);
  return w;
}

void DeallocateHWnd(HWND Wnd) {
  {
    std::lock_guard<std::mutex> lk(WindowLock);
    auto it = std::find(Windows.begin(), Windows.end(), Wnd);
    if (it == Windows.end()) return;
    Windows.erase(it);
  }
  RemoveQueuedEvents(Wnd);
  delete Wnd;
}

bool PostMessage(HWND Wnd, uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  {
    std::lock_guard<std::mutex> lk(WindowLock);
    if (!IsLiveWindow(Wnd)) return false;
  }
  auto item = std::make_unique<TSyncItem>();
  item->Owner = Wnd;
  item->Method = [Wnd, Msg, WParam, LParam] {
    TWndMethod method;
    {
      std::lock_guard<std::mutex> lk(WindowLock);
      if (!IsLiveWindow(Wnd)) return;
      method = Wnd->Method;
    }
    if (!method || Msg == WM_QUIT) return;
    TMessage m{Msg, WParam, LParam, 0};
    method(m);
  };
  {
    std::lock_guard<std::mutex> lk(SyncLock);
    SyncQueue.push_back(item.release());
  }
  WakeMain();
  return true;
}

// ---------------------------------------------------------------------------
// TThread

TThread::TThread() = default;

TThread::~TThread() {
  if (FHandle.joinable() && FHandle.get_id() == std::this_thread::get_id()) {
    // Freed by its own thread (FreeOnTerminate): nothing left to wait for.
    FHandle.detach();
  } else if (FStarted) {
    Terminate();
    WaitForEnd();
  }
  RemoveQueuedEvents(this);
}

void TThread::Start() {
  if (FStarted) throw EThread("Cannot call Start on a running or suspended thread");
  // The new thread waits for FJoinLock before it runs, so it cannot end (and
  // free itself) before FHandle is set; after the lock is released, Start
  // does not touch the object again.
  std::unique_lock<std::mutex> lk(FJoinLock);
  FStarted = true;
  try {
    FHandle = std::thread(&TThread::ThreadProc, this);
  } catch (const std::system_error &e) {
    FStarted = false;
    throw EThread("Thread creation error: %s", e.what());
  }
}

void TThread::Terminate() { FTerminated.store(true, std::memory_order_release); }

void TThread::DoTerminate() {
  if (FOnTerminate) Synchronize(this, [this] { FOnTerminate(this); });
}

void TThread::ThreadProc(TThread *Self) {
  { std::lock_guard<std::mutex> gate(Self->FJoinLock); }
  Self->FThreadID.store(GetCurrentThreadId());
  try {
    if (!Self->Terminated()) Self->Execute();
  } catch (...) {
    Self->FFatalException = std::current_exception();
  }
  const bool freeIt = Self->FFreeOnTerminate.load();
  try {
    Self->DoTerminate();
  } catch (...) {
    if (!Self->FFatalException) Self->FFatalException = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lk(SyncLock);
    Self->FFinished.store(true, std::memory_order_release);
    SyncDone.notify_all();
    MainWake.notify_all();
  }
  if (freeIt) delete Self;
}

int TThread::WaitFor() {
  if (!FStarted) return FReturnValue;
  if (FFreeOnTerminate.load()) throw EThread("Cannot call WaitFor on a thread that frees itself");
  if (FHandle.get_id() == std::this_thread::get_id()) throw EThread("A thread cannot wait for itself");
  WaitForEnd();
  return FReturnValue;
}

void TThread::WaitForEnd() {
  if (IsMainThread()) {
    std::unique_lock<std::mutex> lk(SyncLock);
    while (!Finished()) {
      if (!SyncQueue.empty()) {
        lk.unlock();
        CheckSynchronize(0);
        lk.lock();
        continue;
      }
      MainWake.wait(lk);
    }
  } else {
    std::unique_lock<std::mutex> lk(SyncLock);
    SyncDone.wait(lk, [this] { return Finished(); });
  }
  {
    std::lock_guard<std::mutex> lk(FJoinLock);
    if (FHandle.joinable()) FHandle.join();
  }
}

void TThread::Synchronize(TThread *AThread, const TThreadMethod &Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  TSyncItem item;
  item.Method = Method;
  item.Owner = AThread;
  item.Synchronous = true;
  {
    std::lock_guard<std::mutex> lk(SyncLock);
    SyncQueue.push_back(&item);
  }
  WakeMain();
  {
    std::unique_lock<std::mutex> lk(SyncLock);
    SyncDone.wait(lk, [&item] { return item.Done; });
  }
  if (item.Error) std::rethrow_exception(item.Error);
}

void TThread::Queue(TThread *AThread, TThreadMethod Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  auto item = std::make_unique<TSyncItem>();
  item->Method = std::move(Method);
  item->Owner = AThread;
  {
    std::lock_guard<std::mutex> lk(SyncLock);
    SyncQueue.push_back(item.release());
  }
  WakeMain();
}

}  // namespace Classes
}  // namespace quillon

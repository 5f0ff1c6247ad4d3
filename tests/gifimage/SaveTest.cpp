// Saving goes to the target stream in large writes, not one per block of
// the file, and the bytes are those the blocks write. A file is written
// whole or not at all.
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "GIFImage.h"
#include "TestSupport.h"

namespace {

using namespace quillon;

// A memory stream that counts the writes it is given.
struct TCountingStream : TMemoryStream {
  int Writes = 0;
  int64_t Write(const void *Buffer, int64_t Count) override {
    ++Writes;
    return TMemoryStream::Write(Buffer, Count);
  }
};

// Three frames of 300 x 200 random pixels: some 200 KB of file.
void AddNoiseFrames(TGIFImage &image) {
  std::mt19937 random(7);
  for (int f = 0; f < 3; ++f) {
    auto *frame = new TGIFSubImage(&image);
    image.Images().Append(frame);
    frame->SetBounds(0, 0, 300, 200);
    for (int i = 0; i < 256; ++i) frame->LocalColorMap().AppendColor(RGB(uint8_t(i), uint8_t(f), 0));
    for (int64_t i = 0; i < frame->DataSize(); ++i) frame->Data()[i] = uint8_t(random());
  }
}

std::string SaveError(TGIFImage &image, const std::string &name) {
  try {
    image.SaveToFile(name);
  } catch (const Exception &e) {
    return e.Message();
  }
  return "";
}

std::vector<std::string> FilesIn(const std::filesystem::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes past a size limit fail as they do on a full disk, with the system's
// reason ("File too large" here); the limit holds while the object lives.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t Bytes) {
    FOldSignal = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &FOld);
    rlimit limit = FOld;
    limit.rlim_cur = Bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldSignal);
  }

 private:
  rlimit FOld{};
  void (*FOldSignal)(int);
};

TEST(GIFSave, WritesGoOutInLargeBlocks) {
  TGIFImage image;
  AddNoiseFrames(image);
  TCountingStream saved;
  image.SaveToStream(saved);

  // The same bytes, block by block.
  TMemoryStream blocks;
  image.Header().SaveToStream(blocks);
  for (int f = 0; f < 3; ++f) image.Images().ImageAt(f)->SaveToStream(blocks);
  StreamWriteByte(blocks, ';');
  ASSERT_EQ(saved.Size(), blocks.Size());
  EXPECT_EQ(0, std::memcmp(saved.Memory(), blocks.Memory(), size_t(blocks.Size())));

  // Some 700 sub-blocks of image data, in writes of 64 KiB.
  ASSERT_GT(saved.Size(), 3 * 65536);
  EXPECT_LE(saved.Writes, saved.Size() / 65536 + 1);
}

TEST(GIFSave, AFailedSaveLeavesNoPartialFileAndSaysWhy) {
  qtest::TempDir dir;
  const std::string name = dir.File("clip_(new).gif");
  TGIFImage image;
  AddNoiseFrames(image);

  // The disk fills up half-way: the name stays free, no temporary file
  // remains, and the message names the file and the reason.
  {
    TFileSizeLimit full(64 * 1024);
    EXPECT_EQ(SaveError(image, name), "Cannot write file \"" + name + "\". " + SysErrorMessage(EFBIG));
  }
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{});

  // A file that was there before stays as it was.
  {
    std::ofstream(name) << "the old picture";
  }
  {
    TFileSizeLimit full(64 * 1024);
    EXPECT_NE(SaveError(image, name), "");
  }
  EXPECT_TRUE(qtest::ReadFile(name) == "the old picture");
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"clip_(new).gif"});

  // An image that cannot be saved keeps its own message, and writes nothing.
  TGIFImage empty;
  std::filesystem::remove(name);
  EXPECT_EQ(SaveError(empty, name), sUnsupportedVersion);
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{});

  // A save that succeeds puts the whole picture under the name, in place of
  // what was there, which keeps its permissions (ones no new file gets).
  {
    std::ofstream(name) << "the old picture";
  }
  namespace fs = std::filesystem;
  const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  fs::permissions(name, kept);
  EXPECT_EQ(SaveError(image, name), "");
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"clip_(new).gif"});
  TMemoryStream expected;
  image.SaveToStream(expected);
  const std::string whole(static_cast<const char *>(expected.Memory()), size_t(expected.Size()));
  EXPECT_TRUE(qtest::ReadFile(name) == whole);
  EXPECT_EQ(fs::status(name).permissions(), kept);

  // A new name gets the permissions any new file gets.
  const std::string fresh = dir.File("fresh.gif");
  EXPECT_EQ(SaveError(image, fresh), "");
  EXPECT_TRUE(qtest::ReadFile(fresh) == whole);
  std::ofstream(dir.File("plain")) << "x";
  EXPECT_EQ(fs::status(fresh).permissions(), fs::status(dir.File("plain")).permissions());
  EXPECT_NE(fs::status(fresh).permissions(), kept);
}

}  // namespace

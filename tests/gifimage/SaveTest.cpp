// Saving goes to the target stream in large writes, not one per block of
// the file, and the bytes are those the blocks write.
#include <cstring>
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

TEST(GIFSave, WritesGoOutInLargeBlocks) {
  TGIFImage image;
  std::mt19937 random(7);
  for (int f = 0; f < 3; ++f) {
    auto *frame = new TGIFSubImage(&image);
    image.Images().Append(frame);
    frame->SetBounds(0, 0, 300, 200);
    for (int i = 0; i < 256; ++i) frame->LocalColorMap().AppendColor(RGB(uint8_t(i), uint8_t(f), 0));
    for (int64_t i = 0; i < frame->DataSize(); ++i) frame->Data()[i] = uint8_t(random());
  }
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

}  // namespace

// Extension blocks: their bytes, the label and identifier registries, and
// the reading loop of a frame's extensions.
#include "GIFTestUtil.h"

namespace {

using namespace quillon;
using namespace giftest;

// Each test starts with a new image holding one frame without extensions. Tests feed raw blocks
// through Read and compare what Save writes, while Image.Warnings separates problems that are only
// reported from those that throw.
struct Extensions : ::testing::Test {
  TRecordingImage Image;
  TGIFSubImage *Frame = nullptr;

  void SetUp() override {
    Frame = new TGIFSubImage(&Image);
    Image.AddImage(Frame);
  }

  Bytes Save(TGIFExtension &Ext) {
    TMemoryStream s;
    Ext.SaveToStream(s);
    return Contents(s);
  }
  // Reads Data as the extensions of Frame; answers the position afterwards.
  int64_t Read(const Bytes &Data) {
    // The returned position shows how far the reading loop went, so a test can check that a byte
    // belonging to the next block was left unread.
    auto s = StreamOf(Data);
    Frame->Extensions().ReadFromStream(*s, Frame);
    return s->Position();
  }
  TGIFExtension *At(int i) { return Frame->Extensions().ExtensionAt(i); }
};

TEST_F(Extensions, LoopingExtensionBytes) {
  TGIFAppExtNSLoop loop(Frame);
  // The sub-block is length 3, id 1 and the loop count, low byte first. A buffer size of zero
  // writes no second sub-block.
  EXPECT_EQ(Save(loop), B({'!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({3, 1, 0, 0, 0}));
  loop.SetLoops(0x0102);
  loop.SetBufferSize(0x0A0B0C0D);
  // Loop count 0x0102 is written as 2, 1, and the buffer size adds a sub-block of length 5 and id
  // 2, also low byte first.
  EXPECT_EQ(Save(loop),
            B({'!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({3, 1, 2, 1, 5, 2, 0x0D, 0x0C, 0x0B, 0x0A, 0}));
}

TEST_F(Extensions, AnimExtsIdentifierReadsAsLoopingAndIsKept) {
  const Bytes data = B({'!', 0xFF, 11}) + Str("ANIMEXTS1.0") + B({3, 1, 5, 0, 0});
  // The 19 bytes of the extension are consumed and the trailer after them is not.
  EXPECT_EQ(Read(data + B({';'})), int64_t(data.size()));
  ASSERT_EQ(Frame->Extensions().ItemCount(), 1);
  auto *loop = dynamic_cast<TGIFAppExtNSLoop *>(At(0));
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->Loops(), 5);
  EXPECT_EQ(Save(*loop), data);
}

TEST_F(Extensions, UnknownApplicationExtensionRoundTripsByteForByte) {
  // Three sub-blocks of 4, 255 and 1 bytes; the last number in this line is already the length
  // byte of the second, the longest a sub-block can be.
  Bytes data = B({'!', 0xFF, 11}) + Str("XMP DataXMP") + B({4, 1, 2, 3, 4, 255});
  for (int i = 0; i < 255; ++i) data.push_back(uint8_t(i));
  data = data + B({1, 0x7F, 0});
  Read(data);
  ASSERT_EQ(Frame->Extensions().ItemCount(), 1);
  auto *ext = dynamic_cast<TGIFUnknownAppExtension *>(At(0));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->Blocks().size(), 3u);
  EXPECT_EQ(Save(*ext), data);
}

TEST_F(Extensions, TenByteIdentifierIsReadAsUnknownAndPaddedToEleven) {
  Read(B({'!', 0xFF, 10}) + Str("ABCDEFGHIJ") + B({1, 9, 0}));
  auto *ext = dynamic_cast<TGIFUnknownAppExtension *>(At(0));
  ASSERT_NE(ext, nullptr);
  // The first 0 after the ten letters is the padding; the sub-block 1, 9 and the terminator follow
  // it unchanged.
  EXPECT_EQ(Save(*ext), B({'!', 0xFF, 11}) + Str("ABCDEFGHIJ") + B({0, 1, 9, 0}));
}

TEST_F(Extensions, CommentOf300CharactersIsTwoSubBlocksAndReadsBackAsTwoLines) {
  TGIFCommentExtension comment(Frame);
  const std::string line(300, 'c');
  comment.Text().Add(line);
  comment.Text().Add("");  // an empty line writes nothing
  const Bytes saved = Save(comment);
  // Introducer and label, then a length byte with 255 characters, a length byte with 45, and the
  // terminator: 305 bytes. The second length therefore sits at 2 + 256.
  ASSERT_EQ(saved.size(), 2u + 1 + 255 + 1 + 45 + 1);
  EXPECT_EQ(saved[2], 255);
  EXPECT_EQ(saved[2 + 256], 45);
  EXPECT_EQ(saved.back(), 0);

  // Line ends are not stored, so each sub-block comes back as its own line. Saving those two lines
  // gives the same bytes again.
  Read(saved);
  auto *back = dynamic_cast<TGIFCommentExtension *>(At(0));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->Text().Count(), 2);
  EXPECT_EQ(back->Text()[0], line.substr(0, 255));
  EXPECT_EQ(back->Text()[1], line.substr(255));
  EXPECT_EQ(Save(*back), saved);
}

TEST_F(Extensions, PlainTextRoundTripsAndSubBlocksEndAtTheirFirstZero) {
  // The 12 header bytes are four 16-bit values, low byte first (1, 2, 30, 40), and four single
  // bytes. The first text sub-block holds 'a', 0, 'b', of which only "a" is kept; the next one
  // still reads in full as "hi".
  const Bytes data = B({'!', 0x01, 12, 1, 0, 2, 0, 30, 0, 40, 0, 8, 16, 3, 4, 3, 'a', 0, 'b', 2, 'h', 'i', 0});
  Read(data);
  auto *text = dynamic_cast<TGIFTextExtension *>(At(0));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GridLeft(), 1);
  EXPECT_EQ(text->GridHeight(), 40);
  EXPECT_EQ(text->CellHeight(), 16);
  EXPECT_EQ(text->BackgroundIndex(), 4);
  ASSERT_EQ(text->Text().Count(), 2);
  EXPECT_EQ(text->Text()[0], "a");
  EXPECT_EQ(text->Text()[1], "hi");
}

TEST_F(Extensions, GraphicControlFieldsAndDisposalBits) {
  // 0x1D is binary 11101: bit 0 sets transparency, bit 1 (user input) is clear, and bits 2 to 4
  // give disposal 7. The delay bytes 0x34, 0x12 make 0x1234.
  Read(B({'!', 0xF9, 4, 0x1D, 0x34, 0x12, 7, 0}));
  auto *gce = Frame->ControlBlock();
  ASSERT_NE(gce, nullptr);
  EXPECT_EQ(gce, At(0));
  EXPECT_EQ(gce->DisposalMethod(), 7);
  EXPECT_FALSE(gce->UserInputFlag());
  EXPECT_TRUE(gce->TransparentFlag());
  EXPECT_TRUE(Frame->HasTransparency());
  EXPECT_EQ(gce->DelayTime(), 0x1234);
  EXPECT_EQ(gce->TransparentIndex(), 7);

  TGIFGraphicControlExtension other(Frame);
  EXPECT_EQ(Frame->ControlBlock(), gce);  // the first one governs
  other.SetControlFlags(0x01);
  other.SetDisposalMethod(dsBackground);
  // Disposal 2 shifted into bits 2 to 4 is 0x08, and the transparent bit set before must survive:
  // 0x09.
  EXPECT_EQ(other.ControlFlags(), 0x09);
  EXPECT_EQ(Save(other), B({'!', 0xF9, 4, 0x09, 0, 0, 0, 0}));
}

TEST_F(Extensions, FreeingTheControlBlockClearsTransparency) {
  Read(B({'!', 0xF9, 4, 0x01, 0, 0, 3, 0}));
  ASSERT_TRUE(Frame->HasTransparency());
  // Deleting the extension directly must also take it out of the frame's list and clear the
  // frame's link to it, or ControlBlock would return a freed object.
  delete At(0);
  EXPECT_EQ(Frame->Extensions().ItemCount(), 0);
  EXPECT_EQ(Frame->ControlBlock(), nullptr);
  EXPECT_FALSE(Frame->HasTransparency());
}

TEST_F(Extensions, TransparentIndexBeyondTheColoursWarnsAndStoresZero) {
  // With two local colours the valid indexes are 0 and 1. Index 2 is answered with a warning and a
  // stored 0, not an exception.
  Frame->LocalColorMap().AppendColor(clWhite);
  Frame->LocalColorMap().AppendColor(clBlack);
  TGIFGraphicControlExtension gce(Frame);
  gce.SetTransparentIndex(1);
  EXPECT_EQ(gce.TransparentIndex(), 1);
  gce.SetTransparentIndex(2);
  EXPECT_EQ(gce.TransparentIndex(), 0);
  EXPECT_EQ(Image.Warnings, std::vector<std::string>{sBadColorIndex});
}

TEST_F(Extensions, ShortGraphicControlBlockWarns) {
  // The block announces 4 bytes but the stream ends after one, the transparent flag. This is only
  // a warning, unlike the cut extensions in ErrorsOfDamagedExtensions, and the frame must not turn
  // transparent.
  Read(B({'!', 0xF9, 4, 1}));
  EXPECT_EQ(Image.Warnings, std::vector<std::string>{sPrematureEnd});
  EXPECT_FALSE(Frame->HasTransparency());
}

TEST_F(Extensions, ReadingStopsAtTheImageSeparatorOrTrailerAndWarnsOnOtherBytes) {
  const Bytes two = B({'!', 0xFE, 1, 'x', 0, '!', 0xF9, 4, 0, 10, 0, 0, 0});
  EXPECT_EQ(Read(two + B({','})), int64_t(two.size()));
  EXPECT_EQ(Frame->Extensions().ItemCount(), 2);
  EXPECT_TRUE(Image.Warnings.empty());

  // Read appends to the frame's list, so it is emptied before the second pass. An unexpected byte
  // ends the loop like a separator does, unread and with both extensions kept, but adds a warning.
  Frame->Extensions().DeleteAll();
  EXPECT_EQ(Read(two + B({0x42})), int64_t(two.size()));
  EXPECT_EQ(Frame->Extensions().ItemCount(), 2);
  EXPECT_EQ(Image.Warnings, std::vector<std::string>{sBadExtensionIntroducer});
}

TEST_F(Extensions, ErrorsOfDamagedExtensions) {
  struct Case {
    const char *Name;
    Bytes Data;
    const char *Error;
  } cases[] = {
      {"unregistered label", B({'!', 0x77, 0}), sUnknownExtension},
      {"identifier block below 10", B({'!', 0xFF, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}), sBadAppBlockSize},
      {"loop sub-block shorter than 3", B({'!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({2, 1, 0, 0}), sInvalidData},
      {"buffer sub-block shorter than 5", B({'!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({4, 2, 0, 0, 0, 0}),
       sInvalidData},
      {"comment cut inside a sub-block", B({'!', 0xFE, 10, 'a', 'b'}), sPrematureEnd},
      {"plain text header cut", B({'!', 0x01, 12, 0, 0}), sPrematureEnd},
      {"application identifier cut", B({'!', 0xFF, 11, 'N', 'E'}), sPrematureEnd},
  };
  for (const auto &c : cases) {
    Frame->Extensions().DeleteAll();
    EXPECT_EQ(GIFError([&] { Read(c.Data); }), c.Error) << c.Name;
    // An extension that throws while it is read must not stay in the list half filled.
    EXPECT_EQ(Frame->Extensions().ItemCount(), 0) << c.Name;
  }
}

TEST_F(Extensions, IdentifierBlockAbove11IsReadAsUnknownWithTheRestSkipped) {
  Read(B({'!', 0xFF, 12}) + Str("NETSCAPE2.0") + B({'x', 2, 7, 8, 0}));
  auto *ext = dynamic_cast<TGIFUnknownAppExtension *>(At(0));
  ASSERT_NE(ext, nullptr);
  // The first 11 bytes spell a registered identifier, but the length of 12 keeps it from matching.
  // The extra 'x' is dropped and the block is saved with length 11.
  EXPECT_EQ(Save(*ext), B({'!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({2, 7, 8, 0}));
}

TEST_F(Extensions, IntroducerAndLabelChecks) {
  auto s = StreamOf(B({'#', 0xFE}));
  EXPECT_EQ(GIFError([&] { TGIFExtension::ReadIntroducer(*s); }), sBadExtensionIntroducer);
  TGIFCommentExtension comment(Frame);
  // 0xF9 is the label of a graphic control block, and an existing comment object must refuse to
  // load another kind's data.
  auto t = StreamOf(B({'!', 0xF9, 0}));
  EXPECT_EQ(GIFError([&] { comment.LoadFromStream(*t); }), sBadExtensionInstance);
}

TEST_F(Extensions, LoopingReaderStopsAtTheEndOfTheStream) {
  // Sub-blocks that claim more than the stream holds: skipped past the end.
  Read(B({'!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({3, 1, 9, 0, 200, 7}));
  // After the loop count comes a sub-block claiming 200 bytes with one left. The reader ends there
  // without an exception and keeps the count already read.
  auto *loop = dynamic_cast<TGIFAppExtNSLoop *>(At(0));
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->Loops(), 9);
}

// A class registered later for a label or identifier wins.
struct TMarkerExtension : TGIFCommentExtension {
  // Hides the inherited ClassInfo; the registries return addresses of these records, so the class
  // needs one of its own to be told apart from its base.
  static const TGIFExtensionClassInfo ClassInfo;
  using TGIFCommentExtension::TGIFCommentExtension;
};
const TGIFExtensionClassInfo TMarkerExtension::ClassInfo = {
    "TMarkerExtension", [](TGIFSubImage *F) -> TGIFExtension * { return new TMarkerExtension(F); }, nullptr};

TEST_F(Extensions, LaterRegistrationsOverrideEarlierOnes) {
  // A new list already knows the built-in labels, and a label nobody registered gives null.
  // Registering 0xFE again must win over the built-in entry, which a search from the oldest entry
  // would find first.
  TExtensionList labels;
  EXPECT_EQ(labels.ClassForLabel(0xFE), &TGIFCommentExtension::ClassInfo);
  EXPECT_EQ(labels.ClassForLabel(0x02), nullptr);
  labels.Register(0xFE, &TMarkerExtension::ClassInfo);
  EXPECT_EQ(labels.ClassForLabel(0xFE), &TMarkerExtension::ClassInfo);

  TAppExtensionList ids;
  EXPECT_EQ(ids.ClassForIdentifier(MakeAppIdentifier("ANIMEXTS1.0")), &TGIFAppExtNSLoop::ClassInfo);
  ids.Register(MakeAppIdentifier("ANIMEXTS1.0"), &TGIFUnknownAppExtension::ClassInfo);
  EXPECT_EQ(ids.ClassForIdentifier(MakeAppIdentifier("ANIMEXTS1.0")), &TGIFUnknownAppExtension::ClassInfo);
}

TEST_F(Extensions, EveryExtensionNeedsVersion89a) {
  // The same frame goes from 87a to 89a through the extension alone, even a comment without text.
  EXPECT_EQ(Frame->RequiredVersion(), gv87a);
  Frame->Extensions().Append(new TGIFCommentExtension(Frame));
  EXPECT_EQ(Frame->RequiredVersion(), gv89a);
}

}  // namespace

// The image class: the file it writes (the demo's file byte for byte), the
// block structure it reads, sizes, palette, assignment, warnings and
// progress, and its registration with the picture registry and clipboard.
#include <cstring>

#include "GIFEncoder.h"
#include "GIFTestUtil.h"
#include "TestSupport.h"

namespace {

using namespace quillon;
using namespace giftest;

// The header and logical screen descriptor of an image without a global
// colour table whose frames' tables have 2^bits entries.
Bytes Header(const char *Version, int Width, int Height, int Packed) {
  // Sizes are stored low byte first, so a width of 320 becomes 0x40, 0x01. The two zeros after
  // Packed are the background index and the aspect ratio, which brings the whole prefix to 13
  // bytes; later tests use that 13 as an offset.
  return Str(std::string("GIF") + Version) + B({Width & 255, Width >> 8, Height & 255, Height >> 8, Packed, 0, 0});
}

// An image holding one frame made only of extensions (a comment).
void AddCommentFrame(TGIFImage &Image, const std::string &Text) {
  // Neither object is deleted here: Append hands the comment to the frame and AddImage hands the
  // frame to the image. AddImage keeps this very object because no list owns it yet; a frame
  // already in a list would be copied.
  auto *frame = new TGIFSubImage(&Image);
  auto *comment = new TGIFCommentExtension(frame);
  comment->Text().Add(Text);
  frame->Extensions().Append(comment);
  Image.AddImage(frame);
}

// Saves into a fresh stream, so the bytes returned are exactly one file. Tests compare two images
// by comparing these results.
Bytes Save(TGIFImage &Image) {
  TMemoryStream s;
  Image.SaveToStream(s);
  return Contents(s);
}

// --------------------------------------------------------------------------
// The demo's file

class DemoFile : public qtest::TempDirTest {};

// The expected file is built piece by piece beside the image under test: header, then per frame a
// descriptor, a local colour table and the LZW data, then the trailer. The file read back from
// disk must equal it.
TEST_F(DemoFile, TwoVideoFramesGiveTheGIF87aLayoutByteForByte) {
  // Two 320 x 240 frames of a test video as BGR24 rows, as the demo gets them.
  const std::string raw = tmp_.File("frames.bgr");
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "2", "-f",
                              "rawvideo", "-pix_fmt", "bgr24", raw}),
            0);
  const std::string pixels = qtest::ReadFile(raw);
  // bgr24 has no row padding, so a row is 320 * 3 = 960 bytes and a frame 230400; two frames make
  // 460800 bytes.
  ASSERT_EQ(pixels.size(), 2u * 320 * 240 * 3);

  TGIFImage animation;
  // Set before any frame is added, because AddImage reduces the 24-bit bitmap with the image's
  // current method. The call to Clear that follows must leave the setting alone, or the bytes
  // would differ from the expected ones.
  animation.SetReductionMethod(rdOctreeWindows);
  animation.Clear();
  TBitmap frameBitmap;
  frameBitmap.SetPixelFormat(pf24bit);
  // In 0x77 the top bit is clear, meaning no global colour table. Each frame therefore has to
  // bring its own table, which the loop appends after the frame's descriptor.
  Bytes expected = Header("87a", 320, 240, 0x77);
  std::vector<std::unique_ptr<TBitmap>> reduced;
  for (int f = 0; f < 2; ++f) {
    frameBitmap.SetSize(320, 240);
    // Rows are copied one at a time through ScanLine, so the bitmap's own row layout does not
    // matter. Row y of frame f starts at (f * 240 + y) * 960, so the second frame begins at byte
    // 230400.
    for (int y = 0; y < 240; ++y)
      std::memcpy(frameBitmap.ScanLine(y), pixels.data() + (size_t(f) * 240 + y) * 960, 960);
    // What the frame must hold: the bitmap reduced on its own.
    TBitmap copy;
    // The reduction runs on a copy, which keeps frameBitmap itself untouched for the AddImage call
    // below.
    copy.Assign(&frameBitmap);
    reduced.push_back(MakePalettedBitmap(&copy, rdOctreeWindows, dtClosest, nullptr, 8));
    const TBitmap &r = *reduced.back();
    ASSERT_EQ(r.PixelFormat(), pf8bit);
    ASSERT_EQ(r.ColorTable().size(), 256u);

    // AddImage returns the index of the new frame, so the first pass gives 0 and the second 1. The
    // same bitmap object is refilled on each pass, so the frame must not depend on it after this
    // call.
    EXPECT_EQ(animation.AddImage(&frameBitmap), f);

    // Left and top are 0, 0x0140 is 320 and 0x00F0 is 240. The high bit of 0x87 announces a local
    // table and its low three bits, 7, give 2^(7+1) = 256 entries, matching the table size
    // asserted above. The interlace bit 0x40 is clear.
    expected = expected + B({',', 0, 0, 0, 0, 0x40, 0x01, 0xF0, 0x00, 0x87});
    // TRGBQuad keeps blue first, while a GIF table stores red, green, blue, so the fields are
    // written by name rather than copied as a block.
    for (const TRGBQuad &q : r.ColorTable()) expected = expected + B({q.rgbRed, q.rgbGreen, q.rgbBlue});
    Bytes indexes;
    // Only the 320 index bytes of each row are taken, so that the encoder gets the rows without
    // gaps.
    for (int y = 0; y < 240; ++y) indexes.insert(indexes.end(), r.ScanLine(y), r.ScanLine(y) + 320);
    TMemoryStream data;
    TLZWEncoder encoder;
    // The expected data comes from the encoder itself, so comparing files checks what is wrapped
    // around the code and which pixels went in. The compression is checked separately, by loading
    // the file back and by decoding it with FFmpeg.
    encoder.Encode(data, 8, 256, indexes.data(), false, 240, 320);
    const Bytes code = Contents(data);
    // The data opens with the LZW minimum code size, 8 bits for 256 colours, followed by the
    // length byte of the first sub-block.
    EXPECT_EQ(code[0], 8);
    EXPECT_EQ(code[1], 255);     // full sub-blocks first
    EXPECT_EQ(code[2], 0x00);    // a 9-bit clear code 256 starts the data
    // GIF packs codes from the lowest bit up. Of the nine bits of 256, the lower eight fill the
    // previous byte with zeros and the ninth lands in bit 0 of this one.
    EXPECT_EQ(code[3] & 1, 1);
    expected = expected + code;
  }
  expected = expected + B({';'});

  const std::string gif = tmp_.File("clip_(new).gif");
  animation.SaveToFile(gif);
  const std::string written = qtest::ReadFile(gif);
  // Stops here when the lengths differ, so the comparison below runs only on files of equal size.
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);

  // The file loads back to the same frames.
  TGIFImage loaded;
  loaded.LoadFromFile(gif);
  ASSERT_EQ(loaded.Images().ItemCount(), 2);
  for (int f = 0; f < 2; ++f) {
    TGIFSubImage *frame = loaded.Images().ImageAt(f);
    // Compares the colour indexes, not the colours, so loading must neither renumber nor reorder
    // the pixels.
    for (int y = 0; y < 240; ++y)
      ASSERT_EQ(std::memcmp(frame->RowAt(y), reduced[size_t(f)]->ScanLine(y), 320), 0) << f << " row " << y;
  }

  // A GIF decoder shows the reduced frame. (FFmpeg splits a file into frames
  // at graphic control extensions, which a GIF87a file has none of, so it
  // shows the first frame only; the second frame's bytes are checked above.)
  const std::string back = tmp_.File("back.rgb");
  ASSERT_EQ(qtest::RunFFmpeg({"-i", gif, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", back}), 0);
  const std::string rgb = qtest::ReadFile(back);
  ASSERT_EQ(rgb.size(), 320u * 240 * 3);
  // Differences are counted over all 76800 pixels and checked once, so a wrong picture gives a
  // single failure with a number.
  int mismatches = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      // The pixel is compared channel by channel because rgb24 stores red first, whatever the byte
      // order inside TColor.
      const TColor c = reduced[0]->PixelColor(x, y);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(rgb.data()) + (size_t(y) * 320 + x) * 3;
      mismatches += p[0] != GetRValue(c) || p[1] != GetGValue(c) || p[2] != GetBValue(c);
    }
  EXPECT_EQ(mismatches, 0);
}

// With no frames there is no version to write, so saving fails before the header goes out and the
// stream stays empty. The progress calls still come as a pair, and the closing one reports 0
// percent because the work did not finish.
TEST(Image, SavingWithoutFramesRaisesBeforeAnyByteAndStillReportsProgress) {
  TRecordingImage image;
  TMemoryStream s;
  EXPECT_EQ(GIFError([&] { image.SaveToStream(s); }), "Unsupported GIF version");
  EXPECT_EQ(s.Size(), 0);
  ASSERT_EQ(image.ProgressCalls.size(), 2u);
  EXPECT_EQ(image.ProgressCalls[0].Stage, psStarting);
  EXPECT_EQ(image.ProgressCalls[0].Msg, "Saving...");
  EXPECT_EQ(image.ProgressCalls[1].Stage, psEnding);
  EXPECT_EQ(image.ProgressCalls[1].Percent, 0);
  EXPECT_TRUE(image.ProgressCalls[1].Redraw);
}

// A frame without pixels is still a real entry in the list: its extensions are written, but no
// image descriptor follows them. Both screen sizes stay 0, since there are no bounds to cover.
TEST(Image, FrameOfOnlyExtensionsWritesNoImageBlockAndReadsBack) {
  TGIFImage image;
  AddCommentFrame(image, "hi");
  auto *loop = new TGIFAppExtNSLoop(image.Images().ImageAt(0));
  image.Images().ImageAt(0)->Extensions().Append(loop);
  const Bytes file = Save(image);
  // Extensions are written in the order they were appended. The comment is one sub-block of 2
  // bytes closed by a 0. The loop extension has an 11-byte identifier, then a 3-byte sub-block
  // holding 1 and a 16-bit loop count of 0, then its closing 0.
  const Bytes ext = B({'!', 0xFE, 2, 'h', 'i', 0, '!', 0xFF, 11}) + Str("NETSCAPE2.0") + B({3, 1, 0, 0, 0});
  EXPECT_EQ(file, Header("89a", 0, 0, 0x77) + ext + B({';'}));

  TRecordingImage back;
  auto s = StreamOf(file);
  back.LoadFromStream(*s);
  ASSERT_EQ(back.Images().ItemCount(), 1);
  TGIFSubImage *f = back.Images().ImageAt(0);
  // IsEmpty looks at the image area only, so it is true here although the frame holds two
  // extensions.
  EXPECT_TRUE(f->IsEmpty());
  ASSERT_EQ(f->Extensions().ItemCount(), 2);
  EXPECT_NE(dynamic_cast<TGIFAppExtNSLoop *>(f->Extensions().ExtensionAt(1)), nullptr);
  EXPECT_TRUE(back.Warnings.empty());
  EXPECT_EQ(s->Position(), s->Size());
  // Saving what was loaded must give the same bytes, so neither extension may lose or gain
  // anything on the way.
  EXPECT_EQ(Save(back), file);
}

TEST(Image, ReadingAcceptsTheSignatureVariantsAndSkipsZeroBytesBetweenBlocks) {
  const Bytes frame1 = B({'!', 0xFE, 1, 'a', 0});
  const Bytes frame2 = B({'!', 0xFE, 1, 'b', 0});
  const std::vector<std::string> none;
  // A 0 right after a frame's extensions is not an extension introducer: the
  // frame warns and ends there, and the block loop skips the zeros.
  const std::vector<std::string> twice = {"Invalid extension introducer", "Invalid extension introducer"};
  // Frames differs between the cases because extensions that follow each other directly gather in
  // one frame, while a 0 between them ends the first frame and the next extension starts another.
  struct Case {
    const char *Name;
    Bytes File;
    int Frames;
    std::vector<std::string> Warnings;
  } cases[] = {
      {"plain", Header("89a", 4, 3, 0) + frame1 + frame2 + B({';'}), 1, none},
      {"4 bytes before the signature", B({'J', 'U', 'N', 'K'}) + Header("89a", 4, 3, 0) + frame1 + frame2 + B({';'}), 1,
       none},
      {"lower case", Str("gif89a") + B({4, 0, 3, 0, 0, 0, 0}) + frame1 + frame2 + B({';'}), 1, none},
      {"any version", Header("x1y", 4, 3, 0) + frame1 + frame2 + B({';'}), 1, none},
      {"zero bytes between blocks", Header("89a", 4, 3, 0) + B({0, 0}) + frame1 + B({0}) + frame2 + B({0, 0, ';'}), 2,
       twice},
  };
  for (const auto &c : cases) {
    TRecordingImage image;
    auto s = StreamOf(c.File);
    image.LoadFromStream(*s);
    EXPECT_EQ(image.Images().ItemCount(), c.Frames) << c.Name;
    // Both comments are present in every case: one frame holds the two, or two frames hold one
    // each, hence 2 / Frames.
    EXPECT_EQ(image.Images().ImageAt(0)->Extensions().ItemCount(), 2 / c.Frames) << c.Name;
    EXPECT_EQ(image.Width(), 4) << c.Name;
    EXPECT_EQ(image.Height(), 3) << c.Name;
    // The two leading zeros in the last case cause no warning, as no frame is being read yet. Only
    // the zeros straight after each of the two frames do, which gives two warnings.
    EXPECT_EQ(image.Warnings, c.Warnings) << c.Name;
    EXPECT_EQ(s->Position(), s->Size()) << c.Name;
  }
}

TEST(Image, DamagedFilesRaiseAndLeaveTheStreamWhereTheLoadBegan) {
  // The final 0 closes the first frame's extension list, so whatever a case appends is read as the
  // start of a new block and not as part of that frame.
  const Bytes good = Header("89a", 4, 3, 0) + B({'!', 0xFE, 1, 'a', 0, 0});
  struct Case {
    const char *Name;
    Bytes File;
    const char *Error;
    int Frames;
  } cases[] = {
      {"no signature", Str("PNG89a") + B({4, 0, 3, 0, 0, 0, 0, ';'}), "Invalid GIF signature", 0},
      {"cut descriptor", Str("GIF89a") + B({4, 0}), "Premature end of data", 0},
      {"cut global table", Str("GIF89a") + B({4, 0, 3, 0, 0x81, 0, 0, 1, 2, 3}), "Premature end of data", 0},
      {"unknown extension after a frame", good + B({'!', 0x33, 0}), "Unknown extension type", 1},
      {"cut image descriptor", good + B({',', 0, 0, 0}), "Premature end of data", 1},
  };
  // The cut global table announces 2^(1+1) = 4 entries through 0x81, which needs 12 bytes, but
  // only 3 follow. In the two cases built on the good prefix the error arises after one complete
  // frame.
  for (const auto &c : cases) {
    TRecordingImage image;
    TMemoryStream s;
    // Three foreign bytes come first so that the load starts at 3. Going back to the beginning of
    // the stream would then be told apart from going back to where the load began.
    s.WriteBuffer("xyz", 3);
    s.WriteBuffer(c.File.data(), int64_t(c.File.size()));
    s.SetPosition(3);
    EXPECT_EQ(GIFError([&] { image.LoadFromStream(s); }), c.Error) << c.Name;
    EXPECT_EQ(s.Position(), 3) << c.Name;
    // Frames read completely before the error stay in the image; the one being read when it was
    // raised does not.
    EXPECT_EQ(image.Images().ItemCount(), c.Frames) << c.Name;
    ASSERT_FALSE(image.ProgressCalls.empty());
    EXPECT_EQ(image.ProgressCalls.back().Stage, psEnding) << c.Name;
    EXPECT_EQ(image.ProgressCalls.back().Percent, 0) << c.Name;
  }
}

// An unknown block does not raise: reading stops there, and since the data does not end in a
// proper trailer a second warning follows. Data that simply runs out, with or without a frame,
// gives no warning at all.
TEST(Image, UnknownBlocksAndTrailersWarn) {
  const Bytes head = Header("89a", 4, 3, 0);
  const Bytes comment = B({'!', 0xFE, 1, 'a', 0});
  struct Case {
    const char *Name;
    Bytes Tail;
    int Frames;
    std::vector<std::string> Warnings;
  } cases[] = {
      {"unknown block", B({'?', 1, 2}), 0, {"Unknown GIF block type", "Invalid Image trailer"}},
      {"unknown block after a frame", comment + B({0, '?'}), 1,
       {"Invalid extension introducer", "Unknown GIF block type", "Invalid Image trailer"}},
      {"no trailer", comment, 1, {}},
      {"nothing after the header", B({}), 0, {}},
  };
  for (const auto &c : cases) {
    TRecordingImage image;
    auto s = StreamOf(head + c.Tail);
    image.LoadFromStream(*s);
    EXPECT_EQ(image.Images().ItemCount(), c.Frames) << c.Name;
    EXPECT_EQ(image.Warnings, c.Warnings) << c.Name;
  }
}

// A GIF table can only have a power of two entries, so three colours are filled up with one black
// entry. In 0x91 the top bit marks the global table and the low three bits, 1, give 2^(1+1) = 4
// entries.
TEST(Image, GlobalTableOfThreeColoursIsWrittenAsFour) {
  TGIFImage image;
  for (TColor c : {RGB(1, 2, 3), RGB(4, 5, 6), RGB(7, 8, 9)}) image.GlobalColorMap().AppendColor(c);
  AddCommentFrame(image, "x");
  const Bytes file = Save(image);
  // The 13 header bytes are followed by 4 entries of 3 bytes each.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 13 + 12),
            Header("89a", 0, 0, 0x91) + B({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));

  TGIFImage back;
  auto s = StreamOf(file);
  back.LoadFromStream(*s);
  // The file does not record that one entry was filler, so the table has four colours after
  // loading.
  EXPECT_EQ(back.GlobalColorMap().Count(), 4);
  EXPECT_EQ(back.BackgroundColorValue(), RGB(1, 2, 3));
}

// The interlace flag set on a frame must not reach the file: the two images have to save to
// identical bytes, row order included.
TEST(Image, InterlacedFrameWithLocalColoursIsWrittenNonInterlaced) {
  auto bmp = IndexedBitmap(9, 7, 5, [](int x, int y) { return (x * y) % 5; });
  TGIFImage plain, interlaced;
  plain.AddImage(bmp.get());
  interlaced.AddImage(bmp.get());
  interlaced.Images().ImageAt(0)->SetInterlaced(true);
  const Bytes a = Save(plain), b = Save(interlaced);
  EXPECT_EQ(a, b);
  // Without a global table the descriptor starts at byte 13, and its flags are 9 bytes further on.
  // In 0x82 the top bit marks a local table, the low bits, 2, give 2^(2+1) = 8 entries for the
  // five colours, and the interlace bit 0x40 is clear.
  EXPECT_EQ(a[13 + 9], 0x82);
}

TEST(Image, AddImageTakesGraphicsAndFramesOnly) {
  TRecordingImage image;
  TStringList strings;
  // The refused object must leave no half-made frame behind, which the count below checks.
  EXPECT_EQ(GIFError([&] { image.AddImage(&strings); }), "Object type not supported for operation");
  EXPECT_EQ(image.Images().ItemCount(), 0);

  TBitmap empty;
  // A bitmap without a size is accepted and takes index 0, so the next frame gets index 1 even
  // though the first never shows up in the file.
  EXPECT_EQ(image.AddImage(&empty), 0);
  EXPECT_TRUE(image.Images().ImageAt(0)->IsEmpty());
  auto bmp = IndexedBitmap(3, 2, 2, [](int x, int) { return x & 1; });
  EXPECT_EQ(image.AddImage(bmp.get()), 1);
  // The empty frame writes nothing.
  TGIFImage only;
  only.AddImage(bmp.get());
  EXPECT_EQ(Save(image), Save(only));
  EXPECT_GT(image.ChangeCount, 0);
}

// A frame belongs to one list at a time. Adding it again, to another image or to its own, must
// therefore make a new object that points to its new image, or two lists would own the same
// pointer.
TEST(Image, AFrameThatAListOwnsAlreadyIsAddedAsACopy) {
  TGIFImage one, two;
  auto bmp = IndexedBitmap(3, 2, 2, [](int x, int) { return x & 1; });
  one.AddImage(bmp.get());
  TGIFSubImage *owned = one.Images().ImageAt(0);
  EXPECT_EQ(two.AddImage(owned), 0);
  EXPECT_EQ(one.AddImage(owned), 1);
  EXPECT_NE(two.Images().ImageAt(0), owned);
  EXPECT_NE(one.Images().ImageAt(1), owned);
  EXPECT_EQ(two.Images().ImageAt(0)->Image(), &two);
  // The frame is 3 by 2 pixels with one index byte each, hence 6 bytes.
  EXPECT_EQ(std::memcmp(two.Images().ImageAt(0)->Data(), owned->Data(), 6), 0);
}

// A frame that takes its colours from its image's global table keeps them
// when another image adds it, and that image's screen grows to hold it: the
// copy saves and loads back to the same colours.
TEST(Image, AnotherImagesFrameIsAddedWithItsColours) {
  TGIFImage source;
  for (TColor c : {clBlack, RGB(200, 10, 10), RGB(10, 200, 10), RGB(10, 10, 200)}) source.GlobalColorMap().AppendColor(c);
  auto *frame = new TGIFSubImage(&source);
  // The frame is not in a list yet, so source takes the object itself, and the pointer stays
  // usable for filling in the pixels below.
  source.AddImage(frame);
  frame->SetBounds(2, 1, 5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) frame->PixelAt(x, y) = uint8_t((x + y) % 4);
  // Confirms the starting point: the pixels refer to the global table of source alone, so their
  // indexes mean nothing in an image that lacks that table.
  ASSERT_EQ(frame->LocalColorMap().Count(), 0);

  TGIFImage target;
  EXPECT_EQ(target.AddImage(frame), 0);
  TGIFSubImage *copy = target.Images().ImageAt(0);
  // The copy gets the global colours as its local table, in the same order, so its pixel indexes
  // need no change.
  ASSERT_EQ(copy->LocalColorMap().Count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy->LocalColorMap().ColorAt(i), source.GlobalColorMap().ColorAt(i));
  // The frame starts at (2, 1) and measures 5 by 3, so the screen must reach 2 + 5 = 7 across and
  // 1 + 3 = 4 down.
  EXPECT_EQ(target.Width(), 7);
  EXPECT_EQ(target.Height(), 4);

  TMemoryStream file;
  ASSERT_EQ(GIFError([&] { target.SaveToStream(file); }), "");
  file.SetPosition(0);
  TGIFImage loaded;
  loaded.LoadFromStream(file);
  ASSERT_EQ(loaded.Images().ItemCount(), 1);
  TGIFSubImage *back = loaded.Images().ImageAt(0);
  // SetBounds took a width and a height, whereas the rectangle holds right and bottom edges, so 5
  // and 3 appear here as 7 and 4.
  EXPECT_EQ(back->BoundsRect(), (TRect{2, 1, 7, 4}));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(back->EffectiveColorMap()->ColorAt(back->PixelAt(x, y)), source.GlobalColorMap().ColorAt((x + y) % 4));
}

TEST(Image, SizesBelowAFrameRaiseAndUnchangedSizesDoNotNotify) {
  TRecordingImage image;
  auto bmp = IndexedBitmap(10, 6, 2, [](int, int) { return 0; });
  image.AddImage(bmp.get());
  // Adding the frame sends change notifications of its own, so the count restarts before the sizes
  // are tried.
  image.ChangeCount = 0;
  EXPECT_EQ(GIFError([&] { image.SetWidth(9); }), "Image width too small for contained frames");
  EXPECT_EQ(GIFError([&] { image.SetHeight(5); }), "Image height too small for contained frames");
  EXPECT_EQ(image.Width(), 10);
  EXPECT_EQ(image.Height(), 6);
  // The smallest width allowed is that of the frame, 10. Setting the value it already has passes
  // the check but must not notify.
  image.SetWidth(10);
  EXPECT_EQ(image.ChangeCount, 0);
  image.SetWidth(12);
  EXPECT_EQ(image.ChangeCount, 1);
  EXPECT_EQ(image.Width(), 12);
}

// The version is worked out from the frames: none gives unknown, plain pixels need 87a, and an
// extension such as a comment raises it to 89a.
TEST(Image, VersionAndColourBitsComeFromTheFrames) {
  TGIFImage image;
  EXPECT_EQ(image.RequiredVersion(), gvUnknown);
  auto bmp = IndexedBitmap(3, 3, 20, [](int x, int y) { return x + y; });
  image.AddImage(bmp.get());
  EXPECT_EQ(image.RequiredVersion(), gv87a);
  // The bits follow the size of the colour table, not the indexes in use, which only reach 4 here.
  // Twenty entries do not fit in 2^4 = 16 but do in 2^5 = 32, and the screen descriptor stores
  // that number less one.
  EXPECT_EQ(image.MaxBitsPerPixel(), 5);
  EXPECT_EQ(image.ScreenColorResolution(), 4);
  image.Header().SetAspectRatio(49);  // the header's own needs do not count
  EXPECT_EQ(image.RequiredVersion(), gv87a);
  AddCommentFrame(image, "c");
  EXPECT_EQ(image.RequiredVersion(), gv89a);
}

// The frame has pixels but neither a local nor a global table, so there is nothing to build a
// palette from. One global colour is enough to make the same call succeed.
TEST(Image, PaletteWithoutAnyColoursRaises) {
  TGIFImage image;
  auto *frame = new TGIFSubImage(&image);
  image.AddImage(frame);
  frame->SetBounds(0, 0, 2, 2);
  EXPECT_FALSE(image.ShouldDither());
  EXPECT_EQ(GIFError([&] { image.GetPalette(); }), "No global or local color table defined");

  image.GlobalColorMap().AppendColor(RGB(9, 8, 7));
  HPALETTE p = image.GetPalette();
  ASSERT_NE(p, nullptr);
  TPaletteEntry e;
  ASSERT_EQ(GetPaletteEntries(p, 0, 1, &e), 1);
  EXPECT_EQ(e.peRed, 9);
  // A change of the global colours drops the cached palette.
  image.GlobalColorMap().AppendColor(RGB(1, 1, 1));
  // The palette is asked for anew instead of reusing p, because the handle obtained before the
  // table changed no longer describes the image.
  EXPECT_EQ(GetPaletteEntryCount(image.GetPalette()), 2);
}

TEST(Image, DitheringFollowsThePaintOptionsAndThePaletteDisplay) {
  TGIFImage image;
  EXPECT_EQ(image.PaintOptions().ToBits(), 0x068F);
  // The display flag is a global that other tests see, so it is put back at the end. The checks
  // are EXPECT ones, which do not leave the function, so that last line is reached even when one
  // fails.
  const bool saved = GPaletteDisplay;
  GPaletteDisplay = false;
  EXPECT_FALSE(image.ShouldDither());
  // With poDitherOnPaletteDisplay set, dithering also needs a palette display; without it,
  // poDither is enough. Taking poDither away turns dithering off even on a palette display.
  image.SetPaintOptions(image.PaintOptions() - poDitherOnPaletteDisplay);
  EXPECT_TRUE(image.ShouldDither());
  image.SetPaintOptions(image.PaintOptions() + poDitherOnPaletteDisplay);
  GPaletteDisplay = true;
  EXPECT_TRUE(image.ShouldDither());
  image.SetPaintOptions(image.PaintOptions() - poDither);
  EXPECT_FALSE(image.ShouldDither());
  GPaletteDisplay = saved;
}

TEST(Image, NewImagesCopyTheDefaults) {
  TGIFImage before;
  EXPECT_EQ(before.ReductionMethod(), rdCube216);
  EXPECT_EQ(before.QuantizeBits(), 8);
  EXPECT_EQ(before.DitherMethod(), dtClosest);
  EXPECT_EQ(before.DataEncoding(), deLZW);
  EXPECT_EQ(before.PainterPriority(), tpNormal);
  EXPECT_EQ(before.PlaybackSpeed(), 100);
  EXPECT_EQ(before.StillFrame(), -1);
  EXPECT_EQ(before.BackgroundPaintColor(), 0x1FFFFFFFu);
  DefaultReductionMethod = rdOctree;
  DefaultDataEncoding = deRLE;
  TGIFImage after;
  // The defaults are read when an image is constructed, so they can be restored at once, before
  // the checks. The older image shows that changing a default does not touch images that exist
  // already.
  DefaultReductionMethod = rdCube216;
  DefaultDataEncoding = deLZW;
  EXPECT_EQ(after.ReductionMethod(), rdOctree);
  EXPECT_EQ(after.DataEncoding(), deRLE);
  EXPECT_EQ(before.ReductionMethod(), rdCube216);
}

TEST(Image, AssignFromAnotherImageCopiesFramesAndClearsTheHandlersAfterwards) {
  TRecordingImage source;
  auto bmp = IndexedBitmap(6, 4, 3, [](int x, int y) { return (x + y) % 3; });
  source.AddImage(bmp.get());
  AddCommentFrame(source, "note");
  source.SetQuantizeBits(3);
  source.SetStillFrame(1);
  // Adding frames may report progress too. With the list emptied, the first call recorded from
  // here on is the one the copy makes.
  source.ProgressCalls.clear();

  TRecordingImage copy;
  // The recording handlers write to the object that installed them. While the copy runs with the
  // source's handlers its reports land in source, and they are cleared afterwards so that later
  // work on copy does not.
  copy.Assign(&source);
  EXPECT_EQ(copy.Images().ItemCount(), 2);
  EXPECT_EQ(Save(copy), Save(source));
  EXPECT_EQ(copy.StillFrame(), 1);
  // Not every setting travels: the still frame is copied, but the quantize bits keep their default
  // of 8 although source has 3.
  EXPECT_EQ(copy.QuantizeBits(), 8);
  EXPECT_FALSE(copy.OnGIFWarning());
  EXPECT_FALSE(copy.OnProgress());
  // The copy reported to the source's handlers.
  ASSERT_FALSE(source.ProgressCalls.empty());
  EXPECT_EQ(source.ProgressCalls.front().Msg, "Copying...");
  EXPECT_EQ(source.ProgressCalls.back().Percent, 100);

  // Assigning null is allowed and empties the image.
  copy.Assign(nullptr);
  EXPECT_TRUE(copy.Empty());
}

TEST(Image, AssignFromABitmapAndToABitmap) {
  TGIFImage image;
  auto bmp = IndexedBitmap(5, 3, 4, [](int x, int) { return x % 4; });
  image.Assign(bmp.get());
  ASSERT_EQ(image.Images().ItemCount(), 1);
  TBitmap out;
  out.Assign(&image);
  ASSERT_EQ(out.Width(), 5);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(out.PixelColor(x, 1), bmp->PixelColor(x, 1));

  TStringList strings;
  // An unsupported source raises EConvertError here, while AddImage answers the same object with a
  // GIFException.
  EXPECT_THROW(image.Assign(&strings), EConvertError);
}

TEST(Image, RenderedBitmapPlacesASmallerFirstFrameOnTheScreen) {
  TGIFImage image;
  auto bmp = IndexedBitmap(3, 2, 4, [](int x, int y) { return x + y; });
  image.AddImage(bmp.get());
  // Moving the 3 pixel wide frame to 2 widens the screen to 2 + 3 = 5 without a call to SetWidth.
  // The height is then raised by hand from 2 to 5, so the rendered bitmap is larger than the frame
  // both ways.
  image.Images().ImageAt(0)->SetLeft(2);
  image.SetHeight(5);
  TBitmap *r = image.RenderedBitmap();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Width(), 5);
  EXPECT_EQ(r->Height(), 5);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(r->PixelColor(2 + x, y), bmp->PixelColor(x, y));
  // A second call without a change in between returns the same object. The image keeps that
  // bitmap, so callers must not delete it.
  EXPECT_EQ(image.RenderedBitmap(), r);
}

// --------------------------------------------------------------------------
// Registration and clipboard

class Registration : public qtest::TempDirTest {
 protected:
  // Registration is global state, so each test registers the image class anew, and TearDown clears
  // the clipboard and undoes the registration to keep one test from affecting the next.
  void SetUp() override { GIFImageStart(); }
  void TearDown() override {
    EmptyClipboard();
    GIFImageEnd();
  }
};

// The extension is matched without regard to case or a leading dot: gif, .GIF and a file named
// a.Gif all lead to the same class.
TEST_F(Registration, GIFFilesOpenAsGIFImages) {
  EXPECT_STREQ(TPicture::FileFormatClass("gif")->Name, "TGIFImage");
  EXPECT_EQ(TPicture::FileFormatDescription(".GIF"), "GIF Image");
  EXPECT_EQ(GetClipboardFormatName(GIFClipboardFormat), "GIF Image");
  // Windows hands out registered clipboard formats from 0xC000 upwards; lower values belong to
  // formats such as CF_BITMAP.
  EXPECT_GE(GIFClipboardFormat, 0xC000);
  EXPECT_FALSE(GPaletteDisplay);

  TGIFImage image;
  AddCommentFrame(image, "picture");
  const std::string file = tmp_.File("a.Gif");
  image.SaveToFile(file);
  TPicture picture;
  picture.LoadFromFile(file);
  auto *loaded = dynamic_cast<TGIFImage *>(picture.Graphic());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Images().ItemCount(), 1);

  GIFImageEnd();
  EXPECT_EQ(TPicture::FileFormatClass("gif"), nullptr);
  EXPECT_THROW(picture.LoadFromFile(file), EInvalidGraphic);
  // Registers again so that the GIFImageEnd in TearDown has a matching start.
  GIFImageStart();
}

TEST_F(Registration, ClipboardHoldsTheGIFStreamAndABitmap) {
  TGIFImage image;
  auto bmp = IndexedBitmap(4, 3, 4, [](int x, int y) { return (x + y) % 4; });
  image.AddImage(bmp.get());
  TClipboardFormat format = 0;
  HGLOBAL data = nullptr;
  HPALETTE palette = nullptr;
  // One call delivers two forms: the GIF stream goes onto the clipboard directly, while the bitmap
  // and its palette come back through the parameters.
  image.SaveToClipboardFormat(format, data, palette);
  EXPECT_EQ(format, CF_BITMAP);
  ASSERT_NE(data, nullptr);

  // This handle belongs to the clipboard, so the test locks and unlocks it but does not free it.
  // The data and palette handles are the caller's and are released further down.
  HGLOBAL gif = GetClipboardData(GIFClipboardFormat);
  ASSERT_NE(gif, nullptr);
  const Bytes saved = Save(image);
  ASSERT_EQ(GlobalSize(gif), saved.size());
  EXPECT_EQ(std::memcmp(GlobalLock(gif), saved.data(), saved.size()), 0);
  GlobalUnlock(gif);

  // The bitmap form loads back as one frame with the same colours.
  TGIFImage fromBitmap;
  fromBitmap.LoadFromClipboardFormat(CF_BITMAP, data, palette);
  ASSERT_EQ(fromBitmap.Images().ItemCount(), 1);
  TBitmap out;
  out.Assign(&fromBitmap);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(out.PixelColor(x, 2), bmp->PixelColor(x, 2));
  GlobalFree(data);
  DeleteObject(palette);

  EXPECT_EQ(GIFError([&] { fromBitmap.LoadFromClipboardFormat(CF_PALETTE, nullptr, nullptr); }),
            "Unsupported clipboard format");
}

TEST_F(Registration, ClipboardGIFDataLoadsThroughThePictureRegistry) {
  TGIFImage image;
  AddCommentFrame(image, "clip");
  const Bytes saved = Save(image);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, saved.size());
  std::memcpy(GlobalLock(block), saved.data(), saved.size());
  GlobalUnlock(block);
  // After this succeeds the system owns the block, so it is not freed here. The memory must be
  // movable for the clipboard, which is why it was filled through GlobalLock.
  ASSERT_EQ(SetClipboardData(GIFClipboardFormat, block), block);

  TPicture picture;
  picture.LoadFromClipboardFormat(GIFClipboardFormat, GetClipboardData(GIFClipboardFormat), nullptr);
  auto *loaded = dynamic_cast<TGIFImage *>(picture.Graphic());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Save(*loaded), saved);

  // Without data the clipboard's own is taken.
  TGIFImage direct;
  direct.LoadFromClipboardFormat(GIFClipboardFormat, nullptr, nullptr);
  EXPECT_EQ(direct.Images().ItemCount(), 1);
}

TEST_F(Registration, StoringWithoutTheClipboardFormatFails) {
  TGIFImage image;
  auto bmp = IndexedBitmap(2, 2, 2, [](int, int) { return 1; });
  image.AddImage(bmp.get());
  const TClipboardFormat saved = GIFClipboardFormat;
  // Zero is not a usable format, so putting the GIF stream on the clipboard must fail, and the
  // failure has to surface as an exception. The real value is restored right after the call
  // because the variable is global.
  GIFClipboardFormat = 0;
  TClipboardFormat format = 0;
  HGLOBAL data = nullptr;
  HPALETTE palette = nullptr;
  EXPECT_EQ(GIFError([&] { image.SaveToClipboardFormat(format, data, palette); }), "Failed to store GIF on clipboard");
  GIFClipboardFormat = saved;
  // The bitmap form may have been produced before the failure, so the handles, which started as
  // null, are released here.
  GlobalFree(data);
  DeleteObject(palette);

  // An empty image puts nothing anywhere.
  TGIFImage empty;
  format = 0;
  data = nullptr;
  empty.SaveToClipboardFormat(format, data, palette);
  EXPECT_EQ(data, nullptr);
}

}  // namespace

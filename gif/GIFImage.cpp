/*
 * Loads, saves, copies and caches a GIF picture. Both stream directions run through the same
 * blocks in file order: the header with its global colour table, the frames, then the closing
 * byte, with progress events around them. Frames without a table of their own take their colours
 * from the global one, so a change to it is passed through the image to their pixels and to the
 * cached palette. The rendered bitmap and the palette are derived data, made on demand under
 * FRenderLock; the bitmap is dropped when frames or the screen size change. Painters read the
 * frames and that bitmap, so they have to be stopped before either is freed.
 */
#include "GIFImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GIFEncoder.h"
#include "GIFPainter.h"

namespace quillon {
inline namespace GIFImage {

// The constructor copies the defaults from here down to DefaultPixelLimit, so a change reaches
// images created later and leaves existing ones as they are. DefaultPixelLimit is also read
// directly by a header that has no image.
TGIFPaintOptions DefaultPaintOptions = TGIFPaintOptions::FromBits(0x068F);
TReductionMethod DefaultReductionMethod = rdCube216;
int DefaultQuantizeBits = 8;
TDitherMethod DefaultDitherMethod = dtClosest;
TGIFDataEncoding DefaultDataEncoding = deLZW;
TThreadPriority DefaultPainterPriority = tpNormal;
int DefaultPlaybackSpeed = 100;
// 2^27 is 134,217,728 pixels, for instance a screen of 16384 x 8192.
int64_t DefaultPixelLimit = int64_t(1) << 27;
bool GPaletteDisplay = false;
bool GRenderOnLoad = false;
bool GOptimizeOnStream = false;
TClipboardFormat GIFClipboardFormat = 0;

void RaiseOutOfResources() {
  // errno is read before anything else, since building the text may call library functions that
  // overwrite it.
  const int error = errno;
  std::string text = error ? SysErrorMessage(error) : std::string();
  if (text.size() > 256) text.resize(256);
  throw EOutOfResources(text.empty() ? std::string("Out of system resources") : text);
}

// ---------------------------------------------------------------------------
// TGIFGlobalColorMap

namespace {
TGIFImage *ImageOf(TGIFHeader *Header) { return Header ? Header->Image() : nullptr; }
}  // namespace

// Emptying the table is followed by a call into the owning image, so header and image must both
// still be usable when the map dies; ~TGIFImage arranges its own teardown for this.
TGIFGlobalColorMap::~TGIFGlobalColorMap() {
  ClearColors();
  NotifyChanged();
}

void TGIFGlobalColorMap::ReportWarning(int Severity, const std::string &Message) {
  if (TGIFImage *image = ImageOf(FOwnerHeader)) image->ReportWarning(this, Severity, Message);
}

// The index whose colour the background shows: an index beyond the table
// shows colour 0, as ColorAt answers.
int TGIFGlobalColorMap::BackgroundSlot() const {
  const int index = FOwnerHeader ? FOwnerHeader->BackgroundColorIndex() : 0;
  // An empty table answers 0 as well, which is why CountUsage tests Count() before it credits the
  // slot.
  return index < Count() ? index : 0;
}

// Each pair starts as a zero count with its own index, so the result is a valid identity order
// even when there is no image to count in. Pixels are bytes, so the 256 pairs cover any index,
// including those beyond the table.
void TGIFGlobalColorMap::CountUsage(TColorUsage &Pairs) {
  for (int i = 0; i < 256; ++i) Pairs[size_t(i)] = {0, i};
  TGIFImage *image = ImageOf(FOwnerHeader);
  if (!image) return;
  for (int f = 0; f < image->Images().ItemCount(); ++f) {
    TGIFSubImage *frame = image->Images().ImageAt(f);
    // A frame with a local table is left out: its pixel values index other colours. One without
    // pixel data has nothing to count.
    if (frame->EffectiveColorMap() != this || !frame->Data()) continue;
    const uint8_t *p = frame->Data();
    const int64_t n = frame->DataSize();
    for (int64_t i = 0; i < n; ++i) ++Pairs[p[i]].Count;
  }
  if (Count() > 0) ++Pairs[size_t(BackgroundSlot())].Count;
}

// Map gives the new index for each old one. Only frames that use this table are rewritten; damage
// is collected over all of them so that a single warning is sent at the end.
void TGIFGlobalColorMap::RemapPixels(const TColorRemap &Map, int NewCount) {
  TGIFImage *image = ImageOf(FOwnerHeader);
  if (!image) return;
  bool damaged = false;
  for (int f = 0; f < image->Images().ItemCount(); ++f) {
    TGIFSubImage *frame = image->Images().ImageAt(f);
    if (frame->EffectiveColorMap() != this) continue;
    if (frame->RemapColors(Map, Count(), NewCount)) damaged = true;
  }
  // The index passes through BackgroundSlot first, so one beyond the table moves with colour 0:
  // with 16 colours and index 200, the new index is Map[0].
  FOwnerHeader->SetBackgroundColorIndex(Map[size_t(BackgroundSlot())]);
  if (damaged) ReportWarning(1, sBadColorIndex);
}

// Without an image or frames there is no usage to sort by, so the order stays and the answer is
// false.
bool TGIFGlobalColorMap::OptimizeOrder() {
  TGIFImage *image = ImageOf(FOwnerHeader);
  if (!image || image->Images().ItemCount() == 0) return false;
  return SortByUsage();
}

void TGIFGlobalColorMap::NotifyChanged() {
  if (TGIFImage *image = ImageOf(FOwnerHeader)) image->SetPalette(nullptr);
}

// ---------------------------------------------------------------------------
// TGIFHeader

TGIFHeader::TGIFHeader(TGIFImage *AImage) : TGIFItem(AImage), FGlobalMap(std::make_unique<TGIFGlobalColorMap>(this)) {
  ResetHeader();
}

TGIFHeader::~TGIFHeader() = default;

void TGIFHeader::ResetHeader() {
  FGlobalMap->ClearColors();
  FScreenWidth = FScreenHeight = 0;
  FScreenFlags = FBackgroundIndex = FAspectRatio = 0;
}

TGIFVersion TGIFHeader::RequiredVersion() const {
  return (FGlobalMap->Sorted() || FAspectRatio != 0) ? gv89a : gv87a;
}

// Bit 7 announces a global table, bit 3 says it is sorted, bits 4 to 6 hold the colour resolution
// and bits 0 to 2 the table size as bits minus one. An unsorted table of 8 bits with resolution 7
// gives 0x80 | 0x70 | 7 = 0xF7.
void TGIFHeader::ComputePackedField() {
  uint8_t flags = 0;
  if (FGlobalMap->Count() > 0) flags = FGlobalMap->Sorted() ? 0x88 : 0x80;
  const int resolution = FOwnerImage ? FOwnerImage->ScreenColorResolution() : ColorResolution();
  flags |= uint8_t((resolution << 4) & 0x70);
  // The size bits are filled in without a table too, from the deepest table in the image. Bit 7 is
  // clear then, and LoadFromStream reads no table whatever these bits hold.
  if (FGlobalMap->Count() > 0)
    flags |= uint8_t((FGlobalMap->TableBits() - 1) & 7);
  else
    flags |= uint8_t(((FOwnerImage ? FOwnerImage->MaxBitsPerPixel() : 0) - 1) & 7);
  FScreenFlags = flags;
}

void TGIFHeader::SaveToStream(TStream &Stream) {
  // The version comes from the image's frames, so a header without an image cannot be saved: it
  // ends in the same error as an image without frames.
  const TGIFVersion version = FOwnerImage ? FOwnerImage->RequiredVersion() : gvUnknown;
  if (version == gvUnknown) RaiseGIFError(sUnsupportedVersion);
  Stream.WriteBuffer(version == gv87a ? "GIF87a" : "GIF89a", 6);
  // Has to run before the bytes are gathered: they include FScreenFlags, and the test of bit 7
  // below then writes a table exactly when the descriptor announces one.
  ComputePackedField();
  // Sizes go out low byte first: a width of 320 (0x0140) is written as 0x40, 0x01.
  const uint8_t d[7] = {uint8_t(FScreenWidth),  uint8_t(FScreenWidth >> 8), uint8_t(FScreenHeight),
                        uint8_t(FScreenHeight >> 8), FScreenFlags, FBackgroundIndex, FAspectRatio};
  Stream.WriteBuffer(d, 7);
  if (FScreenFlags & 0x80) FGlobalMap->WriteTable(Stream);
}

// The three letters are compared without regard to case, and the version characters after them are
// read but not compared. The fields are stored as they stand in the stream; the packed field is
// worked out anew on saving.
void TGIFHeader::LoadFromStream(TStream &Stream) {
  const int64_t start = Stream.Position();
  auto isGIF = [](const uint8_t *s) {
    return std::toupper(s[0]) == 'G' && std::toupper(s[1]) == 'I' && std::toupper(s[2]) == 'F';
  };
  uint8_t signature[6];
  ReadExact(Stream, signature, 6);
  if (!isGIF(signature)) {
    // The second attempt counts from the start of the header, not from the six bytes just read, so
    // it looks at bytes 4 to 9 and needs a stream that can seek.
    Stream.SetPosition(start + 4);
    ReadExact(Stream, signature, 6);
    if (!isGIF(signature)) RaiseGIFError(sBadSignature);
  }
  uint8_t d[7];
  ReadExact(Stream, d, 7);
  // A screen above the limit is refused before the image takes its size.
  CheckPixelLimit(sScreenTooLarge, d[0] | (d[1] << 8), d[2] | (d[3] << 8),
                  FOwnerImage ? FOwnerImage->PixelLimit() : DefaultPixelLimit);
  FScreenWidth = uint16_t(d[0] | (d[1] << 8));
  FScreenHeight = uint16_t(d[2] | (d[3] << 8));
  FScreenFlags = d[4];
  FBackgroundIndex = d[5];
  FAspectRatio = d[6];
  // The low three bits give the number of colours as 2 << n: 0 means 2 colours, 7 means 256.
  if (FScreenFlags & 0x80)
    FGlobalMap->ReadTable(Stream, 2 << (FScreenFlags & 7));
  else
    FGlobalMap->ClearColors();
}

void TGIFHeader::Assign(TPersistent *Source) {
  if (auto *header = dynamic_cast<TGIFHeader *>(Source)) {
    if (header == this) return;
    FGlobalMap->Assign(header->FGlobalMap.get());
    FScreenWidth = header->FScreenWidth;
    FScreenHeight = header->FScreenHeight;
    FScreenFlags = header->FScreenFlags;
    FBackgroundIndex = header->FBackgroundIndex;
    FAspectRatio = header->FAspectRatio;
    return;
  }
  if (auto *map = dynamic_cast<TGIFColorMap *>(Source)) {
    // A bare colour map brings only colours, so the screen size, background index and aspect ratio
    // go back to 0.
    ResetHeader();
    FGlobalMap->Assign(map);
    return;
  }
  TGIFItem::Assign(Source);
}

// ---------------------------------------------------------------------------
// TGIFTrailer

void TGIFTrailer::SaveToStream(TStream &Stream) { StreamWriteByte(Stream, ';'); }

// The frame list leaves the stream in front of the byte that stopped it. After an unknown block
// that byte is read here again, so one bad byte can give two warnings.
void TGIFTrailer::LoadFromStream(TStream &Stream) {
  const int b = StreamReadByte(Stream);
  if (b >= 0 && b != ';') ReportWarning(1, sBadTrailer);
}

// ---------------------------------------------------------------------------
// TGIFImageList

void TGIFImageList::WriteToStream(TStream &Stream) {
  // The closing byte is not written here; the image adds it afterwards. Progress is the share of
  // frames done: with three frames 33, 66 and 100.
  const int count = ItemCount();
  for (int i = 0; i < count; ++i) {
    ImageAt(i)->SaveToStream(Stream);
    if (FOwnerImage) FOwnerImage->Progress(this, psRunning, uint8_t((i + 1) * 100 / count), false, TRect{}, sProgressSaving);
  }
}

namespace {
// The next byte that is not 0; -1 at the end of the stream.
int ReadNonZero(TStream &Stream) {
  int b;
  do b = StreamReadByte(Stream);
  while (b == 0);
  return b;
}
}  // namespace

// Looks one byte ahead, past any zero bytes between blocks, and steps back so that the frame reads
// its own first byte. '!' starts an extension and ',' an image. A stream that ends without the
// closing byte is accepted and keeps the frames read so far.
void TGIFImageList::ReadFromStream(TStream &Stream, TPersistent *Parent) {
  auto *image = dynamic_cast<TGIFImage *>(Parent);
  if (!image) image = FOwnerImage;
  int b = ReadNonZero(Stream);
  if (b < 0) return;
  while (b != ';') {
    Stream.Seek(-1, soCurrent);
    if (b != '!' && b != ',') {
      ReportWarning(1, sUnknownBlock);
      return;
    }
    // The frame joins the list only after it has loaded; if loading raises, the unique_ptr frees
    // it and the list holds no half-read frame.
    auto frame = std::make_unique<TGIFSubImage>(image);
    const int64_t before = Stream.Position();
    frame->LoadFromStream(Stream);
    Append(frame.release());
    if (image) {
      // Progress here follows the position in the stream, as the number of frames is not known in
      // advance: byte 512 of 2048 gives 25. A size of 0 gives 0 instead of a division by zero.
      const int64_t size = Stream.Size();
      image->Progress(this, psRunning, uint8_t(size > 0 ? std::clamp<int64_t>(Stream.Position() * 100 / size, 0, 100) : 0),
                      GRenderOnLoad, TRect{}, sProgressLoading);
    }
    // A frame that read nothing (its first byte was refused) would be read
    // again forever; the loop ends there instead.
    if (Stream.Position() == before) {
      ReportWarning(1, sUnknownBlock);
      return;
    }
    b = ReadNonZero(Stream);
    if (b < 0) return;
  }
  // The ';' is handed back for TGIFTrailer, which reads it next.
  Stream.Seek(-1, soCurrent);
}

// ---------------------------------------------------------------------------
// TGIFImage

TGIFImage::TGIFImage()
    : FFrameList(std::make_unique<TGIFImageList>(this)),
      FGIFHeader(std::make_unique<TGIFHeader>(this)),
      FPaintOptions(DefaultPaintOptions),
      FReductionMethod(DefaultReductionMethod),
      FQuantizeBits(DefaultQuantizeBits),
      FDitherMethod(DefaultDitherMethod),
      FDataEncoding(DefaultDataEncoding),
      FPainterPriority(DefaultPainterPriority),
      FPlaybackSpeed(DefaultPlaybackSpeed),
      FPixelLimit(DefaultPixelLimit) {
  // Clear uses the frame list and the header without null tests, so both have to exist by now.
  Clear();
}

TGIFImage::~TGIFImage() {
  if (FDrawEnded) *FDrawEnded = true;
  StopAllPainters();
  {
    // An inline painter that is still playing (this image freed from one of
    // its events) forgets the image.
    std::lock_guard<std::recursive_mutex> guard(FPainterList.Lock);
    for (TGIFPainter *painter : FPainterList.Items) {
      // Its variable goes with the image when it is the draw painter's.
      if (painter->FPainterSlot == &FDrawingPainter) painter->FPainterSlot = nullptr;
      painter->DetachImage();
    }
    FPainterList.Items.clear();
  }
  // The frames are freed only after no painter refers to this image any more.
  Clear();
  FFrameList.reset();
  // The header must go here in the body, not with the implicit member destruction: its colour
  // map's destructor calls SetPalette, which reads FCacheBitmap and FImagePalette. FCacheBitmap is
  // declared after FGIFHeader and would already be destroyed by then.
  FGIFHeader.reset();
  FCacheBitmap.reset();
  DeleteObject(FImagePalette);
  FImagePalette = nullptr;
}

// On success the list owns the frame. Nothing in the image changes before Append, so a source that
// cannot be converted leaves the list as it was. A null Source matches none of the casts and
// raises the unsupported class error.
int TGIFImage::AddImage(TPersistent *Source) {
  TGIFSubImage *frame = nullptr;
  auto *sub = dynamic_cast<TGIFSubImage *>(Source);
  if (sub && sub->Image() == this && FFrameList->IndexOf(sub) < 0) {
    frame = sub;
  } else if (sub || dynamic_cast<TGraphic *>(Source)) {
    // A frame that another list owns already (another image's, or this
    // one's) is added as a copy, so that no frame has two owners.
    auto created = std::make_unique<TGIFSubImage>(this);
    created->Assign(Source);
    // Another image's frame may take its colours from that image's global
    // table: the copy keeps them as its own.
    if (sub && sub->Image() != this && created->LocalColorMap().Count() == 0 && !created->IsEmpty())
      created->LocalColorMap().Assign(sub->EffectiveColorMap());
    frame = created.release();
  } else {
    RaiseGIFError(sUnsupportedClass);
  }
  const int index = FFrameList->Append(frame);
  // A copied frame keeps its place without growing the screen itself.
  GrowLogicalScreen();
  // The cached bitmap may have been made for a smaller screen, or through NewCacheBitmap before
  // there was a first frame.
  DropCachedBitmap();
  Changed(this);
  return index;
}

// Painters are stopped first because they read the frames freed below. The size is set on the
// header directly, since the image's own SetWidth and SetHeight check frames and report changes.
// Settings and event handlers are kept.
void TGIFImage::Clear() {
  StopAllPainters();
  DropCachedBitmap();
  FFrameList->DeleteAll();
  FGIFHeader->ColorMap().ClearColors();
  FGIFHeader->SetWidth(0);
  FGIFHeader->SetHeight(0);
  FGIFHeader->ComputePackedField();
  SetPalette(nullptr);
}

// All frames are checked before anything is stored, so a refused width leaves the image unchanged.
// A frame at left 30 and 100 wide accepts 130 and refuses 129. Setting the current width again
// keeps the cached bitmap and sends no change event.
void TGIFImage::SetWidth(int Value) {
  for (int i = 0; i < FFrameList->ItemCount(); ++i) {
    TGIFSubImage *frame = FFrameList->ImageAt(i);
    if (Value < frame->Left() + frame->Width()) RaiseGIFError(sBadWidth);
  }
  if (Value != FGIFHeader->Width()) {
    FGIFHeader->SetWidth(Value);
    DropCachedBitmap();
    Changed(this);
  }
}

// Works as SetWidth does, with the bottom edges: a frame at top 10 and 50 high needs at least 60.
void TGIFImage::SetHeight(int Value) {
  for (int i = 0; i < FFrameList->ItemCount(); ++i) {
    TGIFSubImage *frame = FFrameList->ImageAt(i);
    if (Value < frame->Top() + frame->Height()) RaiseGIFError(sBadHeight);
  }
  if (Value != FGIFHeader->Height()) {
    FGIFHeader->SetHeight(Value);
    DropCachedBitmap();
    Changed(this);
  }
}

// Only enlarges: a screen 100 wide with a frame at left 90 and 20 wide becomes 110, while a
// smaller frame changes nothing. The cached bitmap is not dropped and no event is sent here, so
// callers such as AddImage do that themselves.
void TGIFImage::GrowLogicalScreen() {
  for (int i = 0; i < FFrameList->ItemCount(); ++i) {
    TGIFSubImage *frame = FFrameList->ImageAt(i);
    FGIFHeader->SetWidth(std::max(FGIFHeader->Width(), frame->Left() + frame->Width()));
    FGIFHeader->SetHeight(std::max(FGIFHeader->Height(), frame->Top() + frame->Height()));
  }
}

// The highest version that a frame asks for; gvUnknown without frames, which the header takes as a
// reason not to save.
TGIFVersion TGIFImage::RequiredVersion() const {
  TGIFVersion v = gvUnknown;
  for (int i = 0; i < FFrameList->ItemCount(); ++i) {
    v = std::max(v, FFrameList->ImageAt(i)->RequiredVersion());
    // Anything above gv87a already makes the header write "GIF89a", so later frames cannot alter
    // the outcome.
    if (v > gv87a) break;
  }
  return v;
}

// The deepest of the global and local tables, as bits minus one: a 4-bit global table and an 8-bit
// local one give max(3, 7) = 7. MaxBitsPerPixel makes the same search without the minus one.
int TGIFImage::ScreenColorResolution() const {
  int r = FGIFHeader->ColorResolution();
  for (int i = 0; i < FFrameList->ItemCount(); ++i)
    r = std::max(r, FFrameList->ImageAt(i)->LocalColorMap().TableBits() - 1);
  return r;
}

int TGIFImage::MaxBitsPerPixel() const {
  int b = FGIFHeader->BitsPerPixel();
  for (int i = 0; i < FFrameList->ItemCount(); ++i)
    b = std::max(b, FFrameList->ImageAt(i)->LocalColorMap().TableBits());
  return b;
}

// poDither is required; poDitherOnPaletteDisplay does not enable dithering but narrows it to
// palette screens. With both set on a true-colour screen the answer is false.
bool TGIFImage::ShouldDither() const {
  return FPaintOptions.contains(poDither) && (!FPaintOptions.contains(poDitherOnPaletteDisplay) || GPaletteDisplay);
}

// The sources are tried in order: the cached bitmap's palette, the stored one, the colour cube
// when dithering, the global table, then frame 0. The caller does not own the handle it gets;
// RenderedBitmap copies it before giving it to a bitmap.
HPALETTE TGIFImage::GetPalette() const {
  std::lock_guard<std::recursive_mutex> rendering(FRenderLock);
  // The recursive lock keeps other threads out but lets the same thread in again, so a set flag
  // means that making the palette has led back here. Raising ends what would otherwise be endless
  // recursion.
  if (FInGetPalette) RaiseGIFError(sNoColorTable);
  FInGetPalette = true;
  // Clears the flag on each return and on exceptions. It is declared after the test above so that
  // a refused inner call does not clear the flag of the outer one.
  struct TReset {
    bool &Flag;
    ~TReset() { Flag = false; }
  } reset{FInGetPalette};
  if (FCacheBitmap) {
    if (HPALETTE p = FCacheBitmap->GetPalette()) return p;
  }
  if (FImagePalette) return FImagePalette;
  if (ShouldDither()) {
    FImagePalette = MakeCubePalette();
    return FImagePalette;
  }
  if (FGIFHeader->ColorMap().Count() > 0) {
    FImagePalette = FGIFHeader->ColorMap().CreateHPalette();
    return FImagePalette;
  }
  // Frame 0's palette is answered but not stored in FImagePalette, because SetPalette and the
  // destructor delete whatever is stored there.
  if (FFrameList->ItemCount() > 0) return FFrameList->ImageAt(0)->ActivePalette();
  return nullptr;
}

void TGIFImage::SetPalette(HPALETTE Value) {
  // Without this test, setting the handle already held would delete it and then keep it.
  if (Value == FImagePalette) return;
  DeleteObject(FImagePalette);
  FImagePalette = Value;
  if (FCacheBitmap && FCacheBitmap->GetPalette() != Value) {
    DropCachedBitmap();
    SetPaletteModified(true);
    Changed(this);
  }
}

// The bitmap stays the image's property and is valid until the cache is dropped, so callers must
// not free it or hold on to it across changes.
TBitmap *TGIFImage::RenderedBitmap() {
  if (Empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> rendering(FRenderLock);
  if (FCacheBitmap) return FCacheBitmap.get();
  auto cache = std::make_unique<TBitmap>();
  cache->SetOnChange([this](TObject *) { Changed(this); });
  TGIFSubImage *first = FFrameList->ImageAt(0);
  // Comparing sizes is enough: once the screen has grown to hold every frame, a frame as large as
  // the screen has no room for an offset.
  if (first->Width() == Width() && first->Height() == Height()) {
    cache->Assign(first->FrameBitmap());
  } else {
    GuardAllocation([&] {
      cache->SetPalette(CopyPalette(GetPalette()));
      cache->SetSize(Width(), Height());
      DrawFirstFrame(*cache);
    });
  }
  // Stored only when finished, so a failure while rendering leaves no partial cache, and
  // GetPalette above does not find a bitmap that has no palette yet.
  FCacheBitmap = std::move(cache);
  return FCacheBitmap.get();
}

// Unlike RenderedBitmap this draws nothing: a new cache has just the palette and the screen size,
// and the caller fills it. An existing cache is answered with whatever it shows.
TBitmap *TGIFImage::NewCacheBitmap() {
  std::lock_guard<std::recursive_mutex> rendering(FRenderLock);
  if (!FCacheBitmap) {
    auto cache = std::make_unique<TBitmap>();
    cache->SetOnChange([this](TObject *) { Changed(this); });
    GuardAllocation([&] {
      cache->SetPalette(CopyPalette(GetPalette()));
      cache->SetSize(Width(), Height());
    });
    FCacheBitmap = std::move(cache);
  }
  return FCacheBitmap.get();
}

void TGIFImage::DrawFirstFrame(TBitmap &Cache) {
  TGIFSubImage *frame = FFrameList->ImageAt(0);
  TBitmap *bitmap = frame->FrameBitmap();
  if (!bitmap) return;
  const int x0 = frame->Left(), y0 = frame->Top();
  // Clips to the cache: a bitmap 50 wide at left 80 on a cache 100 wide copies 20 columns. An
  // offset beyond the edge makes the size negative and the loops do not run.
  const int w = std::min(bitmap->Width(), Cache.Width() - x0);
  const int h = std::min(bitmap->Height(), Cache.Height() - y0);
  if (bitmap->PixelFormat() == pf8bit && Cache.PixelFormat() == pf24bit) {
    // The usual case: an 8-bit rendered frame onto the 24-bit cache, row by
    // row through the frame's colour table.
    TRGBQuad table[256] = {};
    // The table has 256 zeroed entries, so a pixel beyond the frame's colours, such as 200 with 16
    // colours, reads black and not memory past the end.
    const auto &colors = bitmap->ColorTable();
    std::copy(colors.begin(), colors.begin() + std::min<size_t>(colors.size(), 256), table);
    for (int y = 0; y < h; ++y) {
      const uint8_t *src = bitmap->ScanLine(y);
      // Three bytes per pixel, stored blue, green, red: left 80 starts at byte 240 of the row.
      uint8_t *dst = Cache.ScanLine(y0 + y) + int64_t(x0) * 3;
      for (int x = 0; x < w; ++x, dst += 3) {
        const TRGBQuad &q = table[src[x]];
        dst[0] = q.rgbBlue;
        dst[1] = q.rgbGreen;
        dst[2] = q.rgbRed;
      }
    }
    return;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Cache.SetPixelColor(x0 + x, y0 + y, bitmap->PixelColor(x, y));
}

void TGIFImage::DropCachedBitmap() {
  // The draw painter, which paints from the cache, is stopped first.
  if (FDrawingPainter) StopAllPainters();
  // Taken only after the painters have stopped: a painter thread may need this lock to render a
  // frame, and waiting for it while holding the lock could block both.
  std::lock_guard<std::recursive_mutex> rendering(FRenderLock);
  FCacheBitmap.reset();
}

void TGIFImage::ReportWarning(TObject *Sender, int Severity, const std::string &Message) {
  // Without a handler the warning is dropped and the work goes on.
  if (FOnGIFWarning) FOnGIFWarning(Sender, Severity, Message);
}

void TGIFImage::AssignTo(TPersistent *Dest) {
  if (auto *bitmap = dynamic_cast<TBitmap *>(Dest)) {
    bitmap->Assign(RenderedBitmap());
    return;
  }
  TGraphic::AssignTo(Dest);
}

// Another image is copied frame by frame; any other source becomes a single frame. The old content
// is cleared before the conversion is tried, so it is gone even when that fails.
void TGIFImage::Assign(TPersistent *Source) {
  if (Source == this) return;
  if (!Source) {
    Clear();
    return;
  }
  if (auto *image = dynamic_cast<TGIFImage *>(Source)) {
    AssignFromImage(*image);
    return;
  }
  Clear();
  auto frame = std::make_unique<TGIFSubImage>(this);
  try {
    frame->Assign(Source);
  } catch (const EConvertError &) {
    frame.reset();
    TGraphic::Assign(Source);
    return;
  }
  AddImage(frame.release());
}

// The source's progress and warning handlers serve for the duration of the copy. Both are removed
// on success and on failure, so this image has neither afterwards.
void TGIFImage::AssignFromImage(TGIFImage &Source) {
  Clear();
  SetOnProgress(Source.OnProgress());
  SetOnGIFWarning(Source.OnGIFWarning());
  bool ok = false;
  try {
    Progress(this, psStarting, 0, false, TRect{}, sProgressCopying);
    try {
      // The global table has to arrive before the frames: those without a local table keep only
      // indexes, which need the same colours here.
      FGIFHeader->Assign(&Source.Header());
      FPainterPriority = Source.FPainterPriority;
      FBackgroundPaintColor = Source.FBackgroundPaintColor;
      FPaintOptions = Source.FPaintOptions;
      FReductionMethod = Source.FReductionMethod;
      FDitherMethod = Source.FDitherMethod;
      FStillFrame = Source.FStillFrame;
      FOnGIFWarning = Source.FOnGIFWarning;
      FOnPaintBegin = Source.FOnPaintBegin;
      FOnFramePaint = Source.FOnFramePaint;
      FOnAfterFramePaint = Source.FOnAfterFramePaint;
      FOnLoopRestart = Source.FOnLoopRestart;
      FOnPaintEnd = Source.FOnPaintEnd;
      const int count = Source.Images().ItemCount();
      for (int i = 0; i < count; ++i) {
        auto frame = std::make_unique<TGIFSubImage>(this);
        frame->Assign(Source.Images().ImageAt(i));
        // The frame was made for this image and is in no list, so AddImage takes it over as it is
        // and does not copy it a second time.
        AddImage(frame.release());
        Progress(this, psRunning, uint8_t((i + 1) * 100 / count), false, TRect{}, sProgressCopying);
      }
      GrowLogicalScreen();
      ok = true;
    } catch (...) {
      Progress(this, psEnding, 0, false, TRect{}, sProgressCopying);
      throw;
    }
    Progress(this, psEnding, ok ? 100 : 0, false, TRect{}, sProgressCopying);
  } catch (...) {
    SetOnGIFWarning(nullptr);
    SetOnProgress(nullptr);
    throw;
  }
  SetOnGIFWarning(nullptr);
  SetOnProgress(nullptr);
}

void TGIFImage::SaveToStream(TStream &Stream) {
  Progress(this, psStarting, 0, false, TRect{}, sProgressSaving);
  try {
    // The blocks write a few bytes at a time (a sub-block of image data at
    // most): they go to the stream in large pieces. What was written before
    // a failure still reaches the stream.
    TGIFBufferedWriter buffered(Stream);
    FGIFHeader->SaveToStream(buffered);
    FFrameList->WriteToStream(buffered);
    TGIFTrailer trailer(this);
    trailer.SaveToStream(buffered);
    // Flushed by hand inside the try block, so that an error while writing the last piece is
    // reported like any other and ends the progress with 0.
    buffered.Flush();
  } catch (...) {
    Progress(this, psEnding, 0, true, TRect{}, sProgressSaving);
    throw;
  }
  Progress(this, psEnding, 100, true, TRect{}, sProgressSaving);
}

void TGIFImage::LoadFromStream(TStream &Stream) {
  Progress(this, psStarting, 0, false, TRect{}, sProgressLoading);
  int64_t start = 0;
  try {
    Clear();
    start = Stream.Position();
    try {
      GuardAllocation([&] {
        FGIFHeader->LoadFromStream(Stream);
        FFrameList->ReadFromStream(Stream, this);
        // Frames beyond the screen would grow it past the limit too.
        int width = Width(), height = Height();
        // The size that GrowLogicalScreen is about to set is worked out first, so it can be
        // refused before it is stored: a 100 x 100 screen with a 20 x 20 frame at 90, 90 is
        // checked as 110 x 110.
        for (int i = 0; i < FFrameList->ItemCount(); ++i) {
          const TGIFSubImage *frame = FFrameList->ImageAt(i);
          width = std::max(width, frame->Left() + frame->Width());
          height = std::max(height, frame->Top() + frame->Height());
        }
        CheckPixelLimit(sScreenTooLarge, width, height, FPixelLimit);
        GrowLogicalScreen();
        TGIFTrailer trailer(this);
        trailer.LoadFromStream(Stream);
      });
    } catch (...) {
      // The start position is known here, since Clear and Position run before this inner try
      // block. The stream is put back before the exception leaves.
      Stream.SetPosition(start);
      throw;
    }
  } catch (...) {
    Progress(this, psEnding, 0, true, TRect{}, sProgressLoading);
    throw;
  }
  Progress(this, psEnding, 100, true, TRect{}, sProgressLoading);
}

void TGIFImage::WriteData(TStream &Stream) {
  // Optimize works on this image itself, not on a copy, so the image stays optimised after it has
  // been written.
  if (GOptimizeOnStream)
    Optimize({ooCrop, ooMerge, ooCleanup, ooColorMaps, ooCommonPalette}, rdNoReduction, dtClosest, 8);
  TGraphic::WriteData(Stream);
}

void TGIFImage::LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE APalette) {
  if (!AData) AData = GetClipboardData(AFormat);
  // GIFClipboardFormat is 0 until GIFImageStart has run; the test for 0 keeps an unset format from
  // matching it.
  if (AFormat != 0 && AFormat == GIFClipboardFormat && AData) {
    LoadFromGlobal(AData);
    return;
  }
  if (AFormat == CF_BITMAP && AData) {
    TBitmap bitmap;
    bitmap.LoadFromClipboardFormat(AFormat, AData, APalette);
    Assign(&bitmap);
    return;
  }
  RaiseGIFError(sUnsupportedClipboardFormat);
}

// Offers the image twice: the rendered bitmap through the caller's parameters, and the complete
// GIF stream, with all frames, placed on the clipboard directly. The clipboard must therefore be
// open when this is called.
void TGIFImage::SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette) {
  if (Empty()) return;
  RenderedBitmap()->SaveToClipboardFormat(AFormat, AData, APalette);
  TMemoryStream stream;
  SaveToStream(stream);
  // SetClipboardData requires movable memory, so the block is locked just for the copy and
  // unlocked before it is handed over.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size_t(stream.Size()));
  if (!block) RaiseGIFError(sClipboardStoreFailed);
  std::memcpy(GlobalLock(block), stream.Memory(), size_t(stream.Size()));
  GlobalUnlock(block);
  if (!SetClipboardData(GIFClipboardFormat, block)) {
    // Freed on failure only: after a successful SetClipboardData the system owns the block.
    GlobalFree(block);
    RaiseGIFError(sClipboardStoreFailed);
  }
}

// ---------------------------------------------------------------------------
// Start and end of the codec

namespace {
// Registration and removal both use the address of this record, so it has to live as long as the
// registration.
const TGraphicClassInfo GIFImageClass = {"TGIFImage", [] { return std::unique_ptr<TGraphic>(new TGIFImage); }};
}  // namespace

void GIFImageStart() {
  TPicture::RegisterFileFormat("GIF", sGIFImageFile, &GIFImageClass);
  // The number must exist before the next line can register the class for it, and
  // LoadFromClipboardFormat compares against it.
  GIFClipboardFormat = RegisterClipboardFormatW(sGIFImageFile);
  TPicture::RegisterClipboardFormat(GIFClipboardFormat, &GIFImageClass);
  GPaletteDisplay = ScreenBitsPerPixel() <= 8;
}

// Painters that have ended are reaped before the extension registries are freed, and the class is
// unregistered last.
void GIFImageEnd() {
  ReapEndedPainters(true);
  FreeExtensionRegistries();
  TPicture::UnregisterGraphicClass(&GIFImageClass);
}

}  // namespace GIFImage
}  // namespace quillon

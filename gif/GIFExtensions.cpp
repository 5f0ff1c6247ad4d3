/*
 * Turns the "!" blocks of a GIF into extension objects and back. While a frame is read, its
 * extension list asks for the class at each label, has that class create an object, and lets the
 * object load itself from the "!" on. The class comes from a table by label; for application
 * extensions a second table, keyed by the 11-byte identifier, narrows it further. Both tables are
 * shared by the whole process and locked. Loading and saving start with the base class's two
 * header bytes, so each descendant calls the base method before it touches its own fields.
 */
#include "GIFExtensions.h"

#include <cstring>

#include "GIFColorMap.h"
#include "GIFSubImage.h"

namespace quillon {
inline namespace GIFImage {

namespace {

// One instance per class gives the plain function pointer that the class records store. The caller
// owns the object returned.
template <class T>
TGIFExtension *CreateExtension(TGIFSubImage *AFrame) {
  return new T(AFrame);
}

TGIFExtensionClass ResolveApplication(TGIFExtensionClass Self, TStream &Stream) {
  return TGIFApplicationExtension::ResolveClass(Self, Stream);
}

// Moves the stream forward by Count bytes; reads past the end then find
// nothing, which ends every read loop.
void SkipBytes(TStream &Stream, int64_t Count) {
  // A zero count, as when a sub-block holds nothing beyond the fields already read, leaves the
  // stream alone.
  if (Count > 0) Stream.Seek(Count, soCurrent);
}

// Guards the creation and freeing of both registries, not their entries: each list has its own
// lock for those.
std::mutex gRegistryLock;
std::unique_ptr<TExtensionList> gExtensionRegistry;
std::unique_ptr<TAppExtensionList> gAppExtensionRegistry;

}  // namespace

// With nullptr as the resolver, the label alone settles the class and the search in ClassAtStream
// stops here.
const TGIFExtensionClassInfo TGIFGraphicControlExtension::ClassInfo = {
    "TGIFGraphicControlExtension", &CreateExtension<TGIFGraphicControlExtension>, nullptr};
const TGIFExtensionClassInfo TGIFTextExtension::ClassInfo = {"TGIFTextExtension",
                                                             &CreateExtension<TGIFTextExtension>, nullptr};
const TGIFExtensionClassInfo TGIFCommentExtension::ClassInfo = {"TGIFCommentExtension",
                                                                &CreateExtension<TGIFCommentExtension>, nullptr};
// An application extension whose identifier block has an unusual size stays
// with the base class; it is read and kept as an unknown one, whose load
// then refuses a block below 10 bytes.
const TGIFExtensionClassInfo TGIFApplicationExtension::ClassInfo = {
    "TGIFApplicationExtension", &CreateExtension<TGIFUnknownAppExtension>, &ResolveApplication};
const TGIFExtensionClassInfo TGIFUnknownAppExtension::ClassInfo = {
    "TGIFUnknownAppExtension", &CreateExtension<TGIFUnknownAppExtension>, &ResolveApplication};
const TGIFExtensionClassInfo TGIFAppExtNSLoop::ClassInfo = {"TGIFAppExtNSLoop", &CreateExtension<TGIFAppExtNSLoop>,
                                                            &ResolveApplication};

// ---------------------------------------------------------------------------
// Registries

TExtensionList::TExtensionList() {
  FEntries = {{TGIFTextExtension::Label, &TGIFTextExtension::ClassInfo},
              {TGIFGraphicControlExtension::Label, &TGIFGraphicControlExtension::ClassInfo},
              {TGIFCommentExtension::Label, &TGIFCommentExtension::ClassInfo},
              {TGIFApplicationExtension::Label, &TGIFApplicationExtension::ClassInfo}};
}

void TExtensionList::Register(uint8_t Label, TGIFExtensionClass Class) {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.emplace_back(Label, Class);
}

TGIFExtensionClass TExtensionList::ClassForLabel(uint8_t Label) const {
  std::lock_guard<std::mutex> guard(FLock);
  // Searching from the back makes the latest registration win, so a built-in class can be replaced
  // without removing its entry.
  for (auto it = FEntries.rbegin(); it != FEntries.rend(); ++it)
    if (it->first == Label) return it->second;
  return nullptr;
}

TGIFAppIdentifier MakeAppIdentifier(const std::string &Text) {
  TGIFAppIdentifier id{};
  // The array starts zeroed and at most 11 bytes are copied, so shorter text keeps its 0 padding.
  // "NETSCAPE2.0" fills all 11.
  std::memcpy(id.data(), Text.data(), Text.size() < id.size() ? Text.size() : id.size());
  return id;
}

TAppExtensionList::TAppExtensionList() {
  FEntries = {{MakeAppIdentifier("NETSCAPE2.0"), &TGIFAppExtNSLoop::ClassInfo},
              {MakeAppIdentifier("ANIMEXTS1.0"), &TGIFAppExtNSLoop::ClassInfo}};
}

void TAppExtensionList::Register(const TGIFAppIdentifier &Identifier, TGIFExtensionClass Class) {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.emplace_back(Identifier, Class);
}

TGIFExtensionClass TAppExtensionList::ClassForIdentifier(const TGIFAppIdentifier &Identifier) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (auto it = FEntries.rbegin(); it != FEntries.rend(); ++it)
    if (it->first == Identifier) return it->second;
  return nullptr;
}

TExtensionList &ExtensionRegistry() {
  // The lock covers only the lookup or creation. The returned reference stays valid until
  // FreeExtensionRegistries runs, so don't keep it beyond that.
  std::lock_guard<std::mutex> guard(gRegistryLock);
  if (!gExtensionRegistry) gExtensionRegistry = std::make_unique<TExtensionList>();
  return *gExtensionRegistry;
}

TAppExtensionList &AppExtensionRegistry() {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  if (!gAppExtensionRegistry) gAppExtensionRegistry = std::make_unique<TAppExtensionList>();
  return *gAppExtensionRegistry;
}

void FreeExtensionRegistries() {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  // A later call to either accessor builds a new registry holding just the built-in classes;
  // earlier registrations are gone.
  gExtensionRegistry.reset();
  gAppExtensionRegistry.reset();
}

// ---------------------------------------------------------------------------
// Text as sub-blocks

void WriteStringsAsBlocks(TStream &Stream, const TStringList &Lines) {
  uint8_t block[256];
  for (int i = 0; i < Lines.Count(); ++i) {
    const std::string &line = Lines[i];
    // A line of 600 bytes goes out as blocks of 255, 255 and 90. An empty line writes nothing,
    // because a count of 0 would end the whole list.
    for (size_t at = 0; at < line.size();) {
      size_t n = line.size() - at < 255 ? line.size() - at : 255;
      block[0] = uint8_t(n);
      std::memcpy(block + 1, line.data() + at, n);
      Stream.WriteBuffer(block, int64_t(n) + 1);
      at += n;
    }
  }
  StreamWriteByte(Stream, 0);
}

void ReadStringsFromBlocks(TStream &Stream, TStringList &Lines) {
  Lines.Clear();
  char block[255];
  for (;;) {
    int count = StreamReadByte(Stream);
    // Stops at the 0 terminator and also, with a negative result, at the end of the stream.
    if (count <= 0) break;
    ReadExact(Stream, block, count);
    // The block carries no terminating 0 of its own, so the length search is bounded by the count.
    Lines.Add(std::string(block, strnlen(block, size_t(count))));
  }
}

// ---------------------------------------------------------------------------
// TGIFExtension

TGIFExtension::TGIFExtension(TGIFSubImage *AFrame)
    : TGIFItem(AFrame ? AFrame->Image() : nullptr), FOwnerFrame(AFrame) {}

TGIFExtension::~TGIFExtension() {
  // Keeps the frame's list from holding a pointer to a freed extension.
  if (FOwnerFrame) FOwnerFrame->Extensions().Detach(this);
}

void TGIFExtension::SaveToStream(TStream &Stream) {
  const uint8_t head[2] = {0x21, ExtensionLabel()};
  Stream.WriteBuffer(head, 2);
}

void TGIFExtension::LoadFromStream(TStream &Stream) {
  if (ReadIntroducer(Stream) != ExtensionLabel()) RaiseGIFError(sBadExtensionInstance);
}

uint8_t TGIFExtension::ReadIntroducer(TStream &Stream) {
  uint8_t head[2];
  ReadExact(Stream, head, 2);
  if (head[0] != 0x21) RaiseGIFError(sBadExtensionIntroducer);
  return head[1];
}

TGIFExtensionClass TGIFExtension::ClassAtStream(TStream &Stream) {
  // The resolvers below consume bytes, so the position is saved here and restored at the end; the
  // caller can then load the extension from its start.
  const int64_t start = Stream.Position();
  TGIFExtensionClass cls = nullptr;
  int label = StreamReadByte(Stream);
  if (label >= 0) {
    cls = ExtensionRegistry().ClassForLabel(uint8_t(label));
    // Each step reads on from where the previous one left the stream, so
    // the search ends with the stream.
    while (cls && cls->ResolveClass) {
      // For a looping extension, label 0xFF gives the application class, whose resolver reads the
      // identifier and answers the loop class. That class's resolver then meets the next
      // sub-block, of size 3, rewinds and answers itself, which ends the loop. A nullptr answer
      // ends it too and becomes the result.
      TGIFExtensionClass next = cls->ResolveClass(cls, Stream);
      if (next == cls) break;
      cls = next;
    }
  }
  Stream.SetPosition(start);
  return cls;
}

// ---------------------------------------------------------------------------
// Graphic control

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage *AFrame) : TGIFExtension(AFrame) {
  // Only the first control extension of a frame takes this place; later ones leave the pointer as
  // it is.
  if (FOwnerFrame && !FOwnerFrame->FControlBlock) FOwnerFrame->FControlBlock = this;
}

TGIFGraphicControlExtension::~TGIFGraphicControlExtension() {
  if (!FOwnerFrame) return;
  if (TransparentFlag()) FOwnerFrame->FHasTransparency = false;
  // Compared first, so that freeing a further control extension doesn't unhook the one the frame
  // uses.
  if (FOwnerFrame->FControlBlock == this) FOwnerFrame->FControlBlock = nullptr;
}

void TGIFGraphicControlExtension::SetTransparentFlag(bool Value) {
  FControlFlags = uint8_t(Value ? FControlFlags | 0x01 : FControlFlags & ~0x01);
  if (FOwnerFrame) FOwnerFrame->FHasTransparency = Value;
}

void TGIFGraphicControlExtension::SetTransparentIndex(uint8_t Value) {
  // Without a frame, or with an empty colour map, the count is 0 and the index is stored
  // unchecked. With 16 colours, 15 is kept and 20 becomes 0.
  int count = FOwnerFrame ? FOwnerFrame->EffectiveColorMap()->Count() : 0;
  if (count > 0 && Value >= count) {
    ReportWarning(1, sBadColorIndex);
    Value = 0;
  }
  FTransparentIndex = Value;
}

void TGIFGraphicControlExtension::SaveToStream(TStream &Stream) {
  TGIFExtension::SaveToStream(Stream);
  // Words are stored low byte first: a delay of 300 (0x012C) is written as 2C 01.
  const uint8_t block[6] = {FBlockSize, FControlFlags, uint8_t(FDelay), uint8_t(FDelay >> 8), FTransparentIndex,
                            FTerminator};
  Stream.WriteBuffer(block, 6);
}

void TGIFGraphicControlExtension::LoadFromStream(TStream &Stream) {
  TGIFExtension::LoadFromStream(Stream);
  uint8_t block[6];
  // Uses Read rather than ReadExact so that a short block gives a warning instead of an exception.
  // The fields are assigned only after a full read and otherwise keep their values.
  if (Stream.Read(block, 6) != 6) {
    ReportWarning(1, sPrematureEnd);
    return;
  }
  FBlockSize = block[0];
  FControlFlags = block[1];
  FDelay = uint16_t(block[2] | (block[3] << 8));
  FTransparentIndex = block[4];
  FTerminator = block[5];
  // Only ever turns transparency on; a block without the flag leaves the frame's setting
  // unchanged.
  if (TransparentFlag() && FOwnerFrame) FOwnerFrame->FHasTransparency = true;
}

// ---------------------------------------------------------------------------
// Plain text and comment

void TGIFTextExtension::SaveToStream(TStream &Stream) {
  TGIFExtension::SaveToStream(Stream);
  // The leading size byte plus 12 bytes of grid, cell and colour fields; the text follows in its
  // own sub-blocks.
  const uint8_t block[13] = {FBlockSize,
                             uint8_t(FGridLeft),
                             uint8_t(FGridLeft >> 8),
                             uint8_t(FGridTop),
                             uint8_t(FGridTop >> 8),
                             uint8_t(FGridWidth),
                             uint8_t(FGridWidth >> 8),
                             uint8_t(FGridHeight),
                             uint8_t(FGridHeight >> 8),
                             FCellWidth,
                             FCellHeight,
                             FForegroundIndex,
                             FBackgroundIndex};
  Stream.WriteBuffer(block, 13);
  WriteStringsAsBlocks(Stream, FTextLines);
}

void TGIFTextExtension::LoadFromStream(TStream &Stream) {
  TGIFExtension::LoadFromStream(Stream);
  uint8_t b[13];
  // All 13 bytes are needed before any field changes.
  ReadExact(Stream, b, 13);
  FBlockSize = b[0];
  FGridLeft = uint16_t(b[1] | (b[2] << 8));
  FGridTop = uint16_t(b[3] | (b[4] << 8));
  FGridWidth = uint16_t(b[5] | (b[6] << 8));
  FGridHeight = uint16_t(b[7] | (b[8] << 8));
  FCellWidth = b[9];
  FCellHeight = b[10];
  FForegroundIndex = b[11];
  FBackgroundIndex = b[12];
  ReadStringsFromBlocks(Stream, FTextLines);
}

void TGIFCommentExtension::SaveToStream(TStream &Stream) {
  TGIFExtension::SaveToStream(Stream);
  WriteStringsAsBlocks(Stream, FTextLines);
}

void TGIFCommentExtension::LoadFromStream(TStream &Stream) {
  TGIFExtension::LoadFromStream(Stream);
  ReadStringsFromBlocks(Stream, FTextLines);
}

// ---------------------------------------------------------------------------
// Application extensions

void TGIFApplicationExtension::SaveToStream(TStream &Stream) {
  TGIFExtension::SaveToStream(Stream);
  // The size is written as 11 whatever was loaded; an identifier read from a 10-byte block goes
  // out with a 0 as its last byte.
  StreamWriteByte(Stream, 11);
  Stream.WriteBuffer(FIdentifier.data(), 11);
  WriteAppData(Stream);
}

void TGIFApplicationExtension::LoadFromStream(TStream &Stream) {
  TGIFExtension::LoadFromStream(Stream);
  int size = StreamReadByte(Stream);
  if (size < 0) return;  // the stream ended: nothing more to read
  if (size == 10) {
    // Cleared first because only 10 bytes follow, and the eleventh must not keep an old value.
    FIdentifier = {};
    ReadExact(Stream, FIdentifier.data(), 10);
  } else if (size < 10) {
    RaiseGIFError(sBadAppBlockSize);
  } else {
    ReadExact(Stream, FIdentifier.data(), 11);
    // Steps over what a larger identifier block holds beyond 11 bytes: for size 14, 3 bytes are
    // skipped, so that the data sub-blocks are read from their count byte.
    SkipBytes(Stream, size - 11);
  }
  ReadAppData(Stream);
}

TGIFExtensionClass TGIFApplicationExtension::ResolveClass(TGIFExtensionClass Self, TStream &Stream) {
  const int64_t start = Stream.Position();
  int size = StreamReadByte(Stream);
  if (size < 0) return nullptr;
  TGIFAppIdentifier id{};
  // A 10-byte identifier is not looked up; its data is kept raw.
  if (size == 10) {
    if (Stream.Read(id.data(), 10) != 10) return nullptr;
    return &TGIFUnknownAppExtension::ClassInfo;
  }
  if (size != 11 || Stream.Read(id.data(), 11) != 11) {
    // Any other size, or an identifier cut short, gives back the class passed in, which tells
    // ClassAtStream to stop.
    Stream.SetPosition(start);
    return Self;
  }
  TGIFExtensionClass cls = AppExtensionRegistry().ClassForIdentifier(id);
  return cls ? cls : &TGIFUnknownAppExtension::ClassInfo;
}

void TGIFBlock::SaveToStream(TStream &Stream) const {
  StreamWriteByte(Stream, FLength);
  Stream.WriteBuffer(FBytes.data(), FLength);
}

// The count byte isn't read here, though SaveToStream writes it: the caller has already taken it
// to size the block.
void TGIFBlock::LoadFromStream(TStream &Stream) { ReadExact(Stream, FBytes.data(), FLength); }

void TGIFUnknownAppExtension::WriteAppData(TStream &Stream) {
  for (const auto &block : FBlockList) block->SaveToStream(Stream);
  StreamWriteByte(Stream, 0);
}

void TGIFUnknownAppExtension::ReadAppData(TStream &Stream) {
  // Loading again replaces the old blocks rather than adding to them.
  FBlockList.clear();
  for (;;) {
    int length = StreamReadByte(Stream);
    if (length <= 0) break;
    auto block = std::make_unique<TGIFBlock>(uint8_t(length));
    block->LoadFromStream(Stream);
    // Added only once fully read, so a block that fails to load never enters the list.
    FBlockList.push_back(std::move(block));
  }
}

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage *AFrame) : TGIFApplicationExtension(AFrame) {
  // The default for a new extension. Loading overwrites it, so one read as "ANIMEXTS1.0" is saved
  // under that name.
  FIdentifier = MakeAppIdentifier("NETSCAPE2.0");
}

void TGIFAppExtNSLoop::WriteAppData(TStream &Stream) {
  // Size 3 counts the id byte 1 and the two count bytes: 5 loops are written as 03 01 05 00.
  const uint8_t loop[4] = {3, 1, uint8_t(FLoopCount), uint8_t(FLoopCount >> 8)};
  Stream.WriteBuffer(loop, 4);
  // The buffer sub-block is optional and left out for 0. A value of 65536 is written as 05 02 00
  // 00 01 00.
  if (FBufferHint != 0) {
    const uint8_t buffer[6] = {5,
                               2,
                               uint8_t(FBufferHint),
                               uint8_t(FBufferHint >> 8),
                               uint8_t(FBufferHint >> 16),
                               uint8_t(FBufferHint >> 24)};
    Stream.WriteBuffer(buffer, 6);
  }
  StreamWriteByte(Stream, 0);
}

void TGIFAppExtNSLoop::ReadAppData(TStream &Stream) {
  for (;;) {
    int size = StreamReadByte(Stream);
    if (size <= 0) break;
    int id = StreamReadByte(Stream);
    if (id < 0) break;
    // Only the low three bits select the kind, so an id of 9 is read like 1. The size includes the
    // id byte, hence the minimum of 3 here and 5 below, and the subtraction when skipping the
    // rest.
    if ((id & 7) == 1) {
      if (size < 3) RaiseGIFError(sInvalidData);
      uint8_t b[2];
      ReadExact(Stream, b, 2);
      FLoopCount = uint16_t(b[0] | (b[1] << 8));
      SkipBytes(Stream, size - 3);
    } else if ((id & 7) == 2) {
      if (size < 5) RaiseGIFError(sInvalidData);
      uint8_t b[4];
      ReadExact(Stream, b, 4);
      // The top byte is widened to unsigned before the shift, since 128 or more shifted by 24
      // doesn't fit a signed int.
      FBufferHint = uint32_t(b[0] | (b[1] << 8) | (b[2] << 16)) | (uint32_t(b[3]) << 24);
      SkipBytes(Stream, size - 5);
    } else {
      // Sub-blocks of other kinds are passed over and are not written back on saving.
      SkipBytes(Stream, size - 1);
    }
  }
}

// ---------------------------------------------------------------------------
// TGIFExtensionList

TGIFExtensionList::TGIFExtensionList(TGIFSubImage *AFrame) : TGIFList(AFrame ? AFrame->Image() : nullptr) {}

void TGIFExtensionList::ReadFromStream(TStream &Stream, TPersistent *Parent) {
  // Gives nullptr when Parent isn't a frame; the extensions are then created without an owner.
  auto *frame = dynamic_cast<TGIFSubImage *>(Parent);
  int b = StreamReadByte(Stream);
  if (b < 0) return;
  // A comma starts the image block and a semicolon ends the file; both belong to the caller.
  while (b != ',' && b != ';') {
    if (b != '!') {
      ReportWarning(1, sBadExtensionIntroducer);
      break;
    }
    TGIFExtensionClass cls = TGIFExtension::ClassAtStream(Stream);
    if (!cls || !cls->Create) RaiseGIFError(sUnknownExtension);
    // The "!" is already consumed, but LoadFromStream expects to read it, so the stream goes back
    // one byte.
    Stream.Seek(-1, soCurrent);
    // Holds the extension until the list takes it over, so that an exception during loading frees
    // it.
    std::unique_ptr<TGIFExtension> ext(cls->Create(frame));
    ext->LoadFromStream(Stream);
    Append(ext.release());
    b = StreamReadByte(Stream);
    if (b < 0) return;
  }
  // Returns the byte that ended the loop to the stream, including one that only caused the warning
  // above.
  Stream.Seek(-1, soCurrent);
}

}  // namespace GIFImage
}  // namespace quillon

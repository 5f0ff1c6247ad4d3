// GIF89a extension blocks ("!" and a label, in front of a frame's image
// block): graphic control, plain text, comment and application extensions
// (kept as raw sub-blocks, or the looping extension), the registries that
// map a label and an application identifier to a class, and a frame's list
// of extensions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GIFItem.h"

namespace quillon {
inline namespace GIFImage {

class TGIFSubImage;
class TGIFExtension;

// A class of extension, as the registries hold it: its name, how to create
// one for a frame, and how to choose a more specific class from the bytes
// that follow the label (nullptr: the class answers itself).
struct TGIFExtensionClassInfo;
using TGIFExtensionClass = const TGIFExtensionClassInfo *;
struct TGIFExtensionClassInfo {
  const char *Name;
  TGIFExtension *(*Create)(TGIFSubImage *AFrame);
  TGIFExtensionClass (*ResolveClass)(TGIFExtensionClass Self, TStream &Stream);
};

// Extension labels and their classes. A later registration overrides an
// earlier one.
class TExtensionList {
 public:
  TExtensionList();
  void Register(uint8_t Label, TGIFExtensionClass Class);
  // The class of the last registration of Label; nullptr when none.
  TGIFExtensionClass ClassForLabel(uint8_t Label) const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<uint8_t, TGIFExtensionClass>> FEntries;
};

// Application identifiers (8 bytes of application, 3 of authentication) and
// their classes.
using TGIFAppIdentifier = std::array<uint8_t, 11>;
// The first 11 bytes of Text, padded with 0.
TGIFAppIdentifier MakeAppIdentifier(const std::string &Text);

class TAppExtensionList {
 public:
  TAppExtensionList();
  void Register(const TGIFAppIdentifier &Identifier, TGIFExtensionClass Class);
  TGIFExtensionClass ClassForIdentifier(const TGIFAppIdentifier &Identifier) const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<TGIFAppIdentifier, TGIFExtensionClass>> FEntries;
};

// The registries, created on first use and freed by FreeExtensionRegistries
// (the end of the codec).
TExtensionList &ExtensionRegistry();
TAppExtensionList &AppExtensionRegistry();
void FreeExtensionRegistries();

// Text as sub-blocks: each line as blocks of at most 255 bytes, lines back to
// back, a 0 byte at the end.
void WriteStringsAsBlocks(TStream &Stream, const TStringList &Lines);
// Each sub-block becomes one line, ending at its first 0 byte.
void ReadStringsFromBlocks(TStream &Stream, TStringList &Lines);

// The base of the extensions. Freeing one takes it out of its frame's list.
class TGIFExtension : public TGIFItem {
 public:
  explicit TGIFExtension(TGIFSubImage *AFrame);
  ~TGIFExtension() override;

  TGIFVersion RequiredVersion() const override { return gv89a; }
  // Writes "!" and the label.
  void SaveToStream(TStream &Stream) override;
  // Reads "!" and the label; another label raises "Internal error: Extension
  // Instance does not match Extension Label".
  void LoadFromStream(TStream &Stream) override;

  virtual uint8_t ExtensionLabel() const = 0;

  // Reads 2 bytes: "!" (else "Invalid extension introducer") and the label.
  static uint8_t ReadIntroducer(TStream &Stream);
  // The class of the extension whose label is next in Stream (just after
  // "!"); nullptr when the label is unknown. The position is kept.
  static TGIFExtensionClass ClassAtStream(TStream &Stream);

  TGIFSubImage *Frame() const { return FOwnerFrame; }

 protected:
  TGIFSubImage *FOwnerFrame;
};

enum TGIFDisposal : uint8_t { dsUnspecified = 0, dsKeep = 1, dsBackground = 2, dsPrevious = 3 };

// Transparency, delay and disposal of a frame (label 0xF9). The first one a
// frame gets is its control block.
class TGIFGraphicControlExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClassInfo ClassInfo;
  static constexpr uint8_t Label = 0xF9;

  explicit TGIFGraphicControlExtension(TGIFSubImage *AFrame);
  ~TGIFGraphicControlExtension() override;

  uint8_t ExtensionLabel() const override { return Label; }
  void SaveToStream(TStream &Stream) override;
  // A short block warns "Premature end of data".
  void LoadFromStream(TStream &Stream) override;

  bool TransparentFlag() const { return (FControlFlags & 0x01) != 0; }
  // Also sets the frame's transparency.
  void SetTransparentFlag(bool Value);
  uint8_t TransparentIndex() const { return FTransparentIndex; }
  // An index beyond the frame's colours warns "Invalid color index" and
  // stores 0.
  void SetTransparentIndex(uint8_t Value);
  uint16_t DelayTime() const { return FDelay; }
  void SetDelayTime(uint16_t Value) { FDelay = Value; }
  bool UserInputFlag() const { return (FControlFlags & 0x02) != 0; }
  TGIFDisposal DisposalMethod() const { return TGIFDisposal((FControlFlags >> 2) & 7); }
  void SetDisposalMethod(TGIFDisposal Value) {
    FControlFlags = uint8_t((FControlFlags & ~0x1C) | ((unsigned(Value) << 2) & 0x1C));
  }
  uint8_t ControlFlags() const { return FControlFlags; }
  void SetControlFlags(uint8_t Value) { FControlFlags = Value; }

 private:
  // The 6 bytes after the label, in file order.
  uint8_t FBlockSize = 4;
  uint8_t FControlFlags = 0;
  uint16_t FDelay = 0;
  uint8_t FTransparentIndex = 0;
  uint8_t FTerminator = 0;
};

// Plain text (label 0x01): a text grid and its lines.
class TGIFTextExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClassInfo ClassInfo;
  static constexpr uint8_t Label = 0x01;

  explicit TGIFTextExtension(TGIFSubImage *AFrame) : TGIFExtension(AFrame) {}

  uint8_t ExtensionLabel() const override { return Label; }
  void SaveToStream(TStream &Stream) override;
  void LoadFromStream(TStream &Stream) override;

  TStringList &Text() { return FTextLines; }
  uint16_t GridLeft() const { return FGridLeft; }
  void SetGridLeft(uint16_t Value) { FGridLeft = Value; }
  uint16_t GridTop() const { return FGridTop; }
  void SetGridTop(uint16_t Value) { FGridTop = Value; }
  uint16_t GridWidth() const { return FGridWidth; }
  void SetGridWidth(uint16_t Value) { FGridWidth = Value; }
  uint16_t GridHeight() const { return FGridHeight; }
  void SetGridHeight(uint16_t Value) { FGridHeight = Value; }
  uint8_t CellWidth() const { return FCellWidth; }
  void SetCellWidth(uint8_t Value) { FCellWidth = Value; }
  uint8_t CellHeight() const { return FCellHeight; }
  void SetCellHeight(uint8_t Value) { FCellHeight = Value; }
  uint8_t ForegroundIndex() const { return FForegroundIndex; }
  void SetForegroundIndex(uint8_t Value) { FForegroundIndex = Value; }
  uint8_t BackgroundIndex() const { return FBackgroundIndex; }
  void SetBackgroundIndex(uint8_t Value) { FBackgroundIndex = Value; }

 private:
  TStringList FTextLines;
  // The 13 bytes after the label, in file order.
  uint8_t FBlockSize = 12;
  uint16_t FGridLeft = 0, FGridTop = 0, FGridWidth = 0, FGridHeight = 0;
  uint8_t FCellWidth = 0, FCellHeight = 0, FForegroundIndex = 0, FBackgroundIndex = 0;
};

// Comment (label 0xFE).
class TGIFCommentExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClassInfo ClassInfo;
  static constexpr uint8_t Label = 0xFE;

  explicit TGIFCommentExtension(TGIFSubImage *AFrame) : TGIFExtension(AFrame) {}

  uint8_t ExtensionLabel() const override { return Label; }
  void SaveToStream(TStream &Stream) override;
  void LoadFromStream(TStream &Stream) override;

  TStringList &Text() { return FTextLines; }

 private:
  TStringList FTextLines;
};

// Application extension (label 0xFF): an 11-byte identifier and data
// sub-blocks that the descendants read and write.
class TGIFApplicationExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClassInfo ClassInfo;
  static constexpr uint8_t Label = 0xFF;

  explicit TGIFApplicationExtension(TGIFSubImage *AFrame) : TGIFExtension(AFrame) {}

  uint8_t ExtensionLabel() const override { return Label; }
  void SaveToStream(TStream &Stream) override;
  void LoadFromStream(TStream &Stream) override;

  virtual void WriteAppData(TStream &Stream) = 0;
  virtual void ReadAppData(TStream &Stream) = 0;

  // Chooses the class by the identifier that follows the label.
  static TGIFExtensionClass ResolveClass(TGIFExtensionClass Self, TStream &Stream);

  const TGIFAppIdentifier &Identifier() const { return FIdentifier; }
  void SetIdentifier(const TGIFAppIdentifier &Value) { FIdentifier = Value; }

 protected:
  TGIFAppIdentifier FIdentifier{};
};

// One data sub-block.
class TGIFBlock : public TObject {
 public:
  explicit TGIFBlock(uint8_t ALength) : FLength(ALength), FBytes(ALength) {}
  uint8_t Length() const { return FLength; }
  uint8_t *Data() { return FBytes.data(); }
  const uint8_t *Data() const { return FBytes.data(); }
  void SaveToStream(TStream &Stream) const;
  // Reads Length bytes ("Premature end of data" when fewer arrive).
  void LoadFromStream(TStream &Stream);

 private:
  uint8_t FLength;
  std::vector<uint8_t> FBytes;
};

// An application extension nobody registered: its sub-blocks as they are.
class TGIFUnknownAppExtension : public TGIFApplicationExtension {
 public:
  static const TGIFExtensionClassInfo ClassInfo;

  explicit TGIFUnknownAppExtension(TGIFSubImage *AFrame) : TGIFApplicationExtension(AFrame) {}

  void WriteAppData(TStream &Stream) override;
  void ReadAppData(TStream &Stream) override;

  std::vector<std::unique_ptr<TGIFBlock>> &Blocks() { return FBlockList; }

 private:
  std::vector<std::unique_ptr<TGIFBlock>> FBlockList;
};

// The looping extension ("NETSCAPE2.0", also read for "ANIMEXTS1.0").
class TGIFAppExtNSLoop : public TGIFApplicationExtension {
 public:
  static const TGIFExtensionClassInfo ClassInfo;

  explicit TGIFAppExtNSLoop(TGIFSubImage *AFrame);

  void WriteAppData(TStream &Stream) override;
  void ReadAppData(TStream &Stream) override;

  // 0 plays endlessly.
  uint16_t Loops() const { return FLoopCount; }
  void SetLoops(uint16_t Value) { FLoopCount = Value; }
  uint32_t BufferSize() const { return FBufferHint; }
  void SetBufferSize(uint32_t Value) { FBufferHint = Value; }

 private:
  uint16_t FLoopCount = 0;
  uint32_t FBufferHint = 0;
};

// A frame's extensions in file order.
class TGIFExtensionList : public TGIFList {
 public:
  explicit TGIFExtensionList(TGIFSubImage *AFrame);

  TGIFExtension *ExtensionAt(int Index) const { return static_cast<TGIFExtension *>(ItemAt(Index)); }
  // Reads the extensions in front of the frame's image block (Parent is the
  // frame) and leaves the stream on the byte that ends them.
  void ReadFromStream(TStream &Stream, TPersistent *Parent) override;
};

}  // namespace GIFImage
}  // namespace quillon

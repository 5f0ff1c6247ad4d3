// Shared basics of the GIF codec: its exception and fixed texts, the warning
// event, GIF versions and the byte-level stream routines.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "Classes.h"
#include "Graphics.h"

namespace quillon {
inline namespace GIFImage {

// Errors of the codec.
class GIFException : public EInvalidGraphic {
 public:
  using EInvalidGraphic::EInvalidGraphic;
};

// Raises GIFException with Message.
[[noreturn]] void RaiseGIFError(const std::string &Message);

// Warnings: Sender is the block, list or colour map that noticed; the
// severity is 1 everywhere in the codec.
using TGIFWarning = std::function<void(TObject *Sender, int Severity, const std::string &Message)>;

// GIF versions: 0 none (no frames), 1 "87a", 2 "89a".
using TGIFVersion = uint8_t;
constexpr TGIFVersion gvUnknown = 0;
constexpr TGIFVersion gv87a = 1;
constexpr TGIFVersion gv89a = 2;

// Image-data encoders.
enum TGIFDataEncoding { deLZW, deRLE };

// The codec's texts.
inline constexpr const char *sInvalidStream = "Invalid stream operation";
inline constexpr const char *sInvalidColor = "Color not in color table";
inline constexpr const char *sEmptyColorMap = "Color table is empty";
inline constexpr const char *sEmptyImage = "Image is empty";
inline constexpr const char *sInvalidReduction = "Invalid reduction method";
inline constexpr const char *sUnsupportedVersion = "Unsupported GIF version";
inline constexpr const char *sBadSignature = "Invalid GIF signature";
inline constexpr const char *sPrematureEnd = "Premature end of data";
inline constexpr const char *sTooManyColors = "Color table overflow";
inline constexpr const char *sBadColorIndex = "Invalid color index";
inline constexpr const char *sUnknownExtension = "Unknown extension type";
inline constexpr const char *sBadExtensionIntroducer = "Invalid extension introducer";
inline constexpr const char *sBadExtensionInstance =
    "Internal error: Extension Instance does not match Extension Label";
inline constexpr const char *sBadAppBlockSize = "Unsupported Application Extension block size";
inline constexpr const char *sInvalidData = "Invalid GIF data";
inline constexpr const char *sBadTrailer = "Invalid Image trailer";
inline constexpr const char *sUnknownBlock = "Unknown GIF block type";
inline constexpr const char *sDecodeUnderrun = "Decoder bit buffer under-run";
inline constexpr const char *sDecodeCircular = "Circular decoder table entry";
inline constexpr const char *sScreenSizeExceeded = "Image exceeds Logical Screen size";
inline constexpr const char *sBadWidth = "Image width too small for contained frames";
inline constexpr const char *sBadHeight = "Image height too small for contained frames";
inline constexpr const char *sBadPixelCoordinates = "Invalid pixel coordinates";
inline constexpr const char *sUnsupportedClass = "Object type not supported for operation";
inline constexpr const char *sNoColorTable = "No global or local color table defined";
inline constexpr const char *sUnsupportedClipboardFormat = "Unsupported clipboard format";
inline constexpr const char *sClipboardStoreFailed = "Failed to store GIF on clipboard";
inline constexpr const char *sInvalidPixelFormat = "Unsupported PixelFormat";
inline constexpr const char *sBadDimension = "Invalid image dimensions";
inline constexpr const char *sNoDIB = "Image has no DIB";
inline constexpr const char *sDIBAllocFailed = "Failed to allocate memory for GIF DIB";
// Loading refuses frames and logical screens above the image's pixel limit
// (width, height, limit).
inline constexpr const char *sFrameTooLarge = "Frame of %d x %d pixels exceeds the pixel limit of %lld";
inline constexpr const char *sScreenTooLarge = "Logical screen of %d x %d pixels exceeds the pixel limit of %lld";
inline constexpr const char *sOutOfMemory = "Not enough memory for the GIF image";
inline constexpr const char *sProgressLoading = "Loading...";
inline constexpr const char *sProgressSaving = "Saving...";
inline constexpr const char *sProgressConverting = "Converting...";
inline constexpr const char *sProgressRendering = "Rendering...";
inline constexpr const char *sProgressCopying = "Copying...";
inline constexpr const char *sProgressOptimizing = "Optimizing...";
inline constexpr const char *sGIFImageFile = "GIF Image";

// Raises GIFException "Frame (or Logical screen) of W x H pixels exceeds the
// pixel limit of Limit" when Width x Height is above Limit.
void CheckPixelLimit(const char *Text, int Width, int Height, int64_t Limit);

// Runs Fn; a failed allocation inside it comes out as GIFException
// "Not enough memory for the GIF image" rather than std::bad_alloc.
template <class F>
decltype(auto) GuardAllocation(F &&Fn) {
  try {
    return Fn();
  } catch (const std::bad_alloc &) {
    RaiseGIFError(sOutOfMemory);
  }
}

// Writes one byte.
void StreamWriteByte(TStream &Stream, uint8_t Value);
// Reads one byte; -1 when the stream has ended.
int StreamReadByte(TStream &Stream);
// Reads exactly Count bytes or raises GIFException "Premature end of data".
void ReadExact(TStream &Stream, void *Buffer, int64_t Count);

}  // namespace GIFImage
}  // namespace quillon

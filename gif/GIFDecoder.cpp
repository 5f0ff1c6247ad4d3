// The LZW decoder of the codec: reading a frame's image data.
#include "GIFImage.h"

namespace quillon {
inline namespace GIFImage {

// The decoder is not built yet: image data cannot be read.
void TGIFSubImage::DecompressData(TStream &) { RaiseGIFError("The GIF image-data decoder is not available"); }

}  // namespace GIFImage
}  // namespace quillon

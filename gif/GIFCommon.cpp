/*
 * Raises the codec's errors and moves single bytes or exact blocks through streams, reporting a
 * short read as -1 or as an exception.
 */
#include "GIFCommon.h"

namespace quillon {
inline namespace GIFImage {

void RaiseGIFError(const std::string &Message) { throw GIFException(Message); }

void CheckPixelLimit(const char *Text, int Width, int Height, int64_t Limit) {
  // Widening before the multiplication keeps 65535 x 65535 from overflowing int.
  if (int64_t(Width) * Height > Limit) RaiseGIFError(Format(Text, Width, Height, (long long)Limit));
}

void StreamWriteByte(TStream &Stream, uint8_t Value) { Stream.WriteBuffer(&Value, 1); }

int StreamReadByte(TStream &Stream) {
  uint8_t b;
  return Stream.Read(&b, 1) == 1 ? b : -1;
}

void ReadExact(TStream &Stream, void *Buffer, int64_t Count) {
  if (Count <= 0) return;
  if (Stream.Read(Buffer, Count) != Count) RaiseGIFError(sPrematureEnd);
}

}  // namespace GIFImage
}  // namespace quillon

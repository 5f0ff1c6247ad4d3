// libFuzzer target: arbitrary bytes loaded as a GIF image; what loads is then
// optimised (with the options the input's size picks) and saved again. Nothing may crash, hang, leak, overflow the
// stack or touch memory out of bounds; errors are the codec's exceptions,
// except that an image that saved before optimising must save after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "GIFImage.h"

// A frame may declare up to 65535 x 65535 pixels: such allocations fail here
// (as they may on any machine) instead of counting as the fuzzer's
// out-of-memory, so that the codec's answer to a failed allocation is
// exercised too.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace quillon;
  TMemoryStream in;
  if (Size) in.WriteBuffer(Data, int64_t(Size));
  in.SetPosition(0);
  int warnings = 0;  // outlives the image, which may warn while it is freed
  TGIFImage image;
  image.SetOnGIFWarning([&](TObject *, int, const std::string &) { ++warnings; });
  try {
    image.LoadFromStream(in);
  } catch (const Exception &) {
    return 0;
  }
  // Optimising and saving walk every pixel: only for small images, so that a
  // run stays quick.
  int64_t pixels = 0;
  for (int i = 0; i < image.Images().ItemCount(); ++i) pixels += image.Images().ImageAt(i)->DataSize();
  if (pixels > (int64_t(1) << 20)) return 0;
  // What cannot be saved as it was loaded (pixels past their colour table,
  // say) is the input's own fault; an image that saved before optimising
  // must save after it.
  try {
    TMemoryStream before;
    image.SaveToStream(before);
  } catch (const Exception &) {
    return 0;
  }
  // Every combination of the optimiser's options must leave an image that
  // saves: the input's size picks one.
  TGIFOptimizeOptions options;
  for (int o = 0; o < 5; ++o)
    if (Size & (size_t(1) << o)) options += TGIFOptimizeOption(o);
  try {
    image.Optimize(options, rdNoReduction, dtClosest, 8);
  } catch (const Exception &) {
    return 0;  // a frame too large to crop into
  }
  TMemoryStream out;
  try {
    image.SaveToStream(out);
  } catch (const Exception &e) {
    std::fprintf(stderr, "saving the optimised image failed: %s\n", e.Message().c_str());
    std::abort();
  }
  try {
    out.SetPosition(0);
    TGIFImage again;
    again.LoadFromStream(out);
  } catch (const Exception &) {
  }
  return 0;
}

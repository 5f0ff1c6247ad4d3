// Painting subtitle rectangles onto the sub2video canvas. Buffers are sized
// exactly, so that AddressSanitizer sees any write beyond the canvas or read
// beyond a rectangle.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FFmpegFilterThread.h"
#include "FilterTestSupport.h"

namespace quillon {
namespace {

using fttest::LogCapture;

// Initialised before main runs, which is when the registration has to happen; nothing here reads
// the value.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// The two sizes differ so that swapped axes show up. The expected warnings below spell them out as
// "8 6", so they change together.
constexpr int kW = 8, kH = 6;

// Opaque grey with i in each colour channel: 11 gives 0xFF0B0B0B. Index 0 gives 0xFF000000, which
// still differs from an untouched canvas pixel (0). i must stay within 0..255 or it spills into
// alpha.
uint32_t Pal(int i) { return 0xFF000000u | static_cast<uint32_t>(i * 0x010101); }

TEST(Sub2Video, CopyRectTable) {
  LogCapture log;
  struct Case {
    const char *name;
    AVSubtitleType type;
    int x, y, w, h, src_linesize;
    const char *warning;  // nil: painted
  } cases[] = {
      {"inside", SUBTITLE_BITMAP, 1, 1, 3, 2, 3, nullptr},
      {"source rows padded", SUBTITLE_BITMAP, 2, 3, 2, 2, 5, nullptr},
      {"whole canvas", SUBTITLE_BITMAP, 0, 0, kW, kH, kW, nullptr},
      {"bottom right corner", SUBTITLE_BITMAP, kW - 3, kH - 2, 3, 2, 3, nullptr},
      {"left of the canvas", SUBTITLE_BITMAP, -1, 0, 2, 2, 2, "sub2video: rectangle (-1 0 2 2) overflowing 8 6"},
      {"above the canvas", SUBTITLE_BITMAP, 0, -1, 2, 2, 2, "sub2video: rectangle (0 -1 2 2) overflowing 8 6"},
      {"past the right edge", SUBTITLE_BITMAP, 6, 0, 3, 1, 3, "sub2video: rectangle (6 0 3 1) overflowing 8 6"},
      {"past the bottom", SUBTITLE_BITMAP, 0, 5, 1, 2, 1, "sub2video: rectangle (0 5 1 2) overflowing 8 6"},
      {"width wraps around", SUBTITLE_BITMAP, 1, 0, INT_MAX, 1, 1,
       "sub2video: rectangle (1 0 2147483647 1) overflowing 8 6"},
      {"height wraps around", SUBTITLE_BITMAP, 0, 1, 1, INT_MAX, 1,
       "sub2video: rectangle (0 1 1 2147483647) overflowing 8 6"},
      {"text", SUBTITLE_TEXT, 0, 0, 2, 2, 2, "sub2video: non-bitmap subtitle"},
      {"ass", SUBTITLE_ASS, 0, 0, 0, 0, 0, "sub2video: non-bitmap subtitle"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> canvas(kW * kH, 0);
    std::vector<uint32_t> palette(256);
    for (int i = 0; i < 256; i++) palette[i] = Pal(i);
    // Source indexes: row r, column x -> 10 * r + x (padding bytes 255).
    const bool sane = c.w > 0 && c.h > 0 && c.w <= kW && c.h <= kH;
    // Sizes that are empty or larger than the canvas get a single byte: INT_MAX could not be
    // allocated, and such a rectangle must be refused before its pixels are read.
    std::vector<uint8_t> src(sane ? static_cast<size_t>(c.src_linesize) * c.h : 1, 255);
    // Widths stay below 10, so no two pixels share an index; the largest is 10 * 5 + 7 = 57, clear
    // of the padding's 255.
    for (int r = 0; sane && r < c.h; r++)
      for (int x = 0; x < c.w; x++) src[static_cast<size_t>(r) * c.src_linesize + x] = static_cast<uint8_t>(10 * r + x);

    AVSubtitleRect rect{};
    rect.type = c.type;
    rect.x = c.x;
    rect.y = c.y;
    rect.w = c.w;
    rect.h = c.h;
    rect.data[0] = src.data();
    rect.data[1] = reinterpret_cast<uint8_t *>(palette.data());
    rect.linesize[0] = c.src_linesize;

    // One capture serves the whole table, so lines of earlier cases are still in it.
    const size_t before = log.Lines().size();
    sub2video_copy_rect(reinterpret_cast<uint8_t *>(canvas.data()), kW * 4, kW, kH, &rect);
    const std::vector<fttest::LogLine> lines = log.Lines();

    if (c.warning) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().text.find(c.warning), std::string::npos) << lines.back().text;
      EXPECT_EQ(lines.back().level, AV_LOG_WARNING | LogCapture::kWorker);
      for (uint32_t px : canvas) EXPECT_EQ(px, 0u);
      // Also keeps the INT_MAX rows away from the sums below, where 1 + INT_MAX would overflow
      // int.
      continue;
    }
    EXPECT_EQ(lines.size(), before);
    for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
        const bool in = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        // For "inside" at (1, 1), canvas pixel (2, 2) is row 1, column 1 of the source: index 11.
        const uint32_t want = in ? Pal(10 * (y - c.y) + (x - c.x)) : 0u;
        EXPECT_EQ(canvas[static_cast<size_t>(y) * kW + x], want) << "at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace quillon

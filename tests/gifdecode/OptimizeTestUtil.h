// Helpers of the optimiser's tests: what the codec's own painter shows of an
// animation over time (the picture on the canvas after each frame it paints,
// with the time it painted it; the painter runs inline on a clock that moves
// only while it waits, so the times are exact sums of the delays it plays),
// and transparent indexes past a colour table, as files may hold them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GIFImage.h"
#include "GIFPainter.h"

namespace gifdecodetest {

using namespace quillon;

struct TShown {
  uint32_t Time;     // milliseconds since the painter started
  int Frame;         // the frame just painted
  std::string Rows;  // the canvas' pixels
};
using TTimeline = std::vector<TShown>;

// Inline painting, honouring transparency, playing every frame and the
// loops of a looping extension; with KeepBackground the painter also clears
// frame 0's area before each pass.
inline TGIFPaintOptions TimelineOptions(bool KeepBackground) {
  TGIFPaintOptions options = {poHonourTransparency, poPlayFrames, poRepeat};
  if (KeepBackground) options += poKeepBackground;
  return options;
}

// The canvas' colour before anything is painted: no frame colour of the tests.
constexpr TColor kCanvasColour = RGB(1, 2, 3);

inline TTimeline PaintedTimeline(TGIFImage &Image, TGIFPaintOptions Options) {
  struct TStepClock : TPainterClock {
    uint32_t Now = 0;
    uint32_t timeGetTime() override { return Now; }
    void Sleep(uint32_t Milliseconds) override { Now += Milliseconds; }
  } clock;
  TBitmap surface;
  surface.SetSize(Image.Width(), Image.Height());
  TCanvas canvas(&surface);
  canvas.Brush().Color = kCanvasColour;
  canvas.FillRect(canvas.ClipRect());

  TTimeline shown;
  Image.SetOnAfterFramePaint([&](TObject *Sender) {
    std::string rows;
    for (int y = 0; y < surface.Height(); ++y)
      rows.append(reinterpret_cast<const char *>(surface.ScanLine(y)), size_t(surface.Width()) * 3);
    shown.push_back({clock.Now, static_cast<TGIFPainter *>(Sender)->CurrentFrame(), std::move(rows)});
  });
  SetPainterClock(&clock);
  TGIFPainter *painter = nullptr;
  try {
    Image.StartPainter(painter, &canvas, Options, {0, 0, Image.Width(), Image.Height()});
  } catch (...) {
    SetPainterClock(nullptr);
    Image.SetOnAfterFramePaint(nullptr);
    throw;
  }
  SetPainterClock(nullptr);
  Image.SetOnAfterFramePaint(nullptr);
  return shown;
}

// The picture shown at Time: the last one painted by then ("" before the
// first).
inline const TShown *ShownAt(const TTimeline &Timeline, uint32_t Time) {
  const TShown *at = nullptr;
  for (const TShown &s : Timeline)
    if (s.Time <= Time) at = &s;
  return at;
}

// Both timelines show the same pictures at the same times (as long as either
// paints; afterwards the last picture stays).
inline ::testing::AssertionResult SameShow(const TTimeline &Before, const TTimeline &After) {
  std::set<uint32_t> times;
  for (const TShown &s : Before) times.insert(s.Time);
  for (const TShown &s : After) times.insert(s.Time);
  for (uint32_t t : times) {
    const TShown *b = ShownAt(Before, t), *a = ShownAt(After, t);
    const std::string none;
    if ((b ? b->Rows : none) != (a ? a->Rows : none))
      return ::testing::AssertionFailure() << "at " << t << " ms: frame " << (b ? b->Frame : -1)
                                           << " before, frame " << (a ? a->Frame : -1) << " after";
  }
  return ::testing::AssertionSuccess();
}

// Sets the frame's transparent index as a file would: the control block's
// setter refuses an index past the table, so the block is read back from
// its bytes with the index in place.
inline void SetFileTransparentIndex(TGIFSubImage &Frame, uint8_t Index) {
  TGIFGraphicControlExtension *gce = Frame.ControlBlock();
  TMemoryStream s;
  gce->SaveToStream(s);
  static_cast<uint8_t *>(s.Memory())[6] = Index;  // "!", label, size, flags, delay (2), index
  s.SetPosition(0);
  gce->LoadFromStream(s);
}

}  // namespace gifdecodetest

// The optimiser on random small animations: with every combination of its
// options the result saves, and the codec's painter shows the same pictures
// at the same times as it showed before.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DecodeTestUtil.h"
#include "OptimizeTestUtil.h"

namespace {

using namespace quillon;
using namespace gifdecodetest;

// Distinct colours, none of them the canvas colour or black (the colour
// the optimiser appends for transparency).
const TColor kPalette[] = {RGB(200, 30, 30), RGB(30, 200, 30),  RGB(30, 30, 200),  RGB(220, 220, 40),
                           RGB(40, 220, 220), RGB(220, 40, 220), RGB(250, 250, 250), RGB(120, 60, 10)};

struct TGenerator {
  std::mt19937 Random;
  explicit TGenerator(unsigned Seed) : Random(Seed) {}
  int Below(int N) { return int(Random() % unsigned(N)); }
  bool Chance(int Percent) { return Below(100) < Percent; }

  void FillMap(TGIFColorMap &Map, int Count) {
    const int offset = Below(8);
    for (int i = 0; i < Count; ++i) Map.AppendColor(kPalette[(offset + i) % 8]);
  }

  // An animation on a small screen: frames at random places with random
  // pixels, some repeating the frame before in part or whole, some showing
  // nothing; transparency through used, unused and out-of-table indexes;
  // all four disposals; delays around the painter's limits; sometimes a
  // looping extension.
  void Make(TGIFImage &Image) {
    const int sw = 3 + Below(6), sh = 3 + Below(5);
    Image.SetWidth(sw);
    Image.SetHeight(sh);
    const bool global = Chance(60);
    int globalCount = 0;
    if (global) {
      globalCount = 2 + Below(5);
      FillMap(Image.GlobalColorMap(), globalCount);
      Image.Header().SetBackgroundColorIndex(uint8_t(Below(globalCount + 1)));
    }
    const int frameCount = 1 + Below(5);
    for (int n = 0; n < frameCount; ++n) {
      auto *f = new TGIFSubImage(&Image);
      Image.Images().Append(f);
      const int w = 1 + Below(sw), h = 1 + Below(sh);
      f->SetBounds(Below(sw - w + 1), Below(sh - h + 1), w, h);
      int colours = globalCount;
      if (!global || Chance(30)) {
        colours = 2 + Below(5);
        FillMap(f->LocalColorMap(), colours);
      }
      // Pixels use only the first colours at times, so sorting drops some.
      const int used = Chance(50) ? colours : 1 + Below(colours);
      for (int64_t i = 0; i < f->DataSize(); ++i) f->Data()[i] = uint8_t(Below(used));
      if (n > 0 && Chance(40)) CopyBeneath(*f, *Image.Images().ImageAt(n - 1));

      const bool transparent = Chance(55);
      const bool control = transparent || Chance(60);
      if (control) {
        auto *gce = new TGIFGraphicControlExtension(f);
        f->Extensions().Append(gce);
        const uint16_t delays[] = {0, 1, 2, 3, 5, 10, 40};
        gce->SetDelayTime(delays[Below(7)]);
        gce->SetDisposalMethod(TGIFDisposal(Below(4)));
      }
      if (transparent) {
        int t = Below(colours);
        const int kind = Below(10);
        if (kind == 0 && f->LocalColorMap().Count() == 0) {
          // Past the global table, still within what its codes carry.
          const int codes = 1 << Image.GlobalColorMap().TableBits();
          if (codes > colours) t = colours + Below(codes - colours);
        } else if (kind == 1) {
          t = colours + Below(3);  // past the table, used by no pixel
        }
        f->ControlBlock()->SetTransparentFlag(true);
        SetFileTransparentIndex(*f, uint8_t(t));
        const int64_t pixels = f->DataSize();
        if (kind != 1) {
          if (Chance(15)) {
            std::memset(f->Data(), t, size_t(pixels));  // shows nothing
          } else {
            for (int64_t i = 0; i < pixels; ++i)
              if (Chance(35)) f->Data()[i] = uint8_t(t);
            if (Chance(50)) TransparentBorder(*f, uint8_t(t));
          }
        }
      }
    }
    if (Chance(50)) {
      auto *loop = new TGIFAppExtNSLoop(Image.Images().ImageAt(0));
      loop->SetLoops(uint16_t(Below(3)));
      Image.Images().ImageAt(0)->Extensions().Append(loop);
    }
  }

  // Frames with tables of their own, of every width, using a few colours
  // anywhere in them, beside frames without one whose pixels may go past
  // the global table up to the widest table (as damaged files hold them);
  // some frames show nothing, some are empty. Sorting a table and removing
  // a frame then depend on what the other frames need.
  void MakeMixed(TGIFImage &Image) {
    const int sw = 2 + Below(5), sh = 2 + Below(4);
    Image.SetWidth(sw);
    Image.SetHeight(sh);
    const int globalCount = 2 + Below(3);
    FillMap(Image.GlobalColorMap(), globalCount);
    const int frameCount = 2 + Below(6);
    std::vector<int> tables(size_t(frameCount), 0);
    int widest = Image.GlobalColorMap().TableBits();
    for (int &t : tables)
      if (Chance(50)) {
        const int sizes[] = {2, 3, 5, 9, 17, 33, 65, 129, 256};
        t = sizes[Below(9)];
        widest = std::max(widest, BitsForColorCount(t));
      }
    for (int n = 0; n < frameCount; ++n) {
      auto *f = new TGIFSubImage(&Image);
      Image.Images().Append(f);
      const int table = tables[size_t(n)];
      if (table) FillMap(f->LocalColorMap(), table);
      const bool empty = Chance(10);
      if (!empty) {
        // One draw after another: the recorded digests rely on their order.
        const int w = 1 + Below(sw), h = 1 + Below(sh), x = Below(sw - w + 1), y = Below(sh - h + 1);
        f->SetBounds(x, y, w, h);
      }
      const int range = table ? table : Chance(50) ? 1 << widest : globalCount;
      const int picks[3] = {Below(range), Below(range), Below(range)};
      const int kinds = 1 + Below(3);
      for (int64_t i = 0; i < f->DataSize(); ++i) f->Data()[i] = uint8_t(picks[Below(kinds)]);
      if (Chance(empty ? 30 : 50)) {
        auto *gce = new TGIFGraphicControlExtension(f);
        f->Extensions().Append(gce);
        gce->SetDelayTime(uint16_t(Below(4) * 5));
        gce->SetDisposalMethod(TGIFDisposal(Below(4)));
        if (!empty && Chance(70)) {
          const int t = Chance(80) ? picks[Below(kinds)] : Below(range);
          gce->SetTransparentFlag(true);
          SetFileTransparentIndex(*f, uint8_t(t));
          if (Chance(40)) std::memset(f->Data(), t, size_t(f->DataSize()));  // shows nothing
        }
      }
    }
  }

  // Where the frames overlap, F takes the colours of Beneath (by index when
  // they share a table), in a random block or everywhere.
  void CopyBeneath(TGIFSubImage &F, TGIFSubImage &Beneath) {
    if (F.EffectiveColorMap() != Beneath.EffectiveColorMap() || Beneath.IsEmpty()) return;
    const bool whole = Chance(50);
    for (int y = 0; y < F.Height(); ++y)
      for (int x = 0; x < F.Width(); ++x) {
        const int bx = F.Left() + x - Beneath.Left(), by = F.Top() + y - Beneath.Top();
        if (bx < 0 || by < 0 || bx >= Beneath.Width() || by >= Beneath.Height()) continue;
        if (whole || (x + y) % 3 != 0) F.Data()[y * F.Width() + x] = Beneath.Data()[by * Beneath.Width() + bx];
      }
  }

  void TransparentBorder(TGIFSubImage &F, uint8_t T) {
    for (int y = 0; y < F.Height(); ++y)
      for (int x = 0; x < F.Width(); ++x)
        if (x == 0 || y == 0 || x == F.Width() - 1) F.Data()[y * F.Width() + x] = T;
  }
};

std::string Saved(TGIFImage &Image) {
  TMemoryStream s;
  Image.SaveToStream(s);
  return std::string(static_cast<const char *>(s.Memory()), size_t(s.Size()));
}

void Load(TGIFImage &Image, const std::string &File) {
  TMemoryStream s;
  s.WriteBuffer(File.data(), int64_t(File.size()));
  s.SetPosition(0);
  Image.LoadFromStream(s);
}

TEST(GIFOptimizeProperty, EveryOptionSetKeepsWhatThePainterShows) {
  TGenerator generator(20261217);
  const int cases = 60;
  for (int n = 0; n < cases; ++n) {
    std::string file;
    {
      TGIFImage made;
      generator.Make(made);
      file = Saved(made);
    }
    TGIFImage original;
    Load(original, file);
    const TTimeline before[2] = {PaintedTimeline(original, TimelineOptions(false)),
                                 PaintedTimeline(original, TimelineOptions(true))};
    for (unsigned bits = 0; bits < 32; ++bits) {
      TGIFOptimizeOptions options;
      for (int o = 0; o < 5; ++o)
        if (bits & (1u << o)) options += TGIFOptimizeOption(o);
      SCOPED_TRACE(testing::Message() << "case " << n << ", options " << bits);
      TGIFImage image;
      Load(image, file);
      image.Optimize(options, rdNoReduction, dtClosest, 8);
      std::string optimised;
      ASSERT_EQ(GIFError([&] { optimised = Saved(image); }), "");
      TGIFImage reloaded;
      Load(reloaded, optimised);
      for (int keep = 0; keep < 2; ++keep)
        ASSERT_TRUE(SameShow(before[keep], PaintedTimeline(reloaded, TimelineOptions(keep != 0))))
            << (keep ? "keeping the background" : "");
    }
  }
}

// FNV-1a over Text, continuing from Hash.
uint64_t Digest(uint64_t Hash, const std::string &Text) {
  for (unsigned char c : Text) Hash = (Hash ^ c) * 1099511628211u;
  return Hash;
}

TEST(GIFOptimizeProperty, MixedTablesOptimiseToTheSameBytesAsBefore) {
  // What the optimiser made of these images (the saved file, or the error
  // that refused it), one digest for each set of the options that work,
  // recorded when a table's sort rescanned every frame for what the others
  // need: working that out once for each pass must not change a byte. The
  // images are made afresh for every option set: an empty frame's table
  // would not survive a file.
  const uint64_t expected[16] = {
      0xb899fec41b08a695u, 0xbf266c1fb8088f84u, 0x7932da52f04686eau, 0x7ef066279df7ad12u,
      0x8160b72352fdc01bu, 0x2c7ed31fba746939u, 0xda4e6d2e66e3af68u, 0x2fcfb89a356d9d9fu,
      0x7879a1d015c91661u, 0xf888c3072f82ee86u, 0xdca702ced76df610u, 0x8aafcdda865fd6b8u,
      0xbda3cf138e11f231u, 0x82ba4bbd5c439d38u, 0xcecb946a4243fdf0u, 0x9312a210fbdaf438u,
  };
  uint64_t digests[16];
  std::fill(std::begin(digests), std::end(digests), 14695981039346656037u);
  for (unsigned n = 0; n < 300; ++n)
    for (unsigned bits = 0; bits < 16; ++bits) {
      TGIFOptimizeOptions options;
      for (int o = 0; o < 4; ++o)
        if (bits & (1u << o)) options += TGIFOptimizeOption(o);
      TRecordingImage image;
      TGenerator(20270105 + n).MakeMixed(image);
      image.Optimize(options, rdNoReduction, dtClosest, 8);
      std::string optimised;
      const std::string error = GIFError([&] { optimised = Saved(image); });
      digests[bits] = Digest(digests[bits], error + '|' + optimised + '|');
    }
  for (unsigned bits = 0; bits < 16; ++bits) {
    char text[40];
    std::snprintf(text, sizeof text, "0x%016llxu", static_cast<unsigned long long>(digests[bits]));
    EXPECT_EQ(digests[bits], expected[bits]) << "options " << bits << ": " << text;
  }
}

}  // namespace

/*
 * Turns pixel colours into palette indices and, in every engine but the base one, spreads the
 * colour error over neighbouring pixels. An engine adds accumulated error to the incoming colour,
 * hands the result to the base DitherPixel, which asks the lookup and advances the column, and
 * then stores the weighted difference between corrected and palette colour. Errors are kept as
 * undivided weighted sums and divided when read. Because error rows, cursors and direction persist
 * between calls, StartNextLine has to follow each row.
 */
#include "GIFDither.h"

#include <algorithm>
#include <cstring>

namespace quillon {
inline namespace GIFImage {

namespace {

// Keeps a corrected channel from wrapping when it is narrowed to uint8_t: 250 + 20 gives 255 here,
// not 14.
inline int Clamp255(int V) { return V < 0 ? 0 : (V > 255 ? 255 : V); }

}  // namespace

TColorLookup::~TColorLookup() = default;

// ---------------------------------------------------------------------------
// Base engine

TDitherEngine::TDitherEngine(int Width, TColorLookup *Lookup)
    : FColorLookup(Lookup), FRowWidth(std::max(Width, 0)) {}

TDitherEngine::~TDitherEngine() = default;

uint8_t TDitherEngine::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                   uint8_t &B) {
  // Error engines reach this through a qualified call with colours they have already corrected, so
  // the lookup and the column step happen once per pixel.
  uint8_t Index = FColorLookup->MatchColor(Red, Green, Blue, R, G, B);
  SkipColumn();
  return Index;
}

// Starts the next row at the end where the last one finished. With width 5 the second row begins
// at column 4 with direction -1, the third at column 0 with direction 1.
void TDitherEngine::StartNextLine() {
  FScanDirection = -FScanDirection;
  FCurrentColumn = FScanDirection > 0 ? 0 : FRowWidth - 1;
}

// ---------------------------------------------------------------------------
// Floyd-Steinberg

TFloydSteinbergDitherer::TFloydSteinbergDitherer(int Width, TColorLookup *Lookup) : TDitherEngine(Width, Lookup) {
  const size_t Length = static_cast<size_t>(FRowWidth) + 2;
  FErrorStore = std::make_unique<int32_t[]>(Length * 3);  // zero-filled
  // The three channel rows lie end to end in one block. Width 10 gives 12 elements per row, so
  // green starts at element 12 and blue at 24.
  for (int C = 0; C < 3; ++C) FErrorRows[C] = FErrorStore.get() + Length * C;
}

TFloydSteinbergDitherer::~TFloydSteinbergDitherer() = default;

// After the last pixel of a row the cursor is FRowWidth or, going right to left, -1. Cast to
// unsigned, both fail the range test, so surplus pixels leave the stored errors untouched.
uint8_t TFloydSteinbergDitherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                             uint8_t &B) {
  // More pixels than the row holds: the lookup alone.
  if (static_cast<unsigned>(FCursor) >= static_cast<unsigned>(FRowWidth))
    return TDitherEngine::DitherPixel(Red, Green, Blue, R, G, B);
  const int E = FCursor + FCursorBase;
  const int In[3] = {Red, Green, Blue};
  // FCarryAhead changes its meaning within a call: it comes in as a sum in sixteenths, holds the
  // corrected 0..255 value during the lookup, and leaves as the weighted error for the next pixel.
  // Adding 8 rounds the division: 24 becomes 32 / 16 = 2.
  for (int C = 0; C < 3; ++C)
    FCarryAhead[C] = Clamp255(In[C] + (FErrorRows[C][E] + FCarryAhead[C] + 8) / 16);
  const uint8_t Index = TDitherEngine::DitherPixel(static_cast<uint8_t>(FCarryAhead[0]),
                                                   static_cast<uint8_t>(FCarryAhead[1]),
                                                   static_cast<uint8_t>(FCarryAhead[2]), R, G, B);
  const int Out[3] = {R, G, B};
  for (int C = 0; C < 3; ++C) {
    const int32_t Err = FCarryAhead[C] - Out[C];
    if (Err != 0) {
      // These assignments depend on their order, as each carry is read before the next line
      // overwrites it. An error of 16 adds 48, 80 and 16 for the row below and 112 ahead, together
      // 256 = 16 * 16.
      FErrorRows[C][E] = FCarryBelowBack[C] + 3 * Err;
      FCarryBelowBack[C] = FCarryBelow[C] + 5 * Err;
      FCarryBelow[C] = Err;
      FCarryAhead[C] = 7 * Err;
    } else {
      // Nothing to spread: the element under the cursor and the carries
      // below stay as they are.
      FCarryAhead[C] = 0;
    }
  }
  FCursor += FScanDirection;
  return Index;
}

void TFloydSteinbergDitherer::StartNextLine() {
  // At most width moves from the start: the element lies in 0 .. width + 1.
  const int E = FCursor + FCursorBase;
  // The share directly below the last pixel is still in a carry and has to be stored before the
  // base call and the cursor reset, because E comes from the old position. FCarryBelow is dropped:
  // it belongs to a column past the row's end.
  for (int C = 0; C < 3; ++C) FErrorRows[C][E] = FCarryBelowBack[C];
  for (int C = 0; C < 3; ++C) FCarryAhead[C] = FCarryBelow[C] = FCarryBelowBack[C] = 0;
  TDitherEngine::StartNextLine();
  FCursor = FCurrentColumn;
  FCursorBase = FScanDirection > 0 ? 0 : 2;
}

// ---------------------------------------------------------------------------
// Error rows of the multi-row engines

TErrorRows::TErrorRows(int Width, int RowCount, int Margin)
    : FWidth(std::max(Width, 0)),
      FMargin(Margin),
      FCursor(Margin),
      FRowCount(RowCount),
      FRowLength(static_cast<size_t>(std::max(Width, 0)) + 2 * static_cast<size_t>(Margin)) {
  // Margin must be at least the kernel's sideways reach, so that a kernel on an edge pixel writes
  // into the margin and not into a neighbouring row. Width 10 and Margin 2 give rows of 14
  // elements; row 1, green, starts at 14 * 4 = 56.
  FStore = std::make_unique<int32_t[]>(FRowLength * 3 * RowCount);  // zero-filled
  // RowCount may be at most 4, the size of the pointer table. Places beyond RowCount hold nullptr
  // and must not be used by a kernel.
  for (int K = 0; K < 4; ++K)
    for (int C = 0; C < 3; ++C)
      FRows[K][C] = K < RowCount ? FStore.get() + FRowLength * (3 * K + C) : nullptr;
}

// Rows A, B, C become B, C, A. The used row is zeroed over its full length, margins included,
// because the kernels add to what they find; old sums would otherwise return as error in a later
// row.
void TErrorRows::Rotate() {
  for (int C = 0; C < 3; ++C) {
    int32_t *Current = FRows[0][C];
    std::memset(Current, 0, FRowLength * sizeof(int32_t));
    for (int K = 1; K < FRowCount; ++K) FRows[K - 1][C] = FRows[K][C];
    FRows[FRowCount - 1][C] = Current;
  }
}

namespace {

// The corrected channel values of a pixel whose accumulated errors stand at
// element Element of the current rows: c + (E + Divisor / 2) div Divisor,
// clamped.
inline void Correct(const TErrorRows &Rows, int Element, int Divisor, uint8_t Red, uint8_t Green, uint8_t Blue,
                    int V[3]) {
  // Half rounds the quotient, which C++ truncates toward zero. With divisor 42 and a channel of
  // 200, a sum of 100 gives 121 / 42 = 2 and so 202, while -100 gives -79 / 42 = -1 and so 199.
  const int Half = Divisor / 2;
  V[0] = Clamp255(Red + (Rows.Row(0, 0)[Element] + Half) / Divisor);
  V[1] = Clamp255(Green + (Rows.Row(0, 1)[Element] + Half) / Divisor);
  V[2] = Clamp255(Blue + (Rows.Row(0, 2)[Element] + Half) / Divisor);
}

}  // namespace

// ---------------------------------------------------------------------------
// 5-by-3 kernels

T5by3Ditherer::T5by3Ditherer(int Width, TColorLookup *Lookup, int Divisor)
    : TDitherEngine(Width, Lookup), FErrorRows(Width, 3, 2), FDoubleStep(2 * FScanDirection), FDivisor(Divisor) {}

T5by3Ditherer::~T5by3Ditherer() = default;

// The template body is visible in this source file alone, so a further 5-by-3 kernel has to be
// instantiated here too.
template <const T5by3Weights &W>
uint8_t T5by3Ditherer::DitherWith(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) {
  if (!FErrorRows.CursorInRow()) return TDitherEngine::DitherPixel(Red, Green, Blue, R, G, B);
  const int E = FErrorRows.Cursor();
  int V[3];
  Correct(FErrorRows, E, W.Divisor, Red, Green, Blue, V);
  // The qualified name matters: a virtual call would enter the kernel's own DitherPixel again and
  // recurse without end.
  const uint8_t Index = TDitherEngine::DitherPixel(static_cast<uint8_t>(V[0]), static_cast<uint8_t>(V[1]),
                                                   static_cast<uint8_t>(V[2]), R, G, B);
  const int Out[3] = {R, G, B};
  for (int C = 0; C < 3; ++C) {
    // The error is taken from the clamped value, so what clamping cut off is not passed on. A
    // channel corrected from 250 to 270 becomes 255, and against a palette value of 255 it spreads
    // nothing.
    const int Err = V[C] - Out[C];
    if (Err != 0)
      SpreadError<W>(FErrorRows.Row(0, C) + E, FErrorRows.Row(1, C) + E, FErrorRows.Row(2, C) + E, Err);
  }
  FErrorRows.Advance(FScanDirection);
  return Index;
}

template <const T5by3Weights &W>
void T5by3Ditherer::SpreadError(int32_t *Current, int32_t *Next, int32_t *AfterNext, int Error) const {
  // All sideways offsets are multiples of the direction, which mirrors the kernel on right-to-left
  // rows and keeps current-row error on pixels still to be visited. A Stucki error of 10 adds 120
  // to this row, 200 to the next and 100 to the last: 420 = 42 * 10.
  const int D = FScanDirection, D2 = FDoubleStep;
  Current[D] += W.Ahead[0] * Error;
  Current[D2] += W.Ahead[1] * Error;
  Next[0] += W.Below[0] * Error;
  Next[-D] += W.Below[1] * Error;
  Next[D] += W.Below[1] * Error;
  Next[-D2] += W.Below[2] * Error;
  Next[D2] += W.Below[2] * Error;
  AfterNext[0] += W.After[0] * Error;
  AfterNext[-D] += W.After[1] * Error;
  AfterNext[D] += W.After[1] * Error;
  // Sierra has zero outer weights here, so these two additions are not compiled for it.
  if constexpr (W.After[2] != 0) {
    AfterNext[-D2] += W.After[2] * Error;
    AfterNext[D2] += W.After[2] * Error;
  }
}

// FDoubleStep and StartRow need the new direction, so they come after the base call. For width 10,
// the second row gets step -2 and cursor 11, the element of column 9.
void T5by3Ditherer::StartNextLine() {
  FErrorRows.Rotate();
  TDitherEngine::StartNextLine();
  FDoubleStep = 2 * FScanDirection;
  FErrorRows.StartRow(FScanDirection);
}

TStuckiDitherer::TStuckiDitherer(int Width, TColorLookup *Lookup)
    : T5by3Ditherer(Width, Lookup, StuckiWeights.Divisor) {}

uint8_t TStuckiDitherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  return DitherWith<StuckiWeights>(Red, Green, Blue, R, G, B);
}

TSierraDitherer::TSierraDitherer(int Width, TColorLookup *Lookup)
    : T5by3Ditherer(Width, Lookup, SierraWeights.Divisor) {}

uint8_t TSierraDitherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  // An error of 16 alone gives the next pixel (5 * 16 + 16) / 32 = 3.
  return DitherWith<SierraWeights>(Red, Green, Blue, R, G, B);
}

TJaJuNiDitherer::TJaJuNiDitherer(int Width, TColorLookup *Lookup)
    : T5by3Ditherer(Width, Lookup, JaJuNiWeights.Divisor) {}

uint8_t TJaJuNiDitherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  return DitherWith<JaJuNiWeights>(Red, Green, Blue, R, G, B);
}

// ---------------------------------------------------------------------------
// Stevenson-Arce

TSteveArcheDitherer::TSteveArcheDitherer(int Width, TColorLookup *Lookup)
    : TDitherEngine(Width, Lookup),
      FErrorRows(Width, 4, 3),
      FDoubleStep(2 * FScanDirection),
      FTripleStep(3 * FScanDirection) {}

TSteveArcheDitherer::~TSteveArcheDitherer() = default;

uint8_t TSteveArcheDitherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                         uint8_t &B) {
  if (!FErrorRows.CursorInRow()) return TDitherEngine::DitherPixel(Red, Green, Blue, R, G, B);
  const int E = FErrorRows.Cursor();
  int V[3];
  // The divisor 200 has to equal the sum of the weights in SpreadError: 32 + 84 + 50 + 34, row by
  // row. Change them together, or the image drifts lighter or darker.
  Correct(FErrorRows, E, 200, Red, Green, Blue, V);
  const uint8_t Index = TDitherEngine::DitherPixel(static_cast<uint8_t>(V[0]), static_cast<uint8_t>(V[1]),
                                                   static_cast<uint8_t>(V[2]), R, G, B);
  const int Out[3] = {R, G, B};
  for (int C = 0; C < 3; ++C) {
    const int Err = V[C] - Out[C];
    if (Err != 0)
      SpreadError(FErrorRows.Row(0, C) + E, FErrorRows.Row(1, C) + E, FErrorRows.Row(2, C) + E,
                  FErrorRows.Row(3, C) + E, Err);
  }
  FErrorRows.Advance(FScanDirection);
  return Index;
}

void TSteveArcheDitherer::SpreadError(int32_t *Current, int32_t *Row1, int32_t *Row2, int32_t *Row3,
                                      int Error) const {
  // The next pixel gets no share of its own; the nearest one in this row is two steps ahead. The
  // first row below is weighted toward the scan direction, 30 and 16 against 26 and 12. At column
  // 0 the cursor is element 3, so a reach of -3 ends on element 0.
  const int D = FScanDirection, D2 = FDoubleStep, D3 = FTripleStep;
  Current[D2] += 32 * Error;
  Row1[-D3] += 12 * Error;
  Row1[-D] += 26 * Error;
  Row1[D] += 30 * Error;
  Row1[D3] += 16 * Error;
  Row2[-D2] += 12 * Error;
  Row2[0] += 26 * Error;
  Row2[D2] += 12 * Error;
  Row3[-D3] += 5 * Error;
  Row3[-D] += 12 * Error;
  Row3[D] += 12 * Error;
  Row3[D3] += 5 * Error;
}

void TSteveArcheDitherer::StartNextLine() {
  FErrorRows.Rotate();
  TDitherEngine::StartNextLine();
  // Both multiples are cached copies of the direction and have to be renewed after it turns, or
  // the kernel would spread toward the old side.
  FDoubleStep = 2 * FScanDirection;
  FTripleStep = 3 * FScanDirection;
  FErrorRows.StartRow(FScanDirection);
}

// ---------------------------------------------------------------------------
// Burkes

TBurkesDitherer::TBurkesDitherer(int Width, TColorLookup *Lookup)
    : TDitherEngine(Width, Lookup), FErrorRows(Width, 2, 2), FDoubleStep(2 * FScanDirection) {}

TBurkesDitherer::~TBurkesDitherer() = default;

uint8_t TBurkesDitherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  if (!FErrorRows.CursorInRow()) return TDitherEngine::DitherPixel(Red, Green, Blue, R, G, B);
  const int E = FErrorRows.Cursor();
  int V[3];
  Correct(FErrorRows, E, 32, Red, Green, Blue, V);
  const uint8_t Index = TDitherEngine::DitherPixel(static_cast<uint8_t>(V[0]), static_cast<uint8_t>(V[1]),
                                                   static_cast<uint8_t>(V[2]), R, G, B);
  const int Out[3] = {R, G, B};
  for (int C = 0; C < 3; ++C) {
    const int Err = V[C] - Out[C];
    if (Err != 0) SpreadError(FErrorRows.Row(0, C) + E, FErrorRows.Row(1, C) + E, Err);
  }
  FErrorRows.Advance(FScanDirection);
  return Index;
}

void TBurkesDitherer::SpreadError(int32_t *Current, int32_t *Next, int Error) const {
  // The weights add up to the 32 that DitherPixel divides by: 12 in this row and 20 below. An
  // error of 8 gives the next pixel (64 + 16) / 32 = 2.
  const int D = FScanDirection, D2 = FDoubleStep;
  Current[D] += 8 * Error;
  Current[D2] += 4 * Error;
  Next[0] += 8 * Error;
  Next[-D] += 4 * Error;
  Next[D] += 4 * Error;
  Next[-D2] += 2 * Error;
  Next[D2] += 2 * Error;
}

void TBurkesDitherer::StartNextLine() {
  // With two rows this is a swap: the row below becomes current and the used one returns, zeroed,
  // as the row below.
  FErrorRows.Rotate();
  TDitherEngine::StartNextLine();
  FDoubleStep = 2 * FScanDirection;
  FErrorRows.StartRow(FScanDirection);
}

// ---------------------------------------------------------------------------

std::unique_ptr<TDitherEngine> CreateDitherEngine(TDitherMethod Method, int Width, TColorLookup *Lookup) {
  // The caller owns the engine, but the engine merely borrows Lookup, which has to stay alive as
  // long as pixels are dithered. A new method needs its own case, or it ends in the nullptr below.
  switch (Method) {
    case dtClosest: return std::make_unique<TDitherEngine>(Width, Lookup);
    case dtFloydSteinberg: return std::make_unique<TFloydSteinbergDitherer>(Width, Lookup);
    case dtStucki: return std::make_unique<TStuckiDitherer>(Width, Lookup);
    case dtSierra: return std::make_unique<TSierraDitherer>(Width, Lookup);
    case dtJaJuNi: return std::make_unique<TJaJuNiDitherer>(Width, Lookup);
    case dtSteveArche: return std::make_unique<TSteveArcheDitherer>(Width, Lookup);
    case dtBurkes: return std::make_unique<TBurkesDitherer>(Width, Lookup);
  }
  return nullptr;
}

}  // namespace GIFImage
}  // namespace quillon

// Dither engines of the GIF codec: they choose a palette index for each pixel
// of a row through a colour lookup, walk the rows in alternating directions
// (serpentine) and, except for the base engine, spread each pixel's colour
// error over the pixels not yet visited.
//
// A caller walks a row from CurrentColumn(), one step of ScanDirection() per
// pixel while the column lies in 0 .. width - 1, calling DitherPixel (or
// SkipColumn) for every column, and calls StartNextLine after the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillon {
inline namespace GIFImage {

// How the error of a pixel is spread: the engines below.
enum TDitherMethod : uint8_t {
  dtClosest = 0,
  dtFloydSteinberg = 1,
  dtStucki = 2,
  dtSierra = 3,
  dtJaJuNi = 4,
  dtSteveArche = 5,
  dtBurkes = 6,
};

// Maps a colour to a palette index. FColorCount is the number of colours the
// lookup can answer (0: unusable).
class TColorLookup {
 public:
  TColorLookup() = default;
  TColorLookup(const TColorLookup &) = delete;
  TColorLookup &operator=(const TColorLookup &) = delete;
  virtual ~TColorLookup();

  // The palette index of the colour; R, G, B receive that index's colour.
  virtual uint8_t MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) = 0;

  int ColorCount() const { return FColorCount; }

 protected:
  int FColorCount = 0;
};

// The base engine: no error diffusion (dtClosest).
class TDitherEngine {
 public:
  TDitherEngine(int Width, TColorLookup *Lookup);
  TDitherEngine(const TDitherEngine &) = delete;
  TDitherEngine &operator=(const TDitherEngine &) = delete;
  virtual ~TDitherEngine();

  // The palette index of the pixel at CurrentColumn(); R, G, B receive the
  // index's colour. The column advances by the scan direction.
  virtual uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B);
  // Called after each row: the direction turns and the column goes to the
  // row's first pixel in the new direction.
  virtual void StartNextLine();
  // Advances the column without looking anything up (a pixel that keeps a
  // fixed index); no error is spread from it, and the error cursors of the
  // engines stay where they are: only DitherPixel moves them.
  void SkipColumn() { FCurrentColumn += FScanDirection; }

  int ScanDirection() const { return FScanDirection; }
  int CurrentColumn() const { return FCurrentColumn; }
  int RowWidth() const { return FRowWidth; }
  TColorLookup *ColorLookup() const { return FColorLookup; }

 protected:
  int FScanDirection = 1;
  int FCurrentColumn = 0;
  TColorLookup *FColorLookup;  // not owned
  int FRowWidth;
};

// Floyd-Steinberg: one error row per channel (width + 2 elements) and three
// carried values per channel; weights 7, 3, 5, 1 over 16.
class TFloydSteinbergDitherer final : public TDitherEngine {
 public:
  TFloydSteinbergDitherer(int Width, TColorLookup *Lookup);
  ~TFloydSteinbergDitherer() override;
  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
  void StartNextLine() override;

 private:
  std::unique_ptr<int32_t[]> FErrorStore;
  int32_t *FErrorRows[3];  // red, green, blue
  // The error cursor, the same in the three rows: the element of the next
  // pixel DitherPixel works on is FCursor + FCursorBase, where FCursorBase is
  // 0 going left to right and 2 going right to left (the cursor starts at
  // element 0, or width + 1). FCursor walks 0 .. width - 1 like a column but
  // is moved by DitherPixel only.
  int FCursor = 0;
  int FCursorBase = 0;
  int32_t FCarryAhead[3] = {0, 0, 0};
  int32_t FCarryBelow[3] = {0, 0, 0};
  int32_t FCarryBelowBack[3] = {0, 0, 0};
};

// The error rows of the multi-row engines: Row(k, c) is row k (0 the
// current row) of channel c (0 red, 1 green, 2 blue); the element of column x
// is x + Margin. All rows are zero-filled at creation.
//
// The cursor is the element of the next pixel DitherPixel works on, the same
// in every row: it starts a row at the row's first pixel in the scan
// direction and moves one element per DitherPixel, never with a skipped
// column.
class TErrorRows {
 public:
  TErrorRows(int Width, int RowCount, int Margin);
  int32_t *Row(int K, int C) const { return FRows[K][C]; }
  // The current row of each channel is cleared and becomes the last row;
  // the others move up one place (references are exchanged, not copied).
  void Rotate();

  int Cursor() const { return FCursor; }
  // The cursor lies on a pixel of the row, so the kernel may be placed there.
  bool CursorInRow() const { return static_cast<unsigned>(FCursor - FMargin) < static_cast<unsigned>(FWidth); }
  void Advance(int Direction) { FCursor += Direction; }
  // The cursor goes to the first pixel of a row walked in Direction.
  void StartRow(int Direction) { FCursor = Direction > 0 ? FMargin : FWidth - 1 + FMargin; }

 private:
  int FWidth;
  int FMargin;
  int FCursor;
  int FRowCount;
  size_t FRowLength;
  std::unique_ptr<int32_t[]> FStore;
  int32_t *FRows[4][3];
};

// The weights of a 5-by-3 kernel and their sum, the divisor. With d the
// scan direction, the current row gets Ahead[0] at +d and Ahead[1] at +2d;
// the next row Below[0] at the pixel's column, Below[1] at -d and +d and
// Below[2] at -2d and +2d; the row after it After[0..2] likewise.
struct T5by3Weights {
  int Divisor;
  int Ahead[2];
  int Below[3];
  int After[3];
};

inline constexpr T5by3Weights StuckiWeights = {42, {8, 4}, {8, 4, 2}, {4, 2, 1}};
inline constexpr T5by3Weights SierraWeights = {32, {5, 3}, {5, 4, 2}, {3, 2, 0}};
inline constexpr T5by3Weights JaJuNiWeights = {48, {7, 5}, {7, 5, 3}, {5, 3, 1}};

// Base of the three 5-by-3 kernels (Stucki, Sierra, Jarvis-Judice-Ninke):
// three rows per channel, width + 4 elements each. They share one routine,
// made for each kernel's table of weights, so that the weights are
// constants of the code.
class T5by3Ditherer : public TDitherEngine {
 public:
  ~T5by3Ditherer() override;
  void StartNextLine() override;

 protected:
  T5by3Ditherer(int Width, TColorLookup *Lookup, int Divisor);
  // DitherPixel of the kernel with the weights W.
  template <const T5by3Weights &W>
  uint8_t DitherWith(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B);
  // Adds the error, weighted by W, around the cursors of one channel's
  // three rows.
  template <const T5by3Weights &W>
  void SpreadError(int32_t *Current, int32_t *Next, int32_t *AfterNext, int Error) const;

  TErrorRows FErrorRows;
  int FDoubleStep;  // 2 x FScanDirection
  int FDivisor;     // 42 Stucki, 32 Sierra, 48 Jarvis-Judice-Ninke
};

// Stucki, sum 42.
class TStuckiDitherer final : public T5by3Ditherer {
 public:
  TStuckiDitherer(int Width, TColorLookup *Lookup);
  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
};

// Sierra, sum 32.
class TSierraDitherer final : public T5by3Ditherer {
 public:
  TSierraDitherer(int Width, TColorLookup *Lookup);
  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
};

// Jarvis, Judice and Ninke, sum 48.
class TJaJuNiDitherer final : public T5by3Ditherer {
 public:
  TJaJuNiDitherer(int Width, TColorLookup *Lookup);
  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
};

// Stevenson-Arce: four rows per channel, width + 6 elements each; sum 200.
class TSteveArcheDitherer final : public TDitherEngine {
 public:
  TSteveArcheDitherer(int Width, TColorLookup *Lookup);
  ~TSteveArcheDitherer() override;
  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
  void StartNextLine() override;

 private:
  void SpreadError(int32_t *Current, int32_t *Row1, int32_t *Row2, int32_t *Row3, int Error) const;

  TErrorRows FErrorRows;
  int FDoubleStep;  // 2 x FScanDirection
  int FTripleStep;  // 3 x FScanDirection
};

// Burkes: two rows per channel, width + 4 elements each; sum 32.
class TBurkesDitherer final : public TDitherEngine {
 public:
  TBurkesDitherer(int Width, TColorLookup *Lookup);
  ~TBurkesDitherer() override;
  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G, uint8_t &B) override;
  void StartNextLine() override;

 private:
  void SpreadError(int32_t *Current, int32_t *Next, int Error) const;

  TErrorRows FErrorRows;
  int FDoubleStep;  // 2 x FScanDirection
};

// The engine of a dither method, or nullptr for a method above dtBurkes.
std::unique_ptr<TDitherEngine> CreateDitherEngine(TDitherMethod Method, int Width, TColorLookup *Lookup);

}  // namespace GIFImage
}  // namespace quillon

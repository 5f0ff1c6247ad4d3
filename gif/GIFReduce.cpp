/*
 * Turns a bitmap into an 8-bit one with a chosen palette, or into a plain 24-bit copy.
 * MakePalettedBitmap reads the source as 24-bit rows, makes the palette (fixed, copied, or
 * averaged from the picture by an octree), pairs it with a lookup from colour to index, and lets a
 * dither engine choose the index of each pixel. The indices collect in the writer's own block and
 * reach the result when StoreInBitmap copies them. Some lookups compute the index without seeing a
 * palette, so their formulas and the palette makers have to agree on the order of entries.
 */
#include "GIFReduce.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Classes.h"
#include "GIFCommon.h"

namespace quillon {
inline namespace GIFImage {

namespace {

struct TPaletteDeleter {
  void operator()(TPaletteObject *Palette) const { DeleteObject(Palette); }
};
using TPaletteHolder = std::unique_ptr<TPaletteObject, TPaletteDeleter>;

// A palette block of Count entries, each zero with the flags PC_NOCOLLAPSE.
TMaxLogPalette EmptyPaletteBlock(int Count) {
  // The whole array is set up whatever Count says; MakeQuantizedPalette later raises the count to
  // 256 and relies on the entries beyond being zero.
  TMaxLogPalette Block;
  Block.palVersion = PALETTE_VERSION;
  Block.palNumEntries = static_cast<uint16_t>(Count);
  for (TPaletteEntry &E : Block.palPalEntry) E = {0, 0, 0, PC_NOCOLLAPSE};
  return Block;
}

HPALETTE GrayPalette(std::initializer_list<uint8_t> Grays) {
  TMaxLogPalette Block = EmptyPaletteBlock(static_cast<int>(Grays.size()));
  int I = 0;
  for (uint8_t G : Grays) Block.palPalEntry[I++] = {G, G, G, PC_NOCOLLAPSE};
  return CreatePalette(Block);
}

// Palette entries as colour-table entries: red and blue exchanged, the
// flags byte made 0.
void SwapPaletteToQuads(const TPaletteEntry *Entries, int Count, TRGBQuad *Quads) {
  for (int I = 0; I < Count; ++I) Quads[I] = {Entries[I].peBlue, Entries[I].peGreen, Entries[I].peRed, 0};
}

// Up to 256 entries of a palette; answers how many.
int CopyEntries(HPALETTE Palette, TPaletteEntry (&Entries)[256]) {
  for (TPaletteEntry &E : Entries) E = {};
  if (!Palette) return 0;
  return std::max(0, GetPaletteEntries(Palette, 0, 256, Entries));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bitmap helpers

int64_t RowByteWidth(int64_t Width, int BitsPerPixel, int Alignment) {
  // Rounds the bits up to a multiple of Alignment, then gives bytes. Five pixels of 24 bits
  // aligned to 32: 120 + 31 = 151, less 151 % 32 = 23, is 128 bits, or 16 bytes.
  const int64_t Bits = Width * BitsPerPixel + Alignment - 1;
  return (Bits - Bits % Alignment) / 8;
}

TPixelFormat BitmapPixelFormat(const TBitmap *Bitmap) { return Bitmap->PixelFormat(); }

void SetBitmapPixelFormat(TBitmap *Bitmap, TPixelFormat Format) { Bitmap->SetPixelFormat(Format); }

// ---------------------------------------------------------------------------
// Bitmap access

TDIB::~TDIB() = default;

// The format is changed on the caller's own bitmap and not set back when the reader goes, so
// making a reader leaves the source in that format.
TDIBReader::TDIBReader(TBitmap *Bitmap, TPixelFormat Format) : TDIB(Bitmap, Format) {
  SetBitmapPixelFormat(Bitmap, Format);
}

TDIBReader::~TDIBReader() = default;

TDIBWriter::TDIBWriter(TBitmap *Bitmap, HPALETTE Palette, int Height, int Width, TPixelFormat Format)
    : TDIB(Bitmap, Format), FImageHeight(Height), FImageWidth(Width), FPaletteHandle(Palette), FHeaderBlock() {
  if (Format != pf8bit && Format != pf24bit) RaiseGIFError(sInvalidPixelFormat);
  // A negative height is a top-down bitmap; a negative width means nothing,
  // and INT_MIN rows have no positive count.
  if (Width <= 0 || Height == 0 || Height == INT_MIN) RaiseGIFError(sBadDimension);
}

TDIBWriter::~TDIBWriter() {
  try {
    // Covers a writer that goes without an explicit store. Once StoreInBitmap has run, the block
    // is gone and this does nothing.
    StoreInBitmap();
  } catch (...) {
    // A destructor cannot pass the error on; StoreInBitmap reports it.
  }
  FreeDIB();
}

void TDIBWriter::EnsureDIB() {
  if (!FPixelBlock) BuildDIB();
}

void TDIBWriter::BuildDIB() {
  FreeDIB();
  const bool Indexed = FTargetFormat == pf8bit;
  const int Bits = Indexed ? 8 : 24;
  FHeaderBlock = TBitmapInfo();
  FHeaderSize = Indexed ? static_cast<int>(sizeof(TBitmapInfoHeader) + 256 * sizeof(TRGBQuad))
                        : static_cast<int>(sizeof(TBitmapInfoHeader));
  TBitmapInfoHeader &H = FHeaderBlock.bmiHeader;
  H.biSize = sizeof(TBitmapInfoHeader);
  H.biWidth = FImageWidth;
  H.biHeight = FImageHeight;
  H.biPlanes = 1;
  H.biBitCount = static_cast<uint16_t>(Bits);
  H.biCompression = 0;
  H.biSizeImage = 0;
  if (Indexed) {
    TPaletteEntry Entries[256];
    const int Count = CopyEntries(FPaletteHandle, Entries);
    SwapPaletteToQuads(Entries, Count, FHeaderBlock.bmiColors);  // the rest stays zero
    H.biClrUsed = 256;
    H.biClrImportant = static_cast<uint32_t>(Count);
  }
  // Rows are padded to 32 bits, as DIBs need, and the size is worked out in 64 bits so that large
  // dimensions do not overflow.
  FRowBytes = RowByteWidth(FImageWidth, Bits, 32);
  FPixelSize = FRowBytes * std::abs(static_cast<int64_t>(FImageHeight));
  // Cleared, so that rows the caller never writes are index 0, not garbage.
  FPixelBlock.reset(new (std::nothrow) uint8_t[static_cast<size_t>(FPixelSize)]());
  if (!FPixelBlock) {
    FreeDIB();
    throw EOutOfMemory(sDIBAllocFailed);
  }
}

void TDIBWriter::FreeDIB() {
  FPixelBlock.reset();
  FPixelSize = 0;
}

// Rows count from the top whatever the storage: with height 4, row 0 is stored row 3, and with
// height -4 it is stored row 0. The first call allocates the block, and the pointer holds until
// the block is stored or freed.
uint8_t *TDIBWriter::RowAddress(int Row) {
  EnsureDIB();
  if (!FPixelBlock) RaiseGIFError(sNoDIB);
  const int Rows = std::abs(FImageHeight);
  if (Row < 0 || Row >= Rows) throw EInvalidGraphicOperation("Scan line index out of range");
  // Rows are stored from the bottom for a positive height.
  const int64_t Stored = FImageHeight > 0 ? FImageHeight - Row - 1 : Row;
  return FPixelBlock.get() + Stored * FRowBytes;
}

void TDIBWriter::StoreInBitmap() {
  if (!FPixelBlock) return;
  const int Rows = std::abs(FImageHeight);
  TBitmap *Target = FTargetBitmap;
  // Emptied first, so that changing the format has no old pixels to convert.
  Target->SetSize(0, 0);
  Target->SetPixelFormat(FTargetFormat);
  Target->SetSize(FImageWidth, Rows);
  if (Target->Width() != FImageWidth || Target->Height() != Rows) {
    // Freed before raising, or the destructor would try the same store again.
    FreeDIB();
    RaiseGIFError(sBadDimension);
  }
  if (FTargetFormat == pf8bit) Target->SetColorTable(std::span<const TRGBQuad>(FHeaderBlock.bmiColors, 256));
  // The two sides may pad their rows differently, so the shorter length is copied.
  const size_t Bytes = static_cast<size_t>(std::min<int64_t>(FRowBytes, Target->RowBytes()));
  for (int Row = 0; Row < Rows; ++Row) {
    const int64_t Stored = FImageHeight > 0 ? FImageHeight - Row - 1 : Row;
    std::memcpy(Target->ScanLine(Row), FPixelBlock.get() + Stored * FRowBytes, Bytes);
  }
  FreeDIB();
}

// ---------------------------------------------------------------------------
// Lookups over a palette

void TPaletteColumns::Load(const TPaletteEntry *Entries, int Count) {
  // Rounded up to full groups of eight: 10 entries make 16. The filler repeats entry 0 with index
  // 0, so it can tie with the real entry but not name an index past Count.
  PaddedCount = (Count + 7) & ~7;
  for (int I = 0; I < PaddedCount; ++I) {
    const int E = I < Count ? I : 0;
    Red[I] = Entries[E].peRed;
    Green[I] = Entries[E].peGreen;
    Blue[I] = Entries[E].peBlue;
    Index[I] = E;
  }
}

namespace {

typedef int32_t TInt32x8 __attribute__((vector_size(32)));

// The least of Distance(entry) x 256 + index over the entries, eight at a
// time: the nearest entry, the lowest index among equals. Compiled for AVX2
// too, chosen at run time.
template <bool Squares>
inline uint8_t NearestOf(const TPaletteColumns &P, int R, int G, int B) {
  // With no entries this start value survives and the answer would be 255, so both MatchColor
  // methods that search test for an empty palette first.
  TInt32x8 Best = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  for (int I = 0; I < P.PaddedCount; I += 8) {
    TInt32x8 Dr, Dg, Db, Ix;
    std::memcpy(&Dr, P.Red + I, sizeof Dr);
    std::memcpy(&Dg, P.Green + I, sizeof Dg);
    std::memcpy(&Db, P.Blue + I, sizeof Db);
    std::memcpy(&Ix, P.Index + I, sizeof Ix);
    Dr = R - Dr;
    Dg = G - Dg;
    Db = B - Db;
    TInt32x8 D;
    if constexpr (Squares) {
      D = Dr * Dr + Dg * Dg + Db * Db;
    } else {
      Dr = Dr < 0 ? -Dr : Dr;
      Dg = Dg < 0 ? -Dg : Dg;
      Db = Db < 0 ? -Db : Db;
      D = Dr + Dg + Db;
    }
    // Distance in the high bits and index in the low eight let one minimum settle both. Distance
    // 12 at index 5 gives 3077 and at index 9 gives 3081, so 5 wins. The largest squared distance,
    // 3 x 255 x 255 = 195075, still fits after the shift.
    const TInt32x8 Key = (D << 8) | Ix;
    Best = Key < Best ? Key : Best;
  }
  int32_t Min = Best[0];
  for (int L = 1; L < 8; ++L) Min = std::min(Min, Best[L]);
  return static_cast<uint8_t>(Min & 255);
}

// Each search is built for AVX2 and for any processor, and the loader picks
// one. Under ThreadSanitizer there is one plain build: the loader's choice runs
// before the sanitizer's run-time is ready.
#if defined(__SANITIZE_THREAD__)
#define QUILLON_CLONES
#else
#define QUILLON_CLONES __attribute__((target_clones("avx2", "default")))
#endif

QUILLON_CLONES uint8_t NearestBySquaresImpl(const TPaletteColumns &P, int R, int G, int B) {
  return NearestOf<true>(P, R, G, B);
}

QUILLON_CLONES uint8_t NearestBySumImpl(const TPaletteColumns &P, int R, int G, int B) {
  return NearestOf<false>(P, R, G, B);
}

}  // namespace

uint8_t TPaletteColumns::NearestBySquares(int R, int G, int B) const { return NearestBySquaresImpl(*this, R, G, B); }

uint8_t TPaletteColumns::NearestBySum(int R, int G, int B) const { return NearestBySumImpl(*this, R, G, B); }

TFastColorLookup::TFastColorLookup(HPALETTE Palette)
    : FInverseTable(new int16_t[32768]), FColumns(new TPaletteColumns) {
  FColorCount = CopyEntries(Palette, FEntries);
  FColumns->Load(FEntries, FColorCount);
  // A cell of -1 has no entry yet; MatchColor fills it at first use.
  std::fill_n(FInverseTable.get(), 32768, int16_t(-1));
  // The first entry of a cell wins.
  for (int I = 0; I < FColorCount; ++I) {
    int16_t &C = FInverseTable[Cell(FEntries[I].peRed, FEntries[I].peGreen, FEntries[I].peBlue)];
    if (C < 0) C = static_cast<int16_t>(I);
  }
}

uint8_t TFastColorLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  // The colour that reaches an open cell first decides its answer, so results can depend on the
  // order of pixels. An empty palette yields index 0 and black.
  int16_t &C = FInverseTable[Cell(Red, Green, Blue)];
  if (C < 0) {
    // The entry nearest to this colour serves its whole cell from now on.
    C = FColorCount > 0 ? FColumns->NearestBySum(Red, Green, Blue) : 0;
  }
  const TPaletteEntry &E = FEntries[C];
  R = E.peRed;
  G = E.peGreen;
  B = E.peBlue;
  return static_cast<uint8_t>(C);
}

TSlowColorLookup::TSlowColorLookup(HPALETTE Palette)
    : FPaletteHandle(Palette), FColumns(new TPaletteColumns), FCache(new uint64_t[size_t(1) << kCacheBits]()) {
  FColorCount = CopyEntries(Palette, FEntries);
  FColumns->Load(FEntries, FColorCount);
}

TSlowColorLookup::~TSlowColorLookup() = default;

uint8_t TSlowColorLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  // R, G and B are left untouched here; MakePalettedBitmap turns away an empty palette before it
  // matches a pixel.
  if (FColorCount == 0) return 0;
  // The extra bit keeps black, whose value is 0, from matching a slot that is still empty.
  const uint32_t Key = RGB(Red, Green, Blue) | 0x01000000u;
  // The top kCacheBits bits of the product choose the slot, which holds the key in its low half
  // and the index above. Two colours that share a slot push each other out; that costs a new
  // search but gives no wrong index, as the full key is compared.
  uint64_t &Slot = FCache[(Key * 2654435761u) >> (32 - kCacheBits)];
  uint8_t Index;
  if (static_cast<uint32_t>(Slot) == Key) {
    Index = static_cast<uint8_t>(Slot >> 32);
  } else {
    Index = FColumns->NearestBySquares(Red, Green, Blue);
    Slot = Key | (uint64_t(Index) << 32);
  }
  const TPaletteEntry &E = FEntries[Index];
  R = E.peRed;
  G = E.peGreen;
  B = E.peBlue;
  return Index;
}

// ---------------------------------------------------------------------------
// Lookups without a palette

TNetscapeColorLookup::TNetscapeColorLookup() { FColorCount = 216; }

uint8_t TNetscapeColorLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                         uint8_t &B) {
  // Levels lie 51 apart, and adding 3 puts the steps at 48, 99 and so on. (255, 100, 0) gives
  // levels 5, 2 and 0, the colour (255, 102, 0) and index 5 x 36 + 2 x 6 + 0 = 192, in the order
  // MakeCubePalette fills.
  const int Rl = (Red + 3) / 51, Gl = (Green + 3) / 51, Bl = (Blue + 3) / 51;
  R = static_cast<uint8_t>(51 * Rl);
  G = static_cast<uint8_t>(51 * Gl);
  B = static_cast<uint8_t>(51 * Bl);
  return static_cast<uint8_t>(Rl * 36 + Gl * 6 + Bl);
}

TGrayScaleLookup::TGrayScaleLookup() { FColorCount = 256; }

uint8_t TGrayScaleLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                     uint8_t &B) {
  const uint8_t Y = static_cast<uint8_t>((77 * Red + 150 * Green + 29 * Blue) >> 8);
  R = G = B = Y;
  return Y;
}

TMonochromeLookup::TMonochromeLookup() { FColorCount = 2; }

uint8_t TMonochromeLookup::MatchColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t &R, uint8_t &G,
                                      uint8_t &B) {
  // 32512 is 127 x 256, so a grey of 127 becomes black and 128 white. Indices 0 and 1 match the
  // order in MakeMonochromePalette.
  if (77 * Red + 150 * Green + 29 * Blue <= 32512) {
    R = G = B = 0;
    return 0;
  }
  R = G = B = 255;
  return 1;
}

// ---------------------------------------------------------------------------
// Palette makers

HPALETTE MakeGrayPalette() {
  TMaxLogPalette Block = EmptyPaletteBlock(256);
  for (int I = 0; I < 256; ++I)
    Block.palPalEntry[I] = {uint8_t(I), uint8_t(I), uint8_t(I), PC_NOCOLLAPSE};
  return CreatePalette(Block);
}

HPALETTE MakeMonochromePalette() { return GrayPalette({0, 255}); }

HPALETTE MakeWindowsGrayPalette() { return GrayPalette({0, 128, 192, 255}); }

HPALETTE MakeHalftonePalette() { return CreateHalftonePalette(); }

HPALETTE MakeCubePalette() {
  TMaxLogPalette Block = EmptyPaletteBlock(216);
  for (int R = 0; R < 6; ++R)
    for (int G = 0; G < 6; ++G)
      for (int B = 0; B < 6; ++B)
        Block.palPalEntry[R * 36 + G * 6 + B] = {uint8_t(51 * R), uint8_t(51 * G), uint8_t(51 * B), 0};
  return CreatePalette(Block);
}

// ---------------------------------------------------------------------------
// Octree quantiser

TOctreeNode::TOctreeNode(int Level, TColorQuantizer &Quantizer) {
  // A node at full depth is a leaf and counts towards the colour limit. An inner node goes to the
  // head of its level's list, where MergeNode looks for it.
  FLeaf = Level == Quantizer.FTreeDepth;
  if (FLeaf) {
    ++Quantizer.FLeaves;
  } else {
    FNextInLevel = Quantizer.FLevelLists[Level];
    Quantizer.FLevelLists[Level] = this;
  }
}

TOctreeNode::~TOctreeNode() {
  for (int I = 7; I >= 0; --I) delete FChildren[I];
}

// A level uses one bit of each colour, so 8 is the deepest tree a byte allows; more would make the
// shift in InsertColor negative.
TColorQuantizer::TColorQuantizer(int Limit, int Depth) : FColorLimit(Limit), FTreeDepth(std::clamp(Depth, 1, 8)) {}

TColorQuantizer::~TColorQuantizer() { FreeTree(FRoot); }

void TColorQuantizer::FreeTree(TOctreeNode *&Node) {
  if (!Node) return;
  for (int I = 7; I >= 0; --I) FreeTree(Node->FChildren[I]);
  delete Node;
  Node = nullptr;
}

// Walks (and grows) the tree from Node at Level down to the colour's leaf
// and counts the colour there; answers the leaf.
TOctreeNode *TColorQuantizer::InsertColor(TOctreeNode *&Node, uint8_t Red, uint8_t Green, uint8_t Blue, int Level) {
  // Slot points at the link to follow, so one assignment hangs a new node into its parent or makes
  // it the root.
  TOctreeNode **Slot = &Node;
  for (;;) {
    if (!*Slot) *Slot = new TOctreeNode(Level, *this);
    TOctreeNode *N = *Slot;
    if (N->FLeaf) {
      ++N->FPixels;
      N->FSumRed += Red;
      N->FSumGreen += Green;
      N->FSumBlue += Blue;
      return N;
    }
    const int Shift = 7 - Level;
    // One bit each of red, green and blue makes a child number from 0 to 7. (200, 100, 50) takes
    // child 4 at level 0 (bits 1, 0, 0) and child 6 at level 1 (bits 1, 1, 0).
    const int Child = (((Red >> Shift) & 1) << 2) | (((Green >> Shift) & 1) << 1) | ((Blue >> Shift) & 1);
    Slot = &N->FChildren[Child];
    ++Level;
  }
}

bool TColorQuantizer::MergeNode() {
  // Finds the deepest level that still has inner nodes. The children there must be leaves, since
  // an inner child would stand in a deeper list.
  int Level = FTreeDepth - 1;
  while (Level > 0 && !FLevelLists[Level]) --Level;
  TOctreeNode *Node = FLevelLists[Level];
  if (!Node) return false;
  FLevelLists[Level] = Node->FNextInLevel;
  Node->FNextInLevel = nullptr;
  int Children = 0;
  for (TOctreeNode *&Child : Node->FChildren) {
    if (!Child) continue;
    Node->FPixels += Child->FPixels;
    Node->FSumRed += Child->FSumRed;
    Node->FSumGreen += Child->FSumGreen;
    Node->FSumBlue += Child->FSumBlue;
    FreeTree(Child);
    ++Children;
  }
  Node->FLeaf = true;
  // The children stop being leaves and their parent becomes one: three children lower the count by
  // 2, a single child leaves it as it was. The caller therefore repeats the merge until the limit
  // holds.
  FLeaves -= Children - 1;
  return true;
}

bool TColorQuantizer::AddImagePixels(TDIB &Reader) {
  const TBitmap *Bitmap = Reader.TargetBitmap();
  const int Width = Bitmap->Width(), Height = Bitmap->Height();
  // A run of one colour goes straight to the leaf of the run's first pixel,
  // which is where the walk from the root would end while nothing merges.
  TOctreeNode *LastLeaf = nullptr;
  uint32_t LastColor = 0;
  for (int Y = 0; Y < Height; ++Y) {
    const uint8_t *P = Reader.RowAddress(Y);
    for (int X = 0; X < Width; ++X, P += 3) {
      const uint32_t Color = RGB(P[2], P[1], P[0]);
      if (LastLeaf && Color == LastColor) {
        ++LastLeaf->FPixels;
        LastLeaf->FSumRed += P[2];
        LastLeaf->FSumGreen += P[1];
        LastLeaf->FSumBlue += P[0];
        continue;
      }
      LastLeaf = InsertColor(FRoot, P[2], P[1], P[0], 0);
      // A merge may free the leaf just returned, so LastLeaf is dropped below and the next pixel
      // walks from the root again.
      LastColor = Color;
      while (FLeaves > FColorLimit && MergeNode()) LastLeaf = nullptr;
    }
  }
  return true;
}

void TColorQuantizer::FillColorTable(std::vector<TRGBQuad> &Table) const {
  Table.clear();
  struct Walk {
    static void Node(const TOctreeNode *N, std::vector<TRGBQuad> &T) {
      if (!N) return;
      if (N->FLeaf) {
        TRGBQuad Q;
        // The colour is the mean of the pixels counted in the leaf: a red sum of 600 over 3 pixels
        // gives 200.
        if (N->FPixels > 0) {
          Q.rgbRed = static_cast<uint8_t>(N->FSumRed / N->FPixels);
          Q.rgbGreen = static_cast<uint8_t>(N->FSumGreen / N->FPixels);
          Q.rgbBlue = static_cast<uint8_t>(N->FSumBlue / N->FPixels);
        }
        T.push_back(Q);
        return;
      }
      for (const TOctreeNode *Child : N->FChildren) Node(Child, T);
    }
  };
  Walk::Node(FRoot, Table);
}

HPALETTE MakeQuantizedPalette(TDIB &Reader, int Colors, int Depth, bool SystemColors) {
  Colors = std::clamp(Colors, 1, 256);
  TMaxLogPalette Block = EmptyPaletteBlock(Colors);
  int First = 0;
  if (SystemColors) {
    TPaletteEntry System[20];
    const int Got = GetPaletteEntries(DefaultPalette(), 0, 20, System);
    // The first ten system colours fill entries 0 to 9 and the last ten 246 to 255 (236 + 10 up to
    // 236 + 19). That leaves 236 entries, from 10 on, for the picture's own colours.
    for (int I = 0; I < 10 && I < Got; ++I) Block.palPalEntry[I] = System[I];
    for (int I = 10; I < 20 && I < Got; ++I) Block.palPalEntry[236 + I] = System[I];
    Colors = 236;
    First = 10;
    Block.palNumEntries = 256;
  }
  std::vector<TRGBQuad> Table;
  {
    TColorQuantizer Quantizer(Colors, Depth);
    Quantizer.AddImagePixels(Reader);
    Quantizer.FillColorTable(Table);
  }
  const size_t Room = static_cast<size_t>(std::min(Colors, 256 - First));
  for (size_t I = 0; I < Table.size() && I < Room; ++I)
    Block.palPalEntry[First + I] = {Table[I].rgbRed, Table[I].rgbGreen, Table[I].rgbBlue, 0};
  return CreatePalette(Block);
}

HPALETTE MakeQuantizedPalette(TBitmap *Bitmap, int Colors, int Depth, bool SystemColors) {
  TDIBReader Reader(Bitmap, pf24bit);
  return MakeQuantizedPalette(Reader, Colors, Depth, SystemColors);
}

// ---------------------------------------------------------------------------
// Reduction

namespace {

// Dithers every row of the 24-bit source into the 8-bit writer, each row
// from the engine's current column in its scan direction. Engine is the
// engine's own class, so its DitherPixel is called directly.
template <class Engine>
void DitherRows(TDitherEngine &AnyEngine, TDIB &Reader, TDIB &Writer, int Width, int Height) {
  // The cast is unchecked, so Engine has to be the class, or a base of the class, that
  // CreateDitherEngine made for this method.
  Engine &E = static_cast<Engine &>(AnyEngine);
  uint8_t R, G, B;
  for (int Y = 0; Y < Height; ++Y) {
    const uint8_t *Source = Reader.RowAddress(Y);
    uint8_t *Dest = Writer.RowAddress(Y);
    // Direction and start column are asked for anew on each row, as the engine may change them.
    // StartNextLine has to follow the row to prepare the next one. R, G and B receive the matched
    // colour and are not needed here.
    const int Step = E.ScanDirection();
    for (int X = E.CurrentColumn(); X >= 0 && X < Width; X += Step) {
      const uint8_t *P = Source + 3 * static_cast<size_t>(X);
      Dest[X] = E.Engine::DitherPixel(P[2], P[1], P[0], R, G, B);
    }
    E.StartNextLine();
  }
}

}  // namespace

std::unique_ptr<TBitmap> MakePalettedBitmap(TBitmap *Bitmap, TReductionMethod Method, TDitherMethod Dither,
                                            HPALETTE Palette, int QuantizeBits) {
  auto Result = std::make_unique<TBitmap>();
  // This path works on a copy, so the source keeps its format; past this point the reader converts
  // the source itself to 24 bits.
  if (Method == rdNoReduction) {
    Result->Assign(Bitmap);
    Result->SetPixelFormat(pf24bit);
    return Result;
  }
  const int Width = Bitmap->Width(), Height = Bitmap->Height();
  if (static_cast<int64_t>(Width) * Height > 500000) Result->SetPixelFormat(pf1bit);
  // Destroyed in reverse order: lookup, ditherer, writer, reader, palette.
  TPaletteHolder ReductionPalette;
  TDIBReader Reader(Bitmap, pf24bit);
  if (Method > rdGivenPalette) return Result;

  std::unique_ptr<TColorLookup> Lookup;
  switch (Method) {
    case rdWindows20:  // the stock palette, which is never deleted
      ReductionPalette.reset(DefaultPalette());
      Lookup = std::make_unique<TSlowColorLookup>(ReductionPalette.get());
      break;
    case rdHalftone:
      ReductionPalette.reset(MakeHalftonePalette());
      Lookup = std::make_unique<TSlowColorLookup>(ReductionPalette.get());
      break;
    case rdWindowsGray4:
      ReductionPalette.reset(MakeWindowsGrayPalette());
      Lookup = std::make_unique<TSlowColorLookup>(ReductionPalette.get());
      break;
    case rdMonochrome:
      ReductionPalette.reset(MakeMonochromePalette());
      Lookup = std::make_unique<TMonochromeLookup>();
      break;
    case rdGray256:
      ReductionPalette.reset(MakeGrayPalette());
      Lookup = std::make_unique<TGrayScaleLookup>();
      break;
    case rdCube216:
      ReductionPalette.reset(MakeCubePalette());
      Lookup = std::make_unique<TNetscapeColorLookup>();
      break;
    case rdOctree:
      // 2^QuantizeBits colours; more than 8 bits would not fit 256 entries.
      ReductionPalette.reset(MakeQuantizedPalette(Reader, 1 << std::clamp(QuantizeBits, 1, 8), 8, false));
      Lookup = std::make_unique<TFastColorLookup>(ReductionPalette.get());
      break;
    case rdOctreeWindows:
      ReductionPalette.reset(MakeQuantizedPalette(Reader, 256, 8, true));
      Lookup = std::make_unique<TSlowColorLookup>(ReductionPalette.get());
      break;
    case rdGivenPalette:
      // A copy is taken because the holder deletes its palette, and the given one belongs to the
      // caller.
      ReductionPalette.reset(CopyPalette(Palette));
      Lookup = std::make_unique<TSlowColorLookup>(ReductionPalette.get());
      break;
    default:
      return Result;
  }
  // With no colours to match, or a dither method past the last one, the caller gets a bitmap
  // without a picture and no exception.
  if (Lookup->ColorCount() == 0 || Dither > dtBurkes) return Result;

  std::unique_ptr<TDitherEngine> Engine = CreateDitherEngine(Dither, Width, Lookup.get());
  TDIBWriter Writer(Result.get(), ReductionPalette.get(), Height, Width, pf8bit);
  switch (Dither) {
    case dtClosest: DitherRows<TDitherEngine>(*Engine, Reader, Writer, Width, Height); break;
    case dtFloydSteinberg: DitherRows<TFloydSteinbergDitherer>(*Engine, Reader, Writer, Width, Height); break;
    case dtStucki: DitherRows<TStuckiDitherer>(*Engine, Reader, Writer, Width, Height); break;
    case dtSierra: DitherRows<TSierraDitherer>(*Engine, Reader, Writer, Width, Height); break;
    case dtJaJuNi: DitherRows<TJaJuNiDitherer>(*Engine, Reader, Writer, Width, Height); break;
    case dtSteveArche: DitherRows<TSteveArcheDitherer>(*Engine, Reader, Writer, Width, Height); break;
    case dtBurkes: DitherRows<TBurkesDitherer>(*Engine, Reader, Writer, Width, Height); break;
  }
  Lookup.reset();
  Engine.reset();
  // Stored explicitly so that a failure reaches the caller; the writer's destructor would swallow
  // it.
  Writer.StoreInBitmap();
  return Result;
}

}  // namespace GIFImage
}  // namespace quillon

// Helpers of the GIF image tests: byte strings, streams over them, and an
// image that records its warnings and progress.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GIFImage.h"

namespace giftest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> Values) {
  Bytes b;
  for (int v : Values) b.push_back(uint8_t(v));
  return b;
}
inline Bytes Str(const std::string &S) { return Bytes(S.begin(), S.end()); }
inline Bytes operator+(Bytes A, const Bytes &Tail) {
  A.insert(A.end(), Tail.begin(), Tail.end());
  return A;
}

inline Bytes Contents(quillon::TMemoryStream &S) {
  auto *p = static_cast<const uint8_t *>(S.Memory());
  return Bytes(p, p + S.Size());
}

// A memory stream holding Data, positioned at 0.
inline std::unique_ptr<quillon::TMemoryStream> StreamOf(const Bytes &Data) {
  auto s = std::make_unique<quillon::TMemoryStream>();
  if (!Data.empty()) s->WriteBuffer(Data.data(), int64_t(Data.size()));
  s->SetPosition(0);
  return s;
}

// The message of the GIFException f raises; "" when it raises none.
inline std::string GIFError(const std::function<void()> &f) {
  try {
    f();
  } catch (const quillon::GIFException &e) {
    return e.Message();
  }
  return "";
}

// An image that records what it reports.
struct TRecordingImage : quillon::TGIFImage {
  struct TProgressCall {
    quillon::TProgressStage Stage;
    int Percent;
    bool Redraw;
    std::string Msg;
  };
  std::vector<std::string> Warnings;
  std::vector<TProgressCall> ProgressCalls;
  int ChangeCount = 0;

  TRecordingImage() { Listen(); }
  void Listen() {
    SetOnGIFWarning([this](quillon::TObject *, int Severity, const std::string &Message) {
      EXPECT_EQ(Severity, 1);
      Warnings.push_back(Message);
    });
    SetOnProgress([this](quillon::TObject *, quillon::TProgressStage Stage, uint8_t Percent, bool Redraw,
                         const quillon::TRect &R, const std::string &Msg) {
      EXPECT_TRUE(R == quillon::TRect{});
      ProgressCalls.push_back({Stage, Percent, Redraw, Msg});
    });
    SetOnChange([this](quillon::TObject *) { ++ChangeCount; });
  }
};

// An 8-bit bitmap of the given size whose pixel at (x, y) is Index(x, y),
// with a colour table of Colors entries (entry i = (i, 255 - i, i / 2)).
inline std::unique_ptr<quillon::TBitmap> IndexedBitmap(int Width, int Height, int Colors,
                                                        const std::function<int(int, int)> &Index) {
  auto bmp = std::make_unique<quillon::TBitmap>();
  bmp->SetPixelFormat(quillon::pf8bit);
  std::vector<quillon::TRGBQuad> table(static_cast<size_t>(Colors));
  for (int i = 0; i < Colors; ++i) table[size_t(i)] = {uint8_t(i / 2), uint8_t(255 - i), uint8_t(i), 0};
  bmp->SetColorTable(table);
  bmp->SetSize(Width, Height);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) bmp->ScanLine(y)[x] = uint8_t(Index(x, y));
  return bmp;
}

}  // namespace giftest

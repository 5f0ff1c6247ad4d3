/*
 * Decodes a JPEG stream into a 24-bit bitmap and keeps the compressed bytes beside it. Loading
 * copies the rest of the stream into memory, runs StartDecode and then ReadRows on one TDecoder,
 * and takes over picture and bytes only when both succeed. A libjpeg failure jumps back into the
 * running step, which returns false, and the loader throws the stored message as an exception.
 */
#include "JPEG.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

#include "Canvas.h"

namespace quillon {
inline namespace JPEG {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return. It jumps back to the setjmp of the step that was running; the
// steps below hold no C++ object that the jump could skip.
struct TErrorMgr {
  // Must stay the first member: libjpeg holds a pointer to Pub, and ErrorExit casts that pointer
  // back to the whole TErrorMgr.
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<TErrorMgr *>(cinfo->err);
  err->Pub.format_message(cinfo, err->Message);
  std::longjmp(err->Jump, 1);
}

// Warnings and trace messages go nowhere (libjpeg would print them).
void OutputMessage(j_common_ptr) {}

struct TDecoder {
  jpeg_decompress_struct Info;
  TErrorMgr Err;
  bool Created;
};

bool StartDecode(TDecoder &D, const uint8_t *Data, size_t Size) {
  D.Info.err = jpeg_std_error(&D.Err.Pub);
  D.Err.Pub.error_exit = ErrorExit;
  D.Err.Pub.output_message = OutputMessage;
  D.Err.Message[0] = 0;
  // Armed before the first libjpeg call that can fail. If creation itself fails, Created is still
  // false and the guard destroys nothing.
  if (setjmp(D.Err.Jump)) return false;
  jpeg_create_decompress(&D.Info);
  D.Created = true;
  jpeg_mem_src(&D.Info, Data, static_cast<unsigned long>(Size));
  jpeg_read_header(&D.Info, TRUE);
  // Set after the header is read, which picks a default colour space, and before decompression
  // starts, which fixes it. Grayscale files also come out as three bytes a pixel.
  D.Info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&D.Info);
  return true;
}

// Decodes every row into Rows (top row first, Stride bytes apart).
bool ReadRows(TDecoder &D, uint8_t *Rows, int64_t Stride) {
  // The jump target set in StartDecode ended when that function returned, so this step needs its
  // own.
  if (setjmp(D.Err.Jump)) return false;
  while (D.Info.output_scanline < D.Info.output_height) {
    JSAMPROW row = Rows + int64_t(D.Info.output_scanline) * Stride;
    jpeg_read_scanlines(&D.Info, &row, 1);
  }
  jpeg_finish_decompress(&D.Info);
  return true;
}

// Owns the decoder's libjpeg state.
struct TDecoderGuard {
  TDecoder &D;
  ~TDecoderGuard() {
    if (D.Created) jpeg_destroy_decompress(&D.Info);
  }
};

}  // namespace

TJPEGImage::TJPEGImage() : FBitmap(std::make_unique<TBitmap>()) {}
TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::LoadFromStream(TStream &Stream) {
  std::vector<uint8_t> data;
  const int64_t pos = Stream.Position();
  const int64_t size = Stream.Size();
  if (pos >= 0 && size > pos) {
    data.resize(size_t(size - pos));
    Stream.ReadBuffer(data.data(), int64_t(data.size()));
  }

  // Emptied before decoding, so that the throws below leave no old picture or data behind.
  FData.clear();
  FBitmap->Assign(nullptr);
  TDecoder d{};
  // Declared after data and d, so it is destroyed before them, on a throw too; libjpeg reads data
  // in place.
  TDecoderGuard guard{d};
  if (data.empty()) throw EInvalidGraphic("JPEG image is empty");
  if (!StartDecode(d, data.data(), data.size())) throw EInvalidGraphic(std::string(d.Err.Message));
  // The size comes from the file, so it is checked before a bitmap is sized by it.
  if (d.Info.output_components != 3 || d.Info.output_width > unsigned(TBitmap::MaxDimension) ||
      d.Info.output_height > unsigned(TBitmap::MaxDimension))
    throw EInvalidGraphic("Unsupported JPEG image");
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetSize(int(d.Info.output_width), int(d.Info.output_height));
  if (!ReadRows(d, bmp->ScanLine(0), bmp->RowBytes())) throw EInvalidGraphic(std::string(d.Err.Message));
  FBitmap = std::move(bmp);
  FData = std::move(data);
  Changed(this);
}

void TJPEGImage::SaveToStream(TStream &Stream) {
  if (!FData.empty()) Stream.WriteBuffer(FData.data(), int64_t(FData.size()));
}

bool TJPEGImage::GetEmpty() const { return FBitmap->Empty(); }
int TJPEGImage::GetWidth() const { return FBitmap->Width(); }
int TJPEGImage::GetHeight() const { return FBitmap->Height(); }

void TJPEGImage::SetWidth(int) { throw EInvalidGraphicOperation("Cannot change the size of a JPEG image"); }
void TJPEGImage::SetHeight(int) { throw EInvalidGraphicOperation("Cannot change the size of a JPEG image"); }

void TJPEGImage::Draw(TCanvas &ACanvas, const TRect &Rect) { ACanvas.StretchDraw(Rect, FBitmap.get()); }

void TJPEGImage::Assign(TPersistent *Source) {
  if (auto *src = dynamic_cast<TJPEGImage *>(Source)) {
    // Assigning an image to itself changes nothing, so Changed is not called.
    if (src == this) return;
    FData = src->FData;
    FBitmap->Assign(src->FBitmap.get());
    Changed(this);
    return;
  }
  TGraphic::Assign(Source);
}

void TJPEGImage::AssignTo(TPersistent *Dest) {
  if (auto *bmp = dynamic_cast<TBitmap *>(Dest)) {
    bmp->Assign(FBitmap.get());
    return;
  }
  TGraphic::AssignTo(Dest);
}

}  // namespace JPEG
}  // namespace quillon

// Pictures of any registered graphic class: the process-wide registry that
// maps file extensions and clipboard formats to graphic classes, and
// TPicture, which holds one graphic and creates it by file extension or
// clipboard format.
#pragma once

#include <memory>
#include <string>

#include "Clipboard.h"
#include "Graphics.h"

namespace quillon {
inline namespace Picture {

// A graphic class as the registry holds it.
struct TGraphicClassInfo {
  const char *Name;
  std::unique_ptr<TGraphic> (*Create)();
};
using TGraphicClass = const TGraphicClassInfo *;

// Bits per pixel of the screen: pictures here are device independent and
// there is no palette display, so 24.
int ScreenBitsPerPixel();

class TPicture : public TPersistent {
 public:
  TPicture() = default;
  ~TPicture() override;
  TPicture(const TPicture &) = delete;
  TPicture &operator=(const TPicture &) = delete;

  // Files whose extension (without the dot, case ignored) is Extension open
  // as AClass. A later registration of an extension replaces the earlier.
  static void RegisterFileFormat(const std::string &Extension, const std::string &Description,
                                 TGraphicClass AClass);
  static void RegisterClipboardFormat(TClipboardFormat AFormat, TGraphicClass AClass);
  // Removes every file and clipboard registration of AClass.
  static void UnregisterGraphicClass(TGraphicClass AClass);
  // The class registered for an extension (with or without the dot) or a
  // clipboard format; nullptr when none.
  static TGraphicClass FileFormatClass(const std::string &Extension);
  static std::string FileFormatDescription(const std::string &Extension);
  static TGraphicClass ClipboardFormatClass(TClipboardFormat AFormat);
  static bool SupportsClipboardFormat(TClipboardFormat AFormat) { return ClipboardFormatClass(AFormat) != nullptr; }

  // The graphic held; nullptr when none.
  TGraphic *Graphic() const { return FGraphic.get(); }
  // Takes ownership of Value.
  void SetGraphic(std::unique_ptr<TGraphic> Value) { FGraphic = std::move(Value); }

  // A new graphic of the class registered for the file's extension (else
  // EInvalidGraphic "Unknown picture file extension (.%s)") loads the file.
  void LoadFromFile(const std::string &FileName);
  // EInvalidGraphic "Picture is empty" without a graphic.
  void SaveToFile(const std::string &FileName);
  // A new graphic of the class registered for AFormat (else EInvalidGraphic
  // "Unsupported clipboard format") loads the data.
  void LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE APalette);
  void SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette);

 private:
  std::unique_ptr<TGraphic> FGraphic;
};

}  // namespace Picture
}  // namespace quillon

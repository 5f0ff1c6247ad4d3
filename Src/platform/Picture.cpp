/*
 * Keeps a process-wide table of graphic classes keyed by file extension and clipboard format, and
 * uses it to pick the class a picture loads with. Registration and lookup both normalise an
 * extension and take the registry's lock, so they may run on several threads. A load finds the
 * class, creates a fresh graphic, lets it read the data and only then puts it in the picture.
 * Saves go straight to the graphic held. Classes must be registered before a load can find them.
 */
#include "Picture.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace quillon {
inline namespace Picture {

namespace {

struct TFileFormat {
  std::string Extension;  // lower case, no dot
  std::string Description;
  TGraphicClass Class;
};
struct TClipFormat {
  TClipboardFormat Format;
  TGraphicClass Class;
};
// Lock guards both lists. It is not re-entrant, so code that holds it must not call another
// TPicture registry method.
struct TRegistry {
  std::mutex Lock;
  std::vector<TFileFormat> Files;
  std::vector<TClipFormat> Clips;
};

TRegistry &Registry() {
  static auto *registry = new TRegistry;  // never destroyed: used until the process ends
  return *registry;
}

// Drops one leading dot and lowers the case, so ".PNG" and "png" become the same key. The lambda
// takes unsigned char because tolower is undefined for negative values.
std::string NormalExtension(std::string Extension) {
  if (!Extension.empty() && Extension[0] == '.') Extension.erase(0, 1);
  std::transform(Extension.begin(), Extension.end(), Extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return Extension;
}

// A dot counts only after the last slash: "a.b/c" gives an empty string, "x.tar.gz" gives "gz".
std::string ExtensionOf(const std::string &FileName) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return FileName.substr(dot + 1);
}

}  // namespace

int ScreenBitsPerPixel() { return 24; }

TPicture::~TPicture() = default;

void TPicture::RegisterFileFormat(const std::string &Extension, const std::string &Description,
                                  TGraphicClass AClass) {
  auto &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  const std::string ext = NormalExtension(Extension);
  // Erasing before the push keeps at most one entry per extension, so the lookups may stop at
  // their first match.
  std::erase_if(r.Files, [&](const TFileFormat &f) { return f.Extension == ext; });
  r.Files.push_back({ext, Description, AClass});
}

void TPicture::RegisterClipboardFormat(TClipboardFormat AFormat, TGraphicClass AClass) {
  auto &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  std::erase_if(r.Clips, [&](const TClipFormat &f) { return f.Format == AFormat; });
  r.Clips.push_back({AFormat, AClass});
}

// Matches by pointer, so AClass must be the same info object that was registered.
void TPicture::UnregisterGraphicClass(TGraphicClass AClass) {
  auto &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  std::erase_if(r.Files, [&](const TFileFormat &f) { return f.Class == AClass; });
  std::erase_if(r.Clips, [&](const TClipFormat &f) { return f.Class == AClass; });
}

TGraphicClass TPicture::FileFormatClass(const std::string &Extension) {
  auto &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  const std::string ext = NormalExtension(Extension);
  for (const auto &f : r.Files)
    if (f.Extension == ext) return f.Class;
  return nullptr;
}

std::string TPicture::FileFormatDescription(const std::string &Extension) {
  auto &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  const std::string ext = NormalExtension(Extension);
  for (const auto &f : r.Files)
    if (f.Extension == ext) return f.Description;
  return {};
}

TGraphicClass TPicture::ClipboardFormatClass(TClipboardFormat AFormat) {
  auto &r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  for (const auto &f : r.Clips)
    if (f.Format == AFormat) return f.Class;
  return nullptr;
}

void TPicture::LoadFromFile(const std::string &FileName) {
  const std::string ext = ExtensionOf(FileName);
  TGraphicClass cls = FileFormatClass(ext);
  if (!cls) throw EInvalidGraphic("Unknown picture file extension (.%s)", ext);
  // Loading into a local first means that an exception from the load leaves the previous graphic
  // in place.
  auto graphic = cls->Create();
  graphic->LoadFromFile(FileName);
  FGraphic = std::move(graphic);
}

void TPicture::SaveToFile(const std::string &FileName) {
  if (!FGraphic) throw EInvalidGraphic("Picture is empty");
  FGraphic->SaveToFile(FileName);
}

void TPicture::LoadFromClipboardFormat(TClipboardFormat AFormat, HGLOBAL AData, HPALETTE APalette) {
  TGraphicClass cls = ClipboardFormatClass(AFormat);
  if (!cls) throw EInvalidGraphic("Unsupported clipboard format");
  // As in LoadFromFile, the old graphic is replaced only after the new one has loaded.
  auto graphic = cls->Create();
  graphic->LoadFromClipboardFormat(AFormat, AData, APalette);
  FGraphic = std::move(graphic);
}

void TPicture::SaveToClipboardFormat(TClipboardFormat &AFormat, HGLOBAL &AData, HPALETTE &APalette) {
  if (!FGraphic) throw EInvalidGraphic("Picture is empty");
  FGraphic->SaveToClipboardFormat(AFormat, AData, APalette);
}

}  // namespace Picture
}  // namespace quillon

// An in-process clipboard: formats by number (predefined ones and formats
// registered by name), data as movable memory blocks that the clipboard owns
// once they are placed on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {
inline namespace Clipboard {

using TClipboardFormat = uint16_t;
constexpr TClipboardFormat CF_BITMAP = 2;
constexpr TClipboardFormat CF_PALETTE = 9;

// A block of memory handed around by handle.
struct TGlobalBlock;
using HGLOBAL = TGlobalBlock *;

constexpr uint32_t GMEM_FIXED = 0x0000;
constexpr uint32_t GMEM_MOVEABLE = 0x0002;
constexpr uint32_t GMEM_ZEROINIT = 0x0040;
constexpr uint32_t GMEM_DDESHARE = 0x2000;

// A new block of Bytes bytes (always zero-filled); nullptr when it cannot
// be allocated.
HGLOBAL GlobalAlloc(uint32_t Flags, size_t Bytes);
// The block's memory; nullptr for nullptr.
void *GlobalLock(HGLOBAL Block);
// False when the block is no longer locked.
bool GlobalUnlock(HGLOBAL Block);
size_t GlobalSize(HGLOBAL Block);
// Frees the block; answers nullptr.
HGLOBAL GlobalFree(HGLOBAL Block);

// Formats registered by name get numbers from 0xC000; the same name (case
// ignored) answers the same number. 0 for an empty name.
TClipboardFormat RegisterClipboardFormatW(const std::string &Name);
// The name of a registered format; empty for others.
std::string GetClipboardFormatName(TClipboardFormat Format);

// Places Data on the clipboard under Format; the clipboard owns it from then
// on and frees the block it replaces. Answers Data, or nullptr (the caller
// keeps Data) for format 0 or no data.
HGLOBAL SetClipboardData(TClipboardFormat Format, HGLOBAL Data);
// The block held under Format (owned by the clipboard); nullptr when none.
HGLOBAL GetClipboardData(TClipboardFormat Format);
bool IsClipboardFormatAvailable(TClipboardFormat Format);
// Frees everything on the clipboard.
void EmptyClipboard();

}  // namespace Clipboard
}  // namespace quillon

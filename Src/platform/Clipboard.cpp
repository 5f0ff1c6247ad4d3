/*
 * Keeps a process-wide table of memory blocks by format number, and a list of names from which
 * those numbers are handed out. A block is made by GlobalAlloc, filled between GlobalLock and
 * GlobalUnlock, then given to SetClipboardData; replacing it or calling EmptyClipboard frees it.
 * Names and data share one non-recursive mutex that the clipboard functions take themselves, so
 * code holding it must not call them.
 */
#include "Clipboard.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace quillon {
inline namespace Clipboard {

struct TGlobalBlock {
  void *Memory = nullptr;
  size_t Size = 0;
  int LockCount = 0;
};

HGLOBAL GlobalAlloc(uint32_t, size_t Bytes) {
  // calloc(0) may answer null, which would look like a failed allocation, so an empty block still
  // gets one byte while Size stays 0.
  void *memory = std::calloc(Bytes ? Bytes : 1, 1);
  if (!memory) return nullptr;
  auto *block = new TGlobalBlock;
  block->Memory = memory;
  block->Size = Bytes;
  return block;
}

void *GlobalLock(HGLOBAL Block) {
  if (!Block) return nullptr;
  ++Block->LockCount;
  return Block->Memory;
}

bool GlobalUnlock(HGLOBAL Block) {
  if (!Block || Block->LockCount == 0) return false;
  // True means locks remain: after two GlobalLock calls the first unlock answers true and the
  // second false.
  return --Block->LockCount > 0;
}

size_t GlobalSize(HGLOBAL Block) { return Block ? Block->Size : 0; }

HGLOBAL GlobalFree(HGLOBAL Block) {
  if (Block) {
    std::free(Block->Memory);
    delete Block;
  }
  return nullptr;
}

namespace {

struct TClipboardState {
  std::mutex Lock;
  std::vector<std::string> FormatNames;  // format 0xC000 + i
  std::map<TClipboardFormat, HGLOBAL> Data;
};

// Never destroyed: the clipboard may be used while the process ends.
TClipboardState &State() {
  static auto *state = new TClipboardState;
  return *state;
}

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return S;
}

}  // namespace

TClipboardFormat RegisterClipboardFormatW(const std::string &Name) {
  if (Name.empty()) return 0;
  auto &s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  const std::string key = Lower(Name);
  for (size_t i = 0; i < s.FormatNames.size(); ++i)
    if (Lower(s.FormatNames[i]) == key) return TClipboardFormat(0xC000 + i);
  // The last number given out is 0xC000 + 0x3FFE = 0xFFFE, so the sum stays within 16 bits.
  if (s.FormatNames.size() >= 0x3FFF) return 0;
  s.FormatNames.push_back(Name);
  return TClipboardFormat(0xC000 + s.FormatNames.size() - 1);
}

std::string GetClipboardFormatName(TClipboardFormat Format) {
  auto &s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (Format < 0xC000 || size_t(Format - 0xC000) >= s.FormatNames.size()) return {};
  return s.FormatNames[Format - 0xC000];
}

HGLOBAL SetClipboardData(TClipboardFormat Format, HGLOBAL Data) {
  if (Format == 0 || !Data) return nullptr;
  auto &s = State();
  HGLOBAL old = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    auto &slot = s.Data[Format];
    old = slot;
    slot = Data;
  }
  // Placing the same block again under its format must not free it, as the table still holds it.
  if (old && old != Data) GlobalFree(old);
  return Data;
}

HGLOBAL GetClipboardData(TClipboardFormat Format) {
  auto &s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Data.find(Format);
  return it == s.Data.end() ? nullptr : it->second;
}

bool IsClipboardFormatAvailable(TClipboardFormat Format) { return GetClipboardData(Format) != nullptr; }

void EmptyClipboard() {
  auto &s = State();
  std::map<TClipboardFormat, HGLOBAL> data;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    data.swap(s.Data);
  }
  for (auto &entry : data) GlobalFree(entry.second);
}

}  // namespace Clipboard
}  // namespace quillon

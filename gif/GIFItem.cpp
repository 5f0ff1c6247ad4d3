/*
 * Gives blocks their file and warning helpers and implements the list that owns them. File helpers
 * open a stream and hand it to the block's own SaveToStream or LoadFromStream; warnings go to the
 * owner image, or nowhere without one.
 */
#include "GIFItem.h"

#include <algorithm>

#include "GIFImage.h"

namespace quillon {
inline namespace GIFImage {

void TGIFItem::ReportWarning(int Severity, const std::string &Message) {
  if (FOwnerImage) FOwnerImage->ReportWarning(this, Severity, Message);
}

void TGIFItem::WriteToFile(const std::string &FileName) {
  // fmCreate empties an existing file before SaveToStream runs, so a save that throws has already
  // lost the old contents.
  TFileStream stream(FileName, fmCreate);
  SaveToStream(stream);
}

void TGIFItem::ReadFromFile(const std::string &FileName) {
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

TGIFList::~TGIFList() { DeleteAll(); }

void TGIFList::ReportWarning(int Severity, const std::string &Message) {
  if (FOwnerImage) FOwnerImage->ReportWarning(this, Severity, Message);
}

void TGIFList::WriteToStream(TStream &Stream) {
  for (TGIFItem *item : FItemList) item->SaveToStream(Stream);
}

TGIFItem *TGIFList::ItemAt(int Index) const {
  if (Index < 0 || Index >= ItemCount()) throw EListError("List index out of bounds (%d)", Index);
  return FItemList[static_cast<size_t>(Index)];
}

int TGIFList::Append(TGIFItem *Item) {
  // Each item may be listed only once, since DeleteAll would free a second entry again.
  FItemList.push_back(Item);
  return ItemCount() - 1;
}

void TGIFList::DeleteAt(int Index) {
  // A bad index throws here, before the list changes.
  TGIFItem *item = ItemAt(Index);
  FItemList.erase(FItemList.begin() + Index);
  delete item;
}

void TGIFList::DeleteAll() {
  // The items leave the list before they are freed, so their own Detach
  // finds nothing; the list is empty from the start of the loop.
  std::vector<TGIFItem *> items;
  items.swap(FItemList);
  for (TGIFItem *item : items) delete item;
}

void TGIFList::Detach(TGIFItem *Item) {
  auto it = std::find(FItemList.begin(), FItemList.end(), Item);
  // Later items move down: detaching b from a, b, c changes c's index from 2 to 1.
  if (it != FItemList.end()) FItemList.erase(it);
}

int TGIFList::IndexOf(const TGIFItem *Item) const {
  auto it = std::find(FItemList.begin(), FItemList.end(), Item);
  return it == FItemList.end() ? -1 : static_cast<int>(it - FItemList.begin());
}

}  // namespace GIFImage
}  // namespace quillon

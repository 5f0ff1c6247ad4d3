// The common base of the blocks of a GIF file (TGIFItem) and the owning list
// of blocks (TGIFList).
#pragma once

#include <string>
#include <vector>

#include "GIFCommon.h"

namespace quillon {
inline namespace GIFImage {

class TGIFImage;

// One block of a GIF image: header, frame, extension or trailer.
class TGIFItem : public TPersistent {
 public:
  explicit TGIFItem(TGIFImage *AImage) : FOwnerImage(AImage) {}
  TGIFItem(const TGIFItem &) = delete;
  TGIFItem &operator=(const TGIFItem &) = delete;

  // The GIF version the block needs.
  virtual TGIFVersion RequiredVersion() const { return gv87a; }
  // Passes the warning to the owner image with this block as Sender.
  virtual void ReportWarning(int Severity, const std::string &Message);
  virtual void SaveToStream(TStream &Stream) = 0;
  virtual void LoadFromStream(TStream &Stream) = 0;
  virtual void WriteToFile(const std::string &FileName);
  virtual void ReadFromFile(const std::string &FileName);

  TGIFImage *Image() const { return FOwnerImage; }

 protected:
  TGIFImage *FOwnerImage;
};

// An owning list of blocks. A block freed on its own takes itself out of
// its list (Detach) first.
class TGIFList : public TPersistent {
 public:
  explicit TGIFList(TGIFImage *AImage) : FOwnerImage(AImage) {}
  ~TGIFList() override;
  TGIFList(const TGIFList &) = delete;
  TGIFList &operator=(const TGIFList &) = delete;

  virtual void ReportWarning(int Severity, const std::string &Message);
  // Every item's SaveToStream, in order.
  virtual void WriteToStream(TStream &Stream);
  virtual void ReadFromStream(TStream &Stream, TPersistent *Parent) = 0;

  // EListError "List index out of bounds (%d)" outside 0 .. count - 1.
  TGIFItem *ItemAt(int Index) const;
  int ItemCount() const { return static_cast<int>(FItemList.size()); }
  // Takes ownership of Item; answers its index.
  int Append(TGIFItem *Item);
  // Removes the item at Index and frees it.
  void DeleteAt(int Index);
  // Frees the items from the first until the list is empty.
  void DeleteAll();
  // Removes Item without freeing it; nothing when it is not listed.
  void Detach(TGIFItem *Item);
  int IndexOf(const TGIFItem *Item) const;

  TGIFImage *Image() const { return FOwnerImage; }

 protected:
  std::vector<TGIFItem *> FItemList;
  TGIFImage *FOwnerImage;
};

}  // namespace GIFImage
}  // namespace quillon

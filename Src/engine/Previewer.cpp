#include "Previewer.h"

#include <mutex>

#include "FFUtils.h"
#include "Graphics.h"
#include "MyUtils.h"

namespace quillon {
inline namespace Previewer {

namespace {

std::mutex GFactoryLock;
TPreviewerFormFactory GFactory;

TPreviewerFormFactory Factory() {
  std::lock_guard<std::mutex> lk(GFactoryLock);
  return GFactory;
}

}  // namespace

void SetPreviewerFormFactory(TPreviewerFormFactory AFactory) {
  std::lock_guard<std::mutex> lk(GFactoryLock);
  GFactory = std::move(AFactory);
}

TPreviewer::TPreviewer() = default;

TPreviewer::~TPreviewer() {
  if (!FForm) return;
  try {
    MySynchronize([this] { FForm.reset(); });
  } catch (...) {
    // The window's teardown failed on the main thread; nothing is left to do.
  }
}

bool TPreviewer::ShowBitmap(TBitmap *ABitmap, int AFrameNumber, int64_t APTS) {
  if (!Closed()) {
    FBitmap = ABitmap;
    FFrameNumber = AFrameNumber;
    FPTS = APTS;
    MySynchronize([this] { DoShow(); });
  }
  return !Closed();
}

void TPreviewer::DoShow() {
  if (Closed()) return;
  if (!FForm) {
    TPreviewerFormFactory factory = Factory();
    if (factory) FForm = factory(this);
    if (!FForm) {
      // No window can be made: the preview ends here.
      CloseQuery();
      return;
    }
    FForm->Show(FBitmap->GetWidth(), FBitmap->GetHeight());
  }
  FForm->SetCaption(DurationToStr(FPTS));
  FForm->Draw(*FBitmap);
}

}  // namespace Previewer
}  // namespace quillon

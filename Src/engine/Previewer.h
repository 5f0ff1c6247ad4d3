// The built-in preview window of a task. The previewer keeps the frame to
// show and hands it to its window on the main thread; the window itself is
// the platform's (a factory registered by the platform layer makes it).
// Without a registered window (no display) showing fails, and the task
// switches the built-in preview off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Classes.h"

namespace quillon {
inline namespace Graphics {
class TBitmap;
}
inline namespace Previewer {

class TPreviewer;

// The window of a previewer; all calls on the main thread. A window the user
// closes calls its previewer's CloseQuery.
class TPreviewerForm {
 public:
  virtual ~TPreviewerForm() = default;
  // Always on top, a tool window, centred on the screen, client area of the
  // given size; dragged by its picture.
  virtual void Show(int AClientWidth, int AClientHeight) = 0;
  virtual void SetCaption(const std::string &ACaption) = 0;
  // Draws ABitmap at (0, 0) of the client area.
  virtual void Draw(const TBitmap &ABitmap) = 0;
};

using TPreviewerFormFactory = std::function<std::unique_ptr<TPreviewerForm>(TPreviewer *AOwner)>;
// The platform layer's window; an empty factory means there is no display.
void SetPreviewerFormFactory(TPreviewerFormFactory AFactory);

class TPreviewer : public TObject {
 public:
  TPreviewer();
  // Frees the window on the main thread.
  ~TPreviewer() override;
  TPreviewer(const TPreviewer &) = delete;
  TPreviewer &operator=(const TPreviewer &) = delete;

  // When not closed, shows the frame on the main thread (synchronously);
  // returns whether the window is still open.
  bool ShowBitmap(TBitmap *ABitmap, int AFrameNumber, int64_t APTS);
  bool Closed() const { return FClosed.load(); }
  // The close query of the window: it is not shown again for this task.
  void CloseQuery() { FClosed.store(true); }

 private:
  void DoShow();  // main thread

  std::unique_ptr<TPreviewerForm> FForm;
  std::atomic<bool> FClosed{false};
  TBitmap *FBitmap = nullptr;
  int FFrameNumber = 0;
  int64_t FPTS = 0;
};

}  // namespace Previewer
}  // namespace quillon

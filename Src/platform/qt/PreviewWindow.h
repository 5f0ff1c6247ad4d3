// The built-in preview window of a transcoding task on Qt Widgets: a tool
// window that stays on top, centred on the screen when it first shows, its
// client area the size of the first previewed picture, with the picture's
// time as its caption. It is dragged by its picture; closing it tells the
// previewer, which then shows nothing more for its task.
//
// Threads: everything here runs on the main thread (the previewer calls its
// window through the main-thread queue).
#pragma once

namespace quillon {
inline namespace PreviewWindow {

// Makes this window the previewer's window. Without a QApplication, or
// when the window would be made off the application's thread, no window is
// made and the task's built-in preview switches itself off.
void RegisterPreviewWindow();
// Back to no window.
void UnregisterPreviewWindow();

}  // namespace PreviewWindow
}  // namespace quillon

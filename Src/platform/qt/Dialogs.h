// The file-open dialog on Qt 6 Widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Forms.h"

namespace quillon {
inline namespace Dialogs {

// Options, as bits of the option set.
constexpr uint32_t ofHideReadOnly = 1u << 2;
constexpr uint32_t ofPathMustExist = 1u << 8;
constexpr uint32_t ofFileMustExist = 1u << 9;
constexpr uint32_t ofEnableSizing = 1u << 19;

class TOpenDialog : public TComponent {
 public:
  // "Description|patterns|Description|patterns...", patterns separated by
  // ";" ("*.MP4;*.MKV;"). Patterns match names in either case.
  const std::string &Filter() const { return FFilter; }
  void SetFilter(const std::string &Value) { FFilter = Value; }
  uint32_t Options() const { return FOptions; }
  void SetOptions(uint32_t Value) { FOptions = Value; }
  const std::string &Title() const { return FTitle; }
  void SetTitle(const std::string &Value) { FTitle = Value; }
  // The file picked (also the one proposed when the dialog opens).
  const std::string &FileName() const { return FFileName; }
  void SetFileName(const std::string &Value) { FFileName = Value; }

  // Runs the dialog; true when the user picked a file.
  bool Execute();

  // The filter in Qt's form: "Description (*.MP4 *.mp4 ...);;...".
  std::string QtFilter() const;

 private:
  std::string FFilter;
  uint32_t FOptions = ofHideReadOnly | ofEnableSizing;
  std::string FTitle;
  std::string FFileName;
};

// Replaces every open dialog for hosts without a user (tests): the hook
// answers in the dialog's place and may set its FileName. An empty hook
// restores the dialog.
using TOpenDialogHook = std::function<bool(TOpenDialog &Dialog)>;
void SetOpenDialogHook(TOpenDialogHook Hook);

}  // namespace Dialogs
}  // namespace quillon

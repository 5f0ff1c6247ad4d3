// The standard controls on Qt 6 Widgets: label, static text, button, check
// box, radio button, combo box and memo. A new control has the usual default
// size of its kind until SetBounds places it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Forms.h"

class QLabel;
class QPushButton;
class QCheckBox;
class QRadioButton;
class QComboBox;
class QPlainTextEdit;

namespace quillon {
inline namespace StdCtrls {

// A caption that sizes itself to its text (its place stays).
class TLabel : public TControl {
 public:
  explicit TLabel(TControl *AParent);
  std::string Caption() const override;
  void SetCaption(const std::string &Value) override;

 protected:
  TLabel(TControl *AParent, bool ABevelBottom);

 private:
  QLabel *FLabel;
};

// A label with a soft bevel line along its bottom edge.
class TStaticText : public TLabel {
 public:
  explicit TStaticText(TControl *AParent) : TLabel(AParent, true) {}
};

// A push button; OnClick on a click.
class TButton : public TControl {
 public:
  explicit TButton(TControl *AParent);
  std::string Caption() const override;
  void SetCaption(const std::string &Value) override;

 private:
  QPushButton *FButton;
};

// A check box. OnClick follows every change of Checked, by the user or by
// SetChecked.
class TCheckBox : public TControl {
 public:
  explicit TCheckBox(TControl *AParent);
  std::string Caption() const override;
  void SetCaption(const std::string &Value) override;
  bool Checked() const;
  void SetChecked(bool Value);
  // Toggles the box when enabled.
  void Click() override;

 private:
  QCheckBox *FBox;
};

// A radio button; the radio buttons of one parent exclude each other.
// OnClick follows the button becoming checked.
class TRadioButton : public TControl {
 public:
  explicit TRadioButton(TControl *AParent);
  std::string Caption() const override;
  void SetCaption(const std::string &Value) override;
  bool Checked() const;
  void SetChecked(bool Value);
  // Checks the button when enabled.
  void Click() override;

 private:
  QRadioButton *FButton;
};

// A drop-down list of items (no free text). OnChange follows a choice of
// the user (or Select), never SetItemIndex.
class TComboBox : public TControl {
 public:
  explicit TComboBox(TControl *AParent);
  void AddItem(const std::string &Item);
  void ClearItems();
  int ItemCount() const;
  std::string Items(int Index) const;
  // -1 when none is selected.
  int ItemIndex() const;
  void SetItemIndex(int Value);
  // As a choice of the user: selects item Index and raises OnChange.
  void Select(int Index);
  const TNotifyEvent &OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }

 private:
  QComboBox *FCombo;
  TNotifyEvent FOnChange;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// A multi-line text of lines. With horizontal scroll bars lines do not wrap.
class TMemo : public TControl {
 public:
  explicit TMemo(TControl *AParent);
  // Appends Line as a new line (a line holding line breaks becomes several).
  void Add(const std::string &Line);
  void Clear();
  int LineCount() const;
  // "" for an index out of range.
  std::string Lines(int Index) const;
  // Every line followed by "\n"; SetText splits on LF, CR LF or CR (a break
  // at the very end adds no empty line).
  std::string Text() const;
  void SetText(const std::string &Value);
  void SetScrollBars(TScrollStyle Value);

 private:
  QPlainTextEdit *FEdit;
  bool FHasLines = false;  // an empty memo and one empty line look alike
};

}  // namespace StdCtrls
}  // namespace quillon

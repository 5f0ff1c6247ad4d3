/*
 * Wraps one Qt widget per control: each constructor creates the widget, hands it to TControl
 * through SetWidget and gives it a starting size. Captions and texts cross between UTF-8 strings
 * and QString on every call, so the widget holds the only copy. Qt signals lead to DoClick or
 * OnChange, and which signal is connected decides whether a change made by the program raises the
 * event too. The memo adds a flag of its own, because a Qt document cannot say that it has no
 * lines.
 */
#include "StdCtrls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace quillon {
inline namespace StdCtrls {

namespace {

// The length is passed along, so a zero byte inside S does not end the text.
QString Q(const std::string &S) { return QString::fromUtf8(S.data(), qsizetype(S.size())); }

// Splits on LF, CR LF or CR; a break at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string &S) {
  // "a\r\nb\n" gives "a" and "b"; "a\n\n" gives "a" and an empty line; an empty string gives no
  // lines at all.
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < S.size()) {
    if (S[i] == '\r' || S[i] == '\n') {
      lines.push_back(S.substr(start, i - start));
      // Steps onto the LF of a CR LF pair, so that the pair counts as one break.
      if (S[i] == '\r' && i + 1 < S.size() && S[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Only text after the last break is left here; when S ends with a break, start equals its size
  // and nothing is added.
  if (start < S.size()) lines.push_back(S.substr(start));
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------
// TLabel

TLabel::TLabel(TControl *AParent) : TLabel(AParent, false) {}

TLabel::TLabel(TControl *AParent, bool ABevelBottom) : TControl(AParent), FLabel(new QLabel) {
  // The style is set before adjustSize, so the measured size includes the border.
  if (ABevelBottom) FLabel->setStyleSheet("QLabel { border: none; border-bottom: 1px solid palette(mid); }");
  SetWidget(FLabel);
  FLabel->adjustSize();
}

std::string TLabel::Caption() const { return FLabel->text().toStdString(); }

void TLabel::SetCaption(const std::string &Value) {
  FLabel->setText(Q(Value));
  FLabel->adjustSize();
}

// ---------------------------------------------------------------------------
// TButton

TButton::TButton(TControl *AParent) : TControl(AParent), FButton(new QPushButton) {
  SetWidget(FButton);
  FButton->resize(75, 25);
  QObject::connect(FButton, &QPushButton::clicked, [this] { DoClick(); });
}

std::string TButton::Caption() const { return FButton->text().toStdString(); }
void TButton::SetCaption(const std::string &Value) { FButton->setText(Q(Value)); }

// ---------------------------------------------------------------------------
// TCheckBox

TCheckBox::TCheckBox(TControl *AParent) : TControl(AParent), FBox(new QCheckBox) {
  SetWidget(FBox);
  FBox->resize(97, 17);
  // toggled comes only when the state really changes: SetChecked with the current value raises no
  // click.
  QObject::connect(FBox, &QCheckBox::toggled, [this](bool) { DoClick(); });
}

std::string TCheckBox::Caption() const { return FBox->text().toStdString(); }
void TCheckBox::SetCaption(const std::string &Value) { FBox->setText(Q(Value)); }
bool TCheckBox::Checked() const { return FBox->isChecked(); }
void TCheckBox::SetChecked(bool Value) { FBox->setChecked(Value); }

void TCheckBox::Click() {
  // DoClick is not called here, since the toggled connection already does it; a second call would
  // raise the event twice.
  if (Enabled()) FBox->setChecked(!FBox->isChecked());
}

// ---------------------------------------------------------------------------
// TRadioButton

TRadioButton::TRadioButton(TControl *AParent) : TControl(AParent), FButton(new QRadioButton) {
  SetWidget(FButton);
  FButton->resize(113, 17);
  // toggled also comes when another button of the group switches this one off; that is no click.
  QObject::connect(FButton, &QRadioButton::toggled, [this](bool on) {
    if (on) DoClick();
  });
}

std::string TRadioButton::Caption() const { return FButton->text().toStdString(); }
void TRadioButton::SetCaption(const std::string &Value) { FButton->setText(Q(Value)); }
bool TRadioButton::Checked() const { return FButton->isChecked(); }
void TRadioButton::SetChecked(bool Value) { FButton->setChecked(Value); }

void TRadioButton::Click() {
  if (Enabled()) FButton->setChecked(true);
}

// ---------------------------------------------------------------------------
// TComboBox

TComboBox::TComboBox(TControl *AParent) : TControl(AParent), FCombo(new QComboBox) {
  FCombo->setEditable(false);
  SetWidget(FCombo);
  FCombo->resize(145, 21);
  // activated comes for a user's choice, even of the item already selected, but not for
  // setCurrentIndex. That keeps SetItemIndex silent.
  QObject::connect(FCombo, &QComboBox::activated, [this](int) {
    if (FOnChange) CallEvent([this] { FOnChange(this); });
  });
}

void TComboBox::AddItem(const std::string &Item) { FCombo->addItem(Q(Item)); }
void TComboBox::ClearItems() { FCombo->clear(); }
int TComboBox::ItemCount() const { return FCombo->count(); }
std::string TComboBox::Items(int Index) const { return FCombo->itemText(Index).toStdString(); }
int TComboBox::ItemIndex() const { return FCombo->currentIndex(); }
void TComboBox::SetItemIndex(int Value) { FCombo->setCurrentIndex(Value); }

void TComboBox::Select(int Index) {
  // Without the range check, setCurrentIndex would clear the selection for a bad index and
  // OnChange would still follow.
  if (!Enabled() || Index < 0 || Index >= FCombo->count()) return;
  FCombo->setCurrentIndex(Index);
  // setCurrentIndex does not emit activated, so the event is raised by hand, also when Index was
  // already selected.
  if (FOnChange) CallEvent([this] { FOnChange(this); });
}

// ---------------------------------------------------------------------------
// TMemo

TMemo::TMemo(TControl *AParent) : TControl(AParent), FEdit(new QPlainTextEdit) {
  SetWidget(FEdit);
  FEdit->resize(185, 89);
}

void TMemo::Add(const std::string &Line) {
  // appendPlainText starts a new block; the first line of an empty memo is
  // the document's only block. A line the program adds is no step the user
  // can undo (a log would otherwise keep an undo record of every line), and
  // it ends the undo history, as a replacement without undo does in an edit
  // control.
  if (!FHasLines) {
    FEdit->setPlainText(Q(Line));
  } else {
    QTextDocument *doc = FEdit->document();
    // Switching undo off drops the history gathered so far; switching it on again lets the user's
    // later edits be undone.
    doc->setUndoRedoEnabled(false);
    FEdit->appendPlainText(Q(Line));
    doc->setUndoRedoEnabled(true);
  }
  FHasLines = true;
}

void TMemo::Clear() {
  FEdit->clear();
  FHasLines = false;
}

// An empty document still has one block, so blockCount alone would report 1 for a memo without
// lines.
int TMemo::LineCount() const { return FHasLines ? FEdit->document()->blockCount() : 0; }

std::string TMemo::Lines(int Index) const {
  if (Index < 0 || Index >= LineCount()) return {};
  return FEdit->document()->findBlockByNumber(Index).text().toStdString();
}

std::string TMemo::Text() const {
  std::string s;
  // The lines "a" and "" give "a\n\n"; SetText turns that back into the same two lines.
  for (int i = 0, n = LineCount(); i < n; ++i) s += Lines(i) + "\n";
  return s;
}

void TMemo::SetText(const std::string &Value) {
  const std::vector<std::string> lines = SplitLines(Value);
  Clear();
  // Clear has already reset FHasLines, so an empty Value leaves a line count of 0, while "\n"
  // gives one empty line.
  if (lines.empty()) return;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Breaks go between lines only: one after the last would make Qt add an empty block.
    // "a\r\nb\n" becomes "a\nb", two blocks.
    if (i) joined += '\n';
    joined += lines[i];
  }
  FEdit->setPlainText(Q(joined));
  FHasLines = true;
}

void TMemo::SetScrollBars(TScrollStyle Value) {
  const bool h = Value == ssHorizontal || Value == ssBoth;
  const bool v = Value == ssVertical || Value == ssBoth;
  // Wrapped lines never run past the right edge, so wrapping is on exactly when the horizontal bar
  // is off.
  FEdit->setLineWrapMode(h ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
  FEdit->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  FEdit->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

}  // namespace StdCtrls
}  // namespace quillon

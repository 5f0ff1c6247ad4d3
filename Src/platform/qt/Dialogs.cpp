#include "Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>

#include <mutex>

namespace quillon {
inline namespace Dialogs {

namespace {

QString Q(const std::string &S) { return QString::fromUtf8(S.data(), qsizetype(S.size())); }

std::mutex GHookLock;
TOpenDialogHook GHook;

}  // namespace

void SetOpenDialogHook(TOpenDialogHook Hook) {
  std::lock_guard<std::mutex> lk(GHookLock);
  GHook = std::move(Hook);
}

std::string TOpenDialog::QtFilter() const {
  const QStringList parts = Q(FFilter).split('|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString &p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      const QString t = p.trimmed();
      if (t.isEmpty()) continue;
      // File names on Linux keep their case; the patterns of a filter are
      // meant for either.
      for (const QString &v : {t, t.toLower(), t.toUpper()})
        if (!patterns.contains(v)) patterns << v;
    }
    filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(' '));
  }
  return filters.join(QStringLiteral(";;")).toStdString();
}

bool TOpenDialog::Execute() {
  TOpenDialogHook hook;
  {
    std::lock_guard<std::mutex> lk(GHookLock);
    hook = GHook;
  }
  if (hook) return hook(*this);

  QFileDialog dlg(ModalParent(), Q(FTitle));
  // A dialog of the desktop's own (a native one) takes no window flags: while
  // it must come above a window that stays on top, Qt's own dialog serves.
  if (PrepareModalWindow(&dlg)) dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setFileMode((FOptions & ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  dlg.setNameFilters(Q(QtFilter()).split(QStringLiteral(";;")));
  if (!FFileName.empty()) dlg.selectFile(Q(FFileName));
  if (dlg.exec() != QDialog::Accepted) return false;
  const QStringList files = dlg.selectedFiles();
  if (files.isEmpty()) return false;
  FFileName = files.first().toStdString();
  return true;
}

}  // namespace Dialogs
}  // namespace quillon

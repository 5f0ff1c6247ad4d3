#include "Shell.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace quillon {
inline namespace Shell {

bool ShellOpen(const std::string &ATarget, const std::string &ADirectory, std::string &AError) {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (program.isEmpty()) {
    AError = "xdg-open not found";
    return false;
  }
  QProcess process;
  process.setProgram(program);
  process.setArguments({QString::fromStdString(ATarget)});
  process.setWorkingDirectory(QString::fromStdString(ADirectory));
  process.setStandardInputFile(QProcess::nullDevice());
  if (!process.startDetached()) {
    AError = process.errorString().toStdString();
    return false;
  }
  return true;
}

}  // namespace Shell
}  // namespace quillon
